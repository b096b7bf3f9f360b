#pragma once
// Factory reset: the four named groups of private data and generated artefacts, a preview of what a
// selection would delete, and the deletion itself. The console and the panel share this one module.
//
// Every target is listed by its real path, and the deletion removes exactly what the preview listed:
// the user-data folder's own entries, and the folders the settings name (core::configured_folder,
// the places the program writes). A configured folder inside the user-data folder belongs to its
// group; one outside it is offered once, on its own line, whichever groups name it, and deleted only
// when the user ticks it. The folders the reset keeps are recognised by identity (device and inode),
// whatever path reaches them, and no walk crosses into another mount: a mount point met inside a
// target is left as it is and reported.

#include "utils/json.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::core {

struct ResetGroup {
  std::string_view id;
  std::string_view label;
  std::string_view description;
};

// In the order of previews and deletions.
inline constexpr std::array<ResetGroup, 4> RESET_GROUPS = {{
    {"credentials_runtime", "登录凭证与运行数据", "Cookie、二维码、API 配置、网页密码、会话、日志和互动记录"},
    {"knowledge_generated", "知识库与生成内容", "知识库、HTML、思维导图、Word、亮点归档和自定义导出目录"},
    {"local_models", "本地 ASR 模型", "配置指定的 ASR 模型目录，之后需要重新下载"},
    {"backup_files", "配置备份（默认保留）", "手动导出的配置备份。仅在明确勾选后删除，便于恢复出厂后重新导入"},
}};

// The selection when the caller gives none: every group but the backups.
inline constexpr std::array<std::string_view, 3> DEFAULT_RESET_GROUP_IDS = {"credentials_runtime", "knowledge_generated",
                                                                           "local_models"};

// Groups of earlier versions that delete nothing now (`project_docs`: the program's docs folder,
// which is no user data): a selection that names one is still accepted, and it selects nothing.
inline constexpr std::array<std::string_view, 1> RETIRED_RESET_GROUP_IDS = {"project_docs"};

struct ResetInputs {
  std::filesystem::path data_dir;         // the active Data folder
  std::filesystem::path user_data_dir;    // the user-data root
  std::filesystem::path project_dir;      // the program folder
  std::filesystem::path artifacts_dir;    // where relative folder settings lie (ARTIFACTS_DIR)
  std::filesystem::path backup_dir;       // the backup folder
  std::filesystem::path cipher_key_file;  // the key file of the configuration
  std::filesystem::path lock_file;        // the bot lock the caller holds while it erases: never deleted
  const Json* config = nullptr;           // null or not an object: an empty document
};

// What one group would delete: real paths.
struct ResetTargets {
  std::vector<std::filesystem::path> paths;    // deleted when the group is selected
  std::vector<std::filesystem::path> outside;  // configured folders outside the user-data folder: only when ticked
  // The settings of the group that name each of its configured folders ("video.download_dir").
  std::map<std::filesystem::path, std::vector<std::string>> settings;
};

// An outside folder that exists, offered once under the first selected group that names it, and
// told by every group and setting that names it (one folder may be the download and the export
// folder at once).
struct ResetOutsideFolder {
  std::string path;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  bool selected = false;              // ticked
  std::vector<std::string> groups;    // the ids of the groups whose settings name it, in group order
  std::vector<std::string> settings;  // those settings, in the same order
};

struct ResetGroupPreview {
  std::string id;
  std::string label;
  std::string description;
  bool selected = false;
  std::vector<std::string> paths;
  std::int64_t files = 0;  // in `paths`, without what the reset keeps inside them
  std::int64_t bytes = 0;
  std::vector<ResetOutsideFolder> outside;
};

struct ResetPreview {
  std::vector<ResetGroupPreview> groups;     // one per group, in group order
  std::vector<std::string> selected_groups;  // in group order
  std::vector<std::string> selected_outside; // the ticked outside folders, in group and list order
};

// The words that head the mount points a reset left (ResetOutcome::mounts).
inline constexpr std::string_view RESET_MOUNTS_KEPT = "以下文件夹挂载着另一个磁盘或分区，恢复出厂设置没有删除其中的内容：";

struct ResetOutcome {
  std::vector<std::string> deleted;          // targets removed, in order
  std::vector<std::string> failures;         // "<path>: <error>"
  std::vector<std::string> mounts;           // mount points met in the targets, left as they were
  std::vector<std::string> selected_groups;  // alphabetical
};

// The erase found other targets than the preview the user confirmed, or a ticked folder is no longer
// offered (a setting or a folder changed meanwhile); nothing was deleted.
struct ResetScopeChanged : std::runtime_error {
  ResetScopeChanged() : std::runtime_error("清理范围在确认之后发生了变化（设置或目录被改动），未删除任何内容。请重新开始恢复出厂设置。") {}
};

// The targets of every group: the data folder, the key file and named entries of the user-data
// root, the folders the settings name, and the backup folder. Never a target: a file-system root,
// the program folder, the user-data root or the home folder, or a folder holding one of them; a
// configured folder is also never inside the program folder (unless the user-data root is there),
// never the backup folder, inside it or holding it, and outside the user-data folder only a folder
// inside the home folder is offered. Nothing else beside the program is a target.
std::map<std::string, ResetTargets> collect_reset_target_groups(const ResetInputs& inputs);

// An empty selection selects DEFAULT_RESET_GROUP_IDS; `outside` are the ticked outside folders
// (their real paths, as listed). Both throw std::invalid_argument ("Unknown reset groups: a, b"), or
// ResetScopeChanged when a ticked folder is not offered now, before anything is deleted.
ResetPreview preview_reset_targets(const ResetInputs& inputs, const std::vector<std::string>& selected = {},
                                   const std::vector<std::string>& outside = {});
// Deletes the targets of the selection, keeping the lock file, the program folder, the user-data
// root, the home folder and, unless `backup_files` is selected, the backup folder wherever they are
// reached, and every mount point (a folder on another device or mount than the folder holding it,
// a target included). With `shown`, throws ResetScopeChanged before deleting anything when the
// targets are no longer the ones that preview listed.
[[nodiscard]] ResetOutcome erase_all_user_data(const ResetInputs& inputs, const std::vector<std::string>& selected = {},
                                               const std::vector<std::string>& outside = {},
                                               const ResetPreview* shown = nullptr);

namespace detail {
// Called with each target right before it is deleted (nothing: no call).
void set_before_reset_delete_for_tests(std::function<void(const std::filesystem::path&)> hook);
}  // namespace detail

}  // namespace mirawen::core

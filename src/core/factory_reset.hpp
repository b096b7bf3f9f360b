#pragma once
// Factory reset: the five named groups of private data and generated artefacts, a preview of what a
// selection would delete, and the deletion itself. The console and the panel share this one module.

#include "utils/json.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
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
inline constexpr std::array<ResetGroup, 5> RESET_GROUPS = {{
    {"credentials_runtime", "登录凭证与运行数据", "Cookie、二维码、API 配置、网页密码、会话、日志和互动记录"},
    {"knowledge_generated", "知识库与生成内容", "知识库、HTML、思维导图、Word、亮点归档和自定义导出目录"},
    {"local_models", "本地 ASR 模型", "配置指定的 ASR 模型目录，之后需要重新下载"},
    {"project_docs", "项目 docs 内容", "程序目录中的 docs 不会删除；此项不再清除任何内容"},
    {"backup_files", "配置备份（默认保留）", "手动导出的配置备份。仅在明确勾选后删除，便于恢复出厂后重新导入"},
}};

// The selection when the caller gives none: every group but the backups.
inline constexpr std::array<std::string_view, 4> DEFAULT_RESET_GROUP_IDS = {
    "credentials_runtime", "knowledge_generated", "local_models", "project_docs"};

struct ResetInputs {
  std::filesystem::path data_dir;         // the active Data folder
  std::filesystem::path user_data_dir;    // the user-data root
  std::filesystem::path project_dir;      // the program folder
  std::filesystem::path backup_dir;       // the backup folder
  std::filesystem::path cipher_key_file;  // the key file of the configuration
  const Json* config = nullptr;           // null or not an object: an empty document
};

struct ResetGroupPreview {
  std::string id;
  std::string label;
  std::string description;
  bool selected = false;
  std::vector<std::string> paths;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

struct ResetPreview {
  std::vector<ResetGroupPreview> groups;     // one per group, in group order
  std::vector<std::string> selected_groups;  // in group order
};

struct ResetOutcome {
  std::vector<std::string> deleted;          // targets removed, in order
  std::vector<std::string> failures;         // "<path>: <error>"
  std::vector<std::string> selected_groups;  // alphabetical
};

// The targets of every group: the data folder, the key file and named entries of the user-data root,
// and the folders the configuration names. A target is never a file-system root, the program
// folder, the user-data root, the home folder or a folder that holds one of them; a configured
// folder must also lie inside the home folder or the user-data root, and never inside the program
// folder (unless the user-data root is there). Nothing else beside the program is a target.
std::map<std::string, std::vector<std::filesystem::path>> collect_reset_target_groups(const ResetInputs& inputs);

// An empty selection selects DEFAULT_RESET_GROUP_IDS. Both throw std::invalid_argument
// ("Unknown reset groups: a, b") for ids outside RESET_GROUPS, before anything is deleted.
ResetPreview preview_reset_targets(const ResetInputs& inputs, const std::vector<std::string>& selected = {});
[[nodiscard]] ResetOutcome erase_all_user_data(const ResetInputs& inputs, const std::vector<std::string>& selected = {});

}  // namespace mirawen::core

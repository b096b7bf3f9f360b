#pragma once
// The panel's backups: four groups of the user-data folder copied into a ZIP archive with a
// manifest (or, for the settings alone, a JSON export), listed, and put back. A restore writes only
// where a group's sources lie, keeps secrets that an export hid, keeps the panel account, and checks
// an archive's declared sizes before it writes anything.

#include "core/config_check.hpp"
#include "utils/json.hpp"
#include "utils/staged_files.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::web_panel {

struct BackupGroup {
  std::string_view id;
  std::string_view label;
  std::string_view description;
};

inline constexpr std::array<BackupGroup, 4> BACKUP_GROUPS = {{
    {"settings", "设置（已脱敏）", "机器人和网页设置，不包含 API Key、Cookie 或密码"},
    {"memory", "记忆与互动记录", "观看历史、评论、私信上下文、人格和心情记录、长期记忆与知识库笔记目录"},
    {"knowledge", "知识库与收藏归档", "KnowledgeBase 中的笔记、highlights 与自定义知识"},
    {"exports", "已生成产物", "HTML、思维导图、Word、二维码等导出文件"},
}};

inline constexpr std::string_view BACKUP_PRIVACY_NOTE = "settings is sanitized; credentials are never included";

// Where each group's sources lie.
struct BackupPaths {
  std::filesystem::path data_dir;
  std::filesystem::path user_data_dir;
  std::filesystem::path knowledge_base_dir;  // the layout's default folder, never a configured one
  std::filesystem::path highlights_dir;
  std::filesystem::path html_exports_dir;
  std::filesystem::path mindmaps_dir;
  std::filesystem::path word_dir;
  std::filesystem::path qr_codes_dir;

  // The process's own folders, with `data_dir` and `user_data_dir` as given.
  static BackupPaths of_process(const std::filesystem::path& data_dir, const std::filesystem::path& user_data_dir);
};

// The sources of a group, in archive order: files and folders, existing or not (an unknown id: none).
// The memory group lists the ".json" files in Data as they are now, without the configuration, the
// cookies and the panel's own session file.
std::vector<std::filesystem::path> _backup_sources(std::string_view group, const BackupPaths& paths);
// Bytes of a group's source files and of the regular files below its source folders.
std::uintmax_t _backup_size(std::string_view group, const BackupPaths& paths);
// "1.50 MB" from 1,048,576 bytes up, else "12.5 KB".
std::string backup_size_text(std::uintmax_t bytes);

// The requested ids that name backup groups, each once, in the given order; no list: all four.
std::vector<std::string> selected_backup_groups(const Json& groups);

// The configuration a restore writes: hidden placeholders take the stored values, the panel
// account (`web.username`, `web.password`, `web.recovery_*`) stays as stored, and the model
// service's key, address and models (and the fallback provider's) are taken together: from the
// backup when it holds a key of its own, else as stored.
Json restored_config(const Json& incoming, const Json& stored);

// Writes the ZIP backup of `groups` to `target` (the folder must exist): the manifest, then each
// group's existing sources. Throws std::runtime_error.
void write_zip_backup(const std::filesystem::path& target, const std::vector<std::string>& groups,
                      const BackupPaths& paths, const std::string& version, bool sanitize);

// The JSON export: `config.json` and, when present, `bilibili_cookies.json`; sanitised, every
// secret of the configuration and every cookie value is the hidden placeholder.
Json json_export(const BackupPaths& paths, bool sanitize);

// The JSON export in `file`. Throws BadBackup when it holds no JSON, std::runtime_error when it
// cannot be read.
Json read_json_export(const std::filesystem::path& file);

// What a restore put back: the number of restored files, and the settings it put into today's ranges
// (core::complete_restored_document).
struct Restored {
  int files = 0;
  std::vector<core::FittedSetting> fitted;
};

// Puts back the entries of a JSON export that it may hold (the configuration, the cookies, the
// root memory and metadata files); other keys are skipped. Whole or nothing, the settings written
// under the settings lock, as a ZIP restore; throws as _apply_zip_backup.
Restored apply_json_export(const Json& exported, const BackupPaths& paths);

// What an archive may declare before a restore writes anything from it.
struct ZipLimits {
  std::uint64_t max_entries = 200000;
  std::uint64_t max_entry_bytes = std::uint64_t{1} << 30;  // 1 GiB
  std::uint64_t max_total_bytes = std::uint64_t{8} << 30;  // 8 GiB
  double max_ratio = 200;                                   // uncompressed / compressed
  std::uint64_t ratio_floor = std::uint64_t{1} << 20;      // entries below 1 MiB are not ratio-checked
};

struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
};
// Empty when the declared entries keep the limits; otherwise the reason.
std::string zip_limit_violation(const std::vector<ZipEntryInfo>& entries, const ZipLimits& limits);

// The backup itself cannot be restored: damaged or cut off, past the archive limits, unsafe, not a
// backup of this program, or holding settings their check refuses; the restore wrote nothing. Every
// other failure of a restore is the panel's own (a full disk, a folder it may not write).
struct BadBackup : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An entry of the archive whose data cannot be read: its name, and the archive library's text in
// what() for the log.
class DamagedEntry : public BadBackup {
 public:
  DamagedEntry(std::string entry, const std::string& library_text)
      : BadBackup("备份条目损坏（" + entry + "）: " + library_text), entry_(std::move(entry)) {}
  const std::string& entry() const { return entry_; }

 private:
  std::string entry_;
};

// A restore failed and could not put back everything it had replaced (the message names what).
// Every other failure of a restore leaves the folders as they were.
using RestoreIncomplete = utils::ReplacementIncomplete;

// An archive holds an entry that no restore may write (an absolute name, a ".." step, a path that
// a link leads out of its folder, an entry that is no plain file or folder such as a symbolic
// link): the whole backup is refused, the entry named, nothing written.
struct UnsafeBackup : BadBackup {
  using BadBackup::BadBackup;
};

// Restores a ZIP backup into the groups' sources as they are computed now (each group of the
// manifest once); no restored file: nothing in it to restore, nothing written. Whole or nothing,
// also when the process is killed part-way: every entry of the archive is read and checked (a safe
// name, it inflates, its checksum and size match) and every restored file written beside its place
// before the first is put in place; the settings are written last, under the settings lock. Throws
// BadBackup (no manifest, a damaged archive, limits passed, an unsafe entry) or std::runtime_error
// (an unwritable target) having left everything as it was, or RestoreIncomplete.
Restored _apply_zip_backup(const std::filesystem::path& archive, const BackupPaths& paths, const ZipLimits& limits = {});

// What a backup in the backup folder would replace: the labels of its groups (for a JSON export,
// the settings and the other stores it holds). Empty when it cannot be read.
std::vector<std::string> backup_contents(const std::filesystem::path& file);

namespace detail {
// Called with a group's id while a restore puts that group in place ("settings": while it holds the
// settings lock); nothing: no call.
void set_restore_group_hook_for_tests(std::function<void(std::string_view group)> hook);
}  // namespace detail

}  // namespace mirawen::web_panel

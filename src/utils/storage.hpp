#pragma once
// JSON storage: the store object, the small read/write family, atomic file replacement, the rules
// that hide secrets in exports and restore them on import, path containment and the backup folder.

#include "utils/json.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::utils {

// ---- atomic file replacement ----------------------------------------------------------------

// Writes `content` to a uniquely named temporary file beside `target`, syncs it, and renames it over
// `target`, so readers see the old or the new file, never a mix, and concurrent writers cannot
// corrupt each other. A secret file (`private_file`, or a name is_secret_file_name marks) is left
// 0600 whatever mode an older file had; any other file keeps the mode of the file it replaces, and a
// new one gets 0644.
// Throws std::filesystem::filesystem_error on failure (the target is then unchanged).
void atomic_write_file(const std::filesystem::path& target, std::string_view content, bool private_file = false);

// Names of files that hold secrets (configuration, cookies, keys, panel account and session).
bool is_secret_file_name(std::string_view file_name);

// Serialises JSON as the stores write it: UTF-8 with non-ASCII kept (invalid bytes replaced),
// member order kept, indented by `indent` spaces.
std::string dump_json(const Json& data, int indent = 2);

// Parses a JSON text (throws nlohmann::json::parse_error).
Json parse_json(std::string_view text);

// parse_json, except that a number too large for a double ("1e400", which parse_json refuses with
// the whole text) is kept as its text, for the reader to check: a file that nobody can edit, such
// as a backup, still restores, its values put in range afterwards.
Json parse_json_huge_numbers_as_text(std::string_view text);

// Who tells the user of a file set aside: the watches (below), or the caller in a way of its own
// (the settings file, with its note and the panel's banner), which must not be told twice.
enum class SetAsideNotice { kWatches, kCallersOwn };

// Moves an unreadable store file aside as "<name>.corrupt-<YYYYmmdd-HHMMSS>" and logs it; returns
// the new path (empty when the move failed, which it logs too: the file is then still in place and
// must not be written over). Called whenever a file exists but does not parse, so the next save
// cannot silently replace the user's data.
[[nodiscard]] std::filesystem::path quarantine_corrupt_file(const std::filesystem::path& path, std::string_view reason,
                                                            SetAsideNotice notice = SetAsideNotice::kWatches);

// A file that quarantine_corrupt_file set aside.
struct SetAsideFile {
  std::filesystem::path file;  // where it was
  std::filesystem::path copy;  // where it is now
  std::string reason;
};

// While it lives, its observer hears of every file this process sets aside whose caller leaves the
// telling to the watches (on the thread that set it aside, right after the move), so that the user
// can be told. The observer must not wait for anything that a store's reader may hold; it is never
// called once the watch is gone.
class QuarantineWatch {
 public:
  explicit QuarantineWatch(std::function<void(const SetAsideFile&)> observer);
  ~QuarantineWatch();
  QuarantineWatch(const QuarantineWatch&) = delete;
  QuarantineWatch& operator=(const QuarantineWatch&) = delete;

 private:
  std::uint64_t id_;
};

// ---- JsonStore ------------------------------------------------------------------------------

struct JsonStoreStat {
  bool exists = false;
  std::int64_t size = 0;
  std::optional<std::string> mtime;  // "%m-%d %H:%M", local time
  std::string size_fmt;              // "0 B", "12.5K", "3.00M"
};

// One JSON file behind a lock owned by this object (calls through other objects or processes are
// not excluded). Writes are atomic; a file that does not parse is quarantined, never overwritten.
class JsonStore {
 public:
  explicit JsonStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  bool exists() const;
  // The parsed content (any JSON type), or `default_value` (an empty object when null).
  Json read(const Json& default_value) const;
  Json read() const;
  [[nodiscard]] bool write(const Json& data);
  // Reads (an empty object when missing, or when it did not parse and was set aside), lets
  // `mutator` change the data, writes. A file that cannot be read, or that did not parse and could
  // not be set aside, is left untouched and gives false, as does a mutator that throws.
  [[nodiscard]] bool update(const std::function<void(Json&)>& mutator);
  JsonStoreStat stat() const;

 private:
  [[nodiscard]] bool write_locked(const Json& data, std::string_view what);
  std::filesystem::path path_;
  mutable std::mutex mutex_;
};

// ---- the read/write family --------------------------------------------------------------------

// Missing file: a copy of the default. Bad file: prints "[WARN] 加载 JSON 文件失败: <path> - <error>",
// quarantines it and returns the default.
Json load_json_file(const std::filesystem::path& path, const Json& default_value);
// Atomic write (indent 2); prints "[WARN] 保存 JSON 文件失败: <path> - <error>" and gives false on error.
// Does not create the folder.
[[nodiscard]] bool save_json_file(const std::filesystem::path& path, const Json& data);
// Silent variants of the shared helpers: the default on any read error (the bad file is still
// quarantined), false on any write error; the save creates the parent folder.
Json _load_json_file(const std::filesystem::path& path, const Json& default_value);
[[nodiscard]] bool _save_json_file(const std::filesystem::path& path, const Json& data);

// ---- sensitive values -------------------------------------------------------------------------

// The twelve names exports hide, plus the cookie-refresh token. Compared in lower case.
inline constexpr std::array<std::string_view, 13> SENSITIVE_KEYS = {
    "api_key",        "bili_jct",      "password",        "sessdata",        "DedeUserID",
    "dedeuserid",     "access_token",  "recovery_code",   "refresh_token",   "vision_api_key",
    "recovery_answer", "unified_api_key", "ac_time_value",
};
inline constexpr std::string_view HIDDEN_PLACEHOLDER = "[已隐藏]";

bool is_sensitive_key(std::string_view key);
// A deep copy with every sensitive value replaced by the placeholder.
Json sanitize_export(const Json& data);
Json sanitize_config_for_export(const Json& data);
bool is_hidden_placeholder(const Json& value);
// Incoming data with placeholders resolved against the existing data. A secret whose text holds the
// placeholder beside other text is refused (std::invalid_argument naming its path): it is never stored.
Json strip_hidden_placeholders(const Json& incoming, const Json& existing);

// ---- paths ------------------------------------------------------------------------------------

// A file beside `file` named `prefix` + its stem + its extension + `suffix` ("备份_" + name,
// name + ".bak"), the stem cut (never within a character) so the name keeps the file system's
// 255-byte limit.
std::filesystem::path side_file(const std::filesystem::path& file, std::string_view prefix, std::string_view suffix);

// Whether `path` is `root` or lies below it (`strictly`: below it only), compared part by part as
// written: resolve both first.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root, bool strictly = false);
// Whether `path` (relative to `base`, or absolute) stays inside `base` after resolution.
bool is_safe_path(const std::filesystem::path& path, const std::filesystem::path& base);
// BILI_BACKUP_DIR (trimmed, "~" expanded), else "vellumark_backup" in the home folder. Not created.
std::filesystem::path get_backup_dir();
// A leading "~" or "~/" replaced by the home folder.
std::filesystem::path expand_user(std::string_view path);

}  // namespace mirawen::utils

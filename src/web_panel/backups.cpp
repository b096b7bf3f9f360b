#include "web_panel/backups.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "utils/json_access.hpp"
#include "utils/staged_files.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "web_panel/web_panel.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

constexpr std::string_view kConfigName = "config.json";
constexpr std::string_view kCookieName = "bilibili_cookies.json";
constexpr std::string_view kSessionsName = ".web_sessions.json";
constexpr std::string_view kMemoryName = "bot_memory.json";
constexpr std::string_view kMetadataName = "knowledge_metadata.json";

bool is_account_key(const std::string& key) {
  return key == "username" || key == "password" || key.starts_with("recovery_");
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("无法读取 " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The regular files below `root` at any depth (links left out), sorted for a stable archive.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The archive is at fault (not a zip, cut off, damaged, of a kind not supported), not the reading.
bool archive_at_fault(int code) {
  switch (code) {
    case ZIP_ER_NOZIP: case ZIP_ER_INCONS: case ZIP_ER_EOF: case ZIP_ER_CRC: case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: case ZIP_ER_COMPNOTSUPP: case ZIP_ER_ENCRNOTSUPP: case ZIP_ER_MULTIDISK:
    case ZIP_ER_NOPASSWD: case ZIP_ER_WRONGPASSWD:
      return true;
    default:
      return false;
  }
}

// A JSON text of the backup; one that does not parse is a bad backup, with the parser's text. A
// number too large for a double stays its text: the settings' fitting names it and puts it in range.
Json parse_backup_json(std::string_view text) {
  try {
    return utils::parse_json_huge_numbers_as_text(text);
  } catch (const nlohmann::json::exception& e) {
    throw BadBackup(e.what());
  }
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Adds `data` (owned by the archive from here on) under `name`, deflated at zlib's usual level.
void add_entry(zip_t* z, const std::string& name, zip_source_t* source) {
  if (!source) throw std::runtime_error(zip_strerror(z));
  zip_int64_t index = zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    throw std::runtime_error(zip_strerror(z));
  }
  // libzip deflates at level 9 by default: several times slower than level 6 for a few per cent.
  zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
}

void add_buffer(zip_t* z, const std::string& name, std::string data) {
  auto* copy = static_cast<char*>(std::malloc(data.size() ? data.size() : 1));
  if (!copy) throw std::bad_alloc();
  std::copy(data.begin(), data.end(), copy);
  add_entry(z, name, zip_source_buffer(z, copy, data.size(), 1));
}

// An entry's bytes, at most its declared size (a longer stream is a corrupt archive).
std::string read_entry(zip_t* z, zip_uint64_t index, std::uint64_t declared) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) throw BadBackup(std::string("无法读取备份条目: ") + zip_strerror(z));
  std::string out;
  out.reserve(static_cast<std::size_t>(declared));
  char buf[65536];
  while (true) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string message = zip_file_strerror(f);
      zip_fclose(f);
      throw BadBackup("备份条目损坏: " + message);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > declared) {
      zip_fclose(f);
      throw BadBackup("备份条目大于声明的大小");
    }
  }
  zip_fclose(f);
  if (out.size() != declared) throw BadBackup("备份条目不完整");
  return out;
}

std::mutex g_hook_mutex;
std::function<void(std::string_view)> g_group_hook;

void group_hook(std::string_view group) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_group_hook;
  }
  if (hook) hook(group);
}

// A restore whole or not at all, even when the process is killed part-way (the journal of
// utils::StagedFiles): the files are staged and put in place group by group, and the settings
// written last under the settings lock; a failure anywhere puts back what was there.
class RestoreTransaction {
 public:
  explicit RestoreTransaction(const BackupPaths& paths)
      : files_(paths.data_dir / utils::REPLACEMENT_JOURNAL_NAME,
               {paths.user_data_dir, paths.data_dir, paths.knowledge_base_dir, paths.highlights_dir, paths.html_exports_dir,
                paths.mindmaps_dir, paths.word_dir, paths.qr_codes_dir}) {}

  // A file for `target` of `group`, its bytes written by `write` into the descriptor. The memory
  // group's files are stores: each is replaced under its store lock.
  void stage(const std::string& group, const fs::path& target, std::function<void(int fd)> write) {
    files_.stage(group, target, std::move(write), lock_of(group));
  }

  void stage_bytes(const std::string& group, const fs::path& target, std::string bytes) {
    files_.stage_bytes(group, target, std::move(bytes), lock_of(group));
  }

  // The settings the restore writes into `file`: `incoming` with hidden secrets and the panel
  // account kept.
  void set_settings(Json incoming, const fs::path& file) {
    if (!incoming.is_object()) throw BadBackup("备份中的设置不是 JSON 对象");
    settings_ = std::move(incoming);
    settings_file_ = file;
    files_.expect("settings", file);
  }

  Restored result() const { return {static_cast<int>(files_.size()) + (settings_ ? 1 : 0), fitted_}; }

  // Puts the files in place in the order of `groups`, then writes the settings. Throws, having put
  // everything back, when a step fails.
  void commit(const std::vector<std::string>& groups) {
    files_.commit(groups, group_hook, [&] {
      if (!settings_) return;
      const core::ConfigSave saved = core::update_config([&](Json& stored) {
        group_hook("settings");
        files_.set_aside(settings_file_);
        core::RestoredSettings restored = core::complete_restored_document(restored_config(*settings_, stored), stored);
        fitted_ = std::move(restored.fitted);
        stored = std::move(restored.doc);
        return true;
      }, std::nullopt, settings_file_);
      if (saved.status == core::ConfigSave::Status::kInvalid) throw BadBackup("设置未能恢复：" + saved.message);
      if (!saved.ok()) throw std::runtime_error("设置未能恢复：" + saved.message);
    });
  }

 private:
  static utils::StagedFiles::Lock lock_of(std::string_view group) {
    return group == "memory" ? utils::StagedFiles::Lock::kStore : utils::StagedFiles::Lock::kNone;
  }

  utils::StagedFiles files_;
  std::optional<Json> settings_;
  fs::path settings_file_;
  std::vector<core::FittedSetting> fitted_;
};

// Streams an entry into `fd`, the file staged for `target`, and checks it whole: the bytes inflate
// without error, match the archive's checksum, and are exactly as many as declared. Without `fd`
// the bytes are only checked.
void copy_entry(zip_t* z, zip_uint64_t index, std::uint64_t declared, const std::string& name, int fd,
                const fs::path& target) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) throw BadBackup("无法读取备份条目 " + name + ": " + zip_strerror(z));
  std::uint64_t total = 0;
  char buf[65536];
  try {
    while (true) {
      const zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) throw DamagedEntry(name, zip_file_strerror(f));
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > declared) throw BadBackup("备份条目大于声明的大小（" + name + "）");
      if (fd >= 0) utils::StagedFiles::write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)), target);
    }
    if (total != declared) throw BadBackup("备份条目不完整（" + name + "）");
  } catch (...) {
    zip_fclose(f);
    throw;
  }
  zip_fclose(f);
}

// Why an entry's name is unsafe wherever it would go: an absolute name or a ".." step.
std::optional<std::string> unsafe_name(std::string_view name) {
  const bool drive = name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
  if (name.starts_with('/') || name.starts_with('\\') || drive) return "绝对路径";
  for (const char* sep : {"/", "\\"}) {
    for (const std::string& part : utils::split(name, sep)) {
      if (part == "..") return "路径中含有“..”";
    }
  }
  return std::nullopt;
}

// Why an entry is no plain file or folder (a symbolic link, a device, a pipe); nothing when it is
// one. Written as a file, a link's entry would become a file holding the link's target text. Only
// archives made on Unix-like systems keep a file's type, in the high half of its attributes.
std::optional<std::string> special_entry(zip_t* z, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) < 0) return std::nullopt;
  if (system != ZIP_OPSYS_UNIX && system != ZIP_OPSYS_OS_X) return std::nullopt;
  switch ((attributes >> 16) & S_IFMT) {
    case 0: case S_IFREG: case S_IFDIR: return std::nullopt;
    case S_IFLNK: return "它是符号链接，不是普通文件或文件夹";
    default: return "它不是普通文件或文件夹";
  }
}

// `rest` below `root`, resolved; nothing when it would land outside (a link leading away) or on
// the folder itself.
std::optional<fs::path> target_inside(const fs::path& root, const std::string& rest) {
  if (rest.empty() || !utils::is_safe_path(rest, root)) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) return std::nullopt;
  fs::path target = fs::weakly_canonical(base / rest, ec);
  if (ec || target == base) return std::nullopt;
  return target;
}

[[noreturn]] void refuse_entry(const std::string& name, const std::string& why) {
  throw UnsafeBackup("备份中有不安全的条目 " + name + "（" + why + "），整个备份未恢复");
}

bool holds_own_key(const Json& doc, std::string_view section, std::string_view key) {
  const Json* v = utils::setting_at(doc, section, key);
  return v && v->is_string() && !utils::strip(v->get_ref<const std::string&>()).empty() && !utils::is_hidden_placeholder(*v);
}

// The members of the model service's settings in `api`: key, address and every model.
bool is_model_credential(const std::string& key) {
  return key == "unified_api_key" || key == "unified_base_url" || key == "vision_api_key" || key == "vision_base_url" ||
         key == "active_preset" || key.starts_with("model_");
}

// `out[name]` as `from[name]`, or without it when `from` has none.
void take_member(Json& out, const Json& from, const std::string& name) {
  if (from.is_object() && from.contains(name)) {
    out[name] = from[name];
  } else {
    out.erase(name);
  }
}

// The model service's settings go together: all of them from the backup when it holds a key of its
// own (a full export), else all of them as stored, so that a key never meets the address or models
// of another setup (a backup made before a model was chosen leaves the chosen one). The same for
// the fallback provider.
void keep_model_settings_whole(Json& out, const Json& incoming, const Json& stored) {
  if (!holds_own_key(incoming, "api", "unified_api_key")) {
    const Json none = Json::object();
    const Json& from = stored.is_object() && stored.contains("api") && stored["api"].is_object() ? stored["api"] : none;
    if (!out.contains("api") || !out["api"].is_object()) out["api"] = Json::object();
    Json& api = out["api"];
    std::vector<std::string> keys;
    for (const Json* section : {&from, static_cast<const Json*>(&api)}) {
      for (const auto& [key, value] : section->items()) {
        if (is_model_credential(key) && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
      }
    }
    for (const std::string& key : keys) take_member(api, from, key);
    take_member(out, stored, "active_preset");
  }
  if (!holds_own_key(incoming, "fallback_provider", "api_key")) {
    for (const char* name : {"fallback_provider", "fallback_models"}) take_member(out, stored, name);
  }
}

}  // namespace

BackupPaths BackupPaths::of_process(const fs::path& data_dir, const fs::path& user_data_dir) {
  return {data_dir,
          user_data_dir,
          core::DEFAULT_KNOWLEDGE_BASE_DIR(),
          core::HIGHLIGHTS_DIR(),
          core::HTML_EXPORTS_DIR(),
          core::MINDMAPS_DIR(),
          core::WORD_DIR(),
          core::QR_CODES_DIR()};
}

std::vector<fs::path> _backup_sources(std::string_view group, const BackupPaths& paths) {
  if (group == "settings") return {paths.data_dir / kConfigName};
  if (group == "memory") {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::directory_iterator(paths.data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.ends_with(".json") || name == kConfigName || name == kCookieName || name == kSessionsName) continue;
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    files.push_back(paths.user_data_dir / kMemoryName);
    files.push_back(paths.user_data_dir / kMetadataName);
    return files;
  }
  if (group == "knowledge") return {paths.knowledge_base_dir, paths.highlights_dir};
  if (group == "exports") return {paths.html_exports_dir, paths.mindmaps_dir, paths.word_dir, paths.qr_codes_dir};
  return {};
}

std::uintmax_t _backup_size(std::string_view group, const BackupPaths& paths) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const fs::path& source : _backup_sources(group, paths)) {
    if (fs::is_regular_file(source, ec)) {
      std::uintmax_t size = fs::file_size(source, ec);
      if (!ec) total += size;
    } else if (fs::is_directory(source, ec)) {
      for (const fs::path& file : files_below(source)) {
        std::uintmax_t size = fs::file_size(file, ec);
        if (!ec) total += size;
      }
    }
  }
  return total;
}

std::string backup_size_text(std::uintmax_t bytes) {
  char buf[48];
  if (bytes >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(bytes) / 1048576.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  }
  return buf;
}

std::vector<std::string> selected_backup_groups(const Json& groups) {
  std::vector<std::string> out;
  // No list at all means every group; a list the user emptied means none, which is refused.
  if (!groups.is_array()) {
    for (const auto& g : BACKUP_GROUPS) out.emplace_back(g.id);
    return out;
  }
  for (const Json& item : groups) {
    std::string id = item.is_string() ? item.get<std::string>() : item.dump();
    bool known = std::any_of(BACKUP_GROUPS.begin(), BACKUP_GROUPS.end(), [&](const BackupGroup& g) { return g.id == id; });
    if (known && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

Json restored_config(const Json& incoming, const Json& stored) {
  Json out = utils::strip_hidden_placeholders(incoming, stored);
  if (!out.is_object()) return out;
  keep_model_settings_whole(out, incoming, stored);
  Json web = out.contains("web") && out["web"].is_object() ? out["web"] : Json::object();
  for (auto it = web.begin(); it != web.end();) it = is_account_key(it.key()) ? web.erase(it) : std::next(it);
  bool stored_account = false;
  if (stored.is_object() && stored.contains("web") && stored["web"].is_object()) {
    for (const auto& [key, value] : stored["web"].items()) {
      if (is_account_key(key)) {
        web[key] = value;
        stored_account = true;
      }
    }
  }
  if (out.contains("web") || stored_account) out["web"] = web;
  return out;
}

void write_zip_backup(const fs::path& target, const std::vector<std::string>& groups, const BackupPaths& paths,
                      const std::string& version, bool sanitize) {
  int error = 0;
  ZipPtr z(zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!z) throw std::runtime_error("无法创建备份文件: " + zip_error_text(error));
  Json manifest = {{"version", version},
                   {"created_at", utils::now_iso(utils::IsoPrecision::kMicroseconds)},
                   {"groups", groups},
                   {"privacy", BACKUP_PRIVACY_NOTE}};
  add_buffer(z.get(), "manifest.json", utils::dump_json(manifest, 2));
  for (const std::string& group : groups) {
    for (const fs::path& source : _backup_sources(group, paths)) {
      std::error_code ec;
      const std::string prefix = group + "/" + source.filename().string();
      if (group == "settings") {
        if (!fs::is_regular_file(source, ec)) continue;
        Json cfg = utils::parse_json(read_bytes(source));
        add_buffer(z.get(), prefix, utils::dump_json(sanitize ? utils::sanitize_config_for_export(cfg) : cfg, 2));
      } else if (fs::is_regular_file(source, ec)) {
        add_buffer(z.get(), prefix, read_bytes(source));
      } else if (fs::is_directory(source, ec)) {
        for (const fs::path& file : files_below(source)) {
          std::string name = prefix + "/" + file.lexically_relative(source).generic_string();
          add_entry(z.get(), name, zip_source_file(z.get(), file.c_str(), 0, -1));
        }
      }
    }
  }
  zip_t* raw = z.release();
  if (zip_close(raw) < 0) {
    std::string message = zip_strerror(raw);
    zip_discard(raw);
    throw std::runtime_error("写入备份失败: " + message);
  }
}

Json json_export(const BackupPaths& paths, bool sanitize) {
  Json cfg = read_json(paths.data_dir / kConfigName, Json::object());
  Json out = Json::object();
  out[std::string(kConfigName)] = sanitize ? utils::sanitize_config_for_export(cfg) : cfg;
  const fs::path cookie_file = paths.data_dir / kCookieName;
  if (fs::exists(cookie_file)) {
    Json cookies = read_json(cookie_file, Json::object());
    if (sanitize && cookies.is_object()) {
      // Every cookie is a credential of the site account, not only the named ones.
      for (auto& [key, value] : cookies.items()) value = utils::HIDDEN_PLACEHOLDER;
    } else if (sanitize) {
      cookies = utils::sanitize_export(cookies);
    }
    out[std::string(kCookieName)] = cookies;
  }
  return out;
}

Json read_json_export(const fs::path& file) { return parse_backup_json(read_bytes(file)); }

Restored apply_json_export(const Json& exported, const BackupPaths& paths) {
  if (!exported.is_object()) throw BadBackup("备份文件不是 JSON 对象");
  RestoreTransaction restore(paths);
  for (const auto& [name, value] : exported.items()) {
    if (name == kConfigName) {
      restore.set_settings(value, paths.data_dir / kConfigName);
    } else if (name == kCookieName) {
      if (!value.is_object() && !value.is_array()) throw BadBackup("备份中的 " + name + " 不是 JSON 对象或列表");
      const fs::path target = paths.data_dir / name;
      restore.stage_bytes("settings", target,
                          utils::dump_json(utils::strip_hidden_placeholders(value, read_json(target, Json::object())), 2));
    } else if (name == kMemoryName || name == kMetadataName) {
      // A store of another kind would read as empty and be overwritten by its next save.
      if (!value.is_object()) throw BadBackup("备份中的 " + name + " 不是 JSON 对象");
      restore.stage_bytes("memory", paths.user_data_dir / name, utils::dump_json(value, 2));
    }
  }
  restore.commit({"settings", "memory"});
  return restore.result();
}

std::string zip_limit_violation(const std::vector<ZipEntryInfo>& entries, const ZipLimits& limits) {
  if (entries.size() > limits.max_entries) {
    return "备份条目过多（" + std::to_string(entries.size()) + " > " + std::to_string(limits.max_entries) + "）";
  }
  std::uint64_t total = 0;
  for (const ZipEntryInfo& e : entries) {
    if (e.size > limits.max_entry_bytes) return "备份条目过大: " + e.name;
    total += e.size;
    if (total > limits.max_total_bytes) return "备份解压后总大小超出上限";
    if (e.size >= limits.ratio_floor &&
        static_cast<double>(e.size) > limits.max_ratio * static_cast<double>(std::max<std::uint64_t>(e.compressed, 1))) {
      return "备份条目压缩比异常: " + e.name;
    }
  }
  return {};
}

Restored _apply_zip_backup(const fs::path& archive, const BackupPaths& paths, const ZipLimits& limits) {
  int error = 0;
  ZipPtr z(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!z) {
    const std::string why = "无法打开备份文件: " + zip_error_text(error);
    if (archive_at_fault(error)) throw BadBackup(why);
    throw std::runtime_error(why);
  }

  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0) throw BadBackup("备份文件损坏");
  std::vector<ZipEntryInfo> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::map<std::string, zip_uint64_t> index_of;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) < 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) {
      throw BadBackup("备份文件损坏");
    }
    entries.push_back({st.name, st.size, st.comp_size});
    index_of.emplace(st.name, static_cast<zip_uint64_t>(i));
  }
  if (std::string why = zip_limit_violation(entries, limits); !why.empty()) throw BadBackup(why);
  for (zip_uint64_t i = 0; i < entries.size(); ++i) {
    if (auto why = unsafe_name(entries[i].name)) refuse_entry(entries[i].name, *why);
    if (auto why = special_entry(z.get(), i)) refuse_entry(entries[i].name, *why);
  }

  auto manifest_at = index_of.find("manifest.json");
  if (manifest_at == index_of.end()) throw BadBackup("备份缺少 manifest.json");
  Json manifest = parse_backup_json(read_entry(z.get(), manifest_at->second, entries[manifest_at->second].size));
  std::vector<std::string> groups;
  if (manifest.is_object() && manifest.contains("groups") && manifest["groups"].is_array()) {
    for (const Json& g : manifest["groups"]) {
      if (g.is_string()) groups.push_back(g.get<std::string>());  // a group named twice goes in once (commit)
    }
  } else {
    for (const auto& g : BACKUP_GROUPS) groups.emplace_back(g.id);
  }

  // Which entry goes where, from the groups' sources as they are now.
  struct Planned {
    std::string group;
    fs::path target;  // empty for the settings
  };
  std::map<zip_uint64_t, Planned> planned;
  for (const std::string& group : groups) {
    for (const fs::path& source : _backup_sources(group, paths)) {
      const std::string prefix = group + "/" + source.filename().string();
      const std::string below = prefix + "/";
      auto first_below = index_of.lower_bound(below);
      bool has_below = first_below != index_of.end() && first_below->first.starts_with(below);
      std::error_code ec;
      if (fs::is_regular_file(source, ec) || !has_below) {
        auto exact = index_of.find(prefix);
        if (exact != index_of.end()) planned.emplace(exact->second, Planned{group, group == "settings" ? fs::path() : source});
        continue;
      }
      for (auto it = first_below; it != index_of.end() && it->first.starts_with(below); ++it) {
        if (it->first.ends_with("/")) continue;
        auto target = target_inside(source, it->first.substr(below.size()));
        if (!target) refuse_entry(it->first, "经由链接指向 " + source.filename().string() + " 之外");
        planned.emplace(it->second, Planned{group, *target});
      }
    }
  }
  if (planned.empty()) return {};
  // An entry that another entry lies below would be a file and a folder at once.
  std::map<fs::path, std::string> entry_at;
  for (const auto& [i, plan] : planned) {
    if (!plan.target.empty()) entry_at.emplace(plan.target, entries[i].name);
  }
  for (const auto& [target, name] : entry_at) {
    for (fs::path p = target.parent_path(); p.has_relative_path(); p = p.parent_path()) {
      if (auto above = entry_at.find(p); above != entry_at.end()) refuse_entry(above->second, "它下面还有条目 " + name);
    }
  }

  // Every entry is read whole before anything is put in place: one damaged entry, restored or
  // not, leaves the folder as it was.
  RestoreTransaction restore(paths);
  for (zip_uint64_t i = 0; i < entries.size(); ++i) {
    const ZipEntryInfo& e = entries[i];
    auto plan = planned.find(i);
    if (plan == planned.end()) {
      copy_entry(z.get(), i, e.size, e.name, -1, {});
    } else if (plan->second.target.empty()) {
      restore.set_settings(parse_backup_json(read_entry(z.get(), i, e.size)), paths.data_dir / kConfigName);
    } else {
      restore.stage(plan->second.group, plan->second.target,
                    [z = z.get(), i, size = e.size, name = e.name, target = plan->second.target](int fd) {
                      copy_entry(z, i, size, name, fd, target);
                    });
    }
  }
  restore.commit(groups);
  return restore.result();
}

std::vector<std::string> backup_contents(const fs::path& file) {
  std::vector<std::string> labels;
  try {
    if (file.extension() == ".zip") {
      int error = 0;
      ZipPtr z(zip_open(file.c_str(), ZIP_RDONLY, &error));
      if (!z) return labels;
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat(z.get(), "manifest.json", 0, &st) < 0 || !(st.valid & ZIP_STAT_INDEX) || !(st.valid & ZIP_STAT_SIZE) ||
          st.size > (1u << 20)) {
        return labels;
      }
      const Json manifest = utils::parse_json(read_entry(z.get(), st.index, st.size));
      const bool listed = manifest.is_object() && manifest.contains("groups") && manifest["groups"].is_array();
      for (const BackupGroup& g : BACKUP_GROUPS) {
        const bool in = !listed || std::any_of(manifest["groups"].begin(), manifest["groups"].end(),
                                               [&](const Json& id) { return id == g.id; });
        if (in) labels.emplace_back(g.label);
      }
      return labels;
    }
    const Json exported = utils::parse_json(read_bytes(file));
    if (!exported.is_object()) return labels;
    if (exported.contains(kConfigName)) labels.emplace_back("设置");
    if (exported.contains(kCookieName)) labels.emplace_back("B站登录 Cookie");
    if (exported.contains(kMemoryName) || exported.contains(kMetadataName)) labels.emplace_back(BACKUP_GROUPS[1].label);
  } catch (const std::exception&) {
    labels.clear();
  }
  return labels;
}

namespace detail {
void set_restore_group_hook_for_tests(std::function<void(std::string_view group)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_group_hook = std::move(hook);
}
}  // namespace detail

}  // namespace mirawen::web_panel

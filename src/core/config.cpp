#include "core/config.hpp"

#include "core/config_check.hpp"
#include "core/globals.hpp"
#include "core/json_util.hpp"
#include "core/test_seams.hpp"
#include "utils/display.hpp"
#include "utils/file_lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/resources.hpp"
#include "utils/random.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace mirawen::core {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPlaceholder = utils::HIDDEN_PLACEHOLDER;

// Laid out once per process (again after the test seam).
struct Layout {
  std::mutex mutex;
  bool done = false;
};
Layout& layout() {
  static Layout l;
  return l;
}
void ensure_layout_once() {
  Layout& l = layout();
  std::lock_guard lock(l.mutex);
  if (l.done) return;
  ensure_user_data_dir();
  l.done = true;
}

// Set by the test seam: the next use of the document loads it again. A lock of its own, since
// callers of config() may hold config_mutex() already.
struct Reload {
  std::mutex mutex;
  std::atomic<bool> pending{false};
};
Reload& reload() {
  static Reload r;
  return r;
}

// ---- Base64 (standard alphabet, padded) -------------------------------------------------------

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]),
         c = static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[a >> 2];
    out += kB64[((a & 3) << 4) | (b >> 4)];
    out += kB64[((b & 15) << 2) | (c >> 6)];
    out += kB64[c & 63];
  }
  if (i < bytes.size()) {
    auto a = static_cast<unsigned char>(bytes[i]);
    bool two = i + 1 < bytes.size();
    auto b = two ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    out += kB64[a >> 2];
    out += kB64[((a & 3) << 4) | (b >> 4)];
    out += two ? kB64[(b & 15) << 2] : '=';
    out += '=';
  }
  return out;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lenient decoding as stored entries were written for: characters outside the alphabet are skipped,
// a complete padding ends the input, a text with non-ASCII characters or a wrong length fails.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
    if (ch == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    int v = b64_value(ch);
    if (v < 0) continue;
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = static_cast<unsigned>(v);
        break;
      case 1:
        out += static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4));
        left = static_cast<unsigned>(v) & 0x0f;
        break;
      case 2:
        out += static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2));
        left = static_cast<unsigned>(v) & 0x03;
        break;
      case 3:
        out += static_cast<char>((left << 6) | static_cast<unsigned>(v));
        break;
    }
    quad_pos = (quad_pos + 1) % 4;
  }
  if (quad_pos != 0) return std::nullopt;
  return out;
}

// The entries of a list are enciphered with one key: its digest is taken once for the whole list.
using KeyDigest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

KeyDigest key_digest(std::string_view key) {
  KeyDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  return digest;
}

std::string xor_with(std::string_view bytes, const KeyDigest& digest) {
  std::string out(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ digest[i % digest.size()]);
  return out;
}

std::string encrypt_entry(std::string_view entry, const KeyDigest& digest) {
  return base64_encode(xor_with(entry, digest));
}

// An entry that is no enciphered text of this key is returned as it is.
std::string decrypt_entry(std::string_view entry, const KeyDigest& digest) {
  auto raw = base64_decode(entry);
  if (!raw) return std::string(entry);
  std::string plain = xor_with(*raw, digest);
  if (!utils::is_valid_utf8(plain)) return std::string(entry);
  return plain;
}

std::string read_key_file(const fs::path& file) { return std::string(utils::strip(detail::read_file_bytes(file))); }

// Publishes a new key file only when none exists (link() fails on an existing name), so two
// processes starting together cannot end up enciphering with different keys. Returns the key in
// the file afterwards, or `key` when the file could not be written.
std::string publish_key_file(const fs::path& file, const std::string& key) {
  fs::path tmp = file;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + utils::random_hex(4);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return key;
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  std::string result = key;
  if (written && ::link(tmp.c_str(), file.c_str()) != 0 && errno == EEXIST) {
    try {
      result = read_key_file(file);
    } catch (const std::exception&) {
    }
  }
  ::unlink(tmp.c_str());
  return result;
}

// ---- document helpers -------------------------------------------------------------------------

Json* keyword_list(Json& cfg) {
  auto rs = cfg.find("reply_safety");
  if (rs == cfg.end() || !rs->is_object()) return nullptr;
  auto list = rs->find("blocked_keywords");
  if (list == rs->end() || !list->is_array()) return nullptr;
  return &*list;
}

void merge_defaults(Json& doc) {
  for (const auto& [key, def] : DEFAULT_CONFIG().items()) {
    auto it = doc.find(key);
    if (it == doc.end()) {
      doc[key] = def;
    } else if (it->is_object() && def.is_object()) {
      for (const auto& [sub, sub_def] : def.items()) {
        if (!it->contains(sub)) (*it)[sub] = sub_def;
      }
    }
  }
}

void blank_placeholders(Json& doc) {
  static constexpr std::pair<std::string_view, std::string_view> kSecrets[] = {
      {"api", "unified_api_key"}, {"api", "vision_api_key"}, {"fallback_provider", "api_key"}};
  for (const auto& [section, key] : kSecrets) {
    const std::string s(section);
    if (!doc.contains(s)) doc[s] = Json::object();
    Json& sec = doc[s];
    if (!sec.is_object()) continue;
    auto it = sec.find(std::string(key));
    if (it != sec.end() && it->is_string() && it->get_ref<const std::string&>() == kPlaceholder) *it = "";
  }
}

// Steps after a successful parse. Throws only when the cipher key cannot be read.
Json complete_loaded(Json doc) {
  normalize_config(doc);
  blank_placeholders(doc);
  merge_defaults(doc);
  if (Json* list = keyword_list(doc); list && keywords_need_cipher(*list)) {
    const KeyDigest digest = key_digest(_get_or_create_cipher_key());
    for (Json& entry : *list) {
      if (entry.is_string()) entry = decrypt_entry(entry.get_ref<const std::string&>(), digest);
    }
  }
  return doc;
}

Json normalized_defaults() {
  Json doc = DEFAULT_CONFIG();
  normalize_config(doc);
  return doc;
}

// ---- a damaged settings file set aside --------------------------------------------------------

fs::path set_aside_note_file(const fs::path& config_file) {
  fs::path note = config_file;
  note += ".set-aside";
  return note;
}

// Set-asides of one process run one at a time, so two readers of the same damaged file cannot
// both move it (the second would move what the first wrote in its place).
std::mutex& set_aside_mutex() {
  static std::mutex m;
  return m;
}

// What the settings file holds now: the SHA-256 of its bytes, "" when there is none, nothing when
// it cannot be read.
std::optional<std::string> content_identity(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::string();
  try {
    return utils::sha256_hex(detail::read_file_bytes(file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Where a parse failed, for a user who opens the file to mend it (the file's text stays out of it:
// it may hold keys).
std::string parse_failure_reason(std::string_view text, std::size_t byte) {
  if (utils::strip(text).empty()) return "文件为空";
  const std::size_t at = std::min(byte > 0 ? byte - 1 : 0, text.size());
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::size_t column = 1 + utils::cp_len(utils::fix_utf8(before.substr(line_start)));
  return "JSON 格式错误（第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列附近）";
}

std::string not_object_reason(const Json& doc) {
  const char* kind = doc.is_array()     ? "数组"
                     : doc.is_string()  ? "文本"
                     : doc.is_number()  ? "数字"
                     : doc.is_boolean() ? "布尔值"
                                        : "null";
  return std::string("内容不是 JSON 对象（而是") + kind + "）";
}

// The document of a settings text, or nothing with `reason` set when the file is damaged.
std::optional<Json> parse_settings(std::string_view text, std::string& reason) {
  Json doc;
  try {
    doc = utils::parse_json(text);
  } catch (const Json::parse_error& e) {
    reason = parse_failure_reason(text, e.byte);
    return std::nullopt;
  } catch (const std::exception&) {  // such as a number beyond what a double holds
    reason = "JSON 格式错误";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    reason = not_object_reason(doc);
    return std::nullopt;
  }
  return doc;
}

// The file's bytes, nothing when it does not exist; throws when it cannot be read.
std::optional<std::string> read_if_present(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  return detail::read_file_bytes(file);
}

// Moves the damaged file aside and notes the copy, with nothing yet in its place. False when it
// could not be moved (then nothing is noted). Under set_aside_mutex().
[[nodiscard]] bool set_aside_damaged_config(const fs::path& file, const std::string& reason) {
  const fs::path copy = utils::quarantine_corrupt_file(file, reason, utils::SetAsideNotice::kCallersOwn);
  if (copy.empty()) return false;
  const Json note = {{"copy", copy.filename().string()},
                     {"set_aside_at", utils::now_iso(utils::IsoPrecision::kSeconds)},
                     {"reason", reason},
                     {"placed_sha256", ""}};
  try {
    utils::atomic_write_file(set_aside_note_file(file), utils::dump_json(note, 2));
  } catch (const std::exception& e) {
    utils::log("设置文件另存记录写入失败: " + utils::failure_words(e), "ERROR");
  }
  return true;
}

// The defaults written in place of a pending set-aside copy are no save of the user's: the note
// takes their identity, so the copy stays pending.
void note_placed_defaults(const fs::path& file) {
  const fs::path note_file = set_aside_note_file(file);
  try {
    Json note = utils::parse_json(detail::read_file_bytes(note_file));
    const std::optional<std::string> identity = content_identity(file);
    if (!note.is_object() || !identity) return;
    note["placed_sha256"] = *identity;
    utils::atomic_write_file(note_file, utils::dump_json(note, 2));
  } catch (const std::exception& e) {
    utils::log("设置文件另存记录更新失败: " + utils::failure_words(e), "ERROR");
  }
}

struct KnowledgeBaseDir {
  std::mutex mutex;
  fs::path path;
};
KnowledgeBaseDir& knowledge_base_dir_state() {
  static KnowledgeBaseDir state;
  return state;
}
void set_knowledge_base_dir(const fs::path& p) {
  auto& st = knowledge_base_dir_state();
  std::lock_guard lock(st.mutex);
  st.path = p;
}

void print_red(const std::string& line) { utils::print_coloured_line("\033[31m", line); }

// Test seams: called after each read of the stored settings, and when a thread finds the settings
// lock held by another thread of this process and is about to wait for it.
struct ConfigSeams {
  std::function<void()> after_read;
  std::function<void()> before_wait;
};
ConfigSeams& seams() {
  static ConfigSeams s;
  return s;
}

// The settings lock. The process lock is recursive because a load under it may save the defaults;
// the outermost holder also takes an advisory lock on a file beside the settings, which the saves
// of other processes take too. Nothing under it may log or take config_mutex(): callers hold that
// (exclusively) while they save, so the order is always config_mutex() first.
class ConfigLock {
 public:
  explicit ConfigLock(const fs::path& file) {
    if (!mutex().try_lock()) {
      if (seams().before_wait) seams().before_wait();
      mutex().lock();
    }
    if (depth()++ > 0) return;
    last_failure().clear();
    const fs::path lock_file = file.parent_path() / ("." + file.filename().string() + ".lock");
    file_lock_.emplace(lock_file, O_RDWR | O_CREAT, 0600);
    if (!file_lock_->held()) {
      last_failure() = (file_lock_->open_failed() ? "无法打开设置锁文件 " : "无法锁定设置锁文件 ") + lock_file.string() + "（" +
                       std::strerror(file_lock_->error()) + "）";
      file_lock_.reset();
    }
  }
  ~ConfigLock() {
    // Given back before the process lock, so the next holder in this process finds it free.
    if (--depth() == 0) file_lock_.reset();
    mutex().unlock();
  }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  // Why the lock between processes could not be taken (then nothing may be written: another
  // process may be writing); empty while it is held.
  const std::string& failure() const { return last_failure(); }

 private:
  static std::recursive_mutex& mutex() {
    static std::recursive_mutex m;
    return m;
  }
  // Changed only by the thread that holds mutex().
  static int& depth() {
    static int d = 0;
    return d;
  }
  // The outermost holder's; changed only by the thread that holds mutex().
  static std::string& last_failure() {
    static std::string f;
    return f;
  }
  std::optional<utils::FileLock> file_lock_;  // the outermost holder's
};

// The stored file read once: nothing when there is no file; the bytes, or why they cannot be used.
struct StoredFile {
  bool exists = false;
  bool readable = true;
  std::string bytes;
  std::optional<Json> doc;  // parsed, when it parses to an object
  std::string problem;      // set when it exists and cannot be read or parsed
};

StoredFile read_stored(const fs::path& file) {
  StoredFile out;
  struct AfterRead {
    ~AfterRead() {
      if (seams().after_read) seams().after_read();
    }
  } after_read;
  try {
    std::optional<std::string> bytes = read_if_present(file);
    if (!bytes) return out;
    out.exists = true;
    out.bytes = std::move(*bytes);
  } catch (const std::exception& e) {
    out.exists = true;
    out.readable = false;
    out.problem = std::string("设置文件无法读取（") + utils::failure_words(e) + "）";
    return out;
  }
  std::string reason;
  out.doc = parse_settings(out.bytes, reason);
  if (!out.doc) out.problem = "设置文件无法解析（" + reason + "）";
  return out;
}

std::string version_of(const StoredFile& f) { return f.exists ? utils::sha256_hex(f.bytes) : std::string(); }

// Normalises `cfg` in place and writes it to `file` (keyword list enciphered on disk, plain in
// `cfg` afterwards); throws on failure. Under the settings lock.
void write_config(Json& cfg, const fs::path& file) {
  normalize_config(cfg);
  std::string text;
  Json* list = keyword_list(cfg);
  if (list && keywords_need_cipher(*list)) {
    const KeyDigest digest = key_digest(_get_or_create_cipher_key());
    Json stored = Json::array();
    for (const Json& entry : *list) {
      if (!entry.is_string()) throw std::invalid_argument("reply_safety.blocked_keywords 含有非文本条目");
      stored.push_back(encrypt_entry(entry.get_ref<const std::string&>(), digest));
    }
    std::swap(*list, stored);  // the caller's document holds the plain list again right after the dump
    try {
      text = utils::dump_json(cfg, 4);
    } catch (...) {
      std::swap(*list, stored);
      throw;
    }
    std::swap(*list, stored);
  } else {
    text = utils::dump_json(cfg, 4);
  }
  utils::atomic_write_file(file, text, /*private_file=*/true);
}

void follow_knowledge_base_dir(const Json& cfg) {
  fs::path kb = resolve_knowledge_base_dir(cfg);
  set_knowledge_base_dir(kb);
  fs::create_directories(kb);
}

// What a save met under the settings lock: whether it wrote, and the file it left alone because it
// was asked to write only in place of a missing one.
struct LockedSave {
  bool written = false;
  std::optional<StoredFile> present;
};

// Writes `cfg` (normalised in place, even when the write fails) under the settings lock, never over
// a file that cannot be read or parsed: it may hold the user's account and every setting. With
// `only_if_missing`, never over any file: the check and the write are one step under the lock.
// A failure is printed in red.
LockedSave save_under_lock(Json& cfg, bool only_if_missing) {
  LockedSave out;
  std::string failure;
  try {
    ensure_layout_once();
    ConfigLock lock(CONFIG_FILE());
    if (!lock.failure().empty()) {
      failure = lock.failure() + "，未覆盖原文件";
    } else if (StoredFile stored = read_stored(CONFIG_FILE()); only_if_missing && stored.exists) {
      out.present = std::move(stored);
    } else if (!stored.problem.empty()) {
      failure = stored.problem + "，未覆盖原文件";
    } else {
      write_config(cfg, CONFIG_FILE());
      follow_knowledge_base_dir(cfg);
      out.written = true;
    }
  } catch (const std::exception& e) {
    failure = utils::failure_words(e);
  }
  if (!failure.empty()) print_red("[ERROR] 保存配置文件失败: " + failure);
  return out;
}

// The defaults in place of a settings file found missing. A file that another writer (a first
// setup in the panel) made since then is read instead, never replaced.
Json saved_defaults() {
  const bool pending = pending_config_set_aside(CONFIG_FILE()).has_value();
  Json doc = DEFAULT_CONFIG();
  LockedSave saved = save_under_lock(doc, /*only_if_missing=*/true);
  if (saved.written && pending) note_placed_defaults(CONFIG_FILE());
  if (!saved.present) return doc;
  if (saved.present->doc) {
    try {
      return complete_loaded(std::move(*saved.present->doc));
    } catch (const std::exception&) {
      // the cipher key cannot be read: run on the defaults, as load_config does
    }
  }
  return normalized_defaults();
}

}  // namespace

// ---- defaults ---------------------------------------------------------------------------------

const Json& DEFAULT_CONFIG() {
  static const Json defaults = [] {
    auto text = utils::resource("core/data/default_config.json");
    if (!text) throw std::logic_error("default configuration missing from the binary");
    return utils::parse_json(*text);
  }();
  return defaults;
}

const Json& POLITICAL_SAFETY_DEFAULT_KEYWORDS() {
  static const Json& list = DEFAULT_CONFIG().at("reply_safety").at("blocked_keywords");
  return list;
}

const Json& PROMPT_INJECTION_DEFAULT_TERMS() {
  static const Json& list = DEFAULT_CONFIG().at("prompt_injection").at("custom_terms");
  return list;
}

const std::vector<ProviderPreset>& PROVIDER_PRESETS() {
  static const std::vector<ProviderPreset> presets = [] {
    std::vector<ProviderPreset> rows;
    for (const auto& [id, p] : DEFAULT_CONFIG().at("model_presets").items()) {
      rows.push_back({id, p.at("name"), p.at("chat"), p.at("vision"), p.at("fast"), p.at("base_url"), p.at("format"),
                      p.at("note")});
    }
    return rows;
  }();
  return presets;
}

const ProviderPreset* find_provider_preset(std::string_view id) {
  for (const auto& p : PROVIDER_PRESETS()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

bool apply_provider_preset(Json& cfg, const ProviderPreset& preset) {
  normalize_config(cfg);
  if (!cfg["api"].is_object()) cfg["api"] = Json::object();
  Json& api = cfg["api"];
  api["unified_base_url"] = preset.base_url;
  api["model_brain"] = preset.chat;
  api["model_vision"] = preset.vision;
  api["model_html"] = preset.fast.empty() ? preset.chat : preset.fast;
  cfg["active_preset"] = preset.id;
  pin_setting(Setting::UNIFIED_BASE_URL, preset.base_url);
  // Only what the preset sets goes onto the stored file: other values saved elsewhere since `cfg`
  // was read stay.
  const Json chosen = api;
  const ConfigSave saved = update_config([&](Json& stored) {
    if (!stored["api"].is_object()) stored["api"] = Json::object();
    for (const char* key : {"unified_base_url", "model_brain", "model_vision", "model_html"}) stored["api"][key] = chosen[key];
    stored["active_preset"] = preset.id;
    return true;
  });
  if (!saved.ok()) print_red("[ERROR] 保存配置文件失败: " + saved.message);
  return saved.ok();
}

// ---- the document -----------------------------------------------------------------------------

Json complete_stored_document(Json doc) { return complete_loaded(std::move(doc)); }

RestoredSettings complete_restored_document(Json incoming, const Json& stored) {
  RestoredSettings out{complete_loaded(std::move(incoming)), {}};
  out.fitted = fit_into_ranges(out.doc, stored, DEFAULT_CONFIG());
  return out;
}

std::shared_mutex& config_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

Json& config() {
  static Json& doc = *[] {
    reload().pending = false;
    ensure_layout_once();
    auto* loaded = new Json(load_config());  // lives as long as the process; holders keep references
    fs::path kb = resolve_knowledge_base_dir(*loaded);
    set_knowledge_base_dir(kb);
    fs::create_directories(kb);
    // Last: the quiet-mode reader reads this document, so it must not run while it is being built.
    utils::set_quiet_mode_source([] { return setting_bool(Setting::QUIET_MODE); });
    return loaded;
  }();
  if (Reload& r = reload(); r.pending.load(std::memory_order_acquire)) [[unlikely]] {
    std::lock_guard lock(r.mutex);
    if (r.pending.load(std::memory_order_relaxed)) {
      Json fresh = load_config();
      fs::path kb = resolve_knowledge_base_dir(fresh);
      set_knowledge_base_dir(kb);
      fs::create_directories(kb);
      doc = std::move(fresh);
      r.pending.store(false, std::memory_order_release);
    }
  }
  return doc;
}

Json load_config() {
  ensure_layout_once();
  const fs::path& file = CONFIG_FILE();
  std::error_code ec;
  if (!fs::exists(file, ec)) return saved_defaults();
  std::string text;
  try {
    text = detail::read_file_bytes(file);
  } catch (const std::exception& e) {
    // Writing the defaults over a file we cannot read would destroy it: run on the defaults only.
    utils::log("配置文件无法读取，本次使用默认配置（原文件保持不变）: " + utils::failure_words(e), "ERROR");
    return normalized_defaults();
  }
  std::string reason;
  std::optional<Json> doc = parse_settings(text, reason);
  if (!doc) {
    std::lock_guard lock(set_aside_mutex());
    // Another thread may have set it aside meanwhile: only a file that is still damaged goes.
    try {
      const std::optional<std::string> again = read_if_present(file);
      if (!again) return saved_defaults();
      doc = parse_settings(*again, reason);
    } catch (const std::exception&) {
      return normalized_defaults();
    }
    if (!doc) return set_aside_damaged_config(file, reason) ? saved_defaults() : normalized_defaults();
  }
  try {
    return complete_loaded(std::move(*doc));
  } catch (const std::exception&) {
    // The cipher key cannot be read; the save of the defaults fails on the same error, says so and
    // leaves the stored file alone.
    Json defaults = DEFAULT_CONFIG();
    (void)save_config(defaults);  // reported in red
    return defaults;
  }
}

std::optional<Json> load_config_if_readable() {
  ensure_layout_once();
  const fs::path& file = CONFIG_FILE();
  std::error_code ec;
  if (!fs::exists(file, ec)) return load_config();
  try {
    Json doc = utils::parse_json(detail::read_file_bytes(file));
    if (!doc.is_object()) return std::nullopt;
    return complete_loaded(std::move(doc));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool save_config(Json& cfg) { return save_under_lock(cfg, /*only_if_missing=*/false).written; }

std::optional<std::string> config_version(const fs::path& file) {
  ensure_layout_once();
  ConfigLock lock(file);
  StoredFile stored = read_stored(file);
  if (!stored.readable) return std::nullopt;
  return version_of(stored);
}

std::optional<std::string> config_file_problem(const fs::path& file) {
  StoredFile stored = read_stored(file);
  if (stored.problem.empty()) return std::nullopt;
  return stored.problem;
}

VersionedConfig load_config_versioned() {
  ensure_layout_once();
  {
    ConfigLock lock(CONFIG_FILE());
    StoredFile stored = read_stored(CONFIG_FILE());
    if (stored.doc) {
      try {
        return {complete_loaded(std::move(*stored.doc)), version_of(stored)};
      } catch (const std::exception&) {
        // the cipher key cannot be read: load_config below says so
      }
    }
  }
  // No file, a damaged one (set aside) or an unreadable one: load_config reports and writes what it
  // must, outside the lock, since it logs.
  Json doc = load_config();
  ConfigLock lock(CONFIG_FILE());
  return {std::move(doc), version_of(read_stored(CONFIG_FILE()))};
}

namespace {

// update_config, or with `write` false only what it would answer.
ConfigSave change_config(const std::function<bool(Json& cfg)>& change, const std::optional<std::string>& expected_version,
                         const fs::path& file, bool write) {
  ConfigSave out;
  ensure_layout_once();
  Json written;
  {
    ConfigLock lock(file);
    if (!lock.failure().empty()) {
      out.status = ConfigSave::Status::kFailed;
      out.message = lock.failure() + "，本次未保存";
      return out;
    }
    StoredFile stored = read_stored(file);
    if (!stored.problem.empty()) {
      out.status = ConfigSave::Status::kUnreadable;
      out.message = stored.problem + "，本次未保存（原文件保持不变）";
      return out;
    }
    out.version = version_of(stored);
    if (expected_version && *expected_version != out.version) {
      out.status = ConfigSave::Status::kStale;
      out.message = "设置已在别处更改，请刷新后再保存";
      return out;
    }
    Json before;
    try {
      before = stored.doc ? complete_loaded(std::move(*stored.doc)) : complete_loaded(DEFAULT_CONFIG());
    } catch (const std::exception& e) {
      out.status = ConfigSave::Status::kFailed;
      out.message = std::string("读取设置失败: ") + utils::failure_words(e);
      return out;
    }
    Json doc = before;
    try {
      if (!change(doc)) {
        out.status = ConfigSave::Status::kUnchanged;
        out.stored = std::move(before);
        return out;
      }
    } catch (const std::invalid_argument& e) {
      out.status = ConfigSave::Status::kInvalid;
      out.message = utils::failure_words(e);
      return out;
    }
    ConfigCheck check = check_config_values(doc, before);
    out.notes = std::move(check.notes);
    if (!check.errors.empty()) {
      out.status = ConfigSave::Status::kInvalid;
      out.message = utils::join(check.errors, "；");
      return out;
    }
    if (!write) {
      out.status = ConfigSave::Status::kSaved;
      out.stored = std::move(doc);
      return out;
    }
    try {
      write_config(doc, file);
      out.version = version_of(read_stored(file));
    } catch (const std::exception& e) {
      out.status = ConfigSave::Status::kFailed;
      out.message = utils::failure_words(e);
      return out;
    }
    written = doc;
    out.status = ConfigSave::Status::kSaved;
    out.stored = std::move(doc);
  }
  if (file != CONFIG_FILE()) return out;
  try {
    follow_knowledge_base_dir(written);
  } catch (const std::exception&) {
    // the folder is created again at its first use
  }
  return out;
}

}  // namespace

ConfigSave update_config(const std::function<bool(Json& cfg)>& change, const std::optional<std::string>& expected_version,
                         const fs::path& file) {
  return change_config(change, expected_version, file, true);
}

ConfigSave check_config_update(const std::function<bool(Json& cfg)>& change, const fs::path& file) {
  return change_config(change, std::nullopt, file, false);
}

bool model_configured(const Json& cfg) {
  const Json empty = Json::object();
  const Json& api = cfg.is_object() && cfg.contains("api") && cfg["api"].is_object() ? cfg["api"] : empty;
  auto present = [&](const char* env, const char* key) {
    if (const char* v = std::getenv(env); v && !utils::strip(v).empty()) return true;
    auto it = api.find(key);
    return it != api.end() && it->is_string() && !utils::strip(it->get_ref<const std::string&>()).empty();
  };
  return present("BILI_AI_API_KEY", "unified_api_key") && present("BILI_AI_BASE_URL", "unified_base_url") &&
         present("BILI_AI_MODEL_BRAIN", "model_brain");
}

void refresh_config() {
  Json fresh = load_config();
  Json& doc = config();
  std::unique_lock lock(config_mutex());
  doc = std::move(fresh);
}

void set_config_read_hook_for_tests(std::function<void()> hook) { seams().after_read = std::move(hook); }

void set_config_lock_wait_hook_for_tests(std::function<void()> hook) { seams().before_wait = std::move(hook); }

void reload_config_for_tests() {
  {
    Layout& l = layout();
    std::lock_guard lock(l.mutex);
    l.done = false;
  }
  reload().pending = true;
}

std::optional<ConfigSetAside> pending_config_set_aside(const fs::path& config_file) {
  const fs::path note_file = set_aside_note_file(config_file);
  std::error_code ec;
  if (!fs::exists(note_file, ec)) return std::nullopt;
  Json note;
  try {
    note = utils::parse_json(detail::read_file_bytes(note_file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto text = [&](const char* key) {
    auto it = note.is_object() ? note.find(key) : note.end();
    return note.is_object() && it != note.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const fs::path name = text("copy");
  // Only a plain name counts: the note never points outside the settings folder.
  if (name.empty() || name != name.filename() || name == "." || name == "..") return std::nullopt;
  const fs::path copy = config_file.parent_path() / name;
  if (!fs::is_regular_file(copy, ec)) return std::nullopt;
  // An unreadable settings file replaced nothing that the user could see.
  const std::optional<std::string> identity = content_identity(config_file);
  if (identity && !identity->empty() && *identity != text("placed_sha256")) return std::nullopt;
  return ConfigSetAside{copy, text("set_aside_at"), text("reason")};
}

bool dismiss_config_set_aside(const fs::path& config_file) {
  std::error_code ec;
  fs::remove(set_aside_note_file(config_file), ec);
  return !ec;
}

Json read_config_file(const fs::path& config_file) {
  auto read = [&]() -> std::optional<std::string> {
    try {
      return read_if_present(config_file);
    } catch (const std::exception& e) {
      utils::log("配置文件无法读取: " + utils::failure_words(e), "ERROR");
      return std::nullopt;
    }
  };
  std::optional<std::string> text = read();
  if (!text) return Json::object();
  std::string reason;
  if (std::optional<Json> doc = parse_settings(*text, reason)) return std::move(*doc);
  std::lock_guard lock(set_aside_mutex());
  // Another thread may have set it aside meanwhile: only a file that is still damaged goes.
  text = read();
  if (!text) return Json::object();
  if (std::optional<Json> doc = parse_settings(*text, reason)) return std::move(*doc);
  // A file that cannot be moved has been reported; it reads as empty all the same.
  (void)set_aside_damaged_config(config_file, reason);
  return Json::object();
}

Json& normalize_config(Json& cfg) {
  if (!cfg.is_object()) cfg = Json::object();
  if (!cfg.contains("api")) cfg["api"] = Json::object();
  if (Json& api = cfg["api"]; api.is_object()) {
    static constexpr std::pair<const char*, const char*> kLegacy[] = {
        {"api_key", "unified_api_key"}, {"base_url", "unified_base_url"}, {"api_base", "unified_base_url"},
        {"model", "model_brain"}};
    for (const auto& [legacy, current] : kLegacy) {
      auto old_value = api.find(legacy);
      if (old_value == api.end() || !detail::truthy(*old_value)) continue;
      auto now = api.find(current);
      if (now != api.end() && detail::truthy(*now)) continue;
      Json value = *old_value;  // copied first: inserting `current` may move the elements
      api[current] = std::move(value);
    }
  }
  if (!cfg.contains("diary")) cfg["diary"] = Json::object();
  if (Json& diary = cfg["diary"]; diary.is_object()) {
    diary["enabled"] = false;
    diary["auto_enabled"] = false;
  }
  if (!cfg.contains("self_evolution")) cfg["self_evolution"] = Json::object();
  if (Json& evo = cfg["self_evolution"]; evo.is_object()) {
    evo["enabled"] = false;
    evo["auto_enabled"] = false;
    evo["auto_apply"] = false;
  }
  return cfg;
}

std::string get_config_or_env(std::string_view section, std::string_view key, std::string_view env_name) {
  if (const char* v = std::getenv(std::string(env_name).c_str())) return v;
  const Json& doc = config();
  std::shared_lock lock(config_mutex());
  auto sec = doc.find(std::string(section));
  if (sec == doc.end() || !sec->is_object()) return {};
  auto it = sec->find(std::string(key));
  if (it == sec->end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return utils::dump_json(*it, -1);
}

std::string get_bot_name() {
  const Json& doc = config();
  std::shared_lock lock(config_mutex());
  auto persona = doc.find("persona");
  if (persona != doc.end() && persona->is_object()) {
    auto name = persona->find("prompt_name");
    if (name != persona->end() && name->is_string()) return name->get<std::string>();
  }
  return "AI小助手";
}

fs::path KNOWLEDGE_BASE_DIR() {
  config();
  auto& st = knowledge_base_dir_state();
  std::lock_guard lock(st.mutex);
  return st.path;
}

fs::path resolve_knowledge_base_dir() {
  const Json& doc = config();
  std::shared_lock lock(config_mutex());
  return resolve_knowledge_base_dir(doc);
}

// ---- keyword-list cipher ----------------------------------------------------------------------

std::string _get_or_create_cipher_key() {
  if (const char* v = std::getenv("BILI_CIPHER_KEY"); v && *v) return v;
  const fs::path& file = CIPHER_KEY_FILE();
  if (fs::exists(file)) return read_key_file(file);
  return publish_key_file(file, utils::random_hex(32));
}

std::string _cipher_encrypt(std::string_view entry, std::optional<std::string_view> key) {
  return encrypt_entry(entry, key_digest(key ? *key : _get_or_create_cipher_key()));
}

std::string _cipher_decrypt(std::string_view entry, std::optional<std::string_view> key) {
  return decrypt_entry(entry, key_digest(key ? *key : _get_or_create_cipher_key()));
}

bool keywords_need_cipher(const Json& keywords) {
  if (!keywords.is_array() || keywords.empty()) return false;
  for (const Json& entry : keywords) {
    if (!entry.is_string()) return true;
    const auto& s = entry.get_ref<const std::string&>();
    if (!(s.starts_with("enc:") || s.starts_with("===") || utils::cp_len(s) < 3)) return true;
  }
  return false;
}

// ---- the older log line -----------------------------------------------------------------------

void log(std::string_view msg, std::string_view level) {
  static constexpr std::pair<std::string_view, std::string_view> kColours[] = {
      {"INFO", "\033[37m"},   {"SUCCESS", "\033[32m"}, {"WARN", "\033[33m"},    {"ERROR", "\033[31m"},
      {"DEBUG", "\033[36m"},  {"CONFIG", "\033[36m"},  {"BRAIN", "\033[35m"},   {"BILI", "\033[34m"},
      {"COMMENT", "\033[32m"}, {"PRIVATE", "\033[35m"}, {"DANMAKU", "\033[36m"}, {"EYE", "\033[33m"},
      {"ASR", "\033[31m"},    {"MEMORY", "\033[34m"},  {"DIARY", "\033[32m"},   {"EVOLVE", "\033[35m"},
      {"ENERGY", "\033[36m"}, {"SAFETY", "\033[33m"},  {"PSYCHO", "\033[35m"},
  };
  std::string_view colour = "\033[37m";
  for (const auto& [name, code] : kColours) {
    if (name == level) colour = code;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  std::string line = "[";
  line += clock;
  line += "][";
  line += level;
  line += "] ";
  line += utils::shown_text(msg);
  utils::print_coloured_line(colour, line);
}

}  // namespace mirawen::core

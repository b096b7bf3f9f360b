/*
 * Reads and writes JSON documents on disk, masks the sensitive values in them, and builds and
 * checks paths. Reads go through read_json, which parses with DocumentBuilder and renames a text
 * that does not parse out of the way, telling the registered watches. Writes end in
 * atomic_write_file, which fills a temporary file and renames it over the target. JsonStore does
 * both under its mutex, so an update is one read-change-write; the free functions do the same
 * without a lock. An export swaps sensitive values for a placeholder, and
 * strip_hidden_placeholders puts the stored values back when such a document returns.
 */
#include "utils/storage.hpp"

#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/write_guard.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace mirawen::utils {
namespace fs = std::filesystem;
namespace {

// Takes the error number as an argument, since the cleanup a caller does before throwing may
// change errno.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// localtime_r fills the caller's own struct, so threads do not share a buffer. The formatted text
// must fit in 64 bytes with its terminator, which the short patterns used here do.
std::string local_time_text(std::time_t t, const char* pattern) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  // Falls back to EIO when the stream failed without leaving an errno, so the exception never
  // carries "success".
  if (!f) throw_errno("cannot open", path, errno ? errno : EIO);
  std::ostringstream ss;
  ss << f.rdbuf();
  // Only the input stream is checked: an empty file sets a failure on `ss` alone and comes back as
  // "". read_json then finds that "" does not parse and quarantines the file.
  if (f.bad()) throw_errno("cannot read", path, EIO);
  return ss.str();
}

// The split between kCorrupt and kUnreadable decides whether a caller may write: after kCorrupt
// the path is free, after kUnreadable the old file still stands there and a write would destroy
// it.
enum class ReadOutcome { kMissing, kParsed, kCorrupt, kUnreadable };

// Reads and parses `path`. A text that does not parse is quarantined (kCorrupt); an I/O error
// leaves the file where it is (kUnreadable), and so does a quarantine that failed, since the file
// is then still in place. `error` receives the reason.
ReadOutcome read_json(const fs::path& path, Json& out, std::string& error) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return ReadOutcome::kMissing;
  std::string text;
  try {
    text = read_whole_file(path);
  } catch (const std::exception& e) {
    error = e.what();
    return ReadOutcome::kUnreadable;
  }
  try {
    out = parse_json(text);
    return ReadOutcome::kParsed;
  } catch (const std::exception& e) {
    // The library's text: the set-aside record keeps it, its readers put it in words.
    error = e.what();
    // An empty path from the quarantine means the rename failed, so the outcome must not be
    // kCorrupt: JsonStore::update would then write over the file.
    if (quarantine_corrupt_file(path, error).empty()) return ReadOutcome::kUnreadable;
    return ReadOutcome::kCorrupt;
  }
}

// Zero and false do not count as empty, so resolve_placeholders restores them like any other
// stored value.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

}  // namespace

// ---- atomic file replacement ----------------------------------------------------------------

bool is_secret_file_name(std::string_view name) {
  // Exact names are compared with their case; the parts below are searched in the lower-cased
  // name, so "My_Account.json" matches through "account". Expects a bare file name, not a path.
  static constexpr std::string_view kExact[] = {"config.json", "bilibili_cookies.json", ".cipher_key"};
  for (auto n : kExact) {
    if (name == n) return true;
  }
  static constexpr std::string_view kParts[] = {"cookie", "secret", "recovery", "credential", "account"};
  std::string lower = ascii_lower(name);
  for (auto p : kParts) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// Throws on every failure up to and including the rename, with the old target untouched and the
// temporary file removed. The order is fixed: write, set the mode, sync, close, rename. The folder
// is not created here.
void atomic_write_file(const fs::path& target, std::string_view content, bool private_file) {
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // A secret file is always left 0600: an older copy that others could read must not keep its mode.
  const bool secret = private_file || is_secret_file_name(target.filename().string());
  mode_t mode = secret ? 0600 : 0644;
  struct stat st {};
  // A file that is not secret keeps its permission bits through the replacement; without this each
  // write would reset them to 0644.
  if (!secret && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  fs::path tmp = temporary_file_for(target);
  // O_EXCL refuses a name that already exists instead of writing into another writer's file. The
  // file starts as 0600, so the content is not open to others before fchmod sets the final mode.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    note_write_failure(target, err);
    throw_errno("cannot create temporary file", tmp, err);
  }
  auto fail = [&](const char* what) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    note_write_failure(target, err);
    throw_errno(what, tmp, err);
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A write may take fewer bytes than asked, so the loop moves on by `n`; one interrupted by a
    // signal before writing anything is simply repeated.
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write temporary file");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // fchmod is not subject to the umask, unlike the mode given to open, so the file gets exactly
  // `mode`. Doing it before the rename means the target never appears with the wrong one.
  if (::fchmod(fd, mode) != 0) fail("cannot set file mode");
  // Must come before the rename: otherwise a power loss could leave the target's name pointing at
  // data that never reached the disk.
  if (::fsync(fd) != 0) fail("cannot sync temporary file");
  // Does not go through `fail`, which would close the descriptor a second time; by then another
  // thread might have been given the same number.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    note_write_failure(target, err);
    throw_errno("cannot close temporary file", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    note_write_failure(target, err);
    throw_errno("cannot replace file", target, err);
  }
  // Make the rename itself durable; a failure here does not undo the write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so a folder that cannot be opened or synced is passed
  // over and the caller still sees success.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string dump_json(const Json& data, int indent) {
  return data.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace {

// Builds the document from the parser's events as the library's own builder does, with one
// difference: an object's members are gathered first and moved into place at its end. The ordered
// map keeps pairs with a const key, so every growth of its vector copies each member parsed so
// far, nested documents included; gathered first, the map is sized once and nothing is copied.
class DocumentBuilder {
 public:
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json(std::move(value))); }

  // The size argument is ignored: a text parser does not know the count in advance. end_object
  // uses the number of gathered members instead.
  bool start_object(std::size_t) {
    frames_.push_back({Json(Json::value_t::object), {}});
    return true;
  }
  bool key(Json::string_t& key) {
    // Adds the member with a null value; the next put that reaches this frame fills it. For
    // {"a":[1]} the array opens its own frame, and "a" gets its value only when end_array calls
    // put.
    frames_.back().members.emplace_back(std::move(key), Json());
    return true;
  }
  bool end_object() {
    Frame frame = std::move(frames_.back());
    // The frame is popped before put runs, so that put sees the enclosing container, or no frame
    // at all for the root.
    frames_.pop_back();
    auto& map = frame.value.get_ref<Json::object_t&>();
    map.reserve(frame.members.size());
    // A repeated key keeps its first place and takes the last value, as the library's parse does.
    for (auto& [key, value] : frame.members) map[std::move(key)] = std::move(value);
    return put(std::move(frame.value));
  }
  bool start_array(std::size_t) {
    frames_.push_back({Json(Json::value_t::array), {}});
    return true;
  }
  bool end_array() {
    Json array = std::move(frames_.back().value);
    frames_.pop_back();
    return put(std::move(array));
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    // Thrown by its static type, which keeps out_of_range apart from parse_error;
    // parse_json_huge_numbers_as_text depends on that difference.
    throw error;
  }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json value;  // an object (filled at its end) or an array
    std::vector<std::pair<std::string, Json>> members;
  };

  // Places a finished value by the innermost open frame: with none it is the root, in an array it
  // is appended, in an object it goes to the member key() added last. The parser reports a key
  // before each member's value, so members.back() exists.
  bool put(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = frames_.back(); top.value.is_array()) {
      top.value.get_ref<Json::array_t&>().push_back(std::move(value));
    } else {
      top.members.back().second = std::move(value);
    }
    return true;
  }

  std::vector<Frame> frames_;
  Json root_;
};

}  // namespace

Json parse_json(std::string_view text) {
  DocumentBuilder builder;
  Json::sax_parse(text, &builder);  // a malformed text throws from the builder's parse_error
  return builder.take();
}

namespace {

// Whether the number `token` (a JSON number as written) lies beyond a double's largest: its
// digits before the point, leading zeros left out, plus its exponent pass 308.
bool beyond_double(std::string_view token) {
  std::size_t i = token.starts_with('-') ? 1 : 0;
  long long magnitude = 0;
  bool leading = true;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    leading = leading && token[i] == '0';
    if (!leading) ++magnitude;
  }
  if (leading) {
    // "0.000123": the zeros after the point lower the magnitude.
    if (i < token.size() && token[i] == '.') {
      for (++i; i < token.size() && token[i] == '0'; ++i) --magnitude;
    }
  }
  const std::size_t e = token.find_first_of("eE");
  if (e == std::string_view::npos) return magnitude > 308;
  std::size_t j = e + 1;
  const bool negative = j < token.size() && token[j] == '-';
  if (j < token.size() && (token[j] == '-' || token[j] == '+')) ++j;
  long long exponent = 0;
  // Stopping once the exponent reaches a million keeps a very long digit string from overflowing
  // the integer; such a value is already far past the limit.
  for (; j < token.size() && token[j] >= '0' && token[j] <= '9' && exponent < 1000000; ++j) exponent = exponent * 10 + (token[j] - '0');
  return magnitude + (negative ? -exponent : exponent) > 308;
}

}  // namespace

// Costs a second pass only when the first parse meets an overflowing number. A malformed text
// throws parse_error, which is not caught here and reaches the caller.
Json parse_json_huge_numbers_as_text(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const nlohmann::json::out_of_range&) {
    // The only refusal of a well-formed text: a number overflowing a double (406).
  }
  std::string quoted;
  quoted.reserve(text.size() + 16);
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      quoted += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      ++i;
      continue;
    }
    // Outside a string, a minus or digit can only start a number. {"n":1e999,"s":"1e999"} becomes
    // {"n":"1e999","s":"1e999"}: the number keeps its exact spelling, which needs no escaping as
    // it holds only digits, signs, points and e.
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || std::string_view(".eE+-").find(text[end]) != std::string_view::npos)) ++end;
      const std::string_view token = text.substr(i, end - i);
      if (beyond_double(token)) {
        quoted += '"';
        quoted += token;
        quoted += '"';
      } else {
        quoted += token;
      }
      i = end;
      continue;
    }
    in_string = c == '"';
    quoted += c;
    ++i;
  }
  return parse_json(quoted);
}

namespace {

// The watches of the process. Observers are called with the lock held, so a watch that ends waits
// for a call in progress; recursive, since an observer may itself read a store that gets set aside.
struct QuarantineWatches {
  std::recursive_mutex mutex;
  std::map<std::uint64_t, std::function<void(const SetAsideFile&)>> observers;
  std::uint64_t next_id = 0;
};

QuarantineWatches& quarantine_watches() {
  // Built on first use, so a watch made during the start-up of another source file still finds it
  // ready.
  static QuarantineWatches watches;
  return watches;
}

void tell_watches(const SetAsideFile& set_aside) {
  QuarantineWatches& w = quarantine_watches();
  std::lock_guard lock(w.mutex);
  // Goes by ascending id, so observers are called in the order they were registered. An exception
  // from one is logged and the rest are still told; it does not reach the code that was reading
  // the file.
  for (const auto& [id, observer] : w.observers) {
    try {
      observer(set_aside);
    } catch (const std::exception& e) {
      log("另存通知失败: " + utils::failure_words(e), "WARN");
    }
  }
}

}  // namespace

QuarantineWatch::QuarantineWatch(std::function<void(const SetAsideFile&)> observer) {
  QuarantineWatches& w = quarantine_watches();
  std::lock_guard lock(w.mutex);
  id_ = ++w.next_id;
  w.observers.emplace(id_, std::move(observer));
}

QuarantineWatch::~QuarantineWatch() {
  // Taking the lock waits for a notification running on another thread; once the destructor
  // returns, the observer is not called again and what it captured may go.
  QuarantineWatches& w = quarantine_watches();
  std::lock_guard lock(w.mutex);
  w.observers.erase(id_);
}

// Returns the new path, or an empty one when the file could not be moved; read_json tells the two
// apart by that. `notice` governs only the watches: the log line is written either way.
fs::path quarantine_corrupt_file(const fs::path& path, std::string_view reason, SetAsideNotice notice) {
  std::string stamp = local_time_text(std::time(nullptr), "%Y%m%d-%H%M%S");
  fs::path dest = path;
  dest += ".corrupt-" + stamp;
  std::error_code ec;  // e.g. a set-aside name past the file system's limit: the file stays
  // The stamp counts whole seconds, so a second quarantine of the same file within one second gets
  // "-1", the next "-2". An error from exists ends the loop as well and, through `ec`, skips the
  // rename.
  for (int i = 1; fs::exists(dest, ec); ++i) {
    dest = path;
    dest += ".corrupt-" + stamp + "-" + std::to_string(i);
  }
  if (!ec) fs::rename(path, dest, ec);
  if (ec) {
    log("无法解析的文件 " + path.string() + " 未能移走: " + utils::failure_words(ec), "ERROR");
    return {};
  }
  // The reason last: a view that puts a library's text into words replaces it up to the line's end.
  log("文件 " + path.filename().string() + " 无法解析，已另存为 " + dest.string() + "（原因: " + std::string(reason) + "）",
      "WARN");
  if (notice == SetAsideNotice::kWatches) tell_watches({path, dest, std::string(reason)});
  return dest;
}

// ---- JsonStore ------------------------------------------------------------------------------

JsonStore::JsonStore(fs::path path) : path_(std::move(path)) {}

bool JsonStore::exists() const {
  std::error_code ec;
  return fs::exists(path_, ec);
}

// A null default makes the other overload return an empty object when there is nothing to read.
Json JsonStore::read() const { return read(nullptr); }

Json JsonStore::read(const Json& default_value) const {
  // Reading takes the lock too, because it may rename a corrupt file away, which must not happen
  // in the middle of an update.
  std::lock_guard lock(mutex_);
  Json data;
  std::string error;
  switch (read_json(path_, data, error)) {
    case ReadOutcome::kParsed:
      return data;
    case ReadOutcome::kCorrupt:
    case ReadOutcome::kUnreadable:
      std::cerr << "[JSON] 读取失败 " << path_.filename().string() << ": " << utils::failure_words(error) << std::endl;
      break;
    case ReadOutcome::kMissing:
      break;
  }
  return default_value.is_null() ? Json::object() : default_value;
}

// The caller must hold mutex_. Failures are reported and become false, so write and update do not
// throw for an I/O error.
bool JsonStore::write_locked(const Json& data, std::string_view what) {
  try {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    atomic_write_file(path_, dump_json(data, 2));
    return true;
  } catch (const std::exception& e) {
    std::cerr << "[JSON] " << what << " " << path_.filename().string() << ": " << utils::failure_words(e) << std::endl;
    return false;
  }
}

bool JsonStore::write(const Json& data) {
  std::lock_guard lock(mutex_);
  return write_locked(data, "写入失败");
}

// Returns true only when the changed document was written. The mutator starts from an empty object
// when the file is missing or was set aside; it runs under the lock, and if it throws, its partial
// changes are dropped and the file stays as it was.
bool JsonStore::update(const std::function<void(Json&)>& mutator) {
  std::lock_guard lock(mutex_);
  Json data;
  std::string error;
  switch (read_json(path_, data, error)) {
    case ReadOutcome::kParsed:
      break;
    case ReadOutcome::kMissing:
    case ReadOutcome::kCorrupt:  // set aside by now: nothing of it is replaced
      data = Json::object();
      break;
    case ReadOutcome::kUnreadable:
      // Still in place: writing now would replace what could not be read.
      std::cerr << "[JSON] update 读取失败 " << path_.filename().string() << ": " << utils::failure_words(error) << std::endl;
      return false;
  }
  try {
    mutator(data);
  } catch (const std::exception& e) {
    std::cerr << "[JSON] update 回调异常 " << path_.filename().string() << ": " << utils::failure_words(e) << std::endl;
    return false;
  }
  return write_locked(data, "update 写入失败");
}

JsonStoreStat JsonStore::stat() const {
  JsonStoreStat s;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    s.size_fmt = "0 B";
    return s;
  }
  s.exists = true;
  s.size = st.st_size;
  s.mtime = local_time_text(st.st_mtime, "%m-%d %H:%M");
  char buf[64];
  // Below 1 MiB the size is shown in K, from there in M: 1536 bytes give "1.5K", 3145728 give
  // "3.00M".
  if (s.size < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1fK", static_cast<double>(s.size) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.2fM", static_cast<double>(s.size) / 1048576.0);
  }
  s.size_fmt = buf;
  return s;
}

// ---- the read/write family --------------------------------------------------------------------

Json load_json_file(const fs::path& path, const Json& default_value) {
  Json data;
  std::string error;
  switch (read_json(path, data, error)) {
    case ReadOutcome::kParsed:
      return data;
    case ReadOutcome::kMissing:
      return default_value;
    case ReadOutcome::kCorrupt:
    case ReadOutcome::kUnreadable:
      break;
  }
  std::cout << "[WARN] 加载 JSON 文件失败: " << path.string() << " - " << utils::failure_words(error) << std::endl;
  return default_value;
}

bool save_json_file(const fs::path& path, const Json& data) {
  try {
    atomic_write_file(path, dump_json(data, 2));
    return true;
  } catch (const std::exception& e) {
    std::cout << "[WARN] 保存 JSON 文件失败: " << path.string() << " - " << utils::failure_words(e) << std::endl;
    return false;
  }
}

// Prints no warning of its own, but still goes through read_json, so a corrupt file is moved away
// and the watches are told.
Json _load_json_file(const fs::path& path, const Json& default_value) {
  Json data;
  std::string error;
  return read_json(path, data, error) == ReadOutcome::kParsed ? data : default_value;
}

bool _save_json_file(const fs::path& path, const Json& data) {
  try {
    // Creates the parent folders first, which save_json_file does not do.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    atomic_write_file(path, dump_json(data, 2));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- sensitive values -------------------------------------------------------------------------

bool is_sensitive_key(std::string_view key) {
  std::string lower = ascii_lower(key);
  for (auto k : SENSITIVE_KEYS) {
    // Only the key is lower-cased, so an entry of SENSITIVE_KEYS has to be in lower case to match.
    // The whole key must be equal, not a part of it.
    if (k == lower) return true;
  }
  return false;
}

Json sanitize_export(const Json& data) {
  if (data.is_object()) {
    Json out = Json::object();
    for (auto it = data.begin(); it != data.end(); ++it) {
      // The key alone decides: under a sensitive key the value is replaced whatever its type, a
      // nested object in one piece, and an empty value as well.
      out[it.key()] = is_sensitive_key(it.key()) ? Json(HIDDEN_PLACEHOLDER) : sanitize_export(it.value());
    }
    return out;
  }
  if (data.is_array()) {
    Json out = Json::array();
    for (const auto& v : data) out.push_back(sanitize_export(v));
    return out;
  }
  return data;
}

Json sanitize_config_for_export(const Json& data) { return sanitize_export(data); }

bool is_hidden_placeholder(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == HIDDEN_PLACEHOLDER;
}

namespace {

// `path`: the dotted path of `incoming`, named in a refusal.
Json resolve_placeholders(const Json& incoming, const Json& existing, const std::string& path) {
  if (incoming.is_object()) {
    Json out = Json::object();
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
      const std::string at = path.empty() ? it.key() : path + "." + it.key();
      const Json* old = nullptr;
      if (existing.is_object()) {
        auto found = existing.find(it.key());
        if (found != existing.end()) old = &*found;
      }
      const Json& value = it.value();
      if (is_hidden_placeholder(value)) {
        // When nothing usable is stored, the key is left out, so the placeholder text itself is
        // never saved as a value.
        if (old && !is_empty_value(*old) && !is_hidden_placeholder(*old)) out[it.key()] = *old;
      } else if (value.is_object() || value.is_array()) {
        out[it.key()] = resolve_placeholders(value, old ? *old : Json(), at);
      } else if (is_sensitive_key(it.key()) && value.is_string() &&
                 value.get_ref<const std::string&>().find(HIDDEN_PLACEHOLDER) != std::string::npos) {
        // A value typed after the placeholder: storing it would store neither key.
        throw std::invalid_argument("「" + at + "」中含有占位文字「" + std::string(HIDDEN_PLACEHOLDER) +
                                    "」，未保存：请只填写新的值，或留空以保留已保存的值");
      } else {
        out[it.key()] = value;
      }
    }
    return out;
  }
  if (incoming.is_array()) {
    Json out = Json::array();
    for (const auto& v : incoming) {
      // Array elements are not matched with stored ones: a bare placeholder is dropped, and one
      // inside an element's object finds no old value, so its key is left out.
      if (!is_hidden_placeholder(v)) out.push_back(resolve_placeholders(v, Json(), path));
    }
    return out;
  }
  return incoming;
}

}  // namespace

Json strip_hidden_placeholders(const Json& incoming, const Json& existing) {
  return resolve_placeholders(incoming, existing, "");
}

// ---- paths ------------------------------------------------------------------------------------

fs::path side_file(const fs::path& file, std::string_view prefix, std::string_view suffix) {
  constexpr std::size_t kMaxNameBytes = 255;
  const std::string extension = file.extension().string();
  const std::size_t fixed = prefix.size() + extension.size() + suffix.size();
  const std::string stem = fixed < kMaxNameBytes ? utf8_truncate_bytes(file.stem().string(), kMaxNameBytes - fixed) : "";
  return file.parent_path() / (std::string(prefix) + stem + extension + std::string(suffix));
}

bool lies_within(const fs::path& path, const fs::path& root, bool strictly) {
  // Compares whole components, so "/data/ab" is not within "/data/a". Nothing is resolved: "..",
  // links and relative paths must be settled by the caller, and a `root` ending in a slash has an
  // empty last component that nothing below it matches.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() && (!strictly || p != path.end());
}

bool is_safe_path(const fs::path& path, const fs::path& base) {
  const std::string text = path.string();
  // Both separators are tried, so "a\..\b" is refused too, though a backslash is an ordinary
  // character in a POSIX name. Only a part that is exactly ".." counts; "a..b" passes.
  for (const char* sep : {"/", "\\"}) {
    for (const auto& part : split(text, sep)) {
      if (part == "..") return false;
    }
  }
  try {
    // An absolute `path` replaces `base` in the join, so it passes only if it leads into `base` by
    // itself. Links in the existing part are resolved, so one that leads out of `base` is refused.
    fs::path resolved = fs::weakly_canonical(fs::absolute(base / path));
    fs::path root = fs::weakly_canonical(fs::absolute(base));
    if (resolved == root) return true;
    std::string r = resolved.string();
    std::string b = root.string();
    // The closing slash keeps "/base2" from passing as lying below "/base".
    if (!b.empty() && b.back() != '/') b += '/';
    return r.starts_with(b);
  } catch (const std::exception&) {
    return false;
  }
}

fs::path expand_user(std::string_view path) {
  // Only the caller's own home is expanded; "~name" comes back unchanged. With HOME unset or
  // empty, "/" stands in for it.
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    fs::path h = home && *home ? fs::path(home) : fs::path("/");
    return path.size() <= 2 ? h : h / std::string(path.substr(2));
  }
  return fs::path(std::string(path));
}

// Picks the first that applies: the environment variable unless it is blank, shared storage when
// that folder exists (Android), then the home folder. It only names the folder and does not create
// it.
fs::path get_backup_dir() {
  if (const char* v = std::getenv("BILI_BACKUP_DIR")) {
    std::string_view trimmed = strip(v);
    if (!trimmed.empty()) return expand_user(trimmed);
  }
  std::error_code ec;
  if (fs::is_directory("/storage/emulated/0", ec)) return fs::path("/storage/emulated/0") / "vellumark_backup";
  return expand_user("~") / "vellumark_backup";
}

}  // namespace mirawen::utils

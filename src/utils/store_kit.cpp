#include "utils/store_kit.hpp"

#include "utils/display.hpp"
#include "utils/file_lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <random>
#include <vector>

namespace mirawen::utils {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The identity of a file's current content: any replacement (a new inode) or rewrite changes it.
template <typename Signature>
Signature signature_from(const struct stat& st) {
  Signature s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

// Made on first use and never destroyed: a document held by a static of another file may go after
// this file's statics at exit, and its destructor still takes the lock and edits the registry.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
using RegistryKey = std::pair<std::string, SharedDocument::OnDamage>;
std::map<RegistryKey, std::weak_ptr<SharedDocument>>& registry() {
  static auto* r = new std::map<RegistryKey, std::weak_ptr<SharedDocument>>;
  return *r;
}

RegistryKey registry_key(const fs::path& path, SharedDocument::OnDamage on_damage) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return {(ec ? fs::absolute(path).lexically_normal() : p).string(), on_damage};
}

}  // namespace

// ---- shared documents -------------------------------------------------------------------------

std::shared_ptr<SharedDocument> SharedDocument::open(const fs::path& path, OnDamage on_damage) {
  std::lock_guard lock(registry_mutex());
  auto& slot = registry()[registry_key(path, on_damage)];
  if (auto doc = slot.lock()) return doc;
  std::shared_ptr<SharedDocument> doc(new SharedDocument(path, on_damage));
  slot = doc;
  return doc;
}

fs::path store_lock_file(const fs::path& store) { return store.parent_path() / ("." + store.filename().string() + ".lock"); }

SharedDocument::SharedDocument(fs::path path, OnDamage on_damage)
    : path_(std::move(path)), on_damage_(on_damage), lock_path_(store_lock_file(path_)), doc_(std::make_unique<Json>()) {}

SharedDocument::~SharedDocument() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(registry_key(path_, on_damage_));
  if (it != registry().end() && it->second.expired()) registry().erase(it);
}

SharedDocument::Signature SharedDocument::signature_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Signature{};
  return signature_from<Signature>(st);
}

bool SharedDocument::refresh_locked(bool file_locked) {
  Signature now_sig = signature_of(path_);
  if (loaded_ && now_sig == signature_) return true;
  if (!now_sig.exists) {
    *doc_ = nullptr;
    signature_ = now_sig;
    loaded_ = true;
    return true;
  }
  // The signature is taken from the opened file, so it always belongs to the text that was read
  // even when the file is replaced meanwhile.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      *doc_ = nullptr;
      signature_ = Signature{};
      loaded_ = true;
      return true;
    }
    log("无法读取存储文件 " + path_.string() + ": " + errno_text(err), "ERROR");
    return false;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  int err = errno;
  ::close(fd);
  if (!ok) {
    log("无法读取存储文件 " + path_.string() + ": " + errno_text(err), "ERROR");
    return false;
  }
  try {
    *doc_ = parse_json(text);
    signature_ = signature_from<Signature>(st);
  } catch (const std::exception& e) {
    if (!file_locked) {
      // A writer of another process may be replacing the file this moment: it is set aside (or
      // removed) only under the lock writers take, and only when it is still the file that did not
      // parse.
      if (int fd = lock_fd(); fd >= 0) {
        const FileLock file_lock(fd);
        if (file_lock.held()) return refresh_locked(true);
      }
    }
    if (on_damage_ == OnDamage::kStartAfresh) {
      // Removed, so that no process reads it (and tells of it) again. One that cannot be removed
      // keeps its signature here, so this document does not tell of it again either; the next
      // update writes over it.
      log("文件 " + path_.string() + " 无法解析，已重新开始（原因: " + utils::failure_words(e) + "）", "WARN");
      std::error_code ec;
      fs::remove(path_, ec);
      *doc_ = nullptr;
      signature_ = ec ? signature_from<Signature>(st) : Signature{};
      loaded_ = true;
      return true;
    }
    // A file that could not be set aside is still in place: it reads as unreadable, so that no
    // update writes over it.
    if (quarantine_corrupt_file(path_, e.what()).empty()) return false;
    *doc_ = nullptr;
    signature_ = signature_of(path_);
  }
  loaded_ = true;
  return true;
}

int SharedDocument::lock_fd() {
  if (lock_fd_ >= 0) return lock_fd_;
  std::error_code ec;
  if (lock_path_.has_parent_path()) fs::create_directories(lock_path_.parent_path(), ec);
  lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  return lock_fd_;
}

Json SharedDocument::read() {
  std::lock_guard lock(mutex_);
  (void)refresh_locked();  // an unreadable file leaves the document as last loaded, as documented
  return *doc_;
}

void SharedDocument::view(const std::function<void(const Json&)>& reader) {
  std::lock_guard lock(mutex_);
  (void)refresh_locked();  // as read()
  reader(*doc_);
}

bool SharedDocument::update(const std::function<bool(Json&)>& change, Ending ending) {
  std::lock_guard lock(mutex_);
  int fd = lock_fd();
  if (fd < 0) {
    std::cout << "[WARN] 保存 JSON 文件失败: " << path_.string() << " - " << errno_text(errno) << std::endl;
    return false;
  }
  const FileLock file_lock(fd);
  if (!file_lock.held()) {
    std::cout << "[WARN] 保存 JSON 文件失败: " << path_.string() << " - " << errno_text(file_lock.error()) << std::endl;
    return false;
  }
  if (!refresh_locked(true)) return false;
  Json work = *doc_;
  if (!change(work)) return true;
  // The document takes the change only once the file holds it, so that every read in this process
  // shows what is stored.
  try {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    atomic_write_file(path_, dump_json(work, 2) + (ending == Ending::kLineFeed ? "\n" : ""));
  } catch (const std::exception& e) {
    std::cout << "[WARN] 保存 JSON 文件失败: " << path_.string() << " - " << utils::failure_words(e) << std::endl;
    return false;
  }
  *doc_ = std::move(work);
  signature_ = signature_of(path_);
  return true;
}

Outcome SharedDocument::remove() {
  std::lock_guard lock(mutex_);
  int fd = lock_fd();
  if (fd < 0) return Outcome::failed(errno_text(errno));
  const FileLock file_lock(fd);
  if (!file_lock.held()) return Outcome::failed(errno_text(file_lock.error()));
  std::error_code ec;
  fs::remove(path_, ec);
  if (ec) return Outcome::failed(utils::failure_words(ec));
  *doc_ = nullptr;
  signature_ = Signature{};
  loaded_ = true;
  return Outcome::done();
}

// ---- time -------------------------------------------------------------------------------------

namespace {
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<TimePoint()>& test_clock() {
  static std::function<TimePoint()> c;
  return c;
}
}  // namespace

TimePoint now() {
  std::lock_guard lock(clock_mutex());
  return test_clock() ? test_clock()() : std::chrono::system_clock::now();
}

double steady_seconds() {
  std::lock_guard lock(clock_mutex());
  const auto since = test_clock() ? test_clock()().time_since_epoch() : std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

std::string local_iso(TimePoint t, IsoPrecision precision, bool with_offset) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  long long micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, precision == IsoPrecision::kMinutes ? "%Y-%m-%dT%H:%M" : "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (precision == IsoPrecision::kMicroseconds && micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", micros);
    out += buf;
  }
  if (with_offset) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string now_iso(IsoPrecision precision, bool with_offset) { return local_iso(now(), precision, with_offset); }

// ---- numbers and JSON text --------------------------------------------------------------------

double round_places(double value, int places) {
  if (!std::isfinite(value)) return value;
  places = std::clamp(places, 0, 300);
  // glibc prints the exact binary value correctly rounded, ties to even.
  std::vector<char> buf(static_cast<std::size_t>(places) + 320);
  std::snprintf(buf.data(), buf.size(), "%.*f", places, value);
  return std::strtod(buf.data(), nullptr);
}

namespace {
std::string scalar_text(const Json& v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

void write_spaced(const Json& v, bool sort_keys, std::string& out) {
  if (v.is_object()) {
    std::vector<std::pair<const std::string*, const Json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (sort_keys) std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ", ";
      out += scalar_text(Json(*members[i].first));
      out += ": ";
      write_spaced(*members[i].second, sort_keys, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      write_spaced(v[i], sort_keys, out);
    }
    out += ']';
  } else {
    out += scalar_text(v);
  }
}
}  // namespace

std::string dump_spaced_json(const Json& data, bool sort_keys) {
  std::string out;
  write_spaced(data, sort_keys, out);
  return out;
}

// ---- random draws -----------------------------------------------------------------------------

namespace {
std::mutex& random_mutex() {
  static std::mutex m;
  return m;
}
std::mt19937_64& engine() {
  static std::mt19937_64 e{std::random_device{}()};
  return e;
}
}  // namespace

std::size_t random_index(std::size_t n) {
  if (n == 0) return 0;
  std::lock_guard lock(random_mutex());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine());
}

double random_uniform(double low, double high) {
  std::lock_guard lock(random_mutex());
  return std::uniform_real_distribution<double>(low, high)(engine());
}

namespace detail {
void set_now_for_tests(std::function<TimePoint()> clock) {
  std::lock_guard lock(clock_mutex());
  test_clock() = std::move(clock);
}
void seed_random_for_tests(std::uint64_t seed) {
  std::lock_guard lock(random_mutex());
  engine().seed(seed);
}
}  // namespace detail

}  // namespace mirawen::utils

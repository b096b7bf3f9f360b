#include "utils/desktop_notifications.hpp"

#include "utils/json.hpp"
#include "utils/text.hpp"
#include "utils/write_guard.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

namespace mirawen::utils {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTaken = 50;

std::mutex g_notify_mutex;

std::string notification_now_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// The file that `path` names now; nothing when none.
std::optional<std::pair<dev_t, ino_t>> named_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair(st.st_dev, st.st_ino);
}

// A signal that interrupts the wait must not leave the file unlocked.
void lock_file(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the whole file while holding its lock, so that a writer that opened it before it was
// renamed has finished its line.
std::optional<std::string> read_locked(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  lock_file(fd);
  std::string content;
  char buf[16384];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  return content;
}

}  // namespace

void enqueue(const fs::path& data_dir, std::string_view title, std::string_view message) noexcept {
  try {
    Json line = {{"time", notification_now_iso()}, {"title", cp_cut(fix_utf8(title), 80)}, {"message", cp_cut(fix_utf8(message), 240)}};
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    fs::path path = data_dir / DESKTOP_NOTIFICATIONS_FILE;
    std::lock_guard lock(g_notify_mutex);
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    const bool existed = fs::exists(path, ec);
    // The taker renames the file away: a line is appended only to the file that still has the
    // queue's name, under the file's lock, so the taker either waits for it or never sees it. The
    // name leading to the same file before the open and after the lock tells that the file held is
    // the queue's; that is asked of the name both times, since some file systems give an open
    // file another identity than its name. Otherwise the file was taken meanwhile, and the line goes
    // to the queue's next file.
    for (int tries = 0; tries < ENQUEUE_TRIES; ++tries) {
      const auto before = named_file(path);
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return;
      lock_file(fd);
      if (before && before == named_file(path)) {
        struct stat held {};
        const bool measured = ::fstat(fd, &held) == 0;
        if (!write_all(fd, text)) {
          const int err = errno;
          // The queue stays as it was: no half line, and no empty file where there was none.
          if (measured && !existed && held.st_size == 0) {
            ::unlink(path.c_str());
          } else if (measured) {
            (void)::ftruncate(fd, held.st_size);  // nothing better is left to do when this fails too
          }
          note_write_failure(path, err);
        }
        ::close(fd);
        return;
      }
      ::close(fd);
    }
  } catch (...) {
  }
}

std::vector<DesktopNotification> take_pending(const fs::path& data_dir) {
  fs::path path = data_dir / DESKTOP_NOTIFICATIONS_FILE;
  fs::path taking = path;
  taking += ".taking";
  std::string content;
  {
    std::lock_guard lock(g_notify_mutex);
    std::error_code ec;
    // A batch left by an interrupted call is taken first; the queue's own file waits for the next call.
    if (!fs::exists(taking, ec)) {
      if (::rename(path.c_str(), taking.c_str()) != 0) return {};
    }
    auto read = read_locked(taking);
    if (!read) return {};
    content = std::move(*read);
    fs::remove(taking, ec);
  }
  std::vector<std::string> lines = split(content, "\n");
  while (!lines.empty() && strip(lines.back()).empty()) lines.pop_back();
  std::size_t first = lines.size() > kMaxTaken ? lines.size() - kMaxTaken : 0;
  std::vector<DesktopNotification> out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    Json item = Json::parse(lines[i], nullptr, false);
    if (!item.is_object()) continue;
    auto text = [&](const char* key) {
      auto it = item.find(key);
      return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    DesktopNotification n{text("time"), text("title"), text("message")};
    if (n.title.empty() || n.message.empty()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace mirawen::utils

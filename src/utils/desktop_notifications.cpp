/*
 * Keeps short notices in a file of one JSON object per line, which writers append to and a taker
 * reads and removes as a whole. Both sides take the process's mutex first and then the file lock
 * beside the queue, so an append never falls between the read and the removal. File-system
 * failures are not passed on to the caller: a writer logs the loss, a taker returns nothing.
 */
#include "utils/desktop_notifications.hpp"

#include "utils/display.hpp"
#include "utils/file_lock.hpp"
#include "utils/json.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/write_guard.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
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

// The writers and the taker of one queue lock the file beside it (store_lock_file), since the
// queue's own file is taken away. It is never removed, so every process locks the same file.
[[noreturn]] void queue_lock_failed(const FileLock& lock, const fs::path& queue) {
  const fs::path file = store_lock_file(queue);
  note_write_failure(file, lock.error());
  throw fs::filesystem_error("cannot lock the queue", file, std::error_code(lock.error(), std::generic_category()));
}

// lstat does not follow links, so a dangling symbolic link still counts as present.
bool queue_present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// An empty file gives an empty string; nullopt means that opening or reading failed, and text read
// up to then is discarded.
std::optional<std::string> read_queue(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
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
  fs::path path;
  try {
    Json line = {{"time", notification_now_iso()}, {"title", cp_cut(fix_utf8(title), 80)}, {"message", cp_cut(fix_utf8(message), 240)}};
    // Line breaks inside a title or message come out escaped, so a notice stays on one line and
    // the taker can split at line breaks.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    path = data_dir / DESKTOP_NOTIFICATIONS_FILE;
    std::lock_guard lock(g_notify_mutex);
    fs::create_directories(data_dir);
    // Under the queue's lock the taker cannot take the file between its opening and the line.
    const FileLock queue_lock(store_lock_file(path), O_RDWR | O_CREAT, 0600);
    if (!queue_lock.held()) queue_lock_failed(queue_lock, path);
    append_to_file(path, text, 0600);
  } catch (const std::exception& e) {
    const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e);
    // The function is noexcept, so an exception escaping from the logging would end the process.
    try {
      log("桌面通知未能写入 " + path.string() + "（" + (fs_error ? fs_error->code().message() : std::string(e.what())) + "），该通知已丢失",
          "WARN");
    } catch (...) {
    }
  }
}

std::vector<DesktopNotification> take_pending(const fs::path& data_dir) {
  const fs::path path = data_dir / DESKTOP_NOTIFICATIONS_FILE;
  std::string content;
  {
    std::lock_guard lock(g_notify_mutex);
    // An empty queue makes no lock file: taking creates nothing.
    if (!queue_present(path)) return {};
    try {
      const FileLock queue_lock(store_lock_file(path), O_RDWR | O_CREAT, 0600);
      if (!queue_lock.held()) queue_lock_failed(queue_lock, path);
      auto read = read_queue(path);
      // A failed read leaves before the removal, so the queue stays for a later call.
      if (!read) return {};
      content = std::move(*read);
      std::error_code ec;
      fs::remove(path, ec);
    } catch (const fs::filesystem_error&) {
      return {};
    }
  }
  std::vector<std::string> lines = split(content, "\n");
  while (!lines.empty() && strip(lines.back()).empty()) lines.pop_back();
  // Counted after trailing blank lines are gone: 60 lines give first = 10, so indexes 10 to 59 are
  // kept. Unusable lines count too, so fewer than 50 notices may come back.
  std::size_t first = lines.size() > kMaxTaken ? lines.size() - kMaxTaken : 0;
  std::vector<DesktopNotification> out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // With exceptions off, a broken line parses to a discarded value, which is no object and is
    // skipped.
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

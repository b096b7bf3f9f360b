#include "utils/lock.hpp"

#include "core/config.hpp"
#include "utils/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace mirawen::utils {
namespace {

namespace fs = std::filesystem;

constexpr const char* kYellow = "\033[33m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kReset = "\033[0m";

const fs::path& lock_path() {
  static const fs::path path = core::BOT_LOCK_FILE();
  return path;
}

std::mutex g_mutex;
bool g_held = false;

void print_coloured(const char* colour, const std::string& line) {
  std::printf("%s%s%s\n", colour, line.c_str(), kReset);
  std::fflush(stdout);
}

std::string pid_text(const std::optional<long long>& pid, const char* none) {
  return pid ? std::to_string(*pid) : std::string(none);
}

std::optional<long long> _read_lock_pid() {
  std::ifstream in(lock_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view digits = strip(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

bool _pid_is_running(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// The program name (last part of argv[0]) in a /proc/<pid>/cmdline file; nothing when unreadable.
std::optional<std::string> program_name(const fs::path& cmdline_file, bool& denied) {
  int fd = ::open(cmdline_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    denied = errno == EACCES;
    return std::nullopt;
  }
  std::string text(4096, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return fs::path(text.substr(0, text.find('\0'))).filename().string();
}

// The lock holds only an id, and ids are reused: a running process counts as the owner only when
// it runs this same program. A zombie or kernel thread (empty command line) never does. Without
// /proc, or when it may not be read, the signal probe decides alone.
bool owner_is_running(long long pid) {
  if (!_pid_is_running(pid)) return false;
  bool denied = false;
  auto self = program_name("/proc/self/cmdline", denied);
  if (!self) return true;
  auto other = program_name(fs::path("/proc") / std::to_string(pid) / "cmdline", denied);
  if (!other) return denied;
  return !other->empty() && *other == *self;
}

}  // namespace

BotLockStatus bot_lock_status(bool clean_stale) {
  std::error_code ec;
  if (!fs::exists(lock_path(), ec)) return {};
  auto pid = _read_lock_pid();
  bool active = pid && owner_is_running(*pid);
  if (!active && clean_stale) {
    // Only the file we judged is removed, never one another process has just created.
    if (_read_lock_pid() == pid) fs::remove(lock_path(), ec);
    return {false, pid, true};
  }
  return {active, pid, !active};
}

bool _acquire_bot_lock() {
  std::lock_guard lock(g_mutex);
  std::error_code ec;
  fs::create_directories(lock_path().parent_path(), ec);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(lock_path().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno != EEXIST) {
        print_coloured(kRed, std::string("[LOCK] Cannot create lock file: ") + std::strerror(errno));
        return false;
      }
      BotLockStatus status = bot_lock_status(true);
      if (status.stale) {
        print_coloured(kYellow, "[LOCK] Clearing stale lock file (PID: " + pid_text(status.pid, "None") + ")");
        continue;
      }
      print_coloured(kRed, "[LOCK] A bot instance is already running (PID: " + pid_text(status.pid, "unknown") + ").");
      print_coloured(kRed, "[LOCK] Stop that instance before starting another one.");
      return false;
    }
    std::string text = std::to_string(::getpid());
    ssize_t n = ::write(fd, text.data(), text.size());
    bool complete = n == static_cast<ssize_t>(text.size());
    int error = n < 0 ? errno : ENOSPC;
    if (::close(fd) != 0 && complete) {
      complete = false;
      error = errno;
    }
    if (!complete) {
      print_coloured(kRed, std::string("[LOCK] Cannot write lock file: ") + std::strerror(error));
      return false;
    }
    g_held = true;
    static const bool registered = std::atexit([] { _release_bot_lock(); }) == 0;
    (void)registered;
    return true;
  }
  return false;
}

void _release_bot_lock() {
  std::lock_guard lock(g_mutex);
  if (!g_held) return;
  if (_read_lock_pid() == static_cast<long long>(::getpid())) {
    std::error_code ec;
    fs::remove(lock_path(), ec);
  }
  g_held = false;
}

}  // namespace mirawen::utils

#include "utils/lock.hpp"

#include "core/config.hpp"
#include "utils/display.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::utils {
namespace {

namespace fs = std::filesystem;

constexpr const char* kYellow = "\033[33m";

const fs::path& lock_path() {
  static const fs::path path = core::BOT_LOCK_FILE();
  return path;
}

// Who the owner is, beside the lock.
const fs::path& record_path() {
  static const fs::path path = lock_path().string() + "-owner";
  return path;
}

std::mutex g_mutex;
bool g_held = false;
std::optional<LockHolder> g_role;  // what this process holds the lock for, when it said so

std::string pid_text(const std::optional<long long>& pid, const char* none) {
  return pid ? std::to_string(*pid) : std::string(none);
}

std::optional<long long> read_pid(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view digits = strip(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<long long> _read_lock_pid() { return read_pid(lock_path()); }

std::optional<BotLockRecord> read_record();

// The lock holds only an id, and ids are reused. The record of the process that took it names its
// start too: with it, only that very process is the owner, never a later one that got its id (this
// one, say, started after that owner was killed). Without it, a running process counts as the
// owner only when it runs this same program.
bool owner_is_running(long long pid) {
  if (const auto record = read_record(); record && record->pid == pid && !record->start_ticks.empty()) {
    return process_runs(pid, record->start_ticks);
  }
  return process_runs(pid, {}, Program::kThis);
}

// Creates the lock file already holding this process's id: the id goes to a private temporary file
// that is then linked to the lock's name, which fails when the name exists. A starter that finds
// the lock can never see it empty and take it for stale while its owner is still writing.
// Returns 0, EEXIST when the lock is taken, or the error that stopped the write.
int publish_own_pid() {
  fs::path tmp = lock_path();
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::string text = std::to_string(::getpid());
  int error = 0;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) error = errno ? errno : ENOSPC;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::link(tmp.c_str(), lock_path().c_str()) != 0) error = errno;
  ::unlink(tmp.c_str());
  return error;
}

// Removes the lock only while it still names `judged`: the file is first moved to a name of our
// own, so a lock another starter publishes meanwhile is never deleted; such a lock is put back.
void remove_if_still(const std::optional<long long>& judged) {
  fs::path aside = lock_path();
  aside += ".stale-" + std::to_string(::getpid());
  if (::rename(lock_path().c_str(), aside.c_str()) != 0) return;
  std::optional<long long> found = read_pid(aside);
  if (found != judged) ::link(aside.c_str(), lock_path().c_str());
  ::unlink(aside.c_str());
  // The record of the owner found stale goes with its lock; a new owner's record names another id.
  if (found == judged && judged) {
    if (auto record = read_record(); record && record->pid == *judged) {
      std::error_code ec;
      fs::remove(record_path(), ec);
    }
  }
}

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), flag) != args.end();
}

// Who started this process, as another panel shows it: its own role, else the panel or console
// of this program that is its parent, else a person at a command line (or a service).
std::string started_by_words() {
  const auto own = process_command_line(::getpid());
  if (own && has_flag(*own, "--console")) return "控制台";
  if (own && has_flag(*own, "--serve")) return "网页面板";
  const long long parent = ::getppid();
  if (process_runs(parent, {}, Program::kThis, Certainty::kProven)) {
    if (const auto up = process_command_line(parent)) {
      const std::string id = "（PID " + std::to_string(parent) + "）";
      if (has_flag(*up, "--serve")) return "网页面板" + id;
      if (has_flag(*up, "--console")) return "控制台" + id;
    }
  }
  return "命令行";
}

// Under g_mutex, right after the lock was taken. Without the record the owner cannot be proven,
// so another panel shows it but never signals it: a failed write costs only that.
void write_own_record() {
  const long long pid = ::getpid();
  const Json record = {{"pid", pid},
                       {"start_ticks", process_start_ticks(pid)},
                       {"data_dir", lock_path().parent_path().string()},
                       {"started_by", started_by_words()}};
  try {
    atomic_write_file(record_path(), record.dump(2));
  } catch (const std::exception&) {
  }
}

std::optional<BotLockRecord> read_record() {
  std::ifstream in(record_path(), std::ios::binary);
  if (!in) return std::nullopt;
  const Json doc = Json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                               nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto pid = doc.find("pid");
  if (pid == doc.end() || !pid->is_number_integer()) return std::nullopt;
  return BotLockRecord{pid->get<long long>(), text("start_ticks"), text("data_dir"), text("started_by"), std::nullopt};
}

// Whether `owner.pid` is still the process that wrote the record: the same start, this program. A
// record without a start proves nothing.
bool still_the_owner(const BotLockRecord& owner) {
  return !owner.start_ticks.empty() && process_runs(owner.pid, owner.start_ticks, Program::kThis, Certainty::kProven);
}

LockHolder holder_from_command_line(long long pid) {
  auto args = process_command_line(pid);
  if (!args) return LockHolder::kAgent;
  for (std::size_t i = 1; i < args->size(); ++i) {
    if ((*args)[i] == "--monitor") return LockHolder::kMonitor;
    if ((*args)[i] == "--standby") return LockHolder::kStandby;
    if ((*args)[i] == "--serve") return LockHolder::kPanel;
  }
  return LockHolder::kAgent;
}

// The root and its `Data` folder are private, as the user-data layout creates them: the lock may be
// the first thing a new folder receives.
void create_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Under g_mutex.
LockHolder holder_locked(long long pid) {
  if (pid == static_cast<long long>(::getpid()) && g_held && g_role) return *g_role;
  return holder_from_command_line(pid);
}

// One line on standard error, where a caller of a role looks for why it ended.
void say_refusal(const std::string& why, LockHolder role) {
  log_failure("[LOCK] " + why + "，" + std::string(lock_holder_name(role)) + "无法启动", "ERROR");
}

void say_cleared(const BotLockStatus& stale) {
  print_coloured_line(kYellow, "[LOCK] Clearing stale lock file (PID: " + pid_text(stale.pid, "None") + ")");
}

// Why the lock was not taken: the running owner that holds it, or what stopped the lock file when
// no owner was seen.
struct Refusal {
  std::optional<BotLockOwner> owner;
  std::string failure;

  std::string words() const { return owner ? lock_holder_words(*owner) : failure; }
};

// Under g_mutex.
Refusal refusal_by_locked(const std::optional<long long>& pid) {
  if (!pid) return {std::nullopt, "检测到另一个实例正在使用该数据文件夹"};
  return {BotLockOwner{*pid, holder_locked(*pid)}, {}};
}

// Takes the lock: nothing when this process holds it now, else why not. `report` prints the
// clearing of a stale lock.
std::optional<Refusal> acquire(bool report, std::optional<LockHolder> role) {
  std::lock_guard lock(g_mutex);
  // A running owner is told apart before anything is written, so that a refused starter leaves the
  // folder exactly as it found it.
  if (BotLockStatus status = bot_lock_status(false); status.locked) return refusal_by_locked(status.pid);
  create_private_dir(lock_path().parent_path().parent_path());
  create_private_dir(lock_path().parent_path());
  for (int attempt = 0; attempt < 2; ++attempt) {
    int error = publish_own_pid();
    if (error == EEXIST) {
      BotLockStatus status = bot_lock_status(true);
      if (status.stale) {
        if (report) say_cleared(status);
        continue;
      }
      return refusal_by_locked(status.pid);
    }
    if (error != 0) return Refusal{std::nullopt, std::string("无法创建单实例锁文件（") + std::strerror(error) + "）"};
    g_held = true;
    g_role = role;
    write_own_record();
    static const bool registered = std::atexit([] { _release_bot_lock(); }) == 0;
    (void)registered;
    return std::nullopt;
  }
  return Refusal{std::nullopt, "单实例锁文件一再被其他进程留下又失效，请稍后再试"};
}

}  // namespace

BotLockStatus bot_lock_status(bool clean_stale) {
  std::error_code ec;
  if (!fs::exists(lock_path(), ec)) return {};
  auto pid = _read_lock_pid();
  bool active = pid && owner_is_running(*pid);
  if (!active && clean_stale) {
    remove_if_still(pid);
    return {false, pid, true};
  }
  return {active, pid, !active};
}

void clear_stale_bot_lock() {
  std::lock_guard lock(g_mutex);
  if (const BotLockStatus status = bot_lock_status(true); status.stale) say_cleared(status);
}

std::optional<BotLockOwner> bot_lock_owner() {
  BotLockStatus status = bot_lock_status(false);
  if (!status.locked || !status.pid) return std::nullopt;
  std::lock_guard lock(g_mutex);
  return BotLockOwner{*status.pid, holder_locked(*status.pid)};
}

std::string_view lock_holder_name(LockHolder holder) {
  switch (holder) {
    case LockHolder::kMonitor:
      return "实时监听";
    case LockHolder::kStandby:
      return "待机模式";
    case LockHolder::kRestore:
      return "备份恢复";
    case LockHolder::kReset:
      return "恢复出厂设置";
    case LockHolder::kAgentWork:
      return "机器人任务";
    case LockHolder::kPanel:
      return "网页面板";
    case LockHolder::kAgent:
      break;
  }
  return "机器人";
}

std::string lock_holder_words(const BotLockOwner& owner) {
  const std::string pid = "（PID: " + std::to_string(owner.pid) + "）";
  switch (owner.holder) {
    case LockHolder::kAgent:
      return "检测到另一个机器人实例正在运行" + pid;
    case LockHolder::kRestore:
      return "网页面板正在恢复备份" + pid;
    case LockHolder::kReset:
      return "正在恢复出厂设置" + pid;
    case LockHolder::kAgentWork:
      return "正在执行整理、复习或排队的机器人任务" + pid;
    case LockHolder::kPanel:
      return "网页面板正在恢复备份、恢复出厂设置或执行排队任务" + pid;
    case LockHolder::kMonitor:
    case LockHolder::kStandby:
      break;
  }
  return "检测到" + std::string(lock_holder_name(owner.holder)) + "正在运行" + pid;
}

std::string lock_refusal(const BotLockOwner& owner, std::string_view what) {
  const bool role = owner.holder == LockHolder::kAgent || owner.holder == LockHolder::kMonitor ||
                    owner.holder == LockHolder::kStandby;
  return lock_holder_words(owner) + (role ? "，请先停止它再" : "，请在它完成后再") + std::string(what);
}

bool _acquire_bot_lock(LockHolder role) {
  const std::optional<Refusal> refused = acquire(true, role);
  if (refused) say_refusal(refused->words(), role);
  return !refused;
}

bool try_acquire_bot_lock(std::optional<LockHolder> role) { return !acquire(false, role); }

ScopedBotLock::ScopedBotLock(LockHolder role) {
  std::optional<Refusal> refused = acquire(false, role);
  held_ = !refused;
  if (!refused) return;
  owner_ = refused->owner;
  failure_ = std::move(refused->failure);
}

ScopedBotLock::~ScopedBotLock() {
  if (held_) _release_bot_lock();
}

std::string ScopedBotLock::refusal(std::string_view what) const {
  return owner_ ? lock_refusal(*owner_, what) : failure_;
}

bool bot_lock_held() {
  std::lock_guard lock(g_mutex);
  return g_held;
}

void _release_bot_lock() {
  std::lock_guard lock(g_mutex);
  if (!g_held) return;
  std::error_code ec;
  if (_read_lock_pid() == static_cast<long long>(::getpid())) fs::remove(lock_path(), ec);
  if (auto record = read_record(); record && record->pid == static_cast<long long>(::getpid())) {
    fs::remove(record_path(), ec);
  }
  g_held = false;
  g_role.reset();
}

std::optional<BotLockRecord> verified_lock_owner() {
  const BotLockStatus status = bot_lock_status(false);
  if (!status.locked || !status.pid) return std::nullopt;
  std::optional<BotLockRecord> record = read_record();
  if (!record || record->pid != *status.pid || record->data_dir != lock_path().parent_path().string()) return std::nullopt;
  if (!still_the_owner(*record)) return std::nullopt;
  record->started_at = process_start_time(record->pid);
  return record;
}

bool signal_lock_owner(const BotLockRecord& owner, int sig) {
  if (owner.pid <= 0 || owner.pid > INT_MAX) return false;
  // A descriptor of the process itself: whatever becomes of the id after the check, the signal
  // reaches the process checked or nothing. Only a kernel without it falls back to the id.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(owner.pid), 0));
  if (fd < 0) return errno == ENOSYS && still_the_owner(owner) && ::kill(static_cast<pid_t>(owner.pid), sig) == 0;
  const bool sent = still_the_owner(owner) && ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

}  // namespace mirawen::utils

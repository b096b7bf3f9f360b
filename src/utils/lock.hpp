#pragma once
// The single-instance lock of the unattended agent: `Data/bot.lock` holds the owner's process id.
// The agent, the monitor and standby take it before they touch the user-data folder; the panel
// holds it while it restores a backup, and the panel or the console while they run work that acts
// as the agent (a queued goal, organising the notes, a revisit). The panel also asks for its status.
//
// Beside it, `Data/bot.lock-owner` says who the owner is: its id, its start in the kernel's count,
// its data folder and who started it. A process id alone is reused; with the start it names one
// process, so another panel can show and stop the owner without ever signalling a later process
// that got the same id, and a lock whose owner has ended is stale even while its id runs again.
// The lock file itself keeps its one-number form.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::utils {

struct BotLockStatus {
  bool locked = false;             // a lock file exists and its owner runs
  std::optional<long long> pid;    // the id in the file (nothing when missing, empty or invalid)
  bool stale = false;              // a lock file exists but its owner does not run
};

// With `clean_stale`, a stale lock file is removed (only when it still holds the id found stale).
BotLockStatus bot_lock_status(bool clean_stale = false);

// Removes a lock file that a process which no longer runs left, saying so on standard output as a
// start that takes the lock does; a lock whose owner runs stays.
void clear_stale_bot_lock();

// What the owner of the lock runs. This process knows what it took the lock for; another process
// is told by the role flag on its command line: a panel holds the lock only for work of its own (a
// restore, a reset, queued agent work), a process without a role flag counts as an agent.
enum class LockHolder {
  kAgent,
  kMonitor,
  kStandby,
  kRestore,    // a backup being restored
  kReset,      // a factory reset
  kAgentWork,  // work that acts as the agent: a queued goal, organising the notes, a revisit
  kPanel,      // a panel seen from another process: one of the three above
};

struct BotLockOwner {
  long long pid = 0;
  LockHolder holder = LockHolder::kAgent;
};

// The running owner of the lock; nothing when the lock is free or stale.
std::optional<BotLockOwner> bot_lock_owner();

// The holder as refusals name it: "机器人", "实时监听", "待机模式", "备份恢复", ...
std::string_view lock_holder_name(LockHolder holder);

// Who holds the lock, in the words of every refusal: "检测到另一个机器人实例正在运行（PID: 12）",
// "检测到实时监听正在运行（PID: 12）", "网页面板正在恢复备份（PID: 12）", ...
std::string lock_holder_words(const BotLockOwner& owner);

// A refusal of `what` (a verb: "启动", "恢复出厂设置") while `owner` holds the lock: a role is to be
// stopped first, other work to be waited for ("检测到实时监听正在运行（PID: 12），请先停止它再启动").
std::string lock_refusal(const BotLockOwner& owner, std::string_view what);

// Takes the lock for work of the kind `role`. True when this process now holds it; otherwise false
// after saying once, in Chinese on standard error, who holds it and its id, or why the lock file
// cannot be made ("[LOCK] 检测到实时监听正在运行（PID: 12），机器人无法启动"). A stale lock is cleared
// first; a lock that a running owner holds is left untouched, and so is its folder. The lock is
// released automatically at a normal process exit.
[[nodiscard]] bool _acquire_bot_lock(LockHolder role = LockHolder::kAgent);

// The same without a word: the caller reports a refusal itself (bot_lock_owner names the holder).
// Without `role`, this process counts as what its command line says.
[[nodiscard]] bool try_acquire_bot_lock(std::optional<LockHolder> role = std::nullopt);

// The lock held for one piece of work that acts as the agent in a process that otherwise runs
// without it (a queued goal in the panel, a goal or organising the notes from the console): taken
// by the constructor, given back by the destructor.
class ScopedBotLock {
 public:
  explicit ScopedBotLock(LockHolder role);
  ~ScopedBotLock();
  ScopedBotLock(const ScopedBotLock&) = delete;
  ScopedBotLock& operator=(const ScopedBotLock&) = delete;

  bool held() const { return held_; }
  // Why `what` (a verb, as lock_refusal takes it) cannot run, asked only when the lock is not held:
  // the refusal that names the running owner holding it, or what stopped the lock file.
  std::string refusal(std::string_view what) const;

 private:
  bool held_ = false;
  std::optional<BotLockOwner> owner_;  // the running owner that refused it
  std::string failure_;                // why not, when no running owner refused it
};

// True while this process holds the lock.
bool bot_lock_held();

// Removes the lock file when this process holds it and the file still names this process.
void _release_bot_lock();

// What the owner of the lock wrote about itself when it took it.
struct BotLockRecord {
  long long pid = 0;
  std::string start_ticks;  // utils::process_start_ticks of the owner
  std::string data_dir;     // the Data folder it works on
  std::string started_by;   // "网页面板（PID 12）", "控制台", "命令行" (started by hand), ...
  std::optional<std::chrono::system_clock::time_point> started_at;  // the owner's start, read from the system
};

// The running owner of the lock, proven to be the process that took it on this data folder: its
// record names the lock's id, this data folder and the start of the process that has that id now,
// which runs this program (/proc/<pid>/exe). Nothing when the lock is free or stale, or when the
// owner cannot be proven (no record: an owner of an older version, or a record of another process).
std::optional<BotLockRecord> verified_lock_owner();

// Sends `sig` to the owner that `owner` names, only while that very process runs this program; a
// later process with the same id is never signalled. False when nothing was sent.
bool signal_lock_owner(const BotLockRecord& owner, int sig);

}  // namespace mirawen::utils

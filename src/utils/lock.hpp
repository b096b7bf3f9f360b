#pragma once
// The single-instance lock of the unattended agent: `Data/bot.lock` holds the owner's process id.
// The agent, the monitor and standby take it before they touch the user-data folder, and the panel
// holds it while it restores a backup; the panel also asks for its status.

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

// What the owner of the lock runs, told by the role flag on its command line. The panel holds the
// lock only while it restores a backup; a process without a role flag counts as an agent.
enum class LockHolder { kAgent, kMonitor, kStandby, kRestore };

struct BotLockOwner {
  long long pid = 0;
  LockHolder holder = LockHolder::kAgent;
};

// The running owner of the lock; nothing when the lock is free or stale.
std::optional<BotLockOwner> bot_lock_owner();

// The holder as refusals name it: "机器人", "实时监听", "待机模式", "备份恢复".
std::string_view lock_holder_name(LockHolder holder);

// A restore that holds the lock, in the words of a refusal line ("网页面板正在恢复备份（PID: 12）");
// empty when none does, where a refused role keeps its own words (another agent runs).
std::string bot_lock_restore_reason();

// True when this process now holds the lock; otherwise false after printing why. A stale lock is
// cleared first; a lock that a running owner holds is left untouched, and so is its folder. The
// lock is released automatically at a normal process exit.
[[nodiscard]] bool _acquire_bot_lock();

// The same without printing anything: the caller reports a refusal in its own words.
[[nodiscard]] bool try_acquire_bot_lock();

// True while this process holds the lock.
bool bot_lock_held();

// Removes the lock file when this process holds it and the file still names this process.
void _release_bot_lock();

}  // namespace mirawen::utils

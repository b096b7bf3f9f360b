#pragma once
// The single-instance lock of the unattended agent: `Data/bot.lock` holds the owner's process id.
// Bot and monitor take it; the panel asks for its status.

#include <optional>

namespace mirawen::utils {

struct BotLockStatus {
  bool locked = false;             // a lock file exists and its owner runs
  std::optional<long long> pid;    // the id in the file (nothing when missing, empty or invalid)
  bool stale = false;              // a lock file exists but its owner does not run
};

// With `clean_stale`, a stale lock file is removed (only when it still holds the id found stale).
BotLockStatus bot_lock_status(bool clean_stale = false);

// True when this process now holds the lock; otherwise false after printing why. A stale lock is
// cleared first. The lock is released automatically at a normal process exit.
[[nodiscard]] bool _acquire_bot_lock();

// Removes the lock file when this process holds it and the file still names this process.
void _release_bot_lock();

}  // namespace mirawen::utils

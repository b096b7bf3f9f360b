#pragma once
// Another process of this test program taking the bot lock, as an agent role starting beside the
// code under test does. Its command line carries the given flags, by which the lock's owner is told
// (a "--monitor" holder is the monitor).

#include <sys/types.h>

#include <string>
#include <vector>

namespace mirawen::test {

class BotLockHolder {
 public:
  // Starts the process and waits until it has tried the lock; it keeps the lock until it goes.
  explicit BotLockHolder(const std::vector<std::string>& flags = {});
  // Kills and reaps it.
  ~BotLockHolder();
  BotLockHolder(const BotLockHolder&) = delete;
  BotLockHolder& operator=(const BotLockHolder&) = delete;

  // Whether it took the lock (a starting role was refused otherwise).
  bool holds() const { return holds_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

}  // namespace mirawen::test

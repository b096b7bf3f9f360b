#include "support/lock_holder.hpp"

#include "support/child_role.hpp"
#include "utils/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mirawen::test {
namespace {

// Reports on the descriptor named in its argument whether it got the lock, then waits to be killed.
int hold_lock(const std::string& arg) {
  const int fd = std::stoi(arg);
  const char answer = utils::try_acquire_bot_lock() ? '1' : '0';
  if (::write(fd, &answer, 1) != 1) return 2;
  ::close(fd);
  for (;;) ::pause();
}
const bool kHoldLockRole = register_child_role("shared-lock-holder", hold_lock);

}  // namespace

BotLockHolder::BotLockHolder(const std::vector<std::string>& flags) {
  (void)kHoldLockRole;
  int fds[2];
  if (::pipe(fds) != 0) return;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_ = spawn_child_role("shared-lock-holder", std::to_string(fds[1]), flags);
  ::close(fds[1]);
  char answer = '0';
  holds_ = pid_ > 0 && ::read(fds[0], &answer, 1) == 1 && answer == '1';
  ::close(fds[0]);
}

BotLockHolder::~BotLockHolder() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace mirawen::test

#include "utils/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace mirawen::utils {

FileLock::FileLock(const std::filesystem::path& file, int open_flags, mode_t mode, const std::function<void()>& before_wait)
    : fd_(::open(file.c_str(), open_flags | O_CLOEXEC, mode)), owns_fd_(true) {
  if (fd_ < 0) {
    error_ = errno;
    open_failed_ = true;
    return;
  }
  lock(before_wait);
}

FileLock::FileLock(int fd) : fd_(fd) { lock({}); }

void FileLock::lock(const std::function<void()>& before_wait) {
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK && before_wait) before_wait();
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = errno;
    if (owns_fd_) ::close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  // Unlocked before the close: a child forked meanwhile shares the open file until its exec, and
  // the lock would stay with it.
  ::flock(fd_, LOCK_UN);
  if (owns_fd_) ::close(fd_);
}

}  // namespace mirawen::utils

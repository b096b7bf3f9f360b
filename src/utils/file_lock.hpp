#pragma once
// The advisory lock between processes on one file (flock, exclusive), held from construction to
// destruction. An flock belongs to an open file, not to a process: two holders in one process that
// opened the file each exclude each other as two processes do.

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace mirawen::utils {

class FileLock {
 public:
  // Opens `file` as `open_flags` say (close-on-exec added; a file it creates gets `mode`) and waits
  // for its lock; when another holder has it, `before_wait` runs first.
  FileLock(const std::filesystem::path& file, int open_flags, mode_t mode = 0, const std::function<void()>& before_wait = {});
  // Waits for the lock of `fd`, a descriptor the caller keeps open: the end unlocks it, never closes it.
  explicit FileLock(int fd);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // While held, the locked descriptor, for a caller that reads or writes the locked file itself.
  int fd() const { return fd_; }
  // Why it is not held: the system's error, and whether the file itself could not be opened.
  int error() const { return error_; }
  bool open_failed() const { return open_failed_; }

 private:
  void lock(const std::function<void()>& before_wait);

  int fd_ = -1;
  bool owns_fd_ = false;
  int error_ = 0;
  bool open_failed_ = false;
};

}  // namespace mirawen::utils

#pragma once
// A disk that is full for some files: while a FullDisk lives, every write(2), writev(2) and
// pwrite(2) of this process to a file whose path holds `marker` fails with ENOSPC (or the error
// given) before a byte gets in, as on a file system that has run out of room. Files are told apart
// by the path their descriptor has now, so the temporary file of an atomic write, the write-ahead
// log of a database and an appended log are all caught by a marker in their names or folders. The
// functions are linked only into test programs that use this class.

#include <cerrno>
#include <filesystem>
#include <string>

namespace mirawen::test {

class FullDisk {
 public:
  explicit FullDisk(std::string marker, int error = ENOSPC);  // one at a time
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // How many writes were refused so far.
  int refused() const;
};

}  // namespace mirawen::test

#pragma once
// Makes the durability steps of file writes visible to a test: while a SyscallLog lives, every
// fsync, rename and link of this process is recorded (fsync with the path of its descriptor) and
// then passed on to the C library unchanged. The recording functions are linked only into test
// programs that use this class.

#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::test {

struct SyscallEvent {
  std::string call;            // "fsync", "rename" or "link"
  std::filesystem::path path;  // the synced file, or the source of a rename or link
  std::filesystem::path to;    // the destination of a rename or link
};

class SyscallLog {
 public:
  SyscallLog();  // one at a time
  ~SyscallLog();
  SyscallLog(const SyscallLog&) = delete;
  SyscallLog& operator=(const SyscallLog&) = delete;

  std::vector<SyscallEvent> events() const;

  // Empty when `target` was put in place by a rename or link of a file that had been synced
  // before, and, with `folder_synced`, its folder was synced after that; otherwise what was missing.
  std::string publish_fault(const std::filesystem::path& target, bool folder_synced) const;
};

}  // namespace mirawen::test

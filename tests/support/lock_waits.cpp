#include "support/lock_waits.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace mirawen::test {

// A waiting row of /proc/locks: "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF".
bool waits_for_lock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream row(line);
    std::string number, arrow, kind, mode, access, device;
    long long holder = 0;
    if (!(row >> number >> arrow >> kind >> mode >> access >> holder >> device) || arrow != "->") continue;
    if (holder == pid && device.substr(device.rfind(':') + 1) == std::to_string(inode)) return true;
  }
  return false;
}

}  // namespace mirawen::test

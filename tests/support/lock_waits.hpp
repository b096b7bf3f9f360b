#pragma once
// Whether another process waits for a lock, read from /proc/locks: how a test knows that a process
// it started is blocked on a lock the test holds, without a sleep.

#include <sys/types.h>

namespace mirawen::test {

// Whether process `pid` waits for a flock on the file or folder with inode `inode`.
bool waits_for_lock(pid_t pid, ino_t inode);

}  // namespace mirawen::test

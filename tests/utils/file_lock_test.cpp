// The one lock between processes on a file, which the notice queue, the journal, the stores, the
// settings and the review log hold.

#include "utils/file_lock.hpp"

#include "support/lock_waits.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace mirawen::utils {
namespace {

ino_t inode_of_file(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether another open of `file` could take its lock now (a probe that does not wait).
bool free_to_take(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

// A second holder waits while the first holds the lock, is told before it waits, and takes the lock
// once the first ends. Two opens in one process exclude each other as two processes do.
TEST(FileLock, ASecondHolderWaitsForTheFirstAndIsToldBeforeItWaits) {
  test::TempDir dir;
  const auto file = dir / ".store.json.lock";
  std::optional<FileLock> first;
  first.emplace(file, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(first->held()) << first->error();
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::atomic<bool> told{false}, taken{false};
  std::thread second([&] {
    const FileLock lock(file, O_RDWR | O_CREAT, 0600, [&] { told = true; });
    taken = lock.held();
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!taken && !test::waits_for_lock(::getpid(), inode_of_file(file)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(taken) << "taken while the first holder has it";
  EXPECT_TRUE(told);
  first.reset();
  second.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(free_to_take(file)) << "the second gave it back";
}

// A child forked while the lock is held shares the open file until it starts its own program; the
// holder's end still gives the lock back at once.
TEST(FileLock, TheEndGivesTheLockBackWhileAForkedChildSharesTheFile) {
  test::TempDir dir;
  const auto file = dir / ".config.json.lock";
  std::optional<FileLock> lock;
  lock.emplace(file, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(lock->held());
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  EXPECT_FALSE(free_to_take(file));
  lock.reset();
  EXPECT_TRUE(free_to_take(file));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace mirawen::utils

#include "utils/desktop_notifications.hpp"

#include "support/child_role.hpp"
#include "support/full_disk.hpp"
#include "support/lock_waits.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>

namespace mirawen::utils {
namespace {

using test::TempDir;

constexpr int kPerWriter = 25;

// The writer role: "<writer number>|<count>|<data folder>"; queues that many notices titled
// "<writer number>-<i>".
int write_notices(const std::string& arg) {
  const auto bar = arg.find('|'), second = arg.find('|', bar + 1);
  const int count = std::stoi(arg.substr(bar + 1, second - bar - 1));
  for (int i = 0; i < count; ++i) enqueue(arg.substr(second + 1), arg.substr(0, bar) + "-" + std::to_string(i), "m");
  return 0;
}
const bool kWriterRole = test::register_child_role("notice-writer", write_notices);

pid_t spawn_writer(const std::string& name, int count, const std::filesystem::path& data) {
  return test::spawn_child_role("notice-writer", name + "|" + std::to_string(count) + "|" + data.string());
}

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(DesktopNotifications, QueuesAndTakesInOrder) {
  TempDir dir;
  auto data = dir / "Data";
  EXPECT_TRUE(take_pending(data).empty());
  EXPECT_FALSE(std::filesystem::exists(data));  // taking creates nothing

  std::string long_title;
  for (int i = 0; i < 100; ++i) long_title += "题";
  enqueue(data, long_title, std::string(300, 'm'));
  enqueue(data, "second", "message 2");
  std::string line = test::read_file(data / DESKTOP_NOTIFICATIONS_FILE);
  EXPECT_NE(line.find("\"题题"), std::string::npos);  // non-ASCII written as itself

  auto taken = take_pending(data);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(cp_len(taken[0].title), 80u);
  EXPECT_EQ(taken[0].message.size(), 240u);
  EXPECT_EQ(taken[0].time.size(), 19u);  // 2025-01-31T08:05:09
  EXPECT_EQ(taken[0].time[10], 'T');
  EXPECT_EQ(taken[1].title, "second");
  EXPECT_TRUE(take_pending(data).empty());
}

// A notice the disk cannot take leaves the queue as it was: no empty queue where there was none.
TEST(DesktopNotifications, ANoticeTheDiskCannotTakeLeavesNoEmptyQueue) {
  TempDir dir;
  auto data = dir / "Data";
  {
    test::FullDisk full{std::string(DESKTOP_NOTIFICATIONS_FILE)};
    enqueue(data, "满", "m");
  }
  EXPECT_FALSE(std::filesystem::exists(data / DESKTOP_NOTIFICATIONS_FILE));
  enqueue(data, "first", "m");
  const std::string one = test::read_file(data / DESKTOP_NOTIFICATIONS_FILE);
  {
    test::FullDisk full{std::string(DESKTOP_NOTIFICATIONS_FILE)};
    enqueue(data, "lost", "m");
  }
  EXPECT_EQ(test::read_file(data / DESKTOP_NOTIFICATIONS_FILE), one);
}

TEST(DesktopNotifications, KeepsTheLastFiftyValidNotices) {
  TempDir dir;
  auto data = dir / "Data";
  for (int i = 0; i < 60; ++i) enqueue(data, "t" + std::to_string(i), "m");
  test::write_file(data / DESKTOP_NOTIFICATIONS_FILE,
                   test::read_file(data / DESKTOP_NOTIFICATIONS_FILE) +
                       "{\"title\": \"no message\", \"message\": \"\"}\nnot json\n[1]\n\xff\xfe{\n");
  enqueue(data, "last", "m");
  auto taken = take_pending(data);
  // 65 lines: the last 50 hold notices 15..59 and "last"; the four bad lines are dropped.
  ASSERT_EQ(taken.size(), 46u);
  EXPECT_EQ(taken.front().title, "t15");
  EXPECT_EQ(taken.back().title, "last");
  EXPECT_TRUE(take_pending(data).empty());
}

TEST(DesktopNotifications, NoNoticeIsLostToConcurrentWriters) {
  TempDir dir;
  auto data = dir / "Data";
  // Two other processes append while this one keeps taking. Each round stays within the fifty
  // notices one take returns, so every missing notice would be one lost to the race.
  constexpr int kRounds = 6, kWriters = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(spawn_writer(std::to_string(w), kPerWriter, data));
      ASSERT_GT(writers.back(), 0);
    }
    std::multiset<std::string> seen;
    auto take = [&] {
      for (const auto& n : take_pending(data)) seen.insert(n.title);
    };
    for (int running = kWriters; running > 0;) {
      take();
      for (pid_t& pid : writers) {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          --running;
        }
      }
    }
    take();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter));
    ASSERT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  }
}

// A writer whose queue is taken away again at each of its tries but the last (each time while the
// lock it waits for is held) keeps trying until its line is in the queue: it is neither lost nor
// written into a taken file. The test takes the queue itself, at the moments the writer waits.
TEST(DesktopNotifications, AWriterOutlastsATakerThatTakesTheQueueAtEachTry) {
  TempDir dir;
  const auto data = dir / "Data";
  const auto queue = data / std::string(DESKTOP_NOTIFICATIONS_FILE);
  std::filesystem::create_directories(data);
  // As another writer appending its line: the queue's lock is held.
  int held = ::open(queue.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const pid_t writer = spawn_writer("late", 1, data);
  ASSERT_GT(writer, 0);
  int status = 0;
  bool ended = false;
  // Waits until the writer waits for the lock of the file `held` (false once it has ended instead).
  auto writer_waits = [&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < give_up) {
      if (test::waits_for_lock(writer, inode_of(held))) return true;
      if (::waitpid(writer, &status, WNOHANG) == writer) {
        ended = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };

  constexpr int kTakes = ENQUEUE_TRIES - 1;
  int takes = 0;
  for (; takes < kTakes && writer_waits(); ++takes) {
    // The taker renames the queue away; the next writer makes the queue anew and holds its lock;
    // then the lock the writer waits for is given up.
    ASSERT_EQ(::rename(queue.c_str(), (data / ("taken-" + std::to_string(takes))).c_str()), 0);
    const int next = ::open(queue.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(next, 0);
    ASSERT_EQ(::flock(next, LOCK_EX), 0);
    ::close(held);
    held = next;
  }
  ::close(held);
  if (!ended) ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(takes, kTakes) << "the writer gave up";

  for (int i = 0; i < takes; ++i) EXPECT_EQ(test::read_file(data / ("taken-" + std::to_string(i))), "") << i;
  const auto taken = take_pending(data);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].title, "late-0");
}

// The writer role on a file system that gives an open file another identity than its name (fstat
// and stat never agree): "<data folder>".
int write_notice_where_identities_differ(const std::string& data);
const bool kMismatchedWriterRole = test::register_child_role("notice-writer-mismatched", write_notice_where_identities_differ);

// The writer neither waits for a queue that never changed nor loses its notice there.
TEST(DesktopNotifications, AWriterWhoseFileSystemGivesOpenFilesAnotherIdentityQueuesAndReturns) {
  TempDir dir;
  const auto data = dir / "Data";
  enqueue(data, "first", "m");
  const pid_t writer = test::spawn_child_role("notice-writer-mismatched", data.string());
  ASSERT_GT(writer, 0);
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(writer, &status, WNOHANG) != writer) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, &status, 0);
      FAIL() << "the writer never returned";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto taken = take_pending(data);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].title, "second");
}

}  // namespace

// While set, fstat reports every file under another inode than stat does.
std::atomic<bool> g_notice_test_fstat_differs{false};

namespace {
int write_notice_where_identities_differ(const std::string& data) {
  g_notice_test_fstat_differs = true;
  enqueue(data, "second", "m");
  return 0;
}
}  // namespace
}  // namespace mirawen::utils

extern "C" int fstat(int fd, struct stat* st) noexcept {
  using Fstat = int (*)(int, struct stat*);
  static const Fstat real = reinterpret_cast<Fstat>(::dlsym(RTLD_NEXT, "fstat"));
  const int result = real(fd, st);
  if (result == 0 && mirawen::utils::g_notice_test_fstat_differs) st->st_ino ^= 0x5a5a5a;
  return result;
}

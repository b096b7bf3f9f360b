#include "utils/desktop_notifications.hpp"

#include "support/child_role.hpp"
#include "support/full_disk.hpp"
#include "support/lock_waits.hpp"
#include "support/temp_dir.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// A notice the disk cannot take leaves the queue as it was (no empty queue where there was none),
// and one log line says that it is lost.
TEST(DesktopNotifications, ANoticeTheDiskCannotTakeLeavesTheQueueAsItWasAndIsLogged) {
  TempDir dir;
  auto data = dir / "Data";
  auto lost_lines = [](const std::string& out) {
    int n = 0;
    for (std::size_t at = out.find("桌面通知未能写入"); at != std::string::npos; at = out.find("桌面通知未能写入", at + 1)) ++n;
    return n;
  };
  {
    test::FullDisk full{std::string(DESKTOP_NOTIFICATIONS_FILE)};
    testing::internal::CaptureStdout();
    enqueue(data, "满", "m");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lost_lines(out), 1) << out;
    EXPECT_NE(out.find((data / DESKTOP_NOTIFICATIONS_FILE).string()), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::exists(data / DESKTOP_NOTIFICATIONS_FILE));
  testing::internal::CaptureStdout();
  enqueue(data, "first", "m");
  EXPECT_EQ(lost_lines(testing::internal::GetCapturedStdout()), 0);
  const std::string one = test::read_file(data / DESKTOP_NOTIFICATIONS_FILE);
  {
    test::FullDisk full{std::string(DESKTOP_NOTIFICATIONS_FILE)};
    testing::internal::CaptureStdout();
    enqueue(data, "lost", "m");
    EXPECT_EQ(lost_lines(testing::internal::GetCapturedStdout()), 1);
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

// A writer that comes while the queue is being taken waits for the taker's lock, then writes its
// line into the queue's next file: nothing goes into the file taken, and nothing is lost.
TEST(DesktopNotifications, AWriterWaitsForATakeAndWritesIntoTheNextQueue) {
  TempDir dir;
  const auto data = dir / "Data";
  const auto queue = data / std::string(DESKTOP_NOTIFICATIONS_FILE);
  enqueue(data, "early", "m");
  const std::string early = test::read_file(queue);
  // As the taker: the queue's lock is held.
  const int held = ::open(store_lock_file(queue).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const pid_t writer = spawn_writer("late", 1, data);
  ASSERT_GT(writer, 0);
  int status = 0;
  bool waited = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!waited && std::chrono::steady_clock::now() < give_up && ::waitpid(writer, &status, WNOHANG) == 0) {
    waited = test::waits_for_lock(writer, inode_of(held));
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The taker takes the file away and gives the lock up.
  ASSERT_EQ(::rename(queue.c_str(), (data / "taken").c_str()), 0);
  ::close(held);
  if (waited) ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(waited) << "the writer did not wait for the taker";

  EXPECT_EQ(test::read_file(data / "taken"), early);
  const auto taken = take_pending(data);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].title, "late-0");
}

}  // namespace
}  // namespace mirawen::utils

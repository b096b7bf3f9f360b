#include "utils/desktop_notifications.hpp"

#include "support/child_role.hpp"
#include "support/full_disk.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace mirawen::utils {
namespace {

using test::TempDir;

constexpr int kPerWriter = 25;

// The writer role: "<writer number>|<data folder>"; queues kPerWriter notices.
int write_notices(const std::string& arg) {
  auto bar = arg.find('|');
  for (int i = 0; i < kPerWriter; ++i) enqueue(arg.substr(bar + 1), arg.substr(0, bar) + "-" + std::to_string(i), "m");
  return 0;
}
const bool kWriterRole = test::register_child_role("notice-writer", write_notices);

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
      writers.push_back(test::spawn_child_role("notice-writer", std::to_string(w) + "|" + data.string()));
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

}  // namespace
}  // namespace mirawen::utils

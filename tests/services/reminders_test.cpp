/*
 * Exercises reminders from the words of a request to delivery: create_from_text turns a phrase and
 * a clock time into a row of a JSON file, and take_due hands out the rows whose time has come and
 * marks them delivered. Most tests pass the time in and read the file back, so both the returned
 * value and the stored rows are checked. The two functions share nothing but the file in the given
 * folder, which is why the tests rewrite that file by hand, make it unwritable or cut it short.
 * The last test polls it from two child processes while the parent is still adding rows.
 */
#include "services/reminders.hpp"

#include "store_test_support.hpp"
#include "support/read_only_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace mirawen::services {
namespace {

class RemindersTest : public LocalStoreTest {
 protected:
  Json rows() const { return file_json(std::string(REMINDERS_FILE)); }
};

// Runs every phrase against the same file, so the rows pile up in the order of the table and the
// checks after the loop can count them and look at the first.
TEST_F(RemindersTest, TimesAndContentsOfTheOwnersPhrases) {
  struct Case {
    const char* text;
    int now_hour, now_minute;
    const char* due;  // nullptr: no time
    // Null in the rows without a time, where the loop moves on before reading it.
    const char* content;
  };
  // A bare 7:30 asked for at 8:00 has passed and rolls to the next day, while 今天 pins the day and
  // keeps 07:30 of 1 March. 凌晨12点 is midnight, so from 10:00 it means the following day, and 下午12点
  // is noon. When cutting out the time and the request leaves nothing, as in 半小时后叫我, the whole
  // text is the content. Full-width digits count like plain ones.
  const Case cases[] = {
      {"20分钟后提醒我喝水", 10, 0, "2025-03-01T10:20", "喝水"},
      {"半小时后叫我", 10, 0, "2025-03-01T10:30", "半小时后叫我"},
      {"半 个 小时之后叫我", 10, 0, "2025-03-01T10:30", "半 个 小时之后叫我"},
      {"明天 8 点提醒我开会", 23, 0, "2025-03-02T08:00", "开会"},
      {"晚上8点半提醒我散步", 10, 0, "2025-03-01T20:30", "散步"},
      {"7:30提醒我交作业", 8, 0, "2025-03-02T07:30", "交作业"},
      {"今天7:30提醒我交作业", 8, 0, "2025-03-01T07:30", "交作业"},
      {"凌晨12点提醒我", 10, 0, "2025-03-02T00:00", "凌晨12点提醒我"},
      {"下午12点提醒我", 10, 0, "2025-03-01T12:00", "下午12点提醒我"},
      {"1小时30分钟后提醒我", 10, 0, "2025-03-01T11:30", "1小时30分钟后提醒我"},
      {"明天8点到点提醒我吃药", 10, 0, "2025-03-02T08:00", "我吃药"},
      {"in 2 HOURS 5 Mins后 叫我：交电费！", 10, 0, "2025-03-01T12:05", "交电费"},
      {"２０分钟后提醒我喝水", 10, 0, "2025-03-01T10:20", "喝水"},
      {"明天８点３０分提醒我", 10, 0, "2025-03-02T08:30", "明天８点３０分提醒我"},
      {"第一行\n下午3点提醒我，开会\n再一行", 10, 0, "2025-03-01T15:00", "第一行\n，开会\n再一行"},
      {"25点提醒我", 10, 0, nullptr, nullptr},
      {"以后每天20分钟后提醒我", 10, 0, nullptr, nullptr},
      {"2 hours later", 10, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json result = create_from_text(c.text, "42", at(c.now_hour, c.now_minute), dir_.path());
    if (!c.due) {
      // The whole object is compared, so a refusal that also carried a reminder would not pass.
      EXPECT_EQ(result, Json({{"ok", false}, {"message", "没有识别到明确时间，请写成“明天 8 点提醒我……”或“20 分钟后提醒我……”"}}));
      continue;
    }
    ASSERT_EQ(result["ok"], true);
    EXPECT_EQ(result["reminder"]["due_at"], c.due);
    EXPECT_EQ(result["reminder"]["content"], c.content);
  }
  Json stored = rows();
  // Eighteen phrases less the three without a usable time.
  EXPECT_EQ(stored.size(), 15u);  // failures store nothing
  EXPECT_EQ(stored[0]["owner_uid"], "42");
  EXPECT_EQ(stored[0]["status"], "pending");
  EXPECT_EQ(stored[0]["delivered_at"], "");
  // Creation is stamped to the second, while due_at stops at the minute.
  EXPECT_EQ(stored[0]["created_at"], "2025-03-01T10:00:00");
  EXPECT_EQ(stored[0]["id"].get<std::string>().size(), 12u);
}

TEST_F(RemindersTest, TheMessageNamesTheTimeAndTheStartOfTheContent) {
  Json r = create_from_text("明天 8 点提醒我" + std::string(100, 'x'), "1", at(10, 0), dir_.path());
  // The message cuts the content at 80 characters and shows the time with a space for the T; the
  // stored content keeps all 100.
  EXPECT_EQ(r["message"], "已设定 2025-03-02 08:00 提醒：" + std::string(80, 'x'));
  EXPECT_EQ(r["reminder"]["content"], std::string(100, 'x'));
}

TEST_F(RemindersTest, ADueReminderIsHandedOutOnceAndABadTimeNever) {
  create_from_text("20分钟后提醒我喝水", "1", at(10, 0), dir_.path());
  create_from_text("明天8点提醒我开会", "1", at(10, 0), dir_.path());
  Json doc = rows();
  // Neither a pending row with an unreadable time nor an array element that is no object may stop
  // the poll from reaching the good rows.
  doc.push_back({{"id", "bad"}, {"status", "pending"}, {"due_at", "someday"}});
  doc.push_back("not a row");
  test::write_file(file(std::string(REMINDERS_FILE)), doc.dump(2));

  EXPECT_TRUE(take_due(at(10, 19), dir_.path()).empty());
  // Due means at or after the minute: 10:19 gives nothing and 10:20 gives the row.
  auto due = take_due(at(10, 20), dir_.path());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["content"], "喝水");
  EXPECT_EQ(due[0]["status"], "delivered");
  EXPECT_EQ(due[0]["delivered_at"], "2025-03-01T10:20:00");
  EXPECT_TRUE(take_due(at(10, 20), dir_.path()).empty());

  Json stored = rows();
  // Two created rows and the one with the bad time; the bare string is gone once the file has been
  // rewritten.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["status"], "delivered");
  EXPECT_EQ(stored[1]["status"], "pending");
  EXPECT_EQ(stored[2]["status"], "pending");
}

TEST_F(RemindersTest, TheFileKeepsTheLastFiveHundredRows) {
  Json doc = Json::array();
  // Fills the file exactly to its limit, so one more reminder makes 501 rows and pushes out the
  // oldest, id 0. That leaves id 1 in front and the new row at index 499.
  for (int i = 0; i < 500; ++i) doc.push_back({{"id", std::to_string(i)}, {"status", i % 2 ? "pending" : "delivered"}, {"due_at", "2025-03-01T00:00"}});
  test::write_file(file(std::string(REMINDERS_FILE)), doc.dump(2));
  create_from_text("20分钟后提醒我", "1", at(10, 0), dir_.path());
  Json stored = rows();
  ASSERT_EQ(stored.size(), 500u);
  EXPECT_EQ(stored[0]["id"], "1");
  EXPECT_EQ(stored[499]["owner_uid"], "1");
}

TEST_F(RemindersTest, NoReminderIsSetOrHandedOutWhenTheFileCannotBeWritten) {
  ASSERT_EQ(create_from_text("20分钟后提醒我喝水", "1", at(10, 0), dir_.path())["ok"], true);
  const std::string before = test::read_file(file(std::string(REMINDERS_FILE)));
  {
    // The inner block ends the read-only state before the last poll, which has to write its mark.
    test::ReadOnlyDir frozen(dir_.path());
    EXPECT_THROW(create_from_text("30分钟后提醒我吃饭", "1", at(10, 0), dir_.path()), std::runtime_error);
    // A due reminder handed out without its "delivered" mark would come again with the next poll.
    EXPECT_THROW(take_due(at(11, 0), dir_.path()), std::runtime_error);
  }
  EXPECT_EQ(test::read_file(file(std::string(REMINDERS_FILE))), before);
  // The reminder for 10:20 is still pending after the failed poll, and the refused one for 10:30
  // never reached the file, so exactly one comes out.
  EXPECT_EQ(take_due(at(11, 0), dir_.path()).size(), 1u);
}

TEST_F(RemindersTest, AnUnreadableFileIsPutAside) {
  // JSON cut off in the middle. Reading it counts as an empty list, the next reminder starts a new
  // file, and the broken text survives byte for byte in a single copy.
  test::write_file(file(std::string(REMINDERS_FILE)), "[{\"id\": ");
  EXPECT_TRUE(take_due(at(10, 0), dir_.path()).empty());
  create_from_text("20分钟后提醒我", "1", at(10, 0), dir_.path());
  EXPECT_EQ(rows().size(), 1u);
  ASSERT_EQ(corrupt_copies(std::string(REMINDERS_FILE)).size(), 1u);
  EXPECT_EQ(test::read_file(corrupt_copies(std::string(REMINDERS_FILE))[0]), "[{\"id\": ");
}

// ---- other processes ----------------------------------------------------------------------------

// Polls take_due until the stop file exists (then once more), appending the ids it was handed to
// its own file: "<dir>|<out file>".
int poll_role(const std::string& arg) {
  auto parts = split_arg(arg);
  std::filesystem::path folder = parts[0];
  std::ofstream out(parts[1]);
  for (;;) {
    // Looked up before the poll, not after it: the parent writes the stop file once every reminder
    // exists, so a poll that starts after seeing it can't miss a late one.
    bool stop = std::filesystem::exists(folder / "stop");
    for (const auto& row : take_due(std::nullopt, folder)) out << row["id"].get<std::string>() << "\n" << std::flush;
    if (stop) return 0;
  }
}
// The constant exists for its initialiser, which registers the role under the name that
// spawn_child_role is given below.
const bool kPollRole = test::register_child_role("reminder-poll", poll_role);

TEST_F(RemindersTest, TwoPollingProcessesNeverDeliverAReminderTwice) {
  utils::detail::set_now_for_tests(nullptr);
  // Delivered rows make every read and write long enough for the two steps to overlap.
  Json doc = Json::array();
  // With the 60 reminders to come this makes 460 rows, under the limit of 500, so trimming can't
  // remove an undelivered one.
  for (int i = 0; i < 400; ++i) doc.push_back({{"id", "old" + std::to_string(i)}, {"content", std::string(240, 'x')}, {"status", "delivered"}, {"due_at", "2025-03-01T00:00"}});
  test::write_file(file(std::string(REMINDERS_FILE)), doc.dump(2));
  std::vector<pid_t> children;
  for (const char* name : {"a.txt", "b.txt"}) children.push_back(test::spawn_child_role("reminder-poll", dir_.path().string() + "|" + (dir_ / name).string()));
  constexpr int kCount = 60;
  std::set<std::string> made;
  // Twenty minutes after a moment two hours ago is still 100 minutes in the past, so each reminder
  // is due as soon as it is stored.
  auto past = std::chrono::system_clock::now() - std::chrono::hours{2};
  for (int i = 0; i < kCount; ++i) made.insert(create_from_text("20分钟后提醒我" + std::to_string(i), "1", past, dir_.path())["reminder"]["id"].get<std::string>());
  test::write_file(dir_ / "stop", "");
  for (pid_t pid : children) EXPECT_EQ(wait_exit(pid), 0);

  // A multiset keeps repeats: an id handed to both children would make 61 entries. The size rules
  // out doubles, and the comparison with the made ids rules out losses.
  std::multiset<std::string> delivered;
  for (const char* name : {"a.txt", "b.txt"}) {
    std::ifstream in(dir_ / name);
    for (std::string id; std::getline(in, id);) delivered.insert(id);
  }
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), made);
}

}  // namespace
}  // namespace mirawen::services

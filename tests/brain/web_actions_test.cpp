// The panel's action queue: entries from queued through running to done or failed, what an
// entry looks like after its runner died, how long finished entries stay, the limit that never
// drops a waiting request, and the runner that carries entries out by type. And the agent, which
// takes due entries between videos only when it has handlers for them.

#include "brain/web_actions.hpp"

#include "core/user_data.hpp"
#include "support/brain_fixture.hpp"
#include "support/read_only_dir.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "utils/store_kit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <climits>
#include <optional>
#include <vector>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Time stands still here unless pass() moves it, so the ages of entries are exact. stored() and
// store() go to the queue's file directly, behind the queue object's back, which lets a test tell
// what was written from what entries() answers.
class WebActionQueueTest : public ::testing::Test {
 protected:
  // The hook captures the fixture and reads `now` at each call, so pass() takes effect at once.
  // The members are initialized before this body runs, so `now` already holds a time when the hook
  // goes in.
  WebActionQueueTest() {
    utils::detail::set_now_for_tests([this] { return now; });
  }
  // The hook points into this fixture, so it must be replaced before the fixture goes; a later
  // test would otherwise read `now` from a destroyed object.
  ~WebActionQueueTest() override { utils::detail::set_now_for_tests({}); }

  Json stored() const { return Json::parse(test::read_file(dir / std::string(WEB_ACTION_QUEUE_FILE))); }
  void store(const Json& doc) const { test::write_file(dir / std::string(WEB_ACTION_QUEUE_FILE), doc.dump()); }
  void pass(double seconds) {
    now += std::chrono::duration_cast<utils::TimePoint::duration>(std::chrono::duration<double>(seconds));
  }

  // Declared before the queue, which is built on its path, and so destroyed after it.
  test::TempDir dir;
  utils::TimePoint now = std::chrono::system_clock::now();
  WebActionQueue queue{dir.path()};
};

TEST_F(WebActionQueueTest, AnEntryGoesFromQueuedThroughRunningToDoneAndThenLeaves) {
  const Json added = queue.append({{"type", "send_danmaku"}, {"bvid", "BV1xx411c7mD"}, {"text", "第一"}});
  EXPECT_EQ(added["state"], "queued");
  // The request carried no id; the queue made this one, and finish() later finds the entry by it.
  EXPECT_EQ(added["id"].get<std::string>().size(), 12u);
  EXPECT_TRUE(queue.has_due());

  const auto claimed = queue.claim_next("面板");
  ASSERT_TRUE(claimed);
  EXPECT_EQ((*claimed)["id"], added["id"]);
  // Read from the file, not from what claim_next() returned: the claim has to be on disk for
  // another process to respect it.
  Json entry = stored().at(0);
  EXPECT_EQ(entry["state"], "running");
  EXPECT_EQ(entry["runner"], "面板");
  EXPECT_EQ(entry["runner_pid"], ::getpid());
  EXPECT_EQ(entry["bvid"], "BV1xx411c7mD");
  EXPECT_FALSE(queue.has_due());
  EXPECT_FALSE(queue.claim_next("面板")) << "a running entry is nobody else's";

  ASSERT_TRUE(queue.finish(added["id"], {true, "弹幕发送成功: 第一"}));
  entry = queue.entries().at(0);
  EXPECT_EQ(entry["state"], "done");
  EXPECT_EQ(entry["message"], "弹幕发送成功: 第一");
  // One second short of the limit the entry is still listed; the next two seconds take it to one
  // second past.
  pass(WEB_ACTION_DONE_SECONDS - 1);
  EXPECT_EQ(queue.entries().size(), 1u) << "the view still shows it done";
  pass(2);
  EXPECT_EQ(queue.entries(), Json::array());
  // Expired entries leave the file too, not just the view that entries() gives.
  EXPECT_EQ(stored(), Json::array());
}

TEST_F(WebActionQueueTest, AFailureKeepsItsReasonForADay) {
  const Json added = queue.append({{"type", "kb_revisit"}});
  ASSERT_TRUE(queue.claim_next("机器人"));
  ASSERT_TRUE(queue.finish(added["id"], {false, "知识库中没有找到学习归档文件"}));
  // Ten seconds before the limit the failure is still there, and the pass(20) below puts it ten
  // seconds beyond.
  pass(WEB_ACTION_FAILED_SECONDS - 10);
  const Json entry = queue.entries().at(0);
  EXPECT_EQ(entry["state"], "failed");
  EXPECT_EQ(entry["error"], "知识库中没有找到学习归档文件");
  EXPECT_FALSE(queue.has_due()) << "a failed entry is not run again";
  pass(20);
  EXPECT_EQ(queue.entries(), Json::array());
}

TEST_F(WebActionQueueTest, EntriesOfAnEarlierVersionAreDueAndAnEntryWhoseRunnerDiedFails) {
  // What the panel wrote before anything took entries, and one claimed by a process that is gone.
  // And a queued one whose id was lost (a hand edit): it gets one, kept from then on.
  store(Json::array({{{"type", "kb_organize"}, {"time", "2026-01-01T08:00:00"}},
                     {{"id", "abc"}, {"type", "kb_revisit"}, {"state", "running"}, {"runner_pid", INT_MAX - 1}},
                     {{"type", "kb_revisit"}, {"state", "queued"}}}));
  // The first entry has no state and no id at all, yet it counts as waiting work.
  EXPECT_TRUE(queue.has_due());
  const Json entries = queue.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[2].value("id", "").empty());
  // The made-up id must reach the file. If it lived only in the answer, each read could make
  // another one and no caller could name the entry again.
  EXPECT_EQ(stored()[2]["id"], entries[2]["id"]);
  EXPECT_EQ(entries[0]["state"], "queued");
  EXPECT_EQ(entries[0]["type"], "kb_organize");
  EXPECT_FALSE(entries[0].value("id", "").empty());
  EXPECT_EQ(entries[1]["state"], "failed");
  EXPECT_EQ(entries[1]["error"], "执行中断：执行它的进程已退出");
  // The entry without a state comes first in the file, so it is claimed ahead of the queued one at
  // the end.
  const auto claimed = queue.claim_next("面板");
  ASSERT_TRUE(claimed);
  EXPECT_EQ((*claimed)["id"], entries[0]["id"]) << "the id given once stays";
}

TEST_F(WebActionQueueTest, FinishedEntriesMakeRoomButAWaitingRequestIsNeverDropped) {
  // This entry is finished but not expired, as the clock does not move in this test; only the need
  // for room can remove it.
  const Json first = queue.append({{"type", "kb_organize"}});
  ASSERT_TRUE(queue.claim_next("面板"));
  ASSERT_TRUE(queue.finish(first["id"], {true, "ok"}));
  // Starting at 1 adds one request fewer than the limit, so together with the finished entry the
  // queue is exactly full and nothing has been dropped yet.
  for (std::size_t i = 1; i < WEB_ACTION_QUEUE_LIMIT; ++i) queue.append({{"type", "agent_skill"}, {"goal", std::to_string(i)}});
  queue.append({{"type", "agent_skill"}, {"goal", "last"}});
  Json entries = queue.entries();
  ASSERT_EQ(entries.size(), WEB_ACTION_QUEUE_LIMIT);
  EXPECT_EQ(entries.front()["goal"], "1") << "the finished entry made room";
  EXPECT_EQ(entries.back()["goal"], "last");
  // Every entry left is now a waiting request, so there is nothing to drop and append() has to
  // throw.
  try {
    queue.append({{"type", "agent_skill"}, {"goal", "one too many"}});
    FAIL() << "a full queue took another request";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("动作队列已满"));
  }
  // Read again after the throw, to show that the refused request neither got in nor pushed out the
  // oldest one.
  entries = queue.entries();
  EXPECT_EQ(entries.size(), WEB_ACTION_QUEUE_LIMIT);
  EXPECT_EQ(entries.front()["goal"], "1");
}

// The four entries take four different ways out: a success, a handler that throws, a type without
// a handler, and a handler that reports failure. None of them may stop the entries behind it.
TEST_F(WebActionQueueTest, TheRunnerCarriesOutEachEntryByItsTypeInOrder) {
  queue.append({{"type", "agent_skill"}, {"goal", "学线代"}});
  queue.append({{"type", "kb_organize"}});
  queue.append({{"type", "teleport"}});
  queue.append({{"type", "send_danmaku"}, {"bvid", "BV1xx411c7mD"}, {"text", "好"}});
  std::vector<std::string> seen;
  WebActionHandlers handlers;
  handlers["agent_skill"] = [&](const Json& e) -> awaitable<WebActionOutcome> {
    seen.push_back(e.at("goal"));
    co_return WebActionOutcome{true, "完成 3/3 个步骤"};
  };
  handlers["kb_organize"] = [&](const Json&) -> awaitable<WebActionOutcome> {
    seen.push_back("organize");
    throw std::runtime_error("模型不可用");
    // Never reached, but its co_return is what makes the lambda a coroutine, so the exception
    // above comes out when the runner awaits it, as from a real handler.
    co_return WebActionOutcome{};
  };
  handlers["send_danmaku"] = [&](const Json& e) -> awaitable<WebActionOutcome> {
    seen.push_back(e.at("text"));
    co_return WebActionOutcome{false, "弹幕发送失败: -101"};
  };
  std::vector<std::string> log;
  const int ran = test::run_coroutine(
      run_due_web_actions(queue, handlers, "面板", [&](const std::string& line) { log.push_back(line); }));
  // Counts entries dealt with, not successes: the unknown type is included although no handler
  // ran, which is why `seen` has only three items.
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"学线代", "organize", "好"}));
  const Json entries = queue.entries();
  // `member` names the key that holds the text: a done entry keeps it under "message", a failed
  // one under "error".
  struct Row {
    const char* state;
    const char* member;
    const char* text;
  };
  const Row want[] = {{"done", "message", "完成 3/3 个步骤"},
                      {"failed", "error", "模型不可用"},
                      {"failed", "error", "不支持的动作类型: teleport"},
                      {"failed", "error", "弹幕发送失败: -101"}};
  ASSERT_EQ(entries.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i]["state"], want[i].state) << i;
    EXPECT_EQ(entries[i][want[i].member], want[i].text) << i;
  }
  EXPECT_THAT(log.front(), HasSubstr("面板开始执行: Agent目标: 学线代"));
  EXPECT_THAT(log.back(), HasSubstr("发送弹幕 BV1xx411c7mD: 好 失败: 弹幕发送失败: -101"));
}

// A claim that cannot be stored is not this process's either: once the queue can be written
// again, the entry is due and the same process takes it.
TEST_F(WebActionQueueTest, AClaimThatCannotBeStoredLeavesTheEntryDue) {
  queue.append({{"type", "kb_revisit"}});
  {
    // The folder is frozen for this block only; the checks below need it writable again.
    const test::ReadOnlyDir frozen(dir.path());
    EXPECT_FALSE(queue.claim_next("面板"));
  }
  EXPECT_EQ(stored()[0]["state"], "queued");
  EXPECT_TRUE(queue.has_due());
  const auto claimed = queue.claim_next("面板");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(stored()[0]["state"], "running");
}

// An outcome that cannot be stored is not reported as if it were: the log line says so, and no
// later write of the queue carries an outcome that was never stored.
TEST_F(WebActionQueueTest, AnOutcomeThatCannotBeStoredIsSaidSo) {
  queue.append({{"type", "send_danmaku"}, {"bvid", "BV1xx411c7mD"}, {"text", "好"}});
  // Kept outside the handler because the folder must stay frozen after the handler returns, while
  // the runner tries to store the outcome. A guard local to the coroutine would be gone by then.
  std::optional<test::ReadOnlyDir> frozen;
  WebActionHandlers handlers;
  handlers["send_danmaku"] = [&](const Json&) -> awaitable<WebActionOutcome> {
    // By now the claim is already stored, so the write that fails is the one for the outcome.
    frozen.emplace(dir.path());  // the queue can be read, no longer written
    co_return WebActionOutcome{true, "弹幕发送成功: 好"};
  };
  std::vector<std::string> log;
  EXPECT_EQ(test::run_coroutine(run_due_web_actions(queue, handlers, "面板",
                                                    [&](const std::string& line) { log.push_back(line); })),
            1);
  frozen.reset();
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log.back(), HasSubstr("已完成: 弹幕发送成功: 好（动作队列写入失败：结果未能记入队列）"));
  EXPECT_EQ(stored()[0]["state"], "running");
  // The runner's pid is this live test process, so the entry is not taken for one whose runner
  // died and stays running.
  EXPECT_EQ(queue.entries()[0]["state"], "running");
  // This append writes the file anew, and would carry the unstored outcome along if the queue had
  // kept it in memory.
  queue.append({{"type", "kb_organize"}});
  EXPECT_EQ(stored()[0]["state"], "running");
}

// ---- the agent between videos ----

class AgentWebActions : public test::BrainTest {};

TEST_F(AgentWebActions, TheAgentTakesDueEntriesOnlyWithHandlers) {
  // Opened on the data folder the agent uses, so both work on the same queue file.
  WebActionQueue queue(core::DATA_DIR());
  queue.append({{"type", "kb_revisit"}});
  auto agent = make_agent();
  run(agent->_take_web_actions());
  EXPECT_TRUE(queue.has_due()) << "without handlers the entries are the panel's";

  int calls = 0;
  agent->web_action_handlers["kb_revisit"] = [&](const Json&) -> awaitable<WebActionOutcome> {
    ++calls;
    co_return WebActionOutcome{true, "已重温《线性代数》，归档已更新"};
  };
  run(agent->_take_web_actions());
  EXPECT_EQ(calls, 1);
  const Json entry = queue.entries().at(0);
  EXPECT_EQ(entry["state"], "done");
  EXPECT_EQ(entry["runner"], "机器人");
  EXPECT_THAT(output, HasSubstr("复习已学内容 已完成: 已重温《线性代数》，归档已更新"));
}

TEST_F(AgentWebActions, AQueuedEntryIsTakenDuringARecoveryRestNotAfterIt) {
  // With equal bounds the number of rounds is fixed and not left to a draw.
  edit_config([](Json& cfg) {
    cfg["energy"]["rounds_min"] = 3;
    cfg["energy"]["rounds_max"] = 3;
  });
  auto agent = make_agent();
  agent->energy = 0;
  WebActionQueue queue(core::DATA_DIR());
  std::size_t waits_before = 0;
  agent->web_action_handlers["kb_organize"] = [&](const Json&) -> awaitable<WebActionOutcome> {
    // Notes how many sleeps the test clock had recorded when the entry was taken.
    waits_before = clock->sleeps().size();
    co_return WebActionOutcome{true, "归类移动 0 个"};
  };
  queue.append({{"type", "kb_organize"}});
  run(agent->energy_recovery_session());
  // Has to hold for the next check to mean anything: had the handler never run, waits_before would
  // still be 0 and could pass as early.
  EXPECT_EQ(queue.entries().at(0)["state"], "done") << output;
  // More sleeps must follow the handler. If the entry were taken after the last one, both counts
  // would be equal.
  EXPECT_LT(waits_before, clock->sleeps().size()) << "taken only after the rest";
}

}  // namespace
}  // namespace mirawen::brain

/*
 * Checks the work the agent starts by itself: writing a diary, reflecting on its character,
 * running goals in the background and choosing the topic for one. The diary and the reflection are
 * driven by recorded session events and the test clock, and the goals by a fake runner whose
 * behaviour each test supplies. Coroutines are run to their end one at a time, and results are
 * read from the managers, the running mark and the captured output. Switches that normalisation
 * turns off are set directly in the live configuration.
 */
#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"

#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "persona/persona_manager.hpp"
#include "persona/user_memory.hpp"
#include "services/interest_manager.hpp"
#include "utils/clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/test_root.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;
using test::BrainTest;

// A goal runner whose goals do what the test says.
class FakeGoalRunner : public AgentSkillRunner {
 public:
  awaitable<Json> run_goal(std::string goal) override {
    // The goal is recorded before anything is awaited, so a goal that later hangs or throws still
    // shows up as started.
    goals.push_back(goal);
    // Runs the test's own step while the goal counts as running, which is where a test can start a
    // second goal, sleep or throw. It may be left unset.
    if (during) co_await during();
    co_return reply;
  }
  // Searches find nothing, so no goal reaches the site through this runner.
  awaitable<Json> _search_videos(std::string, int) override { co_return Json::array(); }

  std::vector<std::string> goals;
  std::function<awaitable<void>()> during;
  // A finished goal with no steps, returned unless a test replaces it before the run.
  Json reply = Json{{"goal", "g"}, {"results", Json::array()}, {"status", "completed"}};
};

class AutonomousTaskTest : public BrainTest {
 protected:
  // Removes the knowledge folders the topic test creates, so they cannot turn into topics for a
  // later test. It runs before the fixture's own clean-up.
  void TearDown() override {
    test::remove_test_tree(core::FROZEN_KNOWLEDGE_BASE_DIR());
    BrainTest::TearDown();
  }
};

TEST_F(AutonomousTaskTest, NormalisedConfigurationKeepsDiaryAndReflectionOff) {
  // This edit goes through the normalisation, which switches both features off again whatever the
  // four values say.
  edit_config([](Json& cfg) {
    cfg["diary"]["enabled"] = true;
    cfg["diary"]["auto_enabled"] = true;
    cfg["self_evolution"]["enabled"] = true;
    cfg["self_evolution"]["auto_enabled"] = true;
  });
  auto agent = make_agent();
  // Ten events are more than the three a diary and the eight a reflection wait for, so a refusal
  // below can only come from the switches. Passing true to either call does not get past them.
  for (int i = 0; i < 10; ++i) agent->record_session_event("video_processed", Json{{"title", "t"}});
  EXPECT_FALSE(run(agent->maybe_auto_diary(true)));
  EXPECT_FALSE(run(agent->maybe_self_evolve(true)));
  EXPECT_TRUE(model.model_requests().empty());
  EXPECT_TRUE(agent->diary_mgr->get_entries().empty());
  EXPECT_TRUE(agent->evolution_mgr->get_items().empty());
}

TEST_F(AutonomousTaskTest, SwitchedOnTheDiaryWaitsForEnoughEventsAndItsInterval) {
  // Past the normalisation, as another writer could have left the document in memory.
  set_live("diary", "enabled", true);
  set_live("diary", "auto_enabled", true);
  // The agent is made after the switches are set, so it starts with the diary turned on.
  auto agent = make_agent();
  agent->record_session_event("video_processed", Json{{"title", "甲"}});
  agent->record_session_event("video_processed", Json{{"title", "乙"}});
  EXPECT_FALSE(run(agent->maybe_auto_diary()));  // two events of the three needed
  agent->record_session_event("video_processed", Json{{"title", "丙"}});
  EXPECT_TRUE(run(agent->maybe_auto_diary())) << output;
  EXPECT_NE(output.find("自动日记已生成: "), std::string::npos) << output;
  EXPECT_EQ(agent->diary_mgr->get_entries().size(), 1u);

  // No event has been added since the first diary, so only the time can hold the next one back. At
  // 59 minutes it is refused, and one minute later the full hour is enough.
  clock->advance(59 * 60);
  EXPECT_FALSE(run(agent->maybe_auto_diary()));
  clock->advance(60);
  EXPECT_TRUE(run(agent->maybe_auto_diary()));
  EXPECT_EQ(agent->diary_mgr->get_entries().size(), 2u);
}

TEST_F(AutonomousTaskTest, SwitchedOnTheReflectionWaitsForNewEventsAndAppliesItsChangesWithinBounds) {
  set_live("self_evolution", "enabled", true);
  set_live("self_evolution", "auto_enabled", true);
  set_live("self_evolution", "auto_apply", true);
  // The canned answer covers several cases at once: a style change with blanks to trim, an empty
  // relationship change, a new rule, and a mood step larger than allowed.
  model.add_rule("reflect", "你是角色成长记录员",
                 R"({"reflection": "今天看了很多线性代数视频，讲解越来越清楚", "style_delta": "  更简洁  ", )"
                 R"("relationship_delta": "", "new_rule": "先确认再回答", "mood_delta": 5})");
  auto agent = make_agent();
  const std::string before = agent->mood_mgr->get_current();
  // Finds the place of the starting mood in the list, since the result is checked as a position.
  // From place 4 a step of 5 ends at 6, and a start at 11 ends at 12, the cap used in the check
  // below.
  std::size_t index = 0;
  while (index < persona::ALL_MOODS.size() && persona::ALL_MOODS[index].name != before) ++index;
  ASSERT_LT(index, persona::ALL_MOODS.size());

  for (int i = 0; i < 7; ++i) agent->record_session_event("video_processed", Json{{"title", "t"}});
  EXPECT_FALSE(run(agent->maybe_self_evolve()));  // seven new events of the eight needed
  agent->record_session_event("video_processed", Json{{"title", "t"}});
  EXPECT_TRUE(run(agent->maybe_self_evolve())) << output;
  EXPECT_NE(output.find("自我进化复盘完成: 今天看了很多线性代数视频"), std::string::npos) << output;
  // The event count at the last reflection is remembered, so the next one waits for eight further
  // events. That is why the call right after it does nothing.
  EXPECT_EQ(agent->events_at_last_evolution, 8);
  EXPECT_FALSE(run(agent->maybe_self_evolve()));

  // A mood step of 5 moves the mood two steps at most.
  EXPECT_EQ(agent->mood_mgr->get_current(), persona::ALL_MOODS[std::min<std::size_t>(index + 2, 12)].name);
  const auto items = agent->evolution_mgr->list_items();
  ASSERT_EQ(items.size(), 1u);
  // With auto_apply on, the item is recorded as applied and its rule and trimmed style text are
  // already in the persona.
  EXPECT_EQ(items[0].value("status", ""), "applied");
  const std::string persona = agent->persona_mgr->get_persona().dump();
  EXPECT_NE(persona.find("先确认再回答"), std::string::npos) << persona;
  EXPECT_NE(persona.find("（演化：更简洁）"), std::string::npos) << persona;
}

TEST_F(AutonomousTaskTest, ASecondGoalWhileOneRunsIsDroppedAndTheFirstKeepsItsMark) {
  auto runner = std::make_shared<FakeGoalRunner>();
  auto agent = make_agent();
  agent->agent_runner = runner;
  bool mark_after_second = false;
  // Starts the second goal from inside the first, so the overlap is certain and needs no timing.
  // The lambda refers to local variables, which live until the run below is over.
  runner->during = [&]() -> awaitable<void> {
    co_await agent->_agent_goal_async("第二个目标");
    // Read after the second call has returned. Had the dropped goal cleared the mark on its way
    // out, a third goal could start beside the first.
    mark_after_second = agent->_agent_goal_running;
  };
  // Two of the three steps report ok, which gives the 2/3 in the message checked below.
  runner->reply = Json{{"results", Json::array({Json{{"step", Json::object()}, {"result", {{"ok", true}}}},
                                                Json{{"step", Json::object()}, {"result", {{"ok", false}}}},
                                                Json{{"step", Json::object()}, {"result", {{"ok", true}}}}})}};
  run(agent->_agent_goal_async("继续了解这个主题：线性代数。"));
  EXPECT_EQ(runner->goals, std::vector<std::string>{"继续了解这个主题：线性代数。"});
  EXPECT_TRUE(mark_after_second);
  EXPECT_FALSE(agent->_agent_goal_running);
  EXPECT_NE(output.find("Agent 后台探索已在运行，本次触发已合并跳过"), std::string::npos) << output;
  EXPECT_NE(output.find("🤖 Agent后台完成: 2/3步骤"), std::string::npos) << output;
}

TEST_F(AutonomousTaskTest, GoalTimeLimitIsClampedAndAnOverrunningGoalIsAbandoned) {
  struct Row {
    Json setting;
    int seconds;
  };
  // Values are held between 30 and 1800 seconds, so 10 becomes 30 and 5000 becomes 1800. Zero and
  // null count as unset and give 180, not the lower bound.
  const Row rows[] = {{10, 30}, {5000, 1800}, {0, 180}, {nullptr, 180}, {600, 600}};
  for (const auto& row : rows) {
    set_live("agent", "deep_learning_timeout_seconds", row.setting);
    EXPECT_EQ(BrainAutoMixin::goal_time_limit_seconds(), row.seconds) << row.setting;
  }

  set_live("agent", "deep_learning_timeout_seconds", 30);
  test::ScopedEnv short_limit{"MIRAWEN_TIME_LIMIT_SCALE", "0.001"};  // 30 ms, against a goal of 300 ms
  auto runner = std::make_shared<FakeGoalRunner>();
  runner->during = []() -> awaitable<void> { co_await utils::async_sleep(300); };
  auto agent = make_agent();
  agent->agent_runner = runner;
  run(agent->_agent_goal_async("深入了解这个主题：矩阵"));
  EXPECT_NE(output.find("🤖 Agent后台探索超时，已跳过"), std::string::npos) << output;
  EXPECT_FALSE(agent->_agent_goal_running);

  // A failing goal: a warning, and the mark is cleared.
  auto failing = std::make_shared<FakeGoalRunner>();
  // The co_return is never reached but makes the lambda a coroutine. Without it this would be a
  // plain function that throws on the call itself, not an awaitable that fails when awaited.
  failing->during = []() -> awaitable<void> { throw std::runtime_error("搜索失败"); co_return; };
  auto plain = make_agent();
  plain->agent_runner = failing;
  run(plain->_agent_goal_async("深入了解这个主题：矩阵"));
  EXPECT_NE(output.find("🤖 Agent后台异常: 搜索失败"), std::string::npos) << output;
  EXPECT_FALSE(plain->_agent_goal_running);
}

TEST_F(AutonomousTaskTest, DiveTopicsComeFromThePendingTopicThenCategoryFoldersInterestsAndUploaders) {
  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  // Only the third folder may become a topic. The first one and the dot folder with its subfolder
  // are there to show that they are passed over.
  fs::create_directories(kb / "未分类");
  fs::create_directories(kb / ".versions" / "note");
  fs::create_directories(kb / "编程");
  auto agent = make_agent();
  agent->_last_interesting_topic = "傅里叶变换";
  EXPECT_EQ(run(agent->_pick_agent_dive_topic()), "傅里叶变换");
  // The pending topic is used once and cleared, so the following draws have to fall back on the
  // other sources.
  EXPECT_TRUE(agent->_last_interesting_topic.empty());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run(agent->_pick_agent_dive_topic()), "继续学习编程领域的新知识");

  // Interests and remembered uploaders join the candidates.
  agent->interest_mgr->get_interests() = {"数学"};
  (*agent->memory)["known_ups"] = Json{{"老师甲", Json::object()}};
  // Collects the distinct topics of forty draws. A draw without a topic would add an empty string
  // and break the comparison, so this also proves that each draw found one.
  std::set<std::string> seen;
  for (int i = 0; i < 40; ++i) seen.insert(run(agent->_pick_agent_dive_topic()).value_or(""));
  EXPECT_EQ(seen, (std::set<std::string>{"继续学习编程领域的新知识", "深入了解数学",
                                         "搜索了解UP主老师甲的视频风格和代表作"}));

  // Nothing to draw from: no topic.
  fs::remove_all(kb / "编程");
  // The two skipped folders are still on disk at this point, so getting no topic shows again that
  // they do not count.
  agent->interest_mgr->get_interests().clear();
  (*agent->memory)["known_ups"] = Json::object();
  EXPECT_EQ(run(agent->_pick_agent_dive_topic()), std::nullopt);
}

}  // namespace
}  // namespace mirawen::brain

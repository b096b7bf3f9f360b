// The steps of the agent's main loop: session limits, pauses, the conversation checks, the agent
// dive and the closing steps of a pass.

#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"
#include "brain/conversations.hpp"

#include "core/globals.hpp"
#include "fw_bridge/fw_auditor.hpp"
#include "services/interest_engine.hpp"
#include "utils/storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/stub_comment_manager.hpp"
#include "support/fake_site_direct.hpp"
#include "support/stub_comment_manager.hpp"
#include "support/test_root.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;
using test::BrainTest;

// The first seed whose draws satisfy `fits`.
std::uint64_t seed_where(const std::function<bool(AgentDice&)>& fits) {
  // There is no upper bound, so a predicate that no seed meets would loop forever. Each seed gets
  // a fresh AgentDice, so the predicate sees the same first draws as an agent whose dice are
  // reseeded with the returned number.
  for (std::uint64_t seed = 1;; ++seed) {
    AgentDice dice(seed);
    if (fits(dice)) return seed;
  }
}

// Stands in for a real skill run: it keeps the goal it was given and reports two steps, one that
// succeeded with count 8 and one that failed with count 3. The dive test expects these to be
// summed up as "1/2步骤, 看了3个视频": one of two steps is ok, and the video count comes from the watch
// step even though that step failed, while the 8 search hits are left out.
class FakeRunner : public AgentSkillRunner {
 public:
  awaitable<Json> run_goal(std::string goal) override {
    goals.push_back(goal);
    co_return Json{{"goal", goal},
                   {"results", Json::array({Json{{"step", {{"skill", "search_bilibili_videos"}}},
                                                 {"result", {{"ok", true}, {"count", 8}}}},
                                            Json{{"step", {{"skill", "watch_bilibili_videos"}}},
                                                 {"result", {{"ok", false}, {"count", 3}}}}})},
                   {"status", "done"}};
  }
  std::vector<std::string> goals;
};

class FailingComments : public test::StubCommentManager {
 public:
  awaitable<int> process_new_comments(api::BiliClient&) override {
    throw std::runtime_error("评论接口异常");
    // Never reached, but its co_return makes the function a coroutine. The exception therefore
    // comes out when the result is awaited, as a failing request would, and not at the plain call.
    co_return 0;
  }
};

// Reports a fixed 2, a number other than zero, so that a count that survived can be told from one
// that was zeroed by a failure.
class CountingMessages : public PrivateMessageManager {
 public:
  awaitable<int> process_new_messages(std::optional<int>, std::optional<bool>) override { co_return 2; }
  awaitable<PostOutcome> send_once(std::string, std::int64_t, std::string, Json, bool, bool) override {
    co_return PostOutcome{};
  }
};

class MainLoopTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    // Some tests below write notes into this one directory. Without the removal, the notes of one
    // test would still be there for the next.
    test::remove_test_tree(core::FROZEN_KNOWLEDGE_BASE_DIR());
  }

  // Counts in floating-point seconds so that fractions of a minute survive: 31.25 minutes become
  // 1875 s. The explicit cast then brings them to the clock's own tick. The start is relative to
  // the fixture's clock, so set it after any change to that clock.
  void set_started_minutes_ago(AgentBrain& agent, double minutes) {
    agent.session_start_time =
        clock->now() - std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(minutes * 60));
  }
};

// ---- the top of a pass --------------------------------------------------------------------------

TEST_F(MainLoopTest, SessionLimitsHoldInTheirOrderAndAnUnknownCompletionActionStops) {
  struct Row {
    const char* name;
    std::int64_t max_videos, max_learned, max_minutes;
    std::string action;
    std::int64_t processed, learned;
    double minutes;
    std::optional<std::string> expected;
    const char* reason;
  };
  // A limit of 0 means no limit, as the first row shows with 500 videos. Where several limits are
  // reached at once, the duration is reported before the learned count and the learned count
  // before the processed count. The 31.25 minutes are printed as 31.2, because an exact tie is
  // rounded to the even digit. The last row has an action that is neither monitor nor stop, and it
  // ends in stop.
  const Row rows[] = {
      {"no limits", 0, 0, 0, "stop", 500, 500, 10000, std::nullopt, ""},
      {"below every limit", 3, 2, 30, "stop", 2, 1, 29.9, std::nullopt, ""},
      {"processed", 3, 0, 0, "monitor", 3, 0, 1, "monitor", "已处理 3 个视频（上限 3）"},
      {"learned before processed", 3, 2, 0, "stop", 5, 2, 1, "stop", "已成功学习 2 个视频（上限 2）"},
      {"duration first", 3, 2, 30, "monitor", 5, 2, 31.25, "monitor", "已达到最长运行时间 30 分钟（实际 31.2 分钟）"},
      {"unknown action", 1, 0, 0, "restart", 1, 0, 1, "stop", "已处理 1 个视频（上限 1）"},
  };
  for (const auto& row : rows) {
    auto agent = make_agent();
    agent->loop_settings.max_videos = row.max_videos;
    agent->loop_settings.max_learned_videos = row.max_learned;
    agent->loop_settings.max_duration_minutes = row.max_minutes;
    agent->loop_settings.completion_action = row.action;
    agent->videos_processed = row.processed;
    agent->videos_learned = row.learned;
    set_started_minutes_ago(*agent, row.minutes);
    // The limit check is called directly and not through run, so its printed lines have to be
    // captured by hand for the checks on output.
    testing::internal::CaptureStdout();
    const auto action = agent->_session_limit_action();
    output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(action, row.expected) << row.name;
    // A pass within its limits returns no action, so there is no reason or statistics line to look
    // for.
    if (!row.expected) continue;
    EXPECT_NE(output.find(std::string("⏰ 会话限制触发: ") + row.reason), std::string::npos) << row.name << output;
    EXPECT_NE(output.find("[STATS] 本次会话统计: 处理 " + std::to_string(row.processed) + " 个视频, 成功学习 " +
                          std::to_string(row.learned) + " 个"),
              std::string::npos)
        << row.name << output;
    // The label follows the action that was returned, not the one configured: the "restart" row
    // must announce that the bot stops.
    EXPECT_NE(output.find(std::string("会话限制已完成，下一步: ") + (*row.expected == "monitor" ? "启动实时监听" : "停止机器人")),
              std::string::npos)
        << row.name << output;
  }
}

TEST_F(MainLoopTest, PausesSubstituteZeroesAndFixAPauseForSettingsThatAreNoNumbers) {
  struct Row {
    const char* name;
    std::optional<double> low, high;
    double at_least, at_most;
  };
  // A low of 0 is taken as 1 and a high of 0 as 3, so 0 and 2 give a pause from 1 to 2, and two
  // zeroes give one from 1 to 3. Bounds of 0.01 and 0.02 are lifted to exactly 0.1. A missing
  // bound gives a fixed 1.5, even though the other bound is 10.
  const Row rows[] = {
      {"as set", 5, 10, 5, 10},    {"zero minimum", 0, 2, 1, 2},      {"zeroes", 0, 0, 1, 3},
      {"tiny", 0.01, 0.02, 0.1, 0.1}, {"not a number", std::nullopt, 10, 1.5, 1.5},
  };
  auto agent = make_agent();
  for (const auto& row : rows) {
    // The pause is drawn at random, so a single draw could fall into the range by luck. Twenty
    // draws give a wrong bound a fair chance to show.
    for (int i = 0; i < 20; ++i) {
      const double pause = agent->_pause_seconds(row.low, row.high);
      EXPECT_GE(pause, row.at_least) << row.name;
      EXPECT_LE(pause, row.at_most) << row.name;
    }
  }
}

TEST_F(MainLoopTest, TheConversationChecksRunTogetherAndAFailedCheckCountsZero) {
  auto agent = make_agent();
  agent->comment_mgr = std::make_shared<FailingComments>();
  agent->private_message_mgr = std::make_shared<CountingMessages>();
  // The exception from the comment check must not leave this call. It turns into a count of 0, and
  // the 2 from the message check still arrives beside it.
  const ConversationCounts counts = run(agent->_check_conversations());
  EXPECT_EQ(counts.comments, 0);
  EXPECT_EQ(counts.messages, 2);
  EXPECT_EQ(counts.mentions, 0);
}

// ---- background work ----------------------------------------------------------------------------

TEST_F(MainLoopTest, TheAgentDiveWaitsForItsPassTargetsEnergyCooldownAndDice) {
  // The dive goes ahead on a draw below 0.25. Fixing the first draw on either side of that line
  // takes chance out of the rows below.
  const std::uint64_t lucky = seed_where([](AgentDice& d) { return d.random() < 0.25; });
  const std::uint64_t unlucky = seed_where([](AgentDice& d) { return d.random() >= 0.25; });
  struct Row {
    const char* name;
    std::int64_t pass, processed, energy;
    double minutes_since_last;
    bool smart;
    std::uint64_t seed;
    bool dives;
  };
  // Each refused row breaks a single condition and meets the others, so a dive there points at the
  // condition that was lost. The last row sits on the edges: 3 videos processed, energy 15 and 60
  // minutes since the last run are just enough, where 2, 14 and 59 are not.
  const Row rows[] = {
      {"pass 3", 3, 10, 100, 120, false, lucky, false},
      {"two targets", 4, 2, 100, 120, false, lucky, false},
      {"energy 14", 4, 10, 14, 120, false, lucky, false},
      {"cool-down", 4, 10, 100, 59, false, lucky, false},
      {"smart mode", 4, 10, 100, 120, true, lucky, false},
      {"dice", 4, 10, 100, 120, false, unlucky, false},
      {"all hold", 4, 3, 15, 60, false, lucky, true},
  };
  for (const auto& row : rows) {
    auto agent = make_agent();
    agent->loop_settings.agent_enabled = agent->loop_settings.agent_dive_enabled = true;
    agent->loop_settings.agent_cooldown_minutes = 60;
    auto runner = std::make_shared<FakeRunner>();
    agent->agent_runner = runner;
    // Reseeding right before the call makes the dive's draw the one that seed_where examined.
    agent->dice.seed(row.seed);
    agent->videos_processed = row.processed;
    agent->energy = row.energy;
    agent->smart_token_mode = row.smart;
    agent->last_agent_run_at = clock->now() - std::chrono::duration_cast<TimePoint::duration>(
                                                  std::chrono::duration<double>(row.minutes_since_last * 60));
    agent->_last_interesting_topic = "矩阵分解与特征值的几何意义";
    run(agent->_maybe_start_agent_dive(row.pass));
    EXPECT_EQ(runner->goals.size(), row.dives ? 1u : 0u) << row.name;
    if (!row.dives) {
      // A refused dive must cost nothing.
      EXPECT_EQ(agent->energy, row.energy) << row.name;
      continue;
    }
    EXPECT_EQ(runner->goals.front(), "矩阵分解与特征值的几何意义");
    // The row started with energy 15, so the dive itself has been paid for.
    EXPECT_EQ(agent->energy, 7);
    // The cool-down starts again from this run. An exact match is possible because the fixture's
    // clock only moves when told to.
    EXPECT_EQ(agent->last_agent_run_at, clock->now());
    EXPECT_NE(output.find("🤖 Agent深度搜索启动！主题: '矩阵分解与特征值的几何意义'"), std::string::npos) << output;
    EXPECT_NE(output.find("🤖 Agent深度搜索完成: 1/2步骤, 看了3个视频"), std::string::npos) << output;
    // The dive has finished and left the task list by the time run returns, which is why its
    // closing line can be checked above.
    EXPECT_EQ(agent->background_tasks.size(), 0u);
  }
}

TEST_F(MainLoopTest, ARevisitChecksItsNoteInTheBackgroundUnlessInSmartMode) {
  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  fs::create_directories(kb / "数学");
  // The bracketed id in the file name is the bvid of the revisit below, which ties the note to the
  // video.
  utils::atomic_write_file(kb / "数学/[BV1Pq4y1A7xZ] - 矩阵的秩.md", "- **标题**: 矩阵的秩\n\n## [BRAIN] AI内容总结\n\n秩是线性无关的列数");
  const Json revisit{{"bvid", "BV1Pq4y1A7xZ"}, {"title", "矩阵的秩"}, {"owner", Json::object()}, {"_is_revisit", true}};
  for (const bool smart : {false, true}) {
    auto agent = make_agent();
    agent->learn_settings.verify_use_web = false;
    agent->smart_token_mode = smart;
    run(agent->choose_target(revisit));
    // Compares two booleans: the opening line of the note's check must be there in ordinary mode
    // and absent in smart mode. The target counts as processed in both.
    EXPECT_EQ(output.find("🔍 开始验证知识文件: [BV1Pq4y1A7xZ] - 矩阵的秩.md") != std::string::npos, !smart) << output;
    EXPECT_EQ(agent->videos_processed, 1);
  }
}

// ---- closing steps ------------------------------------------------------------------------------

TEST_F(MainLoopTest, ClosingStepsRestCountAuditAndTrackOnlyWhatTheirBranchAsksFor) {
  test::FakeDirectSite direct(site);
  test::FakeSite::Video video;
  video.bvid = "BV1Pq4y1A7xZ";
  video.aid = 501;
  video.cid = 502;
  video.title = "线性代数 第一讲";
  site.add_video(video);
  // The tag text is split at its comma and followed by tname, which gives the three history tags
  // 数学, 线性代数 and 知识 expected at the end.
  const Json target{{"bvid", video.bvid},         {"title", video.title}, {"owner", {{"mid", 5}, {"name", "讲师"}}},
                    {"tag", "数学,线性代数"}, {"tname", "知识"},        {"duration", 300}};
  for (const char* name : {"a/[BV1aa411c7nA] - 甲.md", "a/[BV1bb411c7nB] - 乙.md"}) {
    fs::create_directories(core::FROZEN_KNOWLEDGE_BASE_DIR() / "a");
    utils::atomic_write_file(core::FROZEN_KNOWLEDGE_BASE_DIR() / name, "- **标题**: 甲\n\n## [BRAIN] AI内容总结\n\n短");
  }
  struct Row {
    const char* name;
    VideoStageResult result;
    bool smart;
    std::int64_t learned_after;
    std::size_t titles;
    std::int64_t countdown_after;
    bool reviewed;
    int skipped;  // the audit's skipped count for the native source
  };
  // The third flag of the result decides the learned count. The second decides whether the title
  // and tags are recorded and whether the audit counts a skip: without it the video is skipped.
  // The review countdown moves only with the second flag set and smart mode off; there it goes
  // from 1 to 0, the review runs and the count is set back to the interval of 10.
  const Row rows[] = {
      {"low score", {true, false, false, 4.5, ""}, false, 0, 0, 1, false, 1},
      {"learned below the threshold", {true, false, true, 6.2, "矩阵"}, false, 1, 0, 1, false, 1},
      {"interaction", {true, true, true, 8.2, "线性代数"}, false, 1, 1, 10, true, 0},
      {"interaction in smart mode", {true, true, false, 7.0, ""}, true, 0, 1, 1, false, 0},
  };
  for (const auto& row : rows) {
    auto agent = make_agent();
    ASSERT_TRUE(run(agent->initialize_login()));
    agent->smart_token_mode = row.smart;
    // One step away from a review, so a single pass is enough to set it off.
    agent->_knowledge_review_countdown = 1;
    agent->loop_settings.knowledge_review_interval = 10;
    // The history outlives the agent and grows from row to row, so each row takes its own reading
    // before the pass.
    const std::vector<std::string> tags_before = services::InterestEngine().history_tags();
    // A new auditor starts from zero, which lets each row expect exactly one watched video.
    agent->_fw_auditor = std::make_shared<fw_bridge::FWAuditor>();
    site.clear_requests();
    // The clock keeps its sleeps across rows, so a rest shows as growth of the list and not as its
    // size.
    const std::size_t rests = clock->sleeps().size();
    run(agent->_close_pass(target, row.result));
    EXPECT_EQ(site.count(test::FakeDirectSite::kHeartbeatPath), 2u) << row.name;
    EXPECT_GT(clock->sleeps().size(), rests) << row.name;
    EXPECT_EQ(agent->videos_learned, row.learned_after) << row.name;
    EXPECT_EQ(agent->_recent_watched_titles.size(), row.titles) << row.name;
    EXPECT_EQ(agent->_knowledge_review_countdown, row.countdown_after) << row.name;
    EXPECT_EQ(output.find("📚 知识库定期审查") != std::string::npos, row.reviewed) << row.name << output;
    const Json native = agent->_fw_auditor->summary()["sources"]["native"];
    EXPECT_EQ(native["watched"], 1) << row.name << native.dump();
    EXPECT_EQ(native["skipped"], row.skipped) << row.name << native.dump();
    const std::vector<std::string> tags = services::InterestEngine().history_tags();
    if (row.titles == 0) {
      EXPECT_EQ(tags, tags_before) << row.name;
    } else {
      // Must hold before the next check, which steps back three places from the end of the list.
      ASSERT_GE(tags.size(), 3u) << row.name;
      // Only the last three tags are compared, because those of earlier rows may stand before
      // them.
      EXPECT_EQ(std::vector<std::string>(tags.end() - 3, tags.end()), (std::vector<std::string>{"数学", "线性代数", "知识"}))
          << row.name;
    }
  }
}

}  // namespace
}  // namespace mirawen::brain

/*
 * Runs goals through AgentSkillRunner against a fake site and checks the returned JSON, the
 * analysis calls and the run log. The fixture supplies the search hits and an agent; runner()
 * gives a runner whose video analysis is a lambda that records its arguments and returns scripted
 * outcomes. run_goal feeds the rows of its search step to its watch step, while tests of
 * _watch_videos put rows into search_results themselves. Runners of one test share the call list,
 * and the log file grows from run to run within it.
 */
#include "brain/agent_skill_runner.hpp"

#include "core/user_data.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_site_toolbox.hpp"
#include "utils/clock.hpp"
#include "utils/storage.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIntent = "Agent 深入学习：检索完整证据并决定是否归档。";

// Search hits as the site sends them: highlighted titles, ids of the form BV + 10.
Json hits(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    // The last digit is i % 10, so row 3 gives BV1Goal00003 and an eleventh row would repeat the
    // first id; callers stay at nine or fewer.
    rows.push_back({{"title", "<em class=\"keyword\">线性代数</em> 第" + std::to_string(i) + "讲"},
                    {"bvid", "BV1Goal0000" + std::to_string(i % 10)},
                    {"author", "讲师"}});
  }
  return rows;
}

// This run's search rows as the search keeps them.
Json search_rows(int n) {
  // Titles have lost their em tags and there is no author. Putting these rows into search_results
  // lets a watch step run without a search.
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    rows.push_back({{"title", "线性代数 第" + std::to_string(i) + "讲"}, {"bvid", "BV1Goal0000" + std::to_string(i % 10)}});
  }
  return rows;
}

Json goal_log_file() { return Json::parse(test::read_file(core::AGENT_SKILL_LOG_FILE())); }

class GoalRunnerTest : public test::BrainTest {
 protected:
  // The base fixture goes first because the toolbox is built on its site. Nine hits are one more
  // than the default plan's count of eight, which makes the cut visible.
  void SetUp() override {
    BrainTest::SetUp();
    toolbox = std::make_unique<test::FakeToolboxSite>(site);
    toolbox->set_search("video", hits(9));
    agent = make_agent();
  }

  // A runner of `agent` with the account's credential and an analysis that records its calls and
  // answers from `outcomes` in turn (the last one again when they run out).
  std::unique_ptr<AgentSkillRunner> runner(std::vector<AnalysisOutcome> outcomes = {{true, "评分 8.0/10，归档=是"}},
                                           AgentBrain* owner = nullptr) {
    auto r = std::make_unique<AgentSkillRunner>(owner ? owner : agent.get(), account());
    // Outcomes are captured by value, so a copy of the lambda still works after this runner is
    // gone, as long as the fixture lives.
    r->analyze_video = [this, outcomes](std::string bvid, std::string intent) -> awaitable<AnalysisOutcome> {
      std::size_t n;
      {
        std::lock_guard lock(mutex);
        calls.emplace_back(bvid, intent);
        n = calls.size();
      }
      // With two outcomes, call 1 takes index 0, call 2 index 1 and call 3 index 1 again. The list
      // must not be empty, since 0 - 1 would wrap round.
      co_return outcomes[std::min(n, outcomes.size()) - 1];
    };
    return r;
  }

  static vidkit::Credential account() {
    return vidkit::Credential::from_cookies(Json{{"SESSDATA", "sess%2C0123456789"}, {"bili_jct", "jct0123"}});
  }

  std::unique_ptr<test::FakeToolboxSite> toolbox;
  std::unique_ptr<AgentBrain> agent;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
};

TEST_F(GoalRunnerTest, DefaultPlanSearchesWatchesTwoAndLogsTheRun) {
  // Both outcomes are successes, so status and archived flag must come from the message: 归档=是
  // gives archived, 归档=否 gives analyzed.
  auto r = runner({{true, "B站分析完成：甲，评分 8.0/10，归档=是"}, {true, "B站分析完成：乙，评分 5.0/10，归档=否"}});
  const Json result = run(r->run_goal("深入了解线性代数"));

  EXPECT_EQ(result["status"], "completed");
  ASSERT_EQ(result["results"].size(), 3u);
  const Json& search = result["results"][0];
  EXPECT_EQ(search["step"], (Json{{"skill", "search_bilibili_videos"}, {"query", "深入了解线性代数"}, {"count", 8}}));
  EXPECT_EQ(search["result"]["count"], 8);
  EXPECT_EQ(search["result"]["videos"][0], (Json{{"title", "线性代数 第0讲"}, {"bvid", "BV1Goal00000"}}));
  EXPECT_EQ(site.requests_to("/x/web-interface/wbi/search/type").at(0).param("keyword"), "深入了解线性代数");

  const Json& watch = result["results"][1];
  // The plan asks for five, yet two of the eight videos are analysed: the configured limit applies
  // as well.
  EXPECT_EQ(watch["step"], (Json{{"skill", "watch_bilibili_videos"}, {"max_videos", 5}}));
  EXPECT_EQ(watch["result"]["count"], 2);
  EXPECT_EQ(watch["result"]["watched"][0]["status"], "archived");
  EXPECT_EQ(watch["result"]["watched"][0]["archived"], true);
  EXPECT_EQ(watch["result"]["watched"][1]["status"], "analyzed");
  EXPECT_EQ(watch["result"]["watched"][1]["archived"], false);
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{"BV1Goal00000", kIntent},
                                                                      {"BV1Goal00001", kIntent}}));
  EXPECT_EQ(result["results"][2],
            (Json{{"step", {{"skill", "write_memory"}}}, {"result", {{"ok", true}, {"summary", "Agent任务执行完成"}}}}));

  const Json log = goal_log_file();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["goal"], "深入了解线性代数");
  EXPECT_EQ(log[0]["plan"].size(), 3u);
  EXPECT_EQ(log[0]["results"], result["results"]);
  EXPECT_FALSE(log[0]["created_at"].get<std::string>().empty());
  EXPECT_FALSE(log[0]["time"].get<std::string>().empty());
}

TEST_F(GoalRunnerTest, PlanCutByTheConfiguredSteps) {
  struct Row {
    Json steps;
    std::vector<std::string> skills;  // empty: no plan
  };
  // Positive values keep that many steps from the front of the plan. Values below one give no
  // plan; they are not raised to one as the video limit is.
  const Row rows[] = {{1, {"search_bilibili_videos"}},
                      {2, {"search_bilibili_videos", "watch_bilibili_videos"}},
                      {0, {}},
                      {-2, {}}};
  std::size_t logged = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.steps.dump());
    set_live("agent", "max_steps_per_plan", row.steps);
    auto r = runner();
    const Json result = run(r->run_goal("目标"));
    std::vector<std::string> skills;
    for (const Json& item : result["results"]) skills.push_back(item["step"]["skill"]);
    EXPECT_EQ(skills, row.skills);
    EXPECT_EQ(result["status"], row.skills.empty() ? "no_plan" : "completed");
    if (!row.skills.empty()) ++logged;
    // The log carries over between rows: one entry, then two, and still two after the last rows,
    // because a run without a plan is not logged.
    EXPECT_EQ(fs::exists(core::AGENT_SKILL_LOG_FILE()) ? goal_log_file().size() : 0u, logged);
  }
}

TEST_F(GoalRunnerTest, VideosAndTimeLimitsAreClamped) {
  struct Row {
    const char* name;
    Json max_videos;
    Json requested;
    std::size_t analysed;
  };
  // The setting is held within 1 to 5, and text falls back to 2. A numeric request can then lower
  // it, as 3 does with 4, while other text leaves it alone.
  const Row rows[] = {{"nine cut to five", 9, nullptr, 5},
                      {"zero raised to one", 0, nullptr, 1},
                      {"text counts as two", "abc", nullptr, 2},
                      {"the request is smaller", 4, 3, 3},
                      {"a request that is no number", 4, "many", 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_live("agent", "deep_learning_max_videos", row.max_videos);
    auto r = runner();
    calls.clear();
    *r->search_results = search_rows(9);
    const Json watched = run(r->_watch_videos(row.requested));
    // _watch_videos returns the number as watched and the records as videos; in a goal's step
    // result the number is count and the records are watched.
    EXPECT_EQ(watched["watched"], row.analysed);
    EXPECT_EQ(calls.size(), row.analysed);
  }

  // A row without an id uses up its place.
  set_live("agent", "deep_learning_max_videos", 2);
  auto r = runner();
  *r->search_results = search_rows(3);
  (*r->search_results)[0]["bvid"] = "";
  // Limit 2 takes rows 0 and 1. Row 0 is dropped, row 1 is analysed, and row 2 does not move up to
  // fill the gap.
  EXPECT_EQ(run(r->_watch_videos(nullptr))["videos"].size(), 1u);

  // An analysis that never ends is stopped at the clamped limit (shortened for the test).
  test::ScopedEnv short_limits{"MIRAWEN_TIME_LIMIT_SCALE", "0.001"};
  // 10 is raised to 30 and 5000 lowered to 1800. The message names these seconds, not the
  // shortened waits of 30 ms and 1.8 s.
  const std::pair<Json, const char*> limits[] = {{10, "单视频深入学习超时（30秒）"}, {5000, "单视频深入学习超时（1800秒）"}};
  for (const auto& [seconds, message] : limits) {
    set_live("agent", "deep_learning_timeout_seconds", seconds);
    set_live("agent", "deep_learning_max_videos", 1);
    auto slow = runner();
    slow->analyze_video = [](std::string, std::string) -> awaitable<AnalysisOutcome> {
      co_await utils::async_sleep(100000);
      co_return AnalysisOutcome{true, "归档=是"};
    };
    *slow->search_results = search_rows(1);
    const Json record = run(slow->_watch_videos(nullptr))["videos"][0];
    EXPECT_EQ(record, (Json{{"bvid", "BV1Goal00000"},
                            {"title", "线性代数 第0讲"},
                            {"status", "timeout"},
                            {"archived", false},
                            {"message", message}}));
  }
}

// The analysis would file its note once its wait ended; the time-out cancels that wait instead of
// leaving the analysis to go on in the background.
TEST_F(GoalRunnerTest, ATimedOutAnalysisFilesNothingAfterwards) {
  set_live("agent", "deep_learning_timeout_seconds", 30);
  test::ScopedEnv short_limit{"MIRAWEN_TIME_LIMIT_SCALE", "0.001"};  // 30 ms
  const fs::path note = core::DATA_DIR() / "late_note.md";
  // Shared because the lambda is copied into the runner: with a counter captured by value, the
  // test would read its own untouched zero.
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto r = runner();
  r->analyze_video = [note, cancelled](std::string, std::string) -> awaitable<AnalysisOutcome> {
    try {
      co_await utils::async_sleep(100000);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) ++*cancelled;
      // Rethrowing ends the coroutine here; otherwise control would run on past the catch and
      // write the note although the wait was cancelled.
      throw;
    }
    std::ofstream(note) << "written after the time-out";
    co_return AnalysisOutcome{true, "归档=是"};
  };
  const Json result = run(r->run_goal("目标"));
  const Json& watched = result["results"][1]["result"]["watched"];
  ASSERT_EQ(watched.size(), 2u);
  EXPECT_EQ(watched[0]["status"], "timeout");
  EXPECT_EQ(watched[1]["status"], "timeout");
  EXPECT_EQ(cancelled->load(), 2) << "each analysis was stopped at its time-out";
  EXPECT_FALSE(fs::exists(note));
}

TEST_F(GoalRunnerTest, FailuresBecomeResults) {
  // Without a credential the search fails and the watch step analyses nothing.
  AgentSkillRunner bare(agent.get());
  bare.analyze_video = runner()->analyze_video;
  const Json result = run(bare.run_goal("目标"));
  EXPECT_EQ(result["results"][0]["result"], (Json{{"ok", false}, {"error", "No credential"}, {"videos", Json::array()}}));
  EXPECT_EQ(result["results"][1]["result"]["ok"], true);
  EXPECT_EQ(result["results"][1]["result"]["count"], 0);
  EXPECT_TRUE(site.requests_to("/x/web-interface/wbi/search/type").empty());

  // The agent's own credential serves when the runner has none.
  agent->credential = account();
  // The runner was built before the agent had a credential, so it has to look there at the time of
  // the search.
  EXPECT_EQ(run(bare._search_videos("目标", 3)).size(), 3u);

  // Without an agent nothing is analysed; a failed or raising analysis is recorded as failed.
  AgentSkillRunner lone(nullptr, account());
  EXPECT_EQ(run(lone._watch_videos(2)), (Json{{"error", "No brain"}}));
  auto r = runner({{false, "未能获取足够的视频内容"}});
  *r->search_results = search_rows(2);
  auto raising = [](std::string, std::string) -> awaitable<AnalysisOutcome> {
    throw std::runtime_error("模型不可用");
    // Not reached, but co_return makes the lambda a coroutine, so the exception comes out when it
    // is awaited and not at the call.
    co_return AnalysisOutcome{};
  };
  Json videos = run(r->_watch_videos(1))["videos"];
  EXPECT_EQ(videos[0]["status"], "failed");
  EXPECT_EQ(videos[0]["message"], "未能获取足够的视频内容");
  r->analyze_video = raising;
  videos = run(r->_watch_videos(1))["videos"];
  EXPECT_EQ(videos[0]["status"], "failed");
  EXPECT_EQ(videos[0]["message"], "深入学习异常: 模型不可用");

  // Deep learning switched off keeps the search only.
  set_live("agent", "deep_learning_enabled", false);
  EXPECT_EQ(run(r->_watch_videos(2)),
            (Json{{"watched", 0}, {"videos", Json::array()}, {"skipped", "deep_learning_disabled"}}));
}

TEST_F(GoalRunnerTest, ACorruptLogIsMovedAsideAndRunnersAppend) {
  // The temporary stream closes at the end of the statement, so the cut-off JSON is in the file
  // before a runner is built.
  std::ofstream(core::AGENT_SKILL_LOG_FILE()) << "[{\"goal\": \"旧\"";
  auto first = runner();
  auto second = runner();
  EXPECT_TRUE(first->goal_log->empty());
  run(first->run_goal("甲"));
  // This runner was built while the log was empty. To keep 甲, its write must add to the log as it
  // now stands.
  run(second->run_goal("乙"));

  const Json log = goal_log_file();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["goal"], "甲");
  EXPECT_EQ(log[1]["goal"], "乙");
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(core::DATA_DIR())) {
    if (entry.path().filename().string().starts_with("agent_skill_log.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(test::read_file(entry.path()), "[{\"goal\": \"旧\"");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(GoalRunnerTest, ListRunsGivesTheLastTenOldestFirst) {
  for (int total : {3, 25}) {
    SCOPED_TRACE(total);
    Json runs = Json::array();
    for (int i = 0; i < total; ++i) runs.push_back({{"goal", "目标" + std::to_string(i)}});
    utils::atomic_write_file(core::AGENT_SKILL_LOG_FILE(), runs.dump());
    AgentSkillRunner r;
    const Json listed = r.list_runs();
    const int want = std::min(total, 10);
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(want));
    // With 25 runs want is 10, so the list goes from 目标15 to 目标24; with 3 it holds 目标0 to 目标2.
    EXPECT_EQ(listed.front()["goal"], "目标" + std::to_string(total - want));
    EXPECT_EQ(listed.back()["goal"], "目标" + std::to_string(total - 1));
  }
}

TEST_F(GoalRunnerTest, RunsOnSeparateThreadsKeepEveryRun) {
  constexpr int kThreads = 4;
  // One agent per thread, as each analysis of the panel builds its own.
  std::vector<std::unique_ptr<AgentBrain>> agents;
  // Declared after agents and so destroyed first: no runner outlives the agent it points to.
  std::vector<std::unique_ptr<AgentSkillRunner>> runners;
  for (int i = 0; i < kThreads; ++i) {
    agents.push_back(make_agent());
    runners.push_back(runner({{true, "归档=是"}}, agents.back().get()));
  }
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it; the references hold because the threads
    // are joined before their targets go out of scope.
    threads.emplace_back([&, i] {
      const Json result = test::run_coroutine(runners[i]->run_goal("目标" + std::to_string(i)));
      if (result["status"] == "completed" && result["results"][1]["result"]["count"] == 2) ++completed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(completed, kThreads);
  EXPECT_EQ(calls.size(), 2u * kThreads);
  // Fewer entries would mean that one thread's write to the log had replaced another's.
  EXPECT_EQ(goal_log_file().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace mirawen::brain

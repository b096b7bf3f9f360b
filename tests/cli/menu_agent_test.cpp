// The agent exploration menu against the fake site and the fake model: a goal run by hand with a
// logged-in agent, the recent runs, and the limits and switches of the `agent` section.

#include "brain/agent_skill_runner.hpp"
#include "cli/menu_agent.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_site_login.hpp"
#include "support/fake_site_toolbox.hpp"
#include "support/lock_holder.hpp"
#include "support/scripted_console.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;

// Drives the agent menu with scripted answers and checks what it prints, what it sends to the fake
// site and what it stores. Each test calls visit, which feeds the answers to a ScriptedConsole and
// separates two streams: the menu's own lines are returned and kept in shown, while text written
// to stdout lands in output. The fixture replaces the runner factory, which is process-wide, so
// SetUp and TearDown have to stay paired. The tests cover a full goal run, a refusal under the
// agent lock, the login step, the list of past runs, and the saving of limits and switches.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Title and id share the index, so row 3 is 第3讲 with BV1Goal00003. The fixed part of the id has
// eleven characters, so the usual length of twelve holds for n up to 10.
Json hits(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    rows.push_back({{"title", "线性代数 第" + std::to_string(i) + "讲"}, {"bvid", "BV1Goal0000" + std::to_string(i)}});
  }
  return rows;
}

// Base set-up runs first because the toolbox is built on the site of the base fixture. The factory
// is process state rather than a member, so whatever SetUp installs would outlive the test without
// TearDown.
class AgentMenuTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    toolbox = std::make_unique<FakeToolboxSite>(site);
    // Seven hits are more than the run prints or watches, which lets the first test see both
    // cut-offs.
    toolbox->set_search("video", hits(7));
    // The goal runner's single-video analysis is its own concern: here it files every video.
    brain::set_agent_skill_runner_factory([](brain::AgentBrain& agent) {
      // The runner is handed the address of the agent, not a share in it, so it must not be used
      // after that agent is gone.
      auto runner = std::make_shared<brain::AgentSkillRunner>(&agent);
      // The lambda captures nothing, so the coroutine does not depend on the closure object still
      // existing when it runs.
      runner->analyze_video = [](std::string, std::string) -> awaitable<brain::AnalysisOutcome> {
        co_return brain::AnalysisOutcome{true, "B站分析完成：线性代数，评分 8.0/10，归档=是"};
      };
      return runner;
    });
  }
  void TearDown() override {
    // An empty factory takes the stub out before the base tears down, so later tests do not
    // inherit it.
    brain::set_agent_skill_runner_factory({});
    BrainTest::TearDown();
  }

  // One visit of the menu with `answers`: its lines; what the agent logged goes to `output`.
  std::vector<std::string> visit(std::vector<std::string> answers) {
    // The answers must cover every prompt in order, including the "0" that leaves the menu.
    ScriptedConsole console(std::move(answers));
    // Capturing starts right before the menu and is read right after it, so output holds the
    // stdout text of this visit alone.
    testing::internal::CaptureStdout();
    cli::show_agent_skill_menu();
    output = testing::internal::GetCapturedStdout();
    shown = console.output();
    return console.lines();
  }

  std::unique_ptr<FakeToolboxSite> toolbox;
  std::string shown;
};

TEST_F(AgentMenuTest, AGoalRunWithTheSavedLoginPrintsItsStepsFoundAndWatchedVideos) {
  const auto lines = visit({"1", "深入了解线性代数", "0"});
  // Of the seven hits the search step lists five, 第0讲 to 第4讲, and the watch step takes the first
  // two of those. The order of the lines is part of the check.
  const std::vector<std::string> want = {
      "[OK] Agent执行完成",
      "目标: 深入了解线性代数",
      "1. search_bilibili_videos | ok=True",
      "   - 线性代数 第0讲 (BV1Goal00000)",
      "   - 线性代数 第1讲 (BV1Goal00001)",
      "   - 线性代数 第2讲 (BV1Goal00002)",
      "   - 线性代数 第3讲 (BV1Goal00003)",
      "   - 线性代数 第4讲 (BV1Goal00004)",
      "2. watch_bilibili_videos | ok=True",
      "   - 已看: 线性代数 第0讲 (BV1Goal00000)",
      "   - 已看: 线性代数 第1讲 (BV1Goal00001)",
      "3. write_memory | ok=True",
  };
  const auto start = std::find(lines.begin(), lines.end(), want.front());
  ASSERT_NE(start, lines.end()) << shown;
  // The slice is compared as one block, so an extra line in between fails too. Its length is the
  // smaller of the twelve wanted lines and what remains: with ten lines left it holds ten and
  // compares unequal, instead of reading past the end.
  EXPECT_EQ(std::vector<std::string>(start, start + std::min<std::ptrdiff_t>(want.size(), lines.end() - start)), want)
      << shown;
  EXPECT_TRUE(output.find("登录已就绪 (UID: 7)") != std::string::npos) << output;
  // The goal text goes to the search unchanged as the keyword.
  EXPECT_EQ(site.requests_to("/x/web-interface/wbi/search/type").at(0).param("keyword"), "深入了解线性代数");
  // This runner is a new one that took no part in the run, so it can list the run only if the
  // menu's runner recorded it outside itself.
  EXPECT_EQ(brain::AgentSkillRunner().list_runs(10).size(), 1u);
}

// A goal acts as the agent: beside a running monitor it is refused, naming the monitor, and
// nothing of it runs.
TEST_F(AgentMenuTest, AGoalIsRefusedWhileAnotherProcessHoldsTheAgentLock) {
  // The holder stays in scope for the whole visit. The assertion after it matters because without
  // a held lock the goal would simply run.
  BotLockHolder monitor({"--monitor"});
  ASSERT_TRUE(monitor.holds());
  const auto lines = visit({"1", "深入了解线性代数", "0"});
  EXPECT_TRUE(has_line(lines, "[ERROR] 检测到实时监听正在运行（PID: " + std::to_string(monitor.pid()) +
                                  "），请先停止它再运行Agent目标"))
      << shown;
  EXPECT_FALSE(has_line(lines, "[OK] Agent执行完成")) << shown;
  EXPECT_TRUE(site.requests().empty()) << "not even the login was checked";
  EXPECT_FALSE(fs::exists(core::AGENT_SKILL_LOG_FILE()));
}

// Two visits in one test: a login that succeeds leads on into the goal, and one that fails stops
// it.
TEST_F(AgentMenuTest, WithoutASavedLoginTheQrLoginRunsFirst) {
  fs::remove(core::COOKIE_FILE());
  LoginRoutes routes;
  install_login_routes(site, routes);
  // This mid is above 2147483647, the largest signed 32-bit value, so the login is also exercised
  // with an id that needs a wider type.
  toolbox->set_self(Json{{"mid", 3493110839LL}, {"name", "学习号"}});
  auto lines = visit({"1", "深入了解线性代数", "0"});
  EXPECT_NE(output.find("B站登录向导"), std::string::npos) << output;
  // The default poll answers of LoginRoutes lead to success on the third request, and polling ends
  // there.
  EXPECT_EQ(site.count(LoginRoutes::kWebPollPath), 3u);
  EXPECT_TRUE(has_line(lines, "[OK] Agent执行完成")) << output;

  // A login that fails ends the run before any planning.
  fs::remove(core::COOKIE_FILE());
  // The first visit already searched, so its requests are dropped. Otherwise the zero count at the
  // end could not hold. The cookie file is removed again so that this visit needs a login too.
  site.clear_requests();
  routes.set_web_polls({86038});
  lines = visit({"1", "深入了解线性代数", "0"});
  EXPECT_TRUE(has_line(lines, "[ERROR] 登录失败，无法运行需要B站上下文的Agent技能")) << shown;
  EXPECT_FALSE(has_line(lines, "[OK] Agent执行完成"));
  EXPECT_EQ(site.count("/x/web-interface/wbi/search/type"), 0u);
}

TEST_F(AgentMenuTest, RecentRunsCountTheirStepsAndAnEmptyGoalRunsNothing) {
  // In order: recent runs with no log, a goal left empty, an unknown option, then leave. The empty
  // goal must not create the log file.
  auto lines = visit({"2", "1", "", "9", "0"});
  EXPECT_TRUE(has_line(lines, "[WARN] 暂无Agent记录")) << shown;
  EXPECT_TRUE(has_line(lines, "[ERROR] 无效选项")) << shown;
  EXPECT_FALSE(fs::exists(core::AGENT_SKILL_LOG_FILE()));

  // The first record has no results and counts as 0 steps; the second has three and counts as 3.
  // The fraction .123456 is cut from the printed time. The results are plain numbers, since only
  // how many there are matters here.
  write_file(core::AGENT_SKILL_LOG_FILE(),
             Json::array({{{"created_at", "2025-12-06T13:46:40.123456"}, {"goal", "自动目标"}},
                          {{"created_at", "2025-12-07T09:00:00"}, {"goal", "手动目标"}, {"results", {1, 2, 3}}}})
                 .dump());
  lines = visit({"2", "0"});
  EXPECT_TRUE(has_line(lines, "[2025-12-06T13:46:40] 自动目标 | 步骤: 0")) << shown;
  EXPECT_TRUE(has_line(lines, "[2025-12-07T09:00:00] 手动目标 | 步骤: 3")) << shown;
}

TEST_F(AgentMenuTest, LimitsAreClampedRefusedOrKeptAndEverySubmitSaves) {
  // Kept so that the last two lines can put the shared configuration back for other tests.
  const Json before = cli::config()["agent"];
  const bool enabled = cli::setting("AGENT_ENABLED").get<bool>();
  const bool dive = cli::setting("AGENT_DIVE_ENABLED").get<bool>();
  const Json auto_enabled = cli::setting("AGENT_AUTO_ENABLED");
  const Json search_results = cli::setting("AGENT_MAX_SEARCH_RESULTS");
  const Json dive_videos = cli::setting("AGENT_DIVE_MAX_VIDEOS");
  // With the file gone, the values load_config returns below can differ from the defaults only if
  // the menu wrote them.
  fs::remove(core::CONFIG_FILE());
  // After "3" come nine prompts in a fixed order. Y flips enabled, n keeps auto_enabled, y flips
  // dive_enabled. Then steps 0 becomes 1, search results abc is refused, videos 99 becomes 10,
  // dive videos stays on Enter, cooldown 2000 becomes 1440 and the score 11 becomes 10.
  auto lines = visit({"3", "Y", "n", "y", "0", "abc", "99", "", "2000", "11", "0"});
  EXPECT_TRUE(has_line(lines, "[WARN] 搜索结果上限（agent.max_search_results）必须是整数（允许范围 1–30），已保持原样")) << shown;
  EXPECT_TRUE(has_line(lines, "[WARN] 每次最多步骤（agent.max_steps_per_plan）已调整为 1（允许范围 1–20）")) << shown;
  EXPECT_TRUE(has_line(lines, "[WARN] 自动触发最低评分（agent.auto_min_score）已调整为 10（允许范围 0–10）")) << shown;
  EXPECT_TRUE(has_line(lines, "[OK] Agent设置已保存")) << shown;
  Json agent = core::load_config()["agent"];
  EXPECT_EQ(agent["enabled"], !enabled);
  EXPECT_EQ(agent["auto_enabled"], auto_enabled);
  EXPECT_EQ(agent["dive_enabled"], !dive);
  EXPECT_EQ(agent["max_steps_per_plan"], 1);
  EXPECT_EQ(agent["max_search_results"], search_results);
  EXPECT_EQ(agent["max_videos_per_plan"], 10);
  // The fallback lets the check pass when the saved section lacks this key, because Enter need not
  // write it.
  EXPECT_EQ(agent.value("dive_max_videos", dive_videos), dive_videos);
  EXPECT_EQ(agent["cooldown_minutes"], 1440);
  EXPECT_EQ(agent["auto_min_score"], 10.0);
  // Besides the file, the live setting and the menu's own display must follow the submit.
  EXPECT_EQ(cli::setting("AGENT_MAX_STEPS_PER_PLAN"), 1);
  EXPECT_TRUE(has_line(lines, "    • 每次最多步骤: 1")) << shown;
  EXPECT_TRUE(has_line(lines, "    • 自动触发冷却: 1440分钟")) << shown;

  // This round hits the opposite limits: steps 99 becomes 20 and search results 0 becomes 1. Enter
  // at the three switches keeps them, so enabled stays flipped from the first round.
  lines = visit({"3", "", "", "", "99", "0", "", "", "x", "x", "0"});
  EXPECT_TRUE(has_line(lines, "[WARN] 自动触发冷却（分钟）（agent.cooldown_minutes）必须是整数（允许范围 1–1440），已保持原样")) << shown;
  EXPECT_TRUE(has_line(lines, "[WARN] 自动触发最低评分（agent.auto_min_score）必须是数字（允许范围 0–10），已保持原样")) << shown;
  agent = core::load_config()["agent"];
  EXPECT_EQ(agent["max_steps_per_plan"], 20);
  EXPECT_EQ(agent["max_search_results"], 1);
  EXPECT_EQ(agent["enabled"], !enabled);

  // Enter everywhere changes nothing: a file replaced meanwhile (here by the defaults) is not
  // written over with the values the console read before, and the console shows it afterwards.
  fs::remove(core::CONFIG_FILE());
  lines = visit({"3", "", "", "", "", "", "", "", "", "", "0"});
  EXPECT_TRUE(has_line(lines, "[OK] Agent设置已保存")) << shown;
  const Json& defaults = core::DEFAULT_CONFIG()["agent"];
  // The second round left 20 steps in memory, so finding the default here shows that the stale
  // value was not saved.
  EXPECT_EQ(core::load_config()["agent"]["max_steps_per_plan"], defaults["max_steps_per_plan"]);
  EXPECT_EQ(cli::config()["agent"]["max_steps_per_plan"], defaults["max_steps_per_plan"]);
  cli::config()["agent"] = before;
  // Restoring the section alone is not enough: the settings derived from it have to be reloaded as
  // well.
  cli::_reload_all_globals(cli::config());
}

}  // namespace
}  // namespace mirawen::test

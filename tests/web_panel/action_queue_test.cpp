// The queued actions through the panel's routes: the four requests are checked and queued in
// order, wait while an agent runs (the panel's bot child, or another process holding the bot lock
// that is no monitor or standby), are carried out on the panel's task table once none runs, and show their
// state with the outcome or the reason of a failure. A full queue refuses; a damaged one is moved
// aside and starts again.

#include "brain/web_actions.hpp"
#include "core/user_data.hpp"
#include "support/child_role.hpp"
#include "utils/clock.hpp"
#include "utils/process.hpp"
#include "web_panel/panel_routes.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kBvid = "BV1Ab4y1C7dE";

std::string times(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

class ActionQueueRoutes : public test::PanelRoutes {
 protected:
  ActionQueueRoutes() {
    std::error_code ec;
    fs::remove(data / std::string(brain::WEB_ACTION_QUEUE_FILE), ec);
    fs::remove(core::BOT_LOCK_FILE(), ec);
    test::save_complete_cookies(data);
    // A bullet comment is queued only for a video the site knows.
    test::FakeSite::Video video;
    video.bvid = kBvid;
    site.add_video(video);
    // The monitor's shell stays, so its command line names the role as a real monitor's does.
    program = test::write_stand_in(dir.path(), {{"--bot", "exec sleep 30"}, {"--monitor", "sleep 30"}});
    brain::WebActionHandlers handlers;
    for (const char* type : {"send_danmaku", "agent_skill", "kb_organize", "kb_revisit"}) {
      handlers[type] = [this, type](const Json& entry) -> awaitable<brain::WebActionOutcome> {
        std::lock_guard lock(mutex);
        ran.push_back(type);
        if (entry.value("goal", "") == "会失败的目标") co_return brain::WebActionOutcome{false, "B站登录失败，无法运行Agent目标"};
        co_return brain::WebActionOutcome{true, std::string("完成 ") + type};
      };
    }
    open_panel({program.string()}, std::move(handlers));
  }
  ~ActionQueueRoutes() override {
    close_panel();
    std::error_code ec;
    fs::remove(core::BOT_LOCK_FILE(), ec);
  }

  Json entries() { return get("/api/web-actions")["entries"]; }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const Json& e : entries()) out.push_back(e.value("state", ""));
    return out;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return ran;
  }
  bool all_finished(std::size_t count) {
    return test::eventually([&] {
      auto s = states();
      return s.size() == count && std::all_of(s.begin(), s.end(), [](const std::string& st) { return st == "done" || st == "failed"; });
    });
  }

  // Every action finds what it needs: the site login above and a model here.
  test::ScopedEnv key{"BILI_AI_API_KEY", "sk-test"}, model{"BILI_AI_MODEL_BRAIN", "test-model"};
  fs::path program;
  std::mutex mutex;
  std::vector<std::string> ran;
};

TEST_F(ActionQueueRoutes, RequestsAreCheckedQueuedInOrderAndWaitWhileTheBotRuns) {
  ASSERT_EQ(post("/api/bot/start", Json::object())["ok"], true);
  struct Row {
    const char* route;
    Json body;
    int status;
    const char* message;
  };
  const Row rows[] = {
      {"/api/action/send-danmaku", {{"bvid", kBvid}, {"text", "一二三四五六七八九十一二三四五六七八九十一"}}, 400, "弹幕不能超过20字"},
      {"/api/action/send-danmaku", {{"bvid", " "}, {"text", "好"}}, 400, "BV号和弹幕内容不能为空"},
      {"/api/action/send-danmaku", {{"bvid", "not-a-bvid"}, {"text", "好"}}, 400, "BV号格式不正确（BV 加 10 位字母或数字）"},
      {"/api/action/send-danmaku", {{"bvid", std::string(kBvid) + "0"}, {"text", "好"}}, 400,
       "BV号格式不正确（BV 加 10 位字母或数字）"},
      // The site does not know the video: refused now, not in a failed entry after "queued".
      {"/api/action/send-danmaku", {{"bvid", "BV1Missing0a"}, {"text", "好"}}, 400,
       "B站上找不到视频 BV1Missing0a（BV号有误，或视频已删除、不可见），弹幕未加入队列"},
      {"/api/action/send-danmaku", {{"bvid", kBvid}, {"text", " 一二三四五六七八九十一二三四五六七八九十 "}}, 200,
       "弹幕\"一二三四五六七八九十一二三四五六七八九十\"已加入发送队列"},
      {"/api/action/agent-skill", {{"goal", "  "}}, 400, "请输入目标描述"},
      {"/api/action/agent-skill", {{"goal", times("目", 501)}}, 400,
       "目标描述不能超过500字"},
      {"/api/action/agent-skill", {{"goal", "学会向量检索"}}, 200, "Agent任务已加入队列: 学会向量检索"},
      {"/api/action/kb-organize", Json::object(), 200, "知识库整理已加入队列"},
      {"/api/action/kb-revisit", Json::object(), 200, "知识库重温已加入队列"},
  };
  std::vector<std::string> ids;
  for (const Row& row : rows) {
    int status = 0;
    Json answer = post(row.route, row.body, &status);
    EXPECT_EQ(status, row.status) << row.route << " " << row.body;
    EXPECT_EQ(answer["message"], row.message) << row.route << " " << row.body;
    if (status == 200) ids.push_back(answer.value("id", ""));
  }
  Json queue = entries();
  ASSERT_EQ(queue.size(), 4u);
  const char* types[] = {"send_danmaku", "agent_skill", "kb_organize", "kb_revisit"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(queue[i]["type"], types[i]);
    EXPECT_EQ(queue[i]["id"], ids[i]);
    EXPECT_EQ(queue[i]["state"], "queued");
    EXPECT_FALSE(queue[i].value("time", "").empty());
  }
  EXPECT_EQ(queue[0]["bvid"], kBvid);
  EXPECT_EQ(queue[0]["text"], "一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ(queue[1]["goal"], "学会向量检索");
  // The running agent takes them between its videos: the panel leaves them alone meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(taken(), std::vector<std::string>{});

  ASSERT_EQ(post("/api/bot/stop", Json::object())["ok"], true);
  ASSERT_TRUE(all_finished(4)) << entries();
  EXPECT_EQ(taken(), (std::vector<std::string>{"send_danmaku", "agent_skill", "kb_organize", "kb_revisit"}));
  for (const Json& e : entries()) {
    EXPECT_EQ(e["state"], "done");
    EXPECT_EQ(e["runner"], "面板");
    EXPECT_EQ(e["message"], "完成 " + e["type"].get<std::string>());
  }
  EXPECT_THAT(get("/api/bot/output?limit=200")["output"].get<std::string>(),
              HasSubstr("[ACTION] 发送弹幕 " + std::string(kBvid) + ": 一二三四五六七八九十一二三四五六七八九十 已完成: 完成 send_danmaku"));
}

TEST_F(ActionQueueRoutes, WithNoAgentTheyRunAtOnceAndAFailureShowsItsReason) {
  EXPECT_EQ(post("/api/action/agent-skill", {{"goal", "会失败的目标"}})["ok"], true);
  EXPECT_EQ(post("/api/action/kb-organize", Json::object())["ok"], true);
  ASSERT_TRUE(all_finished(2)) << entries();
  const Json queue = entries();
  EXPECT_EQ(queue[0]["state"], "failed");
  EXPECT_EQ(queue[0]["error"], "B站登录失败，无法运行Agent目标");
  EXPECT_EQ(queue[1]["state"], "done");
}

// The panel closes while a queued action runs on its task table: the action is cancelled and its
// run has ended before the panel is gone, since the run logs and records through the panel.
TEST_F(ActionQueueRoutes, ClosingThePanelCancelsARunningActionAndWaitsForItsEnd) {
  std::atomic<bool> began{false}, ended{false};
  brain::WebActionHandlers handlers;
  handlers["kb_organize"] = [&](const Json&) -> awaitable<brain::WebActionOutcome> {
    struct End {
      std::atomic<bool>& ended;
      ~End() { ended = true; }
    } end{ended};
    began = true;
    co_await utils::async_sleep(3600);
    co_return brain::WebActionOutcome{true, "完成"};
  };
  open_panel({program.string()}, std::move(handlers));
  ASSERT_EQ(post("/api/action/kb-organize", Json::object())["ok"], true);
  ASSERT_TRUE(test::eventually([&] { return began.load(); }));
  close_panel();
  EXPECT_TRUE(ended) << "the run ended before the panel was gone";
  const Json queue = Json::parse(test::read_file(data / std::string(brain::WEB_ACTION_QUEUE_FILE)));
  ASSERT_EQ(queue.size(), 1u) << queue;
  EXPECT_EQ(queue[0]["state"], "failed") << "a cancelled action is not reported done";
}

TEST_F(ActionQueueRoutes, AnotherProcessHoldingTheBotLockIsAnAgentUnlessItIsAMonitor) {
  // This test program holds the lock, as an agent started from the console would.
  test::write_file(core::BOT_LOCK_FILE(), std::to_string(::getpid()));
  EXPECT_EQ(post("/api/action/kb-revisit", Json::object())["ok"], true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(states(), std::vector<std::string>{"queued"});

  // A monitor holds the lock now: it takes no queued actions, so the panel does.
  utils::ChildProcess monitor({program.string(), "--monitor"});
  test::write_file(core::BOT_LOCK_FILE(), std::to_string(monitor.pid()));
  ASSERT_TRUE(all_finished(1)) << entries();
  EXPECT_EQ(taken(), std::vector<std::string>{"kb_revisit"});
  monitor.kill();
}

// Another process of this program, started with `--standby` on its command line, that waits to be killed.
int wait_for_kill(const std::string&) {
  for (;;) ::pause();
}
const bool kStandbyRole = test::register_child_role("queue-standby", wait_for_kill);

TEST_F(ActionQueueRoutes, StandbyHoldsTheBotLockButLeavesTheQueueToThePanel) {
  const pid_t standby = test::spawn_child_role("queue-standby", "", {"--standby"});
  ASSERT_GT(standby, 0);
  test::write_file(core::BOT_LOCK_FILE(), std::to_string(standby));
  EXPECT_EQ(post("/api/action/kb-revisit", Json::object())["ok"], true);
  const bool finished = all_finished(1);
  ::kill(standby, SIGKILL);
  ::waitpid(standby, nullptr, 0);
  ASSERT_TRUE(finished) << entries();
  EXPECT_EQ(taken(), std::vector<std::string>{"kb_revisit"});
}

TEST_F(ActionQueueRoutes, AFullQueueRefusesAndADamagedOneIsMovedAsideAndStartsAgain) {
  // Written while the lock holder keeps them waiting.
  test::write_file(core::BOT_LOCK_FILE(), std::to_string(::getpid()));
  Json full = Json::array();
  for (std::size_t i = 0; i < brain::WEB_ACTION_QUEUE_LIMIT; ++i) {
    full.push_back({{"id", "e" + std::to_string(i)}, {"type", "kb_organize"}, {"state", "queued"}});
  }
  store(std::string(brain::WEB_ACTION_QUEUE_FILE).c_str(), full);
  int status = 0;
  const Json refused = post("/api/action/kb-revisit", Json::object(), &status);
  EXPECT_EQ(status, 409) << "a full queue is no mistake of the request";
  EXPECT_THAT(refused.value("message", ""), StartsWith("动作队列已满"));
  EXPECT_EQ(entries().size(), brain::WEB_ACTION_QUEUE_LIMIT);

  test::write_file(data / std::string(brain::WEB_ACTION_QUEUE_FILE), "{not json");
  EXPECT_EQ(post("/api/action/kb-organize", Json::object())["ok"], true);
  EXPECT_EQ(entries().size(), 1u);
  bool kept = false;
  for (const auto& f : fs::directory_iterator(data)) {
    kept = kept || f.path().filename().string().starts_with(std::string(brain::WEB_ACTION_QUEUE_FILE) + ".corrupt");
  }
  EXPECT_TRUE(kept) << "the damaged file is kept beside the new one";
}

TEST_F(ActionQueueRoutes, FinishedAndFailedEntriesAreClearedAndWaitingOnesStay) {
  EXPECT_EQ(post("/api/action/agent-skill", {{"goal", "会失败的目标"}})["ok"], true);
  EXPECT_EQ(post("/api/action/kb-organize", Json::object())["ok"], true);
  ASSERT_TRUE(all_finished(2)) << entries();
  // The next one waits while this test program holds the bot lock.
  test::write_file(core::BOT_LOCK_FILE(), std::to_string(::getpid()));
  EXPECT_EQ(post("/api/action/kb-revisit", Json::object())["ok"], true);

  const Json cleared = post("/api/web-actions/clear", Json::object());
  EXPECT_EQ(cleared["ok"], true);
  EXPECT_EQ(cleared["removed"], 2);
  EXPECT_EQ(cleared["message"], "已清除 2 条已结束的操作");
  EXPECT_EQ(states(), std::vector<std::string>{"queued"});
  EXPECT_EQ(post("/api/web-actions/clear", Json::object())["removed"], 0);
}

// The panel's own handlers, without a saved site login and without a model.
class OwnActionHandlers : public test::PanelRoutes {
 protected:
  OwnActionHandlers() {
    std::error_code ec;
    fs::remove(data / std::string(brain::WEB_ACTION_QUEUE_FILE), ec);
    fs::remove(core::BOT_LOCK_FILE(), ec);
  }
  ~OwnActionHandlers() override {
    std::error_code ec;
    fs::remove(core::BOT_LOCK_FILE(), ec);
  }
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, model{"BILI_AI_MODEL_BRAIN", std::nullopt};
};

// Each action is refused when asked, with what it lacks, and nothing waits in the queue.
TEST_F(OwnActionHandlers, AnActionWithoutItsLoginOrModelIsRefusedWithTheReasonAndQueuesNothing) {
  struct Row {
    const char* name;
    bool login;
    const char* route;
    Json body;
    const char* message;
  };
  const Row rows[] = {
      {"bullet comment, no login", false, "/api/action/send-danmaku", {{"bvid", kBvid}, {"text", "好"}},
       "B站尚未登录：请先在「B站登录」扫码登录，再发送弹幕"},
      {"goal, no login", false, "/api/action/agent-skill", {{"goal", "了解线性代数"}},
       "B站尚未登录：请先在「B站登录」扫码登录，再运行 Agent 目标"},
      {"goal, login but no model", true, "/api/action/agent-skill", {{"goal", "了解线性代数"}},
       "未配置 AI 模型（API Key 或模型名称）：请先在「配置编辑」填写模型设置，再运行 Agent 目标"},
      {"organise, no model", true, "/api/action/kb-organize", Json::object(),
       "未配置 AI 模型（API Key 或模型名称），无法整理知识库：请先在「配置编辑」填写模型设置"},
      {"revisit, no model", true, "/api/action/kb-revisit", Json::object(),
       "未配置 AI 模型（API Key 或模型名称），无法复习已学内容：请先在「配置编辑」填写模型设置"},
      {"revisit asked before the question, no model", true, "/api/action/kb-revisit", {{"check", true}},
       "未配置 AI 模型（API Key 或模型名称），无法复习已学内容：请先在「配置编辑」填写模型设置"},
      {"scored analysis, no login", false, "/api/action/analyze-video", {{"bvid", kBvid}},
       "B站尚未登录：请先在「B站登录」扫码登录，再分析视频"},
      {"scored analysis, login but no model", true, "/api/action/analyze-video", {{"bvid", kBvid}},
       "未配置 AI 模型（API Key 或模型名称）：请先在「配置编辑」填写模型设置，再分析视频"},
      {"illustrated note, no login", false, "/api/action/visual-note", {{"bvid", kBvid}},
       "B站尚未登录：请先在「B站登录」扫码登录，再分析视频"},
      {"illustrated note, login but no model", true, "/api/action/visual-note", {{"bvid", kBvid}},
       "未配置 AI 模型（API Key 或模型名称）：请先在「配置编辑」填写模型设置，再分析视频"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(data / "bilibili_cookies.json", ec);
    if (row.login) test::save_complete_cookies(data);
    int status = 0;
    const Json answer = post(row.route, row.body, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["message"], row.message);
    EXPECT_EQ(get("/api/web-actions")["entries"], Json::array());
    EXPECT_EQ(get("/api/bot/output?limit=200")["output"].get<std::string>().find("触发"), std::string::npos)
        << "nothing was started";
  }
}

// Asking whether an action could run, before the view asks the user to go on, queues nothing.
TEST_F(OwnActionHandlers, AskingWhetherAnActionCanRunQueuesNothing) {
  test::ScopedEnv with_key{"BILI_AI_API_KEY", "sk-test"}, with_model{"BILI_AI_MODEL_BRAIN", "test-model"};
  for (const char* route : {"/api/action/kb-organize", "/api/action/kb-revisit"}) {
    int status = 0;
    const Json answer = post(route, {{"check", true}}, &status);
    EXPECT_EQ(status, 200) << route;
    EXPECT_EQ(answer.value("ready", Json()), true) << route;
    EXPECT_EQ(get("/api/web-actions")["entries"], Json::array()) << route;
  }
}

// A login that goes away after the goal was queued: the goal fails in its entry, and the console's
// login wizard never runs inside the panel.
TEST_F(OwnActionHandlers, AGoalWhoseLoginWentAwayBeforeItRanFailsInItsEntryOnly) {
  test::ScopedEnv with_key{"BILI_AI_API_KEY", "sk-test"}, with_model{"BILI_AI_MODEL_BRAIN", "test-model"};
  test::save_complete_cookies(data);
  // The entry waits while this test program holds the bot lock, as an agent would.
  test::write_file(core::BOT_LOCK_FILE(), std::to_string(::getpid()));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(post("/api/action/agent-skill", {{"goal", "了解线性代数"}})["ok"], true);
  fs::remove(data / "bilibili_cookies.json");
  fs::remove(core::BOT_LOCK_FILE());
  const bool finished = test::eventually([&] {
    const Json all = get("/api/web-actions")["entries"];
    return all.size() == 1 && all[0].value("state", "") == "failed";
  });
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished) << get("/api/web-actions");
  EXPECT_EQ(get("/api/web-actions")["entries"][0]["error"], "B站尚未登录：请先在「B站登录」扫码登录，再运行 Agent 目标");
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("B站登录向导")));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("登录失败")));
  EXPECT_THAT(get("/api/bot/output?limit=200")["output"].get<std::string>(),
              HasSubstr("Agent目标: 了解线性代数 失败: B站尚未登录"));
}

}  // namespace
}  // namespace mirawen::web_panel

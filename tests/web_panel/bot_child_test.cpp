// The bot child as the panel runs it, with a scripted stand-in in place of the agent: start
// refusals, the output in the panel log, the immediate exit, the fatal model failure, the hand-off
// to the monitor, the stop that ends in a kill, and overlapping starts.

#include "web_panel/children.hpp"

#include "core/user_data.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"
#include "utils/desktop_notifications.hpp"
#include "utils/process.hpp"
#include "web_panel/panel_log.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <mutex>
#include <thread>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test::eventually;

class BotChild : public ::testing::Test {
 protected:
  ~BotChild() override {
    if (children) children->_stop_automation_for_account_switch();
    children.reset();
    std::error_code ec;
    fs::remove(core::BOT_LOCK_FILE(), ec);
  }

  void start_panel_side(const std::map<std::string, std::string>& bodies) {
    fs::create_directories(dir / "base");
    fs::path program = test::write_stand_in(dir.path(), bodies);
    // A short wait for the stand-in's end, so that a kill comes soon.
    children = std::make_unique<PanelChildren>(PanelChildren::Options{dir / "base", data, {program.string()}, 0.08}, log);
    children->set_tray_notifier([this](const std::string& title, const std::string& message) {
      std::lock_guard lock(notices_mutex);
      tray_notices.push_back(title + ": " + message);
    });
  }
  std::string log_text() { return utils::join(log.lines(), "\n"); }
  bool logged(const std::string& text) {
    return eventually([&] { return log_text().find(text) != std::string::npos; });
  }
  std::size_t count_in_log(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::size_t tray_count() {
    std::lock_guard lock(notices_mutex);
    return tray_notices.size();
  }
  void write_lock(long long pid) { test::write_file(core::BOT_LOCK_FILE(), std::to_string(pid)); }

  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.01"};
  test::TempDir dir;
  fs::path data = dir / "Data";
  PanelLog log{data / "web_bot_runtime.log"};
  std::mutex notices_mutex;
  std::vector<std::string> tray_notices;
  std::unique_ptr<PanelChildren> children;
};

TEST_F(BotChild, StartRefusalsComeInOrderAndAStaleLockIsCleared) {
  start_panel_side({{"--bot", "echo \"auto=$BILI_AUTO_START mode=$BILI_AUTO_START_MODE skip=$BILI_DISCLAIMER_SKIP\"\n"
                              "exec sleep 30"}});
  const std::string cookies = "B站尚未完成登录。请在“B站登录”扫码并在手机确认后，再启动机器人。";
  write_lock(::getpid());  // a live owner running this same program

  ChildResult r = children->start_bot_process("smart");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, cookies) << "the cookies are checked before the lock";
  EXPECT_THAT(log_text(), HasSubstr("启动已取消：" + cookies));
  EXPECT_EQ(children->bot_status().last_error, cookies);

  test::save_complete_cookies(data);
  r = children->start_bot_process("smart");
  const std::string held = "检测到另一个机器人实例正在运行（PID: " + std::to_string(::getpid()) + "），请先停止它再启动。";
  EXPECT_EQ(r.message, held);
  EXPECT_THAT(log_text(), HasSubstr("启动已取消：" + held));
  EXPECT_TRUE(test::started_roles(dir.path()).empty());

  long long gone = 0;
  {
    utils::ChildProcess finished({"true"});
    gone = finished.pid();
    ASSERT_TRUE(finished.wait_for(10));
  }
  write_lock(gone);
  r = children->start_bot_process("smart");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "机器人已启动");
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE())) << "the stale lock is removed";
  EXPECT_TRUE(logged("auto=1 mode=smart skip=1")) << log_text();
  BotStatus status = children->bot_status();
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.start_time);
  EXPECT_EQ(status.last_error, "");

  EXPECT_EQ(children->start_bot_process().message, "机器人已在运行");
  Json output = children->bot_output(80);
  EXPECT_EQ(output["running"], true);
  EXPECT_THAT(output["output"].get<std::string>(), HasSubstr("auto=1 mode=smart skip=1"));

  r = children->stop_bot_process();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "已停止");
  EXPECT_FALSE(children->bot_status().running);
  EXPECT_EQ(children->stop_bot_process().message, "机器人已处于停止状态");
  EXPECT_EQ(test::started_roles(dir.path()), std::vector<std::string>{"--bot"});
}

TEST_F(BotChild, AChildThatEndsAtOnceGivesItsExitCode) {
  // The grace period is a real quarter second here: the start must see the child end within it.
  test::ScopedEnv real_time("MIRAWEN_TIME_SCALE", "1");
  start_panel_side({{"--bot", "echo 'config error in start-up'\nexit 3"}});
  test::save_complete_cookies(data);
  ChildResult r = children->start_bot_process();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "机器人启动后立即退出（退出码 3），请查看日志");
  BotStatus status = children->bot_status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.last_exit_code, 3);
  EXPECT_TRUE(logged("config error in start-up"));
  EXPECT_EQ(children->bot_output(80)["exit_code"], 3);
}

TEST_F(BotChild, AFatalModelFailureAlertsOncePerStartAndStopsTheBot) {
  // Both fatal lines in one write: the stop that the first one brings may end the bot before a
  // second write, and the line the test waits for would never come.
  start_panel_side({{"--bot",
                     "printf '%s\\n%s\\n' '[FATAL_AI_FAILURE] AI账户余额或配额不足（HTTP 402），已暂停 AI 调用 5 分钟' "
                     "'openai error: HTTP 402 Insufficient Quota'\n"
                     "exec sleep 30"}});
  test::save_complete_cookies(data);
  ASSERT_TRUE(children->start_bot_process().ok);
  ASSERT_TRUE(eventually([&] { return !children->bot_status().running; })) << log_text();
  EXPECT_TRUE(logged("HTTP 402 Insufficient Quota"));
  EXPECT_EQ(count_in_log("[ALERT] AI account balance or quota is unavailable. The robot will stop automatically."), 1u);
  EXPECT_EQ(tray_count(), 1u);
  auto queued = utils::take_pending(data);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].title, "Mirawen AI error");
  EXPECT_EQ(queued[0].message, "AI account balance or quota is unavailable. The robot has stopped.");
  EXPECT_EQ(children->bot_status().last_error, "AI account balance or quota is unavailable (HTTP 402)");

  ASSERT_TRUE(children->start_bot_process().ok);
  EXPECT_TRUE(eventually([&] { return tray_count() == 2; })) << "a new start alerts again";
  EXPECT_TRUE(eventually([&] { return !children->bot_status().running; }));
}

// A library's failure text that a child prints is in the panel's words both in the live output
// view and in the panel log.
TEST_F(BotChild, TheLiveOutputAndTheLogShowFailureTextsInPlainWords) {
  start_panel_side({{"--bot", "echo '[ERROR] 登录检查失败: curl: (6) Could not resolve host: passport.example'\n"
                              "echo '[WARN] [json.exception.parse_error.101] parse error at line 1, column 9: syntax error'\n"
                              "echo '[OK] 第 3 个视频已看完'\n"
                              "exec sleep 30"}});
  test::save_complete_cookies(data);
  ASSERT_TRUE(children->start_bot_process().ok);
  ASSERT_TRUE(logged("第 3 个视频已看完")) << log_text();
  const std::string shown = children->bot_output(80)["output"].get<std::string>();
  EXPECT_THAT(shown, HasSubstr("[ERROR] 登录检查失败: 无法解析服务器地址，可能没有联网或域名有误，请检查网络和代理设置后重试"));
  EXPECT_THAT(shown, HasSubstr("[WARN] 内容不是有效的 JSON（第 1 行第 9 列附近有误）"));
  EXPECT_THAT(shown, HasSubstr("[OK] 第 3 个视频已看完"));
  EXPECT_THAT(shown, Not(HasSubstr("curl:")));
  EXPECT_THAT(shown, Not(HasSubstr("json.exception")));
  EXPECT_THAT(log_text(), HasSubstr("[ERROR] 登录检查失败: 无法解析服务器地址，可能没有联网或域名有误"));
  EXPECT_THAT(log_text(), Not(HasSubstr("curl:")));
  EXPECT_THAT(log_text(), Not(HasSubstr("json.exception")));
  EXPECT_TRUE(children->stop_bot_process().ok);
}

TEST(CriticalAiFailure, RecognisesBalanceAndQuotaLines) {
  struct Row {
    const char* line;
    bool fatal;
  } rows[] = {
      {"[FATAL_AI_FAILURE] AI账户余额或配额不足", true},
      {"error fatal_ai_failure", true},
      {"HTTP 402: insufficient balance", true},
      {"http 402 quota exceeded", true},
      {"HTTP 402 余额不足", true},
      {"HTTP 402 Payment Required", false},
      {"insufficient quota (HTTP 429)", false},
  };
  for (const auto& row : rows) EXPECT_EQ(_is_critical_ai_failure(row.line), row.fatal) << row.line;
}

TEST_F(BotChild, TheHandOffLineStartsTheMonitorOnceTheBotHasEnded) {
  // The bot closes its output 0.5 s before it ends; the panel polls every 0.01 s and gives it 2 s,
  // a limit that the test's clock does not shorten.
  test::ScopedEnv scale_up("MIRAWEN_TIME_SCALE", "0.1");
  start_panel_side({{"--bot", "echo '[SESSION] HANDOFF_MONITOR_REQUESTED'\nexec >/dev/null 2>&1\nsleep 0.5"},
                    {"--monitor", "echo 'monitor listening'\nexec sleep 30"}});
  test::save_complete_cookies(data);
  ASSERT_TRUE(children->start_bot_process().ok);
  ASSERT_TRUE(eventually([&] { return children->monitor_status()["running"] == true; })) << log_text();
  EXPECT_TRUE(logged("[SESSION] 刷视频限制已完成，准备切换到实时监听"));
  EXPECT_TRUE(logged("[SESSION] 实时监听已启动"));
  EXPECT_THAT(log_text(), Not(HasSubstr("HANDOFF_MONITOR_REQUESTED")));
  EXPECT_TRUE(eventually([&] {
    return test::started_roles(dir.path()) == std::vector<std::string>{"--bot", "--monitor"};
  }));
  EXPECT_TRUE(eventually([&] {
    return children->monitor_output(80)["output"].get<std::string>().find("monitor listening") != std::string::npos;
  }));
  EXPECT_THAT(log_text(), Not(HasSubstr("monitor listening"))) << "monitor output stays out of the panel log";
}

TEST_F(BotChild, AChildThatIgnoresTheStopIsKilledAndReaped) {
  start_panel_side({{"--bot", "trap '' TERM\necho $$ > \"$DIR/bot.pid\"\nwhile :; do sleep 1; done"}});
  test::save_complete_cookies(data);
  ASSERT_TRUE(children->start_bot_process().ok);
  long long pid = test::read_pid_file(dir / "bot.pid");
  ASSERT_GT(pid, 0);
  ChildResult r = children->stop_bot_process();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "已停止");
  EXPECT_THAT(log_text(), HasSubstr("⚠ 进程未响应 terminate，尝试 kill..."));
  EXPECT_FALSE(test::pid_exists(pid)) << "no zombie is left";
  EXPECT_FALSE(children->bot_status().running);
}

// An agent that the panel did not start (here one started by hand) is shown as the running bot and
// stopped by the stop, but only while the lock's record proves that its id is still that process
// of this program on this data folder: a record of another start (a reused id) or of another data
// folder, or none, gets a refusal and no signal; a lock naming another program is no agent at all.
TEST_F(BotChild, AnAgentThePanelDidNotStartIsShownAndStoppedOnlyWhileItIsProvenToBeIt) {
  start_panel_side({{"--bot", "exec sleep 30"}});
  test::save_complete_cookies(data);
  {
    utils::ChildProcess other_program({"sleep", "30"});
    write_lock(other_program.pid());
    EXPECT_FALSE(children->bot_status().running);
    EXPECT_EQ(children->stop_bot_process().message, "机器人已处于停止状态");
    EXPECT_TRUE(other_program.running());
    fs::remove(core::BOT_LOCK_FILE());
    other_program.kill();
  }

  test::BotLockHolder agent({"--bot"});
  ASSERT_TRUE(agent.holds());
  BotStatus status = children->bot_status();
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.external);
  EXPECT_EQ(status.pid, agent.pid());
  EXPECT_EQ(status.started_by, "命令行");
  ASSERT_TRUE(status.start_time);
  EXPECT_LT(std::chrono::system_clock::now() - *status.start_time, std::chrono::minutes(5));
  EXPECT_EQ(children->bot_output(80)["running"], true);
  EXPECT_THAT(children->start_bot_process().message, HasSubstr("请先停止它再启动"));

  const fs::path record = core::BOT_LOCK_FILE().string() + "-owner";
  const std::string proof = test::read_file(record);
  struct Row {
    const char* name;
    std::function<void()> forge;
    bool shown;  // false: the lock's owner has ended, the id runs another process now
  };
  const Row rows[] = {
      {"another start under the same id",
       [&] {
         Json r = Json::parse(proof);
         r["start_ticks"] = "1";
         test::write_file(record, r.dump());
       },
       false},
      {"another data folder",
       [&] {
         Json r = Json::parse(proof);
         r["data_dir"] = (dir / "elsewhere" / "Data").string();
         test::write_file(record, r.dump());
       },
       true},
      {"no record", [&] { fs::remove(record); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.forge();
    EXPECT_EQ(children->bot_status().running, row.shown);
    ChildResult r = children->stop_bot_process();
    if (row.shown) {
      EXPECT_EQ(children->bot_status().started_by, "未知来源（无法确认）");
      EXPECT_FALSE(r.ok);
      EXPECT_THAT(r.message, HasSubstr("无法确认 PID " + std::to_string(agent.pid())));
    } else {
      EXPECT_EQ(r.message, "机器人已处于停止状态");
    }
    EXPECT_TRUE(utils::process_runs(agent.pid())) << "nothing was signalled";
  }

  test::write_file(record, proof);
  ChildResult r = children->stop_bot_process();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "已停止");
  int wstatus = 0;
  ASSERT_EQ(::waitpid(agent.pid(), &wstatus, WNOHANG), agent.pid()) << "the stop waited for its end";
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM);
  EXPECT_THAT(log_text(), HasSubstr("⏹ 正在停止机器人（由命令行启动，PID " + std::to_string(agent.pid()) + "）..."));
  EXPECT_FALSE(children->bot_status().running);
}

// Closing the panel stops the bot it started, as the stop button does, and refuses later starts;
// an agent that it did not start runs on.
TEST_F(BotChild, ClosingThePanelStopsItsOwnBotAndLeavesAnotherAgentRunning) {
  start_panel_side({{"--bot", "echo $$ > \"$DIR/bot.pid\"\nexec sleep 30"}});
  test::save_complete_cookies(data);
  ASSERT_TRUE(children->start_bot_process().ok);
  const long long own = test::read_pid_file(dir / "bot.pid");
  ASSERT_GT(own, 0);
  children->close();
  EXPECT_FALSE(test::pid_exists(own)) << "the panel's bot outlived it";
  EXPECT_THAT(log_text(), HasSubstr("[Web] 面板正在关闭，停止本面板启动的机器人"));
  EXPECT_THAT(log_text(), HasSubstr("✅ 机器人已停止"));
  EXPECT_EQ(children->start_bot_process().message, "面板正在关闭");
  EXPECT_EQ(children->start_standby_process(Json::object()).message, "面板正在关闭");

  children.reset();
  test::BotLockHolder agent({"--bot"});
  ASSERT_TRUE(agent.holds());
  start_panel_side({{"--bot", "exec sleep 30"}});
  children->close();
  EXPECT_TRUE(utils::process_runs(agent.pid())) << "an agent the panel did not start runs on";
}

TEST_F(BotChild, TwoConcurrentStartsSpawnOneChild) {
  start_panel_side({{"--bot", "exec sleep 30"}});
  test::save_complete_cookies(data);
  std::latch go(2);
  ChildResult results[2];
  std::thread a([&] {
    go.arrive_and_wait();
    results[0] = children->start_bot_process();
  });
  std::thread b([&] {
    go.arrive_and_wait();
    results[1] = children->start_bot_process();
  });
  a.join();
  b.join();
  EXPECT_NE(results[0].ok, results[1].ok);
  EXPECT_EQ((results[0].ok ? results[1] : results[0]).message, "机器人已在运行");
  EXPECT_EQ(count_in_log("🚀 正在启动机器人进程..."), 1u) << log_text();
  EXPECT_TRUE(eventually([&] { return test::started_roles(dir.path()).size() == 1; }));
}

}  // namespace
}  // namespace mirawen::web_panel

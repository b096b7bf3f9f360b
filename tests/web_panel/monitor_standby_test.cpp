// The monitor and standby children: a monitor or standby another panel started, found through the
// bot lock; a bot holding the lock; standby's memory of its output; the stop of everything on an
// account switch.

#include "web_panel/children.hpp"

#include "core/user_data.hpp"
#include "support/child_role.hpp"
#include "support/read_only_dir.hpp"
#include "support/temp_dir.hpp"
#include "utils/lock.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_log.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string_view>

extern char** environ;

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// A monitor of an earlier panel: takes the bot lock, reports on the descriptor named in its
// argument, then waits to be ended.
int external_monitor(const std::string& arg) {
  int fd = std::stoi(arg);
  char answer = utils::_acquire_bot_lock() ? '1' : '0';
  if (::write(fd, &answer, 1) != 1) return 2;
  ::close(fd);
  for (;;) ::pause();
}
const bool kExternalMonitorRole = test::register_child_role("external-monitor", external_monitor);

// The same, but SIGTERM turns the process into another program under the same id: what a reused
// process id looks like to the panel.
void become_another_program(int) {
  char name[] = "sleep", seconds[] = "30";
  char* argv[] = {name, seconds, nullptr};
  ::execve("/bin/sleep", argv, environ);
  ::_exit(1);
}
int external_monitor_replaced_on_term(const std::string& arg) {
  std::signal(SIGTERM, become_another_program);
  return external_monitor(arg);
}
const bool kReplacedMonitorRole = test::register_child_role("external-monitor-replaced", external_monitor_replaced_on_term);

class MonitorStandby : public ::testing::Test {
 protected:
  ~MonitorStandby() override {
    if (children) children->_stop_automation_for_account_switch();
    children.reset();
    if (external > 0) {
      ::kill(external, SIGKILL);
      ::waitpid(external, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(core::BOT_LOCK_FILE(), ec);
  }

  void start_panel_side(const std::map<std::string, std::string>& bodies) {
    fs::create_directories(dir / "base");
    fs::path program = test::write_stand_in(dir.path(), bodies);
    children = std::make_unique<PanelChildren>(PanelChildren::Options{dir / "base", data, {program.string()}}, log);
  }

  // Starts a monitor process that is not the panel's child (or, with other `flags`, another holder
  // of the lock); true once it holds the lock.
  bool start_external_monitor(const char* role = "external-monitor", const std::vector<std::string>& flags = {"--monitor"}) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    external = test::spawn_child_role(role, std::to_string(fds[1]), flags);
    ::close(fds[1]);
    char answer = '0';
    bool ok = external > 0 && ::read(fds[0], &answer, 1) == 1 && answer == '1';
    ::close(fds[0]);
    return ok;
  }

  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.01"};
  test::TempDir dir;
  fs::path data = dir / "Data";
  PanelLog log{data / "web_bot_runtime.log"};
  std::unique_ptr<PanelChildren> children;
  pid_t external = -1;
};

// A monitor or standby of an earlier panel (one that was killed, say) is shown as running and its
// stop button stops it.
TEST_F(MonitorStandby, AMonitorOrStandbyOfAnEarlierPanelIsReportedAndStopped) {
  start_panel_side({{"--monitor", "exec sleep 30"}, {"--standby", "exec sleep 30"}});
  test::save_complete_cookies(data);
  struct Row {
    const char* flag;
    std::function<Json()> status;
    std::function<ChildResult()> start;
    std::function<ChildResult()> stop;
    std::string refusal;  // of a start beside it; "#" stands for its id
  };
  const Row rows[] = {
      {"--monitor", [&] { return children->monitor_status(); }, [&] { return children->_start_monitor_process(); },
       [&] { return children->stop_monitor_process(); }, "监听已在运行"},
      {"--standby", [&] { return children->standby_status(); },
       [&] { return children->start_standby_process(Json::object()); }, [&] { return children->stop_standby_process(); },
       "检测到待机模式正在运行（PID: #），请先停止它再启动。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flag);
    ASSERT_TRUE(start_external_monitor("external-monitor", {row.flag}));
    Json status = row.status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["external_pid"], external);
    if (std::string_view(row.flag) == "--monitor") {
      EXPECT_TRUE(status["start_time"].is_string());
      EXPECT_NE(status["uptime"], "-");
      EXPECT_EQ(status["paused"], false);
    }

    EXPECT_EQ(row.start().message, utils::replace_all(row.refusal, "#", std::to_string(external)));
    ChildResult r = row.stop();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "已停止");
    int wstatus = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(external, &wstatus, WNOHANG) == external; })) << "it still runs";
    external = -1;
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM);
    EXPECT_EQ(row.status()["running"], false);
  }
  EXPECT_TRUE(test::started_roles(dir.path()).empty());
}

TEST_F(MonitorStandby, AnExternalMonitorIsKilledOnlyWhileItsIdStillRunsAMonitor) {
  start_panel_side({});
  ASSERT_TRUE(start_external_monitor("external-monitor-replaced"));
  ASSERT_EQ(children->monitor_status()["external_pid"], external);
  // It survives the termination as another program; the kill that follows must spare it.
  EXPECT_TRUE(children->stop_monitor_process().ok);
  EXPECT_TRUE(utils::process_runs(external));
  auto args = utils::process_command_line(external);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->front(), "sleep");
}

TEST_F(MonitorStandby, ABotHoldingTheLockIsNotTakenForAMonitor) {
  start_panel_side({{"--bot", "exec sleep 30"}, {"--monitor", "exec sleep 30"}});
  test::save_complete_cookies(data);
  // This test program holds the lock, as a bot that the panel did not start would.
  test::write_file(core::BOT_LOCK_FILE(), std::to_string(::getpid()));
  Json status = children->monitor_status();
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(status["external_pid"].is_null());
  EXPECT_EQ(status["uptime"], "-");
  EXPECT_EQ(children->stop_monitor_process().message, "监听未在运行");

  fs::remove(core::BOT_LOCK_FILE());
  ASSERT_TRUE(children->start_bot_process().ok);
  EXPECT_EQ(children->_start_monitor_process().message, "机器人主进程运行中，请先停止");
  EXPECT_EQ(children->start_standby_process(Json::object()).message, "主Bot运行中，请先停止");
}

// Bot, monitor and standby share the lock: none of the three starts beside another, and a refusal
// names what runs instead of reporting a child started that the lock then ends at once.
TEST_F(MonitorStandby, NoChildStartsBesideAnotherThatSharesTheLockAndTheRefusalNamesIt) {
  start_panel_side({{"--bot", "exec sleep 30"}, {"--monitor", "exec sleep 30"}, {"--standby", "exec sleep 30"}});
  test::save_complete_cookies(data);
  const auto refusals = [&] {
    return std::vector<std::string>{children->start_bot_process().message, children->_start_monitor_process().message,
                                    children->start_standby_process(Json::object()).message};
  };

  ASSERT_TRUE(children->start_standby_process(Json::object()).ok);
  auto answers = refusals();
  EXPECT_EQ(answers[0], "待机模式运行中，请先停止");
  EXPECT_EQ(answers[1], "待机模式运行中，请先停止");
  ASSERT_TRUE(children->stop_standby_process().ok);
  ASSERT_TRUE(children->_start_monitor_process().ok);
  answers = refusals();
  EXPECT_EQ(answers[0], "实时监听运行中，请先停止");
  EXPECT_EQ(answers[2], "实时监听运行中，请先停止");
  ASSERT_TRUE(children->stop_monitor_process().ok);
  const std::size_t started = test::started_roles(dir.path()).size();

  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::string refusal;  // the same for all three; "#" stands for the holder's id
  };
  const Row rows[] = {
      {"a standby the panel did not start", {"--standby"}, "检测到待机模式正在运行（PID: #），请先停止它再启动。"},
      {"another panel's own work", {"--serve"}, "网页面板正在恢复备份、恢复出厂设置或执行排队任务（PID: #），请在它完成后再启动。"},
      {"an agent started from the console", {"--console"}, "检测到另一个机器人实例正在运行（PID: #），请先停止它再启动。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(start_external_monitor("external-monitor", row.flags));
    const std::string refusal = utils::replace_all(row.refusal, "#", std::to_string(external));
    EXPECT_EQ(refusals(), std::vector<std::string>(3, refusal));
    ::kill(external, SIGKILL);
    ::waitpid(external, nullptr, 0);
    external = -1;
  }
  EXPECT_EQ(test::started_roles(dir.path()).size(), started) << "no child was started beside a holder";
}

// What the standby start route answers: standby reads its settings from the file, so settings that
// could not be stored start nothing and the answer says why.
TEST_F(MonitorStandby, AStandbyStartWhoseSettingsCannotBeStoredStartsNothing) {
  start_panel_side({{"--standby", "exec sleep 30"}});
  fs::create_directories(data);
  ChildResult r;
  {
    test::ReadOnlyDir read_only(data);
    r = children->start_standby_process({{"ppt_theme", "dark"}});
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "待机设置保存失败，未启动待机模式");
  EXPECT_EQ(children->standby_status()["running"], false);
  EXPECT_NE(children->standby_status()["config"]["ppt_theme"], "dark") << "the settings as they were";
}

TEST_F(MonitorStandby, StandbyKeepsTheLast200LinesOnceItPasses500) {
  start_panel_side({{"--standby", "seq -f 'line %g' 1 501\nexec sleep 30"}});
  ChildResult r = children->start_standby_process(Json::object());
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(children->start_standby_process(Json::object()).message, "待机模式已在运行");
  ASSERT_TRUE(eventually([&] {
    auto lines = children->standby_lines();
    return !lines.empty() && lines.back() == "line 501";
  }));
  auto lines = children->standby_lines();
  EXPECT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 302");
  std::string output = children->standby_output()["output"];
  EXPECT_TRUE(output.starts_with("line 422\n")) << output.substr(0, 40);
  EXPECT_TRUE(output.ends_with("\nline 501"));
  EXPECT_EQ(children->standby_status()["running"], true);
  EXPECT_EQ(children->stop_standby_process().message, "已停止");
  EXPECT_EQ(children->standby_status()["running"], false);
  EXPECT_EQ(children->stop_standby_process().message, "待机模式未在运行");
}

TEST_F(MonitorStandby, AnAccountSwitchStopsWhicheverOfTheThreeRuns) {
  std::string body = "echo $$ > \"$DIR/$1.pid\"\nwhile :; do sleep 1; done";
  start_panel_side({{"--bot", body}, {"--monitor", body}, {"--standby", body}});
  test::save_complete_cookies(data);
  // They share the bot lock, so at most one of them runs at a time.
  const struct {
    const char* role;
    std::function<ChildResult()> start;
  } rows[] = {
      {"--monitor", [&] { return children->_start_monitor_process(); }},
      {"--standby", [&] { return children->start_standby_process(Json::object()); }},
      {"--bot", [&] { return children->start_bot_process(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.role);
    ASSERT_TRUE(row.start().ok);
    const long long pid = test::read_pid_file(dir / (std::string(row.role) + ".pid"));
    ASSERT_GT(pid, 0);

    children->_stop_automation_for_account_switch();
    EXPECT_FALSE(children->bot_status().running);
    EXPECT_EQ(children->monitor_status()["running"], false);
    EXPECT_EQ(children->standby_status()["running"], false);
    EXPECT_FALSE(test::pid_exists(pid)) << pid << " still runs or was not reaped";
  }
}

}  // namespace
}  // namespace mirawen::web_panel

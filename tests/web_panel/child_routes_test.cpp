// The routes of the children and the logs through the panel's HTTP interface: limits of the log
// views, the merged view, clearing, the monitor's settings and pause, the standby settings and the
// task poll.

#include "web_panel/web_panel.hpp"

#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <thread>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ChildRoutes : public ::testing::Test {
 protected:
  ChildRoutes() {
    fs::create_directories(dir / "base");
    fs::path program = test::write_stand_in(dir.path(), {{"--standby", "exec sleep 30"}});
    panel = std::make_unique<Panel>(PanelOptions{dir / "base", dir.path(), data, "127.0.0.1", {program.string()}});
    // Port 0 asks the system for a free port. Binding before the thread starts means port() is
    // settled when the first request is made. EXPECT is used because googletest's ASSERT macros
    // cannot be used in a constructor.
    EXPECT_TRUE(panel->bind(0));
    server = std::thread([this] { panel->serve(); });
    // Disclaimer, account set-up: the browser is logged in from here on.
    post("/api/disclaimer/confirm", {{"agree", "我同意"}});
    EXPECT_EQ(post("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}})["ok"], true);
  }
  ~ChildRoutes() override {
    panel->children()._stop_automation_for_account_switch();
    // serve() runs in the server thread, so stop() has to come before join() or the join would
    // wait for good. Without the join, destroying a joinable std::thread would end the whole test
    // program.
    panel->stop();
    server.join();
  }

  // Fails the test on a status other than 200, so it suits routes that answer normally. With no
  // connection it records the failure and returns a null Json, and the test goes on.
  Json get(const std::string& path) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto r = client.Get(path.c_str(), headers());
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? Json::parse(r->body) : Json();
  }
  // Unlike get(), it does not judge the status: a caller that cares passes `status`, where 0 means
  // that no answer came.
  Json post(const std::string& path, const Json& body, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto r = client.Post(path.c_str(), headers(), body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      std::string value = r->get_header_value("Set-Cookie");
      // Keeps the part before the first semicolon, so "name=value; Path=/" becomes "name=value",
      // the form a Cookie header takes. A later Set-Cookie replaces the stored one.
      cookie = value.substr(0, value.find(';'));
    }
    if (status) *status = r ? r->status : 0;
    return r ? Json::parse(r->body) : Json();
  }
  httplib::Headers headers() const { return cookie.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie}}; }
  // A save of a settings form, naming the version (ETag) of the settings as `read` shows them now;
  // expected to succeed unless the caller takes the status.
  Json save(const std::string& path, const std::string& read, const Json& body, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto shown = client.Get(read.c_str(), headers());
    httplib::Headers sent = headers();
    // The version is read afresh for each save, so a test can save several times in a row without
    // being refused for a stale one. If the read fails, the save goes out without If-Match.
    if (shown) sent.emplace("If-Match", shown->get_header_value("ETag"));
    auto r = client.Post(path.c_str(), sent, body.dump(), "application/json");
    if (status) {
      *status = r ? r->status : 0;
    } else {
      EXPECT_TRUE(r && r->status == 200) << path;
    }
    return r ? Json::parse(r->body) : Json();
  }
  // Counts the pieces between line breaks: "a\nb" gives 2. The exact counts in the tests rely on
  // the answer having no trailing line break.
  std::size_t output_lines(const Json& answer) {
    return utils::split(answer["output"].get<std::string>(), "\n").size();
  }

  // Declared first so that the variable is set before the constructor body makes the panel, and is
  // destroyed after the panel. At 0.01 a wait of half a second becomes 5 milliseconds.
  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.01"};
  test::TempDir dir;
  // Initialised from `dir`, so it must stay declared below it.
  fs::path data = dir / "Data";
  std::unique_ptr<Panel> panel;
  std::thread server;
  std::string cookie;
};

TEST_F(ChildRoutes, LogLimitsAreClampedAndFallBackToTheRouteDefault) {
  std::string bot_log, monitor_log;
  // 6000 lines a log is more than the highest limit of 5000, so a count of 5000 shows the cap and
  // not the end of the file.
  for (int i = 0; i < 6000; ++i) {
    bot_log += "[10:00:00] bot line " + std::to_string(i) + "\n";
    monitor_log += "[11:00:00] monitor line " + std::to_string(i) + "\n";
  }
  // The panel is already running when the files are written, so the answers show that the routes
  // take the log from disk.
  test::write_file(data / "web_bot_runtime.log", bot_log);
  test::write_file(data / "web_monitor_runtime.log", monitor_log);
  struct Row {
    const char* query;
    std::size_t lines;
  };
  // A limit of 0 is raised to 1 and 100000 is lowered to 5000, while text that is no number gives
  // the route's default of 80, the same as no limit at all.
  for (const Row& row : {Row{"/api/bot/output?limit=0", 1}, Row{"/api/bot/output?limit=100000", 5000},
                         Row{"/api/bot/output?limit=x", 80}, Row{"/api/bot/output", 80},
                         Row{"/api/monitor/output?limit=7", 7}, Row{"/api/monitor/output?limit=x", 80}}) {
    EXPECT_EQ(output_lines(get(row.query)), row.lines) << row.query;
  }
  // The log view shares the bounds 1 and 5000 but has its own default of 1200, also when a single
  // source is asked for.
  for (const Row& row : {Row{"/api/logs?limit=0", 1}, Row{"/api/logs?limit=100000", 5000},
                         Row{"/api/logs?limit=x", 1200}, Row{"/api/logs?source=bot&limit=x", 1200}}) {
    EXPECT_EQ(get(row.query)["lines"].size(), row.lines) << row.query;
  }
  Json last = get("/api/bot/output?limit=1");
  EXPECT_EQ(last["output"], "[10:00:00] bot line 5999");
  EXPECT_EQ(last["running"], false);
  EXPECT_TRUE(last["exit_code"].is_null());

  EXPECT_EQ(post("/api/bot/clear", Json::object()), (Json{{"ok", true}, {"message", "日志已清空"}}));
  // An empty log is answered with a waiting text, not with an empty string.
  EXPECT_EQ(get("/api/bot/output")["output"], "等待输出...");
  EXPECT_EQ(post("/api/monitor/clear", Json::object())["message"], "监听日志已清空");
  EXPECT_EQ(get("/api/monitor/output")["output"], "等待输出...");
  // Logging has to go on working after the file was emptied under it.
  panel->log().log_line("after the clear");
  EXPECT_THAT(get("/api/bot/output")["output"].get<std::string>(), HasSubstr("after the clear"));
}

TEST_F(ChildRoutes, TheMergedViewOrdersBothLogsByTimeOfDay) {
  // The times interleave the two files, so joining one file after the other would give the wrong
  // order. The line without a time stays behind the bot line it followed, and the password value
  // comes back masked.
  test::write_file(data / "web_bot_runtime.log", "[10:00:01] bot one\n[10:00:03] bot password=hunter2\nno clock\n");
  test::write_file(data / "web_monitor_runtime.log", "[10:00:02] monitor one\n");
  Json all = get("/api/logs");
  EXPECT_EQ(all["ok"], true);
  EXPECT_EQ(all["source"], "all");
  Json expected = Json::array({{{"source", "bot"}, {"text", "[10:00:01] bot one"}},
                               {{"source", "monitor"}, {"text", "[10:00:02] monitor one"}},
                               {{"source", "bot"}, {"text", "[10:00:03] bot password=***"}},
                               {{"source", "bot"}, {"text", "no clock"}}});
  EXPECT_EQ(all["lines"], expected);
  // The source is " MONITOR " once decoded: blanks and case do not matter, and the single monitor
  // line is found.
  EXPECT_EQ(get("/api/logs?source=%20MONITOR%20")["lines"].size(), 1u);
  EXPECT_EQ(get("/api/logs?source=reviews")["lines"], Json::array());
  // A source the route does not know is no error: its name is echoed with an empty list.
  EXPECT_EQ(get("/api/logs?source=other"), (Json{{"ok", true}, {"source", "other"}, {"lines", Json::array()}}));
}

TEST_F(ChildRoutes, MonitorSettingsAreHeldInRange) {
  // The list tests four rules at once: "  [a]  " is trimmed, the blank entry is dropped, 50
  // letters are cut to 40, and the 102 entries left are cut to 80.
  Json many = Json::array();
  many.push_back("  [a]  ");
  many.push_back("   ");
  many.push_back(std::string(50, 'x'));
  for (int i = 0; i < 100; ++i) many.push_back("[" + std::to_string(i) + "]");
  Json r = save("/api/monitor/config", "/api/monitor/status", {{"comment_check_interval", 1},
                                        {"private_msg_check_interval", "1000000000"},
                                        {"max_replies_per_check", 50},
                                        {"custom_system_prompt", std::string(2100, 'p')},
                                        {"text_emoticons", many},
                                        {"unknown_key", 1}});
  EXPECT_EQ(r["ok"], true);
  // Each number fitted into its range is said; the answer holds what was stored, for the form.
  EXPECT_EQ(r["message"], "监听配置已保存；评论检查间隔（秒）（monitor.comment_check_interval）已调整为 5（允许范围 5–86400）；"
                          "私信检查间隔（秒）（monitor.private_msg_check_interval）已调整为 86400（允许范围 5–86400）；"
                          "每次最大回复数（monitor.max_replies_per_check）已调整为 20（允许范围 1–20）");
  // Three notes for the three numbers: shortening the prompt and the list, or dropping the unknown
  // key, is not reported.
  EXPECT_EQ(r["notes"].size(), 3u);
  Json cfg = r["config"];
  EXPECT_EQ(cfg["comment_check_interval"], 5);
  EXPECT_EQ(cfg["private_msg_check_interval"], 86400);
  EXPECT_EQ(cfg["max_replies_per_check"], 20);
  EXPECT_EQ(cfg["custom_system_prompt"].get<std::string>().size(), 2000u);
  ASSERT_EQ(cfg["text_emoticons"].size(), 80u);
  EXPECT_EQ(cfg["text_emoticons"][0], "[a]");
  // Finding the long entry at index 1 shows that the blank one before it was removed and not kept
  // as an empty text.
  EXPECT_EQ(cfg["text_emoticons"][1], std::string(40, 'x'));
  EXPECT_FALSE(cfg.contains("unknown_key"));
  EXPECT_EQ(get("/api/monitor/status")["config"]["text_emoticons"].size(), 80u) << "the stored settings";

  // A number below the range is raised to its lower end, and a number sent as text is read as that
  // number.
  for (auto [sent, kept] : {std::pair{Json(0), 1}, std::pair{Json("12"), 12}}) {
    EXPECT_EQ(save("/api/monitor/config", "/api/monitor/status", {{"max_replies_per_check", sent}})["config"]["max_replies_per_check"], kept)
        << sent.dump();
  }
  // A value inside its range leaves the message without an adjustment.
  Json in_range = save("/api/monitor/config", "/api/monitor/status", {{"comment_check_interval", 30}});
  EXPECT_EQ(in_range["config"]["comment_check_interval"], 30);
  EXPECT_EQ(in_range["message"], "监听配置已保存");
}

TEST_F(ChildRoutes, PauseTogglesWithoutAMemberAndFollowsOneWhenGiven) {
  // With no member the call flips the current state: the monitor begins enabled, so the first call
  // pauses and the second resumes. The stored `enabled` is the opposite of the answered `paused`.
  Json r = post("/api/monitor/pause", Json::object());
  EXPECT_EQ(r["paused"], true);
  EXPECT_EQ(r["message"], "实时监听已暂停，不会轮询或发送消息");
  EXPECT_EQ(r["config"]["enabled"], false);
  EXPECT_EQ(post("/api/monitor/pause", Json::object())["paused"], false);
  EXPECT_EQ(post("/api/monitor/pause", {{"paused", true}})["paused"], true);
  EXPECT_EQ(post("/api/monitor/pause", {{"paused", true}})["paused"], true) << "an explicit value does not toggle";
  EXPECT_EQ(get("/api/monitor/status")["config"]["enabled"], false);
  // Pause changes are reported in the bot's log, though they are made through the monitor's route.
  EXPECT_THAT(get("/api/bot/output")["output"].get<std::string>(), HasSubstr("[MONITOR] 实时监听已继续"));
}

TEST_F(ChildRoutes, StandbySettingsGetTheirDefaultsAndTheStartKeepsTheNotificationMode) {
  Json r = save("/api/standby/config", "/api/standby/status", {{"custom_prompt", "多举例"}, {"notification_mode", false}});
  EXPECT_EQ(r["message"], "待机配置已保存");
  Json cfg = r["config"];
  EXPECT_EQ(cfg["custom_prompt"], "多举例");
  EXPECT_EQ(cfg["notification_mode"], false);
  EXPECT_EQ(cfg["summary_style"], "structured");
  EXPECT_EQ(cfg["summary_max_length"], 500);
  EXPECT_EQ(cfg["asr_enabled"], false);
  EXPECT_EQ(cfg["at_trigger_keywords"].size(), 7u) << "the built-in settings underneath";

  // The start sends true for the notification mode, but the status below still shows the false
  // saved before; the theme sent beside it is taken.
  r = save("/api/standby/start", "/api/standby/status", {{"ppt_theme", "dark"}, {"notification_mode", true}});
  EXPECT_EQ(r, (Json{{"ok", true}, {"message", "待机模式已启动"}}));
  Json status = get("/api/standby/status");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["config"]["ppt_theme"], "dark");
  EXPECT_EQ(status["config"]["notification_mode"], false);
  EXPECT_EQ(status["stats"]["at_replies"], 0);
  EXPECT_EQ(post("/api/standby/stop", Json::object())["message"], "已停止");
}

// Standby acts on its numbers as stored (an interval of 0 polls back to back): the settings save and
// the start with settings refuse one that is no whole number in its range, name the field, and
// neither write nor start.
TEST_F(ChildRoutes, StandbyNumbersOutsideTheirRangesAreRefusedWithTheFieldNamed) {
  struct Row {
    const char* name;
    Json body;
    const char* message;
  };
  // The numbers lie just outside the range where possible, such as 29 for a minimum of 30. A JSON
  // true does not pass as 1, and null has its own message. In the last row both errors are joined
  // in one message.
  const Row rows[] = {
      {"interval 0", {{"comment_check_interval", 0}}, "评论检查间隔（秒）（standby.comment_check_interval）超出允许范围 30–600：0"},
      {"interval above", {{"comment_check_interval", 601}}, "评论检查间隔（秒）（standby.comment_check_interval）超出允许范围 30–600：601"},
      {"replies 0", {{"max_replies_per_check", 0}}, "每次最大回复数（standby.max_replies_per_check）超出允许范围 1–10：0"},
      {"replies above", {{"max_replies_per_check", 11}}, "每次最大回复数（standby.max_replies_per_check）超出允许范围 1–10：11"},
      {"cooldown below", {{"reply_cooldown_seconds", 29}}, "回复冷却时间（秒）（standby.reply_cooldown_seconds）超出允许范围 30–3600：29"},
      {"length above", {{"summary_max_length", 5000}}, "总结最大字数（standby.summary_max_length）超出允许范围 100–2000：5000"},
      {"a fraction", {{"comment_check_interval", 60.5}}, "评论检查间隔（秒）（standby.comment_check_interval）必须是整数（允许范围 30–600）"},
      {"a word", {{"max_replies_per_check", "abc"}}, "每次最大回复数（standby.max_replies_per_check）必须是整数（允许范围 1–10）"},
      {"a switch", {{"reply_cooldown_seconds", true}}, "回复冷却时间（秒）（standby.reply_cooldown_seconds）必须是整数（允许范围 30–3600）"},
      {"two at once, beside a good one",
       {{"custom_prompt", "x"}, {"comment_check_interval", -5}, {"summary_max_length", nullptr}},
       "评论检查间隔（秒）（standby.comment_check_interval）超出允许范围 30–600：-5；"
       "总结最大字数（standby.summary_max_length）不能为空（允许范围 100–2000）"},
  };
  // Each value sits on an end of its range, so both bounds are inclusive, and 100.0 passes as a
  // whole number where 60.5 does not. This save also creates the file that the refusals are
  // compared with.
  const Json good = save("/api/standby/config", "/api/standby/status",
                         {{"comment_check_interval", 30}, {"max_replies_per_check", "10"},
                          {"reply_cooldown_seconds", 3600}, {"summary_max_length", 100.0}})["config"];
  EXPECT_EQ(good["comment_check_interval"], 30);
  EXPECT_EQ(good["max_replies_per_check"], 10) << "a number sent as text is stored as the number";
  EXPECT_EQ(good["reply_cooldown_seconds"], 3600);
  EXPECT_EQ(good["summary_max_length"], 100);
  const std::string stored = test::read_file(data / "standby_config.json");
  for (const Row& row : rows) {
    // Both routes get every row. A refused start must leave the file as it was and also start no
    // child; in the last row the valid prompt must not be stored either.
    for (const char* route : {"/api/standby/config", "/api/standby/start"}) {
      SCOPED_TRACE(std::string(row.name) + " " + route);
      int status = 0;
      const Json r = save(route, "/api/standby/status", row.body, &status);
      EXPECT_EQ(status, 400);
      EXPECT_EQ(r, (Json{{"ok", false}, {"message", row.message}}));
      EXPECT_EQ(test::read_file(data / "standby_config.json"), stored);
      EXPECT_EQ(get("/api/standby/status")["running"], false);
    }
  }
}

TEST_F(ChildRoutes, BotRoutesParseTheModeReportTheChildsIdAndTimeTheRestart) {
  // Each bot start records its mode and its process id (kept by exec).
  test::write_stand_in(dir.path(), {{"--bot", "echo \"${BILI_AUTO_START_MODE:-none}\" >> \"$DIR/modes\"\necho $$ > \"$DIR/bot.pid\"\nexec sleep 30"},
                                    {"--monitor", "exec sleep 30"},
                                    {"--standby", "exec sleep 30"}});
  // The login check refuses the start, yet the answer still names the mode it understood.
  Json r = post("/api/bot/start", {{"mode", "smart"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "B站尚未完成登录。请在“B站登录”扫码并在手机确认后，再启动机器人。");
  EXPECT_EQ(r["mode"], "smart");
  EXPECT_EQ(get("/api/info")["bot_pid"], nullptr);
  test::save_complete_cookies(data);

  struct Row {
    const char* name;
    Json body;
    const char* mode;
  };
  // Only "smart", after trimming and lowering the case, selects that mode; anything else falls
  // back to "current" without an error.
  const Row rows[] = {{"smart, any case and blanks", {{"mode", " SMART "}}, "smart"},
                      {"current", {{"mode", "current"}}, "current"},
                      {"unknown", {{"mode", "fast"}}, "current"},
                      {"not a text", {{"mode", 1}}, "current"},
                      {"absent", Json::object(), "current"}};
  std::vector<std::string> modes;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the previous round's id, so the one read below can only come from the child started
    // in this round.
    std::filesystem::remove(dir / "bot.pid");
    r = post("/api/bot/start", row.body);
    EXPECT_EQ(r, (Json{{"ok", true}, {"message", "机器人已启动"}, {"mode", row.mode}}));
    modes.push_back(row.mode);
    const long long pid = test::read_pid_file(dir / "bot.pid");
    Json info = get("/api/info");
    EXPECT_EQ(info["bot_running"], true);
    EXPECT_EQ(info["bot_pid"], pid) << "the id of the running child";
    EXPECT_TRUE(test::pid_exists(pid));
    // A second start must not launch another child; one that did would append an extra line to the
    // modes file and fail the comparison after the loop.
    EXPECT_EQ(post("/api/bot/start", row.body)["message"], "机器人已在运行");
    EXPECT_EQ(post("/api/bot/stop", Json::object()), (Json{{"ok", true}, {"message", "已停止"}}));
    EXPECT_TRUE(test::eventually([&] { return !test::pid_exists(pid); }));
    info = get("/api/info");
    EXPECT_EQ(info["bot_running"], false);
    EXPECT_EQ(info["bot_pid"], nullptr);
  }
  std::vector<std::string> recorded;
  for (const auto& m : utils::split(test::read_file(dir / "modes"), "\n")) {
    if (!m.empty()) recorded.emplace_back(m);
  }
  EXPECT_EQ(recorded, modes) << "the child ran in the mode answered";
  // Stopping a stopped bot counts as success, whereas the monitor's stop route answers ok false in
  // that case.
  EXPECT_EQ(post("/api/bot/stop", Json::object()), (Json{{"ok", true}, {"message", "机器人已处于停止状态"}}));

  // A restart of a stopped bot starts it; of a running one, stops it first and starts a new child.
  std::filesystem::remove(dir / "bot.pid");
  r = post("/api/bot/restart", {{"mode", "smart"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "机器人原本没有运行，已直接启动");
  EXPECT_EQ(r["mode"], "smart");
  const long long first = test::read_pid_file(dir / "bot.pid");
  std::filesystem::remove(dir / "bot.pid");
  const auto before_restart = std::chrono::steady_clock::now();
  r = post("/api/bot/restart", Json::object());
  const double around_restart = std::chrono::duration<double>(std::chrono::steady_clock::now() - before_restart).count();
  EXPECT_EQ(r["mode"], "current");
  EXPECT_EQ(r["message"], "机器人已重启");
  ASSERT_TRUE(r["elapsed"].is_number()) << r;
  // The stop's half-second wait (scaled here) lies inside the time the restart reports, and that
  // time, in seconds, inside the time the request took.
  EXPECT_GE(r["elapsed"].get<double>(), 0.005);
  // Rounding to milliseconds can raise the reported time by up to half a millisecond, for example
  // 0.0126 to 0.013, hence the 0.0005 allowed on top.
  EXPECT_LE(r["elapsed"].get<double>(), around_restart + 0.0005) << "rounded to milliseconds";
  const long long second = test::read_pid_file(dir / "bot.pid");
  EXPECT_NE(second, first);
  EXPECT_TRUE(test::eventually([&] { return !test::pid_exists(first); }));
  EXPECT_EQ(get("/api/info")["bot_pid"], second);
}

// The dashboard and the mood view show the energy the running agent wrote to its runtime state, as
// it falls; not what an earlier run left there, and none once no agent runs.
TEST_F(ChildRoutes, TheEnergyShownIsTheRunningAgentsOwn) {
  test::save_complete_cookies(data);
  test::write_file(data / "bot_runtime_state.json", R"({"energy": 100, "pid": 1})");
  // Writes its energy (as the agent does: the whole state, its process id with it) when told to.
  std::string bot = "echo $$ > \"$DIR/bot.pid\"\n";
  // The script waits for the file go76, writes energy 76, then does the same for go61, so the test
  // sets the pace. The state is written to a temporary file and renamed, so that the panel cannot
  // read half of it.
  for (const char* energy : {"76", "61"}) {
    bot += std::string("while [ ! -e \"$DIR/go") + energy + "\" ]; do sleep 0.01; done\n" +
           "printf '{\"energy\": " + energy + ", \"pid\": %s}' $$ > \"$DIR/Data/state.tmp\"\n" +
           "mv \"$DIR/Data/state.tmp\" \"$DIR/Data/bot_runtime_state.json\"\n";
  }
  test::write_stand_in(dir.path(), {{"--bot", bot + "exec sleep 30"}});
  // Checks that both views agree before returning the pair, so each use below covers the two
  // routes.
  auto shown = [&] {
    const Json status = get("/api/mood/status");
    const Json dashboard = get("/api/info")["mood"];
    EXPECT_EQ(dashboard, Json({{"mood", status["current_mood"]}, {"energy", status["energy"]}, {"agent_running", status["agent_running"]}}));
    return std::pair{dashboard["agent_running"], dashboard["energy"]};
  };
  EXPECT_EQ(shown(), std::pair(Json(false), Json(nullptr)));

  ASSERT_EQ(post("/api/bot/start", Json::object())["ok"], true);
  const long long pid = test::read_pid_file(dir / "bot.pid");
  // The file left over holds energy 100 under process id 1, which is not the child's id, so the
  // energy stays null although an agent is running.
  EXPECT_EQ(shown(), std::pair(Json(true), Json(nullptr))) << "the state is an earlier run's";
  for (int energy : {76, 61}) {
    test::write_file(dir / ("go" + std::to_string(energy)), "");
    // The comma in the searched text ends the number, so the match is on the whole value. Waiting
    // for it here keeps the next request from being made before the child has written.
    ASSERT_TRUE(test::eventually([&] { return test::read_file(data / "bot_runtime_state.json").find("\"energy\": " + std::to_string(energy) + ",") != std::string::npos; }));
    EXPECT_EQ(shown(), std::pair(Json(true), Json(energy)));
  }
  EXPECT_EQ(post("/api/bot/stop", Json::object())["ok"], true);
  EXPECT_TRUE(test::eventually([&] { return !test::pid_exists(pid); }));
  // The file still holds 61 with the stopped child's id, so null shows that a stored value is not
  // enough.
  EXPECT_EQ(shown(), std::pair(Json(false), Json(nullptr)));
}

TEST_F(ChildRoutes, MonitorRoutesRefuseWithoutLoginOrBesideTheBotAndStopOnce) {
  test::write_stand_in(dir.path(), {{"--bot", "exec sleep 30"}, {"--monitor", "exec sleep 30"}, {"--standby", "exec sleep 30"}});
  EXPECT_EQ(post("/api/monitor/start", Json::object()),
            (Json{{"ok", false}, {"message", "B站尚未完成登录，请先扫码登录后再启动监听"}}));
  EXPECT_EQ(post("/api/monitor/stop", Json::object()), (Json{{"ok", false}, {"message", "监听未在运行"}}));
  test::save_complete_cookies(data);
  // The monitor is refused while the bot runs, and the same request succeeds once the bot is
  // stopped.
  ASSERT_EQ(post("/api/bot/start", Json::object())["ok"], true);
  EXPECT_EQ(post("/api/monitor/start", Json::object()), (Json{{"ok", false}, {"message", "机器人主进程运行中，请先停止"}}));
  ASSERT_EQ(post("/api/bot/stop", Json::object())["ok"], true);

  EXPECT_EQ(post("/api/monitor/start", Json::object()), (Json{{"ok", true}, {"message", "实时监听已启动"}}));
  EXPECT_EQ(get("/api/monitor/status")["running"], true);
  EXPECT_EQ(post("/api/monitor/start", Json::object()), (Json{{"ok", false}, {"message", "监听已在运行"}}));
  EXPECT_EQ(post("/api/monitor/stop", Json::object()), (Json{{"ok", true}, {"message", "已停止"}}));
  EXPECT_EQ(get("/api/monitor/status")["running"], false);
  // Stopping twice is refused the second time, as it was before the first start.
  EXPECT_EQ(post("/api/monitor/stop", Json::object())["message"], "监听未在运行");
}

TEST_F(ChildRoutes, StandbyOutputShowsTheLastEightyLines) {
  test::write_stand_in(dir.path(), {{"--standby", "i=1\nwhile [ $i -le 85 ]; do echo \"待机第$i行\"; i=$((i+1)); done\nexec sleep 30"}});
  EXPECT_EQ(get("/api/standby/output"), (Json{{"output", "等待输出..."}}));
  ASSERT_EQ(post("/api/standby/start", Json::object())["ok"], true);
  // The child writes in its own time, so the test waits for the last line before counting.
  ASSERT_TRUE(test::eventually([&] { return get("/api/standby/output")["output"].get<std::string>().ends_with("待机第85行"); }));
  const auto lines = utils::split(get("/api/standby/output")["output"].get<std::string>(), "\n");
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_EQ(lines.front(), "待机第6行");
  post("/api/standby/stop", Json::object());
}

TEST_F(ChildRoutes, AnUnknownTaskIsNotFound) {
  // get() expects status 200, so an unknown id is reported in the body and not as an HTTP error.
  EXPECT_EQ(get("/api/action/task?id=0123"), (Json{{"status", "notfound"}}));
}

}  // namespace
}  // namespace mirawen::web_panel

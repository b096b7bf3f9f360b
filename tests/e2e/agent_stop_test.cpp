// Stops of a running agent from outside. The panel owns the agent, monitor and standby it starts:
// however the panel ends short of SIGKILL (SIGTERM, Ctrl+C, SIGHUP, SIGQUIT, its terminal closed),
// it ends that child too. A panel started beside an agent that it did not start (one started by hand
// or from the console) shows it running, with who started it and since when, and its stop button
// stops it. However it is stopped, the agent logs the stop once, at info level, as the stop it is:
// no error, no warning, no cancellation text of the library.
//
// The stop always lands while the agent waits for the site's conversation list, as when the
// site answers slowly: the private-message check is under way and must take the stop for no failure.

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "e2e/program.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_site_comments.hpp"
#include "support/fake_site_mentions.hpp"
#include "support/fake_site_messages.hpp"
#include "utils/process.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <mutex>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStopLine = "收到停止请求，机器人已停止；留待下次启动：";

// The lines from the first one that holds `from` on (all of them when `from` is empty).
std::vector<std::string> lines_from(const std::string& text, const std::string& from) {
  std::vector<std::string> lines = utils::split(text, "\n");
  if (from.empty()) return lines;
  auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(from) != std::string::npos; });
  return {at, lines.end()};
}

// What the stop left in `lines`: one info line for it, and nothing that calls it a failure.
void expect_one_quiet_stop(const std::vector<std::string>& lines, const std::string& all) {
  std::size_t stop_lines = 0;
  for (const std::string& line : lines) {
    if (line.find(kStopLine) != std::string::npos) {
      ++stop_lines;
      EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
    }
    for (const char* failure : {"[ERROR]", "[WARN]", "[ERR]", "异常", "Operation canceled", "co_await", "[system:"}) {
      EXPECT_EQ(line.find(failure), std::string::npos) << line << "\n---\n" << all;
    }
  }
  EXPECT_EQ(stop_lines, 1u) << all;
}

class AgentStops : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    site.route("GET", FakeMessageSite::kSessionsPath, [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++conversation_reads;
      changed.notify_all();
      changed.wait_for(lock, 5s, [this] { return released; });
      res.set_content(FakeSite::envelope(0, "0", {{"session_list", Json::array()}, {"has_more", 0}}), "application/json");
    });
    // The panel starts an agent only with a login it takes for complete.
    Json cookies = Json::parse(read_file(core::COOKIE_FILE()));
    cookies["bili_jct"] = "jct0123456789";
    utils::atomic_write_file(core::COOKIE_FILE(), cookies.dump(2), true);
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    BrainTest::TearDown();
  }

  // True once the running agent waits for the conversation list, holding the lock.
  bool agent_waits_on_the_site() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 180s, [this] { return conversation_reads > 0; }) && fs::exists(core::BOT_LOCK_FILE());
  }
  long long lock_owner() { return std::stoll(read_file(core::BOT_LOCK_FILE())); }

  // A panel, in `terminal` when one is given, with the test logged in to it.
  std::unique_ptr<Program> start_panel(const Terminal* terminal = nullptr) {
    const std::vector<std::string> args = {"--serve"};
    const EnvChanges env = {{"WEB_PORT", std::to_string(port)},
                            {"WEB_HOST", std::nullopt},
                            {"BILI_TRAY_DISABLED", "1"},
                            {"BILI_BOT_AUTO_START", std::nullopt},
                            {"BILI_AUTO_START", std::nullopt},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt}};
    auto panel = terminal ? std::make_unique<Program>(args, env, out.path(), *terminal)
                          : std::make_unique<Program>(args, env, out.path());
    if (!wait_until([&] { return utils::is_our_panel(port, 1.0); }, 60s)) return nullptr;
    cookie.clear();
    call("POST", "/api/disclaimer/confirm", {{"agree", "我同意"}});
    const Json account = {{"username", "alice"}, {"password", "pass1234"}};
    // The account exists from the second panel on.
    if (call("POST", "/api/auth/setup", account)["ok"] != true && call("POST", "/api/auth/login", account)["ok"] != true) {
      return nullptr;
    }
    return panel;
  }
  Json call(const char* method, const char* path, const Json& body = Json::object()) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120);
    const httplib::Headers headers = cookie.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie}};
    auto r = std::string(method) == "GET" ? client.Get(path, headers) : client.Post(path, headers, body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      cookie = r->get_header_value("Set-Cookie");
      cookie = cookie.substr(0, cookie.find(';'));
    }
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  std::string panel_log() {
    const fs::path file = core::DATA_DIR() / "web_bot_runtime.log";
    return fs::exists(file) ? read_file(file) : std::string();
  }

  // The other channels of the check answer as the site does, so that nothing but the stop is heard.
  FakeAccountComments comments{site};
  FakeMentionSite mentions{site};
  std::mutex mutex;
  std::condition_variable changed;
  int conversation_reads = 0;
  bool released = false;
  TempDir out;
  const int port = free_port();
  std::string cookie;
};

// The end of the panel, however it comes short of SIGKILL, stops the child it started first, as
// the child's stop button does: the child ends and frees the lock; the agent ends by itself, never
// killed, and logs its stop once as the stop it is.
TEST_F(AgentStops, EveryEndOfThePanelShortOfSigkillEndsTheChildItStarted) {
  enum class Child { kAgent, kMonitor, kStandby };
  struct Row {
    const char* name;
    int signal;  // 0: the panel's terminal is closed
    Child child;
  };
  const Row rows[] = {
      {"SIGTERM", SIGTERM, Child::kAgent},
      {"Ctrl+C", SIGINT, Child::kAgent},
      {"SIGHUP", SIGHUP, Child::kAgent},
      {"SIGQUIT", SIGQUIT, Child::kAgent},
      {"its terminal closed", 0, Child::kAgent},
      {"SIGHUP, the monitor", SIGHUP, Child::kMonitor},
      {"its terminal closed, the monitor", 0, Child::kMonitor},
      {"SIGHUP, standby", SIGHUP, Child::kStandby},
      {"SIGQUIT, standby", SIGQUIT, Child::kStandby},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mutex);
      conversation_reads = 0;
    }
    const int mention_reads = mentions.reads();
    fs::remove(core::DATA_DIR() / "web_bot_runtime.log");
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    auto panel = start_panel(row.signal == 0 ? &terminal : nullptr);
    ASSERT_TRUE(panel) << panel_log();
    const char* start = row.child == Child::kAgent ? "/api/bot/start" : row.child == Child::kMonitor ? "/api/monitor/start" : "/api/standby/start";
    const Json started = call("POST", start);
    ASSERT_EQ(started["ok"], true) << started;
    // At work, holding the lock: standby reads the @ notifications, the others the conversations.
    if (row.child == Child::kStandby) {
      ASSERT_TRUE(wait_until([&] { return mentions.reads() > mention_reads && fs::exists(core::BOT_LOCK_FILE()); }, 60s))
          << panel_log();
    } else {
      ASSERT_TRUE(agent_waits_on_the_site()) << panel_log();
    }
    const long long child = lock_owner();
    ASSERT_TRUE(utils::process_runs(child));

    if (row.signal == 0) {
      terminal.close();
    } else {
      panel->signal(row.signal);
    }
    ASSERT_EQ(panel->wait(60s), 0) << panel_log();
    EXPECT_FALSE(utils::process_runs(child)) << "the child outlived its panel\n" << panel_log();
    EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE())) << panel_log();
    const std::string log = panel_log();
    const char* name = row.child == Child::kAgent ? "机器人" : row.child == Child::kMonitor ? "实时监听" : "待机模式";
    EXPECT_NE(log.find(std::string("[Web] 面板正在关闭，停止本面板启动的") + name), std::string::npos) << log;
    if (row.child == Child::kAgent) {
      expect_one_quiet_stop(lines_from(log, "面板正在关闭"), log);
      EXPECT_EQ(log.find("尝试 kill"), std::string::npos) << "the agent ended by itself\n" << log;
    }
  }
}

// A panel killed outright cannot stop its children: they run on, and the next panel shows each as
// running, as started by the killed panel, and its stop button stops it.
TEST_F(AgentStops, ThePanelAfterAKilledOneShowsAndStopsTheChildItLeft) {
  struct Row {
    const char* name;
    const char* start;
    const char* status;  // the route that shows it running
    const char* stop;
  };
  const Row rows[] = {
      {"the agent", "/api/bot/start", "/api/info", "/api/bot/stop"},
      {"the monitor", "/api/monitor/start", "/api/monitor/status", "/api/monitor/stop"},
      {"standby", "/api/standby/start", "/api/standby/status", "/api/standby/stop"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mutex);
      conversation_reads = 0;
    }
    const int mention_reads = mentions.reads();
    auto killed = start_panel();
    ASSERT_TRUE(killed) << panel_log();
    ASSERT_EQ(call("POST", row.start)["ok"], true);
    if (std::string_view(row.start) == "/api/standby/start") {
      ASSERT_TRUE(wait_until([&] { return mentions.reads() > mention_reads && fs::exists(core::BOT_LOCK_FILE()); }, 60s))
          << panel_log();
    } else {
      ASSERT_TRUE(agent_waits_on_the_site()) << panel_log();
    }
    const long long child = lock_owner();
    killed->signal(SIGKILL);
    ASSERT_TRUE(killed->wait(20s).has_value());
    ASSERT_TRUE(utils::process_runs(child));

    auto panel = start_panel();
    ASSERT_TRUE(panel) << panel_log();
    const Json status = call("GET", row.status);
    if (std::string_view(row.status) == "/api/info") {
      EXPECT_EQ(status["bot_running"], true) << status;
      EXPECT_EQ(status["bot_pid"], child) << status;
      EXPECT_EQ(status["bot_started_by"], "网页面板（PID " + std::to_string(killed->pid()) + "）") << status;
    } else {
      EXPECT_EQ(status["running"], true) << status;
      EXPECT_EQ(status["external_pid"], child) << status;
    }
    EXPECT_EQ(call("POST", row.stop), (Json{{"ok", true}, {"message", "已停止"}})) << panel_log();
    EXPECT_TRUE(wait_until([&] { return !utils::process_runs(child); }, 30s)) << panel_log();
    EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE())) << panel_log();

    panel->signal(SIGTERM);
    EXPECT_EQ(panel->wait(60s), 0);
  }
}

// An agent started by hand or from the console, then a panel: the panel shows it as the running
// agent, with who started it and since when, and its stop button ends it as the stop it is.
TEST_F(AgentStops, APanelStartedBesideARunningAgentShowsItAndItsStopButtonStopsIt) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
    const char* who;
  };
  const Row rows[] = {
      {"by hand", {"--bot"}, {{"BILI_AUTO_START", "1"}}, "命令行"},
      {"from the console", {"--console"}, {{"BILI_AUTO_START", "1"}, {"BILI_DISCLAIMER_SKIP", "1"}}, "控制台"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mutex);
      conversation_reads = 0;
    }
    fs::remove(core::DATA_DIR() / "web_bot_runtime.log");
    Program agent(row.args, row.env, out.path());
    ASSERT_TRUE(agent_waits_on_the_site()) << agent.out() << agent.err();
    ASSERT_EQ(lock_owner(), agent.pid());

    auto panel = start_panel();
    ASSERT_TRUE(panel) << panel_log();
    Json info = call("GET", "/api/info");
    EXPECT_EQ(info["bot_running"], true) << info;
    EXPECT_EQ(info["bot_external"], true) << info;
    EXPECT_EQ(info["bot_pid"], agent.pid()) << info;
    EXPECT_EQ(info["bot_started_by"], row.who) << info;
    EXPECT_TRUE(info["bot_start_time"].is_string()) << info;
    EXPECT_EQ(call("GET", "/api/bot/output")["running"], true);

    const std::size_t out_before = agent.out().size(), err_before = agent.err().size();
    EXPECT_EQ(call("POST", "/api/bot/stop"), (Json{{"ok", true}, {"message", "已停止"}})) << panel_log();
    EXPECT_EQ(agent.wait(10s), 0) << agent.out() << agent.err();
    EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE()));
    const std::string printed = agent.out().substr(out_before) + agent.err().substr(err_before);
    expect_one_quiet_stop(lines_from(printed, ""), agent.out() + agent.err());
    EXPECT_EQ(call("GET", "/api/info")["bot_running"], false);

    panel->signal(SIGTERM);
    EXPECT_EQ(panel->wait(60s), 0);
  }
}

TEST_F(AgentStops, SigtermToAConsoleAgentIsLoggedOnceAsTheStopItIs) {
  Program agent({"--console"}, {{"BILI_AUTO_START", "1"}, {"BILI_DISCLAIMER_SKIP", "1"}}, out.path());
  ASSERT_TRUE(agent_waits_on_the_site()) << agent.out() << agent.err();
  const std::size_t out_before = agent.out().size(), err_before = agent.err().size();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.out() << agent.err();
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE()));
  expect_one_quiet_stop(lines_from(agent.out().substr(out_before) + agent.err().substr(err_before), ""),
                        agent.out() + agent.err());
}

}  // namespace
}  // namespace mirawen::test

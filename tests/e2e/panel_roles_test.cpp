// The program's roles from outside: the panel (`--serve`), the desktop launcher (no flag) and the
// role switch, each started as the built executable with a user-data folder of its own.

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"
#include "utils/desktop_notifications.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class PanelRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    // The browser opener records the address it was asked to open.
    write_file(dir / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + (dir / "opened.txt").string() + "'\n");
    ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  }

  EnvChanges env(int port) const {
    const char* path = std::getenv("PATH");
    return {{"BILI_USER_DATA_DIR", (dir / "root").string()},
            {"WEB_PORT", std::to_string(port)},
            {"WEB_HOST", std::nullopt},
            {"BILI_AI_API_KEY", std::nullopt},
            {"BILI_TRAY_DISABLED", "1"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  std::unique_ptr<Program> start(const std::vector<std::string>& args, int port, const Terminal* terminal = nullptr) {
    return terminal ? std::make_unique<Program>(args, env(port), dir.path(), *terminal)
                    : std::make_unique<Program>(args, env(port), dir.path());
  }
  static bool answers(int port) { return utils::is_our_panel(port, 1.0); }
  // A free launcher port and those right above it, held in `held` as `listening` says: listening (a
  // foreign program), or only bound, which a probe sees as free yet nobody else can bind, as with a
  // port another program takes between a probe and a bind. The first of them.
  static int hold_ports(const std::vector<bool>& listening, std::vector<std::unique_ptr<ForeignListener>>& held) {
    for (int tries = 0; tries < 20; ++tries) {
      const int port = free_launcher_port();
      if (port + static_cast<int>(listening.size()) > 65535) continue;
      held.clear();
      for (std::size_t i = 0; i < listening.size(); ++i) {
        held.push_back(std::make_unique<ForeignListener>(port + static_cast<int>(i), listening[i]));
        if (!held.back()->ok()) break;
      }
      if (held.size() == listening.size() && held.back()->ok()) return port;
    }
    held.clear();
    return 0;
  }
  // The port written right after `text` in `out`; 0 when `text` is not there.
  static int port_after(const std::string& out, const std::string& text) {
    const std::size_t at = out.find(text);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + text.size());
  }
  std::string opened() const { return fs::exists(dir / "opened.txt") ? read_file(dir / "opened.txt") : ""; }

  TempDir dir;
};

TEST_F(PanelRoles, ASecondPanelOnTheSamePortReportsTheFirstAndFails) {
  int port = free_port();
  auto first = start({"--serve"}, port);
  ASSERT_TRUE(wait_until([&] { return answers(port); }, 20s)) << first->out() << first->err();
  EXPECT_NE(first->out().find("本地: http://127.0.0.1:" + std::to_string(port)), std::string::npos) << first->out();

  // It serves nothing, so it must not end as a panel that started would: `make run` would report
  // success for a panel it did not start.
  auto second = start({"--serve"}, port);
  EXPECT_EQ(second->wait(20s), 1);
  EXPECT_NE(second->err().find("[Web] 网页端已在运行: http://127.0.0.1:" + std::to_string(port) + "（进程 " +
                               std::to_string(first->pid()) + "），本次未启动新的面板"),
            std::string::npos)
      << second->out() << second->err();
  EXPECT_TRUE(answers(port));

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(20s), 0);
  EXPECT_FALSE(utils::is_port_open(port));
}

TEST_F(PanelRoles, AForeignListenerMovesThePanelToTheNextFreePort) {
  // The next port looks free to a probe but cannot be bound: the panel moves on past it.
  std::vector<std::unique_ptr<ForeignListener>> held;
  const int port = hold_ports({true, false}, held);
  ASSERT_NE(port, 0);
  auto panel = start({"--serve"}, port);
  // Other programs may hold the ports above meanwhile: the panel names the one it moved to.
  const std::string moved = "[Web] 端口 " + std::to_string(port) + " 已被其他程序占用，自动改用 ";
  ASSERT_TRUE(wait_until([&] { return panel->out().find("本地: http://127.0.0.1:") != std::string::npos; }, 20s))
      << panel->out() << panel->err();
  const std::string out = panel->out();
  const int fallback = port_after(out, moved);
  ASSERT_NE(fallback, 0) << out;
  EXPECT_GT(fallback, port + 1);
  EXPECT_NE(out.find(moved + std::to_string(fallback) + "。"), std::string::npos) << out;
  EXPECT_NE(out.find("本地: http://127.0.0.1:" + std::to_string(fallback)), std::string::npos) << out;
  EXPECT_TRUE(wait_until([&] { return answers(fallback); }, 20s)) << panel->out() << panel->err();
}

TEST_F(PanelRoles, TheSecretAndALoggedInSessionSurviveARestart) {
  int port = free_port();
  auto panel = start({"--serve"}, port);
  ASSERT_TRUE(wait_until([&] { return answers(port); }, 20s)) << panel->err();

  httplib::Client client("127.0.0.1", port);
  // The account set-up hashes the password and the recovery code: beyond the client's default 5 s
  // in the sanitizer build on a busy machine.
  client.set_read_timeout(60);
  auto confirm = client.Post("/api/disclaimer/confirm", R"({"agree":"我同意"})", "application/json");
  ASSERT_TRUE(confirm && confirm->has_header("Set-Cookie"));
  std::string cookie = confirm->get_header_value("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  auto setup = client.Post("/api/auth/setup", {{"Cookie", cookie}}, R"({"username":"alice","password":"pass1234"})",
                           "application/json");
  ASSERT_TRUE(setup);
  if (setup->has_header("Set-Cookie")) {
    cookie = setup->get_header_value("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
  }
  auto status = [&] {
    auto r = httplib::Client("127.0.0.1", port).Get("/api/auth/status", {{"Cookie", cookie}});
    return r ? Json::parse(r->body).value("authenticated", false) : false;
  };
  ASSERT_TRUE(status());
  const fs::path secret_file = dir / "root" / "Data" / ".web_secret_key";
  const std::string secret = read_file(secret_file);
  EXPECT_EQ(secret.size(), 48u);
  struct stat st {};
  ASSERT_EQ(::stat(secret_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  panel->signal(SIGTERM);
  ASSERT_EQ(panel->wait(20s), 0);
  auto again = start({"--serve"}, port);
  ASSERT_TRUE(wait_until([&] { return answers(port); }, 20s)) << again->err();
  EXPECT_TRUE(status());
  EXPECT_EQ(read_file(secret_file), secret);
  EXPECT_NE(again->out().find("[Account] 忘记账号或密码时，请查看: "), std::string::npos) << again->out();
}

TEST_F(PanelRoles, TheLauncherMovesPastAForeignPortAndASecondLauncherReportsItsPanelAndEnds) {
  int port = free_launcher_port();
  ForeignListener foreign(port);
  ASSERT_TRUE(foreign.ok());
  auto launcher = start({}, port);
  // Other programs may hold the ports above meanwhile: the launcher names the one it moved to.
  const std::string moved = "[Mirawen] 端口 " + std::to_string(port) + " 已被其他程序占用，自动改用 ";
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }, 30s)) << launcher->out() << launcher->err();
  const int fallback = port_after(launcher->out(), moved);
  ASSERT_NE(fallback, 0) << launcher->out() << launcher->err();
  EXPECT_GT(fallback, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(fallback);
  EXPECT_EQ(opened(), url + "\n");
  EXPECT_TRUE(answers(fallback));
  EXPECT_FALSE(launcher->wait(0ms)) << "without a desktop it keeps the panel it started";

  // Without a desktop a second launcher has nothing to keep: it opens and names the running panel.
  auto second = start({}, port);
  EXPECT_EQ(second->wait(30s), 0) << second->out() << second->err();
  EXPECT_NE(second->out().find("[Mirawen] Web 面板已在运行: " + url + "\n"), std::string::npos) << second->out();
  EXPECT_EQ(opened(), url + "\n" + url + "\n");

  launcher->signal(SIGTERM);
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
  EXPECT_TRUE(wait_until([&] { return !utils::is_port_open(fallback); }, 10s)) << "the panel child is stopped";
}

// A port the launcher sees free may be taken before its panel binds it; a port that is only bound
// stands for that moment without a race. Past a foreign port the panel binds its way on by itself;
// on the preferred port itself the panel cannot listen and the launcher starts one on the next port.
// Either way the launcher keeps a running panel and reports and opens the port that panel took.
TEST_F(PanelRoles, TheLauncherReportsThePortItsPanelTookWhenAPortSeenFreeIsTakenBeforeTheBind) {
  struct Row {
    const char* name;
    std::vector<bool> listening;  // of the ports held from the preferred one on
  };
  const Row rows[] = {
      {"the port after a foreign one", {true, false}},
      {"the preferred port", {false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<ForeignListener>> held;
    const int port = hold_ports(row.listening, held);
    ASSERT_NE(port, 0);
    fs::remove(dir / "opened.txt");
    auto launcher = start({}, port);
    ASSERT_TRUE(wait_until([&] { return !opened().empty() || launcher->wait(0ms); }, 60s))
        << launcher->out() << launcher->err();
    const int took = port_after(launcher->out(), "[Mirawen] 端口 " + std::to_string(port) + " 已被其他程序占用，自动改用 ");
    ASSERT_GE(took, port + static_cast<int>(row.listening.size())) << opened() << launcher->out() << launcher->err();
    EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(took) + "\n");
    EXPECT_TRUE(answers(took));
    EXPECT_FALSE(launcher->wait(0ms)) << "it keeps the panel it started";
    launcher->signal(SIGTERM);
    EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
    EXPECT_TRUE(wait_until([&] { return !utils::is_port_open(took); }, 10s)) << "the panel it reported was its own";
  }
}

TEST_F(PanelRoles, TheLauncherStartsItsPanelOpensTheBrowserRelaysNoticesAndStopsThePanelOnSigterm) {
  int port = free_launcher_port();
  auto launcher = start({}, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(wait_until([&] { return opened() == url + "\n"; }, 30s)) << launcher->err() << opened();
  EXPECT_TRUE(answers(port));
  EXPECT_FALSE(launcher->wait(0ms)) << "without a desktop it stays in the foreground";
  utils::enqueue(dir / "root" / "Data", "审核提醒", "有 1 条待审核操作");
  EXPECT_TRUE(wait_until([&] { return launcher->err().find("审核提醒: 有 1 条待审核操作") != std::string::npos; }, 10s))
      << launcher->err();

  launcher->signal(SIGTERM);
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->err();
  EXPECT_TRUE(wait_until([&] { return !utils::is_port_open(port); }, 10s)) << "the panel child is stopped";
}

// A launcher in a terminal is also ended by the terminal's keys and by closing it: each time it ends
// the panel it started, which would outlive it in a session of its own.
TEST_F(PanelRoles, TheLauncherEndsThePanelItStartedHoweverItIsAskedToEnd) {
  struct Row {
    const char* name;
    int signal;  // 0: its terminal is closed
  };
  const Row rows[] = {{"Ctrl+C", SIGINT}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}, {"its terminal closed", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    const int port = free_launcher_port();
    auto launcher = start({}, port, &terminal);
    ASSERT_TRUE(wait_until([&] { return answers(port); }, 60s)) << launcher->err();
    if (row.signal == 0) {
      terminal.close();
    } else {
      launcher->signal(row.signal);
    }
    EXPECT_EQ(launcher->wait(60s), 0) << launcher->err();
    EXPECT_TRUE(wait_until([&] { return !utils::is_port_open(port); }, 10s)) << "the panel child is stopped";
  }
}

// The wait for the panel is real time: a time scale that shortens the pauses between two looks
// does not shorten it, so a panel slower than a few dozen looks is still waited for.
TEST_F(PanelRoles, TheLauncherWaitsForItsPanelInRealTimeWhateverTheTimeScale) {
  int port = free_launcher_port();
  EnvChanges changes = env(port);
  changes.emplace_back("MIRAWEN_TIME_SCALE", "0.001");
  Program launcher({}, changes, dir.path());
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(wait_until([&] { return opened() == url + "\n" || launcher.wait(0ms); }, 60s)) << launcher.err();
  EXPECT_EQ(opened(), url + "\n") << launcher.err();
  EXPECT_EQ(launcher.err().find("面板未在"), std::string::npos) << launcher.err();
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait(20s), 0) << launcher.err();
}

// A test that fails midway ends its programs with what they started: the launcher's panel runs in a
// session of its own and would outlive a launcher that is killed outright.
TEST_F(PanelRoles, AProgramEndedByItsTestTakesThePanelItsLauncherStartedWithIt) {
  int port = free_launcher_port();
  auto launcher = start({}, port);
  ASSERT_TRUE(wait_until([&] { return answers(port); }, 60s)) << launcher->err();
  launcher.reset();
  EXPECT_TRUE(wait_until([&] { return !utils::is_port_open(port); }, 20s)) << "the launcher's panel still serves";
}

// The panel of an earlier start may have moved past a port that is free again by now.
TEST_F(PanelRoles, WithoutADesktopTheLauncherReusesARunningPanelLeavesItRunningAndEnds) {
  struct Row {
    const char* name;
    std::vector<bool> listening;  // of the ports held from the preferred one on while the panel starts
  };
  const Row rows[] = {
      {"on the preferred port", {}},
      {"past a foreign port and one free again", {true, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<ForeignListener>> held;
    const int port = row.listening.empty() ? free_launcher_port() : hold_ports(row.listening, held);
    ASSERT_NE(port, 0);
    fs::remove(dir / "opened.txt");
    auto panel = start({"--serve"}, port);
    ASSERT_TRUE(wait_until([&] { return port_after(panel->out(), "本地: http://127.0.0.1:") != 0; }, 20s))
        << panel->out() << panel->err();
    const int serves = port_after(panel->out(), "本地: http://127.0.0.1:");
    ASSERT_TRUE(wait_until([&] { return answers(serves); }, 20s)) << panel->err();
    if (!held.empty()) held.pop_back();  // the port that was only bound is free again
    auto launcher = start({}, port);
    EXPECT_EQ(launcher->wait(20s), 0) << launcher->out() << launcher->err();
    EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(serves) + "\n") << launcher->out();
    EXPECT_TRUE(answers(serves));
    panel->signal(SIGTERM);
    EXPECT_EQ(panel->wait(20s), 0);
  }
}

}  // namespace
}  // namespace mirawen::test

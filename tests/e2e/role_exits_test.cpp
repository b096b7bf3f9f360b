// The unattended roles from outside when they cannot do their job: no login, no model key, the
// agent's lock held, a failed QR login, a damaged cookie file. Each ends at once with status 1 and
// its reason on standard error; nothing waits for a person where none can be; the cookie file is
// read the one way by every role.

#include "e2e/program.hpp"
#include "support/fake_site.hpp"
#include "support/fake_site_comments.hpp"
#include "support/fake_site_login.hpp"
#include "support/fake_site_mentions.hpp"
#include "support/fake_site_messages.hpp"
#include "support/temp_dir.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>

namespace mirawen::test::role_exits_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kCookies = R"({"SESSDATA": "sess%2C0123456789", "bili_jct": "jct0123", "DedeUserID": "7"})";

std::vector<fs::path> files_in(const fs::path& folder, const std::string& prefix = "") {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

class RoleExits : public ::testing::Test {
 protected:
  EnvChanges env(const EnvChanges& extra = {}) const {
    EnvChanges all = {{"MIRAWEN_TIME_SCALE", "0.01"}};
    all.insert(all.end(), extra.begin(), extra.end());
    return role_environment(root, hosts, port, all);
  }
  // A model service that is configured; nothing reaches it while these tests look.
  void configure_model() const { write_unreached_model_settings(data, "sk-roles"); }

  TempDir dir;
  fs::path root = dir / "root";
  fs::path data = root / "Data";
  FakeSite site;
  const std::string hosts = site.host_map();
  int port = free_port();
};

TEST_F(RoleExits, AnUnattendedRunWithoutATerminalWaitsForNobodyAndSaysWhyOnStandardError) {
  LoginRoutes login;
  install_login_routes(site, login);
  const StopFirst stop_site(site);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
    bool model;
    std::vector<std::string> reasons;
  };
  const Row rows[] = {
      {"console without the disclaimer variable", {"--console"}, {{"BILI_AUTO_START", "1"}}, true,
       {"[ERROR] 无人值守运行（BILI_AUTO_START）无法在终端确认免责声明"}},
      {"console without a login", {"--console"}, {{"BILI_AUTO_START", "1"}, {"BILI_DISCLAIMER_SKIP", "1"}}, true,
       {"未登录B站：无人值守运行不能扫码登录", "登录失败，程序退出"}},
      {"bot without a login", {"--bot"}, {{"BILI_AUTO_START", "1"}}, true,
       {"未登录B站：无人值守运行不能扫码登录", "登录失败，程序退出"}},
      {"bot without a model key", {"--bot"}, {{"BILI_AUTO_START", "1"}}, false, {"[ERR] 请先配置API Key"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    site.clear_requests();
    if (row.model) configure_model();
    Program p(row.args, env(row.env), dir.path());
    const auto status = p.wait(60s);
    ASSERT_TRUE(status) << p.out() << p.err();
    EXPECT_EQ(*status, 1) << p.out() << p.err();
    for (const auto& reason : row.reasons) {
      EXPECT_EQ(occurrences(p.err(), reason), 1u) << reason << "\n" << p.err();
      EXPECT_EQ(p.out().find(reason), std::string::npos) << p.out();
    }
    EXPECT_EQ(p.out().find("请输入 '我同意' 以继续"), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("B站登录向导"), std::string::npos) << p.out();
    EXPECT_EQ(site.count(LoginRoutes::kWebGeneratePath), 0u) << "no QR code is asked for";
    EXPECT_FALSE(fs::exists(data / "bot.lock"));
  }
}

TEST_F(RoleExits, EachRoleThatCannotDoItsJobEndsWithOneAndItsReasonOnStandardError) {
  // A running program of ours whose id the agent's lock names: the lock counts as held, by a panel
  // at work of its own (a restore, a reset, queued agent work).
  auto holder = std::make_unique<Program>(std::vector<std::string>{"--serve"}, env(), dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 30s)) << holder->out() << holder->err();
  struct Row {
    const char* name;
    const char* role;
    bool model;
    bool login;
    bool lock_held;
    std::string reason;
  };
  const std::string restoring = "网页面板正在恢复备份、恢复出厂设置或执行排队任务（PID: " + std::to_string(holder->pid()) + "）";
  const Row rows[] = {
      {"monitor without a login", "--monitor", true, false, false, "[LOCK] 未登录B站，无法启动监听"},
      {"monitor with the lock held", "--monitor", true, true, true, "[LOCK] " + restoring + "，实时监听无法启动"},
      {"standby without a model key", "--standby", false, true, false, "[ERR] 请先配置API Key"},
      {"standby without a login", "--standby", true, false, false, "[ERR] 未登录B站，无法启动待机模式"},
      {"bot with the lock held", "--bot", true, true, true, "[LOCK] " + restoring + "，机器人无法启动"},
      {"standby with the lock held", "--standby", true, true, true, "[LOCK] " + restoring + "，待机模式无法启动"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(data / "config.json", ec);
    fs::remove(data / "bilibili_cookies.json", ec);
    fs::remove(data / "bot.lock", ec);
    if (row.model) configure_model();
    if (row.login) write_file(data / "bilibili_cookies.json", kCookies);
    if (row.lock_held) write_file(data / "bot.lock", std::to_string(holder->pid()));
    Program p({row.role}, env({{"BILI_AUTO_START", "1"}}), dir.path());
    const auto status = p.wait(60s);
    ASSERT_TRUE(status) << p.out() << p.err();
    EXPECT_EQ(*status, 1) << p.out() << p.err();
    EXPECT_EQ(occurrences(p.err(), row.reason), 1u) << p.err();
    EXPECT_EQ(p.out().find(row.reason), std::string::npos) << p.out();
    if (row.lock_held) EXPECT_EQ(read_file(data / "bot.lock"), std::to_string(holder->pid())) << "the owner's lock stays";
  }
  holder->signal(SIGTERM);
  EXPECT_TRUE(holder->wait(20s));
}

TEST_F(RoleExits, AFailedQrLoginOfTheBotEndsWithOneLineAndLeavesNoQrImage) {
  LoginRoutes login;
  login.set_web_polls({86038});  // the code expires before anybody scans it
  install_login_routes(site, login);
  const StopFirst stop_site(site);
  configure_model();
  // A person at a terminal may scan the code: the wizard runs.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string input = ::ptsname(terminal);
  Program bot({"--bot"}, env({{"BILI_AUTO_START", "1"}}), dir.path(), input);
  const auto status = bot.wait(60s);
  ::close(terminal);
  const std::string printed = bot.out() + bot.err();
  ASSERT_TRUE(status) << printed;
  EXPECT_EQ(*status, 1) << printed;
  EXPECT_EQ(site.count(LoginRoutes::kWebGeneratePath), 1u) << printed;
  EXPECT_NE(bot.out().find("二维码已过期，请重新运行"), std::string::npos) << printed;
  EXPECT_EQ(occurrences(printed, "登录失败，程序退出"), 1u) << printed;
  EXPECT_NE(bot.err().find("登录失败，程序退出"), std::string::npos) << bot.err();
  // The image holds the code's live login token.
  EXPECT_EQ(files_in(root / "qr_codes"), std::vector<fs::path>{}) << printed;
  EXPECT_FALSE(fs::exists(data / "bot.lock"));
}

TEST_F(RoleExits, EveryRoleSetsADamagedCookieFileAsideOnceAndWritesNothingIntoARejectedOne) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
    std::string cookies;
    bool damaged;  // set aside; otherwise rejected and left as it is
  };
  const std::string cut = R"({"SESSDATA": "sess%2C0123456789", "bili_j)";
  const std::string short_session = R"({"SESSDATA": "short", "DedeUserID": "7"})";
  const Row rows[] = {
      {"standby", {"--standby"}, {}, cut, true},
      {"monitor", {"--monitor"}, {}, cut, true},
      {"monitor, a list", {"--monitor"}, {}, "[1, 2]", true},
      {"unattended bot", {"--bot"}, {{"BILI_AUTO_START", "1"}}, cut, true},
      {"unattended console", {"--console"}, {{"BILI_AUTO_START", "1"}, {"BILI_DISCLAIMER_SKIP", "1"}}, cut, true},
      {"console menu", {"--console"}, {}, cut, true},
      {"panel", {"--serve"}, {}, cut, true},
      {"monitor, a session cookie too short", {"--monitor"}, {}, short_session, false},
      {"unattended bot, a session cookie too short", {"--bot"}, {{"BILI_AUTO_START", "1"}}, short_session, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    configure_model();
    write_file(data / "bilibili_cookies.json", row.cookies);
    Program p(row.args, env(row.env), dir.path());
    if (row.args[0] == "--serve") {
      ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 30s)) << p.out() << p.err();
      p.signal(SIGTERM);
    }
    ASSERT_TRUE(p.wait(60s)) << p.out() << p.err();
    const std::string printed = p.out() + p.err();
    const auto aside = files_in(data, "bilibili_cookies.json.corrupt-");
    if (row.damaged) {
      ASSERT_EQ(aside.size(), 1u) << printed;
      EXPECT_EQ(read_file(aside[0]), row.cookies);
      EXPECT_FALSE(fs::exists(data / "bilibili_cookies.json")) << printed;
      EXPECT_EQ(occurrences(printed, "，已另存为 "), 1u) << printed;
    } else {
      EXPECT_TRUE(aside.empty()) << printed;
      EXPECT_EQ(read_file(data / "bilibili_cookies.json"), row.cookies) << printed;
      EXPECT_NE(printed.find("SESSDATA格式错误，需要重新登录"), std::string::npos) << printed;
    }
  }
}

TEST_F(RoleExits, MonitorAndStandbyEndWithOneWhenTheSiteNoLongerTakesTheLogin) {
  struct Row {
    const char* name;
    const char* role;
    const char* expires_after;  // the login expires once a request carrying it went here
    const char* who;            // the role as its line names it
  };
  const Row rows[] = {
      {"monitor", "--monitor", "/x/msgfeed/at", "实时监听已停止"},
      {"standby", "--standby", "/x/web-interface/nav", "待机模式已停止"},
  };
  // The channels' routes: what the site answers a login it no longer takes is a code, not a 404.
  FakeAccountComments comments(site);
  FakeMentionSite mentions(site);
  FakeMessageSite messages(site);
  const StopFirst stop_site(site);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    configure_model();
    write_file(data / "bilibili_cookies.json", kCookies);
    site.clear_requests();
    site.expire_login_after(row.expires_after);
    Program p({row.role}, env(), dir.path());
    const auto status = p.wait(60s);
    ASSERT_TRUE(status) << p.out() << p.err();
    EXPECT_EQ(*status, 1) << p.out() << p.err();
    EXPECT_EQ(occurrences(p.err(), "登录已失效"), 1u) << p.err();
    EXPECT_NE(p.err().find(row.who), std::string::npos) << p.err();
    // One check confirmed it; nothing was written to the site after the first refusal.
    const auto refused = site.first_login_refusal();
    ASSERT_TRUE(refused) << p.out();
    const auto requests = site.requests();
    std::size_t checks = 0;
    for (std::size_t i = *refused + 1; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].method, "POST") << requests[i].path;
      checks += requests[i].path == "/x/web-interface/nav";
    }
    EXPECT_GE(checks, 1u);
    // The login stays in its file for the user to replace (the monitor adds a device id at its start).
    EXPECT_EQ(Json::parse(read_file(data / "bilibili_cookies.json"))["SESSDATA"], "sess%2C0123456789");
    EXPECT_FALSE(fs::exists(data / "bot.lock"));
  }
}

}  // namespace
}  // namespace mirawen::test::role_exits_test

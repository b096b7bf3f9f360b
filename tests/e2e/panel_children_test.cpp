// The panel's children from outside: a panel started with the bot auto-start runs this same
// executable in its --bot role and shows what the child prints.

#include "e2e/program.hpp"
#include "support/fake_site.hpp"
#include "support/temp_dir.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <csignal>
#include <cstdlib>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PanelChildren, TheAutoStartRunsTheBotRoleOfThisExecutableAndShowsItsOutput) {
  TempDir dir;
  FakeSite site;
  write_file(dir / "root" / "Data" / "bilibili_cookies.json",
             R"({"SESSDATA": "0123456789abcdef", "bili_jct": "0123456789abcdef", "DedeUserID": "42"})");
  // An unattended agent starts only with a model service configured.
  write_file(dir / "root" / "Data" / "config.json",
             R"({"api": {"unified_api_key": "sk-child", "unified_base_url": "http://127.0.0.1:9/v1", "model_brain": "m"}})");
  int port = free_port();
  Program panel({"--serve"},
                {{"BILI_USER_DATA_DIR", (dir / "root").string()},
                 {"WEB_PORT", std::to_string(port)},
                 {"BILI_TRAY_DISABLED", "1"},
                 {"BILI_BOT_AUTO_START", "1"},
                 {"BILI_BOT_AUTO_START_MODE", " SMART "},
                 {"MIRAWEN_TIME_SCALE", "1"},
                 // The agent in the bot child reaches a fake site, never the real one.
                 {"MIRAWEN_HOST_MAP", site.host_map()}},
                dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 20s)) << panel.out() << panel.err();
  // The bot child is the console entry of this executable: it reports its start mode, and the
  // agent in it takes the bot lock. The child outlives the panel, so the test ends it by the lock.
  EXPECT_TRUE(wait_until([&] { return panel.out().find("[AUTO] ") != std::string::npos; }, 20s)) << panel.out();
  EXPECT_TRUE(wait_until([&] { return panel.out().find("[AUTO-START] 以智能省token模式启动机器人...") != std::string::npos; },
                         20s))
      << panel.out();
  const fs::path lock = dir / "root" / "Data" / "bot.lock";
  EXPECT_TRUE(wait_until([&] { return fs::exists(lock) && !read_file(lock).empty(); }, 20s)) << panel.out();
  if (fs::exists(lock)) ::kill(std::stoi(read_file(lock)), SIGKILL);
  panel.signal(SIGTERM);
  EXPECT_EQ(panel.wait(20s), 0);
}

}  // namespace
}  // namespace mirawen::test

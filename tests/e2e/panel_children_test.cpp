// The panel's children from outside: a panel started with the bot auto-start runs this same
// executable in its --bot role and reports what became of it.

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PanelChildren, TheAutoStartRunsTheBotRoleOfThisExecutableAndReportsItsEnd) {
  TempDir dir;
  write_file(dir / "root" / "Data" / "bilibili_cookies.json",
             R"({"SESSDATA": "0123456789abcdef", "bili_jct": "0123456789abcdef", "DedeUserID": "42"})");
  int port = free_port();
  Program panel({"--serve"},
                {{"BILI_USER_DATA_DIR", (dir / "root").string()},
                 {"WEB_PORT", std::to_string(port)},
                 {"BILI_TRAY_DISABLED", "1"},
                 {"BILI_BOT_AUTO_START", "1"},
                 {"BILI_BOT_AUTO_START_MODE", " SMART "},
                 {"MIRAWEN_TIME_SCALE", "1"}},
                dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 20s)) << panel.out() << panel.err();
  // The --bot role is not built yet: it ends at once with status 2 and says why on its error
  // stream, which the panel reads with the output. Whether the start sees the end within its
  // quarter second depends on the machine's load, so only the report itself is required.
  EXPECT_TRUE(wait_until([&] { return panel.out().find("[AUTO] ") != std::string::npos; }, 20s)) << panel.out();
  EXPECT_TRUE(wait_until([&] { return panel.out().find("控制台入口 (--bot) 尚未实现") != std::string::npos; }, 20s))
      << panel.out();
  panel.signal(SIGTERM);
  EXPECT_EQ(panel.wait(20s), 0);
}

}  // namespace
}  // namespace mirawen::test

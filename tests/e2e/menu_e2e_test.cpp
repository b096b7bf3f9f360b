// The --bot role without BILI_AUTO_START, started as the built program: it shows the main menu on
// its standard output and leaves on key 0 read from its standard input.

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace mirawen::test {
namespace {

using namespace std::chrono_literals;

TEST(MenuRole, KeyZeroOrTheEndOfInputEndsWithStatusZero) {
  TempDir dir;
  write_file(dir / "input.txt", "0\n");
  Program bot({"--bot"},
              {{"BILI_USER_DATA_DIR", (dir / "root").string()},
               {"BILI_AUTO_START", std::nullopt},
               {"BILI_TRAY_DISABLED", "1"},
               {"BILI_AI_API_KEY", std::nullopt},
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt}},
              dir.path(), dir / "input.txt");
  const auto status = bot.wait(60s);
  ASSERT_TRUE(status) << bot.out() << bot.err();
  EXPECT_EQ(*status, 0) << bot.out() << bot.err();
  const std::string out = bot.out();
  EXPECT_NE(out.find("请选择操作:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    • API状态: [WARN] 未完整配置\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("请输入选项 (0-7/9/A-Z/ALL/AR/BN/MM/RT/WB): 👋 再见！\n")) << out;
  EXPECT_EQ(out.find("\033["), std::string::npos) << "no colour codes into a file";

  // Input that ends at the menu closes it as a terminal would, not as a failure.
  write_file(dir / "input.txt", "");
  Program closed({"--bot"}, {{"BILI_USER_DATA_DIR", (dir / "root").string()}, {"BILI_AUTO_START", std::nullopt}},
                 dir.path(), dir / "input.txt");
  EXPECT_EQ(closed.wait(60s), 0) << closed.out() << closed.err();
  EXPECT_TRUE(closed.out().ends_with("\n[INFO] 输入流已关闭，程序已退出。\n")) << closed.out();
}

}  // namespace
}  // namespace mirawen::test

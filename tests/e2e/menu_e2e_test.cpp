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

// The status block reads what key 2 saved, not what the process found at its start.
TEST(MenuRole, TheStatusBlockShowsTheModelServiceKeyTwoSaved) {
  TempDir dir;
  write_file(dir / "input.txt", "2\n1\nsk-typed-key-0123456789\n2\nhttp://127.0.0.1:9/v1\n3\nbrain-x\n0\n\n0\n");
  Program bot({"--bot"},
              {{"BILI_USER_DATA_DIR", (dir / "root").string()},
               {"BILI_AUTO_START", std::nullopt},
               {"BILI_TRAY_DISABLED", "1"},
               {"BILI_AI_API_KEY", std::nullopt},
               {"BILI_AI_BASE_URL", std::nullopt},
               {"BILI_AI_MODEL_BRAIN", std::nullopt}},
              dir.path(), dir / "input.txt");
  ASSERT_EQ(bot.wait(60s), 0) << bot.out() << bot.err();
  const std::string out = bot.out();
  const std::string missing = "    • API状态: [WARN] 未完整配置\n";
  const std::string configured = "    • API状态: ✓ 已配置\n";
  const auto saved = out.find("[OK] 思考模型已更新并自动保存！");
  ASSERT_NE(saved, std::string::npos) << out;
  EXPECT_LT(out.find(missing), saved) << out;
  EXPECT_NE(out.find(configured, saved), std::string::npos) << out;
  EXPECT_EQ(out.find(missing, saved), std::string::npos) << out;
}

}  // namespace
}  // namespace mirawen::test

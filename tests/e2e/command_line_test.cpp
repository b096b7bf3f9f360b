// The command line from outside: unknown arguments are refused before anything starts, --version
// and --help answer and end, and --console is the console a person starts in a terminal.

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a temporary folder and a port of its own, which env() passes to the programs it
// starts. The user-data folder is the subfolder "root", which the fixture does not create, so
// finding it after a run means the program got as far as making it.
class CommandLine : public ::testing::Test {
 protected:
  // The entries without a value keep what the developer's own shell has set for these names from
  // deciding a result, such as an automatic start, a skipped disclaimer or a reachable desktop.
  EnvChanges env() const {
    return {{"BILI_USER_DATA_DIR", (dir / "root").string()},
            {"WEB_PORT", std::to_string(port)},
            {"BILI_AUTO_START", std::nullopt},
            {"BILI_DISCLAIMER_SKIP", std::nullopt},
            {"BILI_TRAY_DISABLED", std::nullopt},
            {"BILI_AI_API_KEY", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  }

  TempDir dir;
  int port = free_port();
};

TEST_F(CommandLine, AnUnknownArgumentPrintsTheUsageAndStartsNothing) {
  // A foreign program holds the panel port: should a launcher start after all, it ends at once
  // instead of leaving a panel child behind; a panel would move to the next port.
  ForeignListener foreign(port);
  ASSERT_TRUE(foreign.ok());
  const std::vector<std::vector<std::string>> lines = {{"--bogus"}, {"x"}, {"--serve", "--bogus"}, {"-v"}};
  // The unknown argument has to be the last one of its line, because the expected message is built
  // from args.back(): {"--serve", "--bogus"} must be refused for "--bogus".
  for (const auto& args : lines) {
    SCOPED_TRACE(args.back());
    Program p(args, env(), dir.path());
    // wait() gives an optional, so a program still running after 20 s fails this comparison just
    // as a wrong exit status does.
    EXPECT_EQ(p.wait(20s), 2) << p.out() << p.err();
    EXPECT_EQ(p.out(), "");
    const std::string err = p.err();
    EXPECT_NE(err.find("无法识别的参数: " + args.back() + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("用法: mirawen ["), std::string::npos) << err;
    EXPECT_FALSE(utils::is_our_panel(port + 1, 1.0)) << "no panel listens";
    EXPECT_FALSE(fs::exists(dir / "root")) << "not even the user-data folder is made";
  }
}

TEST_F(CommandLine, ABadPanelPortASwitchOrTwoRolesAreRefusedBeforeAnythingStarts) {
  // An empty web_port or auto_start leaves the value from env() in place. The reason is searched
  // for as a part of the error output, so a row may give only the beginning of its message.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string web_port;
    std::string reason;
    std::string auto_start = "";
  };
  // The ports lie on both sides of the accepted range: 80 is below 1024, 70000 above 65535. The
  // two-role rows also pin the order of the names, which is not that of the command line: "--serve
  // --console" is reported as "--console --serve".
  const Row rows[] = {
      {"a privileged port", {"--serve"}, "80", "mirawen: WEB_PORT 无效: \"80\"（应为 1024 到 65535 之间的端口号）\n"},
      {"words", {"--console"}, "abc", "mirawen: WEB_PORT 无效: \"abc\""},
      {"beyond the last port", {"--monitor"}, "70000", "mirawen: WEB_PORT 无效: \"70000\""},
      {"panel and console", {"--serve", "--console"}, "", "mirawen: 只能选择一个角色，却给出了 --console --serve\n用法: mirawen ["},
      {"bot and monitor", {"--bot", "--monitor"}, "", "mirawen: 只能选择一个角色，却给出了 --monitor --bot\n"},
      {"a switch neither on nor off", {"--console"}, "", "mirawen: BILI_AUTO_START 无效: \"2\"（应为 1/true/yes/on 或 0/false/no/off）\n", "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvChanges changes = env();
    // env() already holds a WEB_PORT entry, so this adds a second one, and the row relies on the
    // later entry winning: the message must quote "80", not the free port.
    if (!row.web_port.empty()) changes.emplace_back("WEB_PORT", row.web_port);
    if (!row.auto_start.empty()) changes.emplace_back("BILI_AUTO_START", row.auto_start);
    Program p(row.args, changes, dir.path());
    EXPECT_EQ(p.wait(20s), 2) << p.out() << p.err();
    EXPECT_EQ(p.out(), "");
    EXPECT_NE(p.err().find(row.reason), std::string::npos) << p.err();
    EXPECT_FALSE(fs::exists(dir / "root")) << "not even the user-data folder is made";
  }
}

TEST_F(CommandLine, VersionAndHelpAnswerAndEnd) {
  Program version({"--version"}, env(), dir.path());
  EXPECT_EQ(version.wait(20s), 0) << version.err();
  EXPECT_EQ(version.out(), std::string("mirawen ") + MIRAWEN_VERSION + "\n");

  Program help({"--help"}, env(), dir.path());
  EXPECT_EQ(help.wait(20s), 0) << help.err();
  const std::string out = help.out();
  // An option or variable dropped from the help text fails here under its own name.
  for (const char* named : {"--console", "--serve", "--bot", "--monitor", "--standby", "--version", "BILI_USER_DATA_DIR",
                            "WEB_PORT", "WEB_HOST", "BILI_AI_API_KEY", "BILI_AI_BASE_URL", "BILI_AI_MODEL_BRAIN",
                            "BILI_WEB_AUTO_OPEN", "BILI_TRAY_DISABLED", "BILI_BACKUP_DIR", "BILI_CIPHER_KEY",
                            "BILI_AUTO_START", "HTTPS_PROXY"}) {
    EXPECT_NE(out.find(named), std::string::npos) << named << "\n" << out;
  }
  // The search is case-sensitive, so the program's own lower-case name in the help does not match.
  EXPECT_EQ(out.find("MIRAWEN_"), std::string::npos) << "the test seams are no user settings";
  // Both runs shared this folder, so one check covers --version and --help.
  EXPECT_FALSE(fs::exists(dir / "root"));
}

TEST_F(CommandLine, TheConsoleShowsTheDisclaimerAndEndsCleanlyOnClosedInput) {
  Program closed({"--console"}, env(), dir.path());
  EXPECT_EQ(closed.wait(60s), 0) << closed.out() << closed.err();
  std::string out = closed.out();
  EXPECT_NE(out.find("  ⚠  免责声明 / DISCLAIMER\n"), std::string::npos) << out;
  // Matching the end of the output also proves that nothing, such as a menu, follows the closed
  // input.
  EXPECT_TRUE(out.ends_with("请输入 '我同意' 以继续:\n[INFO] 输入流已关闭，程序已退出。\n")) << out;
  EXPECT_EQ(out.find('\033'), std::string::npos) << "no colour codes into a file";

  // Agreed, it tries its own tray (there is no desktop here) and runs the menu until key 0.
  write_file(dir / "input.txt", "我同意\n0\n");
  // This run uses the same user-data folder as the first, which ended without consent, so the
  // disclaimer must be asked again: it takes the first input line, and the menu gets the "0".
  Program agreed({"--console"}, env(), dir.path(), dir / "input.txt");
  EXPECT_EQ(agreed.wait(60s), 0) << agreed.out() << agreed.err();
  out = agreed.out();
  EXPECT_NE(out.find("✓ 已确认，欢迎使用...\n"), std::string::npos) << out;
  // The line can appear because env() gives BILI_TRAY_DISABLED no value: the tray is tried and
  // found unavailable, and the console carries on to its menu.
  EXPECT_NE(out.find("[INFO] 系统托盘不可用："), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("👋 再见！\n")) << out;
}

}  // namespace
}  // namespace mirawen::test

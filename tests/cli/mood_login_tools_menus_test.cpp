// The mood, login and learning-tools menus driven by scripted answers.

#include "cli/menu_learning_tools.hpp"
#include "cli/menu_login.hpp"
#include "cli/menu_mood.hpp"
#include "cli/menu_rows.hpp"

#include "core/user_data.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/sign.hpp"

#include "settings_menu_fixture.hpp"
#include "support/fake_site.hpp"
#include "support/fake_site_login.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace mirawen::cli {
namespace {

using test::ScriptedConsole;

// ---- mood -----------------------------------------------------------------------------------------

class MoodMenuTest : public test::SettingsMenuTest {
 protected:
  // Goes back to stored() on each call, so the tests judge the section as it was saved and not
  // what the menu claims in its output.
  static Json mood() { return stored()["mood"]; }
  // Writes four keys of the section, so a table row starts from a known state whatever the row
  // before it left behind. Rows that leave the interval alone expect 5 afterwards because that is
  // the default here.
  static void preset_mood(bool random, bool custom, const std::string& text, int interval = 5) {
    preset("mood", "random_enabled", random);
    preset("mood", "custom_enabled", custom);
    preset("mood", "custom_mood", text);
    preset("mood", "random_interval_minutes", interval);
  }
};

// Each row starts from a preset state, plays its answers through a new console and then checks
// three things: the stored section, the printed line and the absence of the save error. No row may
// end with both modes on. An entered text counts as choosing the custom mode, so " 慵懒 " is stored
// trimmed and switches random off.
TEST_F(MoodMenuTest, EveryActionKeepsTheModesExclusiveAndSaves) {
  struct Row {
    const char* name;
    bool random, custom;
    const char* text;
    std::vector<std::string> answers;
    Json want;  // the stored section afterwards
    const char* line;
  };
  // The interval rows cover both kinds of bad number. A whole number outside 1 to 120 is moved to
  // the nearer limit, so 0 and -3 are stored as 1 and 1000 as 120. A fraction such as 2.5 is not
  // rounded: it is refused and the old 5 stays.
  const Row rows[] = {
      {"random on clears custom", false, true, "开心", {"1"},
       {{"random_enabled", true}, {"custom_enabled", false}, {"custom_mood", ""}, {"random_interval_minutes", 5}},
       "随机心情: 已开启"},
      {"random off keeps custom off", true, false, "", {"1"},
       {{"random_enabled", false}, {"custom_enabled", false}, {"custom_mood", ""}, {"random_interval_minutes", 5}},
       "随机心情: 已关闭"},
      {"custom on turns random off", true, false, "", {"3"},
       {{"random_enabled", false}, {"custom_enabled", true}, {"custom_mood", ""}, {"random_interval_minutes", 5}},
       "自定义心情: 已开启"},
      {"custom off empties the text", false, true, "好奇", {"3"},
       {{"random_enabled", false}, {"custom_enabled", false}, {"custom_mood", ""}, {"random_interval_minutes", 5}},
       "自定义心情: 已关闭"},
      {"a text turns custom on and random off", true, false, "", {"4", " 慵懒 "},
       {{"random_enabled", false}, {"custom_enabled", true}, {"custom_mood", "慵懒"}, {"random_interval_minutes", 5}},
       "自定义心情已设置: 慵懒"},
      {"an empty text changes nothing", false, true, "开心", {"4", ""},
       {{"random_enabled", false}, {"custom_enabled", true}, {"custom_mood", "开心"}, {"random_interval_minutes", 5}},
       "未输入，保持原设置"},
      {"interval 0 becomes 1, said", true, false, "", {"2", "0"},
       {{"random_enabled", true}, {"custom_enabled", false}, {"custom_mood", ""}, {"random_interval_minutes", 1}},
       "[WARN] 随机心情间隔（分钟）（mood.random_interval_minutes）已调整为 1（允许范围 1–120）"},
      {"interval above two hours becomes 120, said", true, false, "", {"2", "1000"},
       {{"random_enabled", true}, {"custom_enabled", false}, {"custom_mood", ""}, {"random_interval_minutes", 120}},
       "已更新: 120 分钟"},
      {"a negative interval becomes 1", true, false, "", {"2", "-3"},
       {{"random_enabled", true}, {"custom_enabled", false}, {"custom_mood", ""}, {"random_interval_minutes", 1}},
       "已更新: 1 分钟"},
      {"interval 30", true, false, "", {"2", "30"},
       {{"random_enabled", true}, {"custom_enabled", false}, {"custom_mood", ""}, {"random_interval_minutes", 30}},
       "已更新: 30 分钟"},
      {"interval 2.5 is refused", true, false, "", {"2", "2.5"},
       {{"random_enabled", true}, {"custom_enabled", false}, {"custom_mood", ""}, {"random_interval_minutes", 5}},
       "[WARN] 随机心情间隔（分钟）（mood.random_interval_minutes）必须是整数（允许范围 1–120），已保持原样"},
  };
  for (const Row& row : rows) {
    preset_mood(row.random, row.custom, row.text);
    std::vector<std::string> answers = row.answers;
    // The closing "0" leaves the menu. Without it the menu would ask again with the script used
    // up, and reading past the end throws InputClosed.
    answers.push_back("0");
    ScriptedConsole console(answers);
    show_mood_menu();
    Json got = mood();
    // Compares just the keys named in the row, so a further key in the stored section does not
    // fail the test, and a mismatch reports which key differs.
    for (const auto& [key, value] : row.want.items()) EXPECT_EQ(got[key], value) << row.name << ": " << key;
    // The newline belongs to the searched text: the expected words have to close their line, so a
    // longer message that merely begins with them is not accepted.
    EXPECT_TRUE(mentions(console, std::string(row.line) + "\n")) << row.name << "\n" << console.output();
    EXPECT_FALSE(mentions(console, std::string(kSettingsNotSaved))) << row.name;
  }
}

// One run shows the menu in two states. It starts with the custom text on; "1" switches random on,
// which must also turn the custom line to 已关闭. "9" is an unknown choice and must be reported
// without ending the menu.
TEST_F(MoodMenuTest, TheDisplayFollowsTheStoredModes) {
  preset_mood(false, true, "沮丧", 7);
  ScriptedConsole console({"1", "9", "0"});
  show_mood_menu();
  const std::string out = console.output();
  const std::string before = "  • 随机心情: 🤖 随机心情 (已关闭)\n  • 自定义心情: ✏️  自定义心情 (沮丧)\n  • 随机间隔: 7 分钟\n";
  const std::string after = "  • 随机心情: 🤖 随机心情 (已开启)\n  • 自定义心情: ✏️  自定义心情 (已关闭)\n";
  ASSERT_NE(out.find(before), std::string::npos) << out;
  // Searching from the position of the first display proves the order: the new state has to appear
  // after the old one, not just somewhere in the output.
  EXPECT_NE(out.find(after, out.find(before)), std::string::npos) << out;
  // The first item names the action it would perform, not the current state. Both wordings must
  // therefore occur in this run, one from before the switch and one from after it.
  EXPECT_TRUE(has_line(console, "  1. 开启随机心情"));
  EXPECT_TRUE(has_line(console, "  1. 关闭随机心情"));
  EXPECT_TRUE(mentions(console, "请输入选项: 9\n无效选项\n")) << out;
}

TEST_F(MoodMenuTest, ResetTurnsBothOffAndDeletesTheMoodState) {
  // The second pass runs without a state file, because the reset has to succeed when there is
  // nothing to delete.
  for (const bool with_state : {true, false}) {
    preset_mood(false, true, "开心", 9);
    if (with_state) test::write_file(core::MOOD_STATE_FILE(), R"({"current": "开心"})");
    ScriptedConsole console({"5", "0"});
    show_mood_menu();
    EXPECT_FALSE(fs::exists(core::MOOD_STATE_FILE()));
    const Json got = mood();
    EXPECT_EQ(got["random_enabled"], false) << with_state;
    EXPECT_EQ(got["custom_enabled"], false) << with_state;
    EXPECT_EQ(got["custom_mood"], "") << with_state;
    // The reset concerns the modes and the text only. The preset 9 differs from the 5 used in the
    // other tests, so an interval put back to 5 would be noticed here.
    EXPECT_EQ(got["random_interval_minutes"], 9) << with_state;
    EXPECT_TRUE(has_line(console, "已重置为默认心情模式")) << console.output();
  }
}

TEST_F(MoodMenuTest, AFailedSavePrintsTheErrorInsteadOfTheChange) {
  // Pairs the answers of each saving action with the start of its success message. The on or off
  // part is left out because the rows do not preset the modes, so either could come up.
  const std::pair<std::vector<std::string>, const char*> rows[] = {
      {{"1"}, "随机心情: "}, {{"2", "10"}, "已更新: "}, {{"3"}, "自定义心情: "}, {{"4", "开心"}, "自定义心情已设置: "},
      {{"5"}, "已重置为默认心情模式"}, {{"4", ""}, ""}};  // an empty text is still saved
  for (const auto& [answers, line] : rows) {
    std::vector<std::string> script = answers;
    script.push_back("0");
    ScriptedConsole console(script);
    {
      // Lives only while the menu runs. The inner block ends it before the checks and before the
      // next row begins.
      test::UnwritableData unwritable;
      show_mood_menu();
    }
    // An empty prefix would match whatever line comes first, so the last row checks the error
    // alone. The test looks at line starts because the menu display prints the same words behind "
    // • ".
    if (*line) EXPECT_FALSE(any_line_starts(console, line)) << answers[0] << "\n" << console.output();
    EXPECT_TRUE(has_line(console, std::string(kSettingsNotSaved))) << answers[0] << "\n" << console.output();
  }
}

// ---- login ----------------------------------------------------------------------------------------

class LoginMenuTest : public ::testing::Test {
 protected:
  // The cookie file lies at one fixed path shared by these tests, so it is removed before and
  // after each of them. Otherwise a login written by one test would decide the state shown in the
  // next.
  void SetUp() override { fs::remove(core::COOKIE_FILE()); }
  void TearDown() override { fs::remove(core::COOKIE_FILE()); }
  // Returns the text after the menu has ended, so the answers must finish with the "0" that leaves
  // it.
  static std::string run(std::vector<std::string> answers) {
    ScriptedConsole console(std::move(answers));
    show_login_menu();
    return console.output();
  }
};

TEST_F(LoginMenuTest, TheCookieFileStateIsShown) {
  // The file counts as valid when it can be parsed and carries the login values. A SESSDATA of
  // blanks, a missing DedeUserID and text that is not JSON all give the same "present but invalid"
  // state, which differs from no file at all.
  const std::pair<std::optional<std::string>, const char*> rows[] = {
      {R"({"SESSDATA": "abc%2C1", "DedeUserID": "42", "bili_jct": "x"})", "✓ 有效"},
      {R"({"SESSDATA": "  ", "DedeUserID": "42", "bili_jct": "x"})", "⚠ 存在但无效"},
      {R"({"SESSDATA": "abc"})", "⚠ 存在但无效"},
      {"not json", "⚠ 存在但无效"},
      {std::nullopt, "✗ 不存在"},
  };
  for (const auto& [file, state] : rows) {
    fs::remove(core::COOKIE_FILE());
    // A row without a value leaves the file absent, which is the state behind "✗ 不存在".
    if (file) test::write_file(core::COOKIE_FILE(), *file);
    const std::string out = run({"x", "0"});
    EXPECT_NE(out.find(std::string("当前状态:\n  • Cookie文件: ") + state + "\n"), std::string::npos)
        << file.value_or("missing") << "\n" << out;
    EXPECT_NE(out.find("请输入选项 (0-3): x\n[ERROR] 无效选项，请重新选择！\n"), std::string::npos) << out;
  }
}

TEST_F(LoginMenuTest, ClearingTheLoginShowsTheFileMissingAtTheNextDisplay) {
  // This file has no bili_jct and is still expected to show as valid, so the displayed state does
  // not depend on that key.
  test::write_file(core::COOKIE_FILE(), R"({"SESSDATA": "abc", "DedeUserID": "42"})");
  const std::string out = run({"2", "0"});
  const auto first = out.find("Cookie文件: ✓ 有效");
  ASSERT_NE(first, std::string::npos) << out;
  // Starts at the first display, so the missing state must be shown after the valid one. This
  // proves that the menu looks at the file again each time it is drawn.
  EXPECT_NE(out.find("Cookie文件: ✗ 不存在", first), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(core::COOKIE_FILE()));
}

TEST_F(LoginMenuTest, AQrLoginShowsTheNewLoginAtTheNextDisplay) {
  // These calls come before the fake site and its routes are set up, so that the login does not
  // begin with request state from an earlier test in the same process.
  vidkit::detail::reset_request_settings_for_tests();
  vidkit::detail::reset_webid_cache_for_tests();
  vidkit::recalculate_wbi();
  vidkit::refresh_buvid();
  vidkit::refresh_bili_ticket();
  test::FakeSite site;
  test::LoginRoutes routes;
  test::install_login_routes(site, routes);
  const auto hosts = site.map_hosts();
  test::ScopedEnv fast{"MIRAWEN_TIME_SCALE", "0.0001"};
  fs::remove_all(core::QR_CODES_DIR());

  testing::internal::CaptureStdout();  // the login prints its code to standard output
  const std::string out = run({"1", "0"});
  // Fetching the text is what ends the capture, and the text itself is not checked. It has to
  // happen before the ASSERT below, which may return early, since GoogleTest allows one stdout
  // capture at a time.
  testing::internal::GetCapturedStdout();
  const auto first = out.find("Cookie文件: ✗ 不存在");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("Cookie文件: ✓ 有效", first), std::string::npos) << out;
  fs::remove_all(core::QR_CODES_DIR());
}

// ---- learning tools -------------------------------------------------------------------------------

TEST(LearningToolsMenu, EachToolOpensAndTheMenuComesBack) {
  // With no exports folder the third tool has nothing to list, which the warning expected further
  // down relies on.
  fs::remove_all(core::HTML_EXPORTS_DIR());
  // "1" and "2" each open a tool that is left with "0". "3" returns by itself because it finds no
  // files, "x" is refused, and the last "0" ends the menu.
  ScriptedConsole console({"1", "0", "2", "0", "3", "x", "0"});
  show_learning_tools_menu();
  const std::string out = console.output();
  const std::string menu = std::string(50, '=') + "\n  🛠️ 学习工具\n" + std::string(50, '=') +
                           "\n  1. 📝 出题考试 — 从视频/知识库生成考题（一次性 / Agent多轮对话）\n";
  std::size_t shown = 0;
  for (auto at = out.find(menu); at != std::string::npos; at = out.find(menu, at + 1)) ++shown;
  EXPECT_EQ(shown, 5u) << out;  // after each of the four answers and at the start
  EXPECT_NE(out.find("请选择 (1-3/0): 1\n"), std::string::npos);
  // The three prompts differ in their choices, which shows who asked: (1-3/0) is the menu itself,
  // (1/2/0) the first tool and (1/2/3/4/0) the second.
  EXPECT_NE(out.find("请选择 (1/2/0): 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("请选择 (1/2/3/4/0): 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("请选择 (1-3/0): 3\n[WARN] 暂无已保存的深入学习 Markdown 文件\n"), std::string::npos) << out;
  EXPECT_NE(out.find("请选择 (1-3/0): x\n[INFO] 无效选项\n"), std::string::npos) << out;
}

// The script ends just after the first tool is opened, so the tool's own question finds no input.
// The exception must pass through both the tool and the menu, and the tool must not report it as
// one of its failures, hence the check for 出题异常.
TEST(LearningToolsMenu, TheEndOfInputInsideAToolReachesTheCaller) {
  ScriptedConsole console({"1"});
  EXPECT_THROW(show_learning_tools_menu(), InputClosed);
  EXPECT_EQ(console.output().find("出题异常"), std::string::npos) << console.output();
}

}  // namespace
}  // namespace mirawen::cli

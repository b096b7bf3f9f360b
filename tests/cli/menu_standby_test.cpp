// The standby settings menu over the Data folder of the test process: what it adds to the stored
// settings, how it reads each answer, and that each change reaches standby_config.json as a change
// of its own key to what is stored then.

#include "brain/standby.hpp"
#include "cli/menu_standby.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"
#include "utils/store_kit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace mirawen::test::menu_standby_test {
namespace {

namespace fs = std::filesystem;

// Drives the standby menu with scripted answers and checks what it prints and what it leaves on
// disk. A test usually seeds the file with store(), lets visit() feed the answers until "0" leaves
// the menu, then reads the result back through stored(). Tests that must act while the menu is
// open run the console themselves and hook its writes. All of them share the Data folder and the
// in-memory "asr" section, so the fixture saves and restores these around each test. Printed rows
// are compared as whole lines, looser checks search the raw output.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StandbyMenuTest : public ::testing::Test {
 protected:
  // Each test starts without a standby file and without statistics. The text of config.json is
  // read only after load_config(), since on a fresh folder there would be no file to read before
  // it.
  void SetUp() override {
    // A tree removal and not fs::remove, because one test turns this path into a folder with
    // content, which fs::remove refuses to delete.
    test::remove_test_tree(file());
    fs::remove(core::DATA_DIR() / brain::STANDBY_STATS_FILE_NAME);
    asr = cli::config()["asr"];
    core::load_config();  // writes config.json when it is missing
    config_text = read_file(core::CONFIG_FILE());
  }
  // Puts back what tests change outside the standby file: one rewrites config.json without its
  // `standby` section, another sets the main ASR switch and backend.
  void TearDown() override {
    test::remove_test_tree(file());
    write_file(core::CONFIG_FILE(), config_text);
    cli::config()["asr"] = asr;
  }

  static fs::path file() { return core::DATA_DIR() / brain::STANDBY_CONFIG_FILE_NAME; }
  static void store(const Json& cfg) { write_file(file(), cfg.dump()); }
  static Json stored() { return Json::parse(read_file(file())); }

  // Runs one visit of the menu with `answers`; its lines.
  std::vector<std::string> visit(std::vector<std::string> answers) {
    ScriptedConsole console(std::move(answers));
    cli::_configure_standby_settings();
    output = console.output();
    return console.lines();
  }

  // Raw text of the latest visit only. In a test that loops over rows, a check after the loop
  // therefore sees just the last row.
  std::string output;
  std::string config_text;
  Json asr;
};

// Leaving with "0" alone must keep the sparse file exactly as stored. Only the explicit "S" fills
// in the keys it lacks, without touching the present ones or the unknown "custom".
TEST_F(StandbyMenuTest, ASaveAddsOnlyMissingKeysAndLeavingUnchangedWritesNothing) {
  const Json before = {{"enabled", false}, {"max_replies_per_check", 7}, {"custom", "kept"}};
  store(before);
  visit({"0"});
  EXPECT_EQ(stored(), before);
  visit({"S", "0"});
  const Json saved = stored();
  EXPECT_EQ(saved["summary_style"], "structured");
  EXPECT_EQ(saved["summary_max_length"], 500);
  EXPECT_EQ(saved["enabled"], false);
  EXPECT_EQ(saved["max_replies_per_check"], 7);
  // The default theme depends on the route: a stored file that lacks the key gets claude_slides,
  // while with no file at all the theme is claude, as checked further down.
  EXPECT_EQ(saved["ppt_theme"], "claude_slides");
  EXPECT_EQ(saved["custom"], "kept");
  EXPECT_EQ(saved["comment_mode"], "real");
  // The exact count includes "custom", so a setting gained or lost by the save shows up here even
  // if no line above names it.
  EXPECT_EQ(saved.size(), 21u);

  // Without a file and a `standby` section the built-in settings' own values stand.
  fs::remove(file());
  visit({"0"});
  EXPECT_FALSE(fs::exists(file()));
  const auto lines = visit({"S", "0"});
  EXPECT_TRUE(has_line(lines, "    11. 每次最大回复数 (当前: 5)")) << output;
  EXPECT_TRUE(has_line(lines, "    17. PPT主题 (当前: claude)")) << output;
  EXPECT_EQ(stored()["max_replies_per_check"], 5);
  EXPECT_EQ(stored()["ppt_theme"], "claude");
  EXPECT_EQ(stored()["summary_style"], "structured");
}

TEST_F(StandbyMenuTest, KeywordsSplitAtTheAsciiCommaOnly) {
  struct Row {
    const char* answer;
    Json keywords;
  };
  // The first answer splits into five pieces; the blanks around them go and the two empty ones are
  // dropped, which leaves three. The full-width comma of the second does not split, so one keyword
  // remains. An empty answer keeps the seven defaults.
  const Row rows[] = {{" 总结 , 分析,, 讲解 ,", {"总结", "分析", "讲解"}},
                      {"总结，分析", {"总结，分析"}},
                      {"", {"总结", "总结一下", "分析", "概括", "讲解", "归纳", "梳理"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    // Without this the empty answer of the last row would keep the keyword of the row before it
    // instead of the defaults.
    fs::remove(file());
    visit({"4", row.answer, "0"});
    EXPECT_EQ(brain::load_standby_config()["at_trigger_keywords"], row.keywords);
  }
  EXPECT_TRUE(contains(output, "当前触发关键词: 总结, 总结一下, 分析"));
}

TEST_F(StandbyMenuTest, NumbersAreClampedIgnoredOrRefusedAsEachRowSays) {
  struct Row {
    std::vector<std::string> answers;
    const char* key;
    Json want;
    const char* line;  // empty: neither confirmation nor error
  };
  // Row 7 clamps: 50 becomes 100 and 5000 becomes 2000, but 12.5 is refused because it is no
  // integer. Rows 10 and 12 refuse a number out of range, so 20 leaves 60 and 3601 leaves 120. An
  // unknown choice in row 6 changes nothing and prints neither confirmation nor error.
  const Row rows[] = {
      {{"7", "50"}, "summary_max_length", 100, "[OK] 已更新: 100字"},
      {{"7", "5000"}, "summary_max_length", 2000, "[WARN] 总结最大字数（standby.summary_max_length）已调整为 2000（允许范围 100–2000）"},
      {{"7", "12.5"}, "summary_max_length", 500, "[WARN] 总结最大字数（standby.summary_max_length）必须是整数（允许范围 100–2000），已保持原样"},
      {{"10", "20"}, "comment_check_interval", 60, "[WARN] 评论检查间隔（秒）（standby.comment_check_interval）超出允许范围 30–600：20，已保持原样"},
      {{"10", "45"}, "comment_check_interval", 45, "[OK] 已更新: 45秒"},
      {{"10", ""}, "comment_check_interval", 60, "[WARN] 评论检查间隔（秒）（standby.comment_check_interval）不能为空（允许范围 30–600），已保持原样"},
      {{"11", "10"}, "max_replies_per_check", 10, "[OK] 已更新: 10"},
      {{"12", "3601"}, "reply_cooldown_seconds", 120, "[WARN] 回复冷却时间（秒）（standby.reply_cooldown_seconds）超出允许范围 30–3600：3601，已保持原样"},
      {{"6", "3"}, "summary_style", "chatty", "[OK] 总结风格已设为: chatty"},
      {{"6", "4"}, "summary_style", "structured", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answers[0] + " " + row.answers[1]);
    // Seeded anew for each row, so a refused answer is recognised by the seed value still being
    // there and no row sees the change of another.
    store({{"comment_check_interval", 60},
           {"max_replies_per_check", 3},
           {"reply_cooldown_seconds", 120},
           {"summary_style", "structured"},
           {"summary_max_length", 500}});
    auto answers = row.answers;
    answers.push_back("0");
    const auto lines = visit(answers);
    EXPECT_EQ(stored()[row.key], row.want);
    if (*row.line) {
      EXPECT_TRUE(has_line(lines, row.line)) << output;
    } else {
      EXPECT_FALSE(contains(output, "[OK]") || contains(output, "[ERROR]")) << output;
    }
  }
}

TEST_F(StandbyMenuTest, PromptCancelsOnQInEitherCaseAndEnterClears) {
  struct Row {
    const char* answer;
    const char* want;
  };
  // Here an empty answer is a real value that clears the prompt, so cancelling needs its own key.
  // Any other text replaces the prompt.
  const Row rows[] = {{"q", "原提示"}, {"Q", "原提示"}, {"", ""}, {"新提示词", "新提示词"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    store({{"custom_prompt", "原提示"}});
    visit({"8", row.answer, "0"});
    EXPECT_EQ(stored()["custom_prompt"], row.want);
  }
  // These lines come from the last row's visit. They show the seeded prompt, because the menu
  // prints the current value before it reads the new one.
  EXPECT_TRUE(contains(output, "自定义提示词 (已设置)"));
  EXPECT_TRUE(contains(output, "当前自定义提示词: 原提示"));
}

TEST_F(StandbyMenuTest, SwitchesFlipAndThemeMustBeKnown) {
  store(brain::DEFAULT_STANDBY_CONFIG());
  // All changes happen in one visit, so each must build on those before it; a change that wrote
  // back older settings would undo an earlier switch. In row 17 "DARK" is stored as dark, "nosuch"
  // is refused and the empty answer keeps dark.
  const auto lines = visit({"1", "2", "3", "5", "9", "13", "15", "16", "17", "DARK", "17", "nosuch", "17", "", "0"});
  const Json saved = stored();
  for (const char* key : {"enabled", "auto_reply", "at_trigger_enabled", "video_trigger_enabled", "comment_fetch_enabled",
                          "vision_enabled"}) {
    EXPECT_EQ(saved[key], false) << key;
  }
  // Stated relative to the main ASR switch, so the test holds whichever value config.json has.
  EXPECT_EQ(saved["asr_enabled"], !cli::config()["asr"]["enabled"].get<bool>());
  EXPECT_EQ(saved["ppt_auto_generate"], true);
  EXPECT_EQ(saved["ppt_theme"], "dark");
  // A switch row names the action it offers, not the state: once standby is off, row 1 offers to
  // turn it on. The mark beside dark can only appear when the theme list is opened again after the
  // change.
  for (const char* line : {"[OK] 待机模式总开关已关闭", "[OK] 自动回复已关闭", "[OK] @触发总结已关闭", "[OK] 视频触发总结已关闭",
                           "[OK] 评论获取已关闭", "[OK] 封面视觉分析已关闭", "[OK] PPT自动生成已开启", "[OK] 已更新: dark",
                           "[ERROR] 未知主题: nosuch", "    1. 开启待机模式总开关 → ✗ 已禁用", "    16. 关闭自动生成PPT → ✓",
                           "  1. 暗夜粒子 (dark) ← 当前"}) {
    EXPECT_TRUE(has_line(lines, line)) << line << "\n" << output;
  }
}

TEST_F(StandbyMenuTest, LetterKeysInEitherCaseAndCountersFromTheStatisticsFile) {
  write_file(core::DATA_DIR() / brain::STANDBY_STATS_FILE_NAME,
             R"({"comments_processed": 12, "at_replies": 3, "ppt_generated": 1, "errors": 2})");
  const auto lines = visit({"v", "", "s", "x", "18", "0"});
  for (const char* line : {"📊 统计: 已处理 12 条评论", "         @总结回复 3 次 | PPT生成 1 次", "         错误 2 次",
                           "── 待机模式统计数据 ──", "  已处理评论: 12", "  @总结回复: 3", "  PPT生成: 1", "  错误次数: 2"}) {
    EXPECT_TRUE(has_line(lines, line)) << line << "\n" << output;
  }
  EXPECT_TRUE(has_line(lines, "[OK] 待机配置已保存到 " + file().string())) << output;
  // One refusal for "x" and one for "18", which lies past the last row. Lower-case "v" and "s" are
  // accepted, and the empty answer after "v" adds no third.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[ERROR] 无效选项"), 2);
}

// After R the settings are what loading yields without the file, and leaving writes nothing back;
// the next change is made to those.
TEST_F(StandbyMenuTest, RestoreRemovesTheFileAndTheNextChangeStartsFromWhatLoadingThenYields) {
  // With the `standby` section gone from config.json as well, nothing but the built-in defaults is
  // left for loading to yield.
  Json on_disk = Json::parse(read_file(core::CONFIG_FILE()));
  on_disk.erase("standby");
  write_file(core::CONFIG_FILE(), on_disk.dump(4));
  store({{"enabled", false}, {"custom_prompt", "旧"}});
  visit({"R", "y", "0"});
  EXPECT_TRUE(contains(output, "[OK] 已恢复默认配置（重启后生效）"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(brain::load_standby_config(), brain::DEFAULT_STANDBY_CONFIG());

  // Now config.json has its own `standby` values, so removing the file uncovers 9 and purple
  // instead of the built-in ones.
  on_disk["standby"] = {{"max_replies_per_check", 9}, {"ppt_theme", "purple"}};
  write_file(core::CONFIG_FILE(), on_disk.dump(4));
  store({{"enabled", false}, {"custom_prompt", "旧"}});
  visit({"r", "Y", "1", "0"});
  const Json saved = stored();
  // The seeded file also had false. Had the restore not reached the open menu, answer "1" would
  // have flipped that to true.
  EXPECT_EQ(saved["enabled"], false) << "turned off from the shown default";
  EXPECT_EQ(saved["max_replies_per_check"], 9);
  EXPECT_EQ(saved["ppt_theme"], "purple");
  EXPECT_EQ(saved["custom_prompt"], "");

  store({{"enabled", false}});
  visit({"R", "n", "0"});
  EXPECT_EQ(stored(), Json({{"enabled", false}}));
}

TEST_F(StandbyMenuTest, BackendRowShowsTheInheritMarkWhileItEqualsTheMainBackend) {
  cli::config()["asr"]["enabled"] = true;
  cli::config()["asr"]["backend"] = "whisper";
  // Choice 1 is funasr and choice 2 whisper. The row is drawn with the mark on opening, without it
  // after the first choice and with it again after the second, hence the count of two below.
  const auto lines = visit({"14", "1", "14", "2", "0"});
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "    14. ASR引擎 (当前: whisper) [继承主配置]"), 2) << output;
  // The trailing blank belongs to the expected text: it stands before the mark even when there is
  // none, and has_line compares whole lines.
  EXPECT_TRUE(has_line(lines, "    14. ASR引擎 (当前: funasr) ")) << output;
  EXPECT_TRUE(has_line(lines, "    13. 关闭ASR语音识别 → ✓")) << output;
  // Choosing the main backend again stores its name; the key is not dropped to express
  // inheritance.
  EXPECT_EQ(stored()["asr_backend"], "whisper");
  EXPECT_EQ(stored()["asr_enabled"], true);
}

TEST_F(StandbyMenuTest, AFailedWriteIsReportedAndTheShownValueStays) {
  // Once the menu has loaded its settings, a folder takes the file's place: no write can replace it.
  ScriptedConsole console({"1", "S", "0"});
  // The hook runs on every console write, and create_directories accepts a folder that already
  // exists. The inner folder keeps the path non-empty, so a file cannot be renamed over it.
  console.on_write([](std::string_view) { fs::create_directories(file() / "blocked"); });
  cli::_configure_standby_settings();
  output = console.output();
  const auto lines = console.lines();
  EXPECT_FALSE(contains(output, "待机模式总开关已关闭")) << output;
  // Drawn on opening, after the failed change and after the failed "S". Each of the two failures
  // also prints one error line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "    1. 关闭待机模式总开关 → ✓ 已启用"), 3) << output;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[ERROR] 保存失败"), 2) << output;
  EXPECT_FALSE(contains(output, "待机配置已保存到"));
}

// The panel saves (through the store kit, under the file's lock) while the menu is open: once before
// the menu's change of another key and once after its save, before it is left. Both stay.
TEST_F(StandbyMenuTest, PanelSavesMadeWhileTheMenuIsOpenSurviveItsChangesAndItsExit) {
  store({{"enabled", true}, {"custom_prompt", "旧"}, {"ppt_theme", "claude"}});
  // The lambda returns nothing because ASSERT_TRUE needs a void function to return from.
  const auto panel_sets = [](const char* key, const char* value) {
    ASSERT_TRUE(utils::SharedDocument::open(file())->update([&](Json& cfg) {
      cfg[key] = value;
      return true;
    }));
  };
  ScriptedConsole console({"1", "S", "0"});
  bool before_change = true;
  console.on_write([&](std::string_view text) {
    // The exchange lets this run on the first write only, before the menu has read answer "1".
    if (std::exchange(before_change, false)) panel_sets("custom_prompt", "面板提示");
    // Tied to the confirmation text, so the theme changes after the menu's save. The menu still
    // holds claude then, and writing its whole copy on exit would bring that back.
    if (text.find("待机配置已保存到") != std::string_view::npos) panel_sets("ppt_theme", "dark");
  });
  cli::_configure_standby_settings();
  output = console.output();
  const Json saved = stored();
  EXPECT_EQ(saved["custom_prompt"], "面板提示") << output;
  EXPECT_EQ(saved["ppt_theme"], "dark") << output;
  EXPECT_EQ(saved["enabled"], false) << output;
}

}  // namespace
}  // namespace mirawen::test::menu_standby_test

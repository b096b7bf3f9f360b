// The console's editor of every leaf of config.json: sections, shown values, typed parsing, and the
// file read afresh before each list and after each save.

#include "cli/settings_state.hpp"
#include "cli/shared_settings_editor.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "settings_menu_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::test {
namespace {

// The synthetic section 根级设置 leads the list when a top-level value is not a map; the map sections
// follow in alphabetical order, whatever order the literal has. An empty map still counts as a
// map, so the first document gets no root section.
TEST(SharedSettingsEditor, TheRootSectionAppearsOnlyWithATopLevelValueThatIsNoMap) {
  EXPECT_EQ(cli::_shared_setting_sections(Json{{"video", Json::object()}, {"api", Json::object()}}),
            (std::vector<std::string>{"api", "video"}));
  // active_preset is a string at the top level, so it brings in the root section and does not
  // appear as a section under its own name.
  EXPECT_EQ(cli::_shared_setting_sections(Json{{"video", Json::object()}, {"active_preset", "deepseek"}}),
            (std::vector<std::string>{"根级设置", "video"}));
}

TEST(SharedSettingsEditor, LeavesAreSortedDepthFirstAndListsAreOneLeaf) {
  // The walk goes by sorted key and descends before moving on: a, then b.x.z, then b.y, because x
  // sorts before y. The array under a stays whole as one leaf. The empty map under e yields no
  // leaf, which is why three are expected and not four.
  const Json doc{{"b", {{"y", 1}, {"x", {{"z", true}}}}}, {"a", Json::array({1, 2})}, {"e", Json::object()}};
  const auto leaves = cli::_flatten_shared_settings(doc);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0].first, (std::vector<std::string>{"a"}));
  EXPECT_EQ(leaves[1].first, (std::vector<std::string>{"b", "x", "z"}));
  EXPECT_EQ(leaves[2].first, (std::vector<std::string>{"b", "y"}));
}

TEST(SharedSettingsEditor, SecretsAreHiddenAndLongValuesCutByCharacters) {
  using P = std::vector<std::string>;
  EXPECT_EQ(cli::_shared_setting_display(P{"api", "unified_api_key"}, "sk-123"), "<已设置，已隐藏>");
  // A secret is hidden when it holds something. An empty string under the same path is shown as it
  // is, so the user can tell an unset key from a set one; the number 0 under password is likewise
  // shown.
  EXPECT_EQ(cli::_shared_setting_display(P{"api", "unified_api_key"}, ""), "\"\"");
  EXPECT_EQ(cli::_shared_setting_display(P{"web", "password"}, 0), "0");
  EXPECT_EQ(cli::_shared_setting_display(P{"video", "mode"}, "smart"), "\"smart\"");
  EXPECT_EQ(cli::_shared_setting_display(P{"x"}, Json{{"a", 1}, {"b", "是"}}), "{\"a\":1,\"b\":\"是\"}");

  // Forty quoted words dump to 311 characters, well past the limit of 96. The words are Chinese,
  // three bytes a character in UTF-8, so a cut counted in bytes would come out at a different
  // length and could split a character.
  Json words = Json::array();
  for (int i = 0; i < 40; ++i) words.push_back("关键词" + std::to_string(i));
  const std::string shown = cli::_shared_setting_display(P{"reply_safety", "blocked_keywords"}, words);
  EXPECT_EQ(utils::cp_len(shown), 96u);
  EXPECT_TRUE(shown.ends_with("..."));
  // The dots are three ASCII bytes, so a byte-wise substr can take them off. What is left must be
  // the first 93 characters of the dump, and 93 + 3 gives the 96 checked above.
  EXPECT_EQ(shown.substr(0, shown.size() - 3), utils::cp_substr(words.dump(), 0, 93));
}

TEST(SharedSettingsEditor, TypedValuesTakeTheKindOfTheCurrentValue) {
  struct Row {
    const char* raw;
    // The kind of this value decides how raw is read. Against null there is no kind to follow and
    // the text stays text: 12 becomes the string "12", not a number.
    Json current;
    Json expected;            // null: refused
    const char* message;      // the refusal's text (a prefix)
  };
  // A decimal typed for a whole number is cut towards zero, so 2.9 gives 2 and -2.9 gives -2. For
  // a decimal setting the value stays a decimal, even when typed as 3. Text is trimmed at both
  // ends, while lists and maps must come as JSON of the same kind as the current value.
  const Row rows[] = {
      {"2.9", 5, 2, nullptr},
      {"-2.9", 5, -2, nullptr},
      {"2.5", 7.5, 2.5, nullptr},
      {"3", 7.5, 3.0, nullptr},
      {"true", 5, nullptr, "请输入数值"},
      {"\"4\"", 5, nullptr, "请输入数值"},
      {"abc", 5, nullptr, "[json.exception.parse_error"},
      {"是", false, true, nullptr},
      {"YES", false, true, nullptr},
      {"否", true, false, nullptr},
      {"maybe", true, nullptr, "布尔值请输入 true/false 或 是/否"},
      {"[\"a\"]", Json::array(), Json::array({"a"}), nullptr},
      {"{\"a\":1}", Json::array(), nullptr, "数据类型不匹配，请使用 JSON"},
      {"[1]", Json::object(), nullptr, "数据类型不匹配，请使用 JSON"},
      {"  new text  ", "old", "new text", nullptr},
      {"12", nullptr, "12", nullptr},
      // A whole number holds what a signed 64-bit number holds; nothing wraps around.
      {"9223372036854775807", 5, Json(std::int64_t{9223372036854775807}), nullptr},
      {"-9.2e18", 5, Json(std::int64_t{-9200000000000000000}), nullptr},
      {"1e19", 5, nullptr, "数值超出范围"},
      {"-1e19", 5, nullptr, "数值超出范围"},
      {"9223372036854775808", 5, nullptr, "数值超出范围"},
      // Both edges of the type, written as whole numbers and as decimals.
      {"-9223372036854775808", 5, Json(std::numeric_limits<std::int64_t>::min()), nullptr},
      {"-9223372036854775809", 5, nullptr, "数值超出范围"},
      {"9223372036854775808.0", 5, nullptr, "数值超出范围"},
      {"-9223372036854775808.0", 5, Json(std::numeric_limits<std::int64_t>::min()), nullptr},
      {"9.223372036854775807e18", 5, Json(std::int64_t{9223372036854775807}), nullptr},
      {"18446744073709551616", 5, nullptr, "数值超出范围"},
      {"1e400", 5, nullptr, "数值超出范围"},
      {"-1e400", 7.5, nullptr, "数值超出范围"},
      {"nan", 5, nullptr, "[json.exception.parse_error"},
      {"Infinity", 7.5, nullptr, "[json.exception.parse_error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    if (row.message) {
      // The text of the exception is checked as well as its type, hence the explicit try. The JSON
      // library's own parse error is no std::invalid_argument, so the parser has to pass its text
      // on in one; any other exception type would miss this catch and fail the test.
      try {
        cli::_parse_shared_setting_value(row.raw, row.current);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(row.message)) << e.what();
      }
    } else {
      const Json value = cli::_parse_shared_setting_value(row.raw, row.current);
      EXPECT_EQ(value, row.expected);
      // The JSON library compares numbers by value across kinds, so 3 equals 3.0 and the check
      // above would accept a whole number for a decimal setting. Comparing the type closes that
      // gap.
      EXPECT_EQ(value.type(), row.expected.type());
    }
  }
}

using SharedSettingsMenu = SettingsMenuTest;

// The number of a section in the list, and of a key in a section, as the screens show them.
std::string number_of(const std::vector<std::string>& labels, const std::string& label) {
  // Screens count from 1, so the second label gives "2". The label has to be in the list: for a
  // missing one find returns the end, and the result is one past the last section.
  auto it = std::find(labels.begin(), labels.end(), label);
  return std::to_string(it - labels.begin() + 1);
}
std::string leaf_number(const Json& doc, const std::string& section, const std::string& key) {
  // The prefix {section} makes the paths start as in the whole document. The position in this
  // depth-first order is the number on the screen, so the section has to exist in doc, which is
  // const and cannot gain one by lookup.
  const auto leaves = cli::_flatten_shared_settings(doc[section], {section});
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    // The last part of the path alone is compared, so with nested maps the first leaf of that name
    // wins.
    if (leaves[i].first.back() == key) return std::to_string(i + 1);
  }
  return "?";
}

TEST_F(SharedSettingsMenu, ASaveIsReadBackAndAnotherWritersChangeIsSeenAtTheNextList) {
  // The numbers to type are worked out from the document before the menu starts. They hold while
  // the menu runs because the changes made here alter values and leave the set of keys as it is.
  const Json doc = cli::load_config();
  const auto labels = cli::_shared_setting_sections(doc);
  const std::string diary = number_of(labels, "diary");
  const std::string session = number_of(labels, "session");
  const std::string enabled = leaf_number(doc, "diary", "enabled");

  // Another writer changes the file while the editor shows a list.
  ScriptedConsole console({diary, enabled, "true", "0", session, "0", "0"});
  // The first three reads are the section, the leaf and the value, so from the third read on this
  // prompt belongs to the list drawn after the save. The flag lives inside the lambda, which must
  // therefore be mutable, and it limits the outside change to one.
  console.on_write([&, done = false](std::string_view bytes) mutable {
    // Right after the save, while the diary's list waits for a choice.
    if (done || bytes.find("选择要修改的设置: ") == std::string_view::npos || console.reads() < 3) return;
    done = true;
    // The file is read again here so that writing it back keeps what the editor has just saved and
    // alters one session value.
    Json other = core::load_config();
    other["session"]["max_videos"] = 42;
    ASSERT_TRUE(core::save_config(other));
  });
  cli::show_shared_settings_menu();

  EXPECT_TRUE(has_line(console, "[OK] 已保存，网页端与命令端均会使用新值"));
  EXPECT_TRUE(mentions(console, "diary.enabled 当前 false"));
  // Every save forces the diary off: the list after the save shows false again.
  EXPECT_TRUE(mentions(console, "  " + std::string(enabled.size() < 2 ? " " : "") + enabled + ". diary.enabled = false"));
  EXPECT_EQ(stored()["diary"]["enabled"], false);
  // The session list is opened after the outside write, so 42 can appear here only if the editor
  // reads the file again before drawing a list.
  EXPECT_TRUE(mentions(console, ". session.max_videos = 42")) << console.output();
  EXPECT_EQ(cli::config()["session"]["max_videos"], 42);
}

TEST_F(SharedSettingsMenu, BadChoicesAndValuesRepeatTheList) {
  const Json doc = cli::load_config();
  const std::string session = number_of(cli::_shared_setting_sections(doc), "session");
  const std::string max_videos = leaf_number(doc, "session", "max_videos");
  // In order: two bad sections, the session section, a bad leaf number, then four visits to the
  // same leaf with true, 2.9, 2 and a blank. The last two zeros leave the leaf list and then the
  // menu. That makes 14 answers, and the count of reads below shows that no step asked more or
  // less than expected.
  ScriptedConsole console({"99", "x", session, "50", max_videos, "true", max_videos, "2.9", max_videos, "2", max_videos, "  ", "0", "0"});
  cli::show_shared_settings_menu();
  EXPECT_EQ(console.reads(), 14);
  const auto lines = console.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO] 无效分区"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO] 无效设置项"), 1);
  // A setting of the range table is read exactly as typed: 2.9 is no whole number, never 2.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[ERROR] 值无效: 最多处理视频数（session.max_videos）必须是整数（允许范围 0–100000）"),
            2)
      << console.output();
  // One success line for four typed values: true and 2.9 are the two errors counted above, 2 is
  // saved, and the blank answer ends the edit without a save or an error.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[OK] 已保存，网页端与命令端均会使用新值"), 1);
  EXPECT_EQ(stored()["session"]["max_videos"], 2);
  EXPECT_EQ(cli::setting("SESSION_MAX_VIDEOS"), 2);
}

TEST_F(SharedSettingsMenu, ANumberOutOfRangeIsRefusedAndNothingIsSaved) {
  const Json doc = cli::load_config();
  const std::string session = number_of(cli::_shared_setting_sections(doc), "session");
  const std::string max_videos = leaf_number(doc, "session", "max_videos");
  // The section is chosen once, then each value takes two answers, the leaf number and the text.
  // With the two zeros at the end that is 1 + 4 × 2 + 2 = 11 reads.
  std::vector<std::string> script = {session};
  for (const char* typed : {"1e19", "-1e19", "1e400", "nan"}) {
    script.push_back(max_videos);
    script.push_back(typed);
  }
  script.insert(script.end(), {"0", "0"});
  ScriptedConsole console(script);
  cli::show_shared_settings_menu();

  // A whole number written with an exponent is out of the range, not "no whole number".
  for (const char* line : {"[ERROR] 值无效: 最多处理视频数（session.max_videos）超出允许范围 0–100000：1e19",
                           "[ERROR] 值无效: 最多处理视频数（session.max_videos）超出允许范围 0–100000：-1e19",
                           "[ERROR] 值无效: 最多处理视频数（session.max_videos）超出允许范围 0–100000：1e400",
                           "[ERROR] 值无效: 最多处理视频数（session.max_videos）必须是整数（允许范围 0–100000）"}) {
    EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
  }
  EXPECT_FALSE(mentions(console, "[OK]")) << console.output();
  EXPECT_EQ(console.reads(), static_cast<int>(script.size())) << "every refusal shows the leaf list again";
  // The comparison is with the document loaded before the menu ran, both in the file and in the
  // loaded configuration, so a refused number may not linger in memory either.
  EXPECT_EQ(stored()["session"]["max_videos"], doc["session"]["max_videos"]);
  EXPECT_EQ(cli::config()["session"]["max_videos"], doc["session"]["max_videos"]);
}

TEST(SharedSettingsMenuWithoutWritableData, AFailedSaveIsReportedAndNothingReadsAsSaved) {
  // Without a file the values start from what load_config supplies by itself, not from something
  // an earlier test stored.
  std::filesystem::remove(core::CONFIG_FILE());
  const Json doc = cli::load_config();
  const std::string session = number_of(cli::_shared_setting_sections(doc), "session");
  const std::string max_videos = leaf_number(doc, "session", "max_videos");
  // The console poses as a terminal here so that the colour codes are written; the expected error
  // line includes the red escape sequence.
  ScriptedConsole console({session, max_videos, "7", "0", "0"}, /*terminal=*/true);
  {
    // The block lasts for this inner scope, so the final read of the configuration happens after
    // it has ended.
    UnwritableData blocked;
    cli::show_shared_settings_menu();
  }
  EXPECT_NE(console.output().find("\033[31m[ERROR] 保存失败，未应用修改\033[0m"), std::string::npos) << console.output();
  EXPECT_EQ(console.output().find("[OK]"), std::string::npos);
  EXPECT_NE(core::load_config()["session"]["max_videos"], 7);
}

// A change whose save failed is not kept: the list shows the stored value again, and the next change,
// saved once the folder is writable again, does not store the failed one along with it.
TEST(SharedSettingsMenuWithoutWritableData, AFailedChangeIsNotKeptForTheNextSave) {
  std::filesystem::remove(core::CONFIG_FILE());
  const Json doc = cli::load_config();
  const std::string session = number_of(cli::_shared_setting_sections(doc), "session");
  const std::string max_videos = leaf_number(doc, "session", "max_videos");
  const std::string max_learned = leaf_number(doc, "session", "max_learned_videos");
  ScriptedConsole console({session, max_videos, "7", max_learned, "3", "0", "0"});
  // Held in an optional so that the hook below can end the block while the menu is still running;
  // a plain local would last until the end of the test.
  std::optional<UnwritableData> blocked(std::in_place);
  // The folder becomes writable as soon as the failure is reported, before the next answer is
  // read. The first change (7) therefore fails and the second (3) is saved in the same session.
  console.on_write([&](std::string_view bytes) {
    if (bytes.find("未应用修改") != std::string_view::npos) blocked.reset();
  });
  cli::show_shared_settings_menu();

  const std::string output = console.output();
  const std::size_t failed = output.find("[ERROR] 保存失败，未应用修改");
  ASSERT_NE(failed, std::string::npos) << output;
  // The search starts at the error message, so lists drawn before the failure do not count. From
  // there on the leaf must show its starting value 0 and not the 7 that was typed.
  EXPECT_NE(output.find(". session.max_videos = 0", failed), std::string::npos) << output;
  EXPECT_EQ(output.find(". session.max_videos = 7", failed), std::string::npos) << output;
  const Json saved = core::load_config()["session"];
  EXPECT_EQ(saved["max_learned_videos"], 3);
  EXPECT_EQ(saved["max_videos"], 0);
}

}  // namespace
}  // namespace mirawen::test

/*
 * Runs small settings documents through the check made on saving and through the fitting made on
 * restoring a backup, and pins down both the values left behind and the Chinese text shown. The
 * check compares a new document with the stored one, rewrites the new one in place (text numbers
 * become numbers, some values are fitted) and reports through errors and notes. Fitting a backup
 * rewrites its document the same way but returns a list of changes, and its tests then run the
 * check on the result to show that nothing refused is left. Most cases are rows of a table, copied
 * before use because the calls modify their argument.
 */
#include "core/config_check.hpp"

#include "core/config.hpp"

#include "support/temp_dir.hpp"
#include "utils/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::core {
namespace {

namespace fs = std::filesystem;

// Builds the smallest document that sets one value. The key and the model name are both blank, so
// the rule that a key needs a model stays quiet and an error can only come from the value under
// test.
Json with(const char* section, const char* key, Json value) {
  Json doc = {{"api", {{"unified_api_key", ""}, {"model_brain", ""}}}};
  // The proxy address lies one level deeper than the other settings, so this section has its own
  // shape: `key` is ignored, the value becomes network.proxy.url, and the proxy is switched on.
  if (std::string(section) == "network") {
    doc["network"] = {{"proxy", {{"enabled", true}, {"url", value}}}};
  } else {
    // Indexing creates a section that is absent. For "api" the member is added beside the two
    // blank ones, which is how the base URL rows keep a blank key.
    doc[section][key] = std::move(value);
  }
  return doc;
}

// Each row breaks one rule and must give exactly one error that contains the dotted path of its
// field. The path is searched for rather than the whole sentence compared, so wording may change
// without touching this table.
TEST(ConfigCheck, EachValueThatCannotWorkIsRefusedWithItsField) {
  struct Row {
    const char* name;
    Json doc;
    const char* field;
  };
  // The address is a valid one on purpose: with a bad one the row would break two rules and could
  // not give the single error it expects.
  Json key_without_model = {{"api", {{"unified_api_key", "sk-1"}, {"model_brain", ""}, {"unified_base_url", "https://a/v1"}}}};
  // Several rows sit just past a limit. 525601 is one minute more than 365 × 24 × 60 = 525600.
  // 18446744073709551615 is 2^64 - 1, which JSON holds as an unsigned number too large for a
  // signed 64-bit one. "1e6" is 1000000, above the 100000 allowed for max_videos. "/tmp/../.."
  // names the root only once its dots are resolved.
  const Row rows[] = {
      {"base URL without a scheme", with("api", "unified_base_url", "api.example.com/v1"), "api.unified_base_url"},
      {"base URL over ftp", with("api", "unified_base_url", "ftp://api.example.com/v1"), "api.unified_base_url"},
      {"base URL without a host", with("api", "unified_base_url", "https:///v1"), "api.unified_base_url"},
      {"base URL with port 70000", with("api", "unified_base_url", "http://127.0.0.1:70000/v1"), "api.unified_base_url"},
      {"a key without a model name", key_without_model, "api.model_brain"},
      {"extension port 70000", with("browser_extension", "port", 70000), "browser_extension.port"},
      {"extension port 0", with("browser_extension", "port", 0), "browser_extension.port"},
      {"proxy that is no address", with("network", "url", "not a url"), "network.proxy.url"},
      {"proxy with port 70000", with("network", "url", "http://127.0.0.1:70000"), "network.proxy.url"},
      {"comment check interval -5", with("interaction", "comment_check_interval", -5), "interaction.comment_check_interval"},
      {"message check interval -5", with("private_message", "check_interval", -5), "private_message.check_interval"},
      {"video interval -5", with("energy", "video_interval_min", -5), "energy.video_interval_min"},
      {"max energy 70000", with("interaction", "max_energy", 70000), "interaction.max_energy"},
      {"max energy as words", with("interaction", "max_energy", "lots"), "interaction.max_energy"},
      {"max energy 1.5", with("interaction", "max_energy", 1.5), "interaction.max_energy"},
      {"probability 2", with("interaction", "prob_coin", 2), "interaction.prob_coin"},
      {"videos as the text of 2^63 - 1", with("session", "max_videos", "9223372036854775807"), "session.max_videos"},
      {"videos as the text of 2^63", with("session", "max_videos", "9223372036854775808"), "session.max_videos"},
      {"videos as a number beyond every integer", with("session", "max_videos", Json::parse("18446744073709551615")),
       "session.max_videos"},
      {"videos as 1e6 in text", with("session", "max_videos", "1e6"), "session.max_videos"},
      {"minutes beyond a year", with("session", "max_duration_minutes", 525601), "session.max_duration_minutes"},
      {"energy as 1e5 in text", with("interaction", "max_energy", "1e5"), "interaction.max_energy"},
      {"mood interval -3", with("mood", "random_interval_minutes", -3), "mood.random_interval_minutes"},
      {"an empty default mood", with("mood", "default_mood", ""), "mood.default_mood"},
      {"a blank default mood", with("mood", "default_mood", "  "), "mood.default_mood"},
      {"highlights score -5", with("dry_goods", "min_score", -5), "dry_goods.min_score"},
      {"highlights score as words", with("dry_goods", "min_score", "high"), "dry_goods.min_score"},
      {"knowledge base at the root", Json{{"knowledge_base_dir", "/"}}, "knowledge_base_dir"},
      {"knowledge base at the home folder", with("knowledge", "base_dir", "~"), "knowledge.base_dir"},
      {"downloads at the root through ..", with("video", "download_dir", "/tmp/../.."), "video.download_dir"},
      {"a folder that is no text", with("mindmap", "output_dir", 5), "mindmap.output_dir"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json after = row.doc;
    // With an empty stored document no value counts as saved earlier, so nothing in the row is
    // excused from the check.
    ConfigCheck check = check_config_values(after, Json::object());
    // Stops the row here when the count differs, because the next line reads the first error.
    ASSERT_EQ(check.errors.size(), 1u) << testing::PrintToString(check.errors);
    EXPECT_NE(check.errors[0].find(row.field), std::string::npos) << check.errors[0];
  }
}

// What the refusal says: the field, the range and the value exactly as it was written.
TEST(ConfigCheck, ARefusedNumberIsShownAsWritten) {
  // 2^63 - 1 still fits a signed 64-bit integer, so it is the range 0–100000 that refuses it and
  // not a failure to read the digits.
  Json after = with("session", "max_videos", "9223372036854775807");
  ConfigCheck check = check_config_values(after, Json::object());
  EXPECT_EQ(check.errors,
            std::vector<std::string>{"最多处理视频数（session.max_videos）超出允许范围 0–100000：9223372036854775807"});
  EXPECT_EQ(after["session"]["max_videos"], "9223372036854775807") << "a refused value is not converted";
}

// The home folder reached through a link is the home folder itself.
TEST(ConfigCheck, AFolderIsJudgedWhereItLeads) {
  test::TempDir dir;
  const fs::path home = utils::expand_user("~");
  // The link needs an existing target to be resolved, so the home folder is created if it is not
  // there yet.
  fs::create_directories(home);
  fs::create_directory_symlink(home, dir / "home-link");
  // The path given is the link's own, which differs from the home folder's as text. Only following
  // the link shows that both are the same place.
  Json after = with("asr", "funasr_model_dir", (dir / "home-link").string());
  ConfigCheck check = check_config_values(after, Json::object());
  ASSERT_EQ(check.errors.size(), 1u);
  EXPECT_NE(check.errors[0].find("asr.funasr_model_dir"), std::string::npos) << check.errors[0];
  EXPECT_NE(check.errors[0].find("主目录"), std::string::npos) << check.errors[0];

  // The "models" folder is not created here, so the check has to cope with a last part that may
  // not exist, while the link before it still leads into the home folder.
  Json inside = with("asr", "funasr_model_dir", (dir / "home-link" / "models").string());
  EXPECT_TRUE(check_config_values(inside, Json::object()).errors.empty()) << "a folder inside home is fine";
}

TEST(ConfigCheck, UsableValuesPassAndValuesStoredEarlierAreLeftAlone) {
  // Covers the accepted spellings: digits as text, a sign and spaces around a number (" +7.5 "), a
  // whole number written as 60.0, an IPv6 proxy address, a folder below "~", and an empty download
  // folder, which is no error although the root is.
  Json good = {{"api", {{"unified_api_key", "sk-1"}, {"model_brain", "m"}, {"unified_base_url", "http://127.0.0.1:11434/v1"}}},
               {"network", {{"proxy", {{"enabled", true}, {"url", "socks5://[::1]:1080"}}}}},
               {"interaction", {{"max_energy", "500"}, {"prob_coin", 0.25}, {"coin_threshold", " +7.5 "}}},
               {"energy", {{"video_interval_min", 1}, {"video_interval_max", 5}}},
               {"session", {{"max_videos", "100000"}, {"max_duration_minutes", 60.0}}},
               {"mood", {{"default_mood", "开心"}, {"random_interval_minutes", 120}}},
               {"knowledge", {{"base_dir", "~/笔记"}}},
               {"video", {{"download_dir", ""}}},
               {"dry_goods", {{"folder_name", "highlights"}, {"min_score", "7.5"}}}};
  ConfigCheck check = check_config_values(good, Json::object());
  EXPECT_TRUE(check.errors.empty()) << testing::PrintToString(check.errors);
  EXPECT_TRUE(check.notes.empty());
  EXPECT_EQ(good["interaction"]["max_energy"], 500) << "a number sent as text is stored as a number";
  EXPECT_EQ(good["interaction"]["coin_threshold"], 7.5);
  // JSON equality treats 100000 and 100000.0 as equal, so the comparison below could not tell an
  // integer from a floating-point number. The type is therefore asked for separately.
  EXPECT_TRUE(good["session"]["max_videos"].is_number_integer());
  EXPECT_EQ(good["session"]["max_videos"], 100000);
  EXPECT_TRUE(good["session"]["max_duration_minutes"].is_number_integer()) << "a whole count is stored as an integer";
  EXPECT_EQ(good["dry_goods"]["min_score"], 7.5);

  // 70000 is far above the 1000 allowed for max_energy, but it is the same in both documents and
  // only the persona changes. Without this exemption one old bad value would block every later
  // save of unrelated settings.
  Json stored = {{"interaction", {{"max_energy", 70000}}}, {"persona", {{"prompt_name", "a"}}}};
  Json after = stored;
  after["persona"]["prompt_name"] = "b";
  EXPECT_TRUE(check_config_values(after, stored).errors.empty());
}

// The console asks for key, address and model one by one: a key typed first is no error, a model
// cleared under a key is.
TEST(ConfigCheck, TheModelNameRuleLetsTheConsoleAskOneValueAtATime) {
  const Json empty = {{"api", {{"unified_api_key", ""}, {"unified_base_url", ""}, {"model_brain", ""}}}};
  // Only the key differs from the stored document here; the address and the model name are as
  // blank as before, and that must pass.
  Json key_first = empty;
  key_first["api"]["unified_api_key"] = "sk-1";
  EXPECT_TRUE(check_config_values(key_first, empty).errors.empty());
  Json configured = {{"api", {{"unified_api_key", "sk-1"}, {"unified_base_url", "https://a/v1"}, {"model_brain", "m"}}}};
  Json cleared = configured;
  // A single space counts as no model name. The key is still set and the model was there before,
  // so this change is refused.
  cleared["api"]["model_brain"] = " ";
  EXPECT_EQ(check_config_values(cleared, configured).errors.size(), 1u);
}

// Some settings are fitted by the check instead of refused. Here 0 is raised to the smallest, 5,
// and 999 lowered to the largest, 4; each gives a note and no error, whereas a max_energy of 70000
// is an error.
TEST(ConfigCheck, AValueOutsideAClampedRangeIsFittedAndSaid) {
  Json after = {{"video", {{"candidate_pool_size", 0}, {"visual_note_grid_cols", 999}}}};
  ConfigCheck check = check_config_values(after, Json::object());
  EXPECT_TRUE(check.errors.empty());
  EXPECT_EQ(after["video"]["candidate_pool_size"], 5);
  EXPECT_EQ(after["video"]["visual_note_grid_cols"], 4);
  // Whole notes are compared, in order: the text must name the field, the value it now has and the
  // range.
  EXPECT_EQ(check.notes, (std::vector<std::string>{"候选视频数量（video.candidate_pool_size）已调整为 5（允许范围 5–100）",
                                                   "网格列数（video.visual_note_grid_cols）已调整为 4（允许范围 1–4）"}));
}

// Every number the settings file holds has a range, and every default lies within it: a front end
// that saves one of them checks it, and the page shows its limits.
TEST(ConfigCheck, EveryNumberOfTheDefaultsHasARangeThatHoldsItsDefault) {
  std::vector<std::string> missing;
  // Walks the nested defaults, building the dotted section on the way: a number inside "proxy"
  // inside "network" is looked up under the section "network.proxy". It is a std::function because
  // the lambda calls itself by name, which a plain auto lambda cannot do.
  std::function<void(const Json&, const std::string&)> walk = [&](const Json& node, const std::string& section) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string path = section.empty() ? it.key() : section + "." + it.key();
      if (it->is_object()) {
        // The members of model_presets are passed over, so numbers in there need no range.
        if (path != "model_presets") walk(*it, path);
      } else if (it->is_number()) {
        const std::optional<SettingRange> range = setting_range(section, it.key());
        if (!range) {
          // Gathers the paths instead of failing at once, so that one run names every number
          // without a range. The `continue` is needed because the lines below read the range.
          missing.push_back(path);
          continue;
        }
        EXPECT_GE(it->get<double>(), range->min) << path;
        EXPECT_LE(it->get<double>(), range->max) << path;
        // Reads as "if the range is whole, the default is an integer"; a range that is not whole
        // accepts either kind.
        EXPECT_TRUE(!range->whole || it->is_number_integer()) << path << " is whole and its default too";
        EXPECT_FALSE(range->label.empty()) << path;
      }
    }
  };
  // The empty section keeps a leading dot off the top-level names.
  walk(DEFAULT_CONFIG(), "");
  EXPECT_THAT(missing, testing::IsEmpty());
}

// The same rule as the defaults for a value typed or sent: exactly as written, never a part of it. A
// whole number is whole in every form JSON and a page's number field write it (1e5, 100000.0,
// 1E2), so out of its range it is refused or fitted as out of range, not as "no whole number".
TEST(ConfigCheck, ATypedNumberIsReadExactlyAndARefusalNamesTheFieldAndTheRange) {
  // `outside` says what becomes of a number beyond its range: refused, or fitted to the nearer
  // limit. It does not rescue text that is no number, an empty value or a fraction in a whole
  // field; those are refused under both. Since a null `stored` means refused, and an empty `said`
  // means that no message is expected, one row describes either outcome.
  struct Row {
    const char* name;
    const char* section;
    const char* key;
    Json value;
    OutsideRange outside;
    Json stored;       // null: refused
    const char* said;  // the error or the note
  };
  const char* const energy = "interaction";
  const char* const score = "dry_goods";
  // "2.5e2" is 250 and so whole, while "1.05e1" is 10.5 and refused even when fitting is asked
  // for. "1e400" is too large for a double yet must be called out of range, with its text intact;
  // "1e-400" is too small for one and is stored as 0.0. The JSON number 1e5 is shown as 100000.0,
  // because parsing keeps its value and not its spelling.
  const Row rows[] = {
      {"1e5 refused", energy, "max_energy", "1e5", OutsideRange::kRefuse, nullptr,
       "最大精力值（interaction.max_energy）超出允许范围 1–1000：1e5"},
      {"1e5 fitted", energy, "max_energy", "1e5", OutsideRange::kFit, 1000, "最大精力值（interaction.max_energy）已调整为 1000（允许范围 1–1000）"},
      {"100000", energy, "max_energy", "100000", OutsideRange::kRefuse, nullptr, "超出允许范围 1–1000：100000"},
      {"100000.0", energy, "max_energy", "100000.0", OutsideRange::kRefuse, nullptr, "超出允许范围 1–1000：100000.0"},
      {"1e5 as a JSON number", energy, "max_energy", Json::parse("1e5"), OutsideRange::kRefuse, nullptr, "超出允许范围 1–1000：100000.0"},
      {"-1e5 fitted", energy, "max_energy", "-1e5", OutsideRange::kFit, 1, "已调整为 1（允许范围 1–1000）"},
      {"1e400 refused", energy, "max_energy", "1e400", OutsideRange::kRefuse, nullptr, "超出允许范围 1–1000：1e400"},
      {"1E2", energy, "max_energy", "1E2", OutsideRange::kRefuse, 100, ""},
      {"2.5e2", energy, "max_energy", "2.5e2", OutsideRange::kRefuse, 250, ""},
      {"250.000", energy, "max_energy", "250.000", OutsideRange::kRefuse, 250, ""},
      {"a whole number as text", energy, "max_energy", " +250 ", OutsideRange::kRefuse, 250, ""},
      {"1.5", energy, "max_energy", "1.5", OutsideRange::kFit, nullptr, "最大精力值（interaction.max_energy）必须是整数（允许范围 1–1000）"},
      {"1e-1", energy, "max_energy", "1e-1", OutsideRange::kFit, nullptr, "必须是整数（允许范围 1–1000）"},
      {"1.05e1", energy, "max_energy", "1.05e1", OutsideRange::kFit, nullptr, "必须是整数"},
      {"2.5 as a number", energy, "max_energy", 2.5, OutsideRange::kFit, nullptr, "必须是整数"},
      {"2^63 - 1 refused", energy, "max_energy", "9223372036854775807", OutsideRange::kRefuse, nullptr,
       "超出允许范围 1–1000：9223372036854775807"},
      {"2^63 - 1 fitted", energy, "max_energy", "9223372036854775807", OutsideRange::kFit, 1000, "已调整为 1000（允许范围 1–1000）"},
      {"-1 fitted", energy, "max_energy", -1, OutsideRange::kFit, 1, "已调整为 1（允许范围 1–1000）"},
      {"empty", energy, "max_energy", "", OutsideRange::kFit, nullptr, "最大精力值（interaction.max_energy）不能为空（允许范围 1–1000）"},
      {"blank", energy, "max_energy", "  ", OutsideRange::kFit, nullptr, "不能为空"},
      {"null", energy, "max_energy", nullptr, OutsideRange::kFit, nullptr, "不能为空"},
      {"abc", energy, "max_energy", "abc", OutsideRange::kFit, nullptr, "必须是整数（允许范围 1–1000）"},
      {"an exponent without digits", energy, "max_energy", "1e", OutsideRange::kFit, nullptr, "必须是整数"},
      {"digits after the number", energy, "max_energy", "1e5x", OutsideRange::kFit, nullptr, "必须是整数"},
      {"hexadecimal", energy, "max_energy", "0x10", OutsideRange::kFit, nullptr, "必须是整数"},
      {"a decimal as 1e5", score, "min_score", "1e5", OutsideRange::kRefuse, nullptr,
       "干货归档最低评分（dry_goods.min_score）超出允许范围 0–10：1e5"},
      {"a decimal beyond a double", score, "min_score", "1e400", OutsideRange::kRefuse, nullptr, "超出允许范围 0–10：1e400"},
      {"a decimal next to zero", score, "min_score", "1e-400", OutsideRange::kRefuse, 0.0, ""},
      {"a decimal 7.5e-1", score, "min_score", "7.5e-1", OutsideRange::kRefuse, 0.75, ""},
      {"a decimal as words", score, "min_score", "abc", OutsideRange::kRefuse, nullptr, "必须是数字（允许范围 0–10）"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json value = row.value;
    // A fresh result for each row: the call adds its message to this object, so a shared one would
    // carry over messages from earlier rows.
    ConfigCheck check;
    const bool usable = check_setting_number(row.section, row.key, value, check, row.outside);
    EXPECT_EQ(usable, !row.stored.is_null());
    if (usable) {
      // The value is compared first and its kind after it, since 250 and 250.0 are equal as JSON.
      EXPECT_EQ(value, row.stored);
      EXPECT_EQ(value.is_number_integer(), row.stored.is_number_integer()) << "a whole number is stored as an integer";
    }
    // A fitted value is still usable, so its message is a note; a refused one speaks through the
    // errors. A value taken as it stands must leave the list empty.
    const std::vector<std::string>& said = usable ? check.notes : check.errors;
    if (*row.said) {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_THAT(said[0], testing::HasSubstr(row.said));
    } else {
      EXPECT_TRUE(said.empty()) << testing::PrintToString(said);
    }
  }
}

// A smallest above its largest leaves nothing to draw from; the refusal names both in words.
TEST(ConfigCheck, ASmallestMayNotExceedItsLargest) {
  struct Row {
    const char* name;
    Json after;
    const char* said;
  };
  // The second row has one side as text: "60" has to be compared as the number 60 with 50. The
  // third leaves the numbers out of its expected text and checks only the names.
  const Row rows[] = {
      {"video interval", {{"energy", {{"video_interval_min", 9}, {"video_interval_max", 5}}}},
       "视频间隔（秒，最小）（energy.video_interval_min）不能大于视频间隔（秒，最大）（9 > 5）"},
      {"recovery sent as text", {{"energy", {{"energy_recovery_min", "60"}, {"energy_recovery_max", 50}}}},
       "每轮恢复（最小）（energy.energy_recovery_min）不能大于每轮恢复（最大）（60 > 50）"},
      {"rounds", {{"energy", {{"rounds_min", 4}, {"rounds_max", 3}}}}, "恢复轮数（最小）（energy.rounds_min）不能大于恢复轮数（最大）"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json after = row.after;
    ConfigCheck check = check_config_values(after, Json::object());
    // One error for the pair, not one for each side; it carries the path of the smallest.
    ASSERT_EQ(check.errors.size(), 1u) << testing::PrintToString(check.errors);
    EXPECT_THAT(check.errors[0], testing::HasSubstr(row.said));
  }
  // Equal sides are in order: a range of one value still leaves something to draw.
  Json equal = {{"energy", {{"video_interval_min", 5}, {"video_interval_max", 5}}}};
  EXPECT_TRUE(check_config_values(equal, Json::object()).errors.empty());
}

// A save is a patch of what the user changed: the side it leaves alone is the stored one, and the
// pair is held against it whichever side the patch changes.
TEST(ConfigCheck, EveryPairIsCheckedAgainstTheStoredSettingsWhicheverSideChanges) {
  // Guards against a table that is empty or cut short, with which the loop below would pass while
  // checking little or nothing.
  ASSERT_GE(setting_pairs().size(), 4u);
  for (const SettingPair& pair : setting_pairs()) {
    const std::string section(pair.section), low(pair.low), high(pair.high);
    SCOPED_TRACE(section + "." + low + " / " + high);
    // Both sides of a pair must have a range of their own; the result is used without asking
    // whether there is one, so a new pair needs both entries first.
    const SettingRange low_range = *setting_range(pair.section, pair.low);
    const SettingRange high_range = *setting_range(pair.section, pair.high);
    // Whole ranges make the steps of one below valid values and the casts to an integer exact.
    ASSERT_TRUE(low_range.whole && high_range.whole);
    // Five numbers in a row that both ranges hold; the stored pair is the second and the third.
    const long long a = static_cast<long long>(std::max(low_range.min, high_range.min));
    ASSERT_LE(a + 4, static_cast<long long>(std::min(low_range.max, high_range.max)));
    // Starts from the full defaults so that the patch is tried on a realistic document. Everything
    // but the pair is the same on both sides of the check.
    Json stored = DEFAULT_CONFIG();
    stored[section][low] = a + 1;
    stored[section][high] = a + 2;
    const std::string refusal = std::string(low_range.label) + "（" + section + "." + low + "）不能大于" + std::string(high_range.label);
    struct Row {
      const char* name;
      std::optional<long long> low, high;  // the patch: nothing for a side it leaves alone
      const char* order;                   // the refusal's numbers; empty: accepted
    };
    // Kept in named strings because the rows store only pointers to their text; they must outlive
    // the loop over the rows.
    const std::string below = std::to_string(a + 1) + " > " + std::to_string(a);
    const std::string above = std::to_string(a + 3) + " > " + std::to_string(a + 2);
    // With a = 1 the stored pair is 2 and 3. Lowering the largest to 1 is refused with "2 > 1",
    // and raising the smallest to 4 with "4 > 3". Moving both to 4 and 5 passes, which shows that
    // the new smallest is held against the new largest and not the stored 3. Lowering the largest
    // to 2 passes as well, as the sides may be equal.
    const Row rows[] = {
        {"only the largest, lowered below the stored smallest", std::nullopt, a, below.c_str()},
        {"only the smallest, raised above the stored largest", a + 3, std::nullopt, above.c_str()},
        {"both, raised in order", a + 3, a + 4, ""},
        {"only the largest, lowered to the stored smallest", std::nullopt, a + 1, ""},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Json after = stored;
      if (row.low) after[section][low] = *row.low;
      if (row.high) after[section][high] = *row.high;
      // The document passed is the whole one after the patch, so the side left alone is present
      // with its stored value and can be compared.
      const ConfigCheck check = check_config_values(after, stored);
      if (*row.order) {
        ASSERT_EQ(check.errors.size(), 1u) << testing::PrintToString(check.errors);
        EXPECT_THAT(check.errors[0], testing::HasSubstr(refusal + "（" + row.order + "）"));
      } else {
        EXPECT_TRUE(check.errors.empty()) << testing::PrintToString(check.errors);
      }
    }
  }
}

// Settings a backup saved before today's table: every number the check refuses is put in range and
// named with the value the backup holds, a value without a number takes its default (or goes when
// there is none), and what the check takes, or what was stored already, stays as it is.
TEST(ConfigCheck, ARestoredValueTheCheckRefusesIsPutInRangeAndNamed) {
  // Holds no default for up_follow.min_score or session.max_videos. The first is needed by the row
  // whose words cannot be read and which must therefore lose its member.
  const Json defaults = {{"interaction", {{"max_energy", 100}, {"prob_coin", 0.3}}}};
  const std::string energy = "最大精力值（interaction.max_energy）：备份中为 ";
  struct Row {
    const char* name;
    const char* section;
    const char* key;
    Json given;
    Json restored;       // null: the member is removed
    std::string text;    // empty: left as it is
    // Set by the last row alone; it makes the stored document equal to the restored one, so that
    // 5000 stays although it is out of range.
    bool stored = false;  // the stored settings hold the same value
  };
  // A number is moved to the nearer limit, or rounded when the field is whole: 2.5 becomes 3.
  // Words and empty text hold no number to move, so they take the default, 100 or 0.3. "500" lies
  // in range and stays text, since fitting rewrites only what the check would refuse.
  const Row rows[] = {
      {"above the largest", "interaction", "max_energy", 5000, 1000, energy + "5000，已恢复为 1000（允许范围 1–1000）"},
      {"below the smallest", "interaction", "max_energy", -3, 1, energy + "-3，已恢复为 1（允许范围 1–1000）"},
      {"a fraction in a whole field", "interaction", "max_energy", 2.5, 3, energy + "2.5，已恢复为 3（允许范围 1–1000）"},
      {"a number written as text", "interaction", "max_energy", "5000", 1000, energy + "5000，已恢复为 1000（允许范围 1–1000）"},
      {"beyond every integer", "session", "max_videos", "9223372036854775808", 100000,
       "最多处理视频数（session.max_videos）：备份中为 9223372036854775808，已恢复为 100000（允许范围 0–100000）"},
      {"a probability above 1", "interaction", "prob_coin", 1.5, 1.0, "投币概率（interaction.prob_coin）：备份中为 1.5，已恢复为 1（允许范围 0–1）"},
      {"a row a save fits by itself", "video", "candidate_pool_size", 500, 100,
       "候选视频数量（video.candidate_pool_size）：备份中为 500，已恢复为 100（允许范围 5–100）"},
      {"words", "interaction", "max_energy", "很多", 100, energy + "很多，不是有效的数字，已恢复为默认值 100（允许范围 1–1000）"},
      {"empty", "interaction", "prob_coin", "", 0.3, "投币概率（interaction.prob_coin）：备份中为 （空），不是有效的数字，已恢复为默认值 0.3（允许范围 0–1）"},
      {"words without a default", "up_follow", "min_score", "高", nullptr,
       "关注最低评分（up_follow.min_score）：备份中为 高，不是有效的数字，已移除，程序将使用内置的默认值（允许范围 0–10）"},
      {"in range", "interaction", "max_energy", 500, 500, ""},
      {"in range as text", "interaction", "max_energy", "500", "500", ""},
      {"stored the same already", "interaction", "max_energy", 5000, 5000, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json after = {{row.section, {{row.key, row.given}}}};
    // An empty stored document makes the backup's value count as new; a copy of the backup makes
    // it count as unchanged.
    const Json before = row.stored ? after : Json::object();
    const std::vector<FittedSetting> fitted = fit_into_ranges(after, before, defaults);
    if (row.text.empty()) {
      EXPECT_TRUE(fitted.empty());
    } else {
      ASSERT_EQ(fitted.size(), 1u);
      EXPECT_EQ(fitted_setting_text(fitted[0]), row.text);
    }
    if (row.restored.is_null()) {
      EXPECT_FALSE(after[row.section].contains(row.key)) << after.dump();
    } else {
      // This has to come before the check below, which converts text numbers in place: "500" would
      // be 500 by then and no longer equal the text expected here.
      EXPECT_EQ(after[row.section][row.key], row.restored);
    }
    // The purpose of the fitting: whatever it returns can be saved without an error. Comparing
    // with an empty list, rather than asking whether it is empty, prints the errors on failure.
    EXPECT_EQ(check_config_values(after, before).errors, std::vector<std::string>{});
  }
}

// A backup whose largest lies below its smallest (saved before the pairs were checked) restores
// with the largest raised to the smallest, named; a pair in order, or as stored already, stays.
TEST(ConfigCheck, ARestoredLargestBelowItsSmallestIsRaisedToItAndNamed) {
  for (const SettingPair& pair : setting_pairs()) {
    const std::string section(pair.section), low(pair.low), high(pair.high);
    SCOPED_TRACE(section + "." + high);
    // Raising the largest to the smallest stays in range only while both share one range.
    ASSERT_EQ(setting_range(pair.section, pair.low)->min, setting_range(pair.section, pair.high)->min);
    ASSERT_EQ(setting_range(pair.section, pair.low)->max, setting_range(pair.section, pair.high)->max);
    // 30 and 20 have to lie in the range of every pair. Otherwise a side would also be fitted to
    // its own limits, and neither the single change nor the text expected below would hold.
    Json after = {{section, {{low, 30}, {high, 20}}}};
    std::vector<FittedSetting> fitted = fit_into_ranges(after, Json::object(), Json::object());
    // Only the largest changes. The smallest keeps the backup's 30, and the message gives both the
    // old 20 and the 30 it was held against.
    ASSERT_EQ(fitted.size(), 1u);
    EXPECT_EQ(fitted_setting_text(fitted[0]), std::string(setting_range(pair.section, pair.high)->label) + "（" + section +
                                                  "." + high + "）：备份中为 20，小于" +
                                                  std::string(setting_range(pair.section, pair.low)->label) + " 30，已恢复为 30");
    EXPECT_EQ(after[section][high], 30);
    EXPECT_EQ(after[section][low], 30);
    EXPECT_EQ(check_config_values(after, Json::object()).errors, std::vector<std::string>{});

    // The same document serves as the backup and as the stored settings, so the reversed pair
    // counts as unchanged and is not touched.
    Json reversed_as_stored = {{section, {{low, 30}, {high, 20}}}};
    EXPECT_TRUE(fit_into_ranges(reversed_as_stored, reversed_as_stored, Json::object()).empty());
    Json in_order = {{section, {{low, 20}, {high, 30}}}};
    EXPECT_TRUE(fit_into_ranges(in_order, Json::object(), Json::object()).empty());
  }
}

}  // namespace
}  // namespace mirawen::core

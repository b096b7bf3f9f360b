/*
 * Checks how a setting's value is found: a definition table names its section, key, kind and
 * modules, and a lookup weighs pins, environment variables, the in-memory document and a fallback.
 * Raw lookups are compared as JSON and typed ones as converted values. The fixture cases edit the
 * document through config(), and the fixture puts back that document alone. The search history and
 * knowledge folder cases work on real files instead, so they remove or reset what they depend on
 * themselves.
 */
#include "core/globals.hpp"

#include "support/temp_dir.hpp"
#include "utils/display.hpp"
#include "utils/regex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace mirawen::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

// Every case changes the in-memory document and gets the original back afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  // The JSON assignment copies the whole tree, so later edits through config() cannot reach the
  // saved value.
  void SetUp() override { saved_ = config(); }
  void TearDown() override { config() = saved_; }
  // Indexing by JSON pointer creates object members missing along the way, which lets a case write
  // into a section the document lacks. A parent that holds text or a number makes it throw
  // instead.
  static void set(const char* pointer, const Json& value) { config()[Json::json_pointer(pointer)] = value; }

 private:
  Json saved_;
};

// The match is strict about numbers: a kReal setting needs a default written as 8.0, because 8 is
// stored as an integer and fails is_number_float().
bool kind_matches(SettingKind kind, const Json& v) {
  switch (kind) {
    case SettingKind::kBool:
      return v.is_boolean();
    case SettingKind::kInt:
      return v.is_number_integer();
    case SettingKind::kReal:
      return v.is_number_float();
    case SettingKind::kText:
      return v.is_string();
    case SettingKind::kList:
      return v.is_array();
    case SettingKind::kObject:
      return v.is_object();
  }
  // Reached only by a value outside the listed kinds. Leaving out a default label lets the
  // compiler warn when a new kind has no case.
  return false;
}

TEST(SettingsTable, RowsMatchTheDefaultDocument) {
  std::size_t in_globals = 0, in_config = 0, in_both = 0;
  std::set<std::string_view> names;
  for (const auto& d : SETTING_DEFS) {
    SCOPED_TRACE(std::string(d.name));
    names.insert(d.name);
    // Each bool adds 0 or 1. A row in both modules is counted in all three totals, so the expected
    // numbers describe 205 + 59 - 44 = 220 rows with at least one module. Adding a setting means
    // updating the totals it belongs to.
    in_globals += d.in(SettingsModule::kGlobals);
    in_config += d.in(SettingsModule::kConfig);
    in_both += d.in(SettingsModule::kGlobals) && d.in(SettingsModule::kConfig);
    const Json& defaults = DEFAULT_CONFIG();
    // The defaults are const, and operator[] on a const object must not be given a missing key, so
    // contains() is asked first, section before key. An empty key means that the setting is the
    // whole section.
    bool outside_defaults = !defaults.contains(std::string(d.section)) ||
                            (!d.key.empty() && !defaults[std::string(d.section)].contains(std::string(d.key)));
    if (outside_defaults) {
      EXPECT_TRUE(d.own_fallback.given) << "a key outside the defaults needs its own fallback";
      continue;
    }
    const Json& def = d.key.empty() ? defaults[std::string(d.section)] : defaults[std::string(d.section)][std::string(d.key)];
    EXPECT_TRUE(kind_matches(d.kind, def)) << def;
  }
  // A repeated name collapses in the set and leaves it smaller than the count, so this also proves
  // that names are unique.
  EXPECT_EQ(names.size(), SETTING_COUNT);
  EXPECT_EQ(in_globals, 205u);
  EXPECT_EQ(in_config, 59u);
  EXPECT_EQ(in_both, 44u);
}

TEST_F(SettingsTest, EveryNameReadsItsDefaultOnTheDefaultDocument) {
  ScopedEnv key("BILI_AI_API_KEY", std::nullopt);
  ScopedEnv url("BILI_AI_BASE_URL", std::nullopt);
  // The stored file has to go before load_config() runs, or values saved by an earlier case would
  // be compared with the defaults.
  fs::remove(CONFIG_FILE());
  config() = load_config();
  const Json& defaults = DEFAULT_CONFIG();
  for (const auto& d : SETTING_DEFS) {
    SCOPED_TRACE(std::string(d.name));
    Json expected;
    auto sec = defaults.find(std::string(d.section));
    // The test for a missing section stands before sec is dereferenced, and the short circuit
    // keeps the end iterator from being used.
    if (!d.env_name.empty() || sec == defaults.end() || (!d.key.empty() && !sec->contains(std::string(d.key)))) {
      continue;  // environment-backed and outside-the-defaults names have their own cases
    }
    expected = d.key.empty() ? *sec : (*sec)[std::string(d.key)];
    if (d.id == Setting::EVOLUTION_AUTO_APPLY) expected = false;  // forced off at every load
    EXPECT_EQ(setting_value(d.id), expected);
  }
}

// The path is blocked in several ways here: an array, a text or a number stands where a section is
// expected, or the section is gone. Each lookup must then give the setting's fallback and not
// throw.
TEST_F(SettingsTest, FallbacksWhenThePathLeadsNowhere) {
  set("/behavior", Json::array());
  set("/agent", "text");
  set("/fallback_provider", 1);
  config().erase("fallback_models");
  struct Row {
    Setting name;
    Json expected;
  };
  const Row rows[] = {
      {Setting::BEHAVIOR_MIN_REPLY_DELAY_SECONDS, 4},
      {Setting::BEHAVIOR_MAX_REPLY_DELAY_SECONDS, 18},
      {Setting::BEHAVIOR_PREFER_SHORT_REPLIES, true},
      {Setting::AGENT_MAX_VIDEOS_PER_PLAN, 3},
      {Setting::AGENT_DIVE_ENABLED, true},
      {Setting::FALLBACK_PROVIDER_NAME, "备用API"},
      {Setting::FALLBACK_PROVIDER_MODELS, Json::object()},
      {Setting::FALLBACK_MODELS, Json::object()},
      {Setting::FALLBACK_MODEL_CHAT, ""},
      {Setting::UP_FOLLOW_MIN_SCORE, 7.0},
      {Setting::NO_HUMAN_DELAY, false},
      {Setting::SUBTITLE_STRICT_CHECK, false},
      {Setting::QUIET_MODE, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(setting_def(row.name).name));
    EXPECT_EQ(setting_value(row.name), row.expected);
  }
  // The fallback can depend on the module: the same name gives another text when the configuration
  // module is asked. Asking a module that does not have the name throws, as the next line shows.
  EXPECT_EQ(setting_value(Setting::FALLBACK_PROVIDER_NAME, SettingsModule::kConfig), "chatanywhere");
  EXPECT_THROW(setting_value(Setting::FW_ENABLED, SettingsModule::kGlobals), std::invalid_argument);
  EXPECT_EQ(setting_value(Setting::FW_ENABLED), false) << "without a module: the configuration module's name";

  set("/speed", Json{{"no_human_delay", true}});
  set("/subtitle_strict_check", Json{{"enabled", true}});
  // With the sections in place the same two names turn true, so the false values in the table came
  // from the fallback and lookups read the document afresh.
  EXPECT_TRUE(setting_bool(Setting::NO_HUMAN_DELAY));
  EXPECT_TRUE(setting<Setting::SUBTITLE_STRICT_CHECK>());
}

// A raw lookup hands back what is stored, even text in a numeric setting. Typed lookups convert or
// fall back: "high" read as a real gives 8.0, 2.9 read as an integer gives 2, and the number 12
// stored for a text gives the default marker.
TEST_F(SettingsTest, WrongTypesAreReturnedRawAndFallBackWhenTyped) {
  set("/interaction/coin_threshold", "high");
  set("/interaction/max_coins_daily", 2.9);
  set("/interaction/random_enabled", 0);
  set("/behavior/ai_marker", 12);
  set("/asr/min_confidence", 1);
  set("/video/frame_count", nullptr);
  EXPECT_EQ(setting_value(Setting::COIN_THRESHOLD), "high");
  EXPECT_DOUBLE_EQ(setting_real(Setting::COIN_THRESHOLD), 8.0);
  EXPECT_EQ(setting<Setting::MAX_COINS_DAILY>(), 2);
  EXPECT_FALSE(setting<Setting::RANDOM_ENABLED>());
  EXPECT_EQ(setting<Setting::AI_MARKER>(), "（内容由AI生成并由AI回复）");
  EXPECT_DOUBLE_EQ(setting<Setting::ASR_MIN_CONFIDENCE>(), 1.0);
  EXPECT_EQ(setting_value(Setting::VIDEO_FRAME_COUNT), 12) << "a stored null gives the fallback";
}

// Three precedences between the environment and the document, each on purpose.
TEST_F(SettingsTest, EnvironmentBackedNamesLetAnySetVariableWin) {
  set("/api/model_brain", "stored-brain");
  {
    // A variable that is set but empty still wins over the stored text. The braces end the
    // override before the next one begins.
    ScopedEnv env("BILI_AI_MODEL_BRAIN", "");
    EXPECT_EQ(setting_value(Setting::MODEL_BRAIN), "");
  }
  {
    ScopedEnv env("BILI_AI_MODEL_BRAIN", "env-brain");
    EXPECT_EQ(setting_text(Setting::MODEL_BRAIN), "env-brain");
  }
  ScopedEnv unset("BILI_AI_MODEL_BRAIN", std::nullopt);
  EXPECT_EQ(setting_text(Setting::MODEL_BRAIN), "stored-brain");
  config()["api"].erase("model_brain");
  EXPECT_EQ(setting_value(Setting::MODEL_BRAIN), "");
}

// The order is the setting's own stored value, then the unified variable, then the unified stored
// value. In the second row the key comes from the environment, while the address, whose variable
// is unset, comes from the document.
TEST_F(SettingsTest, VisionSettingsPreferTheirStoredValueThenTheUnifiedOnes) {
  ScopedEnv key("BILI_AI_API_KEY", "env-key");
  ScopedEnv url("BILI_AI_BASE_URL", std::nullopt);
  set("/api/unified_api_key", "stored-key");
  set("/api/unified_base_url", "http://unified");
  struct Row {
    const char* name;
    Json vision_key;
    Json vision_url;
    const char* expected_key;
    const char* expected_url;
  };
  const Row rows[] = {
      {"own values win", "vision-key", "http://vision", "vision-key", "http://vision"},
      {"empty: unified, environment first", "", "", "env-key", "http://unified"},
      {"placeholder counts as empty", "[已隐藏]", nullptr, "env-key", "http://unified"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set("/api/vision_api_key", row.vision_key);
    set("/api/vision_base_url", row.vision_url);
    EXPECT_EQ(setting_text(Setting::VISION_API_KEY), row.expected_key);
    EXPECT_EQ(setting_text(Setting::VISION_BASE_URL), row.expected_url);
  }
}

TEST_F(SettingsTest, PinsBeatEnvironmentAndDocumentInTheirModuleOnly) {
  ScopedEnv env("BILI_AI_MODEL_VISION", "env-vision");
  // A pin given with a module is invisible to a lookup without one, which still reads the
  // environment. The pin on MODEL_HTML below names no module and is seen both ways.
  pin_setting(Setting::MODEL_VISION, "pinned-vision", SettingsModule::kConfig);
  EXPECT_EQ(setting_value(Setting::MODEL_VISION, SettingsModule::kConfig), "pinned-vision");
  EXPECT_EQ(setting_value(Setting::MODEL_VISION), "env-vision");

  pin_setting(Setting::MODEL_HTML, "pinned-html");
  // The variable and the stored value are set after the pin, so the pin wins by rank and not by
  // being the latest change.
  ScopedEnv html("BILI_AI_MODEL_HTML", "env-html");
  set("/api/model_html", "stored-html");
  EXPECT_EQ(setting_value(Setting::MODEL_HTML), "pinned-html");
  EXPECT_EQ(setting_value(Setting::MODEL_HTML, SettingsModule::kConfig), "pinned-html");
  EXPECT_THROW(pin_setting(Setting::QUIET_MODE, true, SettingsModule::kConfig), std::invalid_argument);
}

TEST_F(SettingsTest, FrozenCopyKeepsTheValuesOfItsMoment) {
  set("/interaction/coin_threshold", 9.5);
  SettingsSnapshot snapshot;
  // One object serves the whole process, as the address check at the end shows. It can hold 9.5
  // only if it is taken after the first set and before the second, so an earlier call to
  // frozen_settings() in the same process would upset this case.
  const SettingsSnapshot& process_copy = frozen_settings();
  set("/interaction/coin_threshold", 3.0);
  set("/up_follow/favorite_up_uid_list", Json::array({1, 2}));
  EXPECT_DOUBLE_EQ(snapshot.get<Setting::COIN_THRESHOLD>(), 9.5);
  EXPECT_DOUBLE_EQ(process_copy.get_real(Setting::COIN_THRESHOLD), 9.5);
  EXPECT_EQ(snapshot.get<Setting::UP_FOLLOW_FAVORITE_UID_LIST>(), Json::array());
  EXPECT_DOUBLE_EQ(setting<Setting::COIN_THRESHOLD>(), 3.0);
  EXPECT_EQ(&frozen_settings(), &process_copy);
}

TEST_F(SettingsTest, QuietModeIsReadLiveByTheLogLine) {
  config();  // the reader is registered once the document is loaded
  EXPECT_FALSE(utils::format_log_line("x", "INFO").empty());
  set("/system", Json{{"quiet_mode", true}});
  // Quiet mode turns INFO and DM lines into empty text, while WARN still comes through.
  EXPECT_TRUE(utils::format_log_line("x", "INFO").empty());
  EXPECT_TRUE(utils::format_log_line("x", "DM").empty());
  EXPECT_FALSE(utils::format_log_line("x", "WARN").empty());
}

TEST(SearchHistory, KeepsTheLastHundredEntries) {
  fs::remove(SEARCH_HISTORY_FILE());
  // One entry more than the limit is saved, so exactly the oldest is dropped: entries 2 to 101
  // remain, in the order they were saved.
  for (int i = 1; i <= 101; ++i) save_search_history("查询" + std::to_string(i), i);
  Json history = Json::parse(read_file(SEARCH_HISTORY_FILE()));
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front()["query"], "查询2");
  EXPECT_EQ(history.back()["query"], "查询101");
  EXPECT_EQ(history.back()["results"], 101);
  // The fraction must have exactly six digits, as in 2001-02-03T04:05:06.000700, so trailing zeros
  // may not be cut.
  EXPECT_TRUE(utils::Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})")
                  .full_match(history.back()["time"].get<std::string>())
                  .has_value());
}

TEST(SearchHistory, UnusableFileIsLeftAsItWas) {
  for (const char* text : {"{\"not\": \"a list\"}", "[broken"}) {
    SCOPED_TRACE(text);
    write_file(SEARCH_HISTORY_FILE(), text);
    // Googletest allows one capture of stdout at a time, so each round must fetch its output
    // before the next begins.
    testing::internal::CaptureStdout();
    save_search_history("q", 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("保存搜索记录失败: "), std::string::npos) << out;
    EXPECT_EQ(read_file(SEARCH_HISTORY_FILE()), text);
  }
}

TEST(FrozenKnowledgeBase, IsTheFolderOfTheFirstUse) {
  // This first use has to come before the folder is moved, because it fixes the frozen value for
  // the rest of the process.
  EXPECT_EQ(FROZEN_KNOWLEDGE_BASE_DIR(), KNOWLEDGE_BASE_DIR());
  Json doc = load_config();
  doc["knowledge_base_dir"] = (USER_DATA_DIR() / "moved").string();
  ASSERT_TRUE(save_config(doc));
  EXPECT_EQ(KNOWLEDGE_BASE_DIR(), USER_DATA_DIR() / "moved");
  EXPECT_EQ(FROZEN_KNOWLEDGE_BASE_DIR(), DEFAULT_KNOWLEDGE_BASE_DIR());
  // The moved folder was saved to disk, so the key is taken out and saved again to give later
  // cases the default folder.
  doc.erase("knowledge_base_dir");
  ASSERT_TRUE(save_config(doc));
}

}  // namespace
}  // namespace mirawen::core

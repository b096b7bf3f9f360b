// The settings files of the monitor and standby modes as the panel and the console read them.

#include "brain/monitor.hpp"
#include "brain/standby.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace mirawen::brain {
namespace {

using test::TempDir;

TEST(MonitorSettings, StoredValuesAreNormalisedOverTheDefaults) {
  // A hundred different entries, so that a shorter result can only come from the limit on the
  // list's length.
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back("[" + std::to_string(i) + "]");
  struct Row {
    const char* name;
    Json stored;
    const char* key;
    Json expected;
  } rows[] = {
      {"interval below five", {{"comment_check_interval", 2}}, "comment_check_interval", 5},
      {"interval not a number", {{"private_msg_check_interval", "abc"}}, "private_msg_check_interval", 5},
      {"interval with a fraction", {{"comment_check_interval", 12.7}}, "comment_check_interval", 12},
      {"interval as text", {{"comment_check_interval", " 30 "}}, "comment_check_interval", 30},
      {"other keys kept", {{"custom_system_prompt", "hi"}}, "custom_system_prompt", "hi"},
      {"missing keys filled", {{"enabled", false}}, "auto_reply", true},
      {"emoticons trimmed and cut", {{"text_emoticons", {"  [a] ", "", std::string(45, 'x'), 7}}}, "text_emoticons",
       {"[a]", std::string(40, 'x'), "7"}},
      {"earlier default replaced", {{"text_emoticons", {"[doge]", "[妙啊]", "[支持]"}}}, "text_emoticons",
       DEFAULT_MONITOR_CONFIG()["text_emoticons"]},
      {"emoticons not a list", {{"text_emoticons", "[doge]"}}, "text_emoticons", DEFAULT_MONITOR_CONFIG()["text_emoticons"]},
  };
  for (const auto& row : rows) {
    TempDir dir;
    test::write_file(dir / "monitor_config.json", row.stored.dump());
    EXPECT_EQ(load_monitor_config(dir.path())[row.key], row.expected) << row.name;
  }
  TempDir dir;
  test::write_file(dir / "monitor_config.json", Json{{"text_emoticons", hundred}}.dump());
  Json cfg = load_monitor_config(dir.path());
  // Stops the test here if the size is wrong, since the next line reads entry 79. The first 80
  // entries stay in their order; the default list, with 64, fits within that limit.
  ASSERT_EQ(cfg["text_emoticons"].size(), 80u);
  EXPECT_EQ(cfg["text_emoticons"][79], "[79]");
  EXPECT_EQ(DEFAULT_MONITOR_CONFIG()["text_emoticons"].size(), 64u);
}

TEST(MonitorSettings, MissingOrBrokenFilesGiveTheDefaultsAndASaveRoundTrips) {
  TempDir dir;
  EXPECT_EQ(load_monitor_config(dir.path()), DEFAULT_MONITOR_CONFIG());
  // Valid JSON, but an array where an object is needed; it is treated like a file that cannot be
  // parsed.
  test::write_file(dir / "monitor_config.json", "[1, 2]");
  EXPECT_EQ(load_monitor_config(dir.path()), DEFAULT_MONITOR_CONFIG());
  test::write_file(dir / "monitor_config.json", "{broken");
  EXPECT_EQ(load_monitor_config(dir.path()), DEFAULT_MONITOR_CONFIG());

  Json cfg = DEFAULT_MONITOR_CONFIG();
  cfg["comment_check_interval"] = 9;
  cfg["custom_system_prompt"] = "语气温和";
  // The Data directory does not exist yet, so the save has to create it.
  ASSERT_TRUE(save_monitor_config(cfg, dir / "Data"));
  EXPECT_EQ(load_monitor_config(dir / "Data"), cfg);
  EXPECT_NE(test::read_file(dir / "Data" / "monitor_config.json").find("语气温和"), std::string::npos);
  // A plain file stands where a directory is needed. The save must report this with false and not
  // throw.
  test::write_file(dir / "file", "");
  EXPECT_FALSE(save_monitor_config(cfg, dir / "file"));
}

TEST(StandbySettings, TheFileWinsThenTheConfigurationSectionThenTheDefaults) {
  TempDir dir;
  EXPECT_EQ(load_standby_config(dir.path()), DEFAULT_STANDBY_CONFIG());
  test::write_file(dir / "config.json", R"({"standby": {}})");
  EXPECT_EQ(load_standby_config(dir.path()), DEFAULT_STANDBY_CONFIG()) << "an empty section counts as none";
  test::write_file(dir / "config.json", R"({"standby": {"ppt_theme": "dark"}})");
  // The section replaces the defaults as a whole: no missing key is filled in, unlike the monitor
  // settings.
  EXPECT_EQ(load_standby_config(dir.path()), (Json{{"ppt_theme", "dark"}}));
  // config.json still holds its section at this point, so reading back only custom_prompt shows
  // that the saved file comes first.
  ASSERT_TRUE(save_standby_config({{"custom_prompt", "x"}}, dir.path()));
  EXPECT_EQ(load_standby_config(dir.path()), (Json{{"custom_prompt", "x"}})) << "taken as stored, not filled";

  // With no statistics file the counter reads as zero.
  EXPECT_EQ(load_stats(dir.path())["at_replies"], 0);
  test::write_file(dir / "standby_stats.json", R"({"at_replies": 3, "notifications_handled": 3})");
  EXPECT_EQ(load_stats(dir.path()), (Json{{"at_replies", 3}, {"notifications_handled", 3}}));
}

}  // namespace
}  // namespace mirawen::brain

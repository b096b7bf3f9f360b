#include "core/config_check.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace mirawen::core {
namespace {

Json with(const char* section, const char* key, Json value) {
  Json doc = {{"api", {{"unified_api_key", ""}, {"model_brain", ""}}}};
  if (std::string(section) == "network") {
    doc["network"] = {{"proxy", {{"enabled", true}, {"url", value}}}};
  } else {
    doc[section][key] = std::move(value);
  }
  return doc;
}

TEST(ConfigCheck, EachValueThatCannotWorkIsRefusedWithItsField) {
  struct Row {
    const char* name;
    Json doc;
    const char* field;
  };
  Json key_without_model = {{"api", {{"unified_api_key", "sk-1"}, {"model_brain", ""}, {"unified_base_url", "https://a/v1"}}}};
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json after = row.doc;
    ConfigCheck check = check_config_values(after, Json::object());
    ASSERT_EQ(check.errors.size(), 1u) << testing::PrintToString(check.errors);
    EXPECT_NE(check.errors[0].find(row.field), std::string::npos) << check.errors[0];
  }
}

TEST(ConfigCheck, UsableValuesPassAndValuesStoredEarlierAreLeftAlone) {
  Json good = {{"api", {{"unified_api_key", "sk-1"}, {"model_brain", "m"}, {"unified_base_url", "http://127.0.0.1:11434/v1"}}},
               {"network", {{"proxy", {{"enabled", true}, {"url", "socks5://[::1]:1080"}}}}},
               {"interaction", {{"max_energy", "500"}, {"prob_coin", 0.25}}},
               {"energy", {{"video_interval_min", 1}, {"video_interval_max", 5}}}};
  ConfigCheck check = check_config_values(good, Json::object());
  EXPECT_TRUE(check.errors.empty()) << testing::PrintToString(check.errors);
  EXPECT_TRUE(check.notes.empty());
  EXPECT_EQ(good["interaction"]["max_energy"], 500) << "a number sent as text is stored as a number";

  Json stored = {{"interaction", {{"max_energy", 70000}}}, {"persona", {{"prompt_name", "a"}}}};
  Json after = stored;
  after["persona"]["prompt_name"] = "b";
  EXPECT_TRUE(check_config_values(after, stored).errors.empty());
}

// The console asks for key, address and model one by one: a key typed first is no error, a model
// cleared under a key is.
TEST(ConfigCheck, TheModelNameRuleLetsTheConsoleAskOneValueAtATime) {
  const Json empty = {{"api", {{"unified_api_key", ""}, {"unified_base_url", ""}, {"model_brain", ""}}}};
  Json key_first = empty;
  key_first["api"]["unified_api_key"] = "sk-1";
  EXPECT_TRUE(check_config_values(key_first, empty).errors.empty());
  Json configured = {{"api", {{"unified_api_key", "sk-1"}, {"unified_base_url", "https://a/v1"}, {"model_brain", "m"}}}};
  Json cleared = configured;
  cleared["api"]["model_brain"] = " ";
  EXPECT_EQ(check_config_values(cleared, configured).errors.size(), 1u);
}

TEST(ConfigCheck, AValueOutsideAClampedRangeIsFittedAndSaid) {
  Json after = {{"video", {{"candidate_pool_size", 0}, {"visual_note_grid_cols", 999}}}};
  ConfigCheck check = check_config_values(after, Json::object());
  EXPECT_TRUE(check.errors.empty());
  EXPECT_EQ(after["video"]["candidate_pool_size"], 5);
  EXPECT_EQ(after["video"]["visual_note_grid_cols"], 4);
  EXPECT_EQ(check.notes, (std::vector<std::string>{"候选视频数量（video.candidate_pool_size）已调整为 5（允许范围 5–100）",
                                                   "网格列数（video.visual_note_grid_cols）已调整为 4（允许范围 1–4）"}));
}

TEST(ConfigCheck, TheSmallestVideoIntervalMayNotExceedTheLargest) {
  Json after = {{"energy", {{"video_interval_min", 9}, {"video_interval_max", 5}}}};
  ConfigCheck check = check_config_values(after, Json::object());
  ASSERT_EQ(check.errors.size(), 1u);
  EXPECT_NE(check.errors[0].find("energy.video_interval_min"), std::string::npos);
}

}  // namespace
}  // namespace mirawen::core

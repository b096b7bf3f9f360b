/*
 * Checks how JSON values and environment texts become booleans. A JSON value is either true or
 * false, while a switch text has a third result, no value, for a word that is neither on nor off.
 * Reading a switch by name adds a fallback for an unset variable, and a separate check names the
 * variable that holds an unknown word.
 */
#include "utils/truthy.hpp"

#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace mirawen::utils {
namespace {

TEST(Truthy, EmptyValuesOfEveryKindAreFalse) {
  // Emptiness decides, not content: the text "0" and the array [0] are true, while the number 0 is
  // false.
  const struct {
    Json value;
    bool expected;
  } rows[] = {
      {Json(), false},          {false, false},         {true, true},
      {0, false},               {-3, true},             {0u, false},
      {0.0, false},             {0.5, true},            {"", false},
      {"0", true},              {Json::array(), false}, {Json::array({0}), true},
      {Json::object(), false},  {Json{{"a", 0}}, true},
  };
  for (const auto& row : rows) EXPECT_EQ(truthy(row.value), row.expected) << row.value.dump();
}

TEST(EnvironmentSwitch, OnAndOffWordsInAnyCaseAndNothingElse) {
  const struct {
    const char* text;
    std::optional<bool> expected;
  } rows[] = {
      {"1", true},      {"true", true},   {"YES", true},  {" On ", true},  {"0", false},     {"False", false},
      {"no", false},    {"OFF\t", false}, {"", std::nullopt}, {"2", std::nullopt}, {"y", std::nullopt},
      {"enable", std::nullopt}, {"on off", std::nullopt},
  };
  // Blanks around a word do not matter, as in " On ", but "on off" matches no word as a whole and
  // gives no value.
  for (const auto& row : rows) EXPECT_EQ(parse_switch(row.text), row.expected) << '"' << row.text << '"';
}

TEST(EnvironmentSwitch, EveryReaderSeesTheSameValueAndABadOneIsNamed) {
  std::vector<std::unique_ptr<test::ScopedEnv>> cleared;
  // Clears every switch first, so that a variable set in the shell running the tests cannot change
  // the results. The vector keeps the guards alive until the test ends.
  for (std::string_view name : ENV_SWITCHES) cleared.push_back(std::make_unique<test::ScopedEnv>(std::string(name), std::nullopt));
  EXPECT_FALSE(env_switch("BILI_AUTO_START"));
  EXPECT_TRUE(env_switch("BILI_WEB_AUTO_OPEN", true)) << "unset keeps the fallback";
  EXPECT_EQ(env_switch_problem(), std::nullopt);
  {
    test::ScopedEnv off("BILI_AUTO_START", "0");
    EXPECT_FALSE(env_switch("BILI_AUTO_START"));
    test::ScopedEnv on("BILI_TRAY_DISABLED", "true");
    EXPECT_TRUE(env_switch("BILI_TRAY_DISABLED"));
    EXPECT_EQ(env_switch_problem(), std::nullopt);
  }
  test::ScopedEnv bad("BILI_DISCLAIMER_SKIP", "maybe");
  EXPECT_EQ(env_switch_problem(), "BILI_DISCLAIMER_SKIP 无效: \"maybe\"（应为 1/true/yes/on 或 0/false/no/off）");
}

}  // namespace
}  // namespace mirawen::utils

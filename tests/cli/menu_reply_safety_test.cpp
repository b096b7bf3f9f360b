// The reply-safety menu: switches and keywords saved (the list enciphered in the file), and the
// test sentence judged by the settings the process started with.

#include "cli/menu_reply_safety.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "security/guard.hpp"
#include "support/read_only_dir.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirawen::test {
namespace {

bool has_output_line(const ScriptedConsole& console, std::string_view line) {
  const auto lines = console.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool listed(const Json& list, std::string_view word) {
  return std::find(list.begin(), list.end(), Json(std::string(word))) != list.end();
}

// The process's shared document is loaded at its start, before any test saves: the default
// settings.
class ProcessStart : public ::testing::Environment {
 public:
  void SetUp() override { security::ReplySafetyGuard at_start; }
};
[[maybe_unused]] ::testing::Environment* const process_start = ::testing::AddGlobalTestEnvironment(new ProcessStart);

class ReplySafetyMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    Json& section = cli::config()["reply_safety"];
    section["enabled"] = true;
    section["block_on_incoming"] = true;
    section["block_on_outgoing"] = true;
    section["blocked_keywords"] = core::POLITICAL_SAFETY_DEFAULT_KEYWORDS();
    ASSERT_TRUE(cli::save_config(cli::config()));
    cli::_reload_all_globals(cli::config());
  }
};

TEST_F(ReplySafetyMenu, SwitchesFlipSilentlyAndAreSaved) {
  ScriptedConsole console({"1", "3", "0"});
  cli::show_reply_safety_menu();
  const Json section = core::load_config()["reply_safety"];
  EXPECT_EQ(section["enabled"], false);
  EXPECT_EQ(section["block_on_incoming"], true);
  EXPECT_EQ(section["block_on_outgoing"], false);
  EXPECT_EQ(cli::setting("REPLY_SAFETY_ENABLED"), false);
  EXPECT_TRUE(has_output_line(console, "    • 总开关: 关闭")) << console.output();
  for (const std::string& line : console.lines()) EXPECT_FALSE(line.starts_with("[")) << line;

  ScriptedConsole again({"1", "3", "0"});
  cli::show_reply_safety_menu();
  EXPECT_EQ(core::load_config()["reply_safety"]["enabled"], true);
}

// A change whose save failed is put back: the screen shows the saved value, the process goes on
// using it, and a later save of another row does not write the failed change after all.
TEST_F(ReplySafetyMenu, AChangeThatCouldNotBeSavedIsPutBack) {
  {
    ScriptedConsole console({"1", "4", "新词", "0"});
    ReadOnlyDir read_only(core::CONFIG_FILE().parent_path());
    cli::show_reply_safety_menu();
    const auto lines = console.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "    • 总开关: 启用"), 3) << console.output();
  }
  EXPECT_EQ(cli::setting("REPLY_SAFETY_ENABLED"), true);
  EXPECT_EQ(cli::config()["reply_safety"]["enabled"], true);
  EXPECT_FALSE(listed(cli::setting("REPLY_SAFETY_BLOCKED_KEYWORDS"), "新词"));
  EXPECT_FALSE(listed(cli::config()["reply_safety"]["blocked_keywords"], "新词"));

  ScriptedConsole later({"3", "0"});
  cli::show_reply_safety_menu();
  const Json section = core::load_config()["reply_safety"];
  EXPECT_EQ(section["enabled"], true);
  EXPECT_EQ(section["block_on_outgoing"], false);
  EXPECT_FALSE(listed(section["blocked_keywords"], "新词"));
}

TEST_F(ReplySafetyMenu, KeywordRowsChangeTheEncipheredListOnlyForRealChanges) {
  const std::size_t count = core::POLITICAL_SAFETY_DEFAULT_KEYWORDS().size();
  ScriptedConsole console({"4", "测试词", "4", "测试词", "4", "", "5", "abc", "5", "0", "5", std::to_string(count + 2), "0"});
  cli::show_reply_safety_menu();
  const auto lines = console.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[OK] 已添加: 测试词"), 1) << console.output();
  EXPECT_TRUE(has_output_line(console, "[ERROR] 无效输入"));
  EXPECT_TRUE(has_output_line(console, "  " + std::to_string(count + 1) + ". 测试词"));
  const Json list = core::load_config()["reply_safety"]["blocked_keywords"];
  EXPECT_EQ(list.size(), count + 1);
  EXPECT_TRUE(listed(list, "测试词"));
  EXPECT_EQ(read_file(core::CONFIG_FILE()).find("测试词"), std::string::npos);

  ScriptedConsole remove({"5", std::to_string(count + 1), "0"});
  cli::show_reply_safety_menu();
  EXPECT_TRUE(has_output_line(remove, "[OK] 已删除: 测试词")) << remove.output();
  EXPECT_FALSE(listed(core::load_config()["reply_safety"]["blocked_keywords"], "测试词"));
  EXPECT_EQ(cli::setting("REPLY_SAFETY_BLOCKED_KEYWORDS").size(), count);
}

TEST_F(ReplySafetyMenu, TheTestSentenceSeesTheSettingsOfTheStart) {
  const std::string word = core::POLITICAL_SAFETY_DEFAULT_KEYWORDS()[0].get<std::string>();
  ScriptedConsole console({"6", "我们聊聊" + word + "吧", "6", "", "4", "新加词", "6", "这里有新加词", "1", "6", word, "1", "0"});
  cli::show_reply_safety_menu();
  const auto lines = console.lines();
  EXPECT_TRUE(has_output_line(console, "[WARN] 会拦截，命中: " + word)) << console.output();
  // The empty text, the word added in this run, and the word after the switch was turned off
  // in this run: all pass or block as the settings of the start say.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[OK] 会通过"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[WARN] 会拦截，命中: " + word), 2);
}

}  // namespace
}  // namespace mirawen::test

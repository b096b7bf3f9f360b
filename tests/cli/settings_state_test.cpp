// The console's settings state: its default table, the variables it mirrors, the save of every
// console screen and the reload that pushes values into the rest of the process.

#include "api/throttle.hpp"
#include "brain/private_messages.hpp"
#include "cli/main_menu.hpp"
#include "cli/menu_private_messages.hpp"
#include "cli/menu_reply_safety.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "settings_menu_fixture.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace mirawen::test {
namespace {

using core::Setting;
using core::SettingsModule;

// Checks the table's size, order and gaps first, then reloads the variables from the table alone.
// A name the table lacks must still get a value, while a name it has must take the table's.
TEST(ConsoleSettings, TheDefaultTableIsTheOlderSubsetAndFillsWhatItLacks) {
  const Json& table = cli::DEFAULT_CONFIG();
  ASSERT_EQ(table.size(), 31u);
  EXPECT_EQ(table.begin().key(), "api");
  // The table also holds "vision" and "web", which sort after "fw", so this end holds only if
  // members keep the order they were written in.
  EXPECT_EQ((--table.end()).key(), "fw");
  EXPECT_FALSE(table.contains("approval_review"));
  EXPECT_FALSE(table["session"].contains("completion_action"));
  EXPECT_FALSE(table["vision"].contains("smart_frame_enabled"));
  EXPECT_EQ(table["interaction"]["prob_reply_comment_like"], 0.25);
  EXPECT_EQ(table["diary"]["enabled"], true);
  EXPECT_EQ(table["web"], Json({{"username", ""}, {"password", ""}}));

  // After a factory reset the variables come from this table and the console's own defaults.
  cli::_reload_all_globals(table);
  // The table was just shown to lack session.completion_action and vision.smart_frame_enabled, so
  // "stop" and true can only come from the console's own defaults.
  EXPECT_EQ(cli::setting("SESSION_COMPLETION_ACTION"), "stop");
  EXPECT_EQ(cli::setting("SMART_FRAME_ENABLED"), true);
  EXPECT_EQ(cli::setting("AGENT_DIVE_MAX_VIDEOS"), 10);
  EXPECT_EQ(cli::setting("COIN_THRESHOLD"), table["interaction"]["coin_threshold"]);
  // An unknown name throws instead of reading as null, so a mistyped name can't pass as an unset
  // value.
  EXPECT_THROW(cli::setting("NO_SUCH_SETTING"), std::out_of_range);
}

// The edits go into the console's document only; the single save call must then carry them to the
// file, the console's variables, the core settings and the API throttle. Each target is read back
// through its own accessor.
TEST(ConsoleSettings, ASaveReloadsTheVariablesAndPushesIntervalGapAndFastMode) {
  ScriptedConsole console;
  Json& doc = cli::config();
  // Set to the opposite of what the document gets below, so a reload that copied system.quiet_mode
  // would show as false.
  cli::set_setting("QUIET_MODE", true);
  doc["interaction"]["learn_min_score"] = 7.5;
  doc["vision"]["smart_frame_min"] = 12;
  doc["ai_subtitle_verify"]["knowledge_review_interval"] = 9;
  doc["energy"]["video_interval_min"] = 60;
  doc["energy"]["video_interval_max"] = 120;
  doc["speed"] = {{"api_min_gap", 1.5}, {"no_human_delay", true}};
  doc["system"]["quiet_mode"] = false;

  ASSERT_TRUE(cli::save_console_settings("[OK] 已保存", "[ERROR] 保存失败"));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"[OK] 已保存"});
  EXPECT_EQ(cli::setting("LEARN_MIN_SCORE"), 7.5);
  EXPECT_EQ(cli::setting("SMART_FRAME_MIN"), 12);
  EXPECT_EQ(cli::setting("KNOWLEDGE_REVIEW_INTERVAL"), 9);
  EXPECT_EQ(cli::setting("QUIET_MODE"), true);  // only its own switch sets it
  // Read from the core side, not through cli::setting, to prove that the values left the console's
  // own variables.
  EXPECT_EQ(core::setting_value(Setting::VIDEO_INTERVAL_MIN, SettingsModule::kGlobals), 60);
  EXPECT_EQ(core::setting_value(Setting::VIDEO_INTERVAL_MAX, SettingsModule::kGlobals), 120);
  EXPECT_EQ(core::setting_value(Setting::NO_HUMAN_DELAY, SettingsModule::kGlobals), true);
  EXPECT_DOUBLE_EQ(api::bili_api_min_gap(), 1.5);
  EXPECT_EQ(core::load_config()["energy"]["video_interval_max"], 120);
  cli::set_setting("QUIET_MODE", false);  // no reload puts it back for the tests after this one
}

// A failed save leaves three different states, each checked: the variable keeps its old value, the
// document keeps the edit, and the file never gets it.
TEST(ConsoleSettings, AFailedSaveKeepsTheChangeInMemoryAndPrintsNoGreenLine) {
  // With a terminal the message carries colour codes, so the exact comparison below covers the red
  // as well as the text.
  ScriptedConsole console({}, /*terminal=*/true);
  Json& doc = cli::config();
  const Json before = cli::setting("LEARN_MIN_SCORE");
  // A copy, not a reference, because the list itself is overwritten two lines down.
  const Json keywords = doc["reply_safety"]["blocked_keywords"];
  doc["interaction"]["learn_min_score"] = 9.5;
  doc["reply_safety"]["blocked_keywords"] = Json::array({"词语", 42});  // cannot be stored

  EXPECT_FALSE(cli::save_console_settings("[OK] 已保存", "[ERROR] 保存失败，未应用修改"));
  EXPECT_EQ(console.output(), "\033[31m[ERROR] 保存失败，未应用修改\033[0m\n");
  EXPECT_EQ(cli::setting("LEARN_MIN_SCORE"), before);
  EXPECT_EQ(doc["interaction"]["learn_min_score"], 9.5);
  EXPECT_NE(core::load_config()["interaction"]["learn_min_score"], 9.5);
  // The document outlives this test; the entry 42 left in it would make later saves of the same
  // document fail too.
  doc["reply_safety"]["blocked_keywords"] = keywords;
}

// A key, base URL or model given only by the environment survives a console save: the reload keeps
// the precedence of the start, and the shared document still holds the stored values only.
TEST(ConsoleSettings, ASaveKeepsModelSettingsThatOnlyTheEnvironmentGives) {
  // Only the key comes from the environment. The base URL and brain model have no variable here,
  // so their stored values must come through.
  ScopedEnv key("BILI_AI_API_KEY", "sk-from-the-environment-0001");
  ScopedEnv base("BILI_AI_BASE_URL", std::nullopt);
  ScopedEnv brain("BILI_AI_MODEL_BRAIN", std::nullopt);
  ScriptedConsole console;
  Json& doc = cli::config();
  doc["api"]["unified_api_key"] = "";
  doc["api"]["unified_base_url"] = "http://127.0.0.1:9/v1";
  doc["api"]["model_brain"] = "brain-model";
  ASSERT_TRUE(cli::save_console_settings("[OK] 已保存", "[ERROR] 保存失败"));

  EXPECT_EQ(cli::setting("UNIFIED_API_KEY"), "sk-from-the-environment-0001");
  // One environment key serves the vision variable as well as the unified one.
  EXPECT_EQ(cli::setting("VISION_API_KEY"), "sk-from-the-environment-0001");
  EXPECT_EQ(core::setting_text(Setting::UNIFIED_API_KEY), "sk-from-the-environment-0001");
  EXPECT_EQ(core::setting_value(Setting::UNIFIED_API_KEY, SettingsModule::kConfig), "sk-from-the-environment-0001");
  EXPECT_EQ(core::setting_text(Setting::MODEL_BRAIN), "brain-model");
  EXPECT_TRUE(brain::is_api_configured());
  {
    // The shared document is read under its mutex, and the block releases the lock before the file
    // is loaded and the settings are reloaded below.
    std::shared_lock lock(core::config_mutex());
    // The document must keep the empty stored key. If the reload wrote the environment's key into
    // it, the next save would put that key into config.json.
    EXPECT_EQ(core::config()["api"]["unified_api_key"], "");
    EXPECT_EQ(core::config()["api"]["unified_base_url"], "http://127.0.0.1:9/v1");
  }
  EXPECT_EQ(core::load_config()["api"]["unified_api_key"], "");

  // A variable set to an empty text hides the stored key from the variable only.
  ScopedEnv empty_key("BILI_AI_API_KEY", "");
  doc["api"]["unified_api_key"] = "sk-stored-0002";
  // A reload without a save: this key reaches the variables' sources but not the file.
  cli::_reload_all_globals(doc);
  EXPECT_EQ(cli::setting("UNIFIED_API_KEY"), "");
  // The variable reads empty, yet the stored key still counts as configured.
  EXPECT_TRUE(brain::is_api_configured());
  doc["api"]["model_brain"] = "";
  cli::_reload_all_globals(doc);
  // The key is unchanged since the last check, so the missing brain model alone makes this false.
  EXPECT_FALSE(brain::is_api_configured());
}


// The panel saves while a console screen shows the settings it read before: the screen's save
// writes only what the user changed there, however deep, and a list edited on both sides keeps
// both edits.
class ConsoleSaveAfterAPanelSave : public SettingsMenuTest {};

// Each row plays the same sequence: the console's document and the file start equal, the panel
// changes the file, and the screen then saves from its outdated document. The check reads the
// file, where both sides' changes must stand.
TEST_F(ConsoleSaveAfterAPanelSave, KeepsWhatThePanelChangedAtAnyDepth) {
  struct Row {
    const char* name;
    // Runs before the first save, so what it sets is also what the panel finds in the file.
    std::function<void(Json& doc)> console_read;  // what the console's document holds when the screen opens
    std::function<void(Json& stored)> panel;
    void (*screen)();
    std::vector<std::string> script;
    std::function<void(const Json& stored)> check;
  };
  // The list both sides start from. After the panel's edit the file holds 乙, 丙, 面板词, while the
  // console still lists 甲, 乙, 丙. Choosing number 2 on the console therefore has to remove 乙;
  // applied by position to the file's list it would remove 丙.
  const Json words = {"甲", "乙", "丙"};
  const auto panel_edits_the_list = [](Json& stored) {
    Json& list = stored["reply_safety"]["blocked_keywords"];
    list.erase(0);  // 甲
    list.push_back("面板词");
  };
  const Row rows[] = {
      {"an action type beside the one the panel switched",
       [](Json& doc) { doc["approval_review"]["action_types"]["coin"] = false; },
       [](Json& stored) { stored["approval_review"]["action_types"]["coin"] = true; }, cli::run_main_menu,
       {"ar", "3", "1", "0", "", "0"},
       [](const Json& stored) {
         // The console's document still says false for coin, so writing its whole action_types map
         // would undo the panel's switch.
         EXPECT_EQ(stored["approval_review"]["action_types"]["coin"], true) << "the panel's switch";
         EXPECT_EQ(stored["approval_review"]["action_types"]["video_like"], false) << "the console's switch";
       }},
      {"a keyword added while the panel edited the list",
       [&](Json& doc) { doc["reply_safety"]["blocked_keywords"] = words; }, panel_edits_the_list,
       cli::show_reply_safety_menu, {"4", "控制台词", "0"},
       [](const Json& stored) {
         // The console's addition is applied to the panel's list: 甲 stays removed, 面板词 stays, and
         // 控制台词 goes to the end.
         EXPECT_EQ(stored["reply_safety"]["blocked_keywords"], Json({"乙", "丙", "面板词", "控制台词"}));
       }},
      {"a keyword removed while the panel edited the list",
       [&](Json& doc) { doc["reply_safety"]["blocked_keywords"] = words; }, panel_edits_the_list,
       cli::show_reply_safety_menu, {"5", "2", "0"},  // 乙, as the console lists them
       [](const Json& stored) { EXPECT_EQ(stored["reply_safety"]["blocked_keywords"], Json({"丙", "面板词"})); }},
      {"a policy number beside the one the panel set",
       [](Json& doc) { doc["private_message"]["agent"] = {{"coin_reserve", 5}, {"sender_public_context_refresh_hours", 12}}; },
       [](Json& stored) { stored["private_message"]["agent"]["sender_public_context_refresh_hours"] = 24; },
       cli::show_private_message_menu, {"10", "", "", "", "", "", "", "", "", "", "", "8", "", "0"},
       [](const Json& stored) {
         // The console still holds 12 here and its user only pressed Enter at that question, so an
         // untouched number must not be written back over 24.
         EXPECT_EQ(stored["private_message"]["agent"]["sender_public_context_refresh_hours"], 24) << "the panel's number";
         EXPECT_EQ(stored["private_message"]["agent"]["coin_reserve"], 8) << "the console's number";
       }},
      {"a member the panel removed beside the number the console set",
       [](Json& doc) { doc["private_message"]["agent"] = {{"coin_reserve", 5}, {"note", "旧"}}; },
       [](Json& stored) { stored["private_message"]["agent"].erase("note"); }, cli::show_private_message_menu,
       {"10", "", "", "", "", "", "", "", "", "", "", "8", "", "0"},
       [](const Json& stored) {
         // The console's document still has the member, so the save must not take its absence from
         // the file as something to fill in.
         EXPECT_FALSE(stored["private_message"]["agent"].contains("note")) << "the panel's removal";
         EXPECT_EQ(stored["private_message"]["agent"]["coin_reserve"], 8) << "the console's number";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // GoogleTest runs SetUp once per test, not per row; without this call a row would start with
    // the lists and numbers of the row before it.
    SetUp();
    row.console_read(cli::config());
    ASSERT_TRUE(cli::save_config(cli::config()));
    // Writes through core without a console reload, which is what makes the console's document
    // outdated when the screen opens.
    const core::ConfigSave panel = core::update_config([&](Json& stored) {
      row.panel(stored);
      return true;
    });
    // Without the panel's change in the file, the row would have no conflict to test.
    ASSERT_TRUE(panel.ok()) << panel.message;
    ScriptedConsole console(row.script);
    row.screen();
    row.check(stored());
  }
}

}  // namespace
}  // namespace mirawen::test

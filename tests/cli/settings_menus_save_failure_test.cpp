// Screens whose save fails: none reads as saved.

#include "cli/menu_coin_settings.hpp"
#include "cli/menu_dry_goods.hpp"
#include "cli/menu_energy_settings.hpp"
#include "cli/menu_session_settings.hpp"
#include "cli/menu_video_interval.hpp"
#include "cli/menu_video_settings.hpp"
#include "cli/settings_state.hpp"
#include "core/globals.hpp"
#include "support/scripted_console.hpp"
#include "settings_menu_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

// A save that fails never reads as saved: no screen prints a success line for its change, and each
// prints its red line (the per-answer lines of the one-pass dialogues report the accepted answer,
// their closing line the save).
TEST(SettingsMenusWithoutWritableData, NoScreenReportsAFailedSaveAsSaved) {
  struct Row {
    const char* name;
    void (*screen)();
    std::vector<std::string> script;
    std::string red_line;
    std::string success_text;  // printed nowhere
  };
  std::vector<std::string> video_answers(18, "");
  video_answers[1] = "frames";
  const std::vector<Row> rows = {
      {"video", cli::configure_video_settings, video_answers, "[ERROR] 视频设置保存失败", "[OK] 视频设置已保存"},
      {"interval preset", cli::_configure_video_interval_settings, {"6", "0"}, "[ERROR] 视频间隔设置保存失败", "[OK]"},
      {"interval minimum", cli::_configure_video_interval_settings, {"1", "9", "0"}, "[ERROR] 视频间隔设置保存失败", "[OK]"},
      {"browse mode", cli::_configure_video_interval_settings, {"7", "1", "0"}, "[ERROR] 刷视频模式保存失败", "[OK]"},
      {"highlights switch", cli::_configure_dry_goods_settings, {"1", "0"}, "[ERROR] 干货归档设置保存失败", "[OK]"},
      {"highlights score", cli::_configure_dry_goods_settings, {"2", "9", "0"}, "[ERROR] 干货归档设置保存失败", "[OK]"},
      {"coin daily", cli::show_coin_settings_menu, {"1", "5", "0"}, "[ERROR] 投币配置保存失败", "[OK]"},
      {"coin defaults", cli::show_coin_settings_menu, {"6", "0"}, "[ERROR] 投币配置保存失败", "[OK]"},
      {"energy", cli::configure_energy_params, {"50"}, "[ERROR] 精力设置保存失败", "[OK]"},
      {"session", cli::configure_session_params, {"", "", "", "2"}, "[ERROR] 会话限制设置保存失败", "[OK]"},
  };
  std::filesystem::remove(core::CONFIG_FILE());
  cli::reload_config();
  cli::_reload_all_globals(cli::config());
  const Json interval_min = core::setting_value(core::Setting::VIDEO_INTERVAL_MIN, core::SettingsModule::kGlobals);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UnwritableData blocked;
    ScriptedConsole console(row.script, /*terminal=*/true);
    row.screen();
    EXPECT_NE(console.output().find("\033[31m" + row.red_line + "\033[0m"), std::string::npos) << console.output();
    EXPECT_EQ(console.output().find(row.success_text), std::string::npos) << console.output();
    // The interval menu reloads only after a successful save.
    if (row.screen == cli::_configure_video_interval_settings) {
      EXPECT_EQ(core::setting_value(core::Setting::VIDEO_INTERVAL_MIN, core::SettingsModule::kGlobals), interval_min);
    }
  }
}

}  // namespace
}  // namespace mirawen::test

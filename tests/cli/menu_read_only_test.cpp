// Every saving row of the interest, reply-safety, private-message and owner-share menus over a
// Data folder that cannot be written: no "[OK]" line, a red line instead.

#include "cli/menu_interests.hpp"
#include "cli/menu_owner_share.hpp"
#include "cli/menu_private_messages.hpp"
#include "cli/menu_reply_safety.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "services/interest_engine.hpp"
#include "services/interest_manager.hpp"
#include "support/read_only_dir.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;

TEST(MenusOverAReadOnlyDataFolder, NoRowReportsASaveThatDidNotHappen) {
  // Stores with content, written through the stores themselves so that their lock files exist
  // and a change reaches memory before its write fails.
  std::error_code ec;
  // Leftovers of earlier tests would change the lists compared at the end.
  fs::remove(core::INTERESTS_FILE(), ec);
  fs::remove(core::DATA_DIR() / "interest_engine.json", ec);
  {
    // The block ends both stores before any menu opens the same files.
    services::InterestManager plain;
    ASSERT_TRUE(plain.add_interest("go") && plain.add_interest("rust"));
    services::InterestEngine engine;  // takes the plain list over
    ASSERT_TRUE(engine.add_negative("广告"));
  }
  write_file(core::DATA_DIR() / "psycho_profile.json", R"({"surface_interests": {"tags": {"量子": 0.9}}})");
  // The files were written outside the shared engine, so it is reset before a menu uses it.
  services::reset_engine();
  cli::config()["reply_safety"]["blocked_keywords"] = Json::array({"旧词"});
  ASSERT_TRUE(cli::save_config(cli::config()));

  struct Row {
    const char* name;
    std::function<void()> menu;
    std::vector<std::string> script;
    // An exact count, so a row that fails without a word is caught as well as one that claims
    // success. The private-message script, for example, visits rows 1, 2, 3, 4, 6, 7, 8 and 10:
    // eight saves, eight red lines. A script and its count must be changed together.
    int red_lines;
  } rows[] = {
      {"plain list", cli::show_interest_menu, {"1", "新词", "2", "1", "3", "y", "0"}, 3},
      {"interest engine", cli::show_interest_prefs_menu,
       {"1", "新词", "", "", "2", "1", "3", "1", "high", "4", "1", "a", "5", "1", "新排除", "5", "2", "1", "6", "0.1",
        "7", "simple", "8", "1", "8", "2", "0.5", "", "", "", "8", "3", "5", "8", "4", "9", "a", "b", "c", "y", "r", "y",
        "0"},
       17},
      {"reply safety", cli::show_reply_safety_menu, {"1", "2", "3", "4", "新词", "5", "1", "0"}, 5},
      {"private messages", cli::show_private_message_menu,
       {"1", "2", "3", "60", "4", "2", "6", "7", "22-8", "8", "1 2", "10", "", "", "", "", "", "", "", "", "", "", "", "",
        "0"},
       8},
      {"owner share", cli::configure_owner_share,
       {"1", "2", "7", "3", "4", "5", "8", "50", "6", "2", "10", "7", "50", "提示", "0"}, 7},
  };
  for (const Row& row : rows) {
    ScriptedConsole console(row.script);
    {
      // Read-only just while the menu runs. The folder is writable again before the checks and the
      // next row.
      ReadOnlyDir read_only(core::DATA_DIR());
      row.menu();
    }
    int red = 0;
    for (const std::string& line : console.lines()) {
      EXPECT_FALSE(line.starts_with("[OK]")) << row.name << ": " << line;
      // Clearing the interests reports a failure as a warning that names what is left, so that
      // line counts as red too.
      if (line.starts_with("[ERROR]") || line.starts_with("[WARN] 以下兴趣未能清除")) ++red;
    }
    EXPECT_EQ(red, row.red_lines) << row.name << "\n" << console.output();
  }
  // The failed changes may still be in the shared engine's memory. Fresh objects and a fresh load
  // below show what the files hold: the content from before the menus.
  services::reset_engine();
  EXPECT_EQ(services::InterestManager().get_interests(), (std::vector<std::string>{"go", "rust"}));
  EXPECT_EQ(services::InterestEngine().get_keywords(), (std::vector<std::string>{"go", "rust"}));
  EXPECT_EQ(core::load_config()["reply_safety"]["blocked_keywords"], Json::array({"旧词"}));
}

}  // namespace
}  // namespace mirawen::test

#pragma once
// The console's main menu: one table of keys (key, colour, label, action) drives both what the menu
// shows and what a typed key runs. Every action sits in one failure guard, so a failing screen
// reports itself and the menu goes on. Key 1 asks for the start mode and the way videos are chosen,
// runs the agent once and, when the agent asks for it, the monitor in this process.

#include "cli/console_io.hpp"
#include "utils/awaitable.hpp"
#include "utils/outcome.hpp"

#include <functional>
#include <string>
#include <vector>

namespace mirawen::cli {

// One key of the main menu.
struct MainMenuKey {
  std::string key;    // as shown; typed letters match in either case
  Colour colour;      // of the key and its full stop
  std::string name;   // in the failure line "[ERROR] <name>异常: ..."
  std::function<std::vector<Span>()> label;  // read afresh for every menu
  std::function<void()> action;               // empty for key 0, which leaves
};

// The keys in display order (AR, shown apart after the status block, is last).
const std::vector<MainMenuKey>& main_menu_keys();

// The banner, the keys and the status block of the current settings document.
void show_main_menu();

// The loop: menu, one choice, its action, Enter; returns after key 0.
void run_main_menu();

// The monitor run after an agent session that asks for it: a new monitor run to its end (the
// monitor's own entry unless another is set; an empty run restores that).
void set_monitor_run(std::function<awaitable<utils::Outcome>()> run);

}  // namespace mirawen::cli

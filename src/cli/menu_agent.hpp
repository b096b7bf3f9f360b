#pragma once
// The agent exploration menu (main-menu key 9): one goal run by hand with a logged-in agent, the
// recent runs of the goal log, and the switches and limits of the `agent` section.

#include "utils/awaitable.hpp"

#include <string>

namespace mirawen::cli {

// Loops until 0; every answer is read from the console.
void show_agent_skill_menu();

// Logs a new agent in (the QR login when no saved login is valid), runs `goal` with a goal runner
// over it and prints the steps. Run it on a fresh event loop (`_run_async`).
awaitable<void> run_manual_agent_goal(std::string goal);

}  // namespace mirawen::cli

#pragma once
// The console's reply-safety menu (main-menu key S): the guard's three switches, its blocked
// keywords, and a test sentence checked the way the agent checks incoming text.

namespace mirawen::cli {

// Loops until 0. The test sentence uses a guard over the process's settings as loaded at its
// start, so a change made here counts there only after the next start.
void show_reply_safety_menu();

}  // namespace mirawen::cli

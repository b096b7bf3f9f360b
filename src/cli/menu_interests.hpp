#pragma once
// The two interest menus of the console: the plain keyword list of InterestManager (main-menu key
// 5) and the interest engine (key P). Neither touches the console's settings document: every
// change goes at once to the store that owns it, and a "[OK]" line follows only a change that was
// written.

namespace mirawen::cli {

// The plain list: add, remove by number, clear. Loops until 0.
void show_interest_menu();

// The interest engine: keywords with weights and synonyms, exclusion words, exploration rate,
// filter mode, scoring, the sync from the psychological profile, two switches, clear and reset.
// Loops until 0; leaving drops the process-wide engine so that its next user rereads the file.
void show_interest_prefs_menu();

}  // namespace mirawen::cli

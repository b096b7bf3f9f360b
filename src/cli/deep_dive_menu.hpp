#pragma once
// The console dialogues of the deep-dive service: a one-shot deep dive, deep research, and the
// re-export of a saved report. InputClosed and Interrupted pass to the caller.

#include "utils/awaitable.hpp"

namespace mirawen::cli {

awaitable<void> deep_dive_menu_cli();
awaitable<void> deep_research_menu_cli();
void export_deep_dive_menu_cli();

}  // namespace mirawen::cli

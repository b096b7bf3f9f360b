#pragma once
// The console's view of the search history (menu key H). Searches are recorded by
// core::save_search_history into the same file.

namespace mirawen::cli {

// Prints the 20 latest searches of search_history.json, newest first.
void show_search_history();

}  // namespace mirawen::cli

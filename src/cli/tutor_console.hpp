#pragma once
// The knowledge tutor of the console (main-menu key T): every note listed by category, a multiple
// choice, and a session over the chosen notes that answers questions with the conversation so far,
// rewrites a note and saves it after a yes, shows a note's text, and writes a slide page of the
// notes into the knowledge base's ".html_exports" folder and opens it in the browser.

#include "utils/awaitable.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::cli {

// The list, the choice and the session. Failures of the choice and the session print one line and
// end it; the end of input at the choice passes to the caller.
awaitable<void> show_knowledge_tutor_menu();

// The numbers a choice names ("all", "1,3,7", "1-5", mixed), ascending without repeats, each from
// 1 to `highest`; empty when any part is invalid.
std::vector<int> _parse_multi_choice(std::string_view text, int highest);

// One session over the (note path, title) pairs; returns on ":quit", the end of input or Ctrl+C at
// its prompt.
awaitable<void> _tutor_session(std::vector<std::pair<std::string, std::string>> notes);

}  // namespace mirawen::cli

#pragma once
// The console's quiz dialogue: the source (a video by BV id or a knowledge-base file), the
// question settings or a system prompt of the user's own, then one quiz made and shown.

#include "utils/awaitable.hpp"

namespace mirawen::cli {

// Runs the dialogue once. InputClosed and Interrupted pass to the caller.
awaitable<void> quiz_menu_cli();

}  // namespace mirawen::cli

#pragma once
// The console's background page tasks (menu key B). The page generator runs in the foreground and
// nothing registers a background task, so the list is always empty.

namespace mirawen::cli {

void _show_bg_tasks();

}  // namespace mirawen::cli

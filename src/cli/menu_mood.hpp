#pragma once
// The mood menu (main-menu key M): how the agent's persona mood is chosen, random at an interval or
// a fixed text of the user's, never both. Every action saves the console's document; a line that
// reports a change is printed only once the change is stored.

namespace mirawen::cli {

void show_mood_menu();

}  // namespace mirawen::cli

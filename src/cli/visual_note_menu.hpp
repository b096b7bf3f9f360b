#pragma once
// The illustrated visual note (main-menu key BN): one video of the site is downloaded, cut into
// timestamped frame grids, and the vision model writes a Markdown note with a table of contents and
// screenshots where it asks for them; the note is saved in the folder "图文笔记" of the knowledge
// base. A video longer than the configured maximum is refused before anything is downloaded.

#include "utils/awaitable.hpp"

namespace mirawen::cli {

awaitable<void> manual_visual_note_analysis();

}  // namespace mirawen::cli

#pragma once
// The mind-map menu (main-menu key MM): interactive mind-map pages of every note of the knowledge
// base, of one chosen note, or of a video named by link, BV id, title or uploader, whose
// description and subtitles the model condenses into an outline first. The video's outline passes
// through a temporary file of its own that is removed however the export ends; nothing is written
// into the knowledge base.

namespace mirawen::cli {

void show_mindmap_menu();

}  // namespace mirawen::cli

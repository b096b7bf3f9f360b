#pragma once
// The console's video dialogue: understanding and filter modes, download limits and quality, frame
// counts, AI frame selection, the download folder, the illustrated-note grid and the custom note
// instruction. One pass through every question; the document is saved once at the end.

namespace mirawen::cli {

void configure_video_settings();

}  // namespace mirawen::cli

#pragma once
// The console's one-step export of an analysed video: asks which formats (and, for slides, the
// theme and the level of detail), runs the export and prints one line per format.

#include "services/video_export.hpp"
#include "utils/awaitable.hpp"

namespace mirawen::cli {

// `video` holds the video's facts, content and the agent's cookies; the dialogue chooses its
// formats and slide options. Prints every failure; never throws.
awaitable<void> export_video_content_interactive(services::VideoExportRequest video);

}  // namespace mirawen::cli

#pragma once
// The console's interval menu: the random rest between two videos and, on a row the screen does not
// show, the browse mode. Every change is saved at once and, once saved, reloaded into the console's
// variables and this process's settings names.

namespace mirawen::cli {

void _configure_video_interval_settings();

}  // namespace mirawen::cli

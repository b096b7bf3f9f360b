#pragma once
// The standby settings menu (main-menu key L): the settings file of the standby mode,
// `standby_config.json` in Data (which the web panel edits too), and its counters. Changes are
// made in memory and written on S and on leaving.

namespace mirawen::cli {

// Loops until 0; every answer is read from the console.
void _configure_standby_settings();

}  // namespace mirawen::cli

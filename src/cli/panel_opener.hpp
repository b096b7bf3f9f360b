#pragma once
// Opens the web panel in the default browser from the console (menu key WB and the tray's
// "显示网页"): reuses a panel of this system that answers in the panel's port range, or first starts
// one as a detached child process, which binds its way past ports other programs hold, and opens the
// port that panel took.

#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::cli {

// How the panel child is started. Empty members: this program with --serve, its output appended
// to web_panel_stdout.log in the program folder.
struct PanelChildCommand {
  std::vector<std::string> args;
  std::filesystem::path output_file;
};

// Prints its progress. A panel it starts is remembered for the console's closing line.
void open_web_panel(const PanelChildCommand& command = {});

// Prints, when a panel that open_web_panel started still runs, that it goes on running after the
// console ends, with its address and how to end it. The console's ways out call it.
void print_started_panel_still_running();

}  // namespace mirawen::cli

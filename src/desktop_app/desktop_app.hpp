#pragma once
// The role switch of the one executable and the desktop launcher. One of --monitor, --standby,
// --bot, --console and --serve chooses the role, and without any of them the process is the
// desktop launcher: it reuses a running panel or starts one, which binds its way past ports other
// programs hold, opens the browser at the port that panel took and relays desktop notifications
// until it is told to quit; without a desktop, a launcher that found a panel running prints its
// address and ends. --help and --version answer and end; any other argument, two different role
// flags or a WEB_PORT that is no port from 1024 to 65535 end with the reason on standard error and
// status 2 before anything starts. The agent roles (--monitor, --standby, and --bot or --console
// under BILI_AUTO_START) take the bot lock first of all: held by another process, they end with
// status 1 having touched nothing.

#include "utils/web_launcher.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::desktop_app {

inline constexpr const char* APP_NAME = "Mirawen";
inline constexpr const char* HOST = "127.0.0.1";

// The launcher's wait for the panel child it started, in real time (a slow machine must not shorten
// it, nor the tests' time scale): after the first span it tells the user that the panel is still
// starting; it gives up on a child that is alive but does not answer only after the second.
inline constexpr std::chrono::seconds PANEL_START_NOTICE{15};
inline constexpr std::chrono::seconds PANEL_START_LIMIT{120};

// What the wait looks at and does; the launcher gives the real ones, tests their own.
struct PanelStartWatch {
  std::function<bool()> ready;                // the panel answers as ours
  std::function<std::optional<int>()> ended;  // the child's exit status once it has ended
  std::function<bool()> stop_requested;       // a stop signal came
  std::function<void()> still_starting;       // told once, when PANEL_START_NOTICE has passed
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void()> pause;                // between two looks
};

// Looks until the panel answers, the child ends, a stop is asked for or PANEL_START_LIMIT passes.
utils::PanelStartOutcome _wait_for_panel_start(const PanelStartWatch& watch);

enum class Role { Launcher, Serve, Bot, Console, Monitor, Standby };

// What a command line asks for.
struct CommandLine {
  enum class Kind { kRole, kHelp, kVersion, kInvalid, kTwoRoles };
  Kind kind = Kind::kRole;
  Role role = Role::Launcher;
  // kInvalid: the first argument that is none of the flags; kTwoRoles: the first two role flags.
  std::string unknown;
};

CommandLine parse_command_line(const std::vector<std::string>& args);

// Runs the role the arguments choose; the process's exit status.
int main(int argc, char** argv);

// The desktop launcher (no role flag).
int run_launcher();

}  // namespace mirawen::desktop_app

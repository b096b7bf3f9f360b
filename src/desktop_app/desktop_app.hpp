#pragma once
// The role switch of the one executable and the desktop launcher. The command line is searched for
// --monitor, --standby, --bot, --console and --serve in that order; the first one found chooses the
// role, and without any of them the process is the desktop launcher: it reuses or starts the panel,
// opens the browser and relays desktop notifications until it is told to quit. --help and
// --version answer and end; any other argument ends with the usage on standard error and status 2.

#include <string>
#include <vector>

namespace mirawen::desktop_app {

inline constexpr const char* APP_NAME = "Mirawen";
inline constexpr const char* HOST = "127.0.0.1";

enum class Role { Launcher, Serve, Bot, Console, Monitor, Standby };

// What a command line asks for.
struct CommandLine {
  enum class Kind { kRole, kHelp, kVersion, kInvalid };
  Kind kind = Kind::kRole;
  Role role = Role::Launcher;
  std::string unknown;  // kInvalid: the first argument that is none of the flags
};

CommandLine parse_command_line(const std::vector<std::string>& args);

// Runs the role the arguments choose; the process's exit status.
int main(int argc, char** argv);

// The desktop launcher (no role flag).
int run_launcher();

}  // namespace mirawen::desktop_app

#pragma once
// The role switch of the one executable and the desktop launcher. One of --monitor, --standby,
// --bot, --console and --serve chooses the role, and without any of them the process is the
// desktop launcher: it reuses or starts the panel (past ports other programs hold, as the panel
// does), opens the browser and relays desktop notifications until it is told to quit; without a
// desktop, a launcher that found a panel running prints its address and ends. --help and --version
// answer and end; any other argument, two different role flags or a WEB_PORT that is no port from
// 1024 to 65535 end with the reason on standard error and status 2 before anything starts. The
// agent roles (--monitor, --standby, and --bot or --console under BILI_AUTO_START) take the bot
// lock first of all: held by another process, they end with status 1 having touched nothing.

#include <string>
#include <vector>

namespace mirawen::desktop_app {

inline constexpr const char* APP_NAME = "Mirawen";
inline constexpr const char* HOST = "127.0.0.1";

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

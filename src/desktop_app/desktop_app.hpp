#pragma once
// The role switch of the one executable and the desktop launcher. The command line is searched for
// --monitor, --standby, --bot and --serve in that order; the first one found chooses the role, and
// without any of them the process is the desktop launcher: it reuses or starts the panel, opens the
// browser and relays desktop notifications until it is told to quit.

#include <string>
#include <vector>

namespace mirawen::desktop_app {

inline constexpr const char* APP_NAME = "Mirawen";
inline constexpr const char* HOST = "127.0.0.1";

enum class Role { Launcher, Serve, Bot, Monitor, Standby };

Role choose_role(const std::vector<std::string>& args);

// Runs the role the arguments choose; the process's exit status.
int main(int argc, char** argv);

// The desktop launcher (no role flag).
int run_launcher();

}  // namespace mirawen::desktop_app

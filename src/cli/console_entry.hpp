#pragma once
// The console entry: the disclaimer, the console's own tray icon, and then either one unattended
// run of the agent (BILI_AUTO_START) that ends with the hand-off line when the agent asks for the
// monitor, or the interactive menu. The --console role of the program runs it through run_cli;
// the --bot role is this entry with the disclaimer and the tray switched off, and the panel reads
// its output line by line.

#include "utils/awaitable.hpp"
#include "utils/run_to_end.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::utils {
class TrayFacility;
}

namespace mirawen::cli {

// The line the panel waits for before it starts the monitor; printed only after the bot lock is free.
inline constexpr std::string_view HANDOFF_MONITOR_LINE = "[SESSION] HANDOFF_MONITOR_REQUESTED";

// One run of a new agent: its completion action ("stop" or "monitor"), or nothing when it refused
// to run (lock held, login failed).
using BrainRun = std::function<awaitable<std::optional<std::string>>()>;

// The agent the console runs: a new brain::AgentBrain unless another run is set (tests); an empty
// run restores that default.
void set_brain_run(BrainRun run);

// The notification-area facility of the console's tray (the desktop's by default).
void set_tray_facility_factory(std::function<std::unique_ptr<utils::TrayFacility>()> factory);

// The entry proper; the process's exit status: 1 after a refused disclaimer, and for an unattended
// run that could not do its job (no model service, lock held, no login, a failure, a session that
// gave up), whose reason is then on standard error.
int main();

// `main` for a console started as a program of its own (the --console role): Ctrl+C and a closed
// input end it with one closing line and status 0; the tray icon is stopped afterwards.
int run_cli();

// The --bot role: `main`; Ctrl+C and a closed input end it as in run_cli, and any other failure
// that escapes it prints its line on standard error, frees the bot lock and gives status 1.
int run_bot();

// True when the disclaimer is skipped or agreed to; false after the red refusal line, or at once
// (its reason on standard error) in an unattended run without a terminal, where nobody can agree.
bool _disclaimer_confirm();

// An unattended run (BILI_AUTO_START) whose standard input is no terminal: nothing may wait for a
// person there, neither a prompt nor a QR code to scan.
bool _unattended_without_terminal();

// The tray's exit action: frees this process's bot lock, flushes the output and ends the process
// at once with status 0.
[[noreturn]] void _exit_from_tray();

// One brain run with the start mode `smart`: the completion action ("stop" when it was interrupted
// or gave an empty one; brain::SESSION_FAILED_ACTION when it refused to run or failed). The bot
// lock is released afterwards in every case. Ctrl+C and SIGTERM stop the run (the agent closes at
// its next wait and logs the stop once, at info level: it is no failure, so nothing more is
// printed here); SIGTERM then throws Terminated, so that the process ends.
[[nodiscard]] std::string run_brain(bool smart);

namespace detail {
// Runs `task` on a new event loop until it ends and rethrows its failure; Ctrl+C meanwhile
// abandons the task and throws Interrupted; with `stop_on_sigterm`, SIGTERM abandons it too and
// throws Terminated.
void run_on_fresh_loop(awaitable<void> task, bool stop_on_sigterm = false);
}  // namespace detail

// Runs `work`, which acts as the agent (it runs a goal, files or moves notes), holding the agent's
// lock, so it never runs beside an agent, the monitor, standby or work of the panel. While another
// holds the lock it does not run: one red line names the holder and says what to do before `what`
// (a verb, as utils::lock_refusal takes it).
void run_as_agent(std::string_view what, const std::function<void()>& work);

// Every asynchronous console action runs through this: a fresh event loop that ends with it.
template <typename T>
T _run_async(awaitable<T> task) {
  return utils::run_to_end(std::move(task), [](awaitable<void> t) { detail::run_on_fresh_loop(std::move(t)); });
}

}  // namespace mirawen::cli

#pragma once
// Child processes: started from an argument list (never through a shell), in a session of their
// own, with both output pipes read without deadlock, a time limit that kills the whole process
// group, and always reaped.

#include "utils/awaitable.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::utils {

struct ProcessOptions {
  std::chrono::milliseconds timeout{0};                 // 0: no limit
  std::optional<std::string> input;                     // written to standard input, which is then closed
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set (value) or unset (nullopt)
  std::filesystem::path cwd;                            // empty: the current folder
  bool merge_stderr = false;                            // standard error into `out`
};

struct ProcessResult {
  bool started = false;   // false: the program could not be started (see `error`)
  std::string error;      // why it could not be started
  int exit_code = -1;     // when it exited by itself
  int term_signal = 0;    // the signal that ended it, else 0
  bool timed_out = false; // killed because the time limit ran out
  std::string out;
  std::string err;

  bool ok() const { return started && !timed_out && term_signal == 0 && exit_code == 0; }
};

// Finds a program by name on PATH (a name with a "/" is taken as it is); empty when not found.
std::filesystem::path find_program(const std::string& name);

// Runs args[0] with the remaining arguments and waits for it.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options = {});

// The same on the blocking pool, resuming the caller on its own executor.
awaitable<ProcessResult> async_run_process(std::vector<std::string> args, ProcessOptions options = {});

}  // namespace mirawen::utils

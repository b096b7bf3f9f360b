#pragma once
// Child processes: started from an argument list (never through a shell), in a session of their
// own, with both output pipes read without deadlock, a time limit that kills the whole process
// group, and always reaped.

#include "utils/awaitable.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

struct [[nodiscard]] ProcessResult {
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

// ---- other processes, by id (Linux /proc) ----------------------------------------------------

// The arguments of a running process; nothing when it has ended or cannot be read.
std::optional<std::vector<std::string>> process_command_line(long long pid);
// When a process was created; nothing when unknown.
std::optional<std::chrono::system_clock::time_point> process_start_time(long long pid);
// When a process started in the kernel's count (clock ticks after boot, field 22 of its stat
// file): together with the id it names one process, although ids are reused. Empty when unknown.
std::string process_start_ticks(long long pid);

// Which program the process must run: any, or this one (so that a process of another program that
// got the id is never taken for one of ours).
enum class Program { kAny, kThis };

// What a part that /proc cannot show counts as (no /proc, another user's process hidden from it).
enum class Certainty {
  kMayRun,  // running: before what it may still use (a lock, a journal, a file) is taken for left over
  kProven,  // ended: before it is signalled, where only the very process may be reached
};

// Whether process `pid` still runs, and is the one meant: an id is given to a new process once its
// owner has ended, so the id alone may name a later process. Each part rules out one that only
// looks like it:
// - the id answers the null signal (a process of another user too), and its process is not a
//   zombie of one thread: a zombie keeps its id until its parent reaps it, yet has ended (a process
//   whose first thread has ended while others still run shows as a zombie too, and runs);
// - with a `start` (process_start_ticks when the process was named), the process that has the id
//   now started then: a later process that got the id is not it;
// - with Program::kThis, it runs this program. For kMayRun the program's name decides (the file name
//   of its first argument), so a copy of this program started from another folder counts; for
//   kProven the program file itself (/proc/<pid>/exe). A process without arguments (a kernel
//   thread) runs no program of ours.
bool process_runs(long long pid, std::string_view start = {}, Program program = Program::kAny,
                  Certainty certainty = Certainty::kMayRun);

// A long-running child with a handle: started from an argument list in a session of its own,
// standard input a pipe, standard output a pipe with standard error merged into it. Signals go to
// the child's whole process group. The child is always reaped: a handle dropped while its child
// still runs leaves a thread behind that waits for it.
struct ChildOptions {
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set (value) or unset (nullopt)
  std::filesystem::path cwd;                                            // empty: the current folder
};

class ChildProcess {
 public:
  // Throws std::system_error (with the system's reason) when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& args, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Writes to the child's standard input; false with the reason in `error` when the pipe is broken.
  [[nodiscard]] bool write_input(std::string_view text, std::string* error = nullptr);
  // The next line of output without its line break, bytes that are not UTF-8 replaced; false at the
  // end of the output or after cancel_reading(). One reader at a time.
  bool read_line(std::string& line);
  // Makes a blocked or later read_line return false (from any thread).
  void cancel_reading();

  // The exit status once the child has ended (then reaped): its exit code, or minus the signal
  // that ended it. Nothing while it runs. Never blocks.
  std::optional<int> poll();
  bool running() { return !poll(); }
  // Waits up to `seconds` for the end; the exit status, or nothing when it still runs.
  std::optional<int> wait_for(double seconds);

  // SIGTERM / SIGKILL to the child's process group, only while the child is not yet reaped (its id
  // may be reused afterwards). kill() then waits for the end and reaps.
  void terminate();
  void kill();

 private:
  void signal_group(int sig);

  int pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int wake_read_fd_ = -1;   // read_line also watches this pipe, so cancel_reading can wake it
  int wake_write_fd_ = -1;
  std::string pending_;     // output read past the last line handed out
  bool output_ended_ = false;
  std::mutex mutex_;        // guards the reaping: poll, wait and signals come from several threads
  std::mutex input_mutex_;
  std::optional<int> status_;
};

}  // namespace mirawen::utils

/*
 * Starts child processes and looks up other processes through Linux /proc. run_process starts one
 * command and drives its input, output, exit and time limit from a single event loop on the
 * calling thread, returning when that loop runs dry; async_run_process hands the same call to
 * run_blocking. ChildProcess keeps a child alive across calls: its constructor spawns, read_line
 * and write_input work on its pipes, and poll, wait_for, kill and the signals share one mutex and
 * one cached status. The /proc helpers read small text files, and process_runs combines them to
 * decide whether an id still names the process that was meant.
 */
#include "utils/process.hpp"

// Boost.Process v2 with std::filesystem misses these two includes.
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

#include "utils/async.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace mirawen::utils {
namespace {

namespace bp = boost::process::v2;

// Puts the child into a session of its own, so the time limit can kill its whole group.
struct NewSession {
  template <typename Launcher>
  boost::system::error_code on_exec_setup(Launcher&, const std::filesystem::path&, const char* const*&) {
    ::setsid();
    return {};
  }
};

// Starts from this process's own variables and applies the options on top, so a value in
// options.env replaces an inherited one and nullopt removes it. The map leaves one entry per name.
// Names end at the first "=", so "A=b=c" gives A the value "b=c"; an entry without "=" is dropped.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Reads `pipe` to its end into `sink`, then calls `done`.
template <typename Done>
void read_all(boost::asio::readable_pipe& pipe, std::string& sink, Done done) {
  // The handler holds the buffer through the shared pointer, so it lives until the read completes.
  // `pipe` and `sink` are held by reference only and must outlive the event loop's run.
  auto buf = std::make_shared<std::array<char, 16384>>();
  pipe.async_read_some(boost::asio::buffer(*buf),
                       [&pipe, &sink, buf, done](boost::system::error_code ec, std::size_t n) mutable {
                         // The bytes are appended before the error is looked at, so none that came
                         // with it are lost. The end of the output arrives as an error too, so
                         // `done` is called exactly once per pipe, whether it ended, failed or was
                         // closed.
                         sink.append(buf->data(), n);
                         if (ec) {
                           done();
                         } else {
                           read_all(pipe, sink, std::move(done));
                         }
                       });
}

}  // namespace

std::filesystem::path find_program(const std::string& name) {
  if (name.empty()) return {};
  // A name with a slash is not searched on PATH; it is only checked for execute permission.
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? std::filesystem::path(name) : std::filesystem::path();
  }
  return bp::environment::find_executable(name);
}

ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options) {
  ProcessResult result;
  if (args.empty()) {
    result.error = "empty command";
    return result;
  }
  std::filesystem::path exe = find_program(args[0]);
  if (exe.empty()) {
    result.error = "program not found: " + args[0];
    return result;
  }

  // The loop is declared before the pipes, process and timer that use it, so it is destroyed after
  // them.
  boost::asio::io_context ctx;
  boost::asio::readable_pipe out(ctx), err(ctx);
  boost::asio::writable_pipe in(ctx);
  // Only the arguments after the program name: the launcher puts the program's path in front
  // itself.
  std::vector<std::string> argv(args.begin() + 1, args.end());
  std::vector<std::string> env = build_environment(options);
  boost::system::error_code ec;

  std::optional<bp::process> proc;
  try {
    // Without input the child reads from the null device rather than from our standard input. When
    // merged, standard output and standard error are the same pipe and `err` stays unused.
    auto stdio = options.input ? bp::process_stdio{in, out, options.merge_stderr ? out : err}
                               : bp::process_stdio{nullptr, out, options.merge_stderr ? out : err};
    bp::default_process_launcher launcher;
    // A failure can come back in `ec` or as an exception (current_path may throw). Both leave
    // `started` false with the reason in `error`.
    proc.emplace(launcher(ctx, ec, exe, argv, stdio, bp::process_environment(env),
                          bp::process_start_dir(options.cwd.empty() ? std::filesystem::current_path() : options.cwd),
                          NewSession{}));
  } catch (const std::exception& e) {
    result.error = utils::failure_words(e);
    return result;
  }
  if (ec) {
    result.error = utils::failure_words(ec);
    return result;
  }
  result.started = true;
  const pid_t pid = proc->id();

  boost::asio::steady_timer timer(ctx);
  // Pending: both reads (or one when merged) and the exit. The timer is cancelled when all are done.
  int pending = options.merge_stderr ? 2 : 3;
  // Runs once for each finished part. With separate pipes the count goes 3, 2, 1, 0; cancelling
  // the timer at 0 lets the loop end at once instead of waiting out the time limit.
  auto done = [&pending, &timer] {
    if (--pending == 0) timer.cancel();
  };

  // Writing runs alongside the reads, so a child that fills its output pipe before it has read all
  // its input does not block both sides. The pipe is closed after success or failure, which gives
  // the child its end of input.
  if (options.input) {
    boost::asio::async_write(in, boost::asio::buffer(*options.input),
                             [&in](boost::system::error_code, std::size_t) { in.close(); });
  }
  read_all(out, result.out, done);
  if (!options.merge_stderr) read_all(err, result.err, done);
  proc->async_wait([&](boost::system::error_code, int) { done(); });

  if (options.timeout.count() > 0) {
    timer.expires_after(options.timeout);
    timer.async_wait([&](boost::system::error_code wait_ec) {
      // A cancelled wait completes with an error: everything ended in time and nothing is to be
      // killed.
      if (wait_ec) return;
      // The negative id below signals the whole group; it works because NewSession made the child
      // the leader of a group with its own id. Closing the pipes completes the open reads with an
      // error, so they still count down `pending`.
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      // A descendant that left the group may still hold a pipe: stop reading.
      out.close();
      if (!options.merge_stderr) err.close();
    });
  }
  // Returns once no operation is left, so the references to locals that the handlers hold are
  // valid for as long as they run.
  ctx.run();

  // This is the raw wait status, not the exit code: an exit with 3 is stored as 768 and
  // WEXITSTATUS gives back 3. A child ended by a signal keeps exit_code at -1.
  int status = proc->native_exit_code();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

awaitable<ProcessResult> async_run_process(std::vector<std::string> args, ProcessOptions options) {
  // The arguments are moved into the task, which then owns them while it runs on another thread.
  co_return co_await run_blocking(
      [args = std::move(args), options = std::move(options)] { return run_process(args, options); });
}

// ---- other processes ----------------------------------------------------------------------

namespace {

// `open_error` receives why the file could not be opened.
std::optional<std::string> read_small_file(const std::string& path, int* open_error = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (open_error) *open_error = errno;
    return std::nullopt;
  }
  // Files in /proc usually report a size of 0, so the text is read until read() returns 0 instead
  // of being sized first.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // A read that fails midway gives nothing rather than a cut text; `open_error` stays untouched
  // then.
  if (n < 0) return std::nullopt;
  return text;
}

std::optional<std::string> read_proc_file(long long pid, const char* name) {
  if (pid <= 0) return std::nullopt;
  return read_small_file("/proc/" + std::to_string(pid) + "/" + name);
}

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and brackets):
// [0] is the state, [17] the number of threads, [19] the start time in clock ticks after boot.
std::optional<std::vector<std::string>> stat_fields(long long pid) {
  auto text = read_proc_file(pid, "stat");
  if (!text) return std::nullopt;
  // The last bracket counts, because the name itself may hold one: in "42 (a) b) S 1 ..." the
  // fields start at "S". Field 3 of the file thus becomes [0], and field 22 becomes [19].
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields = split_ws(std::string_view(*text).substr(close + 1));
  // Callers index up to [19] without a check of their own.
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

// The file name of the first argument in a /proc/<pid>/cmdline file (empty for a kernel thread or a
// zombie); nothing when it cannot be read, `denied` set when /proc refused it rather than the
// process being gone.
std::optional<std::string> program_name(const std::string& cmdline_file, bool& denied) {
  int error = 0;
  const auto text = read_small_file(cmdline_file, &error);
  // Set on every call, so a value left from an earlier call does not carry over.
  denied = error == EACCES;
  if (!text) return std::nullopt;
  // "/usr/bin/app", a zero byte and "-x" give "app". Without a zero byte the whole text is taken.
  return std::filesystem::path(text->substr(0, text->find('\0'))).filename().string();
}

// Whether process `pid` may run this program: one of the same name, or one whose name /proc keeps
// from us.
bool may_run_this_program(long long pid) {
  bool denied = false;
  const auto self = program_name("/proc/self/cmdline", denied);
  // Without our own name nothing can be ruled out, so the answer is the cautious yes.
  if (!self) return true;
  const auto other = program_name("/proc/" + std::to_string(pid) + "/cmdline", denied);
  if (!other) return denied;
  return !other->empty() && *other == *self;
}

// The program file a process runs (`who`: "self" or an id); one replaced since it started still
// names its path.
std::optional<std::string> executable_of(const std::string& who) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink("/proc/" + who + "/exe", ec).string();
  if (ec || target.empty()) return std::nullopt;
  // Linux adds this to the link's target once the file is unlinked. Cutting it off makes a process
  // started before an update match one started after it from the same path.
  constexpr std::string_view kReplaced = " (deleted)";
  if (target.ends_with(kReplaced)) target.resize(target.size() - kReplaced.size());
  return target;
}

// Both paths must be known: two that cannot be read do not count as equal.
bool runs_this_executable(long long pid) {
  const auto self = executable_of("self");
  const auto other = executable_of(std::to_string(pid));
  return self && other && *self == *other;
}

}  // namespace

std::optional<std::vector<std::string>> process_command_line(long long pid) {
  auto text = read_proc_file(pid, "cmdline");
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends with a zero byte. For "ls\0-l\0" the pieces start at 0 and 3, and the loop
  // stops at 6, so the last zero byte adds no empty argument, while an empty one in between is
  // kept.
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(long long pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  auto system = read_small_file("/proc/stat");
  if (!system) return std::nullopt;
  // The line break in front ties the match to the start of a line; the number begins 7 characters
  // after it.
  auto at = system->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  long long boot = std::atoll(system->c_str() + at + 7);
  long long ticks = std::atoll((*fields)[19].c_str());
  long hz = ::sysconf(_SC_CLK_TCK);
  if (boot <= 0 || hz <= 0) return std::nullopt;
  // Boot time in seconds plus ticks divided by ticks per second: boot 1000, 250 ticks and 100 per
  // second give 1002.5.
  auto since_epoch = std::chrono::duration<double>(static_cast<double>(boot) + static_cast<double>(ticks) / hz);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

std::string process_start_ticks(long long pid) {
  auto fields = stat_fields(pid);
  return fields ? (*fields)[19] : std::string();
}

bool process_runs(long long pid, std::string_view start, Program program, Certainty certainty) {
  const bool unknown_runs = certainty == Certainty::kMayRun;
  // kill() takes 0 and negative ids as groups, and a larger number would be cut to another id by
  // the cast.
  if (pid <= 0 || pid > INT_MAX) return false;
  // EPERM means that the process exists but belongs to someone we may not signal.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  if (const auto fields = stat_fields(pid)) {
    if ((*fields)[0] == "Z" && std::strtol((*fields)[17].c_str(), nullptr, 10) <= 1) return false;
    if (!start.empty() && (*fields)[19] != start) return false;
  } else if (!unknown_runs) {
    // Without the stat fields neither the zombie nor the start check can be made. Only kMayRun
    // goes on from here, to the program check.
    return false;
  }
  if (program == Program::kAny) return true;
  return unknown_runs ? may_run_this_program(pid) : runs_this_executable(pid);
}

// ---- ChildProcess ---------------------------------------------------------------------------

namespace {

// A line longer than this is handed out in pieces, so a child that never ends a line cannot make
// the reader grow without bound.
constexpr std::size_t kMaxLineBytes = 1 << 20;

// Setting -1 makes a second close harmless, which the constructor's close_all relies on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Exit codes are 0 to 255 and signals come out negative, so they cannot be confused: exit 3 gives
// 3, SIGTERM gives -15.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

}  // namespace

// Descriptors stay in locals until the spawn has worked, since the destructor does not run when a
// constructor throws; each failure after the pipes are made closes them first.
ChildProcess::ChildProcess(const std::vector<std::string>& args, const ChildOptions& options) {
  if (args.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "empty command");
  // Close-on-exec everywhere: a child started meanwhile by another thread must not inherit our
  // ends, or our reader would never see the end of the output.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, wake[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, wake}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
    // Saved first, because closing may overwrite errno.
    int error = errno;
    close_all();
    throw std::system_error(error, std::generic_category(), "pipe");
  }

  std::vector<std::string> env = build_environment({.timeout = {}, .input = {}, .env = options.env, .cwd = {},
                                                    .merge_stderr = false});
  // These pointers lead into the strings of `env`, which must not change until posix_spawn
  // returns. A null pointer ends the list, as for `argv`.
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text(args);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so the child keeps 0, 1 and 2 while the
  // pipes' original descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session (no terminal, its own process group), a clean signal mask, and the default
  // action for SIGPIPE, which this process ignores.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default signals set above take effect only with their flags here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::filesystem::path program = find_program(args[0]);
  pid_t pid = -1;
  int rc = program.empty() ? ENOENT
                           : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here: while we held the write end, read_line would never see
  // the end of the output.
  close_fd(in[0]);
  close_fd(out[1]);
  if (rc != 0) {
    close_all();
    throw std::system_error(rc, std::generic_category(), "cannot start " + args[0]);
  }
  pid_ = pid;
  input_fd_ = in[1];
  output_fd_ = out[0];
  wake_read_fd_ = wake[0];
  wake_write_fd_ = wake[1];
}

ChildProcess::~ChildProcess() {
  close_fd(input_fd_);
  close_fd(output_fd_);
  close_fd(wake_read_fd_);
  close_fd(wake_write_fd_);
  // poll() reaps a child that has already ended. Otherwise the thread gets the id by value, as
  // this object is gone by the time the wait returns. The child is not signalled.
  if (pid_ > 0 && !poll()) {
    std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
  }
}

bool ChildProcess::write_input(std::string_view text, std::string* error) {
  // Held for the whole text, so texts from several threads do not mix even when write() takes only
  // a part at a time.
  std::lock_guard lock(input_mutex_);
  while (!text.empty()) {
    ssize_t n = input_fd_ < 0 ? (errno = EPIPE, -1) : ::write(input_fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ChildProcess::read_line(std::string& line) {
  while (true) {
    std::size_t nl = pending_.find('\n');
    // A piece is ready when there is a line break, when the limit is reached, or when the output
    // has ended with an unfinished last line.
    if (nl != std::string::npos || pending_.size() >= kMaxLineBytes || (output_ended_ && !pending_.empty())) {
      std::size_t cut = nl != std::string::npos ? nl : std::min(pending_.size(), kMaxLineBytes);
      std::string_view raw(pending_.data(), cut);
      // Only a "\r" right before a line break belongs to it; at the end of a cut piece it is data.
      if (nl != std::string::npos && raw.ends_with('\r')) raw.remove_suffix(1);
      line = fix_utf8(raw);
      // `raw` points into pending_, so erasing comes after the copy. From "ab\ncd" the line is
      // "ab" and "cd" stays.
      pending_.erase(0, nl != std::string::npos ? nl + 1 : cut);
      return true;
    }
    if (output_ended_ || output_fd_ < 0) return false;
    pollfd fds[2] = {{output_fd_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      output_ended_ = true;
      continue;
    }
    // The wake byte is never read out, so the pipe stays readable and later calls that reach this
    // poll return false too.
    if (fds[1].revents) return false;
    char buf[16384];
    ssize_t n = ::read(output_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Going round once more hands out what is left in pending_ before false is returned.
      output_ended_ = true;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void ChildProcess::cancel_reading() {
  char c = 1;
  if (wake_write_fd_ >= 0) (void)!::write(wake_write_fd_, &c, 1);
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard lock(mutex_);
  if (!status_ && pid_ > 0) {
    int status = 0;
    // waitpid gives a status only once, so it is kept in status_ for later calls. It returns 0
    // while the child runs, which leaves status_ empty.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode_status(status);
  }
  return status_;
}

std::optional<int> ChildProcess::wait_for(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(std::max(0.0, seconds)));
  while (true) {
    // Asked before the deadline is checked, so even 0 or negative seconds look once.
    if (auto status = poll()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal_group(int sig) {
  // Held over both check and signal: otherwise another thread could reap the child in between and
  // the id could go to a new process.
  std::lock_guard lock(mutex_);
  if (!status_ && pid_ > 0) ::kill(-pid_, sig);
}

void ChildProcess::terminate() { signal_group(SIGTERM); }

void ChildProcess::kill() {
  // Takes and releases mutex_ itself, so the lock below must come after it: the mutex is not
  // recursive.
  signal_group(SIGKILL);
  std::lock_guard lock(mutex_);
  // Another thread may have reaped the child between the two locks.
  if (!status_ && pid_ > 0) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // If the wait fails there is no status to decode, so the child is recorded as ended by SIGKILL
    // (-9).
    status_ = r == pid_ ? decode_status(status) : -SIGKILL;
  }
}

}  // namespace mirawen::utils

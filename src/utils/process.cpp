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

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>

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
  auto buf = std::make_shared<std::array<char, 16384>>();
  pipe.async_read_some(boost::asio::buffer(*buf),
                       [&pipe, &sink, buf, done](boost::system::error_code ec, std::size_t n) mutable {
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

  boost::asio::io_context ctx;
  boost::asio::readable_pipe out(ctx), err(ctx);
  boost::asio::writable_pipe in(ctx);
  std::vector<std::string> argv(args.begin() + 1, args.end());
  std::vector<std::string> env = build_environment(options);
  boost::system::error_code ec;

  std::optional<bp::process> proc;
  try {
    auto stdio = options.input ? bp::process_stdio{in, out, options.merge_stderr ? out : err}
                               : bp::process_stdio{nullptr, out, options.merge_stderr ? out : err};
    bp::default_process_launcher launcher;
    proc.emplace(launcher(ctx, ec, exe, argv, stdio, bp::process_environment(env),
                          bp::process_start_dir(options.cwd.empty() ? std::filesystem::current_path() : options.cwd),
                          NewSession{}));
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }
  if (ec) {
    result.error = ec.message();
    return result;
  }
  result.started = true;
  const pid_t pid = proc->id();

  boost::asio::steady_timer timer(ctx);
  // Pending: both reads (or one when merged) and the exit. The timer is cancelled when all are done.
  int pending = options.merge_stderr ? 2 : 3;
  auto done = [&pending, &timer] {
    if (--pending == 0) timer.cancel();
  };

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
      if (wait_ec) return;
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      // A descendant that left the group may still hold a pipe: stop reading.
      out.close();
      if (!options.merge_stderr) err.close();
    });
  }
  ctx.run();

  int status = proc->native_exit_code();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

awaitable<ProcessResult> async_run_process(std::vector<std::string> args, ProcessOptions options) {
  co_return co_await run_blocking(
      [args = std::move(args), options = std::move(options)] { return run_process(args, options); });
}

}  // namespace mirawen::utils

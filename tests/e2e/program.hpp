#pragma once
// Starts the built `mirawen` for whole-program tests: its own environment on top of the test's,
// standard output and error captured in files, and always ended and reaped, together with every
// process it started (also one in a session of its own), whether the test passed or failed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::test {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A pseudo-terminal, as a terminal window gives one: a program started in it leads a session of its
// own whose controlling terminal it is. Closing it is closing the window: the kernel hangs the
// terminal up and sends SIGHUP to that program.
class Terminal {
 public:
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::filesystem::path& device() const { return device_; }
  void close();

 private:
  int master_ = -1;
  std::filesystem::path device_;
};

class Program {
 public:
  // Starts MIRAWEN_BINARY with `args`; its output goes to files in `out_dir`, its input comes from
  // the file `input`.
  Program(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& out_dir,
          const std::filesystem::path& input = "/dev/null");
  // The same in `terminal`, which is its input; its output still goes to the files.
  Program(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& out_dir,
          const Terminal& terminal);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status (128 + signal when killed) once it ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  Program(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& out_dir,
          const std::filesystem::path& input, bool own_session);

  std::string tag_;  // marks the environment of the program and of all it starts
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_file_;
  std::filesystem::path err_file_;
};

// A loopback port nothing listens on right now.
int free_port();
// Such a port with no panel of this program answering in the range above it that a launcher
// searches: other tests' panels may run on this machine, and a launcher would reuse one there.
int free_launcher_port();

// The environment of a role started on the user-data folder `root`, the site's hosts mapped to
// `hosts` and the panel on `port`: the developer's own switches, model service, proxies and desktop
// session do not reach it. `extra` comes last and wins.
EnvChanges role_environment(const std::filesystem::path& root, const std::string& hosts, int port,
                            const EnvChanges& extra = {});

// Settings in `data_dir` with a model service configured (key `key`) that nothing reaches while a
// test looks.
void write_unreached_model_settings(const std::filesystem::path& data_dir, const std::string& key);

// A plain TCP listener on 127.0.0.1:<port> that never answers (a foreign program). Not `listening`,
// it only holds the port: a connection is refused as if the port were free, yet nobody else can
// bind it, as with a port another program takes between a probe and a bind.
class ForeignListener {
 public:
  explicit ForeignListener(int port, bool listening = true);
  ~ForeignListener();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How often `part` occurs in `text` (without overlaps).
std::size_t occurrences(const std::string& text, const std::string& part);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace mirawen::test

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

class Program {
 public:
  // Starts MIRAWEN_BINARY with `args`; its output goes to files in `out_dir`, its input comes from
  // the file `input`.
  Program(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& out_dir,
          const std::filesystem::path& input = "/dev/null");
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

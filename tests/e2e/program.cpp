/*
 * Starts the built executable as a child process for the end-to-end tests and gives them helpers
 * for ports, environments and polling. A Program merges the environment, sends the child's output
 * to two files and spawns it; the tests then signal it, wait for it and reread those files while
 * it runs. Once a wait has stored the exit status, the pid is not signalled again. Destruction
 * kills a child still running, then hunts down its descendants in /proc through the tag they
 * inherited.
 */
#include "e2e/program.hpp"

#include "support/temp_dir.hpp"
#include "utils/web_launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

extern char** environ;

namespace mirawen::test {
namespace {

// Carried by each started program's environment and inherited by whatever it starts, also in a
// session of its own (a launcher's panel, a panel's bot); the program never reads it.
constexpr const char* kTagName = "MIRAWEN_TEST_PROGRAM";

// The pid keeps test processes running at the same time apart, the counter the programs within
// one: the second program of process 1234 gets "1234-2". The output file names are built from it
// too.
std::string new_tag() {
  static std::atomic<unsigned> count{0};
  return std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// The processes whose environment holds the entry `kTagName=tag`.
std::vector<pid_t> tagged_processes(const std::string& tag) {
  const std::string entry = std::string(kTagName) + "=" + tag;
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    // Only the all-digit entries of /proc are processes; the check also keeps std::stol below from
    // throwing.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    // A process that has ended or may not be read leaves the text empty, so it simply does not
    // match.
    std::ifstream file(proc.path() / "environ", std::ios::binary);
    const std::string environ_text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < environ_text.size();) {
      // Entries end with a NUL; the minimum covers a last one without it. The whole entry is
      // compared, so the tag "12-1" does not match "12-10".
      const std::size_t end = std::min(environ_text.find('\0', at), environ_text.size());
      if (environ_text.compare(at, end - at, entry) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

// Kills every process that carries the tag until none is left; one that starts another meanwhile
// is met again in the next round.
void end_tagged(const std::string& tag) {
  // Bounded, so a process that cannot be killed holds up the test for some five seconds of pauses
  // plus the scans, not forever.
  for (int round = 0; round < 500; ++round) {
    const std::vector<pid_t> left = tagged_processes(tag);
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Terminal::Terminal() {
  // O_NOCTTY keeps this from becoming the test's own controlling terminal. O_CLOEXEC keeps the
  // master out of started programs, where an inherited copy would hold the terminal open after
  // close().
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  const char* name = ::ptsname(master_);
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || !name) {
    close();
    return;
  }
  device_ = name;
}

Terminal::~Terminal() { close(); }

// Closing the last master descriptor hangs up the terminal, which the session on it sees as
// SIGHUP. The reset to -1 lets the destructor run after a test has already closed it.
void Terminal::close() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

Program::Program(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& out_dir,
                 const std::filesystem::path& input)
    : Program(args, env, out_dir, input, false) {}

Program::Program(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& out_dir,
                 const Terminal& terminal)
    : Program(args, env, out_dir, terminal.device(), true) {}

Program::Program(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& out_dir,
                 const std::filesystem::path& input, bool own_session)
    : tag_(new_tag()),
      out_file_(out_dir / ("out-" + tag_)),
      err_file_(out_file_.string() + ".err") {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Changes apply in order, so a later entry for the same name wins; one without a value removes
  // what the test inherited.
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  // Set after the changes, so none of them can replace the tag that the clean-up relies on.
  vars[kTagName] = tag_;
  std::vector<std::string> flat;
  for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
  // The pointers refer into the strings of `flat`, which must therefore be complete first: growing
  // it could move them.
  std::vector<char*> envp;
  for (auto& kv : flat) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {MIRAWEN_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The session is made before the input is opened: a terminal opened by the leader of a session
  // without one becomes its controlling terminal.
  if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // After a failed spawn the pid of -1 makes wait() return empty at once and signal() do nothing.
  if (posix_spawn(&pid_, MIRAWEN_BINARY, &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Needed even after a normal exit, since what the program started may outlive it.
  end_tagged(tag_);
}

// Empty means still running at the timeout, or never started. A timeout of zero takes exactly one
// look. The status is kept because a child can be reaped only once.
std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  wait_until(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  return status_;
}

void Program::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Program::out() const { return read_file(out_file_); }
std::string Program::err() const { return read_file(err_file_); }

// Binding to port 0 lets the kernel choose. The port is released before returning, so another
// program may take it before the caller does.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A launcher would reuse a panel already serving on one of the fallback ports above, so a port
// below such a panel is passed over. After 19 rejected picks the twentieth is returned unchecked.
int free_launcher_port() {
  const auto panel_above = [](int port) {
    for (int above = port + 1; above <= std::min(port + utils::PANEL_FALLBACK_PORTS, 65535); ++above) {
      if (utils::is_port_open(above) && utils::is_our_panel(above, 1.0)) return true;
    }
    return false;
  };
  int port = free_port();
  for (int tries = 1; tries < 20 && panel_above(port); ++tries) port = free_port();
  return port;
}

EnvChanges role_environment(const std::filesystem::path& root, const std::string& hosts, int port,
                            const EnvChanges& extra) {
  EnvChanges all = {{"BILI_USER_DATA_DIR", root.string()},
                    {"MIRAWEN_HOST_MAP", hosts},
                    {"WEB_PORT", std::to_string(port)},
                    {"WEB_HOST", std::nullopt},
                    {"BILI_AUTO_START", std::nullopt},
                    {"BILI_AUTO_START_MODE", std::nullopt},
                    {"BILI_DISCLAIMER_SKIP", std::nullopt},
                    {"BILI_TRAY_DISABLED", "1"},
                    {"BILI_AI_API_KEY", std::nullopt},
                    {"BILI_AI_BASE_URL", std::nullopt},
                    {"BILI_AI_MODEL_BRAIN", std::nullopt},
                    {"HTTPS_PROXY", std::nullopt},
                    {"HTTP_PROXY", std::nullopt},
                    {"DISPLAY", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  // Appended last so that `extra` overrides the defaults when Program applies the list.
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

// The key goes into the JSON unescaped, so it must hold no quotes or backslashes.
void write_unreached_model_settings(const std::filesystem::path& data_dir, const std::string& key) {
  write_file(data_dir / "config.json",
             R"({"api": {"unified_api_key": ")" + key +
                 R"(", "unified_base_url": "http://127.0.0.1:9/v1", "model_brain": "brain-model"}})");
}

// Connections are never accepted; when listening, the kernel still completes them up to the
// backlog. Any failure leaves the descriptor at -1.
ForeignListener::ForeignListener(int port, bool listening) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listening && ::listen(fd_, 16) != 0)) {
    ::close(fd_);
    fd_ = -1;
  }
}

ForeignListener::~ForeignListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". `part` must not be empty, or the
// search would not advance.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The condition is tested before the deadline, so it runs at least once. A slow condition is not
// interrupted and can overrun the timeout.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace mirawen::test

/*
 * Looks over the panel's port range first and starts a child only when no panel answers there and
 * a port is free. utils::start_panel drives the start through two callbacks, one that spawns the
 * child and one that polls it for an answer or an early exit. A detached thread reaps each spawned
 * child and publishes its exit status through a shared atomic, which the polling callback and the
 * console's closing line both read. The latest child is kept in one global record under a mutex,
 * written at the spawn and given its final address once the panel answers.
 */
#include "cli/panel_opener.hpp"

#include "cli/console_io.hpp"
#include "core/user_data.hpp"
#include "utils/clock.hpp"
#include "utils/truthy.hpp"
#include "utils/web_launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace mirawen::cli {
namespace {

// A started child's exit status, set by the thread that reaps it; kRunning until then.
constexpr int kRunning = -1;
using ExitStatus = std::shared_ptr<std::atomic<int>>;

// The last panel this console started.
struct StartedPanel {
  pid_t pid = -1;
  std::string url;
  ExitStatus status;
};
// Guards g_started. It is held only while the record is written or copied, not while printing or
// waiting for a child. A later start replaces the record, so the closing line can name just the
// latest panel.
std::mutex g_started_mutex;
std::optional<StartedPanel> g_started;

void open_browser(const std::string& url) {
  if (utils::open_in_browser(url)) {
    print("[OK] 已在浏览器打开: " + url, Colour::kGreen);
  } else {
    print("[WARN] 无法自动打开浏览器，请手动访问 " + url + " (xdg-open 未能打开页面)", Colour::kYellow);
  }
}

// Collects the inherited variables in a map so that the values set below replace inherited ones
// instead of standing beside them as duplicates. Each entry is split at its first '=', so "A=b=c"
// keeps the value "b=c"; an entry without '=' is dropped.
std::vector<std::string> child_environment(int port) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["BILI_DISCLAIMER_SKIP"] = "1";
  vars["BILI_WEB_AUTO_OPEN"] = "0";
  vars["BILI_BOT_AUTO_START"] = "0";
  vars["WEB_PORT"] = std::to_string(port);
  // The console's own icon runs: the panel must not show a second one.
  if (auto it = vars.find("BILI_PARENT_TRAY"); it != vars.end() && utils::parse_switch(it->second).value_or(false)) {
    vars["BILI_TRAY_DISABLED"] = "1";
  }
  std::vector<std::string> flat;
  for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
  return flat;
}

// Starts the child in a session of its own, its output appended to `output_file`; its id, or -1
// with the reason in `error`. `status` gets its exit status once it has ended.
pid_t start_detached(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& output_file,
                     const ExitStatus& status, std::string& error) {
  // Close-on-exec keeps this descriptor itself out of the child, which gets only the copies made
  // on 1 and 2 below. The mode 0600 counts only when the file is created here.
  int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    error = output_file.string() + ": " + std::strerror(errno);
    return -1;
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of `args` and `env`, so neither vector may change before
  // posix_spawn returns. Both lists must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In a new session the child has no controlling terminal, so a Ctrl+C typed at the console is
  // not sent to it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn makes no PATH search, so argv[0] has to be a path to the program. It returns the
  // error number itself, which is why `rc` and not errno is put into words below.
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out);
  if (rc != 0) {
    error = std::strerror(rc);
    return -1;
  }
  // Never waited for by the caller: this thread reaps it whenever it ends while the console runs.
  std::thread([pid, status] {
    // An exit with code 3 is stored as 3 and a death by signal 9 as 137, so no stored result
    // equals kRunning. The captured shared pointer keeps the atomic alive after the starting call
    // has returned.
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }).detach();
  return pid;
}

}  // namespace

void open_web_panel(const PanelChildCommand& command) {
  const int preferred = utils::get_web_port();
  const utils::PanelPorts ports = utils::look_over_panel_ports(preferred);
  if (ports.running) {
    const std::string url = utils::panel_url(*ports.running);
    print("[OK] 网页端已在运行: " + url, Colour::kGreen);
    open_browser(url);
    return;
  }
  // Shared by two exits: no port was free at the first look, or the start itself found them all
  // taken.
  const std::string all_taken = "[ERROR] 端口 " + std::to_string(preferred + 1) + "-" + std::to_string(ports.last) + " 均被占用";
  if (!ports.any_free) {
    print(all_taken, Colour::kRed);
    return;
  }
  print("[INFO] 网页端未运行，正在后台启动...", Colour::kCyan);

  std::vector<std::string> args = command.args;
  // The link gives the full path of the running program, as the spawn needs; read_symlink throws
  // if it cannot be read.
  if (args.empty()) args = {std::filesystem::read_symlink("/proc/self/exe").string(), "--serve"};
  const std::filesystem::path output_file =
      command.output_file.empty() ? core::BASE_DIR() / "web_panel_stdout.log" : command.output_file;
  ExitStatus status;
  const utils::PanelStart started = utils::start_panel(
      preferred,
      {.start =
           [&](int port) -> long long {
             std::string error;
             // A fresh atomic for each start, so an earlier child's exit status cannot be taken
             // for this one's. It must be set before the wait callback runs, which dereferences
             // it.
             status = std::make_shared<std::atomic<int>>(kRunning);
             const pid_t pid = start_detached(args, child_environment(port), output_file, status, error);
             if (pid < 0) {
               print("[ERROR] 启动网页端失败: " + error, Colour::kRed);
               return -1;
             }
             {
               // Recorded before the panel answers, so the closing line also covers a child that
               // the wait gives up on. The address is the port asked for, until the code after the
               // start corrects it.
               std::lock_guard lock(g_started_mutex);
               g_started = StartedPanel{pid, utils::panel_url(port), status};
             }
             print("[OK] 已启动网页端进程 (PID=" + std::to_string(pid) + ")", Colour::kGreen);
             return pid;
           },
       .wait = [&](long long, const std::function<bool()>& answers) -> utils::PanelStartOutcome {
         // Forty polls of half a second give the panel about 20 seconds. An answer is tested
         // before the exit status, and that status is read once so that the value compared is the
         // value returned.
         for (int poll = 0; poll < 40; ++poll) {
           utils::sleep_for(0.5);
           if (answers()) return {utils::PanelStartOutcome::Kind::kReady};
           if (const int ended = *status; ended != kRunning) return {utils::PanelStartOutcome::Kind::kExited, ended};
         }
         return {utils::PanelStartOutcome::Kind::kGaveUp};
       }});
  switch (started.kind) {
    case utils::PanelStart::Kind::kReady:
      break;
    case utils::PanelStart::Kind::kNotStarted:
      return;  // the start said why
    case utils::PanelStart::Kind::kExited:
      print("[ERROR] 启动网页端失败: 网页端进程已退出 (状态 " + std::to_string(started.exit_status) + ")，详见 " +
                output_file.string(),
            Colour::kRed);
      return;
    case utils::PanelStart::Kind::kAllTaken:
      print(all_taken, Colour::kRed);
      return;
    case utils::PanelStart::Kind::kGaveUp:
    case utils::PanelStart::Kind::kStopped:  // the console's wait is never stopped
      print("[WARN] 等待超时，网页端可能仍在启动，请稍后手动打开 " + utils::panel_url(started.port), Colour::kYellow);
      return;
  }
  const std::string url = utils::panel_url(started.port);
  {
    std::lock_guard lock(g_started_mutex);
    if (g_started && g_started->pid == started.pid) g_started->url = url;  // unless another call started one since
  }
  if (started.port != preferred) {
    print("[WARN] 端口 " + std::to_string(preferred) + " 已被其他程序占用，网页端改用 " + std::to_string(started.port),
          Colour::kYellow);
  }
  open_browser(url);
}

void print_started_panel_still_running() {
  std::optional<StartedPanel> started;
  {
    std::lock_guard lock(g_started_mutex);
    started = g_started;
  }
  // A child that has ended is passed over: its id is already reaped and may belong to another
  // process, so it must not be offered for `kill`.
  if (!started || *started->status != kRunning) return;
  const std::string pid = std::to_string(started->pid);
  print("[INFO] 由 WB 启动的网页端仍在后台运行: " + started->url + " (PID=" + pid + ")，退出命令端不会关闭它；需要时用 kill " +
            pid + " 结束。",
        Colour::kYellow);
}

}  // namespace mirawen::cli

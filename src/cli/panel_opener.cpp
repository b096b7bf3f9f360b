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

// The last panel this console started; `ended` is set by the thread that reaps it.
struct StartedPanel {
  pid_t pid = -1;
  std::string url;
  std::shared_ptr<std::atomic<bool>> ended;
};
std::mutex g_started_mutex;
std::optional<StartedPanel> g_started;

void open_browser(const std::string& url) {
  if (utils::open_in_browser(url)) {
    print("[OK] 已在浏览器打开: " + url, Colour::kGreen);
  } else {
    print("[WARN] 无法自动打开浏览器，请手动访问 " + url + " (xdg-open 未能打开页面)", Colour::kYellow);
  }
}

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
// with the reason in `error`. `ended` is set once the child has ended.
pid_t start_detached(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& output_file,
                     const std::shared_ptr<std::atomic<bool>>& ended, std::string& error) {
  int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    error = output_file.string() + ": " + std::strerror(errno);
    return -1;
  }
  std::vector<char*> argv;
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out);
  if (rc != 0) {
    error = std::strerror(rc);
    return -1;
  }
  // Never waited for by the caller: this thread reaps it whenever it ends while the console runs.
  std::thread([pid, ended] {
    ::waitpid(pid, nullptr, 0);
    *ended = true;
  }).detach();
  return pid;
}

}  // namespace

void open_web_panel(const PanelChildCommand& command) {
  int port = utils::get_web_port();
  std::string url = utils::panel_url(port);
  if (utils::is_our_panel(port)) {
    print("[OK] 网页端已在运行: " + url, Colour::kGreen);
    open_browser(url);
    return;
  }
  if (utils::is_port_open(port)) {
    int free_port = 0;
    try {
      free_port = utils::find_available_port(port + 1);
    } catch (const std::exception& e) {
      print(std::string("[ERROR] ") + e.what(), Colour::kRed);
      return;
    }
    print("[WARN] 端口 " + std::to_string(port) + " 已被其他程序占用，网页端改用 " + std::to_string(free_port), Colour::kYellow);
    port = free_port;
    url = utils::panel_url(port);
  }
  print("[INFO] 网页端未运行，正在后台启动...", Colour::kCyan);

  std::vector<std::string> args = command.args;
  if (args.empty()) args = {std::filesystem::read_symlink("/proc/self/exe").string(), "--serve"};
  std::filesystem::path output_file =
      command.output_file.empty() ? core::BASE_DIR() / "web_panel_stdout.log" : command.output_file;
  std::string error;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  pid_t pid = start_detached(std::move(args), child_environment(port), output_file, ended, error);
  if (pid < 0) {
    print("[ERROR] 启动网页端失败: " + error, Colour::kRed);
    return;
  }
  {
    std::lock_guard lock(g_started_mutex);
    g_started = StartedPanel{pid, url, ended};
  }
  print("[OK] 已启动网页端进程 (PID=" + std::to_string(pid) + ")", Colour::kGreen);

  for (int poll = 0; poll < 40; ++poll) {
    utils::sleep_for(0.5);
    if (utils::is_our_panel(port)) {
      open_browser(url);
      return;
    }
  }
  print("[WARN] 等待超时，网页端可能仍在启动，请稍后手动打开 " + url, Colour::kYellow);
}

void print_started_panel_still_running() {
  std::optional<StartedPanel> started;
  {
    std::lock_guard lock(g_started_mutex);
    started = g_started;
  }
  if (!started || *started->ended) return;
  const std::string pid = std::to_string(started->pid);
  print("[INFO] 由 WB 启动的网页端仍在后台运行: " + started->url + " (PID=" + pid + ")，退出命令端不会关闭它；需要时用 kill " +
            pid + " 结束。",
        Colour::kYellow);
}

}  // namespace mirawen::cli

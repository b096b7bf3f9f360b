#include "desktop_app/desktop_app.hpp"

#include "api/auth.hpp"
#include "brain/brain_loop.hpp"
#include "brain/comment_manager.hpp"
#include "brain/monitor_bot.hpp"
#include "brain/private_messages.hpp"
#include "brain/standby.hpp"
#include "cli/console_entry.hpp"
#include "core/user_data.hpp"
#include "core/version.hpp"
#include "services/doc_export.hpp"
#include "utils/clock.hpp"
#include "utils/desktop_notifications.hpp"
#include "utils/display.hpp"
#include "utils/lock.hpp"
#include "utils/set_aside_record.hpp"
#include "utils/system_tray.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "utils/web_launcher.hpp"
#include "web_panel/reminder_relay.hpp"
#include "web_panel/web_panel.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

extern char** environ;

namespace mirawen::desktop_app {
namespace {

constexpr std::string_view kUsage =
    "用法: mirawen [--serve | --console | --bot | --monitor | --standby | --version | --help]\n"
    "  (无参数)    桌面启动器：启动 Web 面板、打开浏览器并保留托盘图标\n"
    "  --serve     Web 控制面板 (127.0.0.1)\n"
    "  --console   控制台菜单：免责声明、托盘图标，然后是主菜单\n"
    "  --bot       面板启动的控制台子进程（无免责声明、无托盘）\n"
    "  --monitor   监听模式\n"
    "  --standby   待机模式\n"
    "  --version   显示版本并退出\n"
    "  --help      显示本帮助并退出\n";

// Every variable a user may set; the test seams of the build are left out on purpose.
constexpr std::string_view kEnvironment =
    "\n环境变量:\n"
    "  BILI_USER_DATA_DIR        用户数据目录（默认 $XDG_DATA_HOME/Mirawen，否则 ~/.local/share/Mirawen）\n"
    "  BILI_BACKUP_DIR           控制台配置备份的目录\n"
    "  WEB_PORT                  Web 面板端口（1024-65535，默认 18083）\n"
    "  WEB_HOST                  --serve 监听的地址（默认 127.0.0.1）\n"
    "  BILI_WEB_AUTO_OPEN        为 0 时面板不自行打开浏览器（--serve 总是设为 0，由启动器打开）\n"
    "  BILI_TRAY_DISABLED        为 1 时不显示托盘图标\n"
    "  BILI_DISCLAIMER_SKIP      为 1 时跳过控制台的免责声明\n"
    "  BILI_AI_API_KEY           模型服务的 API 密钥（设置后优先于 config.json）\n"
    "  BILI_AI_BASE_URL          模型服务的地址（OpenAI 兼容接口）\n"
    "  BILI_AI_MODEL_BRAIN       思考模型\n"
    "  BILI_AI_MODEL_VISION      视觉模型\n"
    "  BILI_AI_MODEL_HTML        网页生成模型\n"
    "  BILI_AI_MODEL_CHAT, BILI_AI_MODEL_FAST, BILI_AI_MODEL_IMAGE, BILI_AI_MODEL_EMBEDDING\n"
    "                            各角色的模型；加后缀 _FALLBACK 为该角色的备用模型\n"
    "  BILI_AI_FALLBACK_API_KEY, BILI_AI_FALLBACK_BASE_URL\n"
    "                            备用提供商的密钥与地址（config.json 未设置时使用）\n"
    "  BILI_AI_MARKER            发出的回复末尾附加的 AI 标识\n"
    "  BILI_CIPHER_KEY           屏蔽关键词列表的加密密钥（默认保存在用户数据目录）\n"
    "  BILI_AUTO_START           --console/--bot：无人值守运行一次智能体后退出（--console 须同时设置\n"
    "                            BILI_DISCLAIMER_SKIP；未登录或未配置模型时以状态 1 退出）\n"
    "  BILI_AUTO_START_MODE      无人值守运行的模式：smart 或 current\n"
    "  BILI_BOT_AUTO_START       为 1 时面板启动后自动启动智能体\n"
    "  BILI_BOT_AUTO_START_MODE  面板自动启动智能体的模式：smart 或 current\n"
    "  BILI_TIMELINE_BACKFILL    为 1 时面板启动后补建字幕时间线\n"
    "  开关变量（BILI_AUTO_START、BILI_BOT_AUTO_START、BILI_DISCLAIMER_SKIP、BILI_TRAY_DISABLED、\n"
    "  BILI_TIMELINE_BACKFILL、BILI_WEB_AUTO_OPEN）接受 1/true/yes/on 与 0/false/no/off，其他值启动时报错\n"
    "  HTTPS_PROXY, HTTP_PROXY, NO_PROXY\n"
    "                            设置中未启用代理时使用的网络代理\n";

// The child roles run without a prompt or a tray of their own.
void prepare_child_role() {
  ::setenv("BILI_DISCLAIMER_SKIP", "1", 1);
  ::setenv("BILI_TRAY_DISABLED", "1", 1);
  // The panel reads a child's output line by line as it comes: no line may wait in a buffer.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

int serve() {
  // The panel listens on the loopback address unless the user names another one.
  const char* host = std::getenv("WEB_HOST");
  if (!host || !*host) ::setenv("WEB_HOST", HOST, 1);
  ::setenv("WEB_PORT", std::to_string(utils::get_web_port()).c_str(), 1);
  ::setenv("BILI_DISCLAIMER_SKIP", "1", 1);
  ::setenv("BILI_WEB_AUTO_OPEN", "0", 1);
  std::error_code ec;
  std::filesystem::current_path(core::BASE_DIR(), ec);
  return web_panel::main();
}

// A desktop message box is not available here; the message goes to standard error.
void show_error(const std::string& message) { std::fprintf(stderr, "[%s] %s\n", APP_NAME, utils::shown_text(message).c_str()); }

std::atomic<bool> g_signalled{false};
void on_signal(int) { g_signalled = true; }

pid_t start_server(int port) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["WEB_HOST"] = HOST;
  env["WEB_PORT"] = std::to_string(port);
  env["BILI_DISCLAIMER_SKIP"] = "1";
  env["BILI_WEB_AUTO_OPEN"] = "0";
  env["BILI_BOT_AUTO_START"] = "0";
  env["BILI_TRAY_DISABLED"] = "1";
  std::vector<std::string> flat;
  for (auto& [k, v] : env) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : flat) envp.push_back(kv.data());
  envp.push_back(nullptr);

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string flag = "--serve";
  char* argv[] = {self.data(), flag.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: no terminal's signals reach it, as a child without a console window.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::filesystem::current_path(core::BASE_DIR(), ec);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), nullptr, &attr, argv, envp.data());
  std::filesystem::current_path(cwd, ec);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// The child's exit status when it has ended (reaped), else nothing.
std::optional<int> child_ended(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A panel told to stop first stops the children it started, which takes up to
// CHILDREN_CLOSE_SECONDS: it gets that long and a little more before it is killed, since a killed
// panel would leave its children running.
constexpr double kPanelCloseSeconds = web_panel::CHILDREN_CLOSE_SECONDS + 10;

void terminate_child(pid_t pid) {
  if (child_ended(pid)) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kPanelCloseSeconds));
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_ended(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  using Kind = CommandLine::Kind;
  static constexpr std::pair<std::string_view, Role> kRoles[] = {
      {"--monitor", Role::Monitor}, {"--standby", Role::Standby}, {"--bot", Role::Bot},
      {"--console", Role::Console}, {"--serve", Role::Serve}};
  bool help = false, version = false;
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (std::none_of(std::begin(kRoles), std::end(kRoles), [&](const auto& r) { return a == r.first; })) {
      return {Kind::kInvalid, Role::Launcher, a};
    }
  }
  if (help || version) return {help ? Kind::kHelp : Kind::kVersion, Role::Launcher, ""};
  std::optional<std::pair<std::string_view, Role>> chosen;
  for (const auto& [flag, role] : kRoles) {
    if (std::find(args.begin(), args.end(), flag) == args.end()) continue;
    // Running one of two asked-for roles would quietly drop the other.
    if (chosen) return {Kind::kTwoRoles, Role::Launcher, std::string(chosen->first) + " " + std::string(flag)};
    chosen = {flag, role};
  }
  return {Kind::kRole, chosen ? chosen->second : Role::Launcher, ""};
}

int main(int argc, char** argv) {
  const CommandLine line = parse_command_line(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  switch (line.kind) {
    case CommandLine::Kind::kInvalid:
      std::fprintf(stderr, "mirawen: 无法识别的参数: %s\n%s", line.unknown.c_str(), kUsage.data());
      return 2;
    case CommandLine::Kind::kTwoRoles:
      std::fprintf(stderr, "mirawen: 只能选择一个角色，却给出了 %s\n%s", line.unknown.c_str(), kUsage.data());
      return 2;
    case CommandLine::Kind::kHelp:
      std::printf("%s%s", kUsage.data(), kEnvironment.data());
      return 0;
    case CommandLine::Kind::kVersion:
      std::printf("mirawen %.*s\n", static_cast<int>(core::program_version().size()), core::program_version().data());
      return 0;
    case CommandLine::Kind::kRole:
      break;
  }
  if (const char* port = std::getenv("WEB_PORT"); port && !utils::strip(port).empty() && !utils::parse_web_port(port)) {
    std::fprintf(stderr, "mirawen: WEB_PORT 无效: \"%s\"（应为 1024 到 65535 之间的端口号）\n", port);
    return 2;
  }
  if (const std::optional<std::string> problem = utils::env_switch_problem()) {
    std::fprintf(stderr, "mirawen: %s\n", problem->c_str());
    return 2;
  }
  utils::drop_cout_colours_unless_terminal();
  // The agent roles take the lock before anything else touches the user-data folder: one that is
  // refused leaves the folder exactly as it found it (no layout, no markers, no cookie file set
  // aside). The console and the panel take it only for the work that needs it.
  const bool auto_start = utils::env_switch("BILI_AUTO_START");
  bool locked = true;
  if (line.role == Role::Monitor) {
    locked = brain::take_monitor_lock();
  } else if (line.role == Role::Standby) {
    locked = brain::take_standby_lock();
  } else if ((line.role == Role::Bot || line.role == Role::Console) && auto_start) {
    locked = brain::take_agent_lock();
  } else if (line.role != Role::Launcher) {
    // The panel and the console take the lock only for work of their own, later: a lock left by a
    // process that no longer runs (a killed panel's) goes at their start all the same.
    utils::clear_stale_bot_lock();
  }
  if (!locked) return 1;
  // Before any store is read: a restore that a killed process cut short is put back whole (or
  // finished) first, so no role reads a mix of the backup and the old files.
  core::settle_interrupted_restore();  // it says what it did itself
  // Whatever this process sets aside from here on is named in the panel, whichever role met it.
  const utils::SetAsideRecorder set_asides(core::DATA_DIR() / utils::SET_ASIDE_RECORD_NAME);
  // Every role reads the cookie file the one way: a damaged file is set aside at the start, once,
  // whichever role meets it first; the launcher leaves that to its panel.
  if (line.role != Role::Launcher) (void)api::load_cookie_file();  // only the check matters here
  // Every agent login of this process builds the real comment and private-message managers, and
  // its learning step writes the real mind-map and Word exports.
  brain::install_comment_manager_factory();
  brain::install_private_message_manager_factory();
  brain::install_mention_watcher_factory();
  services::install_note_exporter();
  switch (line.role) {
    case Role::Monitor:
      prepare_child_role();
      return brain::monitor_main();
    case Role::Standby:
      prepare_child_role();
      return brain::standby_main();
    case Role::Bot:
      prepare_child_role();
      return cli::run_bot();
    case Role::Console:
      return cli::run_cli();
    case Role::Serve:
      return serve();
    case Role::Launcher:
      break;
  }
  return run_launcher();
}

utils::PanelStartOutcome _wait_for_panel_start(const PanelStartWatch& watch) {
  using Kind = utils::PanelStartOutcome::Kind;
  const auto start = watch.now();
  bool told = false;
  for (;;) {
    if (watch.stop_requested()) return {Kind::kStopped, 0};
    if (watch.ready()) return {Kind::kReady, 0};
    if (auto status = watch.ended()) return {Kind::kExited, *status};
    const auto waited = watch.now() - start;
    if (waited >= PANEL_START_LIMIT) return {Kind::kGaveUp, 0};
    if (!told && waited >= PANEL_START_NOTICE) {
      watch.still_starting();
      told = true;
    }
    watch.pause();
  }
}

int run_launcher() {
  // Set first: a stop request that comes while the panel starts must still stop its child. A closed
  // terminal (SIGHUP) is one too: the panel, in a session of its own, would outlive it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, on_signal);
  const int preferred = utils::get_web_port();
  const utils::PanelPorts ports = utils::look_over_panel_ports(preferred);
  const std::string all_taken = "端口 " + std::to_string(preferred) + "-" + std::to_string(ports.last) +
                                " 均被其他程序占用。请关闭占用程序后重试。";
  if (!ports.running && !ports.any_free) {
    show_error(all_taken);
    return 1;
  }
  pid_t child = -1;
  std::optional<int> port = ports.running;
  if (!port) {
    const utils::PanelStart started = utils::start_panel(
        preferred,
        {.start = [](int from) -> long long { return start_server(from); },
         .wait = [](long long pid, const std::function<bool()>& answers) {
           return _wait_for_panel_start({
               .ready = answers,
               .ended = [pid] { return child_ended(static_cast<pid_t>(pid)); },
               .stop_requested = [] { return g_signalled.load(); },
               .still_starting =
                   [] {
                     std::printf("[%s] Web 面板仍在启动（已等待 %lld 秒），请稍候…\n", APP_NAME,
                                 static_cast<long long>(PANEL_START_NOTICE.count()));
                     std::fflush(stdout);
                   },
               .now = std::chrono::steady_clock::now,
               .pause = [] { utils::sleep_for(0.5); },
           });
         }});
    constexpr const char* kStartFailed = "Mirawen Web 面板启动失败，请检查项目依赖和日志。";
    switch (started.kind) {
      case utils::PanelStart::Kind::kReady:
        break;
      case utils::PanelStart::Kind::kNotStarted:
        show_error(kStartFailed);
        return 1;
      case utils::PanelStart::Kind::kStopped:
        terminate_child(static_cast<pid_t>(started.pid));
        return 0;
      case utils::PanelStart::Kind::kGaveUp:
        show_error("Mirawen Web 面板未在 " + std::to_string(PANEL_START_LIMIT.count()) + " 秒内启动。请访问 " +
                   utils::panel_url(started.port) + " 或检查日志。");
        return 1;
      case utils::PanelStart::Kind::kExited:
        show_error(kStartFailed);
        return started.exit_status == 0 ? 1 : started.exit_status;
      case utils::PanelStart::Kind::kAllTaken:
        show_error(all_taken);
        return 1;
    }
    child = static_cast<pid_t>(started.pid);
    port = started.port;
    if (*port != preferred) {
      std::printf("[%s] 端口 %d 已被其他程序占用，自动改用 %d。\n", APP_NAME, preferred, *port);
      std::fflush(stdout);
    }
  }
  const std::string url = utils::panel_url(*port);
  utils::open_in_browser(url);

  std::atomic<bool> quit{false};
  utils::SystemTray tray(url, [&] { quit = true; });
  const bool tray_running = tray.start();
  if (!tray_running && child < 0) {
    // Without a desktop there is nothing to keep for a panel another process keeps.
    std::printf("[%s] Web 面板已在运行: %s\n", APP_NAME, url.c_str());
    return 0;
  }
  if (!tray_running) {
    // Without a desktop session the launcher stays in the foreground and relays notices to
    // standard error until it is asked to stop.
    std::fprintf(stderr, "[%s] 系统托盘不可用（%s），在前台运行，按 Ctrl+C 退出。\n", APP_NAME, tray.last_error().c_str());
  }

  std::mutex relay_mutex;
  std::condition_variable relay_cv;
  bool relay_stop = false;
  std::thread relay([&] {
    const std::filesystem::path data_dir = core::DATA_DIR();
    std::unique_lock lock(relay_mutex);
    while (!relay_cv.wait_for(lock, std::chrono::milliseconds(800), [&] { return relay_stop; })) {
      for (const auto& notice : utils::take_pending(data_dir)) {
        if (tray_running) {
          tray.notify(notice.title, notice.message);
        } else {
          std::fprintf(stderr, "[%s] %s: %s\n", APP_NAME, notice.title.c_str(), notice.message.c_str());
        }
      }
    }
  });

  // The panel child runs without a tray, so due reminders reach the desktop through this relay only.
  auto reminders = std::make_unique<web_panel::ReminderRelay>(core::DATA_DIR(), [&](const std::string& text) {
    const std::string title(web_panel::REMINDER_TITLE);
    if (tray_running) {
      tray.notify(title, text);
    } else {
      std::fprintf(stderr, "[%s] %s: %s\n", APP_NAME, title.c_str(), text.c_str());
    }
  });

  int status = 0;
  while (!quit && !g_signalled) {
    if (!tray_running && child > 0) {
      if (auto ended = child_ended(child)) {
        // In the foreground the launcher is only the panel's keeper: with its panel gone,
        // nothing is left to keep running for.
        status = *ended;
        child = -1;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::lock_guard lock(relay_mutex);
    relay_stop = true;
  }
  relay_cv.notify_all();
  relay.join();
  reminders.reset();
  tray.stop();
  if (child > 0) terminate_child(child);
  return status;
}

}  // namespace mirawen::desktop_app

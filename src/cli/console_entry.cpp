#include "cli/console_entry.hpp"

#include "brain/agent_brain.hpp"
#include "brain/private_messages.hpp"
#include "cli/console_io.hpp"
#include "cli/main_menu.hpp"
#include "cli/panel_opener.hpp"
#include "cli/settings_state.hpp"
#include "cli/web_actions.hpp"
#include "core/config.hpp"
#include "utils/display.hpp"
#include "utils/async.hpp"
#include "utils/event_loop_mark.hpp"
#include "utils/lock.hpp"
#include "utils/system_tray.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "utils/web_launcher.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace mirawen::cli {
namespace {

awaitable<std::optional<std::string>> run_new_agent() {
  // Before the agent is built: building it writes its first files (default personas, say).
  if (!brain::take_agent_lock()) co_return std::nullopt;
  brain::AgentBrain agent;
  agent.qr_login_allowed = !_unattended_without_terminal();
  agent.web_action_handlers = web_action_handlers(&agent);
  co_return co_await agent.run();
}

std::mutex g_mutex;
BrainRun g_brain_run = run_new_agent;
std::function<std::unique_ptr<utils::TrayFacility>()> g_tray_facility = [] { return utils::make_desktop_tray_facility(); };
std::unique_ptr<utils::SystemTray> g_tray;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void start_tray() {
  std::function<std::unique_ptr<utils::TrayFacility>()> facility;
  {
    std::lock_guard lock(g_mutex);
    facility = g_tray_facility;
  }
  auto tray = std::make_unique<utils::SystemTray>(
      utils::panel_url(utils::get_web_port()), [] { _exit_from_tray(); }, [] { open_web_panel(); }, facility());
  if (!utils::env_switch("BILI_TRAY_DISABLED")) {
    if (tray->start()) {
      ::setenv("BILI_PARENT_TRAY", "1", 1);
      print("[OK] 系统托盘图标已启动（右键可打开网页或退出）", Colour::kGreen);
    } else {
      print("[INFO] 系统托盘不可用：" + tray->last_error() + "。请安装系统托盘组件后重试。", Colour::kYellow);
    }
  }
  std::lock_guard lock(g_mutex);
  g_tray = std::move(tray);
}

void stop_tray() {
  std::unique_ptr<utils::SystemTray> tray;
  {
    std::lock_guard lock(g_mutex);
    tray = std::move(g_tray);
  }
  if (tray) tray->stop();
}

// Why the entry could not do its job: on standard error, where a caller of an unattended run looks.
void print_failure(const std::string& text) {
  std::fprintf(stderr, "%s\n", utils::shown_text(text).c_str());
  std::fflush(stderr);
}

// The process's exit status: 1 when the agent could not do its job.
int unattended_run() {
  if (!brain::is_api_configured()) {
    print_failure("[ERR] 请先配置API Key：无人值守运行需要模型服务（API Key、接口地址和思考模型），"
                  "请在网页面板或控制台菜单 2 中设置，或设置 BILI_AI_API_KEY、BILI_AI_BASE_URL 和 BILI_AI_MODEL_BRAIN");
    return 1;
  }
  const std::string mode = utils::ascii_lower(utils::strip(env_text("BILI_AUTO_START_MODE")));
  bool smart = false;
  if (mode == "smart" || mode == "current") {
    smart = mode == "smart";
  } else {
    const Json& doc = config();
    smart = doc.contains("system") && doc["system"].is_object() && doc["system"].contains("smart_token_mode") &&
            utils::truthy(doc["system"]["smart_token_mode"]);
  }
  print(smart ? "[AUTO-START] 以智能省token模式启动机器人..." : "[AUTO-START] 以当前模式启动机器人...", Colour::kGreen);
  const std::string action = run_brain(smart);
  // The lock is free by now: the panel starts the monitor, which takes it, once it reads this line.
  if (action == "monitor") print(HANDOFF_MONITOR_LINE);
  return action == brain::SESSION_FAILED_ACTION ? 1 : 0;
}

}  // namespace

void set_brain_run(BrainRun run) {
  std::lock_guard lock(g_mutex);
  g_brain_run = run ? std::move(run) : BrainRun(run_new_agent);
}

void set_tray_facility_factory(std::function<std::unique_ptr<utils::TrayFacility>()> factory) {
  std::lock_guard lock(g_mutex);
  g_tray_facility = std::move(factory);
}

bool _unattended_without_terminal() { return utils::env_switch("BILI_AUTO_START") && ::isatty(STDIN_FILENO) != 1; }

bool _disclaimer_confirm() {
  if (utils::env_switch("BILI_DISCLAIMER_SKIP")) {
    print("⚠ Web面板模式：已跳过免责声明确认");
    return true;
  }
  if (_unattended_without_terminal()) {
    // Nobody is there to type the phrase: waiting for it would hang or end the run unexplained.
    print_failure("[ERROR] 无人值守运行（BILI_AUTO_START）无法在终端确认免责声明：请阅读 README 中的免责声明，"
                  "同意后同时设置 BILI_DISCLAIMER_SKIP=1 再运行。");
    return false;
  }
  const std::string rule(60, '=');
  print(rule + "\n  ⚠  免责声明 / DISCLAIMER\n" + rule + "\n  本项目仅供学习参考，\n  若因使用本项目产生任何后果，本人概不负责。\n\n" +
            "  This project is for learning purposes only.\n  Any consequences are solely your own responsibility.\n" + rule,
        Colour::kRed);
  if (ask("请输入 '我同意' 以继续:", Colour::kYellow) != "我同意") {
    print("✗ 输入不匹配，程序退出。", Colour::kRed);
    return false;
  }
  print("✓ 已确认，欢迎使用...", Colour::kGreen);
  print();
  return true;
}

void _exit_from_tray() {
  utils::_release_bot_lock();
  std::fflush(nullptr);
  ::_exit(0);
}

void run_as_agent(std::string_view what, const std::function<void()>& work) {
  const utils::ScopedBotLock lock(utils::LockHolder::kAgentWork);
  if (!lock.held()) return print("[ERROR] " + lock.refusal(what), Colour::kRed);
  work();
}

std::string run_brain(bool smart) {
  {
    // The agent reads the start mode from the shared document when its run starts.
    Json& shared = core::config();
    std::unique_lock lock(core::config_mutex());
    if (!shared.contains("system") || !shared["system"].is_object()) shared["system"] = Json::object();
    shared["system"]["smart_token_mode"] = smart;
  }
  BrainRun run;
  {
    std::lock_guard lock(g_mutex);
    run = g_brain_run;
  }
  std::string action = "stop";
  bool terminated = false;
  try {
    std::optional<std::string> result =
        utils::run_to_end(run(), [](awaitable<void> task) { detail::run_on_fresh_loop(std::move(task), true); });
    // A refused run (lock held, login failed) has logged why.
    if (!result) {
      action = brain::SESSION_FAILED_ACTION;
    } else if (!result->empty()) {
      action = *result;
    }
  } catch (const Terminated&) {
    terminated = true;
  } catch (const std::exception& e) {
    // Ctrl+C (Interrupted) and any other stop end the run as "stop", said by the agent itself.
    if (!utils::is_cancellation(e)) {
      print_failure(std::string("[ERROR] 机器人运行异常: ") + e.what());
      action = brain::SESSION_FAILED_ACTION;
    }
  }
  // The agent took the lock itself; this removes the file only when this process wrote it.
  utils::_release_bot_lock();
  if (terminated) throw Terminated();
  return action;
}

int main() {
  (void)config();  // the settings state exists before anything else runs
  if (!_disclaimer_confirm()) return 1;
  start_tray();
  if (utils::env_switch("BILI_AUTO_START")) return unattended_run();
  run_main_menu();
  return 0;
}

namespace {

// Ctrl+C and a closed input end the console with one closing line (and the panel it leaves).
void print_cancelled() {
  print();
  print("[INFO] 已取消，程序已退出。", Colour::kYellow);
  print_started_panel_still_running();
}
void print_input_closed() {
  print();
  print("[INFO] 输入流已关闭，程序已退出。", Colour::kYellow);
  print_started_panel_still_running();
}

}  // namespace

int run_cli() {
  struct StopTray {
    ~StopTray() { stop_tray(); }
  } stop_tray_at_end;
  try {
    return main();
  } catch (const Interrupted&) {
    print_cancelled();
  } catch (const InputClosed&) {
    print_input_closed();
  } catch (const Terminated&) {
    // The brain run has logged its stop.
  }
  return 0;
}

int run_bot() {
  struct StopTray {
    ~StopTray() { stop_tray(); }
  } stop_tray_at_end;
  try {
    return main();
  } catch (const Interrupted&) {
    // The user ending the menu is no failure of the entry.
    print_cancelled();
    return 0;
  } catch (const InputClosed&) {
    print_input_closed();
    return 0;
  } catch (const Terminated&) {
    // A stop asked for by the panel: the brain run has closed and logged it.
    return 0;
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) {
      utils::_release_bot_lock();
      return 0;
    }
    print_failure(std::string("[ERROR] 控制台入口异常: ") + e.what());
  } catch (...) {
    print_failure("[ERROR] 控制台入口异常");
  }
  utils::_release_bot_lock();
  return 1;
}

namespace detail {

void run_on_fresh_loop(awaitable<void> task, bool stop_on_sigterm) {
  namespace asio = boost::asio;
  asio::io_context loop;
  const utils::EventLoopThreadMark mark;
  asio::cancellation_signal cancel;
  asio::signal_set interrupt(loop, SIGINT);
  if (stop_on_sigterm) interrupt.add(SIGTERM);
  bool interrupted = false;
  bool terminated = false;
  std::exception_ptr failure;
  // Ctrl+C (and SIGTERM when asked) cancels the action; the loop runs on until the action has
  // unwound, so that it closes what it has open and frees the bot lock.
  interrupt.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    (signal == SIGTERM ? terminated : interrupted) = true;
    cancel.emit(asio::cancellation_type::terminal);
  });
  asio::co_spawn(loop, std::move(task), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   interrupt.cancel();
                 }));
  loop.run();
  if (terminated) throw Terminated();
  if (interrupted) throw Interrupted();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace mirawen::cli

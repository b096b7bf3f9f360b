#include "web_panel/children.hpp"

#include "brain/monitor.hpp"
#include "brain/standby.hpp"
#include "core/json_util.hpp"
#include "services/like_review.hpp"
#include "utils/clock.hpp"
#include "utils/desktop_notifications.hpp"
#include "utils/display.hpp"
#include "utils/lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/process.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"
#include "web_panel/panel_log.hpp"
#include "web_panel/reviews.hpp"
#include "web_panel/watch_history.hpp"
#include "web_panel/web_panel.hpp"
#include "web_panel/worker_threads.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

using Child = std::shared_ptr<utils::ChildProcess>;
using SystemTime = std::chrono::system_clock::time_point;

constexpr std::size_t kMonitorMemoryLines = 500;
constexpr std::size_t kStandbyMemoryMax = 500;
constexpr std::size_t kStandbyMemoryKeep = 200;
constexpr std::string_view kClosing = "面板正在关闭";

std::string seconds_text(std::chrono::steady_clock::time_point since, int decimals) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, s);
  return buf;
}

// The lines as a live output view shows them: a library's failure text in the panel's words (the
// log keeps the line as the child wrote it).
std::string shown_output(const std::vector<std::string>& lines) {
  if (lines.empty()) return "等待输出...";
  std::vector<std::string> shown;
  shown.reserve(lines.size());
  for (const std::string& line : lines) shown.push_back(utils::readable_failure_line(line));
  return utils::join(shown, "\n");
}

Json iso_or_null(const std::optional<SystemTime>& t) {
  return t ? Json(utils::local_iso(*t)) : Json(nullptr);
}

// A command line that runs the monitor: the role flag, or the monitor module run by name.
bool is_monitor_command(const std::vector<std::string>& args) {
  std::string joined = utils::ascii_lower(utils::join(args, " "));
  return joined.find("brain.monitor") != std::string::npos || joined.find("--monitor") != std::string::npos;
}

// Waits up to `seconds` for the end of the lock's owner `owner` (a later process that reuses its
// id is not it); true when it has ended.
bool wait_owner_end(const utils::BotLockRecord& owner, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(seconds));
  while (utils::process_runs(owner.pid, owner.start_ticks)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Terminates a lock owner that the panel did not start and kills it when it outlives `seconds`;
// `before_kill` runs first. Every signal goes to that very process only (utils::signal_lock_owner):
// one whose id now runs another program is spared. False when the termination could not be sent.
bool stop_lock_owner(const utils::BotLockRecord& owner, double seconds, const std::function<void()>& before_kill = {}) {
  if (!utils::signal_lock_owner(owner, SIGTERM)) return false;
  if (wait_owner_end(owner, seconds)) return true;
  if (before_kill) before_kill();
  (void)utils::signal_lock_owner(owner, SIGKILL);  // refused only when it is no longer that process
  return true;
}

// The lock's owner proven to be `pid`, or nothing.
std::optional<utils::BotLockRecord> proven_owner(long long pid) {
  auto owner = utils::verified_lock_owner();
  if (!owner || owner->pid != pid) return std::nullopt;
  return owner;
}

std::string unproven_owner(long long pid) {
  return "无法确认 PID " + std::to_string(pid) + " 是本程序在该数据文件夹上运行的进程，未向它发送停止信号；请在启动它的地方停止它";
}

// Why a child may not start while `owner` holds the bot lock (this panel too, while it restores a
// backup, resets or runs queued agent work).
std::string held_lock_refusal(const utils::BotLockOwner& owner) { return utils::lock_refusal(owner, "启动") + "。"; }

// Terminate, wait `seconds`, kill: the end of every stop, after any input line and grace period.
void end_child(utils::ChildProcess& child, double seconds, const std::function<void()>& before_kill = {}) {
  child.terminate();
  if (child.wait_for(seconds)) return;
  if (before_kill) before_kill();
  child.kill();
}

// An agent that this panel did not start: the lock's running owner, holding it as an agent.
struct ExternalAgent {
  long long pid = 0;
  std::optional<SystemTime> started_at;
  std::string started_by;
  std::optional<utils::BotLockRecord> proven;  // the stop may signal it only when set
};

}  // namespace

bool _is_critical_ai_failure(std::string_view line) {
  std::string lower = utils::ascii_lower(line);
  if (lower.find("fatal_ai_failure") != std::string::npos) return true;
  if (lower.find("http 402") == std::string::npos) return false;
  for (const char* word : {"insufficient balance", "insufficient quota", "quota exceeded", "余额", "配额"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

int _log_limit(std::string_view value, int fallback) {
  std::string_view s = utils::strip(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || end != s.data() + s.size()) return fallback;
  if (ec == std::errc::result_out_of_range) return s.front() == '-' ? 1 : 5000;
  return static_cast<int>(std::clamp<long long>(v, 1, 5000));
}

struct PanelChildren::Impl {
  Impl(PanelChildren& owner, Options opts, PanelLog& panel_log)
      : self(owner),
        options(std::move(opts)),
        log(panel_log),
        monitor_log_file(options.data_dir / "web_monitor_runtime.log") {}

  std::vector<std::string> command(const char* flag) const {
    std::vector<std::string> args = options.program;
    if (args.empty()) args.push_back(fs::read_symlink("/proc/self/exe").string());
    args.emplace_back(flag);
    return args;
  }
  Child spawn(const char* flag, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
    return std::make_shared<utils::ChildProcess>(command(flag), utils::ChildOptions{std::move(env), options.base_dir});
  }
  bool cookies_complete() const { return has_complete_cookies(read_json(options.data_dir / "bilibili_cookies.json")); }

  // Starts `reader` on a child just started. A closing panel starts no thread, so nothing would
  // drain the child's output: the child is killed instead (its state then shows it ended).
  [[nodiscard]] bool start_reader(const Child& child, void (Impl::*reader)(const Child&)) {
    if (workers.start([this, child, reader] { (this->*reader)(child); }, [child] { child->cancel_reading(); })) return true;
    child->kill();
    return false;
  }

  // Whether the panel's own monitor child runs; one that has ended is forgotten.
  bool monitor_alive() {
    std::lock_guard lock(monitor_state);
    if (monitor_process && !monitor_process->running()) {
      monitor_process.reset();
      monitor_running = false;
      monitor_started_at.reset();
    }
    return monitor_running;
  }

  // The agent holding the lock that is not this panel's bot child; nothing when there is none.
  std::optional<ExternalAgent> external_agent() {
    auto owner = utils::bot_lock_owner();
    // The panel's own work under the lock is no agent to show or stop.
    if (!owner || owner->holder != utils::LockHolder::kAgent || owner->pid == ::getpid()) return std::nullopt;
    {
      std::lock_guard lock(bot_state_lock);
      if (bot_process && bot_process->pid() == owner->pid) return std::nullopt;
    }
    ExternalAgent agent{owner->pid, utils::process_start_time(owner->pid), "未知来源（无法确认）", std::nullopt};
    if (auto proven = proven_owner(owner->pid)) {
      agent.started_by = proven->started_by;
      agent.started_at = proven->started_at;
      agent.proven = std::move(proven);
    }
    return agent;
  }

  // A standby that this panel did not start (an earlier panel's, one started by hand): the lock's
  // running owner in its standby role. Its id, or nothing.
  std::optional<long long> external_standby() {
    auto owner = utils::bot_lock_owner();
    if (!owner || owner->holder != utils::LockHolder::kStandby) return std::nullopt;
    std::lock_guard lock(standby_state);
    if (standby_process && standby_process->running() && standby_process->pid() == owner->pid) return std::nullopt;
    return owner->pid;
  }

  // Under bot_ops: stops the bot child when it runs, as the stop button does; false without one.
  bool stop_own_bot(bool immediate);
  // Under monitor_ops: the same for the monitor child.
  bool stop_own_monitor();
  // Under standby_ops: the same for the standby child.
  bool stop_own_standby();
  // Under bot_ops.
  ChildResult stop_external_agent(const ExternalAgent& agent, std::chrono::steady_clock::time_point started);

  void bot_reader(const Child& child);
  void handle_critical_ai_failure();
  void monitor_reader(const Child& child);
  void standby_reader(const Child& child);

  PanelChildren& self;
  Options options;
  PanelLog& log;
  fs::path monitor_log_file;
  std::atomic<bool> closing{false};

  // Bot. `bot_ops` spans whole start, stop and restart sequences; `bot_state_lock` only the state.
  std::recursive_mutex bot_ops;
  std::recursive_mutex bot_state_lock;
  Child bot_process;
  bool bot_running = false;
  std::optional<SystemTime> bot_start_time;
  std::optional<int> bot_last_exit_code;
  std::string bot_last_error;
  std::mutex critical_lock;
  bool critical_handled = false;
  std::mutex notifier_lock;
  Notifier notifier;

  // Monitor.
  std::recursive_mutex monitor_ops;
  std::mutex monitor_state;
  Child monitor_process;
  bool monitor_running = false;
  std::optional<SystemTime> monitor_started_at;
  std::mutex monitor_output_lock;
  std::deque<std::string> monitor_output_lines;

  // Standby.
  std::recursive_mutex standby_ops;
  std::mutex standby_state;
  Child standby_process;
  bool standby_running = false;
  std::mutex standby_output_lock;
  std::vector<std::string> standby_output_lines;

  // Declared last: its threads use the members above and are joined first.
  WorkerThreads workers;
};

PanelChildren::PanelChildren(Options options, PanelLog& log) : impl_(std::make_unique<Impl>(*this, std::move(options), log)) {}

PanelChildren::~PanelChildren() { close(); }

void PanelChildren::close() {
  Impl& m = *impl_;
  if (m.closing.exchange(true)) return;
  const bool bot = _refresh_bot_state(), monitor = m.monitor_alive(), standby = _refresh_standby_state();
  if (bot || monitor || standby) {
    std::vector<std::string> names;
    if (bot) names.emplace_back("机器人");
    if (monitor) names.emplace_back("实时监听");
    if (standby) names.emplace_back("待机模式");
    m.log.log_line("[Web] 面板正在关闭，停止本面板启动的" + utils::join(names, "、") + "（最多约 " +
                   std::to_string(static_cast<int>(std::ceil(CHILDREN_CLOSE_SECONDS))) + " 秒）...");
  }
  // Side by side, so the whole close takes as long as the longest stop. Each stop takes its own
  // child's lock and so waits for a start under way, which the closing flag then lets start nothing.
  std::vector<std::thread> stops;
  stops.emplace_back([&m] {
    std::lock_guard ops(m.bot_ops);
    (void)m.stop_own_bot(false);  // the stop logs its own outcome
  });
  stops.emplace_back([&m] {
    std::lock_guard ops(m.monitor_ops);
    (void)m.stop_own_monitor();
  });
  stops.emplace_back([&m] {
    std::lock_guard ops(m.standby_ops);
    (void)m.stop_own_standby();
  });
  for (std::thread& t : stops) t.join();
  m.workers.join_all();
}

void PanelChildren::set_tray_notifier(Notifier notifier) {
  std::lock_guard lock(impl_->notifier_lock);
  impl_->notifier = std::move(notifier);
}

// ---- bot ----------------------------------------------------------------------------------------

bool PanelChildren::_refresh_bot_state() {
  Impl& m = *impl_;
  std::lock_guard lock(m.bot_state_lock);
  if (!m.bot_process) {
    m.bot_running = false;
    return false;
  }
  auto status = m.bot_process->poll();
  if (!status) {
    m.bot_running = true;
    return true;
  }
  if (m.bot_running) m.log.log_line("机器人进程已退出（退出码 " + std::to_string(*status) + "）");
  m.bot_last_exit_code = *status;
  m.bot_running = false;
  m.bot_process.reset();
  return false;
}

ChildResult PanelChildren::start_bot_process(const std::optional<std::string>& mode) {
  Impl& m = *impl_;
  std::lock_guard ops(m.bot_ops);
  auto started = std::chrono::steady_clock::now();
  if (m.closing) return {false, std::string(kClosing)};
  if (_refresh_bot_state()) return {false, "机器人已在运行"};

  auto refuse = [&](const std::string& message) -> ChildResult {
    {
      std::lock_guard lock(m.bot_state_lock);
      m.bot_last_error = message;
    }
    m.log.log_line("启动已取消：" + message);
    return {false, message};
  };
  if (!m.cookies_complete()) {
    return refuse("B站尚未完成登录。请在“B站登录”扫码并在手机确认后，再启动机器人。");
  }
  // Standby and the monitor hold the lock too, but only once their start-up has taken it.
  if (_refresh_standby_state()) return refuse("待机模式运行中，请先停止");
  if (m.monitor_alive()) return refuse("实时监听运行中，请先停止");
  (void)utils::bot_lock_status(true);  // only the clean-up of a stale lock matters here
  if (auto owner = utils::bot_lock_owner()) return refuse(held_lock_refusal(*owner));

  m.log.log_line("🚀 正在启动机器人进程...");
  {
    std::lock_guard lock(m.critical_lock);
    m.critical_handled = false;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"BILI_DISCLAIMER_SKIP", "1"},
                                                                         {"BILI_AUTO_START", "1"}};
  if (mode == "smart" || mode == "current") env.emplace_back("BILI_AUTO_START_MODE", *mode);
  Child child;
  try {
    child = m.spawn("--bot", std::move(env));
  } catch (const std::exception& e) {
    const std::string why = utils::failure_words(e);
    {
      std::lock_guard lock(m.bot_state_lock);
      m.bot_last_error = why;
      m.bot_running = false;
    }
    m.log.log_line("❌ 启动失败: " + why);
    return {false, why};
  }
  {
    std::lock_guard lock(m.bot_state_lock);
    m.bot_process = child;
    m.bot_running = true;
    m.bot_start_time = std::chrono::system_clock::now();
    m.bot_last_error.clear();
    m.bot_last_exit_code.reset();
  }
  if (!m.start_reader(child, &Impl::bot_reader)) return {false, std::string(kClosing)};

  // A child that fails in its start-up ends within this grace period; the wait returns early then.
  if (auto status = child->wait_for(utils::scaled_seconds(0.25))) {
    std::lock_guard lock(m.bot_state_lock);
    if (m.bot_process == child) {
      m.bot_last_exit_code = *status;
      m.bot_running = false;
      m.bot_process.reset();
    }
    return {false, "机器人启动后立即退出（退出码 " + std::to_string(*status) + "），请查看日志"};
  }
  m.log.log_line("✅ 机器人进程已启动（" + seconds_text(started, 2) + "s）");
  return {true, "机器人已启动"};
}

ChildResult PanelChildren::stop_bot_process(bool immediate) {
  Impl& m = *impl_;
  std::lock_guard ops(m.bot_ops);
  auto started = std::chrono::steady_clock::now();
  if (m.stop_own_bot(immediate)) return {true, "已停止"};
  if (auto external = m.external_agent()) return m.stop_external_agent(*external, started);
  return {true, "机器人已处于停止状态"};
}

bool PanelChildren::Impl::stop_own_bot(bool immediate) {
  const auto started = std::chrono::steady_clock::now();
  if (!self._refresh_bot_state()) return false;
  log.log_line("⏹ 正在停止机器人...");
  Child child;
  {
    std::lock_guard lock(bot_state_lock);
    child = bot_process;
  }
  try {
    if (child) {
      std::string error;
      if (!child->write_input("0\n", &error)) log.log_line("⚠ 发送退出命令失败 (管道断开): " + error);
      if (!immediate) utils::sleep_for(0.5);
      end_child(*child, options.bot_end_seconds, [this] { log.log_line("⚠ 进程未响应 terminate，尝试 kill..."); });
    }
  } catch (const std::exception& e) {
    log.log_line(std::string("停止异常: ") + e.what());
  }
  {
    std::lock_guard lock(bot_state_lock);
    if (bot_process == child) bot_process.reset();
    bot_running = false;
  }
  log.log_line("✅ 机器人已停止（" + seconds_text(started, 2) + "s）");
  return true;
}

ChildResult PanelChildren::Impl::stop_external_agent(const ExternalAgent& agent, std::chrono::steady_clock::time_point started) {
  if (!agent.proven) {
    const std::string refusal = unproven_owner(agent.pid);
    log.log_line("⚠ " + refusal);
    return {false, refusal};
  }
  log.log_line("⏹ 正在停止机器人（由" + agent.started_by + "启动，PID " + std::to_string(agent.pid) + "）...");
  // It has no input line from this panel: SIGTERM is its stop, as for the panel's own bot.
  const bool sent = stop_lock_owner(*agent.proven, options.bot_end_seconds,
                                    [this] { log.log_line("⚠ 进程未响应 terminate，尝试 kill..."); });
  if (!sent && utils::process_runs(agent.pid, agent.proven->start_ticks)) {
    log.log_line("⚠ 无法向 PID " + std::to_string(agent.pid) + " 发送停止信号");
    return {false, "无法向 PID " + std::to_string(agent.pid) + " 发送停止信号"};
  }
  log.log_line("✅ 机器人已停止（" + seconds_text(started, 2) + "s）");
  return {true, "已停止"};
}

Json PanelChildren::restart_bot_process(const std::string& mode) {
  std::lock_guard ops(impl_->bot_ops);
  auto started = std::chrono::steady_clock::now();
  const bool was_running = _refresh_bot_state();
  ChildResult stopped = stop_bot_process(false);
  if (!stopped.ok) return {{"ok", false}, {"message", stopped.message}};
  ChildResult r = start_bot_process(mode);
  // Says what happened: a bot that was not running was started, not restarted.
  if (r.ok) r.message = was_running ? "机器人已重启" : "机器人原本没有运行，已直接启动";
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return {{"ok", r.ok}, {"message", r.message}, {"mode", mode}, {"elapsed", utils::round_places(elapsed, 3)}};
}

BotStatus PanelChildren::bot_status() {
  Impl& m = *impl_;
  BotStatus status;
  {
    std::lock_guard lock(m.bot_state_lock);
    status.running = _refresh_bot_state();
    if (status.running) {
      status.pid = m.bot_process->pid();
      status.started_by = "本面板";
    }
    status.start_time = m.bot_start_time;
    status.last_exit_code = m.bot_last_exit_code;
    status.last_error = m.bot_last_error;
  }
  if (status.running) return status;
  if (auto external = m.external_agent()) {
    status.running = true;
    status.external = true;
    status.pid = external->pid;
    status.start_time = external->started_at;
    status.started_by = external->started_by;
  }
  return status;
}

bool PanelChildren::bot_running() { return _refresh_bot_state() || impl_->external_agent(); }

bool PanelChildren::agent_running() {
  if (_refresh_bot_state()) return true;
  auto owner = utils::bot_lock_owner();
  return owner && owner->holder == utils::LockHolder::kAgent;
}

Json PanelChildren::bot_output(int limit) {
  bool running = bot_running();
  std::optional<int> exit_code;
  {
    std::lock_guard lock(impl_->bot_state_lock);
    exit_code = impl_->bot_last_exit_code;
  }
  return {{"output", shown_output(impl_->log.read_back(limit))},
          {"running", running},
          {"exit_code", exit_code ? Json(*exit_code) : Json(nullptr)}};
}

void PanelChildren::clear_bot_output() { impl_->log.clear(); }

void PanelChildren::Impl::handle_critical_ai_failure() {
  {
    std::lock_guard lock(critical_lock);
    if (critical_handled) return;
    critical_handled = true;
  }
  {
    std::lock_guard lock(bot_state_lock);
    bot_last_error = "AI account balance or quota is unavailable (HTTP 402)";
  }
  log.log_line("[ALERT] AI account balance or quota is unavailable. The robot will stop automatically.");
  {
    std::lock_guard lock(notifier_lock);
    if (notifier) notifier(std::string(CRITICAL_AI_TITLE), std::string(CRITICAL_AI_MESSAGE));
  }
  utils::enqueue(options.data_dir, CRITICAL_AI_TITLE, CRITICAL_AI_MESSAGE);
  // Not on the reader: the stop waits for the child, whose output the reader must keep draining.
  // A closing panel leaves its bot running, as every close does; the stop logs its own outcome.
  (void)workers.start([this] { (void)self.stop_bot_process(true); });
}

void PanelChildren::Impl::bot_reader(const Child& child) {
  bool handoff = false;
  std::string line;
  while (child->read_line(line)) {
    std::string text(utils::rstrip(line));
    if (text.empty()) continue;
    if (_is_critical_ai_failure(text)) handle_critical_ai_failure();
    if (text == HANDOFF_MONITOR_LINE) {
      handoff = true;
      log.log_line("[SESSION] 刷视频限制已完成，准备切换到实时监听");
      continue;
    }
    log.log_line(text);
  }
  if (!handoff || closing) return;
  // The bot ends moments after its output closes: it has up to 2 s before the monitor starts.
  const auto deadline = std::chrono::steady_clock::now() + utils::time_limit(2.0);
  while (self._refresh_bot_state() && std::chrono::steady_clock::now() < deadline) utils::sleep_for(0.1);
  ChildResult r = self._start_monitor_process();
  log.log_line(r.ok ? "[SESSION] " + r.message : "[SESSION] 自动切换监听失败: " + r.message);
}


Json PanelChildren::merged_logs(std::string_view source_text, int limit) {
  Impl& m = *impl_;
  std::string source = utils::ascii_lower(utils::strip(source_text));
  if (source.empty()) source = "all";
  limit = std::clamp(limit, 1, 5000);
  Json out = {{"ok", true}, {"source", source}, {"lines", Json::array()}};
  if (source != "all" && source != "bot" && source != "monitor" && source != "reviews") return out;

  std::vector<std::pair<const char*, std::string>> entries;
  if (source == "all" || source == "bot") {
    for (auto& l : m.log.read_back(limit)) entries.emplace_back("bot", std::move(l));
  }
  if (source == "all" || source == "monitor") {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(m.monitor_output_lock);
      lines = _read_runtime_log(m.monitor_log_file, {m.monitor_output_lines.begin(), m.monitor_output_lines.end()}, limit);
    }
    for (auto& l : lines) entries.emplace_back("monitor", std::move(l));
  }
  if (source == "all" || source == "reviews") {
    std::vector<Json> audit = services::ActionReviewInbox(m.options.data_dir).audit(limit);
    for (auto it = audit.rbegin(); it != audit.rend(); ++it) {
      std::string label = member_text(*it, "action_label");
      if (label.empty()) label = member_text(*it, "action_type");
      std::string line = "[" + member_text(*it, "time") + "] [REVIEW] " + member_text(*it, "event") + ": " + label +
                         " | " + member_text(*it, "title");
      std::string error = member_text(*it, "error");
      if (!error.empty()) {
        line += " | " + error;
      } else if (it->contains("execution") && !(*it)["execution"].is_null()) {
        line += " | " + _review_execution_display(member_text(*it, "action_type"), (*it)["execution"]);
      }
      entries.emplace_back("review", utils::redact_sensitive_text(line));
    }
  }
  std::vector<std::pair<std::pair<std::string, std::size_t>, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back({_runtime_log_sort_key(entries[i].second, i), i});
  std::sort(keys.begin(), keys.end());
  std::size_t first = keys.size() > static_cast<std::size_t>(limit) ? keys.size() - static_cast<std::size_t>(limit) : 0;
  Json& lines = out["lines"];
  for (std::size_t k = first; k < keys.size(); ++k) {
    auto& [src, text] = entries[keys[k].second];
    // Read-back lines are redacted already (_normalize_platform_result_line), and redaction gives
    // the same text a second time: it is not repeated.
    lines.push_back({{"source", src}, {"text", std::move(text)}});
  }
  return out;
}

// ---- monitor ------------------------------------------------------------------------------------

std::optional<ExternalMonitorInfo> PanelChildren::_external_monitor_details() {
  Impl& m = *impl_;
  utils::BotLockStatus status = utils::bot_lock_status(false);
  if (!status.locked || !status.pid) return std::nullopt;
  {
    std::lock_guard lock(m.monitor_state);
    if (m.monitor_process && m.monitor_process->running() && m.monitor_process->pid() == *status.pid) {
      return std::nullopt;
    }
  }
  auto args = utils::process_command_line(*status.pid);
  if (!args || !is_monitor_command(*args)) return std::nullopt;
  return ExternalMonitorInfo{*status.pid, utils::process_start_time(*status.pid)};
}

ChildResult PanelChildren::_start_monitor_process() {
  Impl& m = *impl_;
  std::lock_guard ops(m.monitor_ops);
  if (m.closing) return {false, std::string(kClosing)};
  bool running;
  {
    std::lock_guard lock(m.monitor_state);
    running = m.monitor_running;
  }
  if (running || _external_monitor_details()) return {false, "监听已在运行"};
  if (_refresh_bot_state()) return {false, "机器人主进程运行中，请先停止"};
  if (_refresh_standby_state()) return {false, "待机模式运行中，请先停止"};
  // A monitor refused by the lock would end at once, while the panel reported it started.
  if (auto owner = utils::bot_lock_owner()) return {false, held_lock_refusal(*owner)};
  if (!m.cookies_complete()) return {false, "B站尚未完成登录，请先扫码登录后再启动监听"};
  m.log.log_line("📡 正在启动实时监听...");
  Child child;
  try {
    child = m.spawn("--monitor");
  } catch (const std::exception& e) {
    const std::string why = utils::failure_words(e);
    m.log.log_line("❌ 启动监听失败: " + why);
    return {false, why};
  }
  {
    std::lock_guard lock(m.monitor_state);
    m.monitor_process = child;
    m.monitor_running = true;
    m.monitor_started_at = std::chrono::system_clock::now();
  }
  if (!m.start_reader(child, &Impl::monitor_reader)) return {false, std::string(kClosing)};
  m.log.log_line("✅ 实时监听已启动");
  return {true, "实时监听已启动"};
}

void PanelChildren::Impl::monitor_reader(const Child& child) {
  std::string line;
  while (child->read_line(line)) {
    std::string text(utils::rstrip(_strip_terminal_escapes(line)));
    if (text.empty()) continue;
    std::string stamped = _timestamp_runtime_line(text);
    if (stamped.empty()) continue;
    {
      std::lock_guard lock(monitor_output_lock);
      monitor_output_lines.push_back(stamped);
      if (monitor_output_lines.size() > kMonitorMemoryLines) monitor_output_lines.pop_front();
    }
    _append_runtime_log(monitor_log_file, stamped);
  }
}

ChildResult PanelChildren::stop_monitor_process() {
  Impl& m = *impl_;
  std::lock_guard ops(m.monitor_ops);
  auto external = _external_monitor_details();
  if (m.stop_own_monitor()) return {true, "已停止"};
  if (!external) return {false, "监听未在运行"};
  const std::optional<utils::BotLockRecord> proven = proven_owner(external->pid);
  if (!proven) {
    const std::string refusal = unproven_owner(external->pid);
    m.log.log_line("⚠ " + refusal);
    return {false, refusal};
  }
  m.log.log_line("⏹ 正在停止监听...");
  (void)stop_lock_owner(*proven, utils::time_limit_seconds(CHILD_END_SECONDS));  // it has ended or is no longer it
  m.log.log_line("✅ 实时监听已停止");
  return {true, "已停止"};
}

bool PanelChildren::Impl::stop_own_monitor() {
  Child child;
  bool running;
  {
    std::lock_guard lock(monitor_state);
    child = monitor_process;
    running = monitor_running;
  }
  if (!running) return false;
  try {
    if (child) {
      log.log_line("⏹ 正在停止监听...");
      (void)child->write_input("0\n");  // a polite request: the child is ended below either way
      utils::sleep_for(0.5);
      end_child(*child, utils::time_limit_seconds(CHILD_END_SECONDS));
    }
  } catch (const std::exception& e) {
    log.log_line(std::string("停止监听异常: ") + e.what());
  }
  {
    std::lock_guard lock(monitor_state);
    if (monitor_process == child) monitor_process.reset();
    monitor_running = false;
    monitor_started_at.reset();
  }
  log.log_line("✅ 实时监听已停止");
  return true;
}

Json PanelChildren::monitor_status() {
  Impl& m = *impl_;
  Json cfg = brain::load_monitor_config(m.options.data_dir);
  Json stats = {{"comments_processed", 0}, {"messages_processed", 0}, {"total_replies", 0}, {"errors", 0}};
  fs::path stats_file = m.options.data_dir / brain::MONITOR_STATS_FILE_NAME;
  std::error_code ec;
  if (fs::exists(stats_file, ec)) {
    Json stored = read_json(stats_file, nullptr);
    if (stored.is_object() && stored.contains("stats")) stats = stored["stats"];
  }
  bool own_running;
  std::optional<SystemTime> own_started;
  {
    std::lock_guard lock(m.monitor_state);
    if (m.monitor_process && !m.monitor_process->running()) {
      m.monitor_process.reset();
      m.monitor_running = false;
      m.monitor_started_at.reset();
    }
    own_running = m.monitor_running;
    own_started = m.monitor_started_at;
  }
  auto external = _external_monitor_details();
  bool running = own_running || external;
  std::optional<SystemTime> start_time = own_running ? own_started : external ? external->started_at : std::nullopt;
  long long uptime_seconds = 0;
  if (running && start_time) {
    uptime_seconds = std::max<long long>(
        0, static_cast<long long>(std::chrono::duration<double>(std::chrono::system_clock::now() - *start_time).count()));
  }
  std::string uptime = "-";
  if (running) {
    uptime = std::to_string(uptime_seconds / 3600) + "h " + std::to_string(uptime_seconds % 3600 / 60) + "m " +
             std::to_string(uptime_seconds % 60) + "s";
  }
  bool enabled = !cfg.contains("enabled") || core::detail::truthy(cfg["enabled"]);
  return {{"running", running},
          {"paused", running && !enabled},
          {"start_time", iso_or_null(start_time)},
          {"external_pid", external ? Json(external->pid) : Json(nullptr)},
          {"config", cfg},
          {"stats", stats},
          {"uptime", uptime},
          {"uptime_seconds", uptime_seconds}};
}

Json PanelChildren::monitor_output(int limit) {
  Impl& m = *impl_;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(m.monitor_output_lock);
    lines = _read_runtime_log(m.monitor_log_file, {m.monitor_output_lines.begin(), m.monitor_output_lines.end()}, limit);
  }
  return {{"output", shown_output(lines)}};
}

void PanelChildren::clear_monitor_output() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.monitor_output_lock);
    m.monitor_output_lines.clear();
  }
  std::error_code ec;
  if (fs::exists(m.monitor_log_file, ec)) fs::resize_file(m.monitor_log_file, 0, ec);
}

// ---- standby ------------------------------------------------------------------------------------

bool PanelChildren::_refresh_standby_state() {
  Impl& m = *impl_;
  std::lock_guard lock(m.standby_state);
  if (!m.standby_process || !m.standby_process->running()) {
    m.standby_running = false;
    m.standby_process.reset();
    return false;
  }
  return true;
}

ChildResult PanelChildren::start_standby_process(const Json& settings, const std::optional<std::string>& expected_version) {
  Impl& m = *impl_;
  std::lock_guard ops(m.standby_ops);
  if (m.closing) return {false, std::string(kClosing)};
  if (_refresh_standby_state()) return {false, "待机模式已在运行"};
  if (_refresh_bot_state()) return {false, "主Bot运行中，请先停止"};
  if (m.monitor_alive()) return {false, "实时监听运行中，请先停止"};
  // Standby takes the agent's lock: it never runs beside the agent, the monitor or a restore.
  if (auto owner = utils::bot_lock_owner()) return {false, held_lock_refusal(*owner)};
  if (settings.is_object() && !settings.empty()) {
    const SettingsFileSave saved = update_settings_file(m.options.data_dir / brain::STANDBY_CONFIG_FILE_NAME, [&](Json& stored) {
      Json cfg = brain::load_standby_config(m.options.data_dir);
      for (const char* key : {"auto_reply", "at_trigger_enabled", "at_trigger_keywords", "comment_check_interval",
                              "max_replies_per_check", "reply_cooldown_seconds", "ppt_auto_generate", "ppt_theme",
                              "video_trigger_enabled", "custom_prompt", "asr_enabled", "asr_backend", "vision_enabled",
                              "comment_mode", "comment_fetch_enabled", "summary_style", "summary_max_length",
                              "monitor_own_videos_only", "enabled"}) {
        if (settings.contains(key)) cfg[key] = settings[key];
      }
      stored = cfg;
    }, expected_version);
    if (saved.status == SettingsFileSave::Status::kStale) return {false, STALE_SETTINGS_MESSAGE, 412};
    // Standby reads its settings from the file: started without them, it would not run as asked.
    if (saved.status == SettingsFileSave::Status::kFailed) {
      m.log.log_line("[ERR] 待机设置保存失败，未启动待机模式");
      return {false, "待机设置保存失败，未启动待机模式"};
    }
  }
  m.log.log_line("[SB] 正在启动待机模式...");
  {
    std::lock_guard lock(m.standby_output_lock);
    m.standby_output_lines.clear();
  }
  Child child;
  try {
    child = m.spawn("--standby");
  } catch (const std::exception& e) {
    const std::string why = utils::failure_words(e);
    m.log.log_line("[ERR] 启动待机失败: " + why);
    return {false, why};
  }
  {
    std::lock_guard lock(m.standby_state);
    m.standby_process = child;
    m.standby_running = true;
  }
  if (!m.start_reader(child, &Impl::standby_reader)) return {false, std::string(kClosing)};
  m.log.log_line("[OK] 待机模式已启动");
  return {true, "待机模式已启动"};
}

void PanelChildren::Impl::standby_reader(const Child& child) {
  std::string line;
  while (child->read_line(line)) {
    std::lock_guard lock(standby_output_lock);
    standby_output_lines.push_back(line);
    if (standby_output_lines.size() > kStandbyMemoryMax) {
      standby_output_lines.erase(standby_output_lines.begin(),
                                 standby_output_lines.end() - static_cast<std::ptrdiff_t>(kStandbyMemoryKeep));
    }
  }
}

ChildResult PanelChildren::stop_standby_process() {
  Impl& m = *impl_;
  std::lock_guard ops(m.standby_ops);
  if (m.stop_own_standby()) return {true, "已停止"};
  const std::optional<long long> external = m.external_standby();
  if (!external) return {false, "待机模式未在运行"};
  const std::optional<utils::BotLockRecord> proven = proven_owner(*external);
  if (!proven) {
    const std::string refusal = unproven_owner(*external);
    m.log.log_line("⚠ " + refusal);
    return {false, refusal};
  }
  m.log.log_line("[SB] 正在停止待机...");
  (void)stop_lock_owner(*proven, utils::time_limit_seconds(CHILD_END_SECONDS));  // it has ended or is no longer it
  m.log.log_line("[OK] 待机模式已停止");
  return {true, "已停止"};
}

bool PanelChildren::Impl::stop_own_standby() {
  Child child;
  {
    std::lock_guard lock(standby_state);
    if (!standby_running) return false;
    child = standby_process;
  }
  try {
    if (child) {
      log.log_line("[SB] 正在停止待机...");
      (void)child->write_input("0\n");  // a polite request: the child is ended below either way
      utils::sleep_for(0.5);
      end_child(*child, utils::time_limit_seconds(CHILD_END_SECONDS));
    }
  } catch (const std::exception& e) {
    log.log_line(std::string("[ERR] 停止待机异常: ") + e.what());
  }
  {
    std::lock_guard lock(standby_state);
    if (standby_process == child) standby_process.reset();
    standby_running = false;
  }
  log.log_line("[OK] 待机模式已停止");
  return true;
}

Json PanelChildren::standby_status() {
  const bool own = _refresh_standby_state();
  const std::optional<long long> external = own ? std::nullopt : impl_->external_standby();
  return {{"running", own || external},
          {"external_pid", external ? Json(*external) : Json(nullptr)},
          {"config", brain::load_standby_config(impl_->options.data_dir)},
          {"stats", brain::load_stats(impl_->options.data_dir)}};
}

Json PanelChildren::standby_output() {
  Impl& m = *impl_;
  std::lock_guard lock(m.standby_output_lock);
  const auto& all = m.standby_output_lines;
  std::vector<std::string> last(all.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), 80)), all.end());
  return {{"output", shown_output(last)}};
}

std::vector<std::string> PanelChildren::standby_lines() {
  std::lock_guard lock(impl_->standby_output_lock);
  return impl_->standby_output_lines;
}

// ---- account switch -----------------------------------------------------------------------------

void PanelChildren::_stop_automation_for_account_switch() {
  Impl& m = *impl_;
  (void)stop_bot_process(true);  // the stop logs its own outcome
  std::lock_guard monitor_ops(m.monitor_ops);
  std::lock_guard standby_ops(m.standby_ops);
  // Looked up while the panel's own monitor still runs, so that one is not taken for an external one.
  auto external = _external_monitor_details();
  Child monitor, standby;
  {
    std::lock_guard lock(m.monitor_state);
    monitor = std::exchange(m.monitor_process, nullptr);
  }
  {
    std::lock_guard lock(m.standby_state);
    standby = std::exchange(m.standby_process, nullptr);
  }
  for (const Child& child : {monitor, standby}) {
    if (child && child->running()) end_child(*child, utils::time_limit_seconds(5));
  }
  if (external) {
    if (auto proven = proven_owner(external->pid)) {
      (void)stop_lock_owner(*proven, utils::time_limit_seconds(5));  // it has ended or is no longer it
    } else {
      m.log.log_line("[LOGIN] Unable to stop previous monitor: " + unproven_owner(external->pid));
    }
  }
  {
    std::lock_guard lock(m.monitor_state);
    m.monitor_running = false;
    m.monitor_started_at.reset();
  }
  {
    std::lock_guard lock(m.standby_state);
    m.standby_running = false;
  }
}

}  // namespace mirawen::web_panel

#pragma once
// The panel's children: the agent (`--bot`), the monitor (`--monitor`) and standby (`--standby`),
// each the panel's program with its role flag, started in a session of their own with piped input
// and merged output read line by line. The bot's output goes to the panel log and carries two
// signal lines (the hand-off to the monitor, the fatal model failure); the monitor's output goes
// to its own runtime log; standby's stays in memory. An agent, a monitor or standby that this panel
// did not start (an earlier panel's, the console's, one started by hand) is found through the bot
// lock, shown as running and stopped by the same stop, once the lock's record proves it is that
// process of this program on this data folder.
//
// The panel owns the children it starts: closing the panel stops them as their stop buttons do,
// all at once, and kills what is left after CHILDREN_CLOSE_SECONDS.
//
// Start, stop and restart of one child run under one lock each, so overlapping requests cannot
// start a child twice.

#include "utils/json.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::web_panel {

class PanelLog;

struct [[nodiscard]] ChildResult {
  bool ok = false;
  std::string message;
  int status = 200;  // the HTTP status a route answers it with
};

// A monitor process that this panel did not start (or started before a restart).
struct ExternalMonitorInfo {
  long long pid = 0;
  std::optional<std::chrono::system_clock::time_point> started_at;
};

// The bot's state as the dashboard shows it: this panel's child, or else an agent that another
// panel, the console or a person started on this data folder.
struct BotStatus {
  bool running = false;
  std::optional<long long> pid;  // while it runs
  std::optional<std::chrono::system_clock::time_point> start_time;
  std::optional<int> last_exit_code;
  std::string last_error;
  bool external = false;    // running, but not started by this panel
  std::string started_by;   // who started it: "本面板", "网页面板（PID 12）", "控制台", "命令行", ...
};

// How long a stop allows the bot for its orderly end after SIGTERM: the run stops at its next wait
// and waits for its background tasks, which end at theirs. Only blocking work already under way
// (local speech recognition, an ffmpeg run) can hold it longer; the kill then ends it.
inline constexpr double BOT_END_SECONDS = 30;
// How long the monitor and standby get after their input line and 0.5 s before they are killed.
inline constexpr double CHILD_END_SECONDS = 8;
// The longest a closing panel takes to end the children it started: their stops run side by side,
// the bot's the longest (its input line, 0.5 s, then BOT_END_SECONDS for its orderly end); what
// is left then is killed at once.
inline constexpr double CHILDREN_CLOSE_SECONDS = 0.5 + BOT_END_SECONDS + 1;

inline constexpr std::string_view HANDOFF_MONITOR_LINE = "[SESSION] HANDOFF_MONITOR_REQUESTED";
inline constexpr std::string_view CRITICAL_AI_TITLE = "Mirawen AI error";
inline constexpr std::string_view CRITICAL_AI_MESSAGE = "AI account balance or quota is unavailable. The robot has stopped.";

// Whether a line of the bot's output reports that the model account ran out of balance or quota.
bool _is_critical_ai_failure(std::string_view line);

// A `limit` query value clamped to 1..5000; `fallback` when it is not an integer.
int _log_limit(std::string_view value, int fallback);

class PanelChildren {
 public:
  struct Options {
    std::filesystem::path base_dir;     // the children's working folder
    std::filesystem::path data_dir;     // cookies, runtime logs, monitor and standby files, notices
    std::vector<std::string> program;   // the command the role flag is appended to; empty: this executable
    // How long a stop waits for the bot's own end before it kills the bot: real seconds, since the
    // bot's orderly end (statistics, profile and action-log flush, lock release) takes real time.
    double bot_end_seconds = BOT_END_SECONDS;
  };
  using Notifier = std::function<void(const std::string& title, const std::string& message)>;

  PanelChildren(Options options, PanelLog& log);
  // Closes (below) when that was not done before.
  ~PanelChildren();
  PanelChildren(const PanelChildren&) = delete;
  PanelChildren& operator=(const PanelChildren&) = delete;

  // The panel's tray: shows the fatal-failure notice while it is set.
  void set_tray_notifier(Notifier notifier);

  // The end of the panel: refuses every later start, stops the bot, monitor and standby children
  // that this panel started at once (as their stop buttons do, side by side: within
  // CHILDREN_CLOSE_SECONDS, then killed) and stops reading their output. Agents that this panel did
  // not start run on. Safe to call more than once.
  void close();

  // ---- bot ----
  // `mode` "smart" or "current" sets BILI_AUTO_START_MODE; without one the panel's own value stays.
  ChildResult start_bot_process(const std::optional<std::string>& mode = std::nullopt);
  // Stops this panel's bot child; without one, an agent that the panel did not start, when the
  // lock's record proves it (SIGTERM, BOT_END_SECONDS for its orderly end, then SIGKILL).
  ChildResult stop_bot_process(bool immediate = false);
  // A normal stop, then a start: {ok, message, mode, elapsed}.
  Json restart_bot_process(const std::string& mode);
  // True while the bot child runs; records the exit of one that ended.
  bool _refresh_bot_state();
  // True while the bot child or an agent that the panel did not start runs.
  bool bot_running();
  BotStatus bot_status();
  // Whether an agent runs to take the queued actions: this panel's bot child, or another process
  // that holds the bot lock as an agent (one started from the console; not a monitor, standby or
  // a restore).
  bool agent_running();
  // {output, running, exit_code}.
  Json bot_output(int limit);
  void clear_bot_output();
  // {ok, source, lines: [{source, text}]}: the panel log and the monitor's log by time of day.
  Json merged_logs(std::string_view source, int limit);

  // ---- monitor ----
  std::optional<ExternalMonitorInfo> _external_monitor_details();
  ChildResult _start_monitor_process();
  ChildResult stop_monitor_process();
  Json monitor_status();
  // {output}.
  Json monitor_output(int limit);
  void clear_monitor_output();

  // ---- standby ----
  // A non-empty `settings` object updates the stored standby settings first; with
  // `expected_version`, only when they are still at that version (else 412, nothing started).
  ChildResult start_standby_process(const Json& settings,
                                    const std::optional<std::string>& expected_version = std::nullopt);
  // Stops this panel's standby child; without one, a standby that the panel did not start, when
  // the lock's record proves it.
  ChildResult stop_standby_process();
  bool _refresh_standby_state();
  // {running, external_pid, config, stats}: running also for a standby that the panel did not start.
  Json standby_status();
  // {output}: the last 80 lines.
  Json standby_output();
  // Every standby line kept in memory (beyond 500 lines only the last 200 remain).
  std::vector<std::string> standby_lines();

  // Stops the bot, the monitor (also an external one) and standby at once, before another site
  // account's cookies replace the saved ones.
  void _stop_automation_for_account_switch();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirawen::web_panel

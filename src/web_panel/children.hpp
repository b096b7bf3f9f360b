#pragma once
// The panel's children: the agent (`--bot`), the monitor (`--monitor`) and standby (`--standby`),
// each the panel's program with its role flag, started in a session of their own with piped input
// and merged output read line by line. The bot's output goes to the panel log and carries two
// signal lines (the hand-off to the monitor, the fatal model failure); the monitor's output goes
// to its own runtime log; standby's stays in memory. A monitor that another panel started is found
// again through the bot lock.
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

// The bot's state as the dashboard shows it.
struct BotStatus {
  bool running = false;
  std::optional<int> pid;  // while it runs
  std::optional<std::chrono::system_clock::time_point> start_time;
  std::optional<int> last_exit_code;
  std::string last_error;
};

// How long a stop allows the bot for its orderly end after SIGTERM: the run stops at its next wait
// and waits for its background tasks, which end at theirs. Only blocking work already under way
// (local speech recognition, an ffmpeg run) can hold it longer; the kill then ends it.
inline constexpr double BOT_END_SECONDS = 30;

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
  // Stops reading the children's output; the children themselves run on.
  ~PanelChildren();
  PanelChildren(const PanelChildren&) = delete;
  PanelChildren& operator=(const PanelChildren&) = delete;

  // The panel's tray: shows the fatal-failure notice while it is set.
  void set_tray_notifier(Notifier notifier);

  // ---- bot ----
  // `mode` "smart" or "current" sets BILI_AUTO_START_MODE; without one the panel's own value stays.
  ChildResult start_bot_process(const std::optional<std::string>& mode = std::nullopt);
  ChildResult stop_bot_process(bool immediate = false);
  // A normal stop, then a start: {ok, message, mode, elapsed}.
  Json restart_bot_process(const std::string& mode);
  // True while the bot child runs; records the exit of one that ended.
  bool _refresh_bot_state();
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
  ChildResult stop_standby_process();
  bool _refresh_standby_state();
  // {running, config, stats}.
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

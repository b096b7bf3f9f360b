#pragma once
// The web control panel: one multi-threaded HTTP application on the loopback interface that serves
// the panel page, the account pages and the JSON API, behind the access gate. `main` is the entry
// of the `--serve` role.

#include "brain/web_actions.hpp"
#include "utils/json.hpp"
#include "web_panel/children.hpp"
#include "web_panel/panel_log.hpp"
#include "web_panel/tasks.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mirawen::utils {
class SystemTray;
class TrayFacility;
}  // namespace mirawen::utils

namespace mirawen::web_panel {

class ReminderRelay;

inline constexpr std::string_view SESSION_COOKIE = "mirawen_session";

// The stored JSON value (any type) or the default (an empty object when null); never throws.
Json read_json(const std::filesystem::path& path, const Json& default_value);
Json read_json(const std::filesystem::path& path);
// Atomic write, indent 2, parent folders created; false on any failure.
[[nodiscard]] bool write_json(const std::filesystem::path& path, const Json& value);
// {exists, size, mtime ("MM-DD HH:MM" or null), size_fmt}.
Json file_stat(const std::filesystem::path& path);
// The saved site cookies are complete: `SESSDATA` of at least 10 characters, `bili_jct` of at
// least 8 and a numeric `DedeUserID`.
bool has_complete_cookies(const Json& cookies);
// The active knowledge-base folder, from the configuration stored in `config_file` now.
std::filesystem::path active_knowledge_base_dir(const std::filesystem::path& config_file);

// The session secret in `file`: its trimmed text, or 48 new hex characters written there (0600).
// Throws when the file exists but cannot be read, or cannot be created.
std::string load_or_create_secret(const std::filesystem::path& file);

struct PanelOptions {
  std::filesystem::path base_dir;       // the panel's optional files: web_panel.html, app-icons/, assets/js/
  std::filesystem::path user_data_dir;  // the user-data root (the recovery file lies below it)
  std::filesystem::path data_dir;       // its Data folder
  std::string host = "127.0.0.1";       // the listening address
  std::vector<std::string> child_program = {};  // runs the bot, monitor and standby roles; empty: this executable
  brain::WebActionHandlers web_actions = {};    // carry out the queued actions; empty: the program's own
  // The clock of the login and reset limits; empty: the steady clock. Tests move theirs on instead
  // of waiting out a window.
  std::function<std::chrono::steady_clock::time_point()> limit_clock = {};
};

class Panel {
 public:
  explicit Panel(PanelOptions options);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Binds the listening socket (port 0: any free port); false when it cannot be bound.
  bool bind(int port);
  int port() const;
  // Serves until stop(); returns false when serving could not start.
  bool serve();
  // Ends serve() from any thread; waits for running requests.
  void stop();

  // Gives an existing account a recovery file and a valid code; true when the file is there.
  [[nodiscard]] bool ensure_recovery_file();
  PanelLog& log();
  const std::filesystem::path& recovery_file() const;
  const std::filesystem::path& data_dir() const;
  PanelChildren& children();
  TaskTable& tasks();
  // Starts the backfill of the scored videos' subtitle time axes; false while one runs or the bot runs.
  bool start_timeline_backfill();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The tray icon of a panel and its reminder relay, both left out when `BILI_TRAY_DISABLED` is "1"
// (the launcher's panel child: the launcher keeps the one icon and relays the reminders itself).
// The icon's exit ends the panel (and so its children). Destroying it stops the relay and the icon.
class PanelTray {
 public:
  PanelTray(Panel& panel, int port, std::unique_ptr<utils::TrayFacility> facility);
  ~PanelTray();
  PanelTray(const PanelTray&) = delete;
  PanelTray& operator=(const PanelTray&) = delete;

 private:
  Panel& panel_;
  std::unique_ptr<utils::SystemTray> tray_;
  std::unique_ptr<ReminderRelay> relay_;
};

// The `--serve` role: start-up, banner, tray, then serving until SIGINT, SIGTERM, SIGHUP or SIGQUIT;
// however serving ends, the children it started are stopped first. Exit status; a port that looked
// free but could not be bound ends it with utils::CANNOT_LISTEN_STATUS.
int main();

}  // namespace mirawen::web_panel

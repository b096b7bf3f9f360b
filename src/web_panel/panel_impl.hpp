#pragma once
// The panel's inside, shared by the files that register its routes. Only .cpp files of
// web_panel include this header.

#include "core/config.hpp"
#include "core/factory_reset.hpp"
#include "corvane_bot/kb_search.hpp"
#include "web_panel/account.hpp"
#include "web_panel/action_queue.hpp"
#include "web_panel/asr_models.hpp"
#include "web_panel/children.hpp"
#include "web_panel/panel_log.hpp"
#include "web_panel/panel_server.hpp"
#include "web_panel/reviews.hpp"
#include "web_panel/site_account.hpp"
#include "web_panel/tasks.hpp"
#include "web_panel/timelines.hpp"
#include "web_panel/video_tools.hpp"
#include "web_panel/web_panel.hpp"
#include "web_panel/worker_threads.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mirawen::web_panel {

// A factory reset waiting for its confirmation.
struct PendingFactoryReset {
  std::string token;
  double created_at = 0;  // Unix seconds
  core::ResetPreview preview;  // what the user was shown: the confirmation deletes exactly that
};

// The browser session of one request.
struct RequestSession {
  std::optional<std::string> id;
  SessionState state;
};

// What a logged-in browser proved before it changes what guards the account: the stored member it
// matched ("password", or "recovery_code" for the one-time code that stands in for a forgotten
// password), that member's value, which must still be stored when the change is saved, and the
// account's user name.
struct CurrentProof {
  std::string member;
  std::string stored;
  std::string username;
  bool by_recovery_code() const { return member == "recovery_code"; }
};

// A request body that is not valid JSON: answered with status 400.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Panel::Impl {
  explicit Impl(PanelOptions options);
  ~Impl();

  void register_routes();
  void register_account_routes();
  void register_status_routes();
  void register_child_routes();
  void register_task_routes();
  void register_site_account_routes();
  void register_dashboard_routes();
  void register_history_routes();
  void register_favorites_routes();
  void register_timeline_routes();
  void register_persona_routes();
  void register_diary_routes();
  void register_behavior_routes();
  void register_network_routes();
  void register_asr_routes();
  void register_review_routes();
  void register_interest_routes();
  void register_kb_routes();
  void register_video_tool_routes();
  void register_research_routes();
  void register_learning_routes();
  void register_backup_routes();
  void register_settings_set_aside_routes();

  // Host, cross-site and content-type checks, then the gate; true when the request was answered.
  bool pre_route(const httplib::Request& req, httplib::Response& res);

  RequestSession session_of(const httplib::Request& req) const;
  // Stores the state for the request's session, starting one (and its cookie) when it has none;
  // returns the session's id.
  std::string set_session(const RequestSession& session, const SessionState& state, httplib::Response& res);
  // The stored settings as they are (a damaged file is set aside and reads as empty).
  Json config() const { return core::read_config_file(config_file); }
  bool has_account() const { return account_exists(config()); }
  // The damaged settings file set aside and still pending; the panel log records each one once.
  std::optional<core::ConfigSetAside> settings_set_aside();
  // Why the settings file cannot be read although it exists (a folder in its place, no permission):
  // nothing is saved over it, and the panel says so instead of offering a first setup.
  std::optional<std::string> settings_unreadable() const;
  // The damaged stores set aside (by this panel or any other process of the folder) that the user
  // has not yet confirmed reading about ({file, copy, reason, at}, those whose copy is still there);
  // the panel log records each once.
  Json stores_set_aside();
  // Answers with a page of the panel (the notice about a pending set-aside settings file first in
  // its body). `owner`: the browser logged in to the panel's account before, the only proof of the
  // owner while the settings file, which holds the account, cannot be read.
  void send_page(httplib::Response& res, const std::string& html, bool owner = false);
  // Stores a new recovery code's hash for the account `username` (only that member of the stored
  // settings), then writes the recovery file. False when the account is no longer stored or either
  // write fails.
  [[nodiscard]] bool rotate_recovery_code(const std::string& username);
  // The one check of whoever changes what guards the account (the security question, the password,
  // a factory reset that deletes the account): the body's `current_password` is the current
  // password or the recovery code, counted with the logins. Answers the refusal itself and gives
  // nothing then.
  [[nodiscard]] std::optional<CurrentProof> prove_current(const Json& body, httplib::Response& res);

  Json health() const;
  void sample_cpu_loop();

  PanelOptions options;
  std::filesystem::path config_file;
  std::filesystem::path cookie_file;
  std::filesystem::path secret_key_file;
  std::filesystem::path sessions_file;
  std::string app_version;
  std::chrono::steady_clock::time_point started;
  std::string secret;
  PanelLog log;
  SessionStore sessions;
  std::filesystem::path recovery_file;
  AttemptLimiter resets;
  // Every proof of the panel's password: logins and the changes of what guards the account.
  AttemptLimiter logins;
  PanelServer server;
  int port = 0;
  std::set<std::string> allowed_hosts;  // "name:port", lower case

  std::mutex set_aside_log_mutex;
  std::string set_aside_logged;  // the name of the set-aside copy the log has told about

  std::mutex stores_logged_mutex;
  std::set<std::string> stores_logged;  // the set-aside copies the log has told about

  std::mutex metrics_mutex;
  std::deque<Json> metrics_history;

  // The processor use of this process, sampled by a thread of its own, so a health answer never
  // waits for a measurement.
  std::atomic<double> cpu_percent{0.0};
  std::mutex sampler_mutex;
  std::condition_variable sampler_cv;
  bool sampler_stop = false;
  std::thread sampler;

  // The bot, monitor and standby children, the gate that a restore or a reset closes to every job
  // while it holds the agent lock, and the job table.
  PanelChildren children;
  JobGate job_gate;
  TaskTable tasks;

  // The QR login and the site account; made with the routes, gone before the children.
  std::unique_ptr<SiteAccount> site_account;

  // The backfill of subtitle time axes; made with the routes, gone before the children and the log
  // that its run uses.
  std::unique_ptr<TimelineBackfill> timeline_backfill;

  // The speech-recognition model job; made with the routes.
  std::unique_ptr<AsrDownloads> asr_downloads;
  // The model folder, its usage, the installed engines and the job, as the model view shows them.
  Json asr_status_payload();

  // The queued actions that the panel runs while no agent does; made with the routes, gone before
  // the task table and the children it uses.
  std::unique_ptr<PanelActionRunner> action_runner;
  // Follows the approved texts while this panel holds its port; made by bind, gone first.
  std::unique_ptr<ReviewFollower> review_follower;

  // At most one factory reset waits for its token; read and replaced under the lock.
  std::mutex reset_mutex;
  std::optional<PendingFactoryReset> pending_reset;

  // The tutor's model calls, which may outlast the request that asked.
  WorkerThreads tutor_workers;

  // The jobs of the video tools; after the log, so they are gone (quiet) before it.
  BackgroundJobs background_jobs{[this](std::string_view message) { log.log_line(message); }, &job_gate};

  // The vector index's notices go to the log while the panel lives; made with the routes.
  std::optional<corvane_bot::IndexReporting> index_notices;
};

// The agent's mood and energy as the dashboard and the mood view both show them: {"mood": the
// current mood of mood_state.json (`current`, older files `mood`), else the configured default
// mood, else "平静"; "agent_running": whether an agent runs (`agent_pid` its process id);
// "energy": the energy that agent wrote to its runtime state, null when none runs or it has not
// written it yet (the state then holds an earlier run's)}.
Json current_mood(const std::filesystem::path& data_dir, const Json& cfg, std::optional<long long> agent_pid);

void send_json(httplib::Response& res, const Json& body, int status = 200);
// The body as a JSON object (an empty body: an empty object); throws BadRequest when it does not
// parse, and gives an empty object for any other JSON value.
Json json_body(const httplib::Request& req);
// The body as a JSON object; anything else (also a body that does not parse) is an empty object.
Json lenient_json_body(const httplib::Request& req);
// A member of a body as text: strings as they are, other non-null values as their JSON text.
std::string body_text(const Json& body, const char* key);
// The same without blanks at either end.
std::string trimmed_body_text(const Json& body, const char* key);
// The status of a failure that a route caught whole, whatever it was: 400 only when the request is
// at fault (a body that is no JSON object, a value the program's checks refuse: BadRequest,
// std::invalid_argument); 502 when the site failed or refused (the site client's errors, a failed
// transport); 500 for any other failure, the panel's own.
int caught_failure_status(const std::exception& e);
// Answers {"ok": false, "message": message} with `status`.
void send_refusal(httplib::Response& res, int status, const std::string& message);
// An integer as Python's int() takes it: a JSON number (truncated), a boolean or a text of an
// integer; nothing otherwise.
std::optional<long long> as_integer(const Json& v);
// The comment mode the settings `cfg` hold ("real" when they name none).
std::string comment_mode_of(const Json& cfg);
// The embedded resource under web_panel/data/ (throws std::runtime_error when missing).
std::string panel_resource(std::string_view name);

// ---- saves of the settings file ----

// Whether a route saves back values that a page read (then the request names the version it read).
enum class Versioned { kRequired, kNo };
// Applies `change` to the settings file as it is stored now (core::update_config). With kRequired
// the request carries the ETag of the read it saves back as If-Match: without one it is answered
// 428, after a change elsewhere 412 ("设置已在别处更改，请刷新后再保存"). Every refused save is
// answered here (also 409 for a settings file that cannot be read, 400 for a value that cannot
// work, 500 with `failure` for a failed write) and gives nothing; a save sets the answer's ETag to the
// new version and is returned for the route's own answer. `file`: the settings file.
std::optional<core::ConfigSave> save_stored_settings(const httplib::Request& req, httplib::Response& res,
                                                     const std::function<bool(Json& cfg)>& change, Versioned versioned,
                                                     const std::string& failure = "配置保存失败",
                                                     const std::filesystem::path& file = core::CONFIG_FILE());
// The ETag of a settings version.
void set_settings_version(httplib::Response& res, const std::string& version);

// Why a save from an older read is refused (status 412).
inline constexpr const char* STALE_SETTINGS_MESSAGE = "设置已在别处更改，请刷新后再保存";
// The version the request names as If-Match; nothing after answering 428 when it names none.
std::optional<std::string> required_version(const httplib::Request& req, httplib::Response& res);

// The version of a settings document kept in a file of its own: the SHA-256 of its compact JSON
// (empty for none).
std::string document_version(const Json& doc);

// A settings file that a mode keeps of its own (the monitor's, standby's) follows the same rule: its
// version is that of the document it holds...
std::string settings_file_version(const std::filesystem::path& file);
// ...and `change` edits that document (null when there is none) under the file's lock, as the
// mode's own saves take it; with `expected_version`, a document of another version is left alone.
struct SettingsFileSave {
  enum class Status { kSaved, kStale, kFailed };
  Status status = Status::kFailed;
  Json stored;          // the document as stored afterwards
  std::string version;  // its version
};
SettingsFileSave update_settings_file(const std::filesystem::path& file, const std::function<void(Json& stored)>& change,
                                      const std::optional<std::string>& expected_version);
// The same for a route: refusals are answered as by save_stored_settings (428, 412; a file that
// cannot be read or written: `failure` with `failure_status`); a save sets the answer's ETag and
// gives the stored document.
std::optional<Json> save_settings_file(const httplib::Request& req, httplib::Response& res,
                                       const std::filesystem::path& file, const std::function<void(Json& stored)>& change,
                                       Versioned versioned, const std::string& failure, int failure_status);
// `message` followed by the values that a save fitted into their ranges.
std::string with_fitted_values(std::string message, const core::ConfigSave& saved);

}  // namespace mirawen::web_panel

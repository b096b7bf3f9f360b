#pragma once
// The standby mode's settings file `standby_config.json` and statistics file `standby_stats.json`
// in the Data folder, as the web panel and the console read and write them.

#include "brain/outbox.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::vidkit {
struct HttpRequest;
struct HttpResponse;
}  // namespace mirawen::vidkit

namespace mirawen::brain {

inline constexpr std::string_view STANDBY_CONFIG_FILE_NAME = "standby_config.json";
inline constexpr std::string_view STANDBY_STATS_FILE_NAME = "standby_stats.json";

// A fresh copy of the built-in settings.
Json DEFAULT_STANDBY_CONFIG();

// `standby_config.json` when it holds an object (taken as stored); else the non-empty `standby`
// section of `config.json`; else the built-in settings. Without a folder: the process's Data folder.
Json load_standby_config();
Json load_standby_config(const std::filesystem::path& data_dir);

// Writes the settings (indent 2, the folder created) under the store kit's lock, which every writer
// of the file takes; false on any failure.
[[nodiscard]] bool save_standby_config(const Json& cfg);
[[nodiscard]] bool save_standby_config(const Json& cfg, const std::filesystem::path& data_dir);

// Read-change-write of the settings under that lock: `change` edits the settings as
// load_standby_config gives them for the file as it is now, and they are written whole, so a change
// saved elsewhere meanwhile stays. The settings as stored; nothing when the file could not be read
// or written.
std::optional<Json> update_standby_config(const std::function<void(Json& cfg)>& change,
                                          const std::filesystem::path& data_dir);

// Removes the settings file under that lock (a missing file counts as removed).
utils::Outcome remove_standby_config(const std::filesystem::path& data_dir);

// The numbers of the settings that the console and the panel let the user set: whole numbers
// within the ranges of the settings' range table (section "standby").
inline constexpr std::array<std::string_view, 4> STANDBY_NUMBER_KEYS{"comment_check_interval", "max_replies_per_check",
                                                                     "reply_cooldown_seconds", "summary_max_length"};
// Checks the table's numbers that the settings request `settings` holds: each becomes the whole
// number it holds (also one sent as text); the refusals name the field and its range.
std::vector<std::string> check_standby_numbers(Json& settings);

// The stored statistics when the file can be read, else the initial ones.
Json load_stats();
Json load_stats(const std::filesystem::path& data_dir);

// The requests already seen, kept beside the statistics so that a restart does not look at them
// again (the newest STANDBY_STATE_LIMIT). Whether a request was answered is kept with its comment
// in the work-item record, which the agent's and the monitor's comment channels share.
inline constexpr std::string_view STANDBY_STATE_FILE_NAME = "standby_state.json";
inline constexpr std::size_t STANDBY_STATE_LIMIT = 1000;

// Writes the statistics (indent 2, atomically); failures are ignored.
void save_stats(const Json& stats);
void save_stats(const Json& stats, const std::filesystem::path& data_dir);

struct StandbyMention {
  std::string id;
  std::string rpid;  // the mentioning comment, found as the agent's @ check finds it
  std::string root;  // its thread's top-level comment when it is a reply itself, else empty
  std::int64_t aid = 0;
  std::string bvid;
  std::string content;
  std::string uname = "未知用户";
  std::int64_t mid = 0;
  std::int64_t ctime = 0;
};

struct StandbyComment {
  std::string rpid;
  std::string oid;
  std::string content;
  std::int64_t mid = 0;
  std::string uname;
  std::int64_t ctime = 0;
};

struct StandbyVideoInfo {
  std::string title;
  std::string author;
  std::string bvid;
  std::string url;
  std::string desc;
  std::int64_t duration = 0;
  std::int64_t view = 0, like = 0, coin = 0, favorite = 0, danmaku = 0;
};

struct StandbyTrigger {
  bool triggered = false;
  std::string target;  // a BV id, or "auto": the video the comment sits under
  std::string keyword;
};

// Answers requests for a video summary made in comments that @-mention a name and hold a trigger
// word. It talks to the site and the model service on its own. The comment of each request is
// claimed in the work-item record before it is answered, as the agent's channels claim theirs.
class StandbyBot {
 public:
  // Reads the settings, the statistics, the state, the cookie file and config.json of the Data folder.
  StandbyBot();
  ~StandbyBot();

  // Polls until stop() (or, with `polls` above 0, that many times, without a wait after the
  // last); cancelling it ends the wait between polls. The site ends it too: a login it no longer
  // takes (confirmed by one check) or a rate limit that does not lift for half an hour; each says
  // one line on standard error.
  awaitable<void> run(int polls = 0);
  void stop() { running_ = false; }
  bool running() const { return running_; }
  // The last run ended because of the site (an expired login, an unbroken rate limit).
  bool ended_by_site() const { return ended_by_site_; }

  // One pass of each mode.
  awaitable<void> _process_notifications();
  awaitable<void> _process_own_videos();

  StandbyTrigger _check_at_trigger(std::string_view text) const;

  const std::string& api_key() const { return api_key_; }
  // Whether the cookie file holds a session cookie to answer with.
  bool has_login() const;
  const Json& stats() const;
  const Json& config() const;

  awaitable<std::vector<StandbyMention>> _get_at_notifications(int page = 1);
  awaitable<std::vector<Json>> _get_my_videos();
  awaitable<std::vector<StandbyComment>> _get_comments_for_video(std::string bvid, int page = 1);
  awaitable<std::optional<StandbyVideoInfo>> _get_video_info(std::string bvid);
  awaitable<std::string> _get_subtitles(std::string bvid);
  awaitable<std::string> _aid_to_bvid(std::int64_t aid);
  awaitable<std::string> _bvid_to_oid(std::string bvid);
  // `incoming` is the comment answered: the reply passes the safety review against it. Posted at
  // `place` under the held claim of that comment, which the outcome ends.
  awaitable<utils::Outcome> _post_comment(std::string video, ReplyPlace place, std::string text, std::string incoming,
                                          Held& held);
  awaitable<std::string> _generate_summary(const StandbyVideoInfo& info, std::string subtitles);
  awaitable<std::string> _ai_chat(std::string prompt, std::optional<std::string> system = std::nullopt);

  // Test seam: around each post (work_items.hpp).
  SendHook send_hook;

 private:
  awaitable<Json> get_json(std::string path, Json params);
  awaitable<Json> get_json_at(std::string url, Json params);
  // One request to the site under the process's login watch; a rate-limit answer starts the
  // process-wide pause.
  awaitable<vidkit::HttpResponse> site_call(vidkit::HttpRequest request);
  // One poll: the login check every 5 minutes, then the pass of the mode; its failures are counted.
  awaitable<void> _poll(bool notification);
  struct Taken {
    std::unique_ptr<Held> held;  // null: not to be answered now
    bool done = false;           // needs no further look: answered or given up by any channel
  };
  // The request's comment (`rpid` under `video`, in the thread of `root`, empty for a top-level
  // one) claimed through the outbox, a reply left sending there settled first.
  awaitable<Taken> _take_request(std::string rpid, std::string root, std::string video);
  Outbox& outbox();
  // The aid of a video given by aid or BV id (the BV id unchanged when the look-up fails).
  awaitable<std::string> _video_oid(std::string video);
  awaitable<void> _handle_at_trigger_v2(StandbyMention& mention, std::string target, Held& held);
  awaitable<void> _handle_at_trigger_legacy(const StandbyComment& comment, std::string target,
                                            const std::string& own_bvid, Held& held);
  bool remembered(const std::string& key) const { return processed_comments_.contains(key); }
  void remember(const std::string& key);
  void save_state();
  void count(const char* key);

  std::filesystem::path data_dir_;
  std::unique_ptr<WorkItems> items_;
  std::unique_ptr<Outbox> outbox_;
  struct Docs;  // the settings, the statistics and the cookie file (null when missing or unreadable)
  std::unique_ptr<Docs> docs_;
  std::string api_key_, base_url_, model_;
  std::int64_t my_mid_ = 0;
  std::set<std::string> processed_comments_;
  std::deque<std::string> processed_order_;
  bool state_dirty_ = false;
  bool running_ = false;
  bool ended_by_site_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_login_check_;
};

// The bot lock for standby, which never runs beside the agent or the monitor: true when this process
// holds it (taken now or already held); false after the refusal line on standard error.
[[nodiscard]] bool take_standby_lock();

// The process entry of the `--standby` role: 0 once a run has ended by a stop; 1, with the reason
// on standard error, when it could not run (lock held, no model key, no login), the site ended it
// (an expired login, an unbroken rate limit) or it ended on a failure. The lock is released at the end.
int standby_main();

}  // namespace mirawen::brain

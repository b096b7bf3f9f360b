#pragma once
// The monitor mode (`--monitor`): a listening-only loop over the account's comments, @-mentions
// and private messages, under its settings file and the bot lock. The same object answers the
// agent's @ checks (a monitor that is never started): `_check_mentions` reads the first page of @
// notifications, answers new ones from the video's facts through the comment manager, and keeps
// the notices it handled in `monitor_at_state.json`, shared by both modes. The comment a notice
// points at is claimed in the work-item record first (brain/work_items.hpp), so the comment pass of
// this or another process never answers it as well; its attempts are counted there.

#include "brain/conversations.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::api {
class BiliClient;
}

namespace mirawen::brain {

class WorkItems;

inline constexpr std::string_view MONITOR_AT_STATE_FILE_NAME = "monitor_at_state.json";
inline constexpr std::size_t MONITOR_AT_STATE_LIMIT = 1000;

class MonitorBotImpl final : public MonitorBot {
 public:
  MonitorBotImpl();
  ~MonitorBotImpl() override;

  // ---- the agent's use
  void attach_agent(const Json& monitor_config, api::BiliClient& bili, std::int64_t uid,
                    std::shared_ptr<CommentInteractionManager> comment_mgr,
                    std::shared_ptr<PrivateMessageManager> private_message_mgr) override;
  awaitable<int> _check_mentions() override;

  // ---- the @ handler's steps
  static Json _at_items(const Json& answer);
  // A `MentionNotice`: a map of id, content, uri, bvid, aid (absent when unknown), comment_id, user,
  // user_id, root_id (absent when unknown), business, route_source, legacy_comment_id, source_id.
  static Json _at_notification(const Json& item);
  void _requeue_source_routing_corrections(const Json& notices);
  // The reply text (empty: the model said nothing, no reply); nothing when the model could not be
  // reached, which is a failed attempt of the notice.
  awaitable<std::optional<std::string>> _generate_at_reply(Json notice);
  awaitable<utils::Outcome> _maybe_like_at_comment(Json target);
  // One new notice: its comment claimed, the reply generated and sent; ok when the notice counts
  // as handled (answered, not to be answered, or given up).
  awaitable<utils::Outcome> _answer_mention(Json notice, bool auto_reply);
  void _mark_at_processed(const std::string& id);
  void _save_at_state();
  bool is_at_processed(const std::string& id) const { return processed_at_set_.contains(id); }
  // The failed attempts of the notice's comment (before the notice was met: those an earlier
  // version kept for the notice itself).
  int at_attempts(const std::string& id) const;

  // ---- the monitor mode
  // Login from the cookie file and the managers; failed after its error line.
  awaitable<utils::Outcome> initialize();
  // The whole mode: lock, start, loop until stop() or cancellation, then save and release.
  // Failed when the lock or the start failed, the loop ended on an error, the site's login expired
  // or its rate limit did not lift for half an hour (each said on standard error).
  awaitable<utils::Outcome> run();
  void stop();
  // One tick of the loop: the settings re-read and the due channels checked.
  awaitable<void> _tick();
  awaitable<int> _check_comments();
  awaitable<int> _check_messages();
  awaitable<int> _check_comment_channels();
  void _back_off_after_rate_limit(const std::string& channel, std::string_view error);
  bool _is_paused(const std::string& channel) const;
  void _save_stats() const;
  Json get_status() const;

  const Json& cfg() const;
  const Json& stats() const;
  bool running() const { return running_; }
  std::int64_t uid() const { return uid_; }

  // Test seams: the monotonic clock (seconds) and the like dice (a number in [0, 1)).
  std::function<double()> monotonic;
  std::function<double()> dice;

  // Start times (monotonic seconds) of the last check of each channel.
  std::optional<double> _last_comment_check, _last_msg_check, _last_at_check;

 private:
  void load_at_state();
  void bump(const char* counter, std::int64_t by = 1);
  void _give_up_mention(const Json& notice, const std::string& id);
  // The failed attempts an earlier version kept for the notice in the state file.
  int earlier_at_attempts(const std::string& id) const;

  struct Docs;  // cfg, stats
  std::unique_ptr<Docs> docs_;
  std::filesystem::path data_dir_;
  std::unique_ptr<WorkItems> items_;
  std::map<std::string, std::string> notice_items_;  // notice id -> its comment's work item
  api::BiliClient* bili_ = nullptr;
  std::unique_ptr<api::BiliClient> own_bili_;
  std::int64_t uid_ = 0;
  std::shared_ptr<CommentInteractionManager> comment_mgr_;
  std::shared_ptr<PrivateMessageManager> private_msg_mgr_;
  bool running_ = false;
  std::optional<std::chrono::system_clock::time_point> start_time_;
  std::optional<double> start_mono_;
  std::map<std::string, double> rate_limit_until_;

  std::deque<std::string> processed_at_ids_;
  std::set<std::string> processed_at_set_;
  std::vector<std::pair<std::string, int>> at_attempts_;  // an earlier version's, in insertion order
  std::deque<std::string> source_routing_migrated_ids_;
  bool has_at_baseline_ = false;
};

// The bot lock for a monitor: true when this process holds it (taken now or already held); false
// after the refusal line on standard error.
[[nodiscard]] bool take_monitor_lock();

// The process-wide monitor, built on first use, and whether it runs.
MonitorBotImpl& get_monitor();
bool is_monitor_running();

// A new monitor, built once the lock is held (building it reads its files) and run to its end on the
// calling coroutine; the value of `run`, failed when the lock was refused.
awaitable<utils::Outcome> monitor_async_main();

// The console's monitor menu, on standard input and output.
void configure_monitor_cli();

// The process entry of the `--monitor` role: 0 once a run has ended by a stop; 1, with the reason on
// standard error, when it could not start (no login, lock held), the site ended it (an expired login,
// an unbroken rate limit) or it ended on a failure.
int monitor_main();

// Makes the agent's @ checks use this handler (set_mention_watcher_factory).
void install_mention_watcher_factory();

}  // namespace mirawen::brain

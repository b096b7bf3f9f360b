#pragma once
// The comment manager: finds new comments under the account's newest videos and new replies to
// its comments (the reply notifications), answers them under persona and mood with a read-only tool
// plan, likes or leaves them, and keeps the comment log `comment_log.json` (the processed set, every
// interaction, the per-user reply pacing, one conversation memory per thread, and for each video the
// newest comment up to which a pass took up or passed over every one). The agent and the monitor
// mode share the log, so a comment is handled at most once across runs and modes. While a
// comment is being handled its state lives in the work-item record (brain/work_items.hpp), which
// every channel and process claims through: the pass answers, likes or leaves only what it holds.

#include "brain/conversations.hpp"
#include "brain/outbox.hpp"
#include "brain/reply_lookup.hpp"
#include "brain/work_items.hpp"
#include "core/globals.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::persona {
class PersonaManager;
class MoodManager;
class UserProfileManager;
class PrivateContextDB;
}  // namespace mirawen::persona

namespace mirawen::security {
class ReplySafetyGuard;
}

namespace mirawen::brain {

inline constexpr std::size_t COMMENT_THREAD_MAX_TURNS = 1000;

// A site error's text fit for a log line: white space collapsed, the site's HTML block pages
// replaced by fixed texts, else cut to `limit` characters.
std::string _safe_platform_error(std::string_view error, std::size_t limit = 240);
// The site's security block (HTTP 412).
bool _is_bili_risk_control(std::string_view error);
// The chance of liking a continued conversation after replying to it (0..1), read at each use.
double _reply_comment_like_probability();

// What a test fixes of a manager.
struct CommentManagerSeams {
  std::optional<std::uint64_t> seed;        // nullopt: the system's entropy
  std::function<double()> monotonic_clock;  // seconds; null: the steady clock
};

class CommentManager final : public CommentInteractionManager {
 public:
  // Makes no site or model request. `uid` 0: each intake asks the site for the account's id.
  CommentManager(vidkit::Credential credential, std::int64_t uid, std::int64_t since_ts = 0,
                 CommentManagerSeams seams = {});
  ~CommentManager() override;

  // ---- intake --------------------------------------------------------------------------------
  // New top-level comments under the account's 5 newest videos and new reply notifications, each
  // id once (the notification's form first). Never throws.
  awaitable<std::vector<Json>> get_new_comments(api::BiliClient& bili);
  // The reply notifications not yet processed; the first call on a fresh log only takes the
  // baseline and returns nothing.
  awaitable<std::vector<Json>> _get_new_reply_notifications();
  // One reply notification as a comment record; nothing for a notification of another kind.
  static std::optional<Json> _reply_notification_to_comment(const Json& notification);

  // ---- replies -------------------------------------------------------------------------------
  awaitable<int> process_new_comments(api::BiliClient& bili) override;
  // `max_replies` absent: the start-time limit; `auto_reply` false writes drafts instead of sending.
  awaitable<int> process_new_comments(api::BiliClient& bili, std::optional<std::int64_t> max_replies,
                                      std::optional<bool> auto_reply);
  awaitable<Taken> take_comment(Json comment, std::string channel, ClaimOptions options) override;
  awaitable<CommentReplyResult> reply_to_comment(api::BiliClient& bili, Json comment, std::string text, Held& held,
                                                 bool is_at_mention = false) override;
  awaitable<utils::Outcome> like_comment(api::BiliClient& bili, Json comment) override;
  // The read-only evidence plan of one comment (the eight keys, in order).
  static Json _comment_tool_plan(const Json& comment);
  // (plan, results); both empty maps when the tools are switched off.
  awaitable<std::pair<Json, Json>> _run_comment_tools(Json comment);

  // ---- the comment log -----------------------------------------------------------------------
  // Handled in the log, or closed in the work-item record.
  bool _is_comment_processed(const Json& comment_id) const override;
  void _mark_comment_processed(const Json& comment_id) override;
  bool _is_comment_answered(const Json& comment_id) const override;
  void record_comment_turn(const Json& comment, const std::string& role, const std::string& content,
                           const std::optional<std::string>& message_id = std::nullopt);
  std::string comment_conversation_prompt(const Json& comment, int max_turns = 16) const;
  std::pair<bool, std::string> _should_reply_user(const Json& user_id, std::string_view content = "") override;
  void _mark_user_replied(const Json& user_id) override;
  void log_interaction(const Json& comment_id, const std::string& action, const std::string& content,
                       const std::string& target_user) override;
  void log_blocked_reply(const Json& comment_id, const std::string& incoming, const std::string& outgoing,
                         const std::string& reason, const std::vector<std::string>& hits,
                         const std::string& target_user) override;
  services::BiliToolbox& toolbox() override { return *toolbox_; }
  std::int64_t reply_model_failures() const override { return reply_model_failures_; }

  // The log as it is kept in memory (the processed set is written into it at each save).
  const Json& comment_log() const { return *comment_log_; }

  vidkit::Credential credential;
  std::int64_t uid;
  std::int64_t since_ts;
  std::set<std::string> processed_comments;
  std::optional<std::string> last_check_time;  // local ISO time at which the last pass ended
  // The last failed reply (reason empty when none); each reply also returns its own outcome, which
  // is what a caller should read while the comment pass and the @ check share the manager.
  CommentReplyResult last_reply_failure;
  // Test seam: around each post (work_items.hpp).
  SendHook send_hook;

 private:
  void _save_comment_log();
  awaitable<Json> _api_with_retry(std::function<awaitable<Json>()> call, std::string name, int max_attempts = 5);
  // One comment of a pass, claimed first in the work-item record; ok when it counts as handled.
  awaitable<utils::Outcome> handle_comment(api::BiliClient& bili, const Json& comment, bool auto_reply);
  // What the pass does for a comment it holds; every path ends the claim with its outcome.
  awaitable<utils::Outcome> act_on_comment(api::BiliClient& bili, const Json& comment, Held& held,
                                           const ItemView& item, bool auto_reply);
  // The held comment was not done (`what` went wrong): it stays new for a later pass, of this run
  // or the next, and is given up (marked processed) at its third failed attempt.
  void note_failed_attempt(Held& held, const Json& comment_id, const std::string& user, const std::string& what,
                           const std::string& reason);
  // The comment's end as decided: closed in the record as `outcome`, processed in the log.
  void close_handled(Held& held, const Json& comment_id, const std::string& outcome);
  Outbox& outbox();
  // Tried and not closed: a later run takes it up past its start point. Also the attempts an
  // earlier version kept in the log (`pending_comments`).
  bool _is_pending(const Json& comment_id) const;
  // Whether a comment under the video `aid` (`rpid`, created at `ctime` by the site's clock) lies
  // before a pass's start point: at or before the newest comment of the video up to which an earlier
  // pass took up every one (the start point itself where none is stored yet).
  bool before_start(std::int64_t aid, std::int64_t rpid, std::int64_t ctime) const;
  // Stores, for each video this pass met, the newest comment up to which every one was taken up or
  // passed over for good.
  void store_newest_seen();
  EarlierAttempts earlier_attempts(const Json& comment_id) const;
  double monotonic_now() const;
  double uniform(double low, double high);

  core::SettingsSnapshot settings_;  // the start-time settings of the pass and the pacing
  std::unique_ptr<Json> comment_log_;
  std::unique_ptr<persona::PersonaManager> persona_mgr_;
  std::unique_ptr<persona::MoodManager> mood_mgr_;
  std::unique_ptr<persona::UserProfileManager> user_profile_mgr_;
  std::unique_ptr<persona::PrivateContextDB> social_context_;
  std::unique_ptr<services::BiliToolbox> toolbox_;
  std::unique_ptr<security::ReplySafetyGuard> safety_guard_;
  std::unique_ptr<WorkItems> items_;
  std::unique_ptr<Outbox> outbox_;
  double comment_risk_control_until_ = 0;
  std::set<std::string> answered_comments_;    // ids of the log's posted and simulated replies
  // The comments of each video's first page that the intake met in this pass (by aid): the rpid, and
  // whether it passed the comment over for good (the account's own, before the start, handled).
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, bool>>> met_;
  std::int64_t reply_model_failures_ = 0;
  std::mt19937_64 dice_;
  std::function<double()> monotonic_clock_;
};

// Makes login build a CommentManager (set_comment_manager_factory).
void install_comment_manager_factory();

}  // namespace mirawen::brain

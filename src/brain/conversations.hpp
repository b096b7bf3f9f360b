#pragma once
// The conversation managers as the agent's checks see them: the comment manager, the
// private-message manager and the @-mention watcher (a monitor that is never started). Their own
// concerns provide the real ones and install a factory here; until a factory is installed, login
// builds no manager and no watcher, and every check that needs one reports 0.

#include "api/client.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::services {
class BiliToolbox;
}

namespace mirawen::brain {

struct ClaimOptions;  // brain/work_items.hpp
class Held;           // brain/outbox.hpp
struct PostOutcome;
struct Taken;

// The outcome of one comment reply: whether it went out (or was simulated), and otherwise why.
struct [[nodiscard]] CommentReplyResult {
  bool sent = false;
  // Refused before any post (the gate is closed, the safety review said no, the comment lacks its
  // ids): the caller's claim is still held.
  bool blocked = false;
  std::string reason;     // not sent: why, in the user's words
  bool terminal = false;  // the target comment is gone: no later try can answer it
  explicit operator bool() const { return sent; }
};

// The comment side of the account. Comments are maps in the form the intake gives them
// (`IncomingComment`: id, aid, bvid, content, user, user_id, ...); ids may be numbers or texts.
class CommentInteractionManager {
 public:
  virtual ~CommentInteractionManager() = default;
  // One comment pass; how many comments it counted as handled.
  virtual awaitable<int> process_new_comments(api::BiliClient& bili) = 0;

  // Claims the comment for `channel` through the outbox: one whose reply was left sending is looked
  // for in its thread first (a reply found is written to the comment log). Never throws.
  virtual awaitable<Taken> take_comment(Json comment, std::string channel, ClaimOptions options) = 0;
  // Every reply of the account under a comment leaves here (the gate, the safety review, the AI
  // marker, then simulated, or posted through the outbox under the caller's claim, which the post
  // ends). Never throws.
  virtual awaitable<CommentReplyResult> reply_to_comment(api::BiliClient& bili, Json comment, std::string text,
                                                         Held& held, bool is_at_mention = false) = 0;
  // Whether the like went out (failed with the reason). Never throws.
  virtual awaitable<utils::Outcome> like_comment(api::BiliClient& bili, Json comment) = 0;

  // The processed set of the comment log: a comment is handled at most once across runs and modes.
  virtual bool _is_comment_processed(const Json& comment_id) const = 0;
  virtual void _mark_comment_processed(const Json& comment_id) = 0;
  // Whether the account answered the comment (a reply posted or simulated): liking or leaving a
  // comment does not answer whoever @-mentioned the account in it.
  virtual bool _is_comment_answered(const Json& comment_id) const = 0;

  // The per-user reply pacing: (allowed, reason), and its stamp after a reply.
  virtual std::pair<bool, std::string> _should_reply_user(const Json& user_id, std::string_view content = "") = 0;
  virtual void _mark_user_replied(const Json& user_id) = 0;

  // The interaction history of the comment log (actions "reply", "reply_simulated", "reply_draft",
  // "like"; "blocked_reply" through log_blocked_reply).
  virtual void log_interaction(const Json& comment_id, const std::string& action, const std::string& content,
                               const std::string& target_user) = 0;
  virtual void log_blocked_reply(const Json& comment_id, const std::string& incoming, const std::string& outgoing,
                                 const std::string& reason, const std::vector<std::string>& hits,
                                 const std::string& target_user) = 0;

  // The read-only tool box of the manager's account.
  virtual services::BiliToolbox& toolbox() = 0;

  // Replies not written so far because the model could not be reached; each such comment stays
  // new for a later pass, until its third failed attempt.
  virtual std::int64_t reply_model_failures() const { return 0; }
};

class PrivateMessageManager {
 public:
  virtual ~PrivateMessageManager() = default;
  // One private-message pass; how many messages it handled. Without a limit or a switch the
  // configured `private_message.max_replies_per_check` and `private_message.auto_reply` apply.
  // A failure to read the conversation list passes to the caller.
  virtual awaitable<int> process_new_messages(std::optional<int> max_replies = std::nullopt,
                                              std::optional<bool> auto_reply = std::nullopt) = 0;
  // The active chat's partner {uid, name, timestamp, raw}: the newest conversation partner without
  // stored conversation and not answered within the private-reply cool-down; nothing when none (and
  // from a manager that cannot look).
  virtual awaitable<std::optional<Json>> get_chat_target();
  // Sends one private message to `receiver_id` once for the work item `key` (WorkItems::post_key),
  // through the outbox, or proposes it to the approval inbox when private replies need approval
  // (not sent, PostOutcome::How::kQueued). `audit_payload` travels into an approval row; `remember`
  // keeps a sent message in the conversation memory; `again`: the user sends it again on purpose.
  // A manager that cannot send throws.
  virtual awaitable<PostOutcome> send_once(std::string key, std::int64_t receiver_id, std::string text,
                                           Json audit_payload, bool remember, bool again = false);

  // Replies not written so far because the model could not be reached; each such message stays
  // new for a later check, until its third failed attempt.
  virtual std::int64_t reply_model_failures() const { return 0; }
};

class MonitorBot {
 public:
  virtual ~MonitorBot() = default;
  // Before each use by the agent: the monitor settings just loaded and the agent's connections.
  virtual void attach_agent(const Json& monitor_config, api::BiliClient& bili, std::int64_t uid,
                            std::shared_ptr<CommentInteractionManager> comment_mgr,
                            std::shared_ptr<PrivateMessageManager> private_message_mgr) = 0;
  // One complete @-mention pass; how many notifications it counted as handled. Never throws.
  virtual awaitable<int> _check_mentions() = 0;
};

// The comment manager of a login: the account's credential and uid, and the time (Unix seconds)
// before which comments are ignored.
using CommentManagerFactory =
    std::function<std::shared_ptr<CommentInteractionManager>(const vidkit::Credential&, std::int64_t uid,
                                                             std::int64_t since_ts)>;
// The private-message manager of a login: also the previous run's last heartbeat as text.
using PrivateMessageManagerFactory =
    std::function<std::shared_ptr<PrivateMessageManager>(const vidkit::Credential&, std::int64_t uid,
                                                         std::int64_t since_ts, const std::string& since_at)>;
using MentionWatcherFactory = std::function<std::shared_ptr<MonitorBot>()>;

// An empty factory removes the installed one.
void set_comment_manager_factory(CommentManagerFactory factory);
void set_private_message_manager_factory(PrivateMessageManagerFactory factory);
void set_mention_watcher_factory(MentionWatcherFactory factory);

// Null while no factory is installed.
std::shared_ptr<CommentInteractionManager> make_comment_manager(const vidkit::Credential& credential, std::int64_t uid,
                                                                std::int64_t since_ts);
std::shared_ptr<PrivateMessageManager> make_private_message_manager(const vidkit::Credential& credential,
                                                                    std::int64_t uid, std::int64_t since_ts,
                                                                    const std::string& since_at);
std::shared_ptr<MonitorBot> make_mention_watcher();

}  // namespace mirawen::brain

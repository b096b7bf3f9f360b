#pragma once
// The conversation managers as the agent's checks see them: the comment manager, the
// private-message manager and the @-mention watcher (a monitor that is never started). Their own
// concerns provide the real ones and install a factory here; until a factory is installed, login
// builds no manager and no watcher, and every check that needs one reports 0.

#include "api/client.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirawen::brain {

class CommentInteractionManager {
 public:
  virtual ~CommentInteractionManager() = default;
  // One comment pass; how many comments it counted as handled.
  virtual awaitable<int> process_new_comments(api::BiliClient& bili) = 0;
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
  // stored conversation and not answered within the private-reply cool-down; nothing when none.
  virtual awaitable<std::optional<Json>> get_chat_target() = 0;
  // Sends one private message with the AI marker ensured, or files it in the approval inbox when
  // `private_reply` needs review: the platform's result map, {queued true, message} for a
  // proposal, {sent false, code, message} for a refusal. `audit_payload` (a map or null) goes into
  // the proposal; `remember` stores the sent text in the conversation memory. Site errors pass.
  virtual awaitable<Json> send_reply(std::int64_t receiver_id, std::string text, Json audit_payload,
                                     bool remember) = 0;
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

#pragma once
// The account's private messages: reading new ones (the last message of each conversation, newer
// than the previous run and the recent window), claiming each across processes with an exclusive
// claim file, merging a burst of short fragments, describing an attached picture, planning the
// chat agent's tools, writing a reply in the persona's voice and sending it in up to three paced
// bubbles, or proposing each bubble to the approval inbox. private_message_log.json keeps the ids
// handled (never trimmed, so no message is answered twice) and a history of replies and blocks.
// While a message is being handled its state lives in the work-item record (brain/work_items.hpp):
// it is claimed there (so another process or channel leaves it alone), and a failed attempt keeps it
// new for a later check, also of the next run past that run's start point, until the third.
//
// `send_reply` is also how the agent's active chat and the owner share send.

#include "brain/conversations.hpp"
#include "brain/work_items.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::brain {

// The model service's key, address and brain model are all set: the settings names (their
// environment variables first), else the `api` section. The one check of the program: the console
// asks it too (its reload keeps the names and the shared document's `api` section in step).
bool is_api_configured();

class SitePrivateMessageManager : public PrivateMessageManager {
 public:
  static constexpr const char* kClaimsFolder = "private_message_claims";
  static constexpr double kClaimLifetimeSeconds = 86400;

  // Creates the claims folder and removes claims older than 24 h; reads the log once.
  SitePrivateMessageManager(vidkit::Credential credential, std::int64_t uid, std::int64_t since_ts = 0,
                            std::string previous_seen_at = "");
  ~SitePrivateMessageManager() override;

  awaitable<int> process_new_messages(std::optional<int> max_replies = std::nullopt,
                                      std::optional<bool> auto_reply = std::nullopt) override;
  awaitable<std::optional<Json>> get_chat_target() override;
  awaitable<Json> send_reply(std::int64_t receiver_id, std::string text, Json audit_payload,
                             bool remember) override;
  awaitable<PostResult> send_once(std::string key, std::int64_t receiver_id, std::string text, Json audit_payload,
                                  bool remember, bool again = false) override;

  // ---- intake
  // The new messages in the site's conversation order, each claimed by this process.
  awaitable<std::vector<Json>> get_new_messages();
  // Claims the message for this process in the work-item record: claimed, handled already (closed),
  // or held by another owner (busy; a claim file of an earlier version also holds it until it expires).
  [[nodiscard]] ClaimResult _claim_message(const std::string& msg_id, const Json& talker_id = Json());
  void _release_claim(const std::string& msg_id);
  void _mark_processed(const std::string& msg_id);
  void _mark_message_bundle_processed(const Json& record);
  void _log_blocked(const Json& record, const std::string& reply, const std::string& reason,
                    const std::vector<std::string>& hits);
  // (text, at most 2 accepted picture addresses) of one site message object.
  static std::pair<std::string, std::vector<std::string>> _message_payload(const Json& message);
  awaitable<Json> _coalesce_incoming_burst(Json record);
  awaitable<std::string> _describe_message_images(Json record);
  awaitable<Json> _sender_public_context_for_message(Json record, Json profile);

  // ---- tool planning
  awaitable<Json> plan_tools_for_message(Json record, std::string conversation);
  static Json _heuristic_tool_plan(std::string_view text, std::string_view conversation);
  static std::string _extract_possible_name(std::string_view text);
  static std::string _extract_video_query(std::string_view text);

  // ---- replies
  // The reply (bubbles separated by "<NEXT_MESSAGE>") with the AI marker ensured; empty: none.
  // Throws services::AiCallError when the model could not be reached for the reply.
  awaitable<std::string> generate_reply(Json record);
  static std::vector<std::string> _split_reply_messages(std::string_view reply, std::size_t max_messages = 3);
  std::string _safe_injection_reply();

  std::int64_t reply_model_failures() const override { return reply_model_failures_; }

  const Json& log_data() const;
  const std::set<std::string>& processed_msg_ids() const { return processed_msg_ids_; }
  const std::filesystem::path& claims_dir() const { return claims_dir_; }
  std::int64_t uid() const { return uid_; }

  // Test seam: Unix seconds of "now" for the recent window (default: the system clock).
  std::function<double()> now_seconds;
  // Test seam: around the send of a reply's first bubble (work_items.hpp).
  SendHook send_hook;

 private:
  struct State;
  void save_log();
  awaitable<void> _send_video_inspection_progress(const Json& record, const Json& plan, const std::string& conversation);
  void _remember_outbound_message(std::int64_t receiver_id, const std::string& text, const Json& audit_payload);
  // One message of a check (claimed by the intake); ok when it counts as handled.
  awaitable<utils::Outcome> handle_message(Json record, bool auto_reply);
  // `record`'s reply was not done (`why`: the model could not be reached or was too slow, the site
  // refused it, something failed): the message stays new for a later check, of this run or the
  // next, and is marked handled at its third failed attempt. `line` starts the log line.
  WorkItems::Failure _note_failed_attempt(HeldItems& held, const Json& record, const std::string& line,
                                          const std::string& why);
  // The message's end as decided: answered (something reached the talker) or handled as `outcome`
  // in the record, and processed in the log.
  void _finish(HeldItems& held, const Json& record, bool answered, const std::string& outcome);
  // Whether the account's message `text` (a reply's first bubble), sent after the message `record`
  // and after `since` (its "sending" mark), is in the conversation with the record's talker, read
  // back as far as the mark; nothing when it could not be read.
  awaitable<std::optional<bool>> _reply_on_site(Json record, std::string text, double since);
  // Settles the held message taken over in the sending state by what the site shows.
  awaitable<LeftReply> _settle_left_reply(const Json& record, HeldItems& held);
  // The log's part of a settled message (`text`: its reply's first bubble).
  void _note_settled(const Json& record, LeftReply left, const std::string& text);
  // The talker's messages whose reply was left sending, but the conversation's last one (`last_id`,
  // which its handling settles). When the talker's newer message is answered (`newer_answered`: this
  // check or another owner handles it), each is looked for in the conversation: found, it is
  // answered; not there, the reply to the newer message answers it. Otherwise nothing newer answers
  // them: they are taken for this check as one record (`name`: the talker's), whose handling looks
  // for the reply first; one whose text is no longer stored is looked for, and given up when not
  // there. Without any, the talker's messages whose try failed are taken so, to be tried again.
  awaitable<std::optional<Json>> _settle_left_sending(const Json& talker_id, const std::string& last_id,
                                                      bool newer_answered, const std::string& name);
  // The talker's messages `ids`, left sending (`sending`) or failed, claimed as one record to answer
  // (like a burst, from the texts stored when they were first taken up); nothing when none could be
  // claimed with a text.
  std::optional<Json> _take_left_open(const Json& talker_id, const std::vector<std::string>& ids, bool sending,
                                      const std::string& name);
  // Whether the message was taken up before and is still to be answered: it passes the start
  // point and the recent window.
  bool _is_pending(const std::string& msg_id) const;
  // Whether a reply to it failed before (also the attempts an earlier version kept in the log,
  // `pending_msgs`): its incoming text is stored already.
  bool _tried_before(const std::string& msg_id) const;

  vidkit::Credential credential_;
  std::int64_t uid_;
  std::int64_t since_ts_;
  std::string previous_seen_at_;
  std::filesystem::path log_file_;
  std::filesystem::path claims_dir_;
  std::set<std::string> processed_msg_ids_;
  std::int64_t reply_model_failures_ = 0;
  std::unique_ptr<WorkItems> items_;
  std::unique_ptr<State> state_;
};

// Whether the message `text` of the account `account` (any text of its when empty) is in its
// conversation with `talker`, sent at or after `after` (Unix seconds), read back as far as `since`
// (the "sending" mark); nothing when the conversation could not be read.
awaitable<std::optional<bool>> message_on_site(vidkit::Credential credential, std::int64_t account,
                                               std::int64_t talker, std::string text, double since,
                                               std::int64_t after = 0);

// Installs the factory that makes login build a SitePrivateMessageManager.
void install_private_message_manager_factory();

}  // namespace mirawen::brain

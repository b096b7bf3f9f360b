#pragma once
// The account's private messages: reading new ones (the last message of each conversation, after
// what earlier checks took up there and inside the recent window), claiming each across processes
// with an exclusive claim file, merging a burst of short fragments, describing an attached picture,
// planning the chat agent's tools, writing a reply in the persona's voice and sending it in up to
// three paced bubbles, or proposing each bubble to the approval inbox. private_message_log.json keeps
// the ids handled (never trimmed, so no message is answered twice), a history of replies and blocks,
// and for each conversation the newest message of the talker's that a check took up or passed over.
// While a message is being handled its state lives in the work-item record (brain/work_items.hpp):
// it is claimed through the outbox (so another process or channel leaves it alone), and a failed
// attempt keeps it open for a later check, also of the next run past that run's start point, until
// the third. Every text goes out through the outbox (brain/outbox.hpp), which keeps a talker's
// conversation in order; this module decides what to answer and what to say.
//
// `send_once` is also how the agent's active chat, the progress note and the owner share send.

#include "brain/conversations.hpp"
#include "brain/message_content.hpp"
#include "brain/outbox.hpp"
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
  awaitable<PostOutcome> send_once(std::string key, std::int64_t receiver_id, std::string text, Json audit_payload,
                                   bool remember, bool again = false) override;

  // ---- intake
  // The new messages in the site's conversation order, each claimed by this process; a talker's
  // earlier messages still open are taken with the newest as one record. A conversation that waits
  // for an unsettled text of the account's is left alone: nothing could be sent to it now.
  awaitable<std::vector<Json>> get_new_messages();
  // Claims the message for this process: held, closed (handled already), busy (another owner holds
  // it; a claim file of an earlier version also holds it until it expires) or pending (its reply's
  // fate is being settled). `incoming` is what the talker wrote, `seq` its place in the conversation.
  awaitable<Taken::Result> _claim_message(std::string msg_id, Json talker_id = Json(), std::int64_t seq = 0,
                                          std::string incoming = "");
  void _release_claim(const std::string& msg_id);
  void _mark_processed(const std::string& msg_id);
  void _mark_message_bundle_processed(const Json& record);
  void _log_blocked(const Json& record, const std::string& reply, const std::string& reason,
                    const std::vector<std::string>& hits);
  // The content of one site message object, read once; a message of pictures alone says so in its
  // text.
  static MessageContent _message_payload(const Json& message);
  // A short fragment waits the burst window; then the talker's messages after it, read back from the
  // conversation, are claimed: the first two join the record, the rest stay open with what the talker
  // wrote, for the next check to answer together.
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
  // Test seam: around the write of a reply's first bubble (work_items.hpp).
  SendHook send_hook;
  // Test seam: the manager's own draws (the pauses between bubbles and after a reply, its stock
  // texts) repeat from `seed`.
  void seed_for_tests(std::uint64_t seed);

 private:
  struct State;
  struct RecordClaims;
  void save_log();
  awaitable<void> _send_video_inspection_progress(const Json& record, const Json& plan, const std::string& conversation);
  void _remember_outbound_message(std::int64_t receiver_id, const std::string& text, const Json& audit_payload);
  Outbox& outbox();
  // One message of a check (claimed by the intake); ok when it counts as handled.
  awaitable<utils::Outcome> handle_message(Json record, bool auto_reply);
  // The talker's open messages (each taken once before and not answered) as one record with
  // `newest` (the conversation's last message, held already; empty when that is not the talker's):
  // every earlier one is claimed with it; without `newest` the newest of them is the record's.
  awaitable<std::optional<Json>> _take_open_messages(Json talker_id, Json newest, std::string name);
  // The record's handling failed before its reply was posted (`why`: the model could not be reached
  // or was too slow, something failed): each of its messages counts a failed try and stays open for
  // a later check, of this run or the next, until its third. `line` starts the log line.
  WorkItems::Failure _note_failed_attempt(RecordClaims& claims, const Json& record, const std::string& line,
                                          const std::string& why);
  // The record's end as decided without a reply of ours (`outcome`: blocked, no_reply, queued,
  // draft): every claim still held is handled so, and its messages are processed in the log.
  void _finish(RecordClaims& claims, const Json& record, const std::string& outcome);
  // Registers the talker's messages that the list did not show, as seen and open: those a text of
  // the account's (marked at `mark`) may have hidden, and, with `before` (the talker's last message,
  // held), the talker's earlier ones behind it. The conversation counts as read once that went
  // through; false when it could not be read.
  awaitable<bool> _read_hidden_messages(std::int64_t talker, double mark, std::int64_t before = 0);
  // Whether the message was taken up before and is still to be answered: it passes the start
  // point and the recent window.
  bool _is_pending(const std::string& msg_id) const;
  // Whether the talker's message at `seq`, stamped `ts` by the site, is not new: outside the recent
  // window, or, for a check with a start point, at or before the newest message of the conversation
  // that an earlier check took up (the start point less the clock margin where none is stored yet).
  bool is_old(std::int64_t talker, std::int64_t seq, std::int64_t ts) const;
  // Stores, for each conversation this check met, the newest message of the talker's that it took
  // up (the record knows it) or passed over for good.
  void store_newest_seen();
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

// Installs the factory that makes login build a SitePrivateMessageManager.
void install_private_message_manager_factory();

}  // namespace mirawen::brain

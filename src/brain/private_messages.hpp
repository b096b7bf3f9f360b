#pragma once
// The account's private messages: reading new ones (the last message of each conversation, newer
// than the previous run and the recent window), claiming each across processes with an exclusive
// claim file, merging a burst of short fragments, describing an attached picture, planning the
// chat agent's tools, writing a reply in the persona's voice and sending it in up to three paced
// bubbles, or proposing each bubble to the approval inbox. private_message_log.json keeps the ids
// handled (never trimmed, so no message is answered twice) and a history of replies and blocks.
//
// `send_reply` is also how the agent's active chat and the owner share send.

#include "brain/conversations.hpp"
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

  // ---- intake
  // The new messages in the site's conversation order, each claimed by this process.
  awaitable<std::vector<Json>> get_new_messages();
  [[nodiscard]] bool _claim_message(const std::string& msg_id);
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
  // A message's reply is tried this many times while the model cannot be reached, then dropped.
  static constexpr int kMaxReplyAttempts = 3;

  const Json& log_data() const;
  const std::set<std::string>& processed_msg_ids() const { return processed_msg_ids_; }
  const std::filesystem::path& claims_dir() const { return claims_dir_; }
  std::int64_t uid() const { return uid_; }

  // Test seam: Unix seconds of "now" for the recent window (default: the system clock).
  std::function<double()> now_seconds;

 private:
  struct State;
  void save_log();
  awaitable<void> _send_video_inspection_progress(const Json& record, const Json& plan, const std::string& conversation);
  void _remember_outbound_message(std::int64_t receiver_id, const std::string& text, const Json& audit_payload);
  // One message of a check; true when it counts as handled.
  awaitable<bool> handle_message(Json record, bool auto_reply);
  // The model could not be reached for `record`'s reply: it stays new (its claims released) for a
  // later check, and is marked handled at its third failed attempt.
  void _note_reply_model_failure(const Json& record, const std::string& error);
  void _release_bundle_claims(const Json& record);

  vidkit::Credential credential_;
  std::int64_t uid_;
  std::int64_t since_ts_;
  std::string previous_seen_at_;
  std::filesystem::path log_file_;
  std::filesystem::path claims_dir_;
  std::set<std::string> processed_msg_ids_;
  std::map<std::string, int> reply_attempts_;  // message id -> failed model calls, this run
  std::int64_t reply_model_failures_ = 0;
  std::unique_ptr<State> state_;
};

// Installs the factory that makes login build a SitePrivateMessageManager.
void install_private_message_manager_factory();

}  // namespace mirawen::brain

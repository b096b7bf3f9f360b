#pragma once
// The agent's concern of login, energy recovery, the conversation checks, active chat, follows, the uploader browse and bullet comments.
//
// Login from a stored cookie file sends nothing to the site; without one the console QR login runs
// (where a person can scan it) and the account is validated online. The three conversation checks
// each run behind their own interval and report how many items they handled (0 when skipped or
// failed; a failed run still counts for the interval). Only the comment check spends energy, and
// never below 0.

#include "api/client.hpp"
#include "brain/agent_record.hpp"
#include "utils/outcome.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace mirawen::brain {

class BrainSessionMixin : public virtual AgentRecord {
 public:
  // False when no person is there to scan a QR code (an unattended run without a terminal): a
  // missing or rejected login then fails at once with its line on standard error.
  bool qr_login_allowed = true;
  // The login, from the cookie file or the console QR login; failed after logging why.
  awaitable<utils::Outcome> initialize_login();
  void _init_psycho_engine();
  // Reports the view to the site's watch history, then rests (also after a failed report).
  awaitable<void> watch_and_sync_history(std::string bvid);
  // Refills energy in rounds up to the ceiling; the last round's interval is shown, not waited.
  awaitable<void> energy_recovery_session();
  awaitable<int> check_and_handle_comments();
  awaitable<int> check_and_handle_private_messages();
  awaitable<int> check_and_handle_mentions();
  // The three checks one after another, past their intervals; a forced check that finds nothing
  // puts its earlier check time back, so the regular schedule is not delayed.
  awaitable<void> check_notifications_after_video();
  // Now and then greets a recent private-message partner first, outside quiet hours and within
  // the per-run limit and cool-down; a greeting proposed for approval counts, a refused one not.
  awaitable<void> maybe_initiate_chat();
  // Writes the greeting with the model, checks it and sends it through the private-message manager.
  awaitable<void> _compose_active_chat(std::int64_t target_uid, std::string target_name, Json target);

  // ---- bullet comments: settings read from the in-memory configuration at every call
  // At most 30 bullet comments of the video, or none; `force` skips the reading chance. A read may
  // like one of them and post one of the agent's own (`title` goes to the post).
  awaitable<std::vector<api::DanmakuRecord>> maybe_read_danmaku(std::string bvid, bool force = false,
                                                                std::string title = "");
  // True when one bullet comment was liked; `cid` 0 takes the one the read remembered.
  awaitable<utils::Outcome> maybe_like_danmaku(std::string bvid, std::vector<api::DanmakuRecord> danmaku_list,
                                               std::int64_t cid = 0);
  // True when a bullet comment was posted (false also when it went to the approval inbox).
  awaitable<utils::Outcome> maybe_send_danmaku(std::string bvid, std::string title = "",
                                               std::string subtitle_text = "");
  void _reset_daily_danmaku_likes();
  void _reset_daily_danmaku_sent();

 private:
  // Builds the conversation managers of a login for the account `uid`.
  void build_conversation_managers(std::int64_t uid);
};

}  // namespace mirawen::brain

#pragma once
// Carrying out approved proposals of the approval inbox with the account's saved cookies, and the
// bookkeeping after a decision: the display text of an outcome, the private-conversation memory
// of a sent private reply, and the owner-share history.
//
// A row that posts a text (a private reply, a bullet comment) follows its text, which goes out once
// through the outbox under the row's own key (brain/outbox.hpp): it reads what the work record knows
// of the text. A text whose conversation waits for an earlier one leaves its row approved, waiting,
// and is posted once the conversation is free; one that did not go out leaves its row "not_sent",
// which the user may approve again; one being confirmed on the site leaves it "unknown" until the
// record knows.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::brain {
class Outbox;
class WorkItems;
struct ItemView;
struct PostOutcome;
}  // namespace mirawen::brain

namespace mirawen::services {
class ActionReviewInbox;
}

namespace mirawen::web_panel {

class JobGate;
class PanelLog;

// The short text shown for a site result or a stored execution record of `action_type`.
std::string _review_execution_display(std::string_view action_type, const Json& execution);

// What became of one approved item, in its row's status: "executed" with its execution record
// {executed, result[, message_key][, found_on_site][, earlier]}; "failed", nothing done and nothing
// more to do; for a text also "not_sent" (it did not go out: the user may approve it again),
// "unknown" (it may have reached the site: being confirmed, or, `ended`, never sent again) and
// "approved" (it waits to go out: its conversation waits for an earlier text). `error` says why in
// the user's words; `ended`: nothing more becomes of the row without the user.
struct [[nodiscard]] ReviewOutcome {
  std::string status;
  Json execution;
  std::string error;
  bool ended = true;
};

// Whether the item's action posts a text (a private reply, a bullet comment).
bool _review_posts_text(const Json& item);

// What the text row `row` reads from its text's item in the work record (`posted`: the outcome of
// the post just made, whose details the row keeps): the one place that decides it. Nothing while
// the text waits to go out (never tried, or free for a try the user asked for).
std::optional<ReviewOutcome> _text_row_outcome(const Json& row, const brain::ItemView& item,
                                               const brain::PostOutcome* posted = nullptr);

// Posts the text of the approved text row `item` once through `outbox`, under the row's own key;
// what the row reads then. Throws std::runtime_error when the row names no receiver.
awaitable<ReviewOutcome> _post_review_text(brain::Outbox& outbox, Json item);

// Carries out one approved item on the site with the account logged in now, which must be the one
// that proposed it. Throws std::runtime_error with the user-facing reason when nothing was done
// for another reason than the site's. The second runs the first on an event loop of its own.
awaitable<ReviewOutcome> _execute_review_action_async(Json item);
ReviewOutcome _execute_review_action(const Json& item);

// Keeps the outcome of an approved item, whoever carried it out: the row, the conversation memory
// of a sent private reply, the owner-share history of an ended one, and the panel log's line. The
// row as updated.
std::optional<Json> _keep_review_outcome(services::ActionReviewInbox& inbox, const Json& item,
                                         const ReviewOutcome& outcome, PanelLog& log);

// Writes an executed private reply into the receiver's conversation memory and profile. A failure
// is logged, not raised: the reply went out all the same.
void _record_executed_private_reply_context(const Json& item, PanelLog& log);

// Tells the owner-share history the outcome of an owner-share private reply; never throws.
void _sync_owner_share_review(const Json& item, std::string_view status, std::string_view detail, PanelLog& log);

// One pass over the text rows that follow their text: a row being confirmed takes what the record
// knows now, and, while `account` (the account `outbox` posts as) is logged in, a row waiting to go
// out is posted once its conversation is free, oldest first. `settle`: what is left sending is
// looked at first. The number of rows changed.
awaitable<std::size_t> _follow_review_texts(brain::WorkItems& items, brain::Outbox& outbox, std::string account,
                                            bool settle, services::ActionReviewInbox& inbox, PanelLog& log);
// The same through the outbox of the account logged in now; the second on an event loop of its own.
awaitable<std::size_t> _follow_reviews_async(services::ActionReviewInbox& inbox, PanelLog& log, bool settle);
std::size_t _follow_reviews(services::ActionReviewInbox& inbox, PanelLog& log, bool settle);

// At the panel's start: what earlier runs left sending is settled (brain/left_sending.hpp); rows
// left approved without an outcome (the panel stopped between the decision and the outcome) take
// what is known of them: another action fails, never carried out later on its own; a text takes
// what the record knows of it, or waits to go out. Then one pass of _follow_reviews. The number of
// rows changed. The second runs the first on an event loop of its own.
awaitable<std::size_t> _settle_reviews_at_start_async(services::ActionReviewInbox& inbox, PanelLog& log);
std::size_t _settle_reviews_at_start(services::ActionReviewInbox& inbox, PanelLog& log);

// While the panel runs, a pass of _follow_reviews every kFollowSeconds: a text that waits for its
// conversation goes out soon after the conversation is free, and a row being confirmed reads the
// record's answer. A pass goes through the panel's job gate, so none writes while a restore or a
// reset holds the agent lock.
class ReviewFollower {
 public:
  static constexpr int kFollowSeconds = 60;

  ReviewFollower(std::filesystem::path data_dir, PanelLog& log, JobGate& gate);
  // Stops following; a pass under way is cancelled.
  ~ReviewFollower();
  ReviewFollower(const ReviewFollower&) = delete;
  ReviewFollower& operator=(const ReviewFollower&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

inline constexpr std::string_view INTERRUPTED_REVIEW_ERROR = "面板在执行前已停止，该审核动作未执行，请重新发起";

}  // namespace mirawen::web_panel

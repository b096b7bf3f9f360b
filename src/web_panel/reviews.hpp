#pragma once
// Carrying out approved proposals of the approval inbox with the account's saved cookies, and the
// bookkeeping after a decision: the display text of an outcome, the private-conversation memory
// of a sent private reply, and the owner-share history.

#include "utils/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace mirawen::services {
class ActionReviewInbox;
}

namespace mirawen::web_panel {

class PanelLog;

// The short text shown for a site result or a stored execution record of `action_type`.
std::string _review_execution_display(std::string_view action_type, const Json& execution);

// What became of one approved item: "executed" with its execution record {executed, result[,
// message_key][, found_on_site]}; "failed", nothing done; or "unknown", a text that may have reached
// the site and is never sent again. `error` says why in the user's words.
struct [[nodiscard]] ReviewOutcome {
  std::string status;
  Json execution;
  std::string error;
};

// Carries out one approved item on the site, each call on an event loop of its own. A text (a
// private reply, a bullet comment) goes out once through the work-item record under the item's
// own key; its answer lost, a private reply is looked for in the conversation. Throws
// std::runtime_error with the user-facing reason when nothing was done for another reason.
ReviewOutcome _execute_review_action(const Json& item);

// Writes an executed private reply into the receiver's conversation memory and profile. A failure
// is logged, not raised: the reply went out all the same.
void _record_executed_private_reply_context(const Json& item, PanelLog& log);

// Tells the owner-share history the outcome of an owner-share private reply; never throws.
void _sync_owner_share_review(const Json& item, std::string_view status, std::string_view detail, PanelLog& log);

// Items left "approved" without an outcome (the panel stopped between the decision and the
// outcome) take what the work-item record knows of their text: "executed" when the site took it,
// "unknown" when its request may have left, "failed" otherwise. They are never executed later on
// their own. The number marked.
std::size_t _fail_interrupted_reviews(services::ActionReviewInbox& inbox, PanelLog& log);

inline constexpr std::string_view INTERRUPTED_REVIEW_ERROR = "面板在执行前已停止，该审核动作未执行，请重新发起";
inline constexpr std::string_view INTERRUPTED_SEND_ERROR = "面板在发送时停止，无法确认是否已发出，为免重复不会再次发送";

}  // namespace mirawen::web_panel

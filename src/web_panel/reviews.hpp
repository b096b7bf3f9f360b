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

// Carries out one approved item on the site, each call on an event loop of its own; the execution
// record {executed, result[, message_key]}. Throws std::runtime_error with the user-facing reason.
Json _execute_review_action(const Json& item);

// Writes an executed private reply into the receiver's conversation memory and profile.
void _record_executed_private_reply_context(const Json& item);

// Tells the owner-share history the outcome of an owner-share private reply; never throws.
void _sync_owner_share_review(const Json& item, std::string_view status, std::string_view detail, PanelLog& log);

// Items left "approved" without an outcome (the panel stopped between the decision and the
// execution) become "failed"; they are never executed later on their own. The number marked.
std::size_t _fail_interrupted_reviews(services::ActionReviewInbox& inbox, PanelLog& log);

inline constexpr std::string_view INTERRUPTED_REVIEW_ERROR = "面板在执行前已停止，该审核动作未执行，请重新发起";

}  // namespace mirawen::web_panel

/*
 * Turns an approved inbox row into one action on the site and writes what came of it back to the
 * row. A like, follow, coin or favorite is requested directly, while a private reply or bullet
 * comment goes through the outbox under a key made from the row's id, so a later pass finds the
 * same work record again. Both paths yield a ReviewOutcome, which _keep_review_outcome stores
 * before it updates conversation memory, share history and the log. Texts that cannot settle at
 * once are picked up by _follow_review_texts, which ReviewFollower runs from its own thread. The
 * start-up pass has to run before any approval is carried out in this run, because it takes an
 * approved row without a waiting note as left over.
 */
#include "web_panel/reviews.hpp"

#include "api/auth.hpp"
#include "api/client.hpp"
#include "brain/left_sending.hpp"
#include "brain/outbox.hpp"
#include "core/user_data.hpp"
#include "persona/private_context.hpp"
#include "services/like_review.hpp"
#include "services/owner_share.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/favorite_list.hpp"
#include "vidkit/video.hpp"
#include "web_panel/panel_impl.hpp"
#include "web_panel/tasks.hpp"
#include "web_panel/watch_history.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mirawen::web_panel {
namespace {

using utils::member;

// Payload fields copied, when present, into the metadata of the stored message and memory of an
// executed private reply.
constexpr const char* kOwnerShareKeys[] = {"owner_share", "owner_share_bvid", "owner_share_test", "owner_share_title",
                                           "owner_share_materials"};

// A missing or non-integer value reads as 0, so callers treat 0 as "not given": a private reply is
// refused on it, a coin count becomes 1.
std::int64_t whole_or_zero(const Json& v) { return as_integer(v).value_or(0); }

Json action_result(const api::BiliActionResult& r) { return Json{{"code", r.code}, {"msg", r.msg}}; }

// A refused follow or unfollow raises the site's words, else `fallback`.
void require_code(const api::BiliActionResult& r, std::initializer_list<int> accepted, const char* fallback) {
  if (std::find(accepted.begin(), accepted.end(), r.code) != accepted.end()) return;
  throw std::runtime_error(r.msg.empty() ? std::string(fallback) : r.msg);
}

// The key depends on nothing but the row's id, so posting now, posting in a later pass and looking
// after a restart all reach the same record.
std::string review_key(const Json& item) { return brain::WorkItems::post_key("review", member_text(item, "id")); }

// What the user calls the text of an action that posts one.
std::string text_kind(std::string_view type) { return type == "private_reply" ? "私信" : "弹幕"; }

// ": why", or nothing when there is no reason to give.
std::string because(std::string_view why) { return why.empty() ? std::string() : ": " + std::string(why); }

// Why the item's last try failed, in the user's words: the record keeps the outbox's own causes as
// codes.
std::string failure_reason(const brain::ItemView& item) {
  if (item.reason == "text_not_on_site") return "B 站没有答复，站上也没有找到这条内容";
  if (item.reason == "claim_not_completed") return "上次发送在发出前中断";
  // Any reason other than the two codes above is shown as it stands, including an empty one, which
  // because() then drops.
  return item.reason;
}

// An approved item is carried out only with the account that proposed it: one that names no account
// cannot be shown to belong to the one logged in now (`current`, empty when unknown).
void refuse_another_account(const Json& item, std::string_view current) {
  // The missing-account check comes first, so a row without an account is refused even when the
  // current login is unknown. With an unknown login, a row that does name its account passes.
  const std::string account(utils::strip(member_text(item, "account_uid")));
  if (account.empty()) throw std::runtime_error("审核动作未记录所属账号，已拒绝执行");
  if (!current.empty() && account != current) throw std::runtime_error("审核动作属于先前登录的账号，已拒绝执行");
}

// The row of a text that waits to go out; `why` says for what.
ReviewOutcome waiting(std::string why) { return {"approved", nullptr, std::move(why), false}; }

constexpr const char* kLeftBeforeSending = "面板在发送前已停止，将自动发送";

}  // namespace

std::string _review_execution_display(std::string_view action_type, const Json& execution) {
  // An object gives its "result", else its "message", else empty text; any other value is used
  // whole, and a non-string one is dumped as JSON.
  Json value = execution;
  if (execution.is_object()) {
    value = utils::truthy(member(execution, "result"))    ? member(execution, "result")
            : utils::truthy(member(execution, "message")) ? member(execution, "message")
                                                          : Json("");
  }
  std::string text = value.is_null() ? std::string() : value.is_string() ? value.get<std::string>() : value.dump();
  text = std::string(utils::strip(text));
  // Tested before the type, so it holds for both kinds of text and wins over found_on_site.
  if (utils::truthy(member(execution, "earlier"))) return "此前的审批已发出，本次未重复发送";
  if (action_type == "private_reply") {
    if (utils::truthy(member(execution, "found_on_site"))) return "私信已发出：B 站的答复丢失，已在会话中找到这条私信";
    std::string out = "私信已提交并得到 B 站确认";
    std::string key = member_text(execution, "message_key");
    if (!key.empty()) out += "（消息标识: " + key + "）";
    return out;
  }
  // Raw site replies (JSON, escaped text, message keys) mean nothing to the user.
  if (text.empty() || text.starts_with("{") || text.starts_with("[") || text.find("\\u") != std::string::npos ||
      text.find("msg_key") != std::string::npos) {
    return "平台已确认执行";
  }
  // The cut counts code points rather than bytes, so a Chinese character is not split in the
  // middle.
  return utils::cp_cut(text, 240);
}

// A row without an action_type gives false here, in line with the execution path, which treats
// such a row as a video like.
bool _review_posts_text(const Json& item) {
  const std::string type = member_text(item, "action_type");
  return type == "private_reply" || type == "send_danmaku";
}

std::optional<ReviewOutcome> _text_row_outcome(const Json& row, const brain::ItemView& item,
                                               const brain::PostOutcome* posted) {
  using brain::ItemState;
  using How = brain::PostOutcome::How;
  const std::string type = member_text(row, "action_type");
  const std::string what = text_kind(type);
  switch (item.state) {
    case ItemState::kNew:
    case ItemState::kClaimed:
      // No outcome yet: the callers that post or settle turn this into a waiting row, while the
      // pass over confirming rows leaves the row as it is.
      return std::nullopt;
    case ItemState::kAnswered: {
      Json execution = {{"executed", true}};
      // Its answer lost, the text was found on the site: by the post just made, or after the row
      // was left being confirmed.
      if (posted ? posted->how == How::kFound : member_text(row, "status") == "unknown") execution["found_on_site"] = true;
      // At most one of the two flags is set, since a post ends in a single `how`.
      if (posted && posted->how == How::kEarlier) execution["earlier"] = true;
      // More than one field means a flag was set above, and the flag then picks the wording.
      // Otherwise a fresh post shows the site's answer. Without a post, {executed: true} has no
      // result, so a bullet comment reads "平台已确认执行".
      execution["result"] =
          _review_execution_display(type, execution.size() > 1 || !posted ? execution : posted->answer);
      const std::string key = posted ? member_text(posted->answer, "msg_key") : std::string();
      if (!key.empty()) execution["message_key"] = utils::cp_cut(key, 120);
      return ReviewOutcome{"executed", std::move(execution), ""};
    }
    // Not ended: the row is kept with confirming = true, so later passes keep reading the record
    // until it knows more.
    case ItemState::kSending:
      return ReviewOutcome{"unknown", nullptr,
                           posted ? brain::outcome_words(*posted, what) : what + "发送结果未知；正在站上确认，确认前不会重发",
                           false};
    // Same status as above but ended, which sets confirming to false and stops the follow-up.
    case ItemState::kUnknown:
      // The record's reason (a look limit passed, no look possible) says it is unknown already.
      return ReviewOutcome{"unknown", nullptr,
                           posted ? brain::outcome_words(*posted, what)
                                  : what + (item.reason.empty() ? "发送结果未知" : because(item.reason)) + "；为免重复不再发送"};
    // Not ended, because the user may approve it again; the owner-share history is therefore not
    // told yet.
    case ItemState::kFailed:
      return ReviewOutcome{"not_sent", nullptr,
                           what + "未发出" + because(posted ? posted->reason : failure_reason(item)) + "；可以再次批准发送",
                           false};
    // Ended, unlike kFailed: the record allows no further try, and the number of attempts is shown
    // to the user.
    case ItemState::kGivenUp:
      return ReviewOutcome{"failed", nullptr,
                           what + "未发出" + because(posted ? posted->reason : failure_reason(item)) + "；已失败 " +
                               std::to_string(item.attempts) + " 次，不再发送"};
    case ItemState::kHandled:
      return ReviewOutcome{"failed", nullptr,
                           what + "未发送" + because(item.outcome == "answered_by_hand" ? "你已亲自回复了对方" : "已处理")};
  }
  return std::nullopt;
}

// The coroutine holds its own copy of the row, so the payload read from it stays usable across the
// wait for the post.
awaitable<ReviewOutcome> _post_review_text(brain::Outbox& outbox, Json item) {
  const std::string type = member_text(item, "action_type");
  const Json& payload = member(item, "payload");
  brain::Destination to = brain::ToVideo{member_text(payload, "bvid")};
  if (type == "private_reply") {
    const std::int64_t receiver = whole_or_zero(member(payload, "receiver_id"));
    // Checked before the outbox is asked, so a row without a receiver leaves no post under its
    // key.
    if (receiver == 0) throw std::runtime_error("私信未发送: 审核记录缺少接收者");
    to = brain::ToTalker{receiver};
  }
  // A row is decided once, and its text never goes out twice, whatever became of a request: the
  // site offers no look for a bullet comment, so one whose answer was lost stays unknown.
  const brain::PostOutcome posted =
      co_await outbox.post_once(review_key(item), std::move(to), member_text(payload, "text"), brain::Outbox::Once{"review"});
  const std::string later = brain::outcome_words(posted, text_kind(type)) + "；稍后自动发送";
  // The conversation still waits for an earlier text. The words travel in `error`, and
  // _keep_review_outcome stores them as the row's waiting note, which is what lets a later pass
  // find the row.
  if (posted.how == brain::PostOutcome::How::kDeferred) co_return waiting(later);
  // An item still new or claimed after the post has no outcome of its own, so its row waits as
  // well.
  co_return _text_row_outcome(item, posted.item, &posted).value_or(waiting(later));
}

awaitable<ReviewOutcome> _execute_review_action_async(Json item) {
  std::string type = member_text(item, "action_type");
  if (type.empty()) type = "video_like";
  Json payload = member(item, "payload");
  if (!payload.is_object()) payload = Json::object();

  api::BiliClient client;
  std::optional<vidkit::Credential> credential = client._load_credential();
  if (!credential) throw std::runtime_error("B站尚未登录，无法执行平台操作");
  client.credential = credential;
  const std::string current(utils::strip(credential->dedeuserid.value_or("")));
  // Must precede every branch below: nothing may be requested for a row proposed under a different
  // login.
  refuse_another_account(item, current);

  if (_review_posts_text(item)) {
    // The outbox works on `items`, so `items` is declared first and destroyed last; both live in
    // this coroutine until the post has finished.
    brain::WorkItems items(core::DATA_DIR());
    brain::Outbox outbox(items, brain::site_outbox(*credential));
    co_return co_await _post_review_text(outbox, std::move(item));
  }
  const std::string bvid = member_text(payload, "bvid");
  Json result;
  if (type == "video_like") {
    vidkit::video::Video video(bvid, std::nullopt, *credential);
    result = co_await video.like(true);
  } else if (type == "follow_up") {
    api::BiliActionResult r = co_await client.follow_up(whole_or_zero(member(payload, "uid")));
    // A follow counts as done on code 0 or 22014; an unfollow below accepts 0 alone. Any other
    // code throws, and the row does not become executed.
    require_code(r, {0, 22014}, "关注失败");
    result = action_result(r);
  } else if (type == "unfollow_user") {
    api::BiliActionResult r = co_await client.unfollow_up(whole_or_zero(member(payload, "uid")));
    require_code(r, {0}, "取消关注失败");
    result = action_result(r);
  } else if (type == "coin") {
    std::int64_t num = whole_or_zero(member(payload, "num"));
    if (num == 0) num = 1;
    vidkit::video::Video video(bvid, std::nullopt, *credential);
    // The count is held to 1 or 2: a missing or zero num gives 1, -3 gives 1 and 5 gives 2.
    result = co_await video.pay_coin(static_cast<int>(std::clamp<std::int64_t>(num, 1, 2)), false);
  } else if (type == "favorite") {
    vidkit::video::Video video(bvid, std::nullopt, *credential);
    // The folders are looked up by the logged-in account's own id, and the video goes into the
    // first folder of the list returned.
    Json folders =
        co_await vidkit::favorite_list::get_video_favorite_list(as_integer(Json(current)).value_or(0), &video, *credential);
    const Json& list = member(folders, "list");
    if (!list.is_array() || list.empty()) throw std::runtime_error("未找到可用收藏夹");
    result = co_await video.set_favorite({whole_or_zero(member(list[0], "id"))});
  } else {
    // Throwing keeps an unknown type from being recorded as executed, as nothing was requested for
    // it.
    throw std::runtime_error("该行为尚未接入自动执行器，只能保留为人工审核记录");
  }
  // The row keeps the display text, not the site's raw answer.
  co_return ReviewOutcome{"executed", {{"executed", true}, {"result", _review_execution_display(type, result)}}, ""};
}

ReviewOutcome _execute_review_action(const Json& item) { return _run_coro(_execute_review_action_async(item)); }

// Shared by first execution, the follow-up pass and the start-up pass, so a row is written the
// same way whichever of them produced the outcome.
std::optional<Json> _keep_review_outcome(services::ActionReviewInbox& inbox, const Json& item,
                                         const ReviewOutcome& outcome, PanelLog& log) {
  const std::string at = utils::now_iso(utils::IsoPrecision::kSeconds);
  const std::string& status = outcome.status;
  Json fields;
  std::string detail = outcome.error;
  if (status == "executed") {
    fields = {{"status", status}, {"executed_at", at}, {"execution", outcome.execution}};
    detail = utils::cp_cut(member_text(outcome.execution, "result"), 500);
  } else if (status == "approved") {
    // Status is left untouched because the row is already approved; a new time is noted beside the
    // waiting text set below.
    fields = {{"waiting_at", at}};
  } else {
    // The time field is named after the status: "not_sent" gives not_sent_at, "unknown" gives
    // unknown_at.
    fields = {{"status", status}, {status + "_at", at}, {"error", outcome.error}};
  }
  if (_review_posts_text(item)) {
    // Only a row marked waiting is posted later, and only one marked confirming reads the record's
    // answer when it comes: every outcome of a text says both afresh.
    fields["waiting"] = status == "approved" ? outcome.error : "";
    // An unknown outcome that has ended stores false here, which is how the next pass tells it
    // from one still being looked up.
    fields["confirming"] = status == "unknown" && !outcome.ended;
  }
  std::optional<Json> updated = inbox.update(member_text(item, "id"), fields);
  if (status == "executed" && member_text(item, "action_type") == "private_reply") {
    // Runs once the row is stored. It catches its own standard exceptions, so a failing memory
    // store does not undo the executed status.
    _record_executed_private_reply_context(item, log);
  }
  // The owner-share history takes an outcome once, when nothing more becomes of the row.
  if (outcome.ended) _sync_owner_share_review(item, status, detail, log);
  std::string label = member_text(item, "action_label");
  if (label.empty()) label = member_text(item, "action_type");
  const char* line = status == "executed"   ? "[REVIEW] 已执行 "
                     : status == "unknown"  ? "[REVIEW] 结果未知 "
                     : status == "not_sent" ? "[REVIEW] 未发出 "
                     : status == "approved" ? "[REVIEW] 稍后发送 "
                                            : "[REVIEW] 执行失败 ";
  log.log_line(line + label + ": " + member_text(item, "title") + " | " + detail);
  return updated;
}

// Expects a private_reply row, which the caller has checked, and does nothing when receiver or
// text is missing.
void _record_executed_private_reply_context(const Json& item, PanelLog& log) {
  try {
    const Json& payload = member(item, "payload");
    const std::string receiver = member_text(payload, "receiver_id");
    const std::string text = member_text(payload, "text");
    if (receiver.empty() || text.empty()) return;
    Json metadata = {{"sent", true}, {"reviewed", true}};
    for (const char* key : kOwnerShareKeys) {
      if (payload.contains(key)) metadata[key] = payload[key];
    }
    persona::PrivateContextDB db;
    const Json user(receiver);
    std::vector<Json> last = db.get_context(user, 1);
    // If the newest stored message is already this text from the assistant, it is not added a
    // second time. The memory and profile updates below still run.
    bool repeated = !last.empty() && member_text(last.back(), "role") == "assistant" &&
                    member(last.back(), "content") == text;
    if (!repeated) db.add_message(user, "assistant", text, std::nullopt, metadata);
    // Needs the JSON value true itself; a 1 or a "true" string does not count, unlike the truthy
    // test used for owner_share.
    if (member(payload, "remember_outbound") == true) {
      const bool share = utils::truthy(member(payload, "owner_share"));
      std::vector<std::string> tags = {"private_message", "proactive"};
      if (share) tags.push_back("owner_share");
      db.add_memory(user, std::string(share ? "主动分享视频" : "主动私信") + ": " + text, tags, metadata);
    }
    db.update_profile(user, {{"last_reply", utils::cp_cut(text, 160)},
                             {"last_reply_at", utils::now_iso()},
                             {"consecutive_ai_replies", 1}});
  } catch (const std::exception& e) {
    log.log_line("[REVIEW] 私信已发出，但未能记入对话记忆: " + utils::redact_sensitive_text(e.what()));
  }
}

void _sync_owner_share_review(const Json& item, std::string_view status, std::string_view detail, PanelLog& log) {
  try {
    const Json& payload = member(item, "payload");
    // Other actions, and private replies that share no video, leave the history alone.
    if (member_text(item, "action_type") != "private_reply" || !utils::truthy(member(payload, "owner_share"))) return;
    const std::string bvid = member_text(payload, "owner_share_bvid");
    if (bvid.empty()) return;
    if (!services::OwnerShareService().mark_review_result(bvid, status, detail)) {
      log.log_line("[Owner share] Failed to sync review status: no queued share of " + bvid + " was updated");
    }
  } catch (const std::exception& e) {
    log.log_line("[Owner share] Failed to sync review status: " + utils::redact_sensitive_text(e.what()));
  }
}

// Handles confirming rows before waiting ones, so record answers are taken even when no account is
// logged in and nothing can be posted.
awaitable<std::size_t> _follow_review_texts(brain::WorkItems& items, brain::Outbox& outbox, std::string account,
                                            bool settle, services::ActionReviewInbox& inbox, PanelLog& log) {
  std::vector<Json> confirming;
  std::vector<Json> waiting_rows;
  for (Json& row : inbox.list(std::string("unknown"))) {
    if (_review_posts_text(row)) confirming.push_back(std::move(row));
  }
  for (Json& row : inbox.list(std::string("approved"))) {
    // An approved row without a waiting note is passed over, since its execution may still be
    // under way; leftovers of that kind are dealt with at start-up.
    if (_review_posts_text(row) && !member_text(row, "waiting").empty()) waiting_rows.push_back(std::move(row));
  }
  // With nothing to follow, the pass ends before any request to the site.
  if (confirming.empty() && waiting_rows.empty()) co_return 0;
  // What another text of a conversation left sending frees it once settled.
  if (settle && !account.empty()) (void)co_await outbox.settle_left();
  std::size_t changed = 0;
  for (const Json& row : confirming) {
    const std::optional<ReviewOutcome> now = _text_row_outcome(row, items.look(review_key(row)));
    // News is a status other than unknown, or an unknown that has ended while the row still says
    // confirming. In the second case storing it clears the flag, so the next pass sees no news and
    // does not log it again.
    const bool news = now && (now->status != "unknown" || (now->ended && utils::truthy(member(row, "confirming"))));
    if (news && _keep_review_outcome(inbox, row, *now, log)) ++changed;
  }
  if (account.empty()) co_return changed;  // nothing goes out without the account's login
  // Oldest first: texts approved for one talker go out in the order they were approved.
  for (auto row = waiting_rows.rbegin(); row != waiting_rows.rend(); ++row) {
    // A bullet comment belongs to no conversation; its 0 skips the check below.
    const std::int64_t talker = member_text(*row, "action_type") == "private_reply"
                                    ? whole_or_zero(member(member(*row, "payload"), "receiver_id"))
                                    : 0;
    if (talker != 0 && outbox.conversation_unsettled(talker)) continue;  // no site read while it waits
    ReviewOutcome outcome;
    try {
      refuse_another_account(*row, account);
      outcome = co_await _post_review_text(outbox, *row);
    } catch (const std::exception& e) {
      // Cancellation must leave the loop before the row is marked failed: the row stays approved
      // with its note, and a later pass takes it up again.
      if (utils::is_cancellation(e)) throw;
      // Any other error ends the row as failed, because `ended` keeps its default of true. The
      // loop then goes on with the next row.
      outcome = {"failed", nullptr, utils::redact_sensitive_text(utils::failure_words(e))};
    }
    // A text still waiting for the same reason would otherwise rewrite its row and add a log line
    // on every pass.
    if (outcome.status == "approved" && outcome.error == member_text(*row, "waiting")) continue;  // said already
    if (_keep_review_outcome(inbox, *row, outcome, log)) ++changed;
  }
  co_return changed;
}

awaitable<std::size_t> _follow_reviews_async(services::ActionReviewInbox& inbox, PanelLog& log, bool settle) {
  const std::optional<Json> cookies = api::load_cookie_file();
  const vidkit::Credential credential = vidkit::Credential::from_cookies(cookies ? *cookies : Json::object());
  // Without a session cookie the account is empty: confirming rows are still read from the record,
  // but nothing is posted.
  const std::string account =
      credential.has_sessdata() ? std::string(utils::strip(credential.dedeuserid.value_or(""))) : std::string();
  brain::WorkItems items(core::DATA_DIR());
  brain::Outbox outbox(items, brain::site_outbox(credential));
  co_return co_await _follow_review_texts(items, outbox, account, settle, inbox, log);
}

std::size_t _follow_reviews(services::ActionReviewInbox& inbox, PanelLog& log, bool settle) {
  return _run_coro(_follow_reviews_async(inbox, log, settle));
}

awaitable<std::size_t> _settle_reviews_at_start_async(services::ActionReviewInbox& inbox, PanelLog& log) {
  // Settling comes first, so that the record read for each row below already holds what was found
  // about interrupted sends.
  co_await brain::settle_left_sending("面板启动");
  std::size_t changed = 0;
  brain::WorkItems items(core::DATA_DIR());
  for (const Json& row : inbox.list(std::string("approved"))) {
    // The default for actions that post no text. No record tells whether they ran, so they are
    // closed and have to be proposed again.
    ReviewOutcome outcome{"failed", nullptr, std::string(INTERRUPTED_REVIEW_ERROR)};
    if (_review_posts_text(row)) {
      // A row with a waiting note already has its outcome; the follow-up pass at the end posts it.
      if (!member_text(row, "waiting").empty()) continue;
      // A text never tried, or claimed but not sent, has no outcome in the record. It gets a
      // waiting note, which makes it eligible for that same closing pass.
      outcome = _text_row_outcome(row, items.look(review_key(row))).value_or(waiting(kLeftBeforeSending));
    }
    if (_keep_review_outcome(inbox, row, outcome, log)) ++changed;
  }
  // settle is false because the sends left over were looked at above.
  co_return changed + co_await _follow_reviews_async(inbox, log, false);
}

std::size_t _settle_reviews_at_start(services::ActionReviewInbox& inbox, PanelLog& log) {
  return _run_coro(_settle_reviews_at_start_async(inbox, log));
}

// ---- the panel's pass -----------------------------------------------------------------------------

struct ReviewFollower::State {
  State(std::filesystem::path dir, PanelLog& l, JobGate& g) : data_dir(std::move(dir)), log(l), gate(g) {}

  void loop() {
    std::unique_lock lock(mutex);
    // Returns false on timeout, which runs a pass, and true once stopping is set, which ends the
    // loop. The first pass therefore comes kFollowSeconds after the start.
    while (!wake.wait_for(lock, std::chrono::seconds(kFollowSeconds), [&] { return stopping; })) {
      // The mutex is free during the pass, so the destructor can set `stopping` and cancel the
      // pass instead of waiting behind it.
      lock.unlock();
      pass();
      lock.lock();
    }
  }

  void pass() {
    // Declared outside the try block so that the gate stays entered until the whole pass returns.
    std::optional<JobGate::Pass> entered;
    try {
      entered.emplace(gate.enter("审核发送跟进"));
    } catch (const JobRefused&) {
      return;  // a restore or a reset holds the folder: the next pass looks again
    }
    try {
      // Ties the work of this pass to `stop`, through which the destructor's request reaches it.
      const JobStop::Scope scope(stop);
      services::ActionReviewInbox inbox(data_dir);
      (void)_follow_reviews(inbox, log, true);
    } catch (const std::exception& e) {
      // Errors end here because an exception leaving the thread function would terminate the
      // process. A cancelled pass is normal on shutdown and is not logged.
      if (!utils::is_cancellation(e)) log.log_line("[REVIEW] 跟进已批准的发送时出错: " + utils::failure_words(e));
    }
  }

  const std::filesystem::path data_dir;
  // Log and gate are held by reference, so both must outlive the follower.
  PanelLog& log;
  JobGate& gate;
  JobStop stop;
  std::mutex mutex;
  std::condition_variable wake;
  // Read and written under `mutex`.
  bool stopping = false;
  std::thread thread;
};

ReviewFollower::ReviewFollower(std::filesystem::path data_dir, PanelLog& log, JobGate& gate)
    : state_(std::make_unique<State>(std::move(data_dir), log, gate)) {
  // The thread starts after State is fully built. Its raw pointer stays valid because the
  // destructor joins the thread before state_ is released.
  state_->thread = std::thread([s = state_.get()] { s->loop(); });
}

ReviewFollower::~ReviewFollower() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock, so the loop cannot test the flag, miss the change and then sleep through
    // the notification.
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // The notification ends a wait between passes and this request ends a pass under way; both are
  // needed, or the join could take until the pass finishes by itself.
  state_->stop.request();
  state_->thread.join();
}

}  // namespace mirawen::web_panel

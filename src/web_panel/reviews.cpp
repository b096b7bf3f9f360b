#include "web_panel/reviews.hpp"

#include "api/client.hpp"
#include "brain/outbox.hpp"
#include "brain/private_messages.hpp"
#include "core/user_data.hpp"
#include "persona/private_context.hpp"
#include "services/like_review.hpp"
#include "services/owner_share.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/favorite_list.hpp"
#include "vidkit/video.hpp"
#include "web_panel/panel_impl.hpp"
#include "web_panel/watch_history.hpp"

#include <algorithm>
#include <stdexcept>

namespace mirawen::web_panel {
namespace {

using utils::member;

constexpr const char* kOwnerShareKeys[] = {"owner_share", "owner_share_bvid", "owner_share_test", "owner_share_title",
                                           "owner_share_materials"};

std::int64_t whole_or_zero(const Json& v) { return as_integer(v).value_or(0); }

Json action_result(const api::BiliActionResult& r) { return Json{{"code", r.code}, {"msg", r.msg}}; }

// A refused follow or unfollow raises the site's words, else `fallback`.
void require_code(const api::BiliActionResult& r, std::initializer_list<int> accepted, const char* fallback) {
  if (std::find(accepted.begin(), accepted.end(), r.code) != accepted.end()) return;
  throw std::runtime_error(r.msg.empty() ? std::string(fallback) : r.msg);
}

std::string review_key(const Json& item) { return brain::WorkItems::post_key("review", member_text(item, "id")); }

// An approved text goes out once, under the item's own key: a row is decided once, and its text is
// never sent twice, whatever became of the first request.
brain::PostOutcome post_reviewed(const Json& item, const vidkit::Credential& credential, brain::Destination to,
                                 const std::string& text) {
  brain::WorkItems items(core::DATA_DIR());
  brain::Outbox outbox(items, brain::site_outbox(credential));
  return _run_coro(outbox.post_once(review_key(item), std::move(to), text, brain::Outbox::Once{"review"}));
}

// The row's outcome of a text post, said once for `what` ("私信", "弹幕").
ReviewOutcome text_outcome(const std::string& type, const brain::PostOutcome& posted, std::string_view what) {
  if (posted.sent()) {
    Json execution = {{"executed", true}};
    if (posted.how == brain::PostOutcome::How::kFound) execution["found_on_site"] = true;
    if (posted.how == brain::PostOutcome::How::kEarlier) execution["earlier"] = true;
    execution["result"] = _review_execution_display(type, execution.size() > 1 ? execution : posted.answer);
    const std::string key = member_text(posted.answer, "msg_key");
    if (!key.empty()) execution["message_key"] = utils::cp_cut(key, 120);
    return {"executed", std::move(execution), ""};
  }
  return {posted.unknown() ? "unknown" : "failed", nullptr, brain::outcome_words(posted, what)};
}

}  // namespace

std::string _review_execution_display(std::string_view action_type, const Json& execution) {
  Json value = execution;
  if (execution.is_object()) {
    value = utils::truthy(member(execution, "result"))    ? member(execution, "result")
            : utils::truthy(member(execution, "message")) ? member(execution, "message")
                                                          : Json("");
  }
  std::string text = value.is_null() ? std::string() : value.is_string() ? value.get<std::string>() : value.dump();
  text = std::string(utils::strip(text));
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
  return utils::cp_cut(text, 240);
}

ReviewOutcome _execute_review_action(const Json& item) {
  std::string type = member_text(item, "action_type");
  if (type.empty()) type = "video_like";
  Json payload = member(item, "payload");
  if (!payload.is_object()) payload = Json::object();

  api::BiliClient client;
  std::optional<vidkit::Credential> credential = client._load_credential();
  if (!credential) throw std::runtime_error("B站尚未登录，无法执行平台操作");
  client.credential = credential;
  const std::string account(utils::strip(member_text(item, "account_uid")));
  const std::string current(utils::strip(credential->dedeuserid.value_or("")));
  // An item that names no account cannot be shown to belong to the one logged in now.
  if (account.empty()) throw std::runtime_error("审核动作未记录所属账号，已拒绝执行");
  if (!current.empty() && account != current) throw std::runtime_error("审核动作属于先前登录的账号，已拒绝执行");

  const std::string bvid = member_text(payload, "bvid");
  const std::string text = member_text(payload, "text");
  Json result;
  if (type == "video_like") {
    vidkit::video::Video video(bvid, std::nullopt, *credential);
    result = _run_coro(video.like(true));
  } else if (type == "follow_up") {
    api::BiliActionResult r = _run_coro(client.follow_up(whole_or_zero(member(payload, "uid"))));
    require_code(r, {0, 22014}, "关注失败");
    result = action_result(r);
  } else if (type == "unfollow_user") {
    api::BiliActionResult r = _run_coro(client.unfollow_up(whole_or_zero(member(payload, "uid"))));
    require_code(r, {0}, "取消关注失败");
    result = action_result(r);
  } else if (type == "send_danmaku") {
    // The site offers no look for a bullet comment: one whose answer was lost stays unknown.
    return text_outcome(type, post_reviewed(item, *credential, brain::ToVideo{bvid}, text), "弹幕");
  } else if (type == "coin") {
    std::int64_t num = whole_or_zero(member(payload, "num"));
    if (num == 0) num = 1;
    vidkit::video::Video video(bvid, std::nullopt, *credential);
    result = _run_coro(video.pay_coin(static_cast<int>(std::clamp<std::int64_t>(num, 1, 2)), false));
  } else if (type == "favorite") {
    vidkit::video::Video video(bvid, std::nullopt, *credential);
    Json folders = _run_coro(
        vidkit::favorite_list::get_video_favorite_list(as_integer(Json(current)).value_or(0), &video, *credential));
    const Json& list = member(folders, "list");
    if (!list.is_array() || list.empty()) throw std::runtime_error("未找到可用收藏夹");
    result = _run_coro(video.set_favorite({whole_or_zero(member(list[0], "id"))}));
  } else if (type == "private_reply") {
    const std::int64_t receiver = whole_or_zero(member(payload, "receiver_id"));
    if (receiver == 0) throw std::runtime_error("私信未发送: 审核记录缺少接收者");
    return text_outcome(type, post_reviewed(item, *credential, brain::ToTalker{receiver}, text), "私信");
  } else {
    throw std::runtime_error("该行为尚未接入自动执行器，只能保留为人工审核记录");
  }
  return {"executed", {{"executed", true}, {"result", _review_execution_display(type, result)}}, ""};
}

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
    bool repeated = !last.empty() && member_text(last.back(), "role") == "assistant" &&
                    member(last.back(), "content") == text;
    if (!repeated) db.add_message(user, "assistant", text, std::nullopt, metadata);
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

std::size_t _fail_interrupted_reviews(services::ActionReviewInbox& inbox, PanelLog& log) {
  std::size_t marked = 0;
  brain::WorkItems items(core::DATA_DIR());
  for (const Json& item : inbox.list(std::string("approved"))) {
    const std::string id = member_text(item, "id");
    const std::string at = utils::now_iso(utils::IsoPrecision::kSeconds);
    const brain::ItemState text = items.look(review_key(item)).state;
    Json fields;
    std::string detail;
    if (text == brain::ItemState::kAnswered) {
      const Json execution = {{"executed", true},
                              {"result", _review_execution_display(member_text(item, "action_type"), Json::object())}};
      fields = {{"status", "executed"}, {"executed_at", at}, {"execution", execution}};
      detail = execution["result"];
    } else if (text == brain::ItemState::kSending || text == brain::ItemState::kUnknown) {
      detail = INTERRUPTED_SEND_ERROR;
      fields = {{"status", "unknown"}, {"unknown_at", at}, {"error", detail}};
    } else {
      detail = INTERRUPTED_REVIEW_ERROR;
      fields = {{"status", "failed"}, {"failed_at", at}, {"error", detail}};
    }
    auto updated = inbox.update(id, fields);
    if (!updated) continue;
    ++marked;
    const std::string status = fields["status"];
    if (status == "executed" && member_text(item, "action_type") == "private_reply") {
      _record_executed_private_reply_context(*updated, log);
    }
    _sync_owner_share_review(*updated, status, detail, log);
    std::string label = member_text(item, "action_label");
    if (label.empty()) label = member_text(item, "action_type");
    const char* line = status == "executed" ? "[REVIEW] 已执行 " : status == "unknown" ? "[REVIEW] 结果未知 " : "[REVIEW] 执行失败 ";
    log.log_line(line + label + ": " + member_text(item, "title") + " | " + detail);
  }
  return marked;
}

}  // namespace mirawen::web_panel

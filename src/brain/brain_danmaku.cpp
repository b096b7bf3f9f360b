// The bullet comments of the agent: reading a sample while a video is studied, liking one of them
// and, rarely, posting one of its own.
#include "brain/brain_session.hpp"

#include "brain/agent_brain.hpp"
#include "brain/decision.hpp"
#include "brain/outbox.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "persona/persona_manager.hpp"
#include "security/guard.hpp"
#include "services/like_review.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <shared_mutex>

namespace mirawen::brain {

namespace {

using utils::number_of;

// A value of the in-memory configuration; null when missing.
Json danmaku_live_value(const char* section, const char* key) {
  // The shared lock covers the lookup and the copying of the value into the return object, so
  // callers work on their own Json and need no lock afterwards. A section that is missing or is
  // not an object gives null, the same as a missing key.
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  auto s = cfg.find(section);
  if (s == cfg.end() || !s->is_object()) return nullptr;
  auto v = s->find(key);
  return v == s->end() ? Json(nullptr) : *v;
}

// A switch that counts as on when missing.
bool danmaku_live_switch(const char* section, const char* key) {
  const Json v = danmaku_live_value(section, key);
  // An explicit null in the configuration also reads as missing here, so it leaves the switch on;
  // other values go by truthiness.
  return v.is_null() || utils::truthy(v);
}

// A chance: missing takes the start value, not a number the fixed default; clamped to 0..1.
double live_chance(const char* key, double at_start, double fallback) {
  const Json v = danmaku_live_value("danmaku", key);
  // Missing and unreadable values take different paths: null keeps at_start, while a value
  // number_of cannot read becomes fallback. The clamp comes last, so a configured 1.7 acts as 1.0
  // and -0.2 as 0.0.
  double p = at_start;
  if (!v.is_null()) p = number_of(v).value_or(fallback);
  return std::clamp(p, 0.0, 1.0);
}

// A daily limit: missing or not a number takes the start value; never below 0.
std::int64_t live_limit(const char* key, std::int64_t at_start) {
  const Json v = danmaku_live_value("danmaku", key);
  std::int64_t n = at_start;
  // The cast drops the fraction, so 3.9 allows 3 a day; a negative setting ends as 0, which blocks
  // the action because the callers test count >= limit.
  if (const auto d = number_of(v)) n = static_cast<std::int64_t>(*d);
  return std::max<std::int64_t>(n, 0);
}

// Rounded to whole percent, for the log only: 0.15 prints as 15% and 0.004 as 0%.
std::string percent(double p) { return std::to_string(static_cast<long long>(std::lround(p * 100))) + "%"; }

}  // namespace

// No timer resets the counter. It is compared with the local calendar date, the first ten
// characters of the ISO time, when a like is about to be considered, so this must run before the
// counter is tested against the limit.
void BrainSessionMixin::_reset_daily_danmaku_likes() {
  const std::string today = utils::local_iso(now()).substr(0, 10);
  if (daily_danmaku_likes_date != today) {
    daily_danmaku_likes = 0;
    daily_danmaku_likes_date = today;
  }
}

// The same lazy reset for sent comments, with its own date, so a reset of one counter leaves the
// other alone.
void BrainSessionMixin::_reset_daily_danmaku_sent() {
  const std::string today = utils::local_iso(now()).substr(0, 10);
  if (daily_danmaku_sent_date != today) {
    daily_danmaku_sent = 0;
    daily_danmaku_sent_date = today;
  }
}

// The empty list stands for every way of not reading: no bvid, a switch turned off, the sampling
// roll, nothing on the video, or a failure. Callers cannot tell these apart except through the
// log.
awaitable<std::vector<api::DanmakuRecord>> BrainSessionMixin::maybe_read_danmaku(std::string bvid, bool force,
                                                                                 std::string title) {
  if (bvid.empty()) co_return std::vector<api::DanmakuRecord>{};
  if (!danmaku_live_switch("danmaku", "enabled")) {
    utils::log("弹幕读取已在弹幕设置中关闭", "DANMAKU");
    co_return std::vector<api::DanmakuRecord>{};
  }
  if (!danmaku_live_switch("learning_workflow", "read_danmaku")) {
    utils::log("弹幕读取已在学习流程中关闭", "DANMAKU");
    co_return std::vector<api::DanmakuRecord>{};
  }
  // `force` skips the sampling roll only; both switches above still apply to a forced read.
  if (!force) {
    const double chance = live_chance("read_prob", stage_settings.danmaku_read_prob, 0.4);
    if (dice.random() >= chance) {
      utils::log("按抽样规则跳过弹幕读取（概率 " + percent(chance) + "）", "DANMAKU");
      co_return std::vector<api::DanmakuRecord>{};
    }
  }
  try {
    utils::log("[MSG] 正在读取弹幕...", "DANMAKU");
    auto [cid, list] = co_await bili.get_danmakus(bvid, 30);
    if (list.empty()) co_return std::vector<api::DanmakuRecord>{};
    // Remembered per video so that maybe_like_danmaku can find the cid when it is called later
    // with 0.
    _last_danmaku_cids[bvid] = cid;
    utils::log("读取到 " + std::to_string(list.size()) + " 条弹幕 (cid=" + std::to_string(cid) + ")", "DANMAKU");
    for (std::size_t i = 0; i < list.size() && i < 5; ++i) {
      utils::log("  弹幕: " + utils::cp_cut(list[i].text, 40), "DANMAKU");
    }
    // Optional viewer gestures: each logs its own outcome and the reading goes on either way.
    (void)co_await maybe_like_danmaku(bvid, list, cid);
    (void)co_await maybe_send_danmaku(bvid, title);
    co_return list;
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("读取弹幕异常: " + utils::failure_words(e), "WARN");
  }
  // C++ forbids co_await inside a catch handler, so the cancellation check waits until the handler
  // has ended. A cancelled caller gets its cancellation here; other failures fall through to the
  // empty list.
  co_await utils::throw_if_caller_cancelled();
  co_return std::vector<api::DanmakuRecord>{};
}

// Cheap tests come first: switch, dice, then the daily limit, and only then the site is called. A
// failed outcome therefore covers both "chose not to" and "tried and was refused".
awaitable<utils::Outcome> BrainSessionMixin::maybe_like_danmaku(std::string bvid,
                                                                std::vector<api::DanmakuRecord> danmaku_list,
                                                                std::int64_t cid) {
  if (!danmaku_live_switch("danmaku", "enabled") || danmaku_list.empty()) co_return utils::Outcome::failed();
  if (dice.random() >= live_chance("like_prob", stage_settings.danmaku_like_prob, 0.15)) {
    co_return utils::Outcome::failed();
  }
  _reset_daily_danmaku_likes();
  const std::int64_t limit = live_limit("max_daily_danmaku_likes", stage_settings.danmaku_max_daily_likes);
  if (daily_danmaku_likes >= limit) co_return utils::Outcome::failed();
  // A cid of 0 means unknown. The value stored by the last successful read of this video is used,
  // and without one the like is given up.
  if (cid == 0) {
    auto known = _last_danmaku_cids.find(bvid);
    if (known != _last_danmaku_cids.end()) cid = known->second;
  }
  if (cid == 0) co_return utils::Outcome::failed();
  // The empty list was turned away at the top, which keeps the upper bound from being -1; five
  // comments give the bounds 0 and 4.
  const auto picked = static_cast<std::size_t>(dice.randint(0, static_cast<std::int64_t>(danmaku_list.size()) - 1));
  // The reference stays valid across the co_await below because the list is a by-value parameter
  // and lives in the coroutine frame.
  const api::DanmakuRecord& dm = danmaku_list[picked];
  if (dm.id_str.empty()) co_return utils::Outcome::failed();
  try {
    utils::log("👍 点赞弹幕: " + utils::cp_cut(dm.text, 30) + "... (id_str=" + utils::cp_cut(dm.id_str, 16) + "...)",
               "DANMAKU");
    const api::BiliActionResult result = co_await bili.like_danmaku(dm.id_str, cid, bvid);
    if (result.code == 0) {
      // Counted only after the site answered with code 0, so refused or failed likes do not use up
      // the daily limit.
      daily_danmaku_likes += 1;
      utils::log("弹幕点赞成功！今日已赞 " + std::to_string(daily_danmaku_likes) + "/" + std::to_string(limit), "SUCCESS");
      co_return utils::Outcome::done();
    }
    utils::log("弹幕点赞未成功: " + result.msg, "INFO");
    co_return utils::Outcome::failed();
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("弹幕点赞异常: " + utils::failure_words(e), "WARN");
  }
  co_await utils::throw_if_caller_cancelled();
  co_return utils::Outcome::failed();
}

// Ends in one of four ways: dropped before the model is asked, rejected after it, stored as a
// proposal for the user, or posted through the outbox. Only a new post returns done.
awaitable<utils::Outcome> BrainSessionMixin::maybe_send_danmaku(std::string bvid, std::string title,
                                                                std::string subtitle_text) {
  if (!danmaku_live_switch("danmaku", "enabled") || bvid.empty()) co_return utils::Outcome::failed();
  if (dice.random() >= live_chance("send_prob", stage_settings.danmaku_send_prob, 0.03)) {
    co_return utils::Outcome::failed();
  }
  _reset_daily_danmaku_sent();
  const std::int64_t limit = live_limit("max_daily_send", stage_settings.danmaku_max_daily_send);
  if (daily_danmaku_sent >= limit) co_return utils::Outcome::failed();
  try {
    // A subtitle text containing this marker is a placeholder, not content, so the model is told
    // the summary is unknown, just as for an empty subtitle.
    const bool summary = !subtitle_text.empty() && subtitle_text.find("[未读取") == std::string::npos;
    const std::string context =
        "视频标题: " + title + "\n视频内容摘要: " + (summary ? utils::cp_cut(subtitle_text, 200) : std::string("未知"));
    const std::string persona = persona_mgr ? persona_mgr->build_prompt_block() : std::string();
    const Json reply = co_await agent()._call_ai_with_retry(Json{
        {"model", stage_settings.model_brain},
        {"messages",
         Json::array({Json{{"role", "system"},
                           {"content", "你是B站上的一个普通观众。" + persona +
                                           "请根据视频内容发送一条弹幕。要求：1. 简短（20字以内）2. 符合B站弹幕风格 3. "
                                           "有趣或表达到位 4. 不要发送引战、敏感内容。只返回弹幕文字，不要解释。"}},
                      Json{{"role", "user"}, {"content", "为这个视频发一条弹幕: " + context}}})},
        {"max_tokens", 50},
        {"request_timeout", 60}});
    const std::string text(utils::strip(response_text(reply)));
    // The prompt asks for 20 characters, but up to 50 code points are accepted. A longer answer is
    // dropped, not cut.
    if (text.empty() || utils::cp_len(text) > 50) co_return utils::Outcome::failed();
    // The agent's own text passes the outgoing review like every other text it publishes.
    const security::ReviewResult verdict = security::ReplySafetyGuard::stored_now().review("", text);
    if (!verdict.allowed) {
      utils::log("已拦截弹幕: " + verdict.reason, "WARN");
      co_return utils::Outcome::failed();
    }
    // With review required, the text is stored as a proposal and the method returns failed:
    // nothing was posted, and the daily counter stays as it was.
    if (services::requires_review_now("send_danmaku")) {
      services::ActionReviewInbox(core::DATA_DIR())
          .propose("send_danmaku", "向视频 " + bvid + " 发送弹幕", text, Json{{"bvid", bvid}, {"text", text}},
                   Json{{"video_title", title}}, "send_danmaku:" + bvid + ":" + text);
      utils::log("AI 弹幕建议已进入行为审核，等待用户决定", "INFO");
      co_return utils::Outcome::failed();
    }
    // One bullet comment per video, through the outbox: the site shows no sign of when a new one
    // shows, so one whose answer was lost is never sent again.
    WorkItems items(core::DATA_DIR());
    // The outbox is built from the credential, so it has to be loaded first; if none can be
    // loaded, an empty Credential is passed on.
    if (!bili.credential) bili.credential = bili._load_credential();
    Outbox outbox(items, site_outbox(bili.credential.value_or(vidkit::Credential{})));
    utils::log("📤 发送弹幕: " + text, "DANMAKU");
    const PostOutcome result =
        co_await outbox.post_once(WorkItems::post_key("danmaku", bvid), ToVideo{bvid}, text, Outbox::Once{"danmaku"});
    // sent() is also true when the comment went out on an earlier occasion. That case must not
    // raise today's count or add a session event, so it goes to the log line below and returns
    // failed.
    if (result.sent() && result.how != PostOutcome::How::kEarlier) {
      daily_danmaku_sent += 1;
      utils::log("弹幕发送成功！今日已发 " + std::to_string(daily_danmaku_sent) + "/" + std::to_string(limit), "SUCCESS");
      agent().record_session_event("send_danmaku", Json{{"bvid", bvid}, {"text", text}});
      co_return utils::Outcome::done();
    }
    utils::log(outcome_words(result, "弹幕") + " " + bvid, result.sent() ? "DANMAKU" : "WARN");
    co_return utils::Outcome::failed();
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("弹幕发送异常: " + utils::failure_words(e), "WARN");
  }
  co_await utils::throw_if_caller_cancelled();
  co_return utils::Outcome::failed();
}

}  // namespace mirawen::brain

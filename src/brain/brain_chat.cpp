// The agent's active chat: a first greeting to a recent private-message partner.

#include "brain/agent_brain.hpp"
#include "brain/brain_session.hpp"
#include "brain/conversations.hpp"
#include "brain/outbox.hpp"
#include "brain/decision.hpp"
#include "brain/live_config.hpp"
#include "brain/work_items.hpp"
#include "core/globals.hpp"
#include "core/time_policy.hpp"
#include "persona/persona_manager.hpp"
#include "persona/user_memory.hpp"
#include "security/guard.hpp"
#include "services/interest_manager.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace mirawen::brain {
namespace {

using utils::member;
using utils::text_of;

using S = core::Setting;

// Settings may hold a number or text. stod reads the leading number, so "45 min" gives 45, while
// an empty or wordy text throws and gives the fallback, as do null and other types.
double number_or(const Json& v, double fallback) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// localtime_r fills the caller's own struct, whereas localtime would return a buffer shared by the
// whole process.
std::tm local_tm(TimePoint t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  localtime_r(&seconds, &out);
  return out;
}

std::string two_digits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

}  // namespace

// Decides whether this pass opens a chat at all. The gates run from switches over quiet hours,
// session count and cooldown to a random draw, and only then is a target asked for, so most
// refusals cost no request. The greeting itself, and the updates of the count and the cooldown,
// belong to _compose_active_chat.
awaitable<void> BrainSessionMixin::maybe_initiate_chat() {
  // One snapshot of the section serves the whole pass, and it is held by value because the
  // references taken from it below are still read after a suspension.
  const Json chat = live_section("active_chat");
  const Json& enabled = member(chat, "enabled");
  // Null counts as switched on, here and for the quiet hours below; only an explicit falsy value
  // turns either off.
  if (!enabled.is_null() && !utils::truthy(enabled)) co_return;
  const auto& settings = core::frozen_settings();
  if (!settings.get<S::PRIVATE_MESSAGE_ENABLED>() || !settings.get<S::PRIVATE_MESSAGE_AUTO_REPLY>()) co_return;
  if (!private_message_mgr) co_return;

  const TimePoint at = now();
  const Json& quiet_enabled = member(chat, "quiet_hours_enabled");
  if (quiet_enabled.is_null() || utils::truthy(quiet_enabled)) {
    // Hours are truncated and forced into 0..23, so 22.9 becomes 22 and 24 becomes 23, not
    // midnight.
    const int start = std::clamp(static_cast<int>(number_or(member(chat, "quiet_start_hour"), 22)), 0, 23);
    const int end = std::clamp(static_cast<int>(number_or(member(chat, "quiet_end_hour"), 8)), 0, 23);
    const std::tm local = local_tm(at);
    if (core::is_quiet_period(local, start, end)) {
      char date[16];
      std::strftime(date, sizeof date, "%Y-%m-%d", &local);
      // The marker holds the local date of the last notice, which keeps repeated passes from
      // filling the log. The date changes at midnight, so a quiet period that spans it is
      // announced once on each day.
      if (_active_chat_quiet_marker != date) {
        _active_chat_quiet_marker = date;
        utils::log("主动私信处于免打扰时段 (" + two_digits(start) + ":00-" + two_digits(end) + ":00)，本时段不触发", "CHAT");
      }
      co_return;
    }
  }
  // A limit of 0 stops the active chat altogether, as the count starts no lower than the limit.
  if (_active_chat_count >= static_cast<std::int64_t>(number_or(member(chat, "max_initiate_per_session"), 3))) co_return;
  const double cooldown_minutes = number_or(member(chat, "cooldown_minutes"), 45);
  // The setting is in minutes and the elapsed time in seconds: 45 minutes means that at least 2700
  // seconds must have passed since the last greeting.
  if (std::chrono::duration<double>(at - _last_active_chat_at).count() < cooldown_minutes * 60) co_return;
  // The value is the chance per pass. With 0.06 a draw of 0.05 goes on and a draw of 0.06 or more
  // ends the pass. Drawing last means the chance applies only to passes that were otherwise
  // allowed.
  if (dice.random() >= number_or(member(chat, "prob_initiate"), 0.06)) co_return;

  try {
    const std::optional<Json> target = co_await private_message_mgr->get_chat_target();
    if (!target) co_return;
    const Json& uid = member(*target, "uid");
    const std::string id = text_of(uid);
    if (utils::truthy(member(chat, "whitelist_enabled"))) {
      bool listed = false;
      // With the whitelist on, an empty list or one that is no array admits nobody. Entries are
      // compared as stripped text, so padding around an id does no harm and blank entries match
      // nothing.
      const Json& whitelist = member(chat, "whitelist_uids");
      if (whitelist.is_array()) {
        for (const auto& entry : whitelist) {
          const std::string allowed(utils::strip(text_of(entry)));
          if (!allowed.empty() && allowed == id) listed = true;
        }
      }
      if (!listed) {
        utils::log("主动私信跳过非白名单用户 UID:" + id, "CHAT");
        co_return;
      }
    }
    std::string name = text_of(member(*target, "name"));
    if (name.empty()) name = id;
    utils::log("[MSG] 主动发起聊天 @" + name, "CHAT");
    // A uid that is not a number is parsed from its text; stoll throws when that is impossible,
    // and the handler below logs it and ends the pass.
    co_await _compose_active_chat(uid.is_number() ? uid.get<std::int64_t>() : std::stoll(id), name, *target);
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log(std::string("主动聊天异常: ") + utils::failure_words(e), "WARN");
  }
}

// Builds the prompt from persona, mood, interests and the target's profile, has the model write
// the line, then checks, delays and sends it. Session count and cooldown change only when a
// message was sent or queued in this pass, so a refusal by the model, the guard or the sending
// leaves the next pass free to try.
awaitable<void> BrainSessionMixin::_compose_active_chat(std::int64_t target_uid, std::string target_name, Json target) {
  AgentBrain& self = agent();
  try {
    const std::string persona_block = persona_mgr ? persona_mgr->build_prompt_block() : "";
    const std::string mood_block = mood_mgr ? mood_mgr->build_prompt_block() : "";
    std::vector<std::string> interests;
    if (interest_mgr) {
      const auto& all = interest_mgr->get_interests();
      // The names are copied before the first suspension, and the minimum keeps the end iterator
      // inside a list of fewer than five.
      interests.assign(all.begin(), all.begin() + std::min<std::size_t>(5, all.size()));
    }
    const std::string interest_text = interests.empty() ? "暂无特定兴趣" : utils::join(interests, ", ");
    std::string profile_block;
    if (target.is_object() && user_profile_mgr) {
      profile_block = user_profile_mgr->build_prompt_block("user::" + std::to_string(target_uid), target_name);
    }
    // Passing an empty text yields the marker by itself, so the prompt asks for the same marker
    // that is put on the reply below.
    const std::string marker = utils::ensure_ai_marker("");
    const std::string prompt =
        "请给B站用户「" + target_name + "」写一条主动发起的第一句私信，这是你主动开启的聊天，不是回复。\n" + persona_block +
        "\n" + mood_block + "\n你的兴趣: " + interest_text + "\n" + profile_block +
        "\n当前时间: " + utils::local_iso(now(), utils::IsoPrecision::kSeconds) +
        "\n要求：\n"
        "1. 自然、轻松；\n"
        "2. 不要聊你自己的兴趣，围绕对方的投稿或签名展开；对方主页为空时才聊日常；\n"
        "3. 不要太长，50字以内；\n"
        "4. 不要客服腔，不要装熟，不要吹捧（例如称对方大佬）；\n"
        "5. 绝不承诺任何违法、刷量或侵权的事；\n"
        "6. 结尾带上标识「" +
        marker +
        "」；\n"
        "7. 没有合适的话可说时返回空字符串。\n"
        "只返回要发送的内容，不要解释。";
    Json kwargs{{"model", core::frozen_settings().get_text(S::MODEL_BRAIN)},
                {"messages",
                 Json::array({Json{{"role", "system"},
                                   {"content", "你是B站上的一个普通用户。看了对方主页后再开口——围绕对方的投稿内容或签名展开话题。"
                                               "友好、有边界感、不油腻。"}},
                              Json{{"role", "user"}, {"content", prompt}}})},
                {"request_timeout", 60}};
    const Json completion = co_await self._call_ai_with_retry(std::move(kwargs));
    const std::string reply(utils::strip(response_text(completion)));
    // The prompt allows an empty answer, but the model may still add the marker, so a reply with
    // nothing else counts as a refusal. "END" in any letter case does too.
    if (!utils::has_text_besides_ai_marker(reply) || utils::ascii_lower(reply) == "end") {
      utils::log("AI判断不适合主动聊天 @" + target_name + "，跳过", "CHAT");
      co_return;
    }
    // The marker is ensured before the review, so the guard judges the exact text that is sent.
    const std::string text = utils::ensure_ai_marker(reply);
    if (const auto review = security::ReplySafetyGuard::stored_now().review("(主动发起聊天)", text); !review.allowed) {
      utils::log("主动聊天内容被拦截: " + review.reason + " | 命中: " + utils::join(review.hits, ", "), "WARN");
      co_return;
    }
    co_await clock->sleep(utils::human_reply_delay());
    // One opening message per user, also when the process ended before it could remember it.
    const PostOutcome result = co_await private_message_mgr->send_once(
        WorkItems::post_key("chat", std::to_string(target_uid)), target_uid, text, Json::object(), true);
    // A queued message is a suggestion waiting for approval, not yet a sent one. It still uses up
    // the count and the cooldown, or each pass could queue another.
    const bool queued = result.how == PostOutcome::How::kQueued;
    if (result.sent() && result.how == PostOutcome::How::kEarlier) {
      // Sent by an earlier try: what is on the site is that try's text, and it was no greeting of this pass.
      utils::log("[MSG] 主动私信此前已发出，未重复发送 @" + target_name + ": " + utils::cp_cut(result.text, 60), "CHAT");
      co_return;
    }
    if (!queued && !result.sent()) {
      utils::log("主动聊天未完成: " + outcome_words(result, "主动私信"), "WARN");
      co_return;
    }
    // The time is read again after the delay and the sending, so the cooldown runs from the end of
    // the greeting and not from the start of the pass.
    _last_active_chat_at = now();
    ++_active_chat_count;
    if (queued) {
      utils::log("[MSG] 主动私信建议已提交审核 @" + target_name + ": " + utils::cp_cut(text, 60), "CHAT");
    } else {
      utils::log("[MSG] 已主动发消息给 @" + target_name + ": " + utils::cp_cut(text, 60), "CHAT");
    }
    self.record_session_event(queued ? "active_chat_review" : "active_chat",
                              Json{{"target_uid", target_uid},
                                   {"target_name", target_name},
                                   {"content", utils::cp_cut(text, 120)}});
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log(std::string("主动聊天失败: ") + utils::failure_words(e), "WARN");
  }
}

}  // namespace mirawen::brain

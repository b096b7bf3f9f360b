// A talker's conversation read back and what the talker wrote merged into one record: the messages
// a text of the account's hid from the list, the talker's messages still open, and a burst of short
// fragments.

#include "brain/private_messages.hpp"
#include "brain/private_messages_detail.hpp"

#include "api/throttle.hpp"
#include "brain/outbox.hpp"
#include "brain/reply_lookup.hpp"
#include "brain/work_items.hpp"
#include "core/globals.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/session.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace mirawen::brain {
using S = core::Setting;
using private_messages_detail::bvid_pattern;
using private_messages_detail::has_text;
using private_messages_detail::int_of;
using private_messages_detail::load_config_file;
using private_messages_detail::message_bundle;
using private_messages_detail::message_contains_any;
using private_messages_detail::message_text_of;
using private_messages_detail::shortest;
using private_messages_detail::strip_text;
using utils::member;
using utils::number_of;

namespace {

// The site's short-link domain.
constexpr std::string_view kShortLinkDomain = "b23.tv";
// The follow-ups one burst merges with the held message.
constexpr std::size_t kBurstFollowUps = 2;

// The pages of the conversation with `talker`, each read at the shared pace.
std::function<awaitable<Json>(std::optional<std::int64_t>)> conversation_pages(vidkit::Credential credential,
                                                                               std::int64_t talker) {
  return [credential = std::move(credential), talker](std::optional<std::int64_t> end) -> awaitable<Json> {
    co_await api::_bili_throttle();
    co_return co_await vidkit::session::fetch_session_msgs(talker, credential, 1, 0, end);
  };
}

// A short unfinished piece of a message that probably continues in the next one.
bool looks_like_fragment(std::string_view raw) {
  const std::string text = strip_text(raw);
  const std::size_t length = utils::cp_len(text);
  if (length < 1 || length > 18 || has_text(text, "\n")) return false;
  static constexpr std::array<std::string_view, 9> kEnders = {"。", "！", "？", "!", "?", "；", ";", "：", ":"};
  for (auto end : kEnders) {
    if (text.ends_with(end)) return false;
  }
  static const utils::Regex av("av\\d+", utils::Regex::kIgnoreCase);
  if (bvid_pattern().contains(text) || has_text(text, "http://") || has_text(text, "https://") ||
      has_text(text, kShortLinkDomain) || av.contains(text)) {
    return false;
  }
  static constexpr std::array<std::string_view, 14> kRequests = {"帮我", "请", "能否", "可以", "怎么看", "怎么", "为什么",
                                                                 "多少", "链接", "动态", "投稿", "点赞", "收藏", "投币"};
  return !message_contains_any(text, kRequests);
}

}  // namespace

awaitable<bool> SitePrivateMessageManager::_read_hidden_messages(std::int64_t talker, double mark, std::int64_t before) {
  const std::int64_t known = items_->newest_message(Json(talker), before);
  const std::int64_t recent = core::frozen_settings().get<S::PRIVATE_MESSAGE_ONLY_RECENT_SECONDS>();
  // Back to the newest message the record knows; without one, as far as a message could be new (the
  // recent window before the text's mark, less what the site's clock may lag behind ours).
  const double back_to =
      mark - static_cast<double>(recent > 0 ? recent : 86400) - Outbox::kClockMarginSeconds;
  std::vector<Json> hidden;
  std::string failure;
  try {
    hidden = co_await messages_in_conversation(
        conversation_pages(credential_, talker),
        [&](const Json& message) {
          const std::int64_t seq = int_of(member(message, "msg_seqno"));
          const std::int64_t sender = int_of(member(message, "sender_uid"));
          return (sender == talker || (before != 0 && sender == uid_)) && seq > known && (before == 0 || seq < before);
        },
        ReadBack{known, back_to});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_await utils::throw_if_caller_cancelled();
  if (!failure.empty()) {
    utils::log("读取私信会话失败，下次检查再看对方此前的消息 @" + std::to_string(talker) + ": " + failure, "WARN");
    co_return false;
  }
  // Behind the last message, a text of the account's answered what the talker wrote before it.
  std::int64_t answered_upto = 0;
  for (const Json& message : hidden) {
    if (int_of(member(message, "sender_uid")) == uid_) {
      answered_upto = std::max(answered_upto, int_of(member(message, "msg_seqno")));
    }
  }
  int found = 0;
  bool unstored = false;
  for (const Json& message : hidden) {
    const std::string id = message_text_of(member(message, "msg_seqno"));
    const std::string text = _message_payload(message).text;
    const std::int64_t seq = int_of(member(message, "msg_seqno"));
    if (id.empty() || text.empty() || seq <= answered_upto || processed_msg_ids_.contains(id)) continue;
    // What the intake would pass over as old, this passes over too.
    if (is_old(talker, seq, int_of(member(message, "timestamp")))) continue;
    // Kept open, with what the talker wrote, for the intake to answer with the conversation.
    const Taken::Result taken = co_await _claim_message(id, Json(talker), seq, text);
    if (taken == Taken::Result::kHeld) {
      state_->claims.erase(id);  // given back, the message stays open
      ++found;
    }
    unstored = unstored || taken == Taken::Result::kUnstored;
  }
  if (found > 0) utils::log("会话中有 " + std::to_string(found) + " 条此前未看到的私信 @" + std::to_string(talker), "DM");
  // A message the record could not keep is read again at the next check.
  if (!unstored) items_->conversation_read(talker, mark);
  co_return true;
}

awaitable<std::optional<Json>> SitePrivateMessageManager::_take_open_messages(Json talker_id, Json newest,
                                                                              std::string name) {
  std::vector<OpenMessage> open = items_->open_messages(talker_id);
  if (open.empty()) co_return std::nullopt;
  // Taken up before this version kept what the talker wrote: the conversation memory has it.
  std::map<std::string, std::string> remembered;
  for (const Json& turn : state_->context.get_context(talker_id, std::numeric_limits<int>::max())) {
    if (message_text_of(member(turn, "role")) == "user") {
      remembered[message_text_of(member(turn, "msg_id"))] = strip_text(message_text_of(member(turn, "content")));
    }
  }
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::int64_t newest_seq = 0;
  for (OpenMessage& message : open) {
    if (message.incoming.empty()) message.incoming = remembered[message.id];
    if (co_await _claim_message(message.id, talker_id, message.seq, message.incoming) != Taken::Result::kHeld) continue;
    if (message.incoming.empty()) {
      // Nothing can answer it.
      if (!state_->claims.at(message.id).give_up("incoming_not_stored")) {
        utils::log("私信工作记录未能写入（incoming_not_stored）@" + message_text_of(talker_id), "WARN");
      }
      state_->claims.erase(message.id);
      _mark_processed(message.id);
      continue;
    }
    ids.push_back(message.id);
    texts.push_back(message.incoming);
    newest_seq = message.seq;
  }
  if (ids.empty()) co_return std::nullopt;
  const std::size_t earlier = ids.size();
  Json record = newest.is_object() ? newest
                                   : Json{{"id", ids.back()},
                                          {"talker_id", talker_id},
                                          {"sender_uid", int_of(talker_id)},
                                          {"sender_name", name},
                                          {"timestamp", 0},
                                          {"seq", newest_seq},
                                          {"image_urls", Json::array()},
                                          {"raw", Json::object()}};
  // One record answers them all, as a burst is answered, oldest first.
  if (newest.is_object()) {
    ids.push_back(message_text_of(member(newest, "id")));
    texts.push_back(strip_text(message_text_of(member(newest, "content"))));
  }
  record["content"] = strip_text(utils::join(texts, "\n"));
  if (ids.size() > 1) {
    record["merged_msg_ids"] = ids;
    record["merged_message_count"] = ids.size();
  }
  utils::log("同一会话中还有 " + std::to_string(earlier) + " 条此前未回复的私信，一并回复 @" + message_text_of(talker_id), "DM");
  co_return record;
}

awaitable<Json> SitePrivateMessageManager::_coalesce_incoming_burst(Json record) {
  bool enabled = true;
  double window = 3;
  if (const auto cfg = load_config_file()) {
    const Json& agent = member(member(*cfg, "private_message"), "agent");
    const Json& on = member(agent, "burst_merge_enabled");
    if (!on.is_null()) enabled = utils::truthy(on);
    const Json& seconds = member(agent, "burst_merge_window_seconds");
    if (!seconds.is_null()) window = number_of(seconds).value_or(0);
  }
  window = std::clamp(window, 0.0, 8.0);
  const std::string talker = message_text_of(member(record, "talker_id"));
  const std::int64_t talker_id = int_of(member(record, "talker_id"));
  const std::int64_t held_seq = int_of(member(record, "seq"));
  if (!enabled || window <= 0 || talker_id == 0 || held_seq == 0 ||
      !looks_like_fragment(message_text_of(member(record, "content")))) {
    co_return record;
  }

  utils::log("私信短句可能仍在续写，等待 " + shortest(window) + " 秒合并 @" + talker, "DM");
  co_await utils::async_sleep(window);
  // The conversation itself, read back to the held message: the list shows only its last message,
  // and every message the talker wrote since must reach an answer.
  std::vector<Json> later;
  try {
    later = co_await messages_in_conversation(
        conversation_pages(credential_, talker_id),
        [&](const Json& message) {
          return int_of(member(message, "sender_uid")) == talker_id && int_of(member(message, "msg_seqno")) > held_seq;
        },
        ReadBack{held_seq, 0});
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) {
      utils::log(std::string("私信短句合并检查失败，按原消息处理: ") + e.what(), "WARN");
    }
    co_return record;
  }
  std::sort(later.begin(), later.end(), [](const Json& a, const Json& b) {
    return int_of(member(a, "msg_seqno")) < int_of(member(b, "msg_seqno"));
  });
  Json merged = record;
  std::vector<std::string> texts{strip_text(message_text_of(member(record, "content")))};
  Json images = member(record, "image_urls").is_array() ? member(record, "image_urls") : Json::array();
  Json ids = message_bundle(record);
  std::size_t follow_ups = 0;
  std::size_t left_for_later = 0;
  for (const Json& message : later) {
    const std::string id = message_text_of(member(message, "msg_seqno"));
    const auto [text, found_images] = _message_payload(message);
    if (processed_msg_ids_.contains(id)) continue;
    if (text.empty()) {
      _mark_processed(id);
      continue;
    }
    if (co_await _claim_message(id, Json(talker_id), int_of(member(message, "msg_seqno")), text) !=
        Taken::Result::kHeld) {
      continue;  // answered, or another owner answers it
    }
    if (follow_ups == kBurstFollowUps) {
      // Given back, kept open with what the talker wrote: the next check answers it with what follows.
      state_->claims.erase(id);
      ++left_for_later;
      continue;
    }
    ++follow_ups;
    texts.push_back(strip_text(text));
    for (const auto& url : found_images) images.push_back(url);
    ids.push_back(id);
  }
  if (left_for_later > 0) {
    utils::log("连发的短句一次只合并之后的 " + std::to_string(kBurstFollowUps) + " 条，其余 " +
                   std::to_string(left_for_later) + " 条留待下次检查一并回复 @" + talker,
               "DM");
  }
  if (follow_ups == 0) co_return record;
  merged["content"] = strip_text(utils::join(texts, "\n"));
  merged["image_urls"] = images;
  merged["merged_msg_ids"] = ids;
  merged["merged_message_count"] = ids.size();
  utils::log("已合并 @" + talker + " 的 " + std::to_string(ids.size()) + " 条短消息后交给 AI", "DM");
  co_return merged;
}

}  // namespace mirawen::brain

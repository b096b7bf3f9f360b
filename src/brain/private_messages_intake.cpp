// The intake of new messages: the site's list of conversations, each with its last message, read
// for the talkers' new messages and for a talker to start a chat with; and what a message's picture
// shows.

#include "brain/private_messages.hpp"
#include "brain/private_messages_detail.hpp"

#include "brain/message_content.hpp"
#include "brain/outbox.hpp"
#include "core/globals.hpp"
#include "services/_services_ai.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/session.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>

namespace mirawen::brain {
using S = core::Setting;
using private_messages_detail::int_of;
using private_messages_detail::message_part;
using private_messages_detail::message_text_of;
using private_messages_detail::strip_text;
using utils::member;

namespace {

// The site's private-message page, and the largest picture described.
constexpr std::string_view kMessagePage = "https://message.bilibili.com/";
constexpr std::size_t kMaxImageBytes = 6291456;
constexpr const char* kImageFallback = "用户发送了一张图片；当前视觉接口未能取得可靠描述。";

std::string encode_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Json session_list_of(const Json& answer) {
  const Json& direct = member(answer, "session_list");
  if (direct.is_array()) return direct;
  const Json& nested = member(member(answer, "data"), "session_list");
  return nested.is_array() ? nested : Json::array();
}

std::string first_name(std::initializer_list<const Json*> candidates) {
  for (const Json* c : candidates) {
    const std::string name = message_text_of(*c);
    if (!name.empty()) return name;
  }
  return "";
}

}  // namespace

MessageContent SitePrivateMessageManager::_message_payload(const Json& message) {
  MessageContent content = message_content(message);
  if (content.text.empty() && !content.pictures.empty()) content.text = "[用户发送了一张图片]";
  return content;
}

awaitable<std::vector<Json>> SitePrivateMessageManager::get_new_messages() {
  // A text of the account's that landed after messages of the talker hides them from the list.
  for (const auto& [talker, mark] : items_->conversations_to_read()) co_await _read_hidden_messages(talker, mark);
  const Json answer = co_await vidkit::session::get_sessions(credential_, 1);
  std::vector<Json> out;
  for (const auto& conversation : session_list_of(answer)) {
    const Json& raw_last = member(conversation, "last_msg");
    const Json last = raw_last.is_object() ? raw_last : Json::object();
    std::string id;
    for (const char* key : {"msg_seqno", "msg_key", "msg_id"}) {
      const Json& v = member(last, key);
      if (v.is_null() || (v.is_number() && v.get<double>() == 0)) continue;
      id = message_text_of(v);
      if (!id.empty() && id != "0") break;
      id.clear();
    }
    const std::int64_t sender_uid = int_of(member(last, "sender_uid"));
    std::int64_t talker_id = int_of(member(conversation, "talker_id"));
    if (talker_id == 0) talker_id = sender_uid;
    if (talker_id != 0 && outbox().conversation_unsettled(talker_id)) {
      // Whatever would be written for it now could not be sent: its messages wait, untouched.
      utils::log("会话中还有一条内容尚未确认送达，确认后再回复新私信 @" + std::to_string(talker_id), "DM");
      continue;
    }
    const std::int64_t ts = int_of(member(last, "timestamp"));
    const std::int64_t seq = int_of(member(last, "msg_seqno"));
    const std::string name =
        first_name({&member(conversation, "talker_uname"), &member(conversation, "name"),
                    &member(member(conversation, "account_info"), "name"), &member(last, "sender_uname")});
    const auto [text, images] = _message_payload(last);
    // The talker's last message: claimed here, held by another owner who answers it, or passed over
    // (none, the account's own, too old, handled, empty).
    const bool talkers = sender_uid != uid_ && !id.empty();
    std::optional<Taken::Result> taken;
    bool passed_over = false;
    if (talkers) {
      // A message whose reply failed is decided by the three-attempt rule, not by its age.
      bool closed = !_is_pending(id) && is_old(talker_id, seq, ts);
      if (!closed && processed_msg_ids_.contains(id)) {
        const Json& history = state_->log_data["history"];
        const bool logged = std::any_of(history.begin(), history.end(),
                                        [&](const Json& entry) { return message_text_of(member(entry, "msg_id")) == id; });
        closed = images.empty() || logged;
        if (!closed) {
          processed_msg_ids_.erase(id);
          _release_claim(id);
          utils::log("恢复此前被跳过的图片私信 @" + std::to_string(talker_id), "INFO");
        }
      }
      if (!closed && text.empty()) {
        _mark_processed(id);
        closed = true;
      }
      passed_over = closed;
      if (!closed) taken = co_await _claim_message(id, talker_id, seq, text);
      // The list shows the last message only: what the talker wrote before it goes with it, and
      // the whole waits for the next check when the conversation cannot be read. That read is the
      // one the answer needs: its failure counts a try, so that a conversation never readable
      // gives the message up at the third.
      if (taken == Taken::Result::kHeld && !co_await _read_hidden_messages(talker_id, now_seconds(), seq)) {
        (void)state_->claims.at(id).failed("conversation_unread");
        state_->claims.erase(id);
        continue;
      }
    }
    if (talker_id != 0) {
      std::int64_t& newest_passed_over = state_->met[talker_id];
      if (passed_over) newest_passed_over = std::max(newest_passed_over, seq);
    }
    Json newest;
    if (taken == Taken::Result::kHeld) {
      newest = Json{{"id", id},
                    {"talker_id", talker_id},
                    {"sender_uid", sender_uid},
                    {"sender_name", name},
                    {"timestamp", ts},
                    {"seq", seq},
                    {"content", text},
                    {"image_urls", images},
                    {"raw", last}};
    }
    // Another owner answers the talker's last message, or its reply's fate is being settled: what
    // the talker wrote before goes with it.
    if (taken == Taken::Result::kBusy || taken == Taken::Result::kPending) continue;
    if (std::optional<Json> record = co_await _take_open_messages(Json(talker_id), newest, name)) {
      out.push_back(std::move(*record));
    } else if (!newest.is_null()) {
      out.push_back(std::move(newest));
    }
  }
  co_return out;
}

awaitable<std::optional<Json>> SitePrivateMessageManager::get_chat_target() {
  Json answer;
  try {
    answer = co_await vidkit::session::get_sessions(credential_, 1);
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log(std::string("获取主动聊天目标失败: ") + e.what(), "WARN");
    co_return std::nullopt;
  }
  const double cooldown = 60.0 * static_cast<double>(core::frozen_settings().get<S::BEHAVIOR_PRIVATE_REPLY_COOLDOWN_MINUTES>());
  std::optional<Json> best;
  std::int64_t best_time = 0;
  for (const auto& conversation : session_list_of(answer)) {
    const std::int64_t talker = int_of(member(conversation, "talker_id"));
    if (talker == 0 || talker == uid_) continue;
    std::int64_t time = int_of(member(member(conversation, "last_msg"), "timestamp"));
    if (time == 0) time = int_of(member(conversation, "session_ts"));
    std::string name = first_name({&member(conversation, "talker_uname"), &member(conversation, "name"),
                                   &member(member(conversation, "account_info"), "name")});
    if (name.empty()) name = std::to_string(talker);
    if (!state_->context.get_context(talker, 1).empty()) continue;
    const Json profile = state_->context.get_profile(talker);
    if (auto at = utils::parse_iso_datetime(message_text_of(member(profile, "last_reply_at")))) {
      const double since = std::chrono::duration<double>(std::chrono::system_clock::now() - at->time_point()).count();
      if (since < cooldown) continue;
    }
    if (!best || time > best_time) {
      best = Json{{"uid", talker}, {"name", name}, {"timestamp", time}, {"raw", conversation}};
      best_time = time;
    }
  }
  co_return best;
}

awaitable<std::string> SitePrivateMessageManager::_describe_message_images(Json record) {
  const Json& urls = member(record, "image_urls");
  if (!urls.is_array() || urls.empty()) co_return "";
  const std::string talker = message_text_of(member(record, "talker_id"));
  try {
    vidkit::HttpRequest request;
    request.url = message_text_of(urls[0]);
    request.follow_redirects = false;
    request.connect_timeout = 10;
    request.timeout = 30;
    request.headers = {{"User-Agent", "Mozilla/5.0"}, {"Referer", std::string(kMessagePage)}};
    const vidkit::HttpResponse response = co_await vidkit::http_request(std::move(request));
    if (response.status < 200 || response.status >= 300) {
      throw std::runtime_error("HTTP " + std::to_string(response.status));
    }
    if (response.body.empty() || response.body.size() > kMaxImageBytes) throw std::runtime_error("图片为空或超过 6MB");
    const std::string content_type = response.header("content-type").value_or("image/jpeg");
    std::string type = strip_text(std::string_view(content_type).substr(0, content_type.find(';')));
    if (!utils::ascii_lower(type).starts_with("image/")) type = "image/jpeg";
    const std::string data_url = "data:" + type + ";base64," + encode_base64(response.body);
    Json messages = Json::array(
        {message_part("system", "你是私信图片描述助手。只用一句中文描述图片中可确认的主体、文字和情绪；不要猜测人物身份。"),
         Json{{"role", "user"},
              {"content", Json::array({Json{{"type", "text"}, {"text", "描述这张 B 站私信图片。"}},
                                       Json{{"type", "image_url"}, {"image_url", {{"url", data_url}}}}})}}});
    services::AiCallOptions options;
    options.timeout = 40;
    options.verbose = false;
    const std::string description = utils::cp_cut(strip_text(co_await services::call_ai(std::move(messages), options)), 240);
    if (!description.empty()) {
      utils::log("[EYE] 私信图片已理解 @" + talker + ": " + description, "EYE");
      co_return description;
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("[EYE] 私信图片分析不可用 @" + talker + ": " + e.what(), "WARN");
  }
  co_return kImageFallback;
}

}  // namespace mirawen::brain

#include "brain/reply_lookup.hpp"

#include "utils/json_access.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace mirawen::brain {
namespace {

using utils::member;

// Whether `stamp` (Unix seconds) lies before `since`.
bool before(const Json& stamp, double since) {
  const auto at = utils::whole_of(stamp);
  return since > 0 && at && static_cast<double>(*at) < since;
}

[[noreturn]] void too_far() {
  throw std::runtime_error("查找已发送的内容超过 " + std::to_string(LOOKUP_MAX_PAGES) + " 页，无法确认是否已发出");
}

}  // namespace

std::optional<Json> message_payload(const Json& message) {
  const Json& content = member(message, "content");
  if (content.is_object()) return content;
  if (!content.is_string()) return std::nullopt;
  Json decoded = Json::parse(content.get<std::string>(), nullptr, false);
  if (!decoded.is_object()) return std::nullopt;
  return decoded;
}

std::string message_text(const Json& message) {
  if (const auto payload = message_payload(message)) {
    std::string text(utils::strip(utils::text_of(member(*payload, "content"))));
    if (text.empty()) text = utils::strip(utils::text_of(member(*payload, "text")));
    return text;
  }
  const Json& content = member(message, "content");
  if (content.is_string()) {
    // A JSON text that is no object says its value; anything else is the text itself.
    const Json decoded = Json::parse(content.get<std::string>(), nullptr, false);
    if (decoded.is_string()) return std::string(utils::strip(decoded.get<std::string>()));
    if (!decoded.is_discarded()) return std::string(utils::strip(decoded.dump()));
  }
  return std::string(utils::strip(utils::text_of(content)));
}

ReplyPlace reply_place(std::int64_t comment, const Json& root, const Json& parent) {
  const std::int64_t top = utils::whole_of(root).value_or(0);
  const std::int64_t under = utils::whole_of(parent).value_or(0);
  return {top != 0 ? top : comment, under != 0 ? under : comment};
}

awaitable<std::vector<Json>> replies_in_thread(std::function<awaitable<Json>(int page)> read_page,
                                               std::int64_t account, std::int64_t parent, double since) {
  std::vector<Json> found;
  // The account's replies on one page; whether the page reaches back before `since`.
  const auto read = [&](const Json& listed) {
    bool reaches_back = false;
    const Json& replies = member(listed, "replies");
    for (const Json& reply : replies.is_array() ? replies : Json::array()) {
      const Json& mid = member(reply, "mid");
      const auto author = utils::whole_of(mid.is_null() ? member(member(reply, "member"), "mid") : mid);
      if (author == account && utils::whole_of(member(reply, "parent")) == parent) found.push_back(reply);
      reaches_back = reaches_back || before(member(reply, "ctime"), since);
    }
    return reaches_back;
  };
  // The thread lists its replies oldest first: one sent moments ago is on the last page, unless
  // others replied since and pushed it back.
  const Json first = co_await read_page(1);
  read(first);
  const std::int64_t count = utils::whole_of(member(member(first, "page"), "count")).value_or(0);
  int pages = 1;
  for (std::int64_t page = (count + REPLY_THREAD_PAGE_SIZE - 1) / REPLY_THREAD_PAGE_SIZE; page >= 2; --page) {
    if (pages++ >= LOOKUP_MAX_PAGES) too_far();
    // The pages before it were written before the reply could be.
    if (read(co_await read_page(static_cast<int>(page)))) break;
  }
  co_return found;
}

awaitable<std::vector<Json>> messages_in_conversation(
    std::function<awaitable<Json>(std::optional<std::int64_t> end_seqno)> read_page,
    std::function<bool(const Json& message)> ours, double since) {
  std::vector<Json> found;
  std::optional<std::int64_t> end;
  for (int read = 0;; ++read) {
    if (read >= LOOKUP_MAX_PAGES) too_far();
    const Json listed = co_await read_page(end);
    const Json& messages = member(listed, "messages");
    if (!messages.is_array() || messages.empty()) co_return found;
    bool reaches_back = false;
    for (const Json& message : messages) {
      if (ours(message)) found.push_back(message);
      reaches_back = reaches_back || before(member(message, "timestamp"), since);
    }
    const Json& more = member(listed, "has_more");
    if (reaches_back || more == Json(false) || utils::whole_of(more) == 0) co_return found;
    // The next page ends at the oldest message of this one; without its number, or with no step
    // back, what is older cannot be read.
    const auto oldest = utils::whole_of(member(messages.back(), "msg_seqno"));
    if (!oldest || oldest == end) throw std::runtime_error("会话的更早消息无法读取，无法确认是否已发出");
    end = oldest;
  }
}

}  // namespace mirawen::brain

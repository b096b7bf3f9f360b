#include "brain/reply_lookup.hpp"

#include "utils/json_access.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace mirawen::brain {
namespace {

using utils::member;

// Whether a text at `order` (the site's number of it), stamped `stamp`, lies at or before `back`.
bool reached(const Json& order, const Json& stamp, const ReadBack& back) {
  if (back.order > 0) {
    const auto at = utils::whole_of(order);
    return at && *at <= back.order;
  }
  const auto at = utils::whole_of(stamp);
  return back.time > 0 && at && static_cast<double>(*at) < back.time;
}

std::int64_t pages_of(const Json& first) {
  const std::int64_t count = utils::whole_of(member(member(first, "page"), "count")).value_or(0);
  return std::max<std::int64_t>(1, (count + REPLY_THREAD_PAGE_SIZE - 1) / REPLY_THREAD_PAGE_SIZE);
}

}  // namespace

ReplyPlace reply_place(std::int64_t comment, const Json& root, const Json& parent) {
  const std::int64_t top = utils::whole_of(root).value_or(0);
  const std::int64_t under = utils::whole_of(parent).value_or(0);
  return {top != 0 ? top : comment, under != 0 ? under : comment};
}

awaitable<std::vector<Json>> replies_in_thread(std::function<awaitable<Json>(int page)> read_page,
                                               std::int64_t account, std::int64_t parent, ReadBack back) {
  std::vector<Json> found;
  // The account's replies on one page; whether the page reaches `back`.
  const auto read = [&](const Json& listed) {
    bool reaches_back = false;
    const Json& replies = member(listed, "replies");
    for (const Json& reply : replies.is_array() ? replies : Json::array()) {
      const Json& mid = member(reply, "mid");
      const auto author = utils::whole_of(mid.is_null() ? member(member(reply, "member"), "mid") : mid);
      if (author == account && utils::whole_of(member(reply, "parent")) == parent) found.push_back(reply);
      reaches_back = reaches_back || reached(member(reply, "rpid"), member(reply, "ctime"), back);
    }
    return reaches_back;
  };
  // The thread lists its replies oldest first: one sent moments ago is on the last page, unless
  // others replied since and pushed it back.
  const Json first = co_await read_page(1);
  read(first);
  for (std::int64_t page = pages_of(first); page >= 2; --page) {
    // The pages before it were written before the reply could be.
    if (read(co_await read_page(static_cast<int>(page)))) break;
  }
  co_return found;
}

awaitable<std::int64_t> newest_in_thread(std::function<awaitable<Json>(int page)> read_page) {
  Json listed = co_await read_page(1);
  if (const std::int64_t last = pages_of(listed); last > 1) listed = co_await read_page(static_cast<int>(last));
  std::int64_t newest = 0;
  const Json& replies = member(listed, "replies");
  for (const Json& reply : replies.is_array() ? replies : Json::array()) {
    newest = std::max(newest, utils::whole_of(member(reply, "rpid")).value_or(0));
  }
  co_return newest;
}

awaitable<std::vector<Json>> messages_in_conversation(
    std::function<awaitable<Json>(std::optional<std::int64_t> end_seqno)> read_page,
    std::function<bool(const Json& message)> ours, ReadBack back) {
  std::vector<Json> found;
  std::optional<std::int64_t> end;
  for (;;) {
    const Json listed = co_await read_page(end);
    const Json& messages = member(listed, "messages");
    if (!messages.is_array() || messages.empty()) co_return found;
    bool reaches_back = false;
    for (const Json& message : messages) {
      if (ours(message)) found.push_back(message);
      reaches_back = reaches_back || reached(member(message, "msg_seqno"), member(message, "timestamp"), back);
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

awaitable<std::int64_t> newest_in_conversation(
    std::function<awaitable<Json>(std::optional<std::int64_t> end_seqno)> read_page) {
  const Json listed = co_await read_page(std::nullopt);
  std::int64_t newest = 0;
  const Json& messages = member(listed, "messages");
  for (const Json& message : messages.is_array() ? messages : Json::array()) {
    newest = std::max(newest, utils::whole_of(member(message, "msg_seqno")).value_or(0));
  }
  co_return newest;
}

}  // namespace mirawen::brain

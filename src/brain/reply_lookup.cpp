#include "brain/reply_lookup.hpp"

#include "utils/json_access.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace mirawen::brain {
namespace {

using utils::member;

// Where a look may stop: a post is never stamped before its mark, less the site's clock slack.
double floor_of(double since) { return since > 0 ? since - SITE_CLOCK_SLACK_SECONDS : 0; }

// Whether `stamp` (Unix seconds) lies before the floor.
bool before(const Json& stamp, double floor) {
  const auto at = utils::whole_of(stamp);
  return floor > 0 && at && static_cast<double>(*at) < floor;
}

[[noreturn]] void too_far() {
  throw std::runtime_error("查找已发送的内容超过 " + std::to_string(LOOKUP_MAX_PAGES) + " 页，无法确认是否已发出");
}

}  // namespace

ReplyPlace reply_place(std::int64_t comment, const Json& root, const Json& parent) {
  const std::int64_t top = utils::whole_of(root).value_or(0);
  const std::int64_t under = utils::whole_of(parent).value_or(0);
  return {top != 0 ? top : comment, under != 0 ? under : comment};
}

awaitable<Json> find_reply_in_thread(std::function<awaitable<Json>(int page)> read_page, std::int64_t account,
                                     std::int64_t parent, double since) {
  const double floor = floor_of(since);
  // The reply on one page, and whether the page reaches back before the floor.
  const auto look = [&](const Json& listed, bool& reaches_back) -> Json {
    const Json& replies = member(listed, "replies");
    for (const Json& reply : replies.is_array() ? replies : Json::array()) {
      const Json& mid = member(reply, "mid");
      const auto author = utils::whole_of(mid.is_null() ? member(member(reply, "member"), "mid") : mid);
      if (author == account && utils::whole_of(member(reply, "parent")) == parent) return reply;
      reaches_back = reaches_back || before(member(reply, "ctime"), floor);
    }
    return nullptr;
  };
  // The thread lists its replies oldest first: one sent moments ago is on the last page, unless
  // others replied since and pushed it back.
  bool reaches_back = false;
  const Json first = co_await read_page(1);
  if (Json found = look(first, reaches_back); !found.is_null()) co_return found;
  const std::int64_t count = utils::whole_of(member(member(first, "page"), "count")).value_or(0);
  int read = 1;
  for (std::int64_t page = (count + REPLY_THREAD_PAGE_SIZE - 1) / REPLY_THREAD_PAGE_SIZE; page >= 2; --page) {
    if (read++ >= LOOKUP_MAX_PAGES) too_far();
    reaches_back = false;
    if (Json found = look(co_await read_page(static_cast<int>(page)), reaches_back); !found.is_null()) co_return found;
    // The pages before it were written before the reply could be.
    if (reaches_back) break;
  }
  co_return Json();
}

awaitable<Json> find_message_in_conversation(
    std::function<awaitable<Json>(std::optional<std::int64_t> end_seqno)> read_page,
    std::function<bool(const Json& message)> ours, double since) {
  const double floor = floor_of(since);
  std::optional<std::int64_t> end;
  for (int read = 0;; ++read) {
    if (read >= LOOKUP_MAX_PAGES) too_far();
    const Json listed = co_await read_page(end);
    const Json& messages = member(listed, "messages");
    if (!messages.is_array() || messages.empty()) co_return Json();
    bool reaches_back = false;
    for (const Json& message : messages) {
      if (ours(message)) co_return message;
      reaches_back = reaches_back || before(member(message, "timestamp"), floor);
    }
    const Json& more = member(listed, "has_more");
    if (reaches_back || more == Json(false) || utils::whole_of(more) == 0) co_return Json();
    // The next page ends at the oldest message of this one; without its number, or with no step
    // back, what is older cannot be read.
    const auto oldest = utils::whole_of(member(messages.back(), "msg_seqno"));
    if (!oldest || oldest == end) throw std::runtime_error("会话的更早消息无法读取，无法确认是否已发出");
    end = oldest;
  }
}

}  // namespace mirawen::brain

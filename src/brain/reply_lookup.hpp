#pragma once
// Where a reply to a comment lands, and the reading of the account's texts in a comment's thread or
// in a conversation for the outbox's look (brain/outbox.hpp). A look reads from the newest page back
// to the time it is given, however much others wrote since; a page it cannot read fails the look,
// so a text is never taken for missing on a guess.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mirawen::brain {

// Where a reply to a comment lands, for every channel that posts one and every look for it: the
// thread of the comment's root (the comment itself when it is a top-level one), under the comment
// (or the parent a record names for it).
struct ReplyPlace {
  std::int64_t root = 0;
  std::int64_t parent = 0;
};
// `root` or `parent` null, 0, "" or no number: the comment is a top-level one, the reply goes under
// the comment.
ReplyPlace reply_place(std::int64_t comment, const Json& root, const Json& parent = Json());

// The payload of a message of a conversation (its `content`, a JSON object or its text) as an object;
// nothing when it is none.
std::optional<Json> message_payload(const Json& message);
// The text of a message: its payload's `content` (else `text`), or the payload itself when that is
// no JSON object; trimmed.
std::string message_text(const Json& message);

// Replies a page of a comment's thread lists.
inline constexpr int REPLY_THREAD_PAGE_SIZE = 20;
// The most pages one look reads.
inline constexpr int LOOKUP_MAX_PAGES = 50;

// The replies of `account` under the comment `parent` in a thread, `read_page(n)` giving page n as
// the site answers it ({replies oldest first, each with its ctime; page: {count}}). Page 1 is read
// for the count, then the pages from the newest back, until a page reaches back before `since`
// (Unix seconds; 0: every page). Throws when a page could not be read, or when the look would take
// more than LOOKUP_MAX_PAGES pages: then nobody can say what is there.
awaitable<std::vector<Json>> replies_in_thread(std::function<awaitable<Json>(int page)> read_page,
                                               std::int64_t account, std::int64_t parent, double since);

// The messages for which `ours` holds in a conversation, `read_page(end)` giving the messages
// before sequence number `end` (the newest when nothing) as the site answers it ({messages newest
// first, each with msg_seqno and timestamp; has_more}), read back until the messages reach back
// before `since` or the conversation has no more. Throws as replies_in_thread does.
awaitable<std::vector<Json>> messages_in_conversation(
    std::function<awaitable<Json>(std::optional<std::int64_t> end_seqno)> read_page,
    std::function<bool(const Json& message)> ours, double since);

}  // namespace mirawen::brain

#pragma once
// Where a reply to a comment lands, and the reading of the account's texts in a comment's thread or
// in a conversation for the outbox's look (brain/outbox.hpp). A look reads from the newest page back
// to the place it is given in the site's own order, however many pages others wrote since; a page it
// cannot read fails the look, so a text is never taken for missing on a guess.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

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

// Replies a page of a comment's thread lists.
inline constexpr int REPLY_THREAD_PAGE_SIZE = 20;

// How far back a read goes: to a place in the site's own order (a message's sequence number, a
// reply's id: the site numbers both in the order it stores them), or, where none is known, to a
// time (Unix seconds, the site's stamps). Zero for both: every page.
struct ReadBack {
  std::int64_t order = 0;
  double time = 0;
};

// The replies of `account` under the comment `parent` in a thread, `read_page(n)` giving page n as
// the site answers it ({replies oldest first, each with its rpid and ctime; page: {count}}). Page 1 is
// read for the count, then the pages from the newest back, until a page reaches `back`. Throws when
// a page could not be read: then nobody can say what is there.
awaitable<std::vector<Json>> replies_in_thread(std::function<awaitable<Json>(int page)> read_page,
                                               std::int64_t account, std::int64_t parent, ReadBack back);

// The id of the newest reply in a thread (anyone's, under any comment of it); 0 when it has none.
// Throws when a page could not be read.
awaitable<std::int64_t> newest_in_thread(std::function<awaitable<Json>(int page)> read_page);

// The messages for which `ours` holds in a conversation, `read_page(end)` giving the messages
// before sequence number `end` (the newest when nothing) as the site answers it ({messages newest
// first, each with msg_seqno and timestamp; has_more}), read back until the messages reach `back`
// or the conversation has no more. Throws as replies_in_thread does.
awaitable<std::vector<Json>> messages_in_conversation(
    std::function<awaitable<Json>(std::optional<std::int64_t> end_seqno)> read_page,
    std::function<bool(const Json& message)> ours, ReadBack back);

// The sequence number of a conversation's newest message; 0 when it has none. Throws when it could
// not be read.
awaitable<std::int64_t> newest_in_conversation(
    std::function<awaitable<Json>(std::optional<std::int64_t> end_seqno)> read_page);

}  // namespace mirawen::brain

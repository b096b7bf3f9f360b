#pragma once
// The one look at the site for a text the account posted whose fate is unknown (its process ended,
// or the connection broke, after the request left): where a reply to a comment lands, and the look
// for it in that thread or for a message in a conversation. A look reads from the newest page back
// to the "sending" mark, however much others wrote since; a page it cannot read leaves the question
// open, so the text is never taken for missing and sent again on a guess.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>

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
// The most pages one look reads.
inline constexpr int LOOKUP_MAX_PAGES = 50;
// How much earlier than the "sending" mark a look still reads: the site stamps a post by its own clock.
inline constexpr double SITE_CLOCK_SLACK_SECONDS = 600;

// The reply of `account` under the comment `parent` in a thread, `read_page(n)` giving page n as
// the site answers it ({replies oldest first, each with its ctime; page: {count}}). Page 1 is read
// for the count, then the pages from the newest back, until the reply is found or a page reaches
// back before `since` (the "sending" mark in Unix seconds; 0: none, every page). Null when it is
// not there. Throws when a page could not be read, or when the look would take more than
// LOOKUP_MAX_PAGES pages: then nobody can say it is not there.
awaitable<Json> find_reply_in_thread(std::function<awaitable<Json>(int page)> read_page, std::int64_t account,
                                     std::int64_t parent, double since);

// The first message for which `ours` holds in a conversation, `read_page(end)` giving the messages
// before sequence number `end` (the newest when nothing) as the site answers it ({messages newest
// first, each with msg_seqno and timestamp; has_more}). Read back until it is found, the messages
// reach back before `since` (as above), or the conversation has no more. Null when it is not there;
// throws as find_reply_in_thread does.
awaitable<Json> find_message_in_conversation(
    std::function<awaitable<Json>(std::optional<std::int64_t> end_seqno)> read_page,
    std::function<bool(const Json& message)> ours, double since);

}  // namespace mirawen::brain

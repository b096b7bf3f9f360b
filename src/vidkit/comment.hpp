#pragma once
// The comment sections the site keeps under its resources (videos, articles, dynamics, audio,
// courses, manga and others): list a section by page or by cursor, post a comment or a reply with
// optional pictures, and act on one comment (like, dislike, pin, delete, its replies, report).

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/text_write_key.hpp"
#include "vidkit/utils/picture.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::vidkit::comment {

// The kind of resource a section belongs to; its `oid` is the resource's own id (a video's aid...).
enum class CommentResourceType {
  VIDEO = 1,
  ACTIVITY = 4,
  BLACK_ROOM = 6,
  DYNAMIC_DRAW = 11,
  ARTICLE = 12,
  AUDIO = 14,
  DYNAMIC = 17,
  AUDIO_LIST = 19,
  MANGA = 22,
  CHEESE = 33,
};

// The page list's `sort` values: the site's 1 is most liked first (its 2 would be most replied).
enum class OrderType { LIKE = 1, TIME = 0 };

enum class ReportReason {
  OTHER = 0,
  SPAM_AD = 1,
  PORNOGRAPHY = 2,
  FLOOD = 3,
  PROVOCATION = 4,
  SPOILER = 5,
  POLITICS = 6,
  PERSONAL_ATTACK = 7,
  IRRELEVANT_CONTENT = 8,
  ILLEGAL = 9,
  VULGAR = 10,
  ILLEGAL_WEBSITE = 11,
  GAMBLING_FRAUD = 12,
  SPREADING_FALSE_INFORMATION = 13,
  INCITING_INFORMATION = 14,
  PRIVACY_VIOLATION = 15,
  FLOOR_TAKING = 16,
  INAPPROPRIATE_CONTENT_FOR_MINORS = 17,
};

// A handle on one comment.
class Comment {
 public:
  Comment(std::int64_t oid, CommentResourceType type_, std::int64_t rpid, Credential credential = {});

  std::int64_t get_oid() const { return oid_; }
  CommentResourceType get_type() const { return type_; }
  std::int64_t get_rpid() const { return rpid_; }

  // Need SESSDATA and bili_jct; `status` false takes the action back.
  awaitable<Json> like(bool status = true);
  awaitable<Json> hate(bool status = true);
  awaitable<Json> pin(bool status = true);
  awaitable<Json> delete_();
  // One page of the comment's replies (the site gives at most 20 a page).
  awaitable<Json> get_sub_comments(int page_index = 1, int page_size = 10);
  // A content goes only with OTHER, and OTHER needs one (ArgsException).
  awaitable<Json> report(ReportReason report_reason, std::optional<std::string> content = std::nullopt);

  Credential credential;

 private:
  awaitable<Json> act(std::string entry, std::optional<bool> status);

  std::int64_t oid_;
  CommentResourceType type_;
  std::int64_t rpid_;
};

// One numbered page of a section (`replies` is null for an empty or closed section).
awaitable<Json> get_comments(std::int64_t oid, CommentResourceType type_, int page_index = 1,
                             OrderType order = OrderType::TIME, Credential credential = {});
// One batch after the cursor `offset` (empty: the first); the next cursor is in the reply's
// `cursor.pagination_reply.next_offset`.
awaitable<Json> get_comments_lazy(std::int64_t oid, CommentResourceType type_, std::string offset = "",
                                  OrderType order = OrderType::TIME, Credential credential = {});
// Posts `text` on the resource; with `root` a reply in that thread, with `parent` too a reply to
// that comment of the thread. `parent` without `root`: ArgsException. Pictures are uploaded in
// order first (a failed upload ends the post) and sent as the JSON list `pictures`.
awaitable<Json> send_comment(TextWriteKey, std::string text, std::int64_t oid, CommentResourceType type_,
                             std::optional<std::int64_t> root = std::nullopt,
                             std::optional<std::int64_t> parent = std::nullopt, Credential credential = {},
                             std::vector<Picture> pic = {});

}  // namespace mirawen::vidkit::comment

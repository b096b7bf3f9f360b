#pragma once
// The dynamic area of the site client: feed posts. Building a post (text with mentions and emoji,
// pictures, a vote, a topic, a live-reservation card) and posting it, now or at a set time;
// scheduled posts; the picture upload; a handle on one posted dynamic (detail, Markdown, reactions
// and actions); and the dynamics page of the logged-in account.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/article.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/opus.hpp"
#include "vidkit/text_write_key.hpp"
#include "vidkit/utils/picture.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::vidkit::dynamic {

// The `scene` of a post.
enum class SendDynamicType { TEXT = 1, IMAGE = 2 };
// The kind of one content element.
enum class DynamicContentType { TEXT = 1, AT = 2, VOTE = 4, EMOJI = 9 };

// A dynamic under construction. Every operation but the getters returns the builder.
class BuildDynamic {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static BuildDynamic empty();
  // add_text, add_image, then each of set_topic, add_vote, set_attach_card and set_send_time whose
  // argument is not -1 (or absent): the vote stands after the text.
  static BuildDynamic create_by_args(std::string_view text = "", std::vector<Picture> pics = {},
                                     std::int64_t topic_id = -1, std::int64_t vote_id = -1,
                                     std::int64_t live_reserve_id = -1, std::optional<TimePoint> send_time = std::nullopt);

  BuildDynamic& add_plain_text(std::string text);
  // A mention of `uid` shown as "@" + `uname`; uid 0 is looked up by name when posting, an empty
  // name by uid.
  BuildDynamic& add_at(std::int64_t uid = 0, std::string uname = "");
  // `emoji` is the bracketed name, "[doge]".
  BuildDynamic& add_emoji(std::string emoji);
  // The vote's title is read when posting.
  BuildDynamic& add_vote(std::int64_t vote_id);
  BuildDynamic& add_image(Picture image);
  BuildDynamic& add_image(std::vector<Picture> images);
  // Splits the text into plain, mention ("@name" up to the next white space, which is dropped)
  // and emoji ("[name]" on one line) elements; every plain stretch between them is an element,
  // an empty one too. A piece that starts inside the previous one stays part of it.
  BuildDynamic& add_text(std::string_view text);
  // The live-reservation card of reservation `oid`.
  BuildDynamic& set_attach_card(std::int64_t oid);
  BuildDynamic& set_topic(std::int64_t topic_id);
  // Sets each option that is true; a false one leaves an earlier setting in place.
  BuildDynamic& set_options(bool up_choose_comment = false, bool close_comment = false);
  // The time at which the site is to publish the post.
  BuildDynamic& set_send_time(TimePoint time);

  SendDynamicType get_dynamic_type() const;
  // Completes the elements in place and returns them as the site wants them ({biz_id as text,
  // type, raw_text}): mentions by name get their uid (a name the site does not know, or knows
  // under another spelling, becomes plain text; a lone "@" becomes an element of type 9), mentions
  // by uid get their name, votes their title. Look-ups need SESSDATA; their failures pass through.
  awaitable<Json> get_contents(const Credential& credential);
  const std::vector<Picture>& get_pics() const { return pics_; }
  Json get_attach_card() const;  // null when unset
  Json get_topic() const;        // null when unset
  Json get_options() const;      // an object, possibly empty

 private:
  struct Element {
    std::optional<std::int64_t> biz_id;  // a uid or vote id; absent: the empty text
    DynamicContentType type;
    std::string raw_text;
  };

  friend awaitable<Json> send_dynamic(TextWriteKey, BuildDynamic& info, const Credential& credential,
                                      Json web_repost_src);

  std::vector<Element> contents_;
  std::vector<Picture> pics_;
  std::optional<std::int64_t> attach_card_;
  std::optional<std::int64_t> topic_;
  std::vector<std::string> options_;  // option names set to 1, in the order they were set
  std::optional<TimePoint> time_;
};

// Uploads a picture for a post (file field `file_up`, form `data`) and returns the reply's data:
// `image_url`, `image_width`, `image_height`, `img_size`. Needs SESSDATA and bili_jct.
awaitable<Json> upload_image(const Picture& image, const Credential& credential, Json data);
// The same with the form `biz` "new_dyn", `category` "daily".
awaitable<Json> upload_image(const Picture& image, const Credential& credential);

// Posts the dynamic: uploads its pictures one after another, completes its elements, and sends
// them with the pictures, the send time and options, the topic and the card. With
// `web_repost_src` (not null) the post is a repost of that source. Needs SESSDATA and bili_jct.
awaitable<Json> send_dynamic(TextWriteKey, BuildDynamic& info, const Credential& credential, Json web_repost_src);
awaitable<Json> send_dynamic(TextWriteKey, BuildDynamic& info, const Credential& credential);

// Scheduled dynamics waiting to go out, publishing one now, and deleting one. Need SESSDATA.
awaitable<Json> get_schedules_list(const Credential& credential);
awaitable<Json> send_schedule_now(TextWriteKey, std::int64_t draft_id, const Credential& credential);
awaitable<Json> delete_schedule(std::int64_t draft_id, const Credential& credential);

// The older text body of a repost: mentions ("@name" ending at a blank or a colon) whose names
// the site knows become `at_uids` and `ctrl` entries; `dynamic_id` is 0 for the caller to set.
awaitable<Json> _get_text_data(std::string text, const Credential& credential);

// ---- one posted dynamic --------------------------------------------------------------------------

// The kind filter of the dynamics page feed; value() gives "all", "pgc", "article", "video".
enum class DynamicType { ALL, ANIME, ARTICLE, VIDEO };
std::string_view value(DynamicType v);

class Dynamic {
 public:
  explicit Dynamic(std::int64_t dynamic_id, Credential credential = {});

  std::int64_t get_dynamic_id() const { return dynamic_id_; }
  const Credential& credential() const { return credential_; }

  // The detail, fetched once per handle; records in the cache pool whether the dynamic is an
  // article's post (and which article) and whether it is a picture post.
  awaitable<Json> get_info();
  // Both answer from the cache pool when it knows the id.
  awaitable<bool> is_article();
  awaitable<bool> is_opus();
  // The article whose post this is; ArgsException "提供的动态无对应专栏" when there is none.
  awaitable<article::Article> turn_to_article();
  // The picture post of the same id, made without any check.
  opus::Opus turn_to_opus() const;
  // The dynamic as Markdown: a YAML front matter of the detail's item (keys sorted), the text with
  // mentions, emoji, links and pictures (or the card of its major part), and a repost's source
  // quoted with "> ".
  awaitable<std::string> markdown();
  // The id of the dynamic's comment area.
  awaitable<std::int64_t> get_rid();

  awaitable<Json> get_reaction(std::string offset = "");
  // The default offset "0" is left out.
  awaitable<Json> get_reposts(std::string offset = "0");
  awaitable<Json> get_likes(int pn = 1, int ps = 30);
  awaitable<Json> get_lottery_info();

  // Like (or undo) as the own account, whose id is asked first.
  awaitable<Json> set_like(bool status = true);
  awaitable<Json> delete_();
  awaitable<Json> repost(std::string text = "转发动态");
  awaitable<Json> set_favorite(bool status = true);
  awaitable<Json> set_top();
  awaitable<Json> remove_top();

 private:
  std::int64_t dynamic_id_;
  Credential credential_;
  std::shared_ptr<const Json> detail_;
};

// ---- the dynamics page of the logged-in account ---------------------------------------------------

// Followed accounts with new dynamics, and those live now. Need SESSDATA.
awaitable<Json> get_new_dynamic_users(Credential credential = {});
awaitable<Json> get_live_users(int size = 10, Credential credential = {});
// The uploader strip of the page.
awaitable<Json> get_dynamic_page_UPs_info(Credential credential);

// One page of the feed: of one kind when `type` is given, else of one uploader when `host_mid` is
// given. An empty or "0" offset is left out.
struct DynamicPageQuery {
  std::optional<DynamicType> type = std::nullopt;
  std::optional<std::int64_t> host_mid = std::nullopt;
  std::string features = "itemOpusStyle";
  int pn = 1;
  std::optional<std::string> offset = std::nullopt;
};
awaitable<Json> get_dynamic_page_info(Credential credential, DynamicPageQuery query = {});
// The same page as handles, one per item, with `credential`.
awaitable<std::vector<Dynamic>> get_dynamic_page_list(Credential credential, DynamicPageQuery query = {});

namespace detail {
// Test seam: forgets the name caches, as in a fresh process.
void reset_name_caches_for_tests();
}  // namespace detail

}  // namespace mirawen::vidkit::dynamic

/*
 * Turns each favourites operation into a call_entry request on one table: reads pass their fields
 * as the first JSON argument and writes as the second, with nullptr in the other place.
 * FavoriteList holds a kind, an optional folder id and a credential, tests what a method needs of
 * them, and then forwards to the free functions or to call_entry. Listing courses and copying
 * contents take two steps, because their requests also carry the account's own `mid`, which
 * user::get_self_info has to supply first.
 */
#include "vidkit/favorite_list.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/video.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::favorite_list {
namespace {

constexpr const char* kTable = "favorite-list";
// Requests that change something use kWrite; the listings of the account's own topics, articles,
// courses and notes use kRead. Reads addressed by a user id or a folder id name no check.
constexpr auto kWrite = CredentialCheck::sessdata_then_bili_jct;
constexpr auto kRead = CredentialCheck::sessdata;

// The suffix follows every id, while the comma precedes each id but the first, which is recognised
// by `out` still being empty. {7, 9} with ":2" gives "7:2,9:2"; no ids give an empty text.
std::string join_ids(const std::vector<std::int64_t>& ids, const char* suffix = "") {
  std::string out;
  for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id) + suffix;
  return out;
}

// "<aid>:2" for each video, joined by ",".
std::string resources(const std::vector<std::int64_t>& aids) { return join_ids(aids, ":2"); }

}  // namespace

// There is no default case; a value cast from outside the enumerators falls through to the empty
// text.
std::string to_string(FavoriteListType type) {
  switch (type) {
    case FavoriteListType::VIDEO: return "video";
    case FavoriteListType::ARTICLE: return "articles";
    case FavoriteListType::CHEESE: return "pugvfav";
  }
  return {};
}

// The result goes into the `order` field of the folder content request, so these texts are part of
// the protocol and not display names.
std::string to_string(FavoriteListContentOrder order) {
  switch (order) {
    case FavoriteListContentOrder::MTIME: return "mtime";
    case FavoriteListContentOrder::VIEW: return "view";
    case FavoriteListContentOrder::PUBTIME: return "pubtime";
  }
  return {};
}

// A missing media_id is accepted here, since article and course favourites work without one; the
// methods that need it complain when they are called.
FavoriteList::FavoriteList(FavoriteListType type, std::optional<std::int64_t> media_id, Credential credential_)
    : credential(std::move(credential_)), type_(type), media_id_(media_id) {}

// The test must come before the dereference, because reading an empty optional is undefined.
// Methods call this first, so a missing id fails before a request is built.
std::int64_t FavoriteList::require_media_id() const {
  raise_for_statement(media_id_.has_value(), "视频收藏夹需要 media_id");
  return *media_id_;
}

awaitable<Json> FavoriteList::get_info() {
  const auto id = require_media_id();
  co_return co_await call_entry(kTable, "info.info", {{"media_id", id}}, nullptr, credential);
}

// The kind is tested before the id, so an article list without an id reports the wrong kind. Note
// the argument order: this method takes mode and then tid, the free function tid and then mode.
awaitable<Json> FavoriteList::get_content_video(int page, std::optional<std::string> keyword,
                                                FavoriteListContentOrder order, SearchFavoriteListMode mode, int tid) {
  raise_for_statement(type_ == FavoriteListType::VIDEO, "此函数仅在收藏夹为视频收藏家时可用");
  const auto id = require_media_id();
  co_return co_await get_video_favorite_list_content(id, page, std::move(keyword), order, tid, mode, credential);
}

// Article and course favourites belong to the account, so media_id_ is ignored for them and only
// the credential decides whose are listed. A video folder is read with no keyword, by MTIME, with
// tid 0 and mode ONLY; other filters need get_content_video.
awaitable<Json> FavoriteList::get_content(int page) {
  switch (type_) {
    case FavoriteListType::ARTICLE: co_return co_await get_article_favorite_list(page, credential);
    case FavoriteListType::CHEESE: co_return co_await get_course_favorite_list(page, credential);
    case FavoriteListType::VIDEO: {
      const auto id = require_media_id();
      co_return co_await get_video_favorite_list_content(id, page, std::nullopt, FavoriteListContentOrder::MTIME, 0,
                                                         SearchFavoriteListMode::ONLY, credential);
    }
  }
  // Reached only when type_ holds a value outside the three enumerators, as every case above
  // returns.
  throw ArgsException("无法识别传入的类型");
}

// Only the id is required here; unlike get_content_video, the kind is not tested.
awaitable<Json> FavoriteList::get_content_ids_info() {
  const auto id = require_media_id();
  co_return co_await call_entry(kTable, "info.list_content_id_list", {{"media_id", id}, {"platform", "web"}}, nullptr,
                                credential);
}

// The video is borrowed, not owned: it must stay alive until its get_aid has finished, which may
// be well after the caller obtained the awaitable. With a null pointer `rid` is left out
// altogether.
awaitable<Json> get_video_favorite_list(std::int64_t uid, const video::Video* video, Credential credential) {
  Json params = {{"up_mid", uid}, {"type", 2}, {"web_location", "333.1387"}};
  if (video) params["rid"] = co_await video->get_aid();
  co_return co_await call_entry(kTable, "info.list_list", std::move(params), nullptr, std::move(credential));
}

awaitable<Json> get_video_favorite_list_content(std::int64_t media_id, int page, std::optional<std::string> keyword,
                                                FavoriteListContentOrder order, int tid, SearchFavoriteListMode mode,
                                                Credential credential) {
  // The enums are translated here: PUBTIME travels as "pubtime", and mode ALL as `type` 1. `ps` is
  // fixed at 20, so a caller can choose the page but not its length.
  Json params = {{"media_id", media_id},
                 {"pn", page},
                 {"ps", 20},
                 {"order", to_string(order)},
                 {"tid", tid},
                 {"type", static_cast<int>(mode)},
                 {"platform", "web"},
                 {"web_location", "333.1387"}};
  // Added only when a keyword was given; an optional holding an empty text still sends the field.
  if (keyword) params["keyword"] = *keyword;
  co_return co_await call_entry(kTable, "info.list_content", std::move(params), nullptr, std::move(credential));
}

// This entry names its paging fields `page_num` and `page_size`, where the article, course and
// note listings use `pn` and `ps`.
awaitable<Json> get_topic_favorite_list(int page, Credential credential) {
  co_return co_await call_entry(kTable, "info.list_topics", {{"page_num", page}, {"page_size", 16}}, nullptr,
                                std::move(credential), kRead);
}

awaitable<Json> get_article_favorite_list(int page, Credential credential) {
  co_return co_await call_entry(kTable, "info.list_articles", {{"pn", page}, {"ps", 16}}, nullptr,
                                std::move(credential), kRead);
}

awaitable<Json> get_course_favorite_list(int page, Credential credential) {
  // Checked here and not through call_entry, because the request for the account's own data comes
  // first and already depends on the credential. The last call therefore passes no check.
  check_credential(credential, kRead);
  const Json self = co_await user::get_self_info(credential);
  // at() throws when the reply has no `mid`. The credential may be moved only now, after
  // get_self_info has used it.
  co_return co_await call_entry(kTable, "info.list_courses", {{"pn", page}, {"ps", 10}, {"mid", self.at("mid")}},
                                nullptr, std::move(credential));
}

awaitable<Json> get_note_favorite_list(int page, Credential credential) {
  co_return co_await call_entry(kTable, "info.list_notes", {{"pn", page}, {"ps", 16}}, nullptr,
                                std::move(credential), kRead);
}

// The flag is sent as a number: private_ true gives `privacy` 1, false gives 0.
awaitable<Json> create_video_favorite_list(std::string title, std::string introduction, bool private_,
                                           Credential credential) {
  co_return co_await call_entry(
      kTable, "operate.new", nullptr,
      {{"title", std::move(title)}, {"intro", std::move(introduction)}, {"privacy", private_ ? 1 : 0}, {"cover", ""}},
      std::move(credential), kWrite);
}

// Title, introduction and privacy are all sent on each call. An argument left at its default goes
// out like a chosen value, so a caller changing just the title should pass the present
// introduction and privacy again.
awaitable<Json> modify_video_favorite_list(std::int64_t media_id, std::string title, std::string introduction,
                                           bool private_, Credential credential) {
  co_return co_await call_entry(kTable, "operate.modify", nullptr,
                                {{"title", std::move(title)},
                                 {"intro", std::move(introduction)},
                                 {"privacy", private_ ? 1 : 0},
                                 {"cover", ""},
                                 {"media_id", media_id}},
                                std::move(credential), kWrite);
}

// Folder ids are joined without a suffix: {12, 34} is sent as "12,34", unlike the video lists
// below.
awaitable<Json> delete_video_favorite_list(std::vector<std::int64_t> media_ids, Credential credential) {
  co_return co_await call_entry(kTable, "operate.delete", nullptr, {{"media_ids", join_ids(media_ids)}},
                                std::move(credential), kWrite);
}

// Works like get_course_favorite_list: check, look up the account's `mid`, then send. Videos {5,
// 8} travel as "5:2,8:2".
awaitable<Json> copy_video_favorite_list_content(std::int64_t media_id_from, std::int64_t media_id_to,
                                                 std::vector<std::int64_t> aids, Credential credential) {
  check_credential(credential, kWrite);
  const Json self = co_await user::get_self_info(credential);
  co_return co_await call_entry(kTable, "operate.content_copy", nullptr,
                                {{"src_media_id", media_id_from},
                                 {"tar_media_id", media_id_to},
                                 {"mid", self.at("mid")},
                                 {"resources", resources(aids)}},
                                std::move(credential));
}

// Needs no `mid`, unlike copying, so it is a single request and call_entry receives the check
// directly.
awaitable<Json> move_video_favorite_list_content(std::int64_t media_id_from, std::int64_t media_id_to,
                                                 std::vector<std::int64_t> aids, Credential credential) {
  co_return co_await call_entry(
      kTable, "operate.content_move", nullptr,
      {{"src_media_id", media_id_from}, {"tar_media_id", media_id_to}, {"resources", resources(aids)}},
      std::move(credential), kWrite);
}

// The ids are video aids, not folder ids; `media_id` names the one folder they are taken from.
awaitable<Json> delete_video_favorite_list_content(std::int64_t media_id, std::vector<std::int64_t> aids,
                                                   Credential credential) {
  co_return co_await call_entry(kTable, "operate.content_rm", nullptr,
                                {{"media_id", media_id}, {"resources", resources(aids)}}, std::move(credential),
                                kWrite);
}

// Sends the folder id alone, so the caller has no say here in which items are affected.
awaitable<Json> clean_video_favorite_list_content(std::int64_t media_id, Credential credential) {
  co_return co_await call_entry(kTable, "operate.content_clean", nullptr, {{"media_id", media_id}},
                                std::move(credential), kWrite);
}

// `uid` selects whose collected folders are listed and is sent as `up_mid`, as in
// get_video_favorite_list. Both paging values come from the caller.
awaitable<Json> get_favorite_collected(std::int64_t uid, int pn, int ps, Credential credential) {
  co_return co_await call_entry(kTable, "info.collected", {{"up_mid", uid}, {"platform", "web"}, {"pn", pn}, {"ps", ps}},
                                nullptr, std::move(credential));
}

}  // namespace mirawen::vidkit::favorite_list

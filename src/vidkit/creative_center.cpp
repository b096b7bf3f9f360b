/*
 * Builds the creator centre's requests and returns their replies unchanged. Each operation turns
 * its arguments into wire values and hands them to `query`, which sends them as parameters, or to
 * `form`, which sends them as form data; both look entries up in one table. Enums travel either as
 * their number or as the text from a `value` overload, and lists of ids or enum members as
 * comma-joined numbers. The last two operations first ask a `Video` for its id.
 */
#include "vidkit/creative_center.hpp"

#include "vidkit/utils/network.hpp"
#include "vidkit/video.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>

namespace mirawen::vidkit::creative_center {
namespace {

// Entry names passed to `query` and `form` are looked up under this table, so they are written
// without it.
constexpr const char* kTable = "creative_center";

// The null in the fourth argument marks a request without form data; `form` below leaves the
// third, the parameters, null instead. Arguments are taken by value so that the coroutine owns
// them while it is suspended.
awaitable<Json> query(std::string entry, Json params, Credential credential) {
  co_return co_await call_entry(kTable, std::move(entry), std::move(params), nullptr, std::move(credential));
}

awaitable<Json> form(std::string entry, Json data, Credential credential) {
  co_return co_await call_entry(kTable, std::move(entry), nullptr, std::move(data), std::move(credential));
}

// A single id stays a number; a list becomes its decimal ids joined by ",".
Json ids(const IdOrIds& value) {
  if (const auto* one = std::get_if<std::int64_t>(&value)) return *one;
  // With the single number ruled out, the variant holds the vector: {7, 9} becomes the text "7,9",
  // and a vector of one id becomes text too.
  return join(",", Json(std::get<std::vector<std::int64_t>>(value)));
}

// Sends the enumerators' numbers, not their names: modes ROLL and TOP give "1,5". Changing a
// number in the enum therefore changes the request.
template <typename Enum>
Json joined_values(const std::vector<Enum>& members) {
  Json values = Json::array();
  for (const Enum member : members) values.push_back(static_cast<int>(member));
  return join(",", values);
}

// Day-month-year hours:minutes:seconds with two-digit fields and a four-digit year.
std::string site_time(std::chrono::local_seconds time) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970 as well: one
  // second before the epoch gives 31-12-1969 23:59:59. The value is already local, so no time zone
  // is applied.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  char text[32];
  // The casts turn the chrono types into the plain integers that the format's %u and %d expect.
  std::snprintf(text, sizeof text, "%02u-%02u-%04d %02d:%02d:%02d", static_cast<unsigned>(date.day()),
                static_cast<unsigned>(date.month()), static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace

// The returned views point at string literals, so they stay valid for the whole run; this holds
// for the other `value` overloads too.
std::string_view value(GraphType v) {
  switch (v) {
    case GraphType::PLAY: return "play";
    case GraphType::VISITOR: return "visitor";
    case GraphType::FAN: return "fan";
    case GraphType::LIKE: return "like";
    case GraphType::FAV: return "fav";
    case GraphType::SHARE: return "share";
    case GraphType::COMMENT: return "comment";
    case GraphType::DAMKU: return "dm";
    case GraphType::COIN: return "coin";
    case GraphType::ELEC: return "elec";
  }
  // Reached only by a number outside the enumerators, for example from a cast. It falls back to
  // the default argument of `get_graph`. With no `default` label in the switch, compilers can warn
  // about an enumerator that was left out.
  return "play";
}

std::string_view value(FanGraphType v) {
  switch (v) {
    case FanGraphType::ALL_FANS: return "all_fans";
    case FanGraphType::NEW_FANS: return "fan";
    case FanGraphType::FOLLOW: return "follow";
    case FanGraphType::UNFOLLOW: return "unfollow";
  }
  return "all_fans";
}

std::string_view value(UploadManagerOrder v) {
  switch (v) {
    case UploadManagerOrder::CLICK: return "click";
    case UploadManagerOrder::STOW: return "stow";
    case UploadManagerOrder::SENDDATE: return "senddate";
    case UploadManagerOrder::DM_COUNT: return "dm_count";
    case UploadManagerOrder::COMMENT_COUNT: return "scores";
  }
  return "click";
}

std::string_view value(UploadManagerStatus v) {
  switch (v) {
    // ALL is spelled out as the three single states joined by commas. A new state has to be added
    // here and in the fallback below as well as getting its own case.
    case UploadManagerStatus::ALL: return "is_pubing,pubed,not_pubed";
    case UploadManagerStatus::PUBED: return "pubed";
    case UploadManagerStatus::IS_PUBING: return "is_pubing";
    case UploadManagerStatus::NOT_PUBED: return "not_pubed";
  }
  return "is_pubing,pubed,not_pubed";
}

// Anything other than LIKE_COUNT gives "ctime", and in the next overload anything other than ASC
// gives "desc"; both match the defaults of `DanmakuSearch`.
std::string_view value(DanmakuOrder v) { return v == DanmakuOrder::LIKE_COUNT ? "like_count" : "ctime"; }
std::string_view value(DanmakuSort v) { return v == DanmakuSort::ASC ? "asc" : "desc"; }

awaitable<Json> get_compare(Credential credential) {
  co_return co_await query("overview.compare", nullptr, std::move(credential));
}

// The period goes out as its number, so YESTERDAY is -1 and TOTAL is 3, while the graph type goes
// out as text.
awaitable<Json> get_graph(Credential credential, GraphPeriod period, GraphType graph_type) {
  co_return co_await query("overview.graph",
                           {{"period", static_cast<int>(period)}, {"s_locale", "zh_CN"}, {"type", value(graph_type)}},
                           std::move(credential));
}

awaitable<Json> get_overview(Credential credential, GraphPeriod period) {
  co_return co_await query("overview.num", {{"period", static_cast<int>(period)}, {"s_locale", "zh_CN"}, {"tab", 0}},
                           std::move(credential));
}

awaitable<Json> get_video_survey(Credential credential) {
  co_return co_await query("data-up.video.survey", {{"type", 1}}, std::move(credential));
}

awaitable<Json> get_video_playanalysis(Credential credential, Copyright copyright) {
  co_return co_await query("data-up.video.playanalysis", {{"copyright", static_cast<int>(copyright)}},
                           std::move(credential));
}

awaitable<Json> get_video_source(Credential credential) {
  co_return co_await query("data-up.video.source", {{"s_locale", "zh_CN"}}, std::move(credential));
}

// Takes the fan periods, a separate enum that has no TOTAL; its numbers otherwise equal those of
// `GraphPeriod`.
awaitable<Json> get_fan_overview(Credential credential, FanGraphPeriod period) {
  co_return co_await query("data-up.fan.overview", {{"period", static_cast<int>(period)}}, std::move(credential));
}

awaitable<Json> get_fan_graph(Credential credential, FanGraphPeriod period, FanGraphType graph_type) {
  co_return co_await query("data-up.fan.graph", {{"period", static_cast<int>(period)}, {"type", value(graph_type)}},
                           std::move(credential));
}

awaitable<Json> get_article_overview(Credential credential) {
  co_return co_await query("data-up.article.overview", nullptr, std::move(credential));
}

// Unlike the video and fan graphs, the article figures are chosen by number: READ sends `type` 1,
// LIKE sends 6. `get_article_rank` uses the same numbers.
awaitable<Json> get_article_graph(Credential credential, ArticleInfoType graph_type) {
  co_return co_await query("data-up.article.graph", {{"type", static_cast<int>(graph_type)}}, std::move(credential));
}

awaitable<Json> get_article_rank(Credential credential, ArticleInfoType rank_type) {
  co_return co_await query("data-up.article.rank", {{"type", static_cast<int>(rank_type)}}, std::move(credential));
}

awaitable<Json> get_article_source(Credential credential) {
  co_return co_await query("data-up.article.source", nullptr, std::move(credential));
}

awaitable<Json> get_video_draft_upload_manager_info(Credential credential) {
  co_return co_await query("upload-manager.video_draft", nullptr, std::move(credential));
}

awaitable<Json> get_video_upload_manager_info(Credential credential, bool is_interative, int pn, int ps,
                                              UploadManagerOrder order, std::optional<ZoneId> tid,
                                              UploadManagerStatus status) {
  Json params = {{"pn", pn},
                 {"ps", ps},
                 {"coop", 1},
                 {"status", value(status)},
                 {"order", value(order)},
                 {"interactive", is_interative ? 2 : 1}};
  // The cast accepts both alternatives, a zone member or a plain number, and sends a number either
  // way. Without a zone the field is left out.
  if (tid) std::visit([&](auto zone) { params["tid"] = static_cast<std::int64_t>(zone); }, *tid);
  co_return co_await query("upload-manager.video", std::move(params), std::move(credential));
}

// `status` is sent under the name `group`. The sort numbers skip 4 (COMMENT is 3, FAV is 5), so
// they must not be renumbered in sequence. There is no page size to choose.
awaitable<Json> get_article_upload_manager_info(Credential credential, UploadManagerArticleStatus status,
                                                UploadManagerSort sort, int pn) {
  co_return co_await query(
      "upload-manager.article",
      {{"pn", pn}, {"group", static_cast<int>(status)}, {"sort", static_cast<int>(sort)}, {"mobi_app", "pc"}},
      std::move(credential));
}

awaitable<Json> get_article_list_upload_manager_info(Credential credential) {
  co_return co_await query("upload-manager.article_list", nullptr, std::move(credential));
}

awaitable<Json> get_comments(Credential credential, std::optional<std::int64_t> oid, std::optional<std::string> keyword,
                             ArchiveType type, CommentManagerOrder order, int filter, int pn, int ps,
                             bool charge_plus_filter) {
  Json params = {{"order", static_cast<int>(order)},
                 {"filter", filter},
                 {"type", static_cast<int>(type)},
                 {"pn", pn},
                 {"ps", ps},
                 {"charge_plus_filter", charge_plus_filter}};
  // Absent values add no field, but a keyword that is present and empty is still sent. Without
  // `oid` the request names no single work.
  if (keyword) params["keyword"] = *keyword;
  if (oid) params["oid"] = *oid;
  co_return co_await query("comment-manager.fulllist", std::move(params), std::move(credential));
}

awaitable<Json> del_comments(Credential credential, IdOrIds oid, IdOrIds rpid, ArchiveType type) {
  // The form is built before `credential` is moved into the call, because `csrf` is read from it.
  // Work 5 with comments {8, 9} sends `oid` 5 and `rpid` "8,9".
  Json data = {{"oid", ids(oid)},
               {"type", static_cast<int>(type)},
               {"rpid", ids(rpid)},
               {"jsonp", "jsonp"},
               {"csrf", credential.bili_jct.value_or("")}};
  co_return co_await form("comment-manager.del", std::move(data), std::move(credential));
}

awaitable<Json> get_recently_danmakus(Credential credential, int pn, int ps) {
  co_return co_await query("danmaku-manager.recent", {{"pn", pn}, {"ps", ps}}, std::move(credential));
}

awaitable<Json> get_danmakus(Credential credential, std::int64_t oid, DanmakuSearch search) {
  // Filters are added one at a time so that an absent one leaves no field, not even a null.
  // Presence is what counts: `progress_from` 0 is sent. Order, sort, paging and `cp_filter` always
  // go out.
  Json params = {{"oid", oid}, {"type", static_cast<int>(search.archive_type)}};
  if (search.mids) params["mids"] = ids(*search.mids);
  params["select_type"] = static_cast<int>(search.select_type);
  if (search.keyword) params["keyword"] = *search.keyword;
  if (search.progress_from) params["progress_from"] = *search.progress_from;
  if (search.progress_to) params["progress_to"] = *search.progress_to;
  if (search.ctime_from) params["ctime_from"] = site_time(*search.ctime_from);
  if (search.ctime_to) params["ctime_to"] = site_time(*search.ctime_to);
  if (!search.modes.empty()) params["modes"] = joined_values(search.modes);
  // The field is `pool`, singular, although it can carry several: NORMAL and SUBTITLE give "0,1".
  if (!search.pools.empty()) params["pool"] = joined_values(search.pools);
  if (search.attrs) params["attrs"] = *search.attrs;
  params["order"] = value(search.order);
  params["sort"] = value(search.sort);
  params["pn"] = search.pn;
  params["ps"] = search.ps;
  params["cp_filter"] = search.cp_filter;
  co_return co_await query("danmaku-manager.search", std::move(params), std::move(credential));
}

awaitable<Json> edit_danmaku_state(Credential credential, std::int64_t oid, IdOrIds dmids, std::optional<int> state) {
  Json data = {{"type", 1}, {"oid", oid}, {"dmids", ids(dmids)}};
  // Tests presence, not the number, so a state of 0 would be sent as well.
  if (state) data["state"] = *state;
  co_return co_await form("danmaku-manager.state", std::move(data), std::move(credential));
}

// Deleting is the state change to 1; the request is the one `edit_danmaku_state` builds.
awaitable<Json> del_danmaku(Credential credential, std::int64_t oid, IdOrIds dmids) {
  co_return co_await edit_danmaku_state(std::move(credential), oid, std::move(dmids), 1);
}

awaitable<Json> edit_danmaku_pool(Credential credential, std::int64_t oid, IdOrIds dmids, bool is_subtitle) {
  co_return co_await form("danmaku-manager.pool",
                          {{"type", 1}, {"oid", oid}, {"dmids", ids(dmids)}, {"pool", is_subtitle ? 1 : 0}},
                          std::move(credential));
}

// The id is awaited before the request is made, so a failed lookup ends the call there. `video` is
// held by reference and must outlive the awaited call; its credential is copied into `query`.
awaitable<Json> get_archive_edits(const video::Video& video) {
  co_return co_await query("archive.edits", {{"bvid", co_await video.get_bvid()}}, video.credential);
}

// Same course and same lifetime rule as above, but this entry identifies the upload by `aid`
// instead of `bvid`.
awaitable<Json> get_archive_parts(const video::Video& video) {
  co_return co_await query("archive.pages", {{"aid", co_await video.get_aid()}}, video.credential);
}

}  // namespace mirawen::vidkit::creative_center

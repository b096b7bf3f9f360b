#include "vidkit/user.hpp"

#include <chrono>
#include <cmath>
#include <tuple>
#include <utility>
#include <nlohmann/json.hpp>

#include "utils/async.hpp"
#include "utils/net_failure.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"

namespace mirawen::vidkit::user {
namespace {

Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view value(VideoOrder v) {
  switch (v) {
    case VideoOrder::PUBDATE: return "pubdate";
    case VideoOrder::FAVORITE: return "stow";
    case VideoOrder::VIEW: return "click";
  }
  return {};
}

std::string_view value(AlbumType v) {
  switch (v) {
    case AlbumType::ALL: return "all";
    case AlbumType::DRAW: return "draw";
    case AlbumType::PHOTO: return "photo";
    case AlbumType::DAILY: return "daily";
  }
  return {};
}

std::string_view value(ArticleOrder v) {
  switch (v) {
    case ArticleOrder::PUBDATE: return "publish_time";
    case ArticleOrder::FAVORITE: return "fav";
    case ArticleOrder::VIEW: return "view";
  }
  return {};
}

std::string_view value(HistoryType v) {
  switch (v) {
    case HistoryType::ALL: return "all";
    case HistoryType::archive: return "archive";
    case HistoryType::live: return "live";
    case HistoryType::article: return "article";
  }
  return {};
}

std::string_view value(HistoryBusinessType v) {
  switch (v) {
    case HistoryBusinessType::archive: return "archive";
    case HistoryBusinessType::pgc: return "pgc";
    case HistoryBusinessType::live: return "live";
    case HistoryBusinessType::article_list: return "article-list";
    case HistoryBusinessType::article: return "article";
  }
  return {};
}

std::string_view value(OrderType v) { return v == OrderType::asc ? "asc" : "desc"; }

std::string_view value(OpusType v) {
  switch (v) {
    case OpusType::ALL: return "all";
    case OpusType::ARTICLE: return "article";
    case OpusType::DYNAMIC: return "dynamic";
  }
  return {};
}

// ---- the handle ----------------------------------------------------------------------------------

User::User(std::int64_t uid, Credential credential_) : credential(std::move(credential_)), uid_(uid) {}

awaitable<std::optional<std::string>> User::get_access_id() {
  co_return co_await get_user_dynamic_render_data(uid_, credential);
}

awaitable<std::optional<std::string>> User::optional_access_id() {
  // The access id only signs the request: the site answers without it, so a dynamics page that
  // cannot be read or decoded leaves `w_webid` out instead of failing the call.
  co_return co_await utils::or_default(get_access_id(), std::optional<std::string>());
}

awaitable<Json> User::get_user_info() {
  const auto webid = co_await optional_access_id();
  co_return co_await call_entry("user", "info.info", {{"mid", uid_}, {"w_webid", or_null(webid)}}, nullptr, credential);
}

// The site pages this list itself; the page arguments are kept for callers.
awaitable<Json> User::get_user_fav_tag(int, int) {
  co_return co_await call_entry("user", "info.user_tag", {{"mid", uid_}}, nullptr, credential);
}

awaitable<Json> User::get_space_notice() {
  co_return co_await call_entry("user", "info.space_notice", {{"mid", uid_}}, nullptr, credential);
}

awaitable<Json> User::set_space_notice(std::string content) {
  co_return co_await call_entry("user", "operate.set_space_notice", nullptr, {{"notice", content}}, credential,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> User::get_relation_info() {
  co_return co_await call_entry("user", "info.relation_stat", {{"vmid", uid_}}, nullptr, credential);
}

awaitable<Json> User::get_up_stat() {
  credential.raise_for_no_bili_jct();
  co_return co_await call_entry("user", "info.upstat", {{"mid", uid_}}, nullptr, credential);
}

awaitable<Json> User::get_top_videos() {
  co_return co_await call_entry("user", "info.user_top_videos", {{"vmid", uid_}}, nullptr, credential);
}

awaitable<Json> User::get_masterpiece() {
  co_return co_await call_entry("user", "info.masterpiece", {{"vmid", uid_}}, nullptr, credential);
}

awaitable<Json> User::get_user_medal() {
  co_return co_await call_entry("user", "info.user_medal", {{"target_id", uid_}}, nullptr, credential,
                                CredentialCheck::sessdata);
}

awaitable<Json> User::get_live_info() {
  const auto webid = co_await optional_access_id();
  co_return co_await call_entry("user", "info.live", {{"mid", uid_}, {"w_webid", or_null(webid)}}, nullptr, credential);
}

awaitable<Json> User::get_videos(int tid, int pn, int ps, std::string keyword, VideoOrder order) {
  const auto webid = co_await optional_access_id();
  co_return co_await call_entry("user", "info.video",
                                {{"mid", uid_},
                                 {"ps", ps},
                                 {"tid", tid},
                                 {"pn", pn},
                                 {"keyword", keyword},
                                 {"order", value(order)},
                                 {"order_avoided", 1},
                                 {"platform", "web"},
                                 {"w_webid", or_null(webid)}},
                                nullptr, credential);
}

awaitable<Json> User::get_media_list(std::optional<std::int64_t> oid, int ps, bool direction, bool desc,
                                     MedialistOrder sort_field, int tid, bool with_current) {
  co_return co_await call_entry("user", "info.media_list",
                                {{"mobi_app", "web"},
                                 {"type", 1},
                                 {"biz_id", uid_},
                                 {"oid", oid ? Json(*oid) : Json()},
                                 {"otype", 2},
                                 {"ps", ps},
                                 {"direction", direction},
                                 {"desc", desc},
                                 {"sort_field", static_cast<int>(sort_field)},
                                 {"tid", tid},
                                 {"with_current", with_current}},
                                nullptr, credential);
}

awaitable<Json> User::get_audios(AudioOrder order, int pn, int ps) {
  co_return co_await call_entry("user", "info.audio",
                                {{"uid", uid_}, {"ps", ps}, {"pn", pn}, {"order", static_cast<int>(order)}}, nullptr,
                                credential);
}

awaitable<Json> User::get_album(AlbumType biz, int page_num, int page_size) {
  co_return co_await call_entry("user", "info.album",
                                {{"uid", uid_}, {"page_num", page_num}, {"page_size", page_size}, {"biz", value(biz)}},
                                nullptr, credential);
}

awaitable<Json> User::get_articles(int pn, ArticleOrder order, int ps) {
  co_return co_await call_entry("user", "info.article", {{"mid", uid_}, {"ps", ps}, {"pn", pn}, {"sort", value(order)}},
                                nullptr, credential);
}

awaitable<Json> User::get_article_list(ArticleListOrder order) {
  co_return co_await call_entry("user", "info.article_lists", {{"mid", uid_}, {"sort", static_cast<int>(order)}},
                                nullptr, credential);
}

awaitable<Json> User::get_dynamics(std::int64_t offset, bool need_top) {
  Json data = co_await call_entry("user", "info.dynamic",
                                  {{"host_uid", uid_}, {"offset_dynamic_id", offset}, {"need_top", need_top ? 1 : 0}},
                                  nullptr, credential);
  if (data.is_object() && data.contains("cards") && data["cards"].is_array()) {
    for (Json& card : data["cards"]) {
      for (const char* member : {"card", "extend_json"}) {
        if (card.contains(member) && card[member].is_string())
          card[member] = Json::parse(card[member].get<std::string>());
      }
    }
  }
  co_return data;
}

awaitable<Json> User::get_dynamics_new(std::string offset) {
  co_return co_await call_entry(
      "user", "info.dynamic_new",
      {{"host_mid", uid_},
       {"offset", offset},
       {"features",
        "itemOpusStyle,listOnlyfans,opusBigCover,onlyfansVote,forwardListHidden,decorationCard,"
        "commentsNewVersion,onlyfansAssetsV2,ugcDelete,onlyfansQaCard"},
       {"timezone_offset", -480},
       {"x-bili-device-req-json", R"({"platform":"web","device":"pc"})"},
       {"x-bili-web-req-json", R"({"spm_id":"333.1387"})"}},
      nullptr, credential);
}

awaitable<Json> User::get_upower_qa_list(std::int64_t anchor) {
  co_return co_await call_entry("user", "info.upower_qa_list",
                                {{"privilege_type", "0"},
                                 {"fans_filter", "0"},
                                 {"up_filter", "0"},
                                 {"ps", "20"},
                                 {"anchor", anchor},
                                 {"up_mid", uid_},
                                 {"t", now_ms()}},
                                nullptr, credential);
}

awaitable<Json> User::get_upower_qa_detail(std::int64_t qa_id) {
  co_return co_await call_entry("user", "info.upower_qa_detail", {{"qa_id", qa_id}, {"t", now_ms()}}, nullptr,
                                credential);
}

awaitable<Json> User::get_subscribed_bangumi(BangumiType type_, BangumiFollowStatus follow_status, int pn, int ps) {
  co_return co_await call_entry("user", "info.bangumi",
                                {{"vmid", uid_},
                                 {"pn", pn},
                                 {"ps", ps},
                                 {"type", static_cast<int>(type_)},
                                 {"follow_status", static_cast<int>(follow_status)}},
                                nullptr, credential);
}

awaitable<Json> User::get_followings(int pn, int ps, bool attention, OrderType order) {
  // The site expects `order_type` present, empty for the plain order.
  co_return co_await call_entry(
      "user", "info.all_followings2",
      {{"vmid", uid_}, {"ps", ps}, {"pn", pn}, {"order_type", attention ? "attention" : ""}, {"order", value(order)}},
      nullptr, credential);
}

awaitable<Json> User::get_all_followings() {
  co_return co_await call_entry("user", "info.all_followings", {{"mid", uid_}}, nullptr, credential);
}

awaitable<Json> User::get_followers(int pn, int ps, bool desc) {
  co_return co_await call_entry("user", "info.followers",
                                {{"vmid", uid_}, {"ps", ps}, {"pn", pn}, {"order", desc ? "desc" : "asc"}}, nullptr,
                                credential);
}

awaitable<Json> User::get_self_same_followers(int pn, int ps) {
  co_return co_await call_entry("user", "info.get_same_followings", {{"vmid", uid_}, {"pn", pn}, {"ps", ps}}, nullptr,
                                credential, CredentialCheck::sessdata);
}

awaitable<Json> User::top_followers(std::optional<double> since) {
  Json params = Json::object();
  if (since && *since != 0) params["t"] = static_cast<std::int64_t>(std::trunc(*since));
  co_return co_await call_entry("user", "info.top_followers", std::move(params), nullptr, credential);
}

awaitable<Json> User::get_overview_stat() {
  co_return co_await call_entry("user", "info.overview", {{"mid", uid_}, {"jsonp", "jsonp"}}, nullptr, credential);
}

awaitable<Json> User::get_relation() {
  // The entry that answers a top-level `attribute` names the user `fid`; `mid` is kept beside it.
  co_return co_await call_entry("user", "info.relation", {{"mid", uid_}, {"fid", uid_}}, nullptr, credential);
}

awaitable<Json> User::modify_relation(RelationType relation) {
  co_return co_await call_entry("user", "operate.modify", nullptr,
                                {{"fid", uid_}, {"act", static_cast<int>(relation)}, {"re_src", 11}}, credential,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> User::get_channel_list(int pn, int ps) {
  co_return co_await call_entry("user", "info.channel_list", {{"mid", uid_}, {"page_num", pn}, {"page_size", ps}},
                                nullptr, credential);
}

awaitable<Json> User::get_channel_videos_series(std::int64_t sid, channel_series::ChannelOrder sort, int pn, int ps) {
  co_return co_await call_entry("user", "info.channel_video_series",
                                {{"mid", uid_},
                                 {"series_id", sid},
                                 {"pn", pn},
                                 {"ps", ps},
                                 {"sort", sort == channel_series::ChannelOrder::CHANGE ? "asc" : "desc"}},
                                nullptr, credential);
}

awaitable<Json> User::get_channel_videos_season(std::int64_t sid, channel_series::ChannelOrder sort, int pn, int ps) {
  co_return co_await call_entry("user", "info.channel_video_season",
                                {{"mid", uid_},
                                 {"season_id", sid},
                                 {"sort_reverse", channel_series::value(sort)},
                                 {"page_num", pn},
                                 {"page_size", ps}},
                                nullptr, credential);
}

awaitable<std::vector<channel_series::ChannelSeries>> User::get_channels() {
  using channel_series::ChannelSeriesType;
  constexpr int kPageSize = 20;  // the largest page the site gives
  Json seasons = Json::array();
  Json series = Json::array();
  std::int64_t total = 0;
  std::int64_t counted = 0;
  for (int pn = 1;; ++pn) {
    const Json page = co_await get_channel_list(pn, kPageSize);
    const Json& lists = page.at("items_lists");
    for (const auto& [key, into] : {std::pair<const char*, Json*>{"seasons_list", &seasons}, {"series_list", &series}}) {
      const auto list = lists.find(key);
      if (list != lists.end() && list->is_array()) into->insert(into->end(), list->begin(), list->end());
    }
    const auto paging = lists.find("page");
    const auto number = [&](const char* key) -> std::int64_t {
      if (paging == lists.end() || !paging->is_object()) return 0;
      const auto it = paging->find(key);
      return it != paging->end() && it->is_number() ? it->get<std::int64_t>() : 0;
    };
    if (pn == 1) total = number("total");
    // A page that reports no size would never bring the count to the total.
    const std::int64_t size = number("page_size");
    if (size <= 0) break;
    counted += size;
    if (counted >= total) break;
  }
  std::vector<channel_series::ChannelSeries> channels;
  channels.reserve(seasons.size() + series.size());
  for (const auto& [entries, type, id_key] :
       {std::tuple{&seasons, ChannelSeriesType::SEASON, "season_id"}, {&series, ChannelSeriesType::SERIES, "series_id"}}) {
    for (const Json& entry : *entries) {
      const Json& meta = entry.at("meta");
      const std::int64_t id = meta.at(id_key).get<std::int64_t>();
      channel_series::cache_channel_meta(type, id, meta);
      channels.emplace_back(uid_, type, id, credential);
    }
  }
  co_return channels;
}

awaitable<Json> User::get_cheese() {
  co_return co_await call_entry("user", "info.pugv", {{"mid", uid_}}, nullptr, credential);
}

awaitable<Json> User::get_reservation() {
  co_return co_await call_entry("user", "info.reservation", {{"vmid", uid_}}, nullptr, credential);
}

awaitable<Json> User::get_elec_user_monthly() {
  co_return co_await call_entry("user", "info.elec_user_monthly", {{"up_mid", uid_}}, nullptr, credential);
}

awaitable<Json> User::get_uplikeimg() {
  co_return co_await call_entry("user", "info.uplikeimg", {{"vmid", uid_}}, nullptr, credential);
}

awaitable<Json> User::get_opus(OpusType type_, std::string offset) {
  const auto webid = co_await optional_access_id();
  co_return co_await call_entry("user", "info.opus",
                                {{"host_mid", uid_},
                                 {"offset", offset},
                                 {"type", value(type_)},
                                 {"web_location", "333.1387"},
                                 {"w_webid", or_null(webid)}},
                                nullptr, credential);
}

// ---- the logged-in account -------------------------------------------------------------------------

awaitable<Json> name2uid(std::vector<std::string> names, Credential credential) {
  credential.raise_for_no_sessdata();
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  co_return co_await call_entry("user", "info.name_to_uid", {{"names", joined}}, nullptr, credential);
}

awaitable<Json> get_self_info(Credential credential) {
  co_return co_await call_entry("user", "info.my_info", nullptr, nullptr, credential, CredentialCheck::sessdata);
}

awaitable<Json> edit_self_info(std::string birthday, std::string sex, std::string uname, std::string usersign,
                               Credential credential) {
  co_return co_await call_entry("user", "info.edit_my_info", nullptr,
                                {{"birthday", birthday}, {"sex", sex}, {"uname", uname}, {"usersign", usersign}},
                                credential, CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> create_subscribe_group(std::string name, Credential credential) {
  co_return co_await call_entry("user", "operate.create_subscribe_group", nullptr, {{"tag", name}}, credential,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> delete_subscribe_group(std::int64_t group_id, Credential credential) {
  co_return co_await call_entry("user", "operate.del_subscribe_group", nullptr, {{"tagid", group_id}}, credential,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> rename_subscribe_group(std::int64_t group_id, std::string new_name, Credential credential) {
  co_return co_await call_entry("user", "operate.rename_subscribe_group", nullptr,
                                {{"tagid", group_id}, {"name", new_name}}, credential,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> set_subscribe_group(std::vector<std::int64_t> uids, std::vector<std::int64_t> group_ids,
                                    Credential credential) {
  co_return co_await call_entry("user", "operate.set_user_subscribe_group", nullptr,
                                {{"fids", join(",", Json(uids))}, {"tagids", join(",", Json(group_ids))}}, credential,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> get_self_history(int page_num, int per_page_item, Credential credential) {
  co_return co_await call_entry("user", "info.history", {{"pn", page_num}, {"ps", per_page_item}}, nullptr, credential,
                                CredentialCheck::sessdata);
}

awaitable<Json> get_self_history_new(Credential credential, HistoryType _type, int ps,
                                     std::optional<std::int64_t> view_at, std::optional<std::int64_t> max,
                                     std::optional<HistoryBusinessType> business) {
  co_return co_await call_entry("user", "info.history_new",
                                {{"type", value(_type)},
                                 {"ps", ps},
                                 {"view_at", view_at ? Json(*view_at) : Json()},
                                 {"max", max ? Json(*max) : Json()},
                                 {"business", business ? Json(value(*business)) : Json()}},
                                nullptr, credential, CredentialCheck::sessdata);
}

awaitable<double> get_self_coins(Credential credential) {
  credential.raise_for_no_sessdata();
  credential.raise_for_no_dedeuserid();
  const Json data = co_await call_entry("user", "info.get_coins", nullptr, nullptr, credential);
  co_return data.at("money").get<double>();
}

awaitable<Json> get_self_special_followings(Credential credential, int pn, int ps) {
  co_return co_await call_entry("user", "info.get_special_followings", {{"pn", pn}, {"ps", ps}}, nullptr, credential,
                                CredentialCheck::sessdata);
}

awaitable<Json> get_self_whisper_followings(Credential credential, int pn, int ps) {
  co_return co_await call_entry("user", "info.get_whisper_followings", {{"pn", pn}, {"ps", ps}}, nullptr, credential,
                                CredentialCheck::sessdata);
}

awaitable<Json> get_self_friends(Credential credential) {
  co_return co_await call_entry("user", "info.get_friends", nullptr, nullptr, credential, CredentialCheck::sessdata);
}

awaitable<Json> get_self_black_list(Credential credential, int pn, int ps) {
  co_return co_await call_entry("user", "info.get_black_list", {{"pn", pn}, {"ps", ps}}, nullptr, credential,
                                CredentialCheck::sessdata);
}

awaitable<Json> get_toview_list(Credential credential) {
  co_return co_await call_entry("toview", "info.list", nullptr, nullptr, credential, CredentialCheck::sessdata);
}

awaitable<Json> clear_toview_list(Credential credential) {
  co_return co_await call_entry("toview", "operate.clear", nullptr, nullptr, credential,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> delete_viewed_videos_from_toview(Credential credential) {
  co_return co_await call_entry("toview", "operate.del", nullptr, {{"viewed", "true"}}, credential,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<std::pair<bool, std::string>> check_nickname(std::string nick_name) {
  std::optional<std::string> refusal;
  try {
    co_await call_entry("common", "nickname.check_nickname", {{"nickName", nick_name}}, nullptr, {});
  } catch (const ResponseCodeException& e) {
    refusal = utils::failure_words(e);
  }
  if (refusal) co_return std::pair{false, *refusal};
  co_return std::pair{true, std::string()};
}

awaitable<Json> get_self_notes_info(int page_num, int page_size, Credential credential) {
  raise_for_statement(page_num > 0);
  raise_for_statement(page_size > 0);
  co_return co_await call_entry("user", "info.all_notes", {{"pn", page_num}, {"ps", page_size}}, nullptr, credential,
                                CredentialCheck::sessdata);
}

awaitable<Json> get_self_public_notes_info(int page_num, int page_size, Credential credential) {
  raise_for_statement(page_num > 0);
  raise_for_statement(page_size > 0);
  co_return co_await call_entry("user", "info.public_notes", {{"pn", page_num}, {"ps", page_size}}, nullptr, credential,
                                CredentialCheck::sessdata);
}

awaitable<Json> get_self_jury_info(Credential credential) {
  co_return co_await call_entry("user", "info.jury", nullptr, nullptr, credential, CredentialCheck::sessdata);
}

awaitable<Json> get_self_login_log(Credential credential) {
  co_return co_await call_entry("user", "info.login_log", nullptr, nullptr, credential, CredentialCheck::sessdata);
}

awaitable<Json> get_self_moral_log(Credential credential) {
  co_return co_await call_entry("user", "info.moral_log", nullptr, nullptr, credential, CredentialCheck::sessdata);
}

awaitable<Json> get_self_experience_log(Credential credential) {
  co_return co_await call_entry("user", "info.exp_log", nullptr, nullptr, credential, CredentialCheck::sessdata);
}

}  // namespace mirawen::vidkit::user

#include "vidkit/user.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace mirawen::vidkit::user {
namespace {

// The shape of most operations here: one entry, a few query parameters or form fields, the
// reply's data back.
awaitable<Json> send_entry(std::vector<std::string> keys, Credential credential, Json params, Json data = nullptr,
                           std::string table = "user") {
  Api api(get_api(table, keys), std::move(credential));
  api.update_params(std::move(params));
  api.update_data(std::move(data));
  co_return co_await api.result();
}

Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void need_sessdata_and_bili_jct(const Credential& credential) {
  credential.raise_for_no_sessdata();
  credential.raise_for_no_bili_jct();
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

awaitable<Json> User::get_user_info() {
  const auto webid = co_await get_access_id();
  co_return co_await send_entry({"info", "info"}, credential, {{"mid", uid_}, {"w_webid", or_null(webid)}});
}

// The site pages this list itself; the page arguments are kept for callers.
awaitable<Json> User::get_user_fav_tag(int, int) {
  co_return co_await send_entry({"info", "user_tag"}, credential, {{"vmid", uid_}});
}

awaitable<Json> User::get_space_notice() {
  co_return co_await send_entry({"info", "space_notice"}, credential, {{"mid", uid_}});
}

awaitable<Json> User::set_space_notice(std::string content) {
  need_sessdata_and_bili_jct(credential);
  co_return co_await send_entry({"operate", "set_space_notice"}, credential, nullptr, {{"notice", content}});
}

awaitable<Json> User::get_relation_info() {
  co_return co_await send_entry({"info", "relation_stat"}, credential, {{"vmid", uid_}});
}

awaitable<Json> User::get_up_stat() {
  credential.raise_for_no_bili_jct();
  co_return co_await send_entry({"info", "upstat"}, credential, {{"mid", uid_}});
}

awaitable<Json> User::get_top_videos() {
  co_return co_await send_entry({"info", "user_top_videos"}, credential, {{"vmid", uid_}});
}

awaitable<Json> User::get_masterpiece() {
  co_return co_await send_entry({"info", "masterpiece"}, credential, {{"vmid", uid_}});
}

awaitable<Json> User::get_user_medal() {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "user_medal"}, credential, {{"target_id", uid_}});
}

awaitable<Json> User::get_live_info() {
  const auto webid = co_await get_access_id();
  co_return co_await send_entry({"info", "live"}, credential, {{"mid", uid_}, {"w_webid", or_null(webid)}});
}

awaitable<Json> User::get_videos(int tid, int pn, int ps, std::string keyword, VideoOrder order) {
  const auto webid = co_await get_access_id();
  co_return co_await send_entry({"info", "video"}, credential,
                                {{"mid", uid_},
                                 {"ps", ps},
                                 {"tid", tid},
                                 {"pn", pn},
                                 {"keyword", keyword},
                                 {"order", value(order)},
                                 {"order_avoided", 1},
                                 {"platform", "web"},
                                 {"w_webid", or_null(webid)}});
}

awaitable<Json> User::get_media_list(std::optional<std::int64_t> oid, int ps, bool direction, bool desc,
                                     MedialistOrder sort_field, int tid, bool with_current) {
  co_return co_await send_entry({"info", "media_list"}, credential,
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
                                 {"with_current", with_current}});
}

awaitable<Json> User::get_audios(AudioOrder order, int pn, int ps) {
  co_return co_await send_entry({"info", "audio"}, credential,
                                {{"uid", uid_}, {"ps", ps}, {"pn", pn}, {"order", static_cast<int>(order)}});
}

awaitable<Json> User::get_album(AlbumType biz, int page_num, int page_size) {
  co_return co_await send_entry({"info", "album"}, credential,
                                {{"uid", uid_}, {"page_num", page_num}, {"page_size", page_size}, {"biz", value(biz)}});
}

awaitable<Json> User::get_articles(int pn, ArticleOrder order, int ps) {
  co_return co_await send_entry({"info", "article"}, credential,
                                {{"mid", uid_}, {"ps", ps}, {"pn", pn}, {"sort", value(order)}});
}

awaitable<Json> User::get_article_list(ArticleListOrder order) {
  co_return co_await send_entry({"info", "article_lists"}, credential,
                                {{"mid", uid_}, {"sort", static_cast<int>(order)}});
}

awaitable<Json> User::get_dynamics(std::int64_t offset, bool need_top) {
  Json data = co_await send_entry({"info", "dynamic"}, credential,
                                  {{"host_uid", uid_}, {"offset_dynamic_id", offset}, {"need_top", need_top ? 1 : 0}});
  if (data.is_object() && data.contains("cards") && data["cards"].is_array()) {
    for (Json& card : data["cards"]) {
      for (const char* member : {"card", "extend_json"}) {
        if (card.contains(member) && card[member].is_string()) card[member] = Json::parse(card[member].get<std::string>());
      }
    }
  }
  co_return data;
}

awaitable<Json> User::get_dynamics_new(std::string offset) {
  co_return co_await send_entry(
      {"info", "dynamic_new"}, credential,
      {{"host_mid", uid_},
       {"offset", offset},
       {"features", "itemOpusStyle,listOnlyfans,opusBigCover,onlyfansVote,forwardListHidden,decorationCard,"
                    "commentsNewVersion,onlyfansAssetsV2,ugcDelete,onlyfansQaCard"},
       {"timezone_offset", -480},
       {"x-bili-device-req-json", R"({"platform":"web","device":"pc"})"},
       {"x-bili-web-req-json", R"({"spm_id":"333.1387"})"}});
}

awaitable<Json> User::get_upower_qa_list(std::int64_t anchor) {
  co_return co_await send_entry({"info", "upower_qa_list"}, credential,
                                {{"privilege_type", "0"},
                                 {"fans_filter", "0"},
                                 {"up_filter", "0"},
                                 {"ps", "20"},
                                 {"anchor", anchor},
                                 {"up_mid", uid_},
                                 {"t", now_ms()}});
}

awaitable<Json> User::get_upower_qa_detail(std::int64_t qa_id) {
  co_return co_await send_entry({"info", "upower_qa_detail"}, credential, {{"qa_id", qa_id}, {"t", now_ms()}});
}

awaitable<Json> User::get_subscribed_bangumi(BangumiType type_, BangumiFollowStatus follow_status, int pn, int ps) {
  co_return co_await send_entry({"info", "bangumi"}, credential,
                                {{"vmid", uid_},
                                 {"pn", pn},
                                 {"ps", ps},
                                 {"type", static_cast<int>(type_)},
                                 {"follow_status", static_cast<int>(follow_status)}});
}

awaitable<Json> User::get_followings(int pn, int ps, bool attention, OrderType order) {
  // The site expects `order_type` present, empty for the plain order.
  co_return co_await send_entry({"info", "all_followings2"}, credential,
                                {{"vmid", uid_},
                                 {"ps", ps},
                                 {"pn", pn},
                                 {"order_type", attention ? "attention" : ""},
                                 {"order", value(order)}});
}

awaitable<Json> User::get_all_followings() {
  co_return co_await send_entry({"info", "all_followings"}, credential, {{"mid", uid_}});
}

awaitable<Json> User::get_followers(int pn, int ps, bool desc) {
  co_return co_await send_entry({"info", "followers"}, credential,
                                {{"vmid", uid_}, {"ps", ps}, {"pn", pn}, {"order", desc ? "desc" : "asc"}});
}

awaitable<Json> User::get_self_same_followers(int pn, int ps) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "get_same_followings"}, credential, {{"vmid", uid_}, {"pn", pn}, {"ps", ps}});
}

awaitable<Json> User::top_followers(std::optional<double> since) {
  Json params = Json::object();
  if (since && *since != 0) params["t"] = static_cast<std::int64_t>(std::trunc(*since));
  co_return co_await send_entry({"info", "top_followers"}, credential, std::move(params));
}

awaitable<Json> User::get_overview_stat() {
  co_return co_await send_entry({"info", "overview"}, credential, {{"mid", uid_}, {"jsonp", "jsonp"}});
}

awaitable<Json> User::get_relation() {
  // The entry that answers a top-level `attribute` names the user `fid`; `mid` is kept beside it.
  co_return co_await send_entry({"info", "relation"}, credential, {{"mid", uid_}, {"fid", uid_}});
}

awaitable<Json> User::modify_relation(RelationType relation) {
  need_sessdata_and_bili_jct(credential);
  co_return co_await send_entry({"operate", "modify"}, credential, nullptr,
                                {{"fid", uid_}, {"act", static_cast<int>(relation)}, {"re_src", 11}});
}

awaitable<Json> User::get_channel_list(int pn, int ps) {
  co_return co_await send_entry({"info", "channel_list"}, credential,
                                {{"mid", uid_}, {"page_num", pn}, {"page_size", ps}});
}

awaitable<Json> User::get_cheese() { co_return co_await send_entry({"info", "pugv"}, credential, {{"mid", uid_}}); }

awaitable<Json> User::get_reservation() {
  co_return co_await send_entry({"info", "reservation"}, credential, {{"vmid", uid_}});
}

awaitable<Json> User::get_elec_user_monthly() {
  co_return co_await send_entry({"info", "elec_user_monthly"}, credential, {{"up_mid", uid_}});
}

awaitable<Json> User::get_uplikeimg() {
  co_return co_await send_entry({"info", "uplikeimg"}, credential, {{"vmid", uid_}});
}

awaitable<Json> User::get_opus(OpusType type_, std::string offset) {
  const auto webid = co_await get_access_id();
  co_return co_await send_entry({"info", "opus"}, credential,
                                {{"host_mid", uid_},
                                 {"offset", offset},
                                 {"type", value(type_)},
                                 {"web_location", "333.1387"},
                                 {"w_webid", or_null(webid)}});
}

// ---- the logged-in account -------------------------------------------------------------------------

awaitable<Json> name2uid(std::vector<std::string> names, Credential credential) {
  credential.raise_for_no_sessdata();
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  co_return co_await send_entry({"info", "name_to_uid"}, credential, {{"names", joined}});
}

awaitable<Json> get_self_info(Credential credential) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "my_info"}, credential, nullptr);
}

awaitable<Json> edit_self_info(std::string birthday, std::string sex, std::string uname, std::string usersign,
                               Credential credential) {
  need_sessdata_and_bili_jct(credential);
  co_return co_await send_entry({"info", "edit_my_info"}, credential, nullptr,
                                {{"birthday", birthday}, {"sex", sex}, {"uname", uname}, {"usersign", usersign}});
}

awaitable<Json> create_subscribe_group(std::string name, Credential credential) {
  need_sessdata_and_bili_jct(credential);
  co_return co_await send_entry({"operate", "create_subscribe_group"}, credential, nullptr, {{"tag", name}});
}

awaitable<Json> delete_subscribe_group(std::int64_t group_id, Credential credential) {
  need_sessdata_and_bili_jct(credential);
  co_return co_await send_entry({"operate", "del_subscribe_group"}, credential, nullptr, {{"tagid", group_id}});
}

awaitable<Json> rename_subscribe_group(std::int64_t group_id, std::string new_name, Credential credential) {
  need_sessdata_and_bili_jct(credential);
  co_return co_await send_entry({"operate", "rename_subscribe_group"}, credential, nullptr,
                                {{"tagid", group_id}, {"name", new_name}});
}

awaitable<Json> set_subscribe_group(std::vector<std::int64_t> uids, std::vector<std::int64_t> group_ids,
                                    Credential credential) {
  need_sessdata_and_bili_jct(credential);
  co_return co_await send_entry({"operate", "set_user_subscribe_group"}, credential, nullptr,
                                {{"fids", join(",", Json(uids))}, {"tagids", join(",", Json(group_ids))}});
}

awaitable<Json> get_self_history(int page_num, int per_page_item, Credential credential) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "history"}, credential, {{"pn", page_num}, {"ps", per_page_item}});
}

awaitable<Json> get_self_history_new(Credential credential, HistoryType _type, int ps,
                                     std::optional<std::int64_t> view_at, std::optional<std::int64_t> max,
                                     std::optional<HistoryBusinessType> business) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "history_new"}, credential,
                                {{"type", value(_type)},
                                 {"ps", ps},
                                 {"view_at", view_at ? Json(*view_at) : Json()},
                                 {"max", max ? Json(*max) : Json()},
                                 {"business", business ? Json(value(*business)) : Json()}});
}

awaitable<double> get_self_coins(Credential credential) {
  credential.raise_for_no_sessdata();
  credential.raise_for_no_dedeuserid();
  const Json data = co_await send_entry({"info", "get_coins"}, credential, nullptr);
  co_return data.at("money").get<double>();
}

awaitable<Json> get_self_special_followings(Credential credential, int pn, int ps) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "get_special_followings"}, credential, {{"pn", pn}, {"ps", ps}});
}

awaitable<Json> get_self_whisper_followings(Credential credential, int pn, int ps) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "get_whisper_followings"}, credential, {{"pn", pn}, {"ps", ps}});
}

awaitable<Json> get_self_friends(Credential credential) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "get_friends"}, credential, nullptr);
}

awaitable<Json> get_self_black_list(Credential credential, int pn, int ps) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "get_black_list"}, credential, {{"pn", pn}, {"ps", ps}});
}

awaitable<Json> get_toview_list(Credential credential) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "list"}, credential, nullptr, nullptr, "toview");
}

awaitable<Json> clear_toview_list(Credential credential) {
  need_sessdata_and_bili_jct(credential);
  co_return co_await send_entry({"operate", "clear"}, credential, nullptr, nullptr, "toview");
}

awaitable<Json> delete_viewed_videos_from_toview(Credential credential) {
  need_sessdata_and_bili_jct(credential);
  co_return co_await send_entry({"operate", "del"}, credential, nullptr, {{"viewed", "true"}}, "toview");
}

awaitable<std::pair<bool, std::string>> check_nickname(std::string nick_name) {
  std::optional<std::string> refusal;
  try {
    co_await send_entry({"nickname", "check_nickname"}, {}, {{"nickName", nick_name}}, nullptr, "common");
  } catch (const ResponseCodeException& e) {
    refusal = e.what();
  }
  if (refusal) co_return std::pair{false, *refusal};
  co_return std::pair{true, std::string()};
}

awaitable<Json> get_self_notes_info(int page_num, int page_size, Credential credential) {
  raise_for_statement(page_num > 0);
  raise_for_statement(page_size > 0);
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "all_notes"}, credential, {{"pn", page_num}, {"ps", page_size}});
}

awaitable<Json> get_self_public_notes_info(int page_num, int page_size, Credential credential) {
  raise_for_statement(page_num > 0);
  raise_for_statement(page_size > 0);
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "public_notes"}, credential, {{"pn", page_num}, {"ps", page_size}});
}

awaitable<Json> get_self_jury_info(Credential credential) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "jury"}, credential, nullptr);
}

awaitable<Json> get_self_login_log(Credential credential) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "login_log"}, credential, nullptr);
}

awaitable<Json> get_self_moral_log(Credential credential) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "moral_log"}, credential, nullptr);
}

awaitable<Json> get_self_experience_log(Credential credential) {
  credential.raise_for_no_sessdata();
  co_return co_await send_entry({"info", "exp_log"}, credential, nullptr);
}

}  // namespace mirawen::vidkit::user

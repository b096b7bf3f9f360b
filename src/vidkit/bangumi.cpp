/*
 * Reads seasons and their episodes from the site, follows and unfollows seasons, and queries the
 * season index. A season handle keeps its ids and replies in one State, which fetch_raw fills when
 * a getter first lacks something. Listing a season's episodes stores their records in a
 * process-wide map, where the Episode constructor looks them up, so a listed episode knows its aid
 * without another request. An episode not found there reads its season's information once an id is
 * needed, then hands its ids to the inherited Video operations. Index queries take a separate
 * path: filter_params turns a filter set into query members, and get_index_info adds order and
 * paging.
 */
#include "vidkit/bangumi.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/BytesReader.hpp"
#include "vidkit/utils/aid_bvid.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>

namespace mirawen::vidkit::bangumi {
namespace {

constexpr const char* kTable = "bangumi";
constexpr const char* kRefused = "此方法不可用于 Episode 类。";

// Process-wide id maps and the episodes listed by their seasons; they only grow.
struct EpisodeRecord {
  Json meta;  // the season's episode record; its "aid" is read
  Bangumi bangumi;
};
// Guards the three maps below. It is not recursive, and remember_pair, lookup and the Episode
// constructor lock it themselves, as the State constructor does through the first two, so none of
// them may run while the caller already holds it.
std::mutex g_maps_mutex;
std::map<std::int64_t, std::int64_t> g_md_to_ss;
std::map<std::int64_t, std::int64_t> g_ss_to_md;
std::map<std::int64_t, EpisodeRecord> g_episode_data_cache;

// Both directions are written under one lock, so no lookup can fall between the two writes. A
// repeated id overwrites its earlier partner.
void remember_pair(std::int64_t media_id, std::int64_t season_id) {
  std::lock_guard lock(g_maps_mutex);
  g_md_to_ss[media_id] = season_id;
  g_ss_to_md[season_id] = media_id;
}

// The map is passed by reference and read only once the lock is held. The id is copied out, so no
// iterator outlives the lock.
std::optional<std::int64_t> lookup(const std::map<std::int64_t, std::int64_t>& map, std::int64_t key) {
  std::lock_guard lock(g_maps_mutex);
  const auto it = map.find(key);
  return it == map.end() ? std::nullopt : std::optional(it->second);
}

// The record of episode `epid` in a season's information: its main episodes, then the extra
// sections (trailers and specials); nullptr when the season does not list it.
const Json* listed_episode(const Json& season, std::int64_t epid) {
  // Returns a pointer into the season's own JSON, so the caller must keep that JSON alive while
  // using the record. Records whose id is missing or not an integer are passed over, and the first
  // match wins.
  const auto find_in = [epid](const Json& list) -> const Json* {
    if (!list.is_array()) return nullptr;
    for (const Json& record : list) {
      const auto id = record.find("id");
      if (id != record.end() && id->is_number_integer() && id->get<std::int64_t>() == epid) return &record;
    }
    return nullptr;
  };
  if (const auto episodes = season.find("episodes"); episodes != season.end()) {
    if (const Json* found = find_in(*episodes)) return found;
  }
  if (const auto sections = season.find("section"); sections != season.end() && sections->is_array()) {
    for (const Json& section : *sections) {
      // The key is checked first because operator[] on a const Json must not be used with a
      // missing key.
      if (!section.is_object() || !section.contains("episodes")) continue;
      if (const Json* found = find_in(section["episodes"])) return found;
    }
  }
  return nullptr;
}

// Joins with commas and no trailing one: {3, 5} gives "3,5", and an empty list gives an empty
// string.
std::string join_ids(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

}  // namespace

// ---- Bangumi --------------------------------------------------------------------------------

struct Bangumi::State {
  Credential credential;
  // In these three ids -1 means not known yet. fetch_raw replaces the first two with the values of
  // the reply, while epid stays as the caller gave it.
  std::int64_t media_id = -1;
  std::int64_t ssid = -1;
  std::int64_t epid = -1;
  // Selects the oversea information entry, and with it the key names under which an episode record
  // carries its id and titles.
  bool oversea = false;
  // Unset before the first fetch, and an empty object when the reply had no such member.
  std::optional<Json> up_info;
  std::optional<Json> raw;
  std::optional<Json> ep_list;
  // An array of the listed records whose id equals epid, or one empty object when the season lists
  // no episodes. It stays unset until get_episode_list has run.
  std::optional<Json> ep_item;

  State(std::int64_t media_id_, std::int64_t ssid_, std::int64_t epid_, bool oversea_, Credential credential_)
      : credential(std::move(credential_)), media_id(media_id_), ssid(ssid_), epid(epid_), oversea(oversea_) {
    // One id is enough, since fetch_raw can find the others from it. With none there is nothing to
    // ask for, so construction fails before the maps are touched.
    if (media_id == -1 && ssid == -1 && epid == -1) {
      throw std::invalid_argument("需要 Media_id 或 Season_id 或 epid 中的一个 !");
    }
    if (media_id != -1 && ssid != -1) {
      remember_pair(media_id, ssid);
    } else if (media_id != -1) {
      // A partner id remembered from earlier saves a request. If media id 28 was once seen with
      // season 7, a handle built from 28 alone starts with ssid 7, and fetch_raw skips its
      // info.meta step.
      if (auto ss = lookup(g_md_to_ss, media_id)) ssid = *ss;
    } else if (ssid != -1) {
      if (auto md = lookup(g_ss_to_md, ssid)) media_id = *md;
    }
  }
};

Bangumi::Bangumi(std::int64_t media_id, std::int64_t ssid, std::int64_t epid, bool oversea, Credential credential)
    : state_(std::make_shared<State>(media_id, ssid, epid, oversea, std::move(credential))) {}

const Credential& Bangumi::credential() const { return state_->credential; }
bool Bangumi::oversea() const { return state_->oversea; }
std::optional<Json> Bangumi::ep_item() const { return state_->ep_item; }

// Fetches the season's information and overwrites both season ids, the uploader information and
// the raw reply. A reply without season_id or media_id throws at that member, before raw is
// replaced or the pair remembered.
awaitable<void> Bangumi::fetch_raw() {
  auto& s = *state_;
  Json params = Json::object();
  // A media id alone does not go straight to the information entry: the season id is read from the
  // metadata first. A known season or episode id skips this extra request.
  if (s.ssid == -1 && s.epid == -1) {
    const Json meta = co_await call_entry(kTable, "info.meta", {{"media_id", s.media_id}}, nullptr, s.credential);
    s.ssid = meta.at("media").at("season_id").get<std::int64_t>();
    params["media_id"] = s.media_id;
  }
  if (s.ssid != -1) params["season_id"] = s.ssid;
  if (s.epid != -1) params["ep_id"] = s.epid;
  Json raw = co_await call_entry(kTable, s.oversea ? "info.collective_info_oversea" : "info.collective_info",
                                 std::move(params), nullptr, s.credential);
  s.ssid = raw.at("season_id").get<std::int64_t>();
  s.media_id = raw.at("media_id").get<std::int64_t>();
  s.up_info = raw.contains("up_info") ? raw["up_info"] : Json::object();
  // The move comes after the ids and up_info have been read, because it leaves the local reply
  // without its content.
  s.raw = std::move(raw);
  remember_pair(s.media_id, s.ssid);
}

awaitable<std::int64_t> Bangumi::get_media_id() {
  if (state_->media_id == -1) co_await fetch_raw();
  co_return state_->media_id;
}

awaitable<std::int64_t> Bangumi::get_season_id() {
  if (state_->ssid == -1) co_await fetch_raw();
  co_return state_->ssid;
}

awaitable<Json> Bangumi::get_up_info() {
  // An empty object counts as missing here, so a season whose reply had no up_info is fetched
  // again on each call.
  if (!state_->up_info || state_->up_info->empty()) co_await fetch_raw();
  co_return *state_->up_info;
}

awaitable<std::pair<Json, bool>> Bangumi::get_raw() {
  if (!state_->raw) co_await fetch_raw();
  co_return std::pair{*state_->raw, state_->oversea};
}

// The new State is assigned into the existing object instead of replacing the pointer, so whatever
// shares that object sees the change. The credential is kept, while oversea goes back to false and
// the cached replies are dropped.
awaitable<void> Bangumi::set_media_id(std::int64_t media_id) {
  *state_ = State(media_id, -1, -1, false, state_->credential);
  co_await fetch_raw();
}

awaitable<void> Bangumi::set_ssid(std::int64_t ssid) {
  *state_ = State(-1, ssid, -1, false, state_->credential);
  co_await fetch_raw();
}

awaitable<Json> Bangumi::get_meta() {
  const auto media_id = co_await get_media_id();
  co_return co_await call_entry(kTable, "info.meta", {{"media_id", media_id}}, nullptr, state_->credential);
}

// Shared by the short and long comment lists, which differ in the entry name. The name is held as
// a bare pointer across the suspension for the media id, so callers must pass text that lives long
// enough, such as a literal.
awaitable<Json> Bangumi::comment_list(const char* entry, BangumiCommentOrder order, std::optional<std::string> next) {
  const auto media_id = co_await get_media_id();
  Json params = {{"media_id", media_id}, {"ps", 20}, {"sort", static_cast<int>(order)}};
  // Without a cursor the member is left out altogether, not sent as an empty one.
  if (next) params["cursor"] = *next;
  co_return co_await call_entry(kTable, entry, std::move(params), nullptr, state_->credential);
}

awaitable<Json> Bangumi::get_short_comment_list(BangumiCommentOrder order, std::optional<std::string> next) {
  co_return co_await comment_list("info.short_comment", order, std::move(next));
}

awaitable<Json> Bangumi::get_long_comment_list(BangumiCommentOrder order, std::optional<std::string> next) {
  co_return co_await comment_list("info.long_comment", order, std::move(next));
}

// An oversea season is answered from the raw information, reshaped to the main_section layout that
// get_episodes reads. Other seasons cost a further request for the list itself, and the list
// cached here then serves to find ep_item.
awaitable<Json> Bangumi::get_episode_list() {
  if (!state_->raw) co_await fetch_raw();
  auto& s = *state_;
  // An empty list is built again on each call, while a filled one is kept until the State is
  // replaced.
  if (!s.ep_list || s.ep_list->empty()) {
    const auto it = s.raw->find("episodes");
    s.ep_list = it != s.raw->end() && it->is_array() ? *it : Json::array();
    Json items = Json::array();
    for (const auto& record : *s.ep_list) {
      // ep_item is picked before the renaming below, so for an oversea season the match has to use
      // the original ep_id key.
      const auto id = record.find(s.oversea ? "ep_id" : "id");
      if (id != record.end() && id->is_number() && id->get<std::int64_t>() == s.epid) items.push_back(record);
    }
    s.ep_item = s.ep_list->empty() ? Json::array({Json::object()}) : std::move(items);
  }
  if (s.oversea) {
    // Gives null for a missing key. The source keys stay in the record, so running the renaming
    // again on the cached list yields the same values.
    auto copy = [](const Json& record, const char* key) { return record.contains(key) ? record[key] : Json(); };
    for (auto& record : *s.ep_list) {
      record["id"] = copy(record, "ep_id");
      record["longtitle"] = copy(record, "index_title");
      record["title"] = copy(record, "index");
    }
    co_return Json{{"main_section", {{"episodes", *s.ep_list}}}};
  }
  co_return co_await call_entry(kTable, "info.episodes_list", {{"season_id", s.ssid}}, nullptr, s.credential);
}

awaitable<std::vector<Episode>> Bangumi::get_episodes() {
  const Json list = co_await get_episode_list();
  Json records = Json::array();
  if (const auto section = list.find("main_section"); section != list.end() && section->is_object()) {
    if (const auto eps = section->find("episodes"); eps != section->end() && eps->is_array()) records = *eps;
  }
  std::vector<Episode> out;
  for (const auto& record : records) {
    const auto epid = record.at("id").get<std::int64_t>();
    {
      // The inner block ends the lock before the Episode below is built. That constructor locks
      // the same mutex, so holding it any longer would block this thread on itself.
      std::lock_guard lock(g_maps_mutex);
      g_episode_data_cache.insert_or_assign(epid, EpisodeRecord{record, *this});
    }
    // Must follow the insertion, because the constructor finds its record, aid and season handle
    // in the cache.
    out.emplace_back(epid, state_->credential);
  }
  co_return out;
}

awaitable<Json> Bangumi::get_stat() {
  const auto ssid = co_await get_season_id();
  co_return co_await call_entry(kTable, "info.season_status", {{"season_id", ssid}}, nullptr, state_->credential);
}

// Asks the site on every call and does not store the reply, unlike get_raw, which returns the kept
// one.
awaitable<Json> Bangumi::get_overview() {
  const auto ssid = co_await get_season_id();
  co_return co_await call_entry(kTable, state_->oversea ? "info.collective_info_oversea" : "info.collective_info",
                                {{"season_id", ssid}}, nullptr, state_->credential);
}

// ---- Episode --------------------------------------------------------------------------------

Episode::Episode(std::int64_t epid, Credential credential_) : Video(NoIds{}, std::move(credential_)), epid_(epid) {
  std::lock_guard lock(g_maps_mutex);
  if (const auto it = g_episode_data_cache.find(epid); it != g_episode_data_cache.end()) {
    bangumi_ = it->second.bangumi;
    record_ = std::make_shared<const Json>(it->second.meta);
    aid_ = it->second.meta.at("aid").get<std::int64_t>();
    bvid_ = aid2bvid(*aid_);
  }
}

// The aid and bvid of an episode follow from its epid, so changing one alone would leave the ids
// out of step. set_epid switches all of them together.
void Episode::set_bvid(const std::string&) { throw ApiException(kRefused); }
void Episode::set_aid(std::int64_t) { throw ApiException(kRefused); }

awaitable<Json> Episode::get_download_url() { co_return co_await play_url(); }

// The reply is requested once and then copied out of the cache until set_epid clears it.
awaitable<Json> Episode::play_url() const {
  if (!play_url_) {
    play_url_ = std::make_shared<const Json>(co_await call_entry(kTable, "info.playurl",
                                                                 {{"ep_id", epid_},
                                                                  {"qn", "127"},
                                                                  {"otype", "json"},
                                                                  {"fnval", 4048},
                                                                  {"fourk", 1},
                                                                  {"gaia_source", ""},
                                                                  {"from_client", "BROWSER"},
                                                                  {"is_main_page", "false"},
                                                                  {"need_fragment", "false"},
                                                                  {"isGaiaAvoided", "true"},
                                                                  {"web_location", 1315873}},
                                                                 nullptr, credential));
  }
  co_return *play_url_;
}

// The play-URL reply does not carry the episode's ids; its season's information, asked for by the
// episode id, lists the episode with them.
awaitable<void> Episode::read_season_record() const {
  Bangumi season(-1, -1, epid_);
  // Kept as a named local because the record found below points into it.
  const Json info = (co_await season.get_raw()).first;
  const Json* record = listed_episode(info, epid_);
  if (!record) throw ResponseException("番剧信息中没有剧集 ep" + std::to_string(epid_));
  bangumi_ = season;
  record_ = std::make_shared<const Json>(*record);
  aid_ = record->at("aid").get<std::int64_t>();
  const auto bvid = record->find("bvid");
  // Uses the bvid the record carries when it is a string, and otherwise computes it from the aid.
  bvid_ = bvid != record->end() && bvid->is_string() ? bvid->get<std::string>() : aid2bvid(*aid_);
}

awaitable<std::string> Episode::get_bvid() const {
  if (!bvid_) co_await read_season_record();
  co_return *bvid_;
}

awaitable<std::int64_t> Episode::get_aid() const {
  if (!aid_) co_await read_season_record();
  co_return *aid_;
}

awaitable<std::int64_t> Episode::get_cid() {
  // A record taken from the episode cache may lack a cid, so having a record is not enough. The
  // season is then read once, and if the cid is still absent, at() throws.
  if (!record_ || !record_->contains("cid")) co_await read_season_record();
  co_return record_->at("cid").get<std::int64_t>();
}

awaitable<Bangumi> Episode::get_bangumi_from_episode() {
  if (!bangumi_) co_await read_season_record();
  co_return *bangumi_;
}

awaitable<Bangumi> Episode::get_bangumi() { co_return co_await get_bangumi_from_episode(); }

awaitable<video::Video> Episode::turn_to_video() {
  co_return video::Video(std::nullopt, co_await get_aid(), credential);
}

awaitable<void> Episode::set_epid(std::int64_t epid) {
  // The id changes first because read_season_record looks it up. Everything cached for the old
  // episode is dropped before the suspension, so if the fetch fails, later getters try again for
  // the new id instead of returning old values.
  epid_ = epid;
  bangumi_.reset();
  record_.reset();
  aid_.reset();
  bvid_.reset();
  play_url_.reset();
  forget_info();
  co_await read_season_record();
}

awaitable<std::pair<Json, InitialDataType>> Episode::get_episode_info() {
  co_return *(co_await get_initial_state(std::string(MAIN_HOST) + "/bangumi/play/ep" + std::to_string(epid_),
                                         credential));
}

awaitable<Json> Episode::set_favorite(std::vector<std::int64_t> add_media_ids,
                                      std::vector<std::int64_t> del_media_ids) {
  // Both checks come before get_aid, which may itself send a request, so a call with nothing to
  // change or without the needed credential fails early.
  if (add_media_ids.empty() && del_media_ids.empty()) {
    throw ArgsException("对收藏夹无修改。请至少提供 add_media_ids 和 del_media_ids 中的其中一个。");
  }
  check_credential(credential, CredentialCheck::sessdata_then_bili_jct);
  const auto aid = co_await get_aid();
  co_return co_await call_entry("video", "operate.favorite", nullptr,
                                {{"rid", aid},
                                 {"type", 42},
                                 {"add_media_ids", join_ids(add_media_ids)},
                                 {"del_media_ids", join_ids(del_media_ids)}},
                                credential);
}

awaitable<std::string> Episode::get_danmaku_xml() {
  const auto cid = co_await get_cid();
  const std::string body =
      co_await Api(std::string(COMMENT_HOST) + "/" + std::to_string(cid) + ".xml", "GET").request_byte();
  co_return drop_invalid_utf8(body);
}

awaitable<Json> Episode::get_player_info() {
  const auto cid = co_await get_cid();
  // The Video:: qualifier is needed here and in the wrappers below: Episode declares the same
  // names with fewer parameters, and these hide the base versions.
  co_return co_await Video::get_player_info(cid, epid_);
}

awaitable<Json> Episode::get_subtitle() {
  const Json info = co_await get_player_info();
  // A reply that is not an object, or has no subtitle member, gives null instead of an exception.
  co_return info.is_object() && info.contains("subtitle") ? info["subtitle"] : Json();
}

awaitable<Json> Episode::get_danmaku_view() { co_return co_await Video::get_danmaku_view(0); }

awaitable<std::vector<Danmaku>> Episode::get_danmakus(std::optional<video::DmDate> date, std::optional<int> from_seg,
                                                      std::optional<int> to_seg) {
  co_return co_await Video::get_danmakus(0, date, std::nullopt, from_seg, to_seg);
}

awaitable<Json> Episode::get_history_danmaku_index(std::optional<video::DmDate> date) {
  co_return co_await Video::get_history_danmaku_index(date, 0);
}

awaitable<Json> Episode::send_danmaku(TextWriteKey key, std::optional<Danmaku> danmaku) {
  co_return co_await Video::send_danmaku(key, std::move(danmaku), 0);
}

awaitable<Json> Episode::recall_danmaku(std::int64_t dmid) { co_return co_await Video::recall_danmaku(dmid, 0); }

awaitable<Json> Episode::get_pbp() { co_return co_await Video::get_pbp(0); }

awaitable<Json> Episode::submit_subtitle(std::string lan, Json data, bool submit, bool sign) {
  co_return co_await Video::submit_subtitle(std::move(lan), std::move(data), submit, sign, 0);
}

awaitable<Json> Episode::get_ai_conclusion(std::optional<std::int64_t> up_mid) {
  co_return co_await Video::get_ai_conclusion(std::nullopt, 0, up_mid);
}

}  // namespace mirawen::vidkit::bangumi

namespace mirawen::vidkit::video {

// Here rather than with the video handle: the episode handle builds on the video one.
awaitable<Episode> Video::turn_to_episode() { co_return Episode(co_await redirect_epid()); }

}  // namespace mirawen::vidkit::video

namespace mirawen::vidkit::bangumi {

// ---- module operations ----------------------------------------------------------------------

awaitable<Json> get_timeline(BangumiType type_, int before, int after) {
  co_return co_await call_entry(kTable, "info.timeline",
                                {{"types", static_cast<int>(type_)}, {"before", before}, {"after", after}}, nullptr);
}

awaitable<Json> set_follow(Bangumi bangumi, bool status, Credential credential) {
  // Checked first because finding the season id may cost a request. That lookup uses the handle's
  // own credential, while the change itself is sent with the one passed in.
  credential.raise_for_no_sessdata();
  const auto ssid = co_await bangumi.get_season_id();
  co_return co_await call_entry(kTable, status ? "operate.follow_add" : "operate.follow_del", nullptr,
                                {{"season_id", ssid}}, credential);
}

awaitable<Json> update_follow_status(Bangumi bangumi, int status, Credential credential) {
  credential.raise_for_no_sessdata();
  const auto ssid = co_await bangumi.get_season_id();
  co_return co_await call_entry(kTable, "operate.follow_status", nullptr, {{"season_id", ssid}, {"status", status}},
                                credential);
}

// ---- the season index -----------------------------------------------------------------------

namespace IndexFilter {
namespace {

// "1,...,70" without the codes of `drop`.
std::string area_codes_without(std::initializer_list<int> drop) {
  // Dropping 2 and 3 gives "1,4,5,...,70". The "other" areas below are formed this way, as
  // everything except the areas they leave out.
  std::string out;
  for (int code = 1; code <= 70; ++code) {
    if (std::find(drop.begin(), drop.end(), code) != drop.end()) continue;
    out += (out.empty() ? "" : ",") + std::to_string(code);
  }
  return out;
}

// Numbers become decimal text and strings pass unchanged. A calendar time is formatted,
// remembering that tm_year counts from 1900 and tm_mon from 0: 123, 0 and 5 give "2023-01-05
// 00:00:00", whose 19 characters fit the buffer.
std::string bound_text(const TimeBound& bound) {
  if (const auto* n = std::get_if<std::int64_t>(&bound)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&bound)) return *s;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &std::get<std::tm>(bound));
  return buf;
}

}  // namespace

// Returns text because one choice can stand for several codes. A value outside the enumeration
// falls through to an empty string.
std::string value(Copyright v) {
  switch (v) {
    case Copyright::ALL: return "-1";
    case Copyright::EXCLUSIVE: return "3";
    case Copyright::OTHER: return "1,2,4";
  }
  return {};
}

std::string value(Payment v) {
  switch (v) {
    case Payment::ALL: return "-1";
    case Payment::FREE: return "1";
    case Payment::PAID: return "2,6";
    case Payment::VIP: return "4,6";
  }
  return {};
}

std::string value(Area v) {
  switch (v) {
    case Area::ALL: return "-1";
    case Area::CHINA: return "1,6,7";
    case Area::CHINA_MAINLAND: return "1";
    case Area::CHINA_HONGKONG_AND_TAIWAN: return "6,7";
    case Area::JAPAN: return "2";
    case Area::USA: return "3";
    case Area::UK: return "4";
    case Area::SOUTH_KOREA: return "8";
    case Area::FRANCE: return "9";
    case Area::THAILAND: return "10";
    case Area::GERMANY: return "15";
    case Area::ITALY: return "35";
    case Area::SPAIN: return "13";
    case Area::ANIME_OTHER: return area_codes_without({2, 3});
    case Area::TV_OTHER: return area_codes_without({1, 2, 3, 4, 6, 7, 10});
    case Area::MOVIE_OTHER: return area_codes_without({1, 2, 3, 4, 6, 7, 8, 9, 10, 13, 15, 35});
  }
  return {};
}

std::string value(Sort v) { return std::to_string(static_cast<int>(v)); }
std::string value(Order v) { return std::to_string(static_cast<int>(v)); }

std::string make_time_filter(std::optional<TimeBound> start, std::optional<TimeBound> end, bool include_start,
                             bool include_end) {
  // Square brackets include a bound and round ones exclude it. With 2019 included and 2020
  // excluded the result is "[2019,2020)", and a missing end leaves its side empty, as in
  // "[2019,)".
  return (include_start ? "[" : "(") + (start ? bound_text(*start) : "") + "," + (end ? bound_text(*end) : "") +
         (include_end ? "]" : ")");
}

}  // namespace IndexFilter

namespace {

// The query members of a filter set, in the set's order; absent members are left out.
class FilterQuery {
 public:
  template <typename T>
  FilterQuery& add(const char* name, const std::optional<T>& member) {
    if (member) params_[name] = code(*member);
    return *this;
  }
  // Moves the map out, so a builder is used for a single query.
  Json take() { return std::move(params_); }

 private:
  template <typename E>
  static Json code(E v) {
    // An enumeration with an IndexFilter::value overload is sent as that text, and one without it
    // as its number. Adding an overload therefore changes what is sent. The qualified name is
    // looked up here, so the overload must be declared before this class.
    if constexpr (requires { IndexFilter::value(v); }) {
      return IndexFilter::value(v);
    } else {
      return static_cast<int>(v);
    }
  }
  // For a TimeFilter this plain function is preferred to the template, which could not cast a
  // variant to int. A number stays a number, and text, such as a range from make_time_filter, is
  // sent as it is.
  static Json code(const TimeFilter& v) {
    return std::holds_alternative<std::int64_t>(v) ? Json(std::get<std::int64_t>(v)) : Json(std::get<std::string>(v));
  }
  Json params_ = Json::object();
};

using IndexFilter::Type;

// The overloads below each name the members their own filter set has, and std::visit in
// get_index_info picks among them. The season type is wrapped in an optional because add takes its
// members in that form, and being always set it is always sent.
Json filter_params(const IndexFilterMeta::Anime& f) {
  return FilterQuery()
      .add("season_type", std::optional(Type::ANIME))
      .add("season_version", f.version)
      .add("spoken_language_type", f.spoken_language)
      .add("area", f.area)
      .add("is_finish", f.finish_status)
      .add("copyright", f.copyright)
      .add("season_status", f.payment)
      .add("season_month", f.season)
      .add("year", f.year)
      .add("style_id", f.style)
      .take();
}

Json filter_params(const IndexFilterMeta::Movie& f) {
  return FilterQuery()
      .add("season_type", std::optional(Type::MOVIE))
      .add("area", f.area)
      .add("release_date", f.release_date)
      .add("style_id", f.style)
      .add("season_status", f.payment)
      .take();
}

Json filter_params(const IndexFilterMeta::Documentary& f) {
  return FilterQuery()
      .add("season_type", std::optional(Type::DOCUMENTARY))
      .add("release_date", f.release_date)
      .add("style_id", f.style)
      .add("season_status", f.payment)
      .add("producer_id", f.producer)
      .take();
}

Json filter_params(const IndexFilterMeta::TV& f) {
  return FilterQuery()
      .add("season_type", std::optional(Type::TV))
      .add("area", f.area)
      .add("release_date", f.release_date)
      .add("style_id", f.style)
      .add("season_status", f.payment)
      .take();
}

Json filter_params(const IndexFilterMeta::GuoChuang& f) {
  return FilterQuery()
      .add("season_type", std::optional(Type::GUOCHUANG))
      .add("season_version", f.version)
      .add("is_finish", f.finish_status)
      .add("copyright", f.copyright)
      .add("season_status", f.payment)
      .add("year", f.year)
      .add("style_id", f.style)
      .take();
}

Json filter_params(const IndexFilterMeta::Variety& f) {
  return FilterQuery()
      .add("season_type", std::optional(Type::VARIETY))
      .add("season_status", f.payment)
      .add("style_id", f.style)
      .take();
}

}  // namespace

awaitable<Json> get_index_info(IndexFilters filters, IndexFilter::Order order, IndexFilter::Sort sort, int pn,
                               int ps) {
  // Ascending order by score is refused before the query is built. Other combinations of order and
  // sort pass through unchanged.
  if (order == IndexFilter::Order::SCORE && sort == IndexFilter::Sort::ASC) {
    throw std::invalid_argument("order 为 Index_Filter.ORDER.SCORE 时，sort 不能为 Index_Filter.SORT.ASC");
  }
  // Each alternative of the variant needs its own filter_params overload, so a new filter set
  // without one does not compile. The common members are added afterwards and would replace a
  // filter member of the same name.
  Json params = std::visit([](const auto& f) { return filter_params(f); }, filters);
  params["order"] = IndexFilter::value(order);
  params["sort"] = IndexFilter::value(sort);
  params["page"] = pn;
  params["pagesize"] = ps;
  params["type"] = 1;
  co_return co_await call_entry(kTable, "info.index", std::move(params), nullptr);
}

}  // namespace mirawen::vidkit::bangumi

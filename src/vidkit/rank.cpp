/*
 * Translates ranking enums into request parameters and returns what call_entry gives; nothing is
 * kept between calls. The video rankings pass through info(), whose result decides which of two
 * entries is asked and with which parameters. The other functions each serve one fixed entry. Only
 * the manga ranking and the music subscription take a credential, and both name a credential check
 * with it.
 */
#include "vidkit/rank.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::rank {

std::string_view value(RankAPIType v) { return v == RankAPIType::V2 ? "x" : "pgc"; }

// There is no default case, so a compiler with switch warnings on can point out a new enumerator
// that lacks its text. A value cast from outside the enum gives an empty view.
std::string_view value(LiveRankType v) {
  switch (v) {
    case LiveRankType::SAIL_BOAT_VALUE: return "sail_boat_value";
    case LiveRankType::SAIL_BOAT_TICKET: return "sail_boat_ticket";
    case LiveRankType::SAIL_BOAT_NUMBER: return "sail_boat_number";
    case LiveRankType::MASTER_LEVEL: return "master_level";
    case LiveRankType::USER_LEVEL: return "user_level";
  }
  return {};
}

// Any value other than MONTH gives "pre_month".
std::string_view value(LiveEnergyRankType v) { return v == LiveEnergyRankType::MONTH ? "month" : "pre_month"; }

// Maps a ranking to its API and the fields that API uses; the other fields stay 0 or empty. Movie
// gives PGC with season_type 2, Rookie gives V2 with rid 0 and type "rookie". All, Original and
// Rookie share rid 0 and differ only in type. The type is a view of a string literal, so it stays
// valid after the return.
RankTypeInfo info(RankType v) {
  auto x = [](int rid, std::string_view type = "all") { return RankTypeInfo{RankAPIType::V2, rid, type, 0}; };
  auto pgc = [](int season_type) { return RankTypeInfo{RankAPIType::PGC, 0, {}, season_type}; };
  switch (v) {
    case RankType::All: return x(0);
    case RankType::Bangumi: return pgc(1);
    case RankType::GuochuangAnime: return pgc(4);
    case RankType::Guochuang: return x(168);
    case RankType::Documentary: return pgc(3);
    case RankType::Douga: return x(1005);
    case RankType::Music: return x(1003);
    case RankType::Dance: return x(1004);
    case RankType::Game: return x(1008);
    case RankType::Knowledge: return x(1010);
    case RankType::Technology: return x(1012);
    case RankType::Sports: return x(1018);
    case RankType::Car: return x(1013);
    case RankType::Life: return x(160);
    case RankType::Food: return x(1020);
    case RankType::Animal: return x(1024);
    case RankType::Kichiku: return x(1007);
    case RankType::Fashion: return x(1014);
    case RankType::Ent: return x(1002);
    case RankType::Cinephile: return x(1001);
    case RankType::Movie: return pgc(2);
    case RankType::TV: return pgc(5);
    case RankType::Variety: return pgc(7);
    case RankType::Original: return x(0, "origin");
    case RankType::Rookie: return x(0, "rookie");
  }
  // A value outside the enum is treated like RankType::All.
  return x(0);
}

// `day` matters for PGC rankings only; for V2 ones it is ignored. Douga sends rid 1005 and type
// "all", whereas Bangumi sends season_type 1 and the day's number.
awaitable<Json> get_rank(RankType type_, RankDayType day) {
  const RankTypeInfo kind = info(type_);
  Json params = {{"web_location", "333.934"}};
  if (kind.api_type == RankAPIType::V2) {
    params["rid"] = kind.rid;
    params["type"] = std::string(kind.type);
    co_return co_await call_entry("rank", "info.v2_ranking", std::move(params), nullptr);
  }
  params["season_type"] = kind.season_type;
  params["day"] = static_cast<int>(day);
  co_return co_await call_entry("rank", "info.pgc_ranking", std::move(params), nullptr);
}

awaitable<Json> get_music_rank_list() {
  co_return co_await call_entry("rank", "info.music_weekly_series", {{"list_type", 1}}, nullptr);
}

// The week goes out as `list_id`, the same key get_music_rank_weekly_musics uses, so one number
// serves both calls.
awaitable<Json> get_music_rank_weekly_detail(int week) {
  co_return co_await call_entry("rank", "info.music_weekly_details", {{"list_id", week}}, nullptr);
}

awaitable<Json> get_music_rank_weekly_musics(int week) {
  co_return co_await call_entry("rank", "info.music_weekly_content", {{"list_id", week}}, nullptr);
}

awaitable<Json> get_vip_rank(VIPRankType type_) {
  co_return co_await call_entry("rank", "info.VIP_rank", {{"rank_id", static_cast<int>(type_)}}, nullptr);
}

// The ranking's id goes in the body, while device and platform go in the parameters. Without a
// credential an empty one is passed, and the sessdata check applies to that.
awaitable<Json> get_manga_rank(MangeRankType type_, std::optional<Credential> credential) {
  co_return co_await call_entry("rank", "info.manga_rank", {{"device", "pc"}, {"platform", "web"}},
                                {{"id", static_cast<int>(type_)}}, credential.value_or(Credential{}),
                                CredentialCheck::sessdata);
}

awaitable<Json> get_live_hot_rank() { co_return co_await call_entry("rank", "info.live_hot_rank", nullptr, nullptr); }

awaitable<Json> get_live_sailing_rank() {
  co_return co_await call_entry("rank", "info.live_sailing_rank", Json::object(), nullptr);
}

// The month is sent as text, so LiveEnergyRankType::MONTH goes out as "month".
awaitable<Json> get_live_energy_user_rank(LiveEnergyRankType date, int pn, int ps) {
  co_return co_await call_entry("rank", "info.live_energy_user_rank",
                                {{"date", std::string(value(date))}, {"page", pn}, {"page_size", ps}}, nullptr);
}

// `is_trend` is fixed at 1, and callers choose only the ranking and the page.
awaitable<Json> get_live_rank(LiveRankType _type, int pn, int ps) {
  co_return co_await call_entry("rank", "info.live_web_top",
                                {{"type", std::string(value(_type))}, {"page", pn}, {"page_size", ps}, {"is_trend", 1}},
                                nullptr);
}

awaitable<Json> get_live_user_medal_rank(int pn, int ps) {
  co_return co_await call_entry("rank", "info.live_medal_level_rank", {{"page", pn}, {"page_size", ps}}, nullptr);
}

// `state` is 1 to subscribe and 2 to unsubscribe; the list is fixed at 1. An absent credential is
// replaced by an empty one before the check, which here covers bili_jct as well as SESSDATA.
awaitable<Json> subscribe_music_rank(bool status, std::optional<Credential> credential) {
  co_return co_await call_entry("rank", "operate.subscribe", nullptr, {{"list_id", 1}, {"state", status ? 1 : 2}},
                                credential.value_or(Credential{}), CredentialCheck::sessdata_then_bili_jct);
}

// An empty object is passed as the body, the same argument in which get_playlet_rank_info sends
// its phase.
awaitable<Json> get_playlet_rank_phases() {
  co_return co_await call_entry("rank", "info.playlet_rank_phase", nullptr, Json::object());
}

// The key is spelled `phaseID`, unlike the snake_case keys of the other rankings.
awaitable<Json> get_playlet_rank_info(std::int64_t phase_id) {
  co_return co_await call_entry("rank", "info.playlet_rank_info", nullptr, {{"phaseID", phase_id}});
}

}  // namespace mirawen::vidkit::rank

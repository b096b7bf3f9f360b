#pragma once
// Rankings: the video ranking by zone (full-site, series, films and shows), the weekly music chart
// with its subscription, the member-centre chart, the comic chart, the live-streaming charts and
// the short-drama chart. Each operation is one request of the `rank` table giving its payload.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirawen::vidkit::rank {

// The two kinds of video ranking; value() gives "x" or "pgc".
enum class RankAPIType { V2, PGC };
std::string_view value(RankAPIType v);

// The period of a series ranking.
enum class RankDayType { THREE_DAY = 3, WEEK = 7 };

// The video ranking kinds; info() gives each one's record.
enum class RankType {
  All, Bangumi, GuochuangAnime, Guochuang, Documentary, Douga, Music, Dance, Game, Knowledge, Technology,
  Sports, Car, Life, Food, Animal, Kichiku, Fashion, Ent, Cinephile, Movie, TV, Variety, Original, Rookie
};

// A full-site ranking (V2) is asked with `rid` and `type`, a series ranking (PGC) with `season_type`.
struct RankTypeInfo {
  RankAPIType api_type;
  int rid = 0;
  std::string_view type;
  int season_type = 0;
};
RankTypeInfo info(RankType v);

enum class VIPRankType { VIP = 279, BANGUMI = 118, GUOCHUANG = 119, MOVIE = 174, DOCUMENTARY = 175, TV = 176, VARIETY = 177 };
// The comic chart (the site's own spellings).
enum class MangeRankType { NEW = 7, BOY = 11, GRIL = 12, GUOCHUANG = 1, JAPAN = 0, SOUTHKOREA = 2, OFFICAL = 5, FINISH = 13 };
// value() gives the lower-case wire names ("sail_boat_value", ...).
enum class LiveRankType { SAIL_BOAT_VALUE, SAIL_BOAT_TICKET, SAIL_BOAT_NUMBER, MASTER_LEVEL, USER_LEVEL };
std::string_view value(LiveRankType v);
enum class LiveEnergyRankType { MONTH, PRE_MONTH };  // "month", "pre_month"
std::string_view value(LiveEnergyRankType v);

// The period applies to series rankings only.
awaitable<Json> get_rank(RankType type_ = RankType::All, RankDayType day = RankDayType::THREE_DAY);

// The weekly issues of the music chart, without their songs.
awaitable<Json> get_music_rank_list();
awaitable<Json> get_music_rank_weekly_detail(int week = 1);
awaitable<Json> get_music_rank_weekly_musics(int week = 1);

awaitable<Json> get_vip_rank(VIPRankType type_ = VIPRankType::VIP);
// Requires SESSDATA (an empty credential when none is given, so the check then fails).
awaitable<Json> get_manga_rank(MangeRankType type_ = MangeRankType::NEW,
                               std::optional<Credential> credential = std::nullopt);

awaitable<Json> get_live_hot_rank();
awaitable<Json> get_live_sailing_rank();
awaitable<Json> get_live_energy_user_rank(LiveEnergyRankType date = LiveEnergyRankType::MONTH, int pn = 1,
                                          int ps = 20);
awaitable<Json> get_live_rank(LiveRankType _type = LiveRankType::SAIL_BOAT_VALUE, int pn = 1, int ps = 20);
awaitable<Json> get_live_user_medal_rank(int pn = 1, int ps = 20);

// Subscribes to (or with `status` false unsubscribes from) the music chart. Requires SESSDATA,
// then bili_jct.
awaitable<Json> subscribe_music_rank(bool status = true, std::optional<Credential> credential = std::nullopt);

// The short-drama chart: its issues, and one issue.
awaitable<Json> get_playlet_rank_phases();
awaitable<Json> get_playlet_rank_info(std::int64_t phase_id);

}  // namespace mirawen::vidkit::rank

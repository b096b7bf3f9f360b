#pragma once
// Bangumi: the site's licensed series and films. A season handle resolves any one of its three ids
// (media, season, episode) into the others; an episode is a video handle whose ids come from the
// episode's play-URL reply. Also the release timeline, following a season and the season index.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/text_write_key.hpp"
#include "vidkit/utils/utils.hpp"
#include "vidkit/video.hpp"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// <sys/ttydefaults.h>, which the socket headers pull in, defines CTIME as a macro; the enumerator
// below keeps the site's name.
#undef CTIME

namespace mirawen::vidkit::bangumi {

enum class BangumiCommentOrder { DEFAULT = 0, CTIME = 1 };
enum class BangumiType { BANGUMI = 1, FT = 3, GUOCHUANG = 4 };

// A season. Copies are views of one handle: an episode listed by it answers get_bangumi with it.
class Bangumi {
 public:
  // At least one id other than -1, else std::invalid_argument.
  explicit Bangumi(std::int64_t media_id = -1, std::int64_t ssid = -1, std::int64_t epid = -1, bool oversea = false,
                   Credential credential = {});

  const Credential& credential() const;
  bool oversea() const;
  // The episode records whose id is the one given at construction (after the episode list).
  std::optional<Json> ep_item() const;

  awaitable<std::int64_t> get_media_id();
  awaitable<std::int64_t> get_season_id();
  awaitable<Json> get_up_info();
  // (collective information, oversea).
  awaitable<std::pair<Json, bool>> get_raw();
  // Each rebuilds the handle from that one id (not oversea), then fetches.
  awaitable<void> set_media_id(std::int64_t media_id);
  awaitable<void> set_ssid(std::int64_t ssid);

  awaitable<Json> get_meta();
  awaitable<Json> get_short_comment_list(BangumiCommentOrder order = BangumiCommentOrder::DEFAULT,
                                         std::optional<std::string> next = std::nullopt);
  awaitable<Json> get_long_comment_list(BangumiCommentOrder order = BangumiCommentOrder::DEFAULT,
                                        std::optional<std::string> next = std::nullopt);
  awaitable<Json> get_episode_list();
  awaitable<std::vector<Episode>> get_episodes();
  awaitable<Json> get_stat();
  awaitable<Json> get_overview();

  // The same handle (not merely equal ids).
  bool operator==(const Bangumi& other) const { return state_ == other.state_; }

 private:
  struct State;
  awaitable<void> fetch_raw();
  awaitable<Json> comment_list(const char* entry, BangumiCommentOrder order, std::optional<std::string> next);
  std::shared_ptr<State> state_;
};

// One episode of a season: a video handle. Built after its season's get_episodes it knows its ids
// and season without a request; otherwise it learns them from its season's information, asked for
// once per handle by the episode id (the play-URL reply does not carry them).
class Episode : public video::Video {
 public:
  explicit Episode(std::int64_t epid, Credential credential = {});

  std::int64_t get_epid() const { return epid_; }
  awaitable<std::string> get_bvid() const override;
  awaitable<std::int64_t> get_aid() const override;
  awaitable<std::int64_t> get_cid();
  awaitable<Bangumi> get_bangumi();
  awaitable<Bangumi> get_bangumi_from_episode();
  awaitable<video::Video> turn_to_video();
  // Rebuilds the handle for `epid` (nothing kept), then reads its season's information.
  awaitable<void> set_epid(std::int64_t epid);
  // Refused: ApiException("此方法不可用于 Episode 类。").
  void set_bvid(const std::string& bvid) override;
  void set_aid(std::int64_t aid) override;

  // (page state, its kind) of the episode's play page.
  awaitable<std::pair<Json, InitialDataType>> get_episode_info();
  awaitable<Json> get_download_url();
  // Both lists empty: ArgsException before anything else.
  awaitable<Json> set_favorite(std::vector<std::int64_t> add_media_ids = {},
                               std::vector<std::int64_t> del_media_ids = {});
  awaitable<std::string> get_danmaku_xml();
  awaitable<Json> get_player_info();
  // The player reply's "subtitle", null when missing.
  awaitable<Json> get_subtitle();

  // The video operations of the episode's first page.
  awaitable<Json> get_danmaku_view();
  awaitable<std::vector<Danmaku>> get_danmakus(std::optional<video::DmDate> date = std::nullopt,
                                               std::optional<int> from_seg = std::nullopt,
                                               std::optional<int> to_seg = std::nullopt);
  awaitable<Json> get_history_danmaku_index(std::optional<video::DmDate> date = std::nullopt);
  awaitable<Json> send_danmaku(TextWriteKey, std::optional<Danmaku> danmaku);
  awaitable<Json> recall_danmaku(std::int64_t dmid);
  awaitable<Json> get_pbp();
  awaitable<Json> submit_subtitle(std::string lan, Json data, bool submit, bool sign);
  awaitable<Json> get_ai_conclusion(std::optional<std::int64_t> up_mid = std::nullopt);

 private:
  // The play-URL reply, requested once per handle.
  awaitable<Json> play_url() const;
  // The season and the episode's record in it (aid, BV id, cid); a season that does not list the
  // episode is a ResponseException.
  awaitable<void> read_season_record() const;

  std::int64_t epid_;
  // Filled on first need; the ids are looked up by const readers.
  mutable std::optional<Bangumi> bangumi_;
  mutable std::shared_ptr<const Json> record_;
  mutable std::optional<std::int64_t> aid_;
  mutable std::optional<std::string> bvid_;
  mutable std::shared_ptr<const Json> play_url_;
};

// The release timeline: `before` and `after` days (0 to 7) around today.
awaitable<Json> get_timeline(BangumiType type_, int before = 7, int after = 0);
// Follows (or unfollows) the season; needs SESSDATA.
awaitable<Json> set_follow(Bangumi bangumi, bool status = true, Credential credential = {});
// `status`: 1 want to watch, 2 watching, 3 watched; needs SESSDATA.
awaitable<Json> update_follow_status(Bangumi bangumi, int status, Credential credential = {});

// ---- the season index -----------------------------------------------------------------------

// The site's filter codes. Text codes are lists of numbers joined by ",".
namespace IndexFilter {
enum class Type { ANIME = 1, MOVIE = 2, DOCUMENTARY = 3, GUOCHUANG = 4, TV = 5, VARIETY = 7 };
enum class Version { ALL = -1, MAIN = 1, FILM = 2, OTHER = 3 };
enum class Spoken_Language { ALL = -1, ORIGINAL = 1, CHINESE = 2 };
enum class Finish_Status { ALL = -1, FINISHED = 1, UNFINISHED = 0 };
enum class Copyright { ALL, EXCLUSIVE, OTHER };  // -1, 3, "1,2,4"
enum class Season { ALL = -1, WINTER = 1, SPRING = 4, SUMMER = 7, AUTUMN = 10 };
enum class Producer {
  ALL = -1, CCTV = 4, BBC = 1, DISCOVERY = 7, NATIONAL_GEOGRAPHIC = 14, NHK = 2, HISTORY = 6, SATELLITE = 8,
  SELF = 9, ITV = 5, SKY = 3, ZDF = 10, PARTNER = 11, DOMESTIC_OTHER = 12, FOREIGN_OTHER = 13, SONY = 15,
  GLOBAL_NEWS = 16, PARAMOUNT = 17, WARNER = 18, DISNEY = 19, HBO = 20
};
enum class Payment { ALL, FREE, PAID, VIP };  // -1, 1, "2,6", "4,6"
enum class Area {
  ALL, CHINA, CHINA_MAINLAND, CHINA_HONGKONG_AND_TAIWAN, JAPAN, USA, UK, SOUTH_KOREA, FRANCE, THAILAND, GERMANY,
  ITALY, SPAIN, ANIME_OTHER, TV_OTHER, MOVIE_OTHER
};
enum class Sort { DESC, ASC };  // "0", "1"
enum class Order { UPDATE, DANMAKU, PLAY, FOLLOWER, SCORE, ANIME_RELEASE, MOVIE_RELEASE };  // "0" .. "6"

namespace Style {
enum class Anime {
  ALL = -1, ORIGINAL = 10010, COMIC = 10011, NOVEL = 10012, GAME = 10013, TOKUSATSU = 10102, BUDAIXI = 10015,
  WARM = 10016, TIMEBACK = 10017, IMAGING = 10018, WAR = 10020, FUNNY = 10021, DAILY = 10022,
  SCIENCE_FICTION = 10023, MOE = 10024, HEAL = 10025, SCHOOL = 10026, CHILDREN = 10027, NOODLES = 10028,
  LOVE = 10029, GIRLISH = 10030, MAGIC = 10031, ADVENTURE = 10032, HISTORY = 10033, ALTERNATE = 10034,
  MACHINE_BATTLE = 10035, GODS_DEMONS = 10036, VOICE = 10037, SPORTS = 10038, INSPIRATIONAL = 10039,
  MUSIC = 10040, ILLATION = 10041, SOCIETIES = 10042, OUTWIT = 10043, TEAR = 10044, FOODS = 10045, IDOL = 10046,
  OTOME = 10047, WORK = 10048
};
enum class Movie {
  ALL = -1, SKETCH = 10104, PLOT = 10050, COMEDY = 10051, ROMANTIC = 10052, ACTION = 10053, SCAIRIER = 10054,
  SCIENCE_FICTION = 10023, CRIME = 10055, TIRILLER = 10056, SUSPENSE = 10057, IMAGING = 10018, WAR = 10058,
  ANIME = 10059, BIOAGRAPHY = 10060, FAMILY = 10061, SING_DANCE = 10062, HISTORY = 10033, DISCOVER = 10032,
  DOCUMENTARY = 10063, DISATER = 10064, COMIC = 10011, NOVEL = 10012
};
enum class GuoChuang {
  ALL = -1, ORIGINAL = 10010, COMIC = 10011, NOVEL = 10012, GAME = 10013, DYNAMIC = 10014, BUDAIXI = 10015,
  WARM = 10016, IMAGING = 10018, FANTASY = 10019, WAR = 10020, FUNNY = 10021, WUXIA = 10078, DAILY = 10022,
  SCIENCE_FICTION = 10023, MOE = 10024, HEAL = 10025, SUSPENSE = 10057, SCHOOL = 10026, CHILDREN = 10027,
  NOODLES = 10028, LOVE = 10029, GIRLISH = 10030, MAGIC = 10031, HISTORY = 10033, MACHINE_BATTLE = 10035,
  GODS_DEMONS = 10036, VOICE = 10037, SPORTS = 10038, INSPIRATIONAL = 10039, MUSIC = 10040, ILLATION = 10041,
  SOCIETIES = 10042, OUTWIT = 10043, TEAR = 10044, FOODS = 10045, IDOL = 10046, OTOME = 10047, WORK = 10048,
  ANCIENT = 10049
};
enum class TV {
  ALL = -1, FUNNY = 10021, IMAGING = 10018, WAR = 10058, WUXIA = 10078, YOUTH = 10079, SKETCH = 10103,
  CITY = 10080, COSTUME = 10081, SPY = 10082, CLASSIC = 10083, EMOTION = 10084, SUSPENSE = 10057,
  INSPIRATIONAL = 10039, MYTH = 10085, TIMEBACK = 10017, YEAR = 10086, COUNTRYSIDE = 10087,
  INVESTIGATION = 10088, PLOT = 10050, FAMILY = 10061, HISTORY = 10033, ARMY = 10089, SCIENCE_FICTION = 10023
};
enum class Documentary {
  ALL = -1, HISTORY = 10033, FOODS = 10045, HUMANITIES = 10065, TECHNOLOGY = 10066, DISCOVER = 10067,
  UNIVERSE = 10068, PETS = 10069, SOCIAL = 10070, ANIMALS = 10071, NATURE = 10072, MEDICAL = 10073, WAR = 10074,
  DISATER = 10064, INVESTIGATIONS = 10075, MYSTERIOUS = 10076, TRAVEL = 10077, SPORTS = 10038, MOVIES = -10
};
enum class Variety {
  ALL = -1, MUSIC = 10040, TALK = 10091, TALK_SHOW = 10081, REALITY_SHOW = 10092, TALENT_SHOW = 10094,
  FOOD = 10045, TRAVEL = 10095, SOIREE = 10098, CONCERT = 10096, EMOTION = 10084, COMEDY = 10051,
  PARENT_CHILD = 10097, CULTURE = 10100, OFFICE = 10048, PET = 10069, CULTIVATE = 10099
};
}  // namespace Style

// The code each member sends.
std::string value(Copyright v);  // texts of every code, so "-1" for ALL
std::string value(Payment v);
std::string value(Area v);
std::string value(Sort v);
std::string value(Order v);

// A range bound: a year or other number, a text, or a date-time (its calendar fields are used).
using TimeBound = std::variant<std::int64_t, std::string, std::tm>;
// "[" or "(", start, ",", end, "]" or ")"; a date-time as "%Y-%m-%d %H:%M:%S", a missing bound empty.
std::string make_time_filter(std::optional<TimeBound> start = std::nullopt,
                             std::optional<TimeBound> end = std::nullopt, bool include_start = true,
                             bool include_end = false);
}  // namespace IndexFilter

// `year` and `release_date`: -1 or a range text of make_time_filter.
using TimeFilter = std::variant<std::int64_t, std::string>;

// Filter sets of the six kinds; each member becomes the query parameter of its name, in order, and a
// member set to nullopt is left out.
namespace IndexFilterMeta {
namespace F = IndexFilter;
struct Anime {
  std::optional<F::Version> version = F::Version::ALL;
  std::optional<F::Spoken_Language> spoken_language = F::Spoken_Language::ALL;
  std::optional<F::Area> area = F::Area::ALL;
  std::optional<F::Finish_Status> finish_status = F::Finish_Status::ALL;
  std::optional<F::Copyright> copyright = F::Copyright::ALL;
  std::optional<F::Payment> payment = F::Payment::ALL;
  std::optional<F::Season> season = F::Season::ALL;
  std::optional<TimeFilter> year = std::int64_t{-1};
  std::optional<F::Style::Anime> style = F::Style::Anime::ALL;
};
struct Movie {
  std::optional<F::Area> area = F::Area::ALL;
  std::optional<TimeFilter> release_date = std::int64_t{-1};
  std::optional<F::Style::Movie> style = F::Style::Movie::ALL;
  std::optional<F::Payment> payment = F::Payment::ALL;
};
struct Documentary {
  std::optional<TimeFilter> release_date = std::int64_t{-1};
  std::optional<F::Style::Documentary> style = F::Style::Documentary::ALL;
  std::optional<F::Payment> payment = F::Payment::ALL;
  std::optional<F::Producer> producer = F::Producer::ALL;
};
struct TV {
  std::optional<F::Area> area = F::Area::ALL;
  std::optional<TimeFilter> release_date = std::int64_t{-1};
  std::optional<F::Style::TV> style = F::Style::TV::ALL;
  std::optional<F::Payment> payment = F::Payment::ALL;
};
struct GuoChuang {
  std::optional<F::Version> version = F::Version::ALL;
  std::optional<F::Finish_Status> finish_status = F::Finish_Status::ALL;
  std::optional<F::Copyright> copyright = F::Copyright::ALL;
  std::optional<F::Payment> payment = F::Payment::ALL;
  std::optional<TimeFilter> year = std::int64_t{-1};
  std::optional<F::Style::GuoChuang> style = F::Style::GuoChuang::ALL;
};
struct Variety {
  std::optional<F::Style::Variety> style = F::Style::Variety::ALL;
  std::optional<F::Payment> payment = F::Payment::ALL;
};
}  // namespace IndexFilterMeta

using IndexFilters = std::variant<IndexFilterMeta::Anime, IndexFilterMeta::Movie, IndexFilterMeta::Documentary,
                                  IndexFilterMeta::TV, IndexFilterMeta::GuoChuang, IndexFilterMeta::Variety>;

// One page of the index. SCORE with ASC is refused (std::invalid_argument) before any request.
awaitable<Json> get_index_info(IndexFilters filters = IndexFilterMeta::Anime{},
                               IndexFilter::Order order = IndexFilter::Order::SCORE,
                               IndexFilter::Sort sort = IndexFilter::Sort::DESC, int pn = 1, int ps = 20);

}  // namespace mirawen::vidkit::bangumi

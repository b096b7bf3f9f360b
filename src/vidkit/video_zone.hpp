#pragma once
// The site's video zones (its category tree, each zone with a numeric tid): local look-ups in the
// packaged zone file and the zone requests (top ten, newest videos, hot tags, the day's counts).

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::vidkit::video_zone {

// Main zones followed by their sub-zones, in the site's order. Two car sub-zones share 246.
#define MIRAWEN_VIDEO_ZONE_TYPES(X) \
  X(MAINPAGE, 0) \
  X(ANIME, 13) \
  X(ANIME_SERIAL, 33) \
  X(ANIME_FINISH, 32) \
  X(ANIME_INFORMATION, 51) \
  X(ANIME_OFFICAL, 152) \
  X(MOVIE, 23) \
  X(GUOCHUANG, 167) \
  X(GUOCHUANG_CHINESE, 153) \
  X(GUOCHUANG_ORIGINAL, 168) \
  X(GUOCHUANG_PUPPETRY, 169) \
  X(GUOCHUANG_MOTIONCOMIC, 195) \
  X(GUOCHUANG_INFORMATION, 170) \
  X(TELEPLAY, 11) \
  X(DOCUMENTARY, 177) \
  X(DOUGA, 1) \
  X(DOUGA_MAD, 24) \
  X(DOUGA_MMD, 25) \
  X(DOUGA_HANDDRAWN, 47) \
  X(DOUGA_VOICE, 257) \
  X(DOUGA_GARAGE_KIT, 210) \
  X(DOUGA_TOKUSATSU, 86) \
  X(DOUGA_ACGNTALKS, 253) \
  X(DOUGA_OTHER, 27) \
  X(GAME, 4) \
  X(GAME_STAND_ALONE, 17) \
  X(GAME_ESPORTS, 171) \
  X(GAME_MOBILE, 172) \
  X(GAME_ONLINE, 65) \
  X(GAME_BOARD, 173) \
  X(GAME_GMV, 121) \
  X(GAME_MUSIC, 136) \
  X(GAME_MUGEN, 19) \
  X(KICHIKU, 119) \
  X(KICHIKU_GUIDE, 22) \
  X(KICHIKU_MAD, 26) \
  X(KICHIKU_MANUAL_VOCALOID, 126) \
  X(KICHIKU_THEATRE, 216) \
  X(KICHIKU_COURSE, 127) \
  X(MUSIC, 3) \
  X(MUSIC_ORIGINAL, 28) \
  X(MUSIC_COVER, 31) \
  X(MUSIC_PERFORM, 59) \
  X(MUSIC_VOCALOID, 30) \
  X(MUSIC_LIVE, 29) \
  X(MUSIC_MV, 193) \
  X(MUSIC_COMMENTARY, 243) \
  X(MUSIC_TUTORIAL, 244) \
  X(MUSIC_FAN_VIDEOS, 266) \
  X(MUSIC_AI_MUSIC, 265) \
  X(MUSIC_RADIO, 267) \
  X(MUSIC_OTHER, 130) \
  X(DANCE, 129) \
  X(DANCE_OTAKU, 20) \
  X(DANCE_HIPHOP, 198) \
  X(DANCE_STAR, 199) \
  X(DANCE_CHINA, 200) \
  X(DANCE_THREE_D, 154) \
  X(DANCE_DEMO, 156) \
  X(DANCE_GESTURES, 255) \
  X(CINEPHILE, 181) \
  X(CINEPHILE_CINECISM, 182) \
  X(CINEPHILE_MONTAGE, 183) \
  X(CINEPHILE_MASHUP, 260) \
  X(CINEPHILE_AI_IMAGING, 259) \
  X(CINEPHILE_SHORTPLAY, 85) \
  X(CINEPHILE_SHORTFILM, 256) \
  X(CINEPHILE_TRAILER_INFO, 184) \
  X(CINEPHILE_COMPREHENSIVE, 261) \
  X(ENT, 5) \
  X(ENT_VARIETY, 71) \
  X(ENT_TALKER, 241) \
  X(ENT_FANS, 242) \
  X(ENT_CELEBRITY, 137) \
  X(ENT_CP_RECOMMENDATION, 262) \
  X(ENT_BEAUTY, 263) \
  X(ENT_ENTERTAINMENT_NEWS, 264) \
  X(KNOWLEDGE, 36) \
  X(KNOWLEDGE_SCIENCE, 201) \
  X(KNOWLEDGE_SOCIAL_SCIENCE, 124) \
  X(KNOWLEDGE_HUMANITY_HISTORY, 228) \
  X(KNOWLEDGE_BUSINESS, 207) \
  X(KNOWLEDGE_CAMPUS, 208) \
  X(KNOWLEDGE_CAREER, 209) \
  X(KNOWLEDGE_DESIGN, 229) \
  X(KNOWLEDGE_SKILL, 122) \
  X(TECH, 188) \
  X(TECH_DIGITAL, 95) \
  X(TECH_APPLICATION, 230) \
  X(TECH_COMPUTER_TECH, 231) \
  X(TECH_INDUSTRY, 232) \
  X(TECH_DIY, 233) \
  X(INFORMATION, 202) \
  X(INFORMATION_HOTSPOT, 203) \
  X(INFORMATION_GLOBAL, 204) \
  X(INFORMATION_SOCIAL, 205) \
  X(INFORMATION_MULTIPLE, 206) \
  X(FOOD, 211) \
  X(FOOD_MAKE, 76) \
  X(FOOD_DETECTIVE, 212) \
  X(FOOD_MEASUREMENT, 213) \
  X(FOOD_RURAL, 214) \
  X(FOOD_RECORD, 215) \
  X(LIFE, 160) \
  X(LIFE_FUNNY, 138) \
  X(LIFE_PARENTING, 254) \
  X(LIFE_TRAVEL, 250) \
  X(LIFE_RURALLIFE, 251) \
  X(LIFE_HOME, 239) \
  X(LIFE_HANDMAKE, 161) \
  X(LIFE_PAINTING, 162) \
  X(LIFE_DAILY, 21) \
  X(CAR, 223) \
  X(CAR_RACING, 245) \
  X(CAR_MODIFIEDVEHICLE, 246) \
  X(CAR_NEWENERGYVEHICLE, 246) \
  X(CAR_TOURINGCAR, 248) \
  X(CAR_MOTORCYCLE, 240) \
  X(CAR_STRATEGY, 227) \
  X(CAR_LIFE, 176) \
  X(CAR_KNOWLEDGE, 258) \
  X(FASHION, 155) \
  X(FASHION_MAKEUP, 157) \
  X(FASHION_COS, 252) \
  X(FASHION_CLOTHING, 158) \
  X(FASHION_TREND, 159) \
  X(SPORTS, 234) \
  X(SPORTS_BASKETBALL, 235) \
  X(SPORTS_FOOTBALL, 249) \
  X(SPORTS_AEROBICS, 164) \
  X(SPORTS_ATHLETIC, 236) \
  X(SPORTS_CULTURE, 237) \
  X(SPORTS_COMPREHENSIVE, 238) \
  X(ANIMAL, 217) \
  X(ANIMAL_CAT, 218) \
  X(ANIMAL_DOG, 219) \
  X(ANIMAL_REPTILES, 222) \
  X(ANIMAL_SECOND_EDITION, 220) \
  X(ANIMAL_WILD_ANIMAL, 221) \
  X(ANIMAL_COMPOSITE, 75)

enum class VideoZoneTypes : int {
#define MIRAWEN_VIDEO_ZONE_MEMBER(name, tid) name = tid,
  MIRAWEN_VIDEO_ZONE_TYPES(MIRAWEN_VIDEO_ZONE_MEMBER)
#undef MIRAWEN_VIDEO_ZONE_MEMBER
};

// Every member's name and value, in table order.
const std::vector<std::pair<std::string_view, VideoZoneTypes>>& video_zone_types();

// ---- local look-ups (the zone file is read afresh at every call) --------------------------------

// (main zone, sub-zone), null for what is absent: the first main zone whose tid is `tid` (before
// its own sub-zones and before later zones), else the first sub-zone with it.
std::pair<Json, Json> get_zone_info_by_tid(std::int64_t tid);
// The same walk, matching zones whose name contains `name`.
std::pair<Json, Json> get_zone_info_by_name(std::string_view name);
// Each main zone without `sub`, followed by its sub-zones, each with `father` = that main zone.
Json get_zone_list();
// The zone file's array as read.
Json get_zone_list_sub();

// ---- requests -------------------------------------------------------------------------------------

// `day` 3 or 7, else ArgsException before any request.
awaitable<Json> get_zone_top10(std::int64_t tid, int day = 7, Credential credential = {});
// The day's upload count per zone id (the reply's `region_count`).
awaitable<Json> get_zone_videos_count_today(Credential credential = {});
awaitable<Json> get_zone_new_videos(std::int64_t tid, int page_num = 1, int page_size = 10);
// The first element of the reply (the zone's hot tags).
awaitable<Json> get_zone_hot_tags(std::int64_t tid);

namespace detail {
// Test seam: the look-ups read this file instead of the packaged one (nullopt: the packaged one).
void set_zone_file_for_tests(std::optional<std::filesystem::path> path);
}  // namespace detail

}  // namespace mirawen::vidkit::video_zone

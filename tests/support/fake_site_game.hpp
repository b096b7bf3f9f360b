#pragma once
// Game, audio, app and client routes of the fake site, and the game wiki's `api.php`. Game entries
// without a known address are pointed here by point_game_entries.
//
// The wiki's page search knows the names in FakeWikiGames; each page's wikitext comes back with
// non-ASCII characters escaped, as the wiki's JSON does:
//   "原神"          -> page "原神", template naming the code "ys" (with trailing spaces)
//   "mahjong soul"  -> page "mahjong_soul" (a lower-case title), template naming "mjsoul"
//   "无模板"        -> a page without a template
//   "无域名"        -> a template without a code
// Any other name gets no suggestion.

#include "support/entry_overrides.hpp"
#include "support/fake_site.hpp"

namespace mirawen::test {

struct FakeGamePaths {
  static constexpr const char* kInfo = "/fake/game/info";
  static constexpr const char* kUp = "/fake/game/up";
  static constexpr const char* kDetail = "/fake/game/detail";
  static constexpr const char* kWiki = "/fake/game/wiki";
  static constexpr const char* kVideos = "/fake/game/videos";
  static constexpr const char* kRank = "/fake/game/rank";
  static constexpr const char* kStartTest = "/fake/game/start_test";
  static constexpr const char* kWikiApi = "/wiki/api.php";
  static constexpr const char* kAudioInfo = "/audio/music-service-c/web/song/info";
  static constexpr const char* kAudioTag = "/audio/music-service-c/web/tag/song";
  static constexpr const char* kAudioUrl = "/audio/music-service-c/web/url";
  static constexpr const char* kAudioUser = "/audio/music-service-c/web/stat/user";
  static constexpr const char* kAudioCoin = "/audio/music-service-c/web/coin/add";
  static constexpr const char* kListInfo = "/audio/music-service-c/web/menu/info";
  static constexpr const char* kListTag = "/fake/audio/list_tag";
  static constexpr const char* kListSongs = "/audio/music-service-c/web/song/of-menu";
  static constexpr const char* kListHot = "/audio/music-service-c/web/menu/hit";
  static constexpr const char* kSplash = "/x/v2/splash/list";
  static constexpr const char* kSplashBrand = "/x/v2/splash/brand/list";
  static constexpr const char* kZone = "/x/web-interface/zone";
  static constexpr const char* kLiveZone = "/xlive/web-room/v1/index/getIpInfo";
};

void install_game_routes(FakeSite& site);
// Points the `game` entries and the audio list tags, which have no known address, at the paths above.
void point_game_entries(EntryOverrides& overrides);

}  // namespace mirawen::test

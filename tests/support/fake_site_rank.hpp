#pragma once
// Ranking routes of the fake site. Entries with a known address are served at their own paths; the
// rest are pointed here by point_rank_entries. Every route answers {"list": []}.

#include "support/entry_overrides.hpp"
#include "support/fake_site.hpp"

namespace mirawen::test {

struct FakeRankPaths {
  static constexpr const char* kV2 = "/x/web-interface/ranking/v2";
  static constexpr const char* kPgc = "/pgc/web/rank/list";
  static constexpr const char* kMusicSeries = "/x/copyright-music-publicity/toplist/all_period";
  static constexpr const char* kMusicDetail = "/x/copyright-music-publicity/toplist/detail";
  static constexpr const char* kMusicContent = "/x/copyright-music-publicity/toplist/music_list";
  static constexpr const char* kMusicSubscribe = "/x/copyright-music-publicity/toplist/subscribe/update";
  static constexpr const char* kManga = "/twirp/comic.v1.Comic/GetRankInfo";
  // Entries without a known address.
  static constexpr const char* kVip = "/fake/rank/vip";
  static constexpr const char* kLiveHot = "/fake/rank/live_hot";
  static constexpr const char* kLiveSailing = "/fake/rank/live_sailing";
  static constexpr const char* kLiveEnergy = "/fake/rank/live_energy";
  static constexpr const char* kLiveTop = "/fake/rank/live_top";
  static constexpr const char* kLiveMedal = "/fake/rank/live_medal";
  static constexpr const char* kPlayletPhases = "/fake/rank/playlet_phases";
  static constexpr const char* kPlayletInfo = "/fake/rank/playlet_info";
};

void install_rank_routes(FakeSite& site);
// Points the `rank` entries without a known address at the paths above.
void point_rank_entries(EntryOverrides& overrides);

}  // namespace mirawen::test

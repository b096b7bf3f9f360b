#pragma once
// Music routes of the fake site: a song's details and videos at the site's own paths, and the
// index and recommendations (entries without a known address) under "/fake/audio/<entry>", where
// point_music_entries aims them.

#include "support/entry_overrides.hpp"
#include "support/fake_site.hpp"

namespace mirawen::test {

struct FakeMusicPaths {
  static constexpr const char* kDetail = "/x/copyright-music-publicity/bgm/detail";
  static constexpr const char* kVideos = "/x/copyright-music-publicity/bgm/recommend_list";
  static constexpr const char* kIndex = "/fake/audio/audio_info.audio_list";
  static constexpr const char* kRecommend = "/fake/audio/audio_info.homepage_recommend";
};

void install_music_routes(FakeSite& site);
void point_music_entries(EntryOverrides& overrides);

}  // namespace mirawen::test

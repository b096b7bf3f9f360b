#pragma once
// Channel routes of the fake site: a user's channel list (its channels alternate season, series,
// season, ... with season ids 4000 + n and series ids 5000 + n), the metadata of one season or
// series, the video pages of both kinds, the series writes (each in its documented form: `csrf` in
// the query of the create and the video removal, every field in the query of the delete; others
// are refused with -400) and the season follow. Every series
// holds `series_videos` videos with the aids <series id> * 1000 + 1, + 2, ...; seasons belong to
// kOwner. The account's own mid comes from the user routes (FakeUserSite).

#include "support/fake_site.hpp"

#include <atomic>
#include <cstdint>

namespace mirawen::test {

struct FakeChannelSite {
  static constexpr std::int64_t kOwner = 2233;
  static constexpr std::int64_t kPageLimit = 50;  // later pages of the channel list are refused
  static constexpr const char* kList = "/x/polymer/web-space/seasons_series_list";
  static constexpr const char* kSeasonInfo = "/x/space/fav/season/list";
  static constexpr const char* kSeriesInfo = "/x/series/series";
  static constexpr const char* kSeasonVideos = "/x/polymer/web-space/seasons_archives_list";
  static constexpr const char* kSeriesVideos = "/x/series/archives";
  static constexpr const char* kCreate = "/x/series/series/createAndAddArchives";
  static constexpr const char* kDelete = "/x/series/series/delete";
  static constexpr const char* kAddAids = "/x/series/series/addArchives";
  static constexpr const char* kDelAids = "/x/series/series/delArchives";
  static constexpr const char* kFollow = "/x/v3/fav/season/fav";
  static constexpr const char* kUnfollow = "/x/v3/fav/season/unfav";

  // Registers the routes on `site` (before its first request).
  explicit FakeChannelSite(FakeSite& site);

  std::atomic<int> channels{45};
  std::atomic<int> series_videos{45};
  // The page size the channel list reports: -1 echoes the one asked, -2 leaves it out.
  std::atomic<int> reported_page_size{-1};
};

}  // namespace mirawen::test

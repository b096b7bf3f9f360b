#include "support/fake_site_rank.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {

void install_rank_routes(FakeSite& site) {
  using P = FakeRankPaths;
  const Json listing = {{"list", Json::array()}};
  for (const char* path : {P::kV2, P::kPgc, P::kMusicSeries, P::kMusicDetail, P::kMusicContent, P::kVip,
                           P::kLiveHot, P::kLiveSailing, P::kLiveEnergy, P::kLiveTop, P::kLiveMedal}) {
    site.json_route("GET", path, listing);
  }
  for (const char* path : {P::kMusicSubscribe, P::kManga, P::kPlayletPhases, P::kPlayletInfo}) {
    site.json_route("POST", path, listing);
  }
}

void point_rank_entries(EntryOverrides& overrides) {
  using P = FakeRankPaths;
  overrides.point("rank", "info.VIP_rank", P::kVip)
      .point("rank", "info.live_hot_rank", P::kLiveHot)
      .point("rank", "info.live_sailing_rank", P::kLiveSailing)
      .point("rank", "info.live_energy_user_rank", P::kLiveEnergy)
      .point("rank", "info.live_web_top", P::kLiveTop)
      .point("rank", "info.live_medal_level_rank", P::kLiveMedal)
      .point("rank", "info.playlet_rank_phase", P::kPlayletPhases)
      .point("rank", "info.playlet_rank_info", P::kPlayletInfo);
}

}  // namespace mirawen::test

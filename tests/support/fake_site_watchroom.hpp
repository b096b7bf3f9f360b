#pragma once
// Watch-room routes of the fake site. The site's addresses of these entries are unknown, so the
// routes live under "/fake/watchroom/<group>.<entry>" and point_watchroom_entries aims every entry
// of the table there. Every room is showing season `kSeasonId`, episode `kEpisodeId`.

#include "support/entry_overrides.hpp"
#include "support/fake_site.hpp"

#include <cstdint>
#include <string>

namespace mirawen::test {

struct FakeWatchRoom {
  static constexpr std::int64_t kSeasonId = 33;
  static constexpr std::int64_t kEpisodeId = 330;
  static constexpr std::int64_t kCreatedRoom = 7001;  // create answers this room id
  static constexpr std::int64_t kMatchedRoom = 7002;  // match answers this one
  static constexpr const char* kToken = "invite-tok";  // share's URL ends in "&token=" kToken
  // The fake's path of an entry ("info.info" -> "/fake/watchroom/info.info").
  static std::string path(const std::string& entry) { return "/fake/watchroom/" + entry; }
};

void install_watchroom_routes(FakeSite& site);
void point_watchroom_entries(EntryOverrides& overrides);

}  // namespace mirawen::test

#pragma once
// The routes of the agent's direct client that no site area covers: the watch-history heartbeat.
// A beat needs SESSDATA and the account's csrf; the site records every beat (requests_to), so a
// test reads both beats of a report from there. The bullet-comment segments and the bullet-comment
// like are served by FakeVideoActionSite, the video information by FakeSite::add_video.

#include "support/fake_site.hpp"

namespace mirawen::test {

struct FakeDirectSite {
  static constexpr const char* kHeartbeatPath = "/x/click-interface/web/heartbeat";

  // Registers the routes on `site` (before its first request).
  explicit FakeDirectSite(FakeSite& site);
};

}  // namespace mirawen::test

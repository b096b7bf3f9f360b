#pragma once
// Campaign and festival routes of the fake site: the campaign list, and pages on the main web host
// with and without embedded state.

#include "support/fake_site.hpp"

#include <cstdint>

namespace mirawen::test {

struct FakeActivityPaths {
  static constexpr const char* kList = "/x/activity/page/list";
  static constexpr const char* kCampaign = "/blackboard/activity-video.html";      // BaseInfo.aid = kAid
  static constexpr const char* kCampaignTextAid = "/blackboard/activity-text.html";  // the aid as text
  static constexpr const char* kCampaignNoAid = "/blackboard/activity-noaid.html";   // BaseInfo without aid
  static constexpr const char* kNoBaseInfo = "/blackboard/activity-nobase.html";     // state without BaseInfo
  static constexpr const char* kPlain = "/blackboard/activity-plain.html";           // no state at all
  static constexpr const char* kBroken = "/blackboard/activity-broken.html";         // a marker, then no JSON
  static constexpr const char* kFestivalId = "bnj2025";                               // at /festival/<id>
  static constexpr std::int64_t kAid = 170001;
};

void install_activity_routes(FakeSite& site);

}  // namespace mirawen::test

#pragma once
// The home feed, the hot and rank lists and typed search on the fake site. Typed search is
// WBI-signed: the fake recomputes `w_rid` and refuses a wrong signature with -403; it answers video
// hits or user hits by `search_type`.

#include "support/fake_site.hpp"

namespace mirawen::test {

struct FakeFeedSite {
  static constexpr const char* kSearchPath = "/x/web-interface/wbi/search/type";

  // Registers the routes on `site` (before its first request).
  explicit FakeFeedSite(FakeSite& site);
};

}  // namespace mirawen::test

#pragma once
// Black-room routes of the fake site at the site's own paths: the notice list, one notice's
// details, and the jury's case, opinion, vote, next-case and case-list routes.

#include "support/fake_site.hpp"

#include <cstdint>
#include <map>

namespace mirawen::test {

struct FakeBlackRoomPaths {
  static constexpr const char* kList = "/x/credit/blocked/list";
  static constexpr const char* kDetail = "/x/credit/blocked/info";
  static constexpr const char* kCase = "/x/credit/v2/jury/case/info";
  static constexpr const char* kOpinion = "/x/credit/v2/jury/case/opinion";
  static constexpr const char* kVote = "/x/credit/v2/jury/vote";
  static constexpr const char* kNextCase = "/x/credit/v2/jury/case/next";
  static constexpr const char* kCaseList = "/x/credit/v2/jury/case/list";
};

// `reasons`: notice id -> its `reasonType`. The next case is "AC1next"; the case list's first page
// holds "AC1a" and "AC1b", every later page a null `list`.
void install_black_room_routes(FakeSite& site, std::map<std::int64_t, int> reasons);

}  // namespace mirawen::test

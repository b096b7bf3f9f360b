#pragma once
// Decoration-shop routes of the fake site at the site's own paths. A search and a listing both
// answer the collection kCollectionAct (its lottery id as decimal text, as the site writes it) and
// the decoration kItem. A collection's basic information lists kLottery, except for
// kNoLotteryAct, whose lottery list is empty.

#include "support/fake_site.hpp"

#include <cstdint>

namespace mirawen::test {

struct FakeGarbPaths {
  static constexpr const char* kSearch = "/x/garb/v2/mall/home/search";
  static constexpr const char* kList = "/x/garb/v2/mall/partition/item/list";
  static constexpr const char* kDlcBasic = "/x/vas/dlc_act/act/basic";
  static constexpr const char* kDlcDetail = "/x/vas/dlc_act/lottery_home_detail";
  static constexpr const char* kGarbDetail = "/x/garb/v2/mall/suit/detail";
  static constexpr std::int64_t kCollectionAct = 104;
  static constexpr std::int64_t kCollectionLottery = 205;
  static constexpr std::int64_t kItem = 33;
  static constexpr std::int64_t kLottery = 301;
  static constexpr std::int64_t kNoLotteryAct = 999;
};

void install_garb_routes(FakeSite& site);

}  // namespace mirawen::test

/*
 * Checks the conversion between numeric aids and BV strings with known pairs, round trips over the
 * accepted range and input that must be refused.
 */
#include "vidkit/utils/aid_bvid.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

namespace mirawen::vidkit {
namespace {

TEST(AidBvid, KnownPairsConvertBothWays) {
  struct Row {
    const char* name;
    std::int64_t aid;
    const char* bvid;
  };
  const Row rows[] = {
      {"aid 170001", 170001, "BV17x411w7KC"},
      {"aid 1", 1, "BV1xx411c7mQ"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(aid2bvid(r.aid), r.bvid);
    EXPECT_EQ(bvid2aid(r.bvid), r.aid);
  }
}

TEST(AidBvid, RoundTripsAcrossTheWholeRange) {
  // The largest accepted aid is 2^51 - 1 = 2251799813685247; BadInputFails shows that 2^51 itself
  // is refused.
  const std::int64_t max_aid = (std::int64_t{1} << 51) - 1;
  // The value 1 << 32 would come back wrong if a step narrowed to 32 bits.
  for (std::int64_t aid : {std::int64_t{2}, std::int64_t{57}, std::int64_t{58}, std::int64_t{99999999},
                           std::int64_t{1} << 32, max_aid - 1, max_aid}) {
    const auto bvid = aid2bvid(aid);
    EXPECT_EQ(bvid.size(), 12u) << aid;
    EXPECT_TRUE(bvid.starts_with("BV1")) << aid;
    EXPECT_EQ(bvid2aid(bvid), aid) << bvid;
  }
  // A stride through the range catches digit-order or swap slips that fixed rows may miss.
  for (std::int64_t aid = 1; aid < max_aid; aid += max_aid / 9973) EXPECT_EQ(bvid2aid(aid2bvid(aid)), aid) << aid;
}

TEST(AidBvid, BadInputFails) {
  EXPECT_THROW(aid2bvid(-1), std::out_of_range);
  EXPECT_THROW(aid2bvid(std::int64_t{1} << 51), std::out_of_range);
  // Seven characters where a full BV string has twelve.
  EXPECT_THROW(bvid2aid("BV17x41"), std::out_of_range);
  EXPECT_THROW(bvid2aid("BV17x411w7K0"), std::out_of_range);  // "0" is not in the alphabet
  // One letter differs in case from the string of aid 170001, so it must still decode without an
  // exception, but to another number.
  EXPECT_NE(bvid2aid("BV17x411w7kC"), 170001);                 // case-sensitive
}

}  // namespace
}  // namespace mirawen::vidkit

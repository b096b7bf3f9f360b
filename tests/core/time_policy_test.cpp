/*
 * Checks which clock times fall into the quiet hours and that the gates for commenting, mention
 * replies and liking are open.
 */
#include "core/platform_actions.hpp"
#include "core/time_policy.hpp"

#include <gtest/gtest.h>

namespace mirawen::core {
namespace {

std::tm at(int hour, int minute) {
  std::tm t{};
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// The start hour is quiet and the end hour is not. A start later than the end wraps past midnight,
// so 22 to 8 covers 22:00 through 07:59. Hours are clamped to 0 to 23 first.
TEST(QuietHours, WindowEdges) {
  struct Row {
    const char* name;
    int start, end, hour, minute;
    bool quiet;
  };
  const Row rows[] = {
      {"default late evening", 22, 8, 22, 0, true},
      {"default before midnight", 22, 8, 23, 59, true},
      {"default after midnight", 22, 8, 0, 0, true},
      {"default last quiet minute", 22, 8, 7, 59, true},
      {"default end hour is awake", 22, 8, 8, 0, false},
      {"default evening awake", 22, 8, 21, 59, false},
      {"same-day window start", 9, 17, 9, 0, true},
      {"same-day window end", 9, 17, 17, 0, false},
      {"equal hours never quiet", 0, 0, 0, 30, false},
      {"start clamped to 23", 30, 8, 23, 0, true},
      {"start clamped to 23, 22 awake", 30, 8, 22, 0, false},
      {"negative end clamped to 0", 22, -5, 0, 0, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_quiet_period(at(r.hour, r.minute), r.start, r.end), r.quiet) << r.name;
  }
  EXPECT_TRUE(is_quiet_period(at(3, 0)));  // defaults 22 and 8
}

TEST(PlatformActions, AllGatesOpen) {
  // Evaluated at compile time, so a closed gate stops the build.
  static_assert(public_commenting_enabled() && at_mention_replies_enabled() && video_liking_enabled());
}

}  // namespace
}  // namespace mirawen::core

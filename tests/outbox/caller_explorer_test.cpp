// The program's own callers of the outbox under schedules of faults drawn from seeds
// (support/caller_explorer.hpp). MIRAWEN_CALLER_EXPLORER_SCHEDULES runs that many (default 200);
// MIRAWEN_EXPLORER_SEED starts at that seed (default 1), so that a failure's seed with a count of 1
// replays it. Its shard runs with the temporary folder on the memory file system where there is one
// (tests/CMakeLists.txt): the program flushes every file it writes.

#include "support/caller_explorer.hpp"
#include "support/quiet_stdout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace mirawen::test {
namespace {

std::uint64_t setting_from_env(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoull(value) : fallback;
}

TEST(CallerExplorer, EveryScheduleOfFaultsPostsEachTextOnceAndEndsEveryItemTrue) {
  const std::uint64_t first = setting_from_env("MIRAWEN_EXPLORER_SEED", 1);
  const std::uint64_t count = setting_from_env("MIRAWEN_CALLER_EXPLORER_SCHEDULES", 200);
  std::string failure;
  {
    const QuietStdout quiet;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
      const ExplorerRun run = explore_callers(seed);
      if (!run.ok) failure += describe(seed, run) + "\n";
    }
  }
  EXPECT_TRUE(failure.empty()) << failure;
}

// A failure is only worth its seed when the seed draws the same schedule again, whatever ran before.
TEST(CallerExplorer, ASeedDrawsTheSameScheduleAgain) {
  for (std::uint64_t seed : {3, 11}) {
    ExplorerRun first, again;
    {
      const QuietStdout quiet;
      first = explore_callers(seed);
      (void)explore_callers(seed + 1);
      again = explore_callers(seed);
    }
    EXPECT_EQ(first.trace, again.trace) << "seed " << seed;
    EXPECT_EQ(first.failure, again.failure) << "seed " << seed;
  }
}

}  // namespace
}  // namespace mirawen::test

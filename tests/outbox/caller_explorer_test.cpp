// The program's own callers of the outbox under schedules of faults drawn from seeds
// (support/caller_explorer.hpp). MIRAWEN_CALLER_EXPLORER_SCHEDULES runs that many (default 200);
// MIRAWEN_EXPLORER_SEED starts at that seed (default 1), so that a failure's seed with a count of 1
// replays it.

#include "support/caller_explorer.hpp"
#include "support/quiet_stdout.hpp"
#include "support/test_root.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <optional>

namespace mirawen::test {
namespace {

std::uint64_t setting_from_env(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoull(value) : fallback;
}

// The user-data folder of the schedules, on the memory file system when there is one: every
// schedule's programs write their files whole and flush them, which on a disk would take most of
// the time.
class UserDataFolder {
 public:
  UserDataFolder() {
    std::string name = "/dev/shm/mirawen-callers-XXXXXX";
    if (::mkdtemp(name.data())) {
      path_ = name;
      own_ = true;
    } else {
      path_ = test_root() / "callers";
    }
  }
  ~UserDataFolder() {
    std::error_code ec;
    if (own_) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool own_ = false;
};

TEST(CallerExplorer, EveryScheduleOfFaultsPostsEachTextOnceAndEndsEveryItemTrue) {
  const std::uint64_t first = setting_from_env("MIRAWEN_EXPLORER_SEED", 1);
  const std::uint64_t count = setting_from_env("MIRAWEN_CALLER_EXPLORER_SCHEDULES", 200);
  const UserDataFolder folder;
  std::string failure;
  {
    std::optional<QuietStdout> quiet;
    if (!std::getenv("DEBUG_LOG")) quiet.emplace();
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
      const ExplorerRun run = explore_callers(seed, folder.path());
      if (!run.ok) failure += describe(seed, run) + "\n";
    }
  }
  EXPECT_TRUE(failure.empty()) << failure;
}

// A failure is only worth its seed when the seed draws the same schedule again.
TEST(CallerExplorer, ASeedDrawsTheSameScheduleAgain) {
  const UserDataFolder folder;
  for (std::uint64_t seed : {3, 11}) {
    ExplorerRun first, again;
    {
      const QuietStdout quiet;
      first = explore_callers(seed, folder.path());
      again = explore_callers(seed, folder.path());
    }
    EXPECT_EQ(first.trace, again.trace) << "seed " << seed;
    EXPECT_EQ(first.failure, again.failure) << "seed " << seed;
  }
}

}  // namespace
}  // namespace mirawen::test

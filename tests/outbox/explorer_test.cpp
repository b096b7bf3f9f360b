// The outbox under schedules of faults drawn from seeds (support/outbox_explorer.hpp).
// MIRAWEN_EXPLORER_SCHEDULES runs that many on the simulated disk (default 10000) and
// MIRAWEN_EXPLORER_FILE_SCHEDULES that many on files with real processes (default 200);
// MIRAWEN_EXPLORER_SEED starts both at that seed (default 1), so that a failure's seed with a count
// of 1 replays it.

#include "support/outbox_explorer.hpp"
#include "support/quiet_stdout.hpp"
#include "support/test_root.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace mirawen::test {
namespace {

std::uint64_t number_from_env(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoull(value) : fallback;
}

// The first schedule of `count` from `first` that breaks an invariant, described; empty when none does.
template <typename Explore>
std::string first_failure(const char* count_variable, std::uint64_t default_count, Explore explore) {
  const std::uint64_t first = number_from_env("MIRAWEN_EXPLORER_SEED", 1);
  const std::uint64_t count = number_from_env(count_variable, default_count);
  const QuietStdout quiet;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const ExplorerRun run = explore(seed);
    if (!run.ok) return describe(seed, run);
  }
  return "";
}

TEST(OutboxExplorer, EveryScheduleOfFaultsKeepsEachTextOnceAndEachConversationInOrder) {
  const std::string failure =
      first_failure("MIRAWEN_EXPLORER_SCHEDULES", 10000, [](std::uint64_t seed) { return explore_schedule(seed); });
  EXPECT_TRUE(failure.empty()) << failure;
}

// A folder of the test's own on the memory file system when there is one: a crash here is a
// process's exit, which the disk's flush cannot change, and flushing thousands of writes would
// take minutes.
class RecordFolder {
 public:
  RecordFolder() {
    std::string name = "/dev/shm/mirawen-explorer-XXXXXX";
    if (::mkdtemp(name.data())) {
      path_ = name;
      own_ = true;
    } else {
      path_ = test_root() / "explorer";
    }
  }
  ~RecordFolder() {
    std::error_code ec;
    if (own_) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool own_ = false;
};

TEST(OutboxExplorer, TheSameHoldsOnTheRecordFileWithRealProcessExits) {
  const RecordFolder folder;
  const std::string failure = first_failure("MIRAWEN_EXPLORER_FILE_SCHEDULES", 200, [&](std::uint64_t seed) {
    return explore_schedule_on_files(seed, folder.path());
  });
  EXPECT_TRUE(failure.empty()) << failure;
}

}  // namespace
}  // namespace mirawen::test

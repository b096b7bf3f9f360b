// The explorer of the program's own callers of the outbox: one schedule, drawn from a new seed each
// time, in folders of the benchmark's own on the memory file system (the program's log lines go to
// the benchmark's output, which the table does not read).
//
// Goal: at least 10 schedules a second (measured: 17 on a loaded machine); the test's shard runs 200
// within a minute and a half on one core at -O0.

#include <benchmark/benchmark.h>

#include "support/caller_explorer.hpp"
#include "support/test_root.hpp"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// The user-data root, HOME, the XDG folders, the backup folder and TMPDIR in one temporary root, as
// the test main gives them, set before the program's first use of any of them.
class Folders {
 public:
  Folders() {
    std::string name = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                       "mirawen-bench-callers-XXXXXX";
    if (!::mkdtemp(name.data())) throw std::runtime_error("no temporary root");
    root_ = name;
    for (const char* variable : {"BILI_USER_DATA_DIR", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "BILI_BACKUP_DIR", "TMPDIR"}) {
      const fs::path dir = root_ / variable;
      fs::create_directories(dir);
      ::setenv(variable, dir.c_str(), 1);
    }
    mirawen::test::set_test_root(root_);
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
};

void BM_CallerSchedule(benchmark::State& state) {
  static const Folders folders;
  std::uint64_t seed = 1;
  for (auto _ : state) {
    mirawen::test::ExplorerRun run = mirawen::test::explore_callers(seed++);
    benchmark::DoNotOptimize(run);
  }
  state.counters["schedules_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallerSchedule)->Unit(benchmark::kMillisecond);

}  // namespace

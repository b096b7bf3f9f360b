// The outbox's fault-schedule explorer: one schedule on the simulated disk, drawn from a new seed
// each time (the program's log lines go to the benchmark's output, which the table does not read).
//
// Goal: 10,000 schedules in less than a minute on one core (the rate is over CPU time).

#include <benchmark/benchmark.h>

#include "support/outbox_explorer.hpp"

#include <cstdint>

namespace {

void BM_ExplorerSchedule(benchmark::State& state) {
  std::uint64_t seed = 1;
  for (auto _ : state) {
    const mirawen::test::ExplorerRun run = mirawen::test::explore_schedule(seed++);
    if (!run.ok) state.SkipWithError(mirawen::test::describe(seed - 1, run).c_str());
  }
  state.counters["schedules_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExplorerSchedule)->Unit(benchmark::kMillisecond);

}  // namespace

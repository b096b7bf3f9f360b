#include "api/throttle.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace mirawen::api {
namespace {

// The gate on a clock the test moves: every sleep is recorded and moves the clock on by its length.
class GateTest : public testing::Test {
 protected:
  void SetUp() override {
    detail::reset_throttle_for_tests();
    detail::set_throttle_clock_for_tests([this] { return now; },
                                         [this](double seconds) -> awaitable<void> {
                                           sleeps.push_back(seconds);
                                           now += seconds;
                                           co_return;
                                         });
  }
  void TearDown() override {
    detail::set_throttle_clock_for_tests(nullptr, nullptr);
    detail::reset_throttle_for_tests();
  }

  // Passes the gate and returns the time it slept.
  double pass() {
    sleeps.clear();
    test::run_coroutine(_bili_throttle("test"));
    return std::accumulate(sleeps.begin(), sleeps.end(), 0.0);
  }

  double now = 1000.0;
  std::vector<double> sleeps;
};

struct GateCase {
  const char* name;
  double gap;
  bool first_call;       // the call is the first paced call of the process
  double since_last;     // seconds between the previous paced call and the pause or the call
  double pause_left;     // a pause with this much left when the call arrives (0: none)
  bool retrigger;        // a second trigger while the pause runs
  bool reset_before;     // reset_throttle_session before the call
  double min_wait;
  double max_wait;
  int log_lines;         // "冷却中" lines printed by the call
};

const GateCase kGateCases[] = {
    {"first call never waits, also with a large gap", 30.0, true, 0, 0, false, false, 0, 0, 0},
    {"back to back with gap 0.3", 0.3, false, 0, 0, false, false, 0.3, 0.6, 0},
    {"back to back with gap 2.0: jitter at most 1 s", 2.0, false, 0, 0, false, false, 2.0, 3.0, 0},
    {"5 s after the previous call", 0.3, false, 5.0, 0, false, false, 0, 0, 0},
    {"pause with 1.5 s left: quiet, then no extra gap", 0.3, false, 0, 1.5, false, false, 2.0, 2.0, 0},
    {"pause with 100 s left: one line", 0.3, false, 0, 100.0, false, false, 100.5, 100.5, 1},
    {"trigger during a pause leaves its end", 0.3, false, 0, 50.0, true, false, 50.5, 50.5, 1},
    {"after reset the next call passes at once", 0.3, false, 0, 0, false, true, 0, 0, 0},
};

TEST_F(GateTest, WaitsOfTheGate) {
  for (const GateCase& c : kGateCases) {
    SCOPED_TRACE(c.name);
    // Random jitter and pause lengths: repeat each case.
    for (int round = 0; round < 20; ++round) {
      detail::reset_throttle_for_tests();
      set_bili_api_min_gap(c.gap);
      if (!c.first_call) {
        ASSERT_EQ(pass(), 0.0);
        now += c.since_last;
      }
      if (c.pause_left > 0) {
        _bili_trigger_cooldown();
        const double end = detail::throttle_pause_end_for_tests();
        ASSERT_GE(end - now, 90.0);
        ASSERT_LE(end - now, 180.0);
        now = end - c.pause_left;
        if (c.retrigger) {
          _bili_trigger_cooldown();
          ASSERT_EQ(detail::throttle_pause_end_for_tests(), end);
        }
      }
      if (c.reset_before) reset_throttle_session();

      testing::internal::CaptureStdout();
      const double waited = pass();
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_GE(waited, c.min_wait - 1e-9);
      EXPECT_LE(waited, c.max_wait + 1e-9);
      std::size_t lines = 0;
      for (auto at = out.find("冷却中"); at != std::string::npos; at = out.find("冷却中", at + 1)) ++lines;
      EXPECT_EQ(lines, static_cast<std::size_t>(c.log_lines)) << out;
      if (c.pause_left > 2) EXPECT_NE(out.find(std::to_string(static_cast<int>(c.pause_left)) + "s 后恢复"), std::string::npos);
    }
  }
}

TEST_F(GateTest, PauseIsClearedOnWakeAndANewTriggerStartsAFreshOne) {
  set_bili_api_min_gap(0.3);
  pass();
  _bili_trigger_cooldown();
  const double first_end = detail::throttle_pause_end_for_tests();
  now = first_end - 10.0;
  EXPECT_DOUBLE_EQ(pass(), 10.5);
  EXPECT_EQ(detail::throttle_pause_end_for_tests(), 0.0);

  // After the pause the gap holds again, and a later trigger starts a new pause from now.
  const double gap = pass();
  EXPECT_GE(gap, 0.3);
  EXPECT_LE(gap, 0.6);
  _bili_trigger_cooldown();
  const double second_end = detail::throttle_pause_end_for_tests();
  EXPECT_GE(second_end - now, 90.0);
  EXPECT_LE(second_end - now, 180.0);

  // After reset the second call after it keeps the gap again.
  now = second_end + 1.0;
  reset_throttle_session();
  EXPECT_EQ(pass(), 0.0);
  EXPECT_GE(pass(), 0.3);
}

TEST_F(GateTest, AWakingCallerLeavesAPauseThatStartedWhileItSlept) {
  testing::internal::CaptureStdout();
  set_bili_api_min_gap(0.3);
  pass();
  _bili_trigger_cooldown();
  const double first_end = detail::throttle_pause_end_for_tests();
  now = first_end - 10.0;
  // While this caller sits out the pause's last seconds, the pause ends and another caller meets
  // the rate-limit answer again.
  double second_end = 0.0;
  detail::set_throttle_clock_for_tests([this] { return now; },
                                       [&](double seconds) -> awaitable<void> {
                                         now += seconds;
                                         if (second_end == 0.0) {
                                           _bili_trigger_cooldown();
                                           second_end = detail::throttle_pause_end_for_tests();
                                         }
                                         co_return;
                                       });
  test::run_coroutine(_bili_throttle("test"));
  testing::internal::GetCapturedStdout();
  ASSERT_GT(second_end, first_end);
  EXPECT_EQ(detail::throttle_pause_end_for_tests(), second_end);
}

TEST(GateConcurrency, CallersOnSeveralThreadsKeepTheGap) {
  // Real clock and sleeps, shortened: 0.3 s of gap take 30 ms.
  constexpr double kScale = 0.1;
  constexpr double kGap = 0.3;
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", std::to_string(kScale));
  detail::reset_throttle_for_tests();
  set_bili_api_min_gap(kGap);

  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> passed;
  auto caller = [&] {
    for (int i = 0; i < 3; ++i) {
      test::run_coroutine(_bili_throttle());
      std::lock_guard lock(mutex);
      passed.push_back(std::chrono::steady_clock::now());
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(caller);
  for (auto& t : threads) t.join();
  detail::reset_throttle_for_tests();

  std::sort(passed.begin(), passed.end());
  ASSERT_EQ(passed.size(), 12u);
  // The k-th pass cannot come before k gaps have gone by. Measured from the start rather than
  // between neighbours, so that a caller woken late on a busy machine cannot make a gap look short.
  for (std::size_t k = 1; k < passed.size(); ++k) {
    const double since_start = std::chrono::duration<double>(passed[k] - start).count();
    EXPECT_GE(since_start, static_cast<double>(k) * kGap * kScale - 0.002) << "pass " << k;
  }
}

}  // namespace
}  // namespace mirawen::api

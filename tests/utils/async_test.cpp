#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/clock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <future>
#include <stdexcept>

namespace mirawen::utils {
namespace {

awaitable<int> value_after(int v, double seconds) {
  co_await async_sleep(seconds);
  co_return v;
}

awaitable<int> failing() {
  co_await async_sleep(0);
  throw std::runtime_error("boom");
}

TEST(Async, GatherTurnsFailuresIntoDefaultsWithoutCancellingSiblings) {
  std::vector<awaitable<int>> tasks;
  tasks.push_back(value_after(1, 0.02));
  tasks.push_back(failing());
  tasks.push_back(value_after(3, 0.01));
  EXPECT_EQ(test::run_coroutine(gather(std::move(tasks), -1)), (std::vector<int>{1, -1, 3}));
  auto [a, b] = test::run_coroutine(gather_each(std::pair{value_after(7, 0), 0}, std::pair{failing(), 9}));
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 9);
}

TEST(Async, TimeoutRace) {
  EXPECT_EQ(test::run_coroutine(with_timeout(value_after(5, 0), std::chrono::seconds(5))), std::optional<int>(5));
  EXPECT_EQ(test::run_coroutine(with_timeout(value_after(5, 5), std::chrono::milliseconds(20))), std::nullopt);
  EXPECT_FALSE(test::run_coroutine(with_timeout(async_sleep(5), std::chrono::milliseconds(20))));
}

TEST(Async, TimeoutPassesOnAFailureInsteadOfWaitingForTheDeadline) {
  // A failure is not a time-out: it comes back at once, whatever the limit.
  EXPECT_THROW(test::run_coroutine(with_timeout(failing(), std::chrono::seconds(10))), std::runtime_error);
  auto failing_void = []() -> awaitable<void> {
    co_await async_sleep(0);
    throw std::logic_error("void boom");
  };
  EXPECT_THROW(test::run_coroutine(with_timeout(failing_void(), std::chrono::seconds(10))), std::logic_error);
  EXPECT_TRUE(test::run_coroutine(with_timeout(async_sleep(0), std::chrono::seconds(10))));
}

TEST(Async, ACancelledCallerDoesNotGoOnWithDefaults) {
  struct Row {
    const char* name;
    std::function<awaitable<int>()> wait;
  };
  const Row rows[] = {
      {"gather",
       [] {
         return []() -> awaitable<int> {
           std::vector<awaitable<int>> tasks;
           tasks.push_back(value_after(1, 60));
           co_return (co_await gather(std::move(tasks), -1))[0];
         }();
       }},
      {"gather_each",
       [] {
         return []() -> awaitable<int> {
           auto [a] = co_await gather_each(std::pair{value_after(1, 60), -1});
           co_return a;
         }();
       }},
      {"or_default", [] { return or_default(value_after(1, 60), -1); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<int> seen;
    auto caller = [&]() -> awaitable<void> {
      int v = co_await r.wait();
      seen = v;  // what a caller would act on, e.g. by saving it
    };
    EXPECT_FALSE(test::run_coroutine(with_timeout(caller(), std::chrono::milliseconds(20))));
    EXPECT_EQ(seen, std::nullopt);
  }
}

TEST(Async, RunBlockingReturnsValueAndRethrows) {
  EXPECT_EQ(test::run_coroutine(run_blocking([] { return 41 + 1; })), 42);
  EXPECT_THROW(test::run_coroutine(run_blocking([]() -> int { throw std::logic_error("x"); })), std::logic_error);
}

// A stop that comes while the call runs on the pool reaches its caller only, once the call has
// returned: a pool thread that took it would end the process.
TEST(Async, ACallerStoppedDuringABlockingCallTakesTheStopAtItsNextWait) {
  std::promise<void> started, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  std::optional<int> returned;
  std::exception_ptr ended;
  auto caller = [&]() -> awaitable<void> {
    returned = co_await run_blocking([&] {
      started.set_value();
      released.wait();
      return 7;
    });
    co_await async_sleep(0);
  };
  asio::io_context loop;
  asio::cancellation_signal stop;
  asio::co_spawn(loop, caller(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { ended = e; }));
  loop.poll();
  started.get_future().wait();
  stop.emit(asio::cancellation_type::terminal);
  go_on.set_value();
  loop.run();
  EXPECT_EQ(returned, 7);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(is_cancellation(ended));
  EXPECT_EQ(test::run_coroutine(run_blocking([] { return 1; })), 1) << "the pool still serves";
}

TEST(Clock, TimeScaleShortensWaits) {
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.001");
  EXPECT_DOUBLE_EQ(scaled_seconds(100), 0.1);
  // A wait of 100 s, scaled, ends before a timer of 50 s on the same loop, however busy the machine:
  // the loop fires timers in the order they fall due.
  EXPECT_TRUE(test::run_coroutine(with_timeout(async_sleep(100), std::chrono::seconds(50))));
  EXPECT_EQ(test::run_coroutine(with_timeout(value_after(7, 100), std::chrono::seconds(50))), std::optional<int>(7));
  // The blocking form, on a thread of its own: scaled, it ends long before the 50 s that are waited for it.
  auto blocking = std::async(std::launch::async, [] { sleep_for(100); });
  EXPECT_EQ(blocking.wait_for(std::chrono::seconds(50)), std::future_status::ready);
  test::ScopedEnv bad("MIRAWEN_TIME_SCALE", "fast");
  EXPECT_DOUBLE_EQ(time_scale(), 1.0);
}

}  // namespace
}  // namespace mirawen::utils

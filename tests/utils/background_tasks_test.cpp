#include "utils/background_tasks.hpp"

#include "utils/async.hpp"
#include "utils/clock.hpp"

#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

namespace mirawen::utils::background_tasks_test {
namespace {

// A task that outlives its owner unless it is stopped; like the agent's operations it catches its
// own failures and goes on with its next step.
awaitable<void> stubborn(int& steps) {
  try {
    co_await async_sleep(3600);
  } catch (const std::exception&) {
  }
  co_await async_sleep(3600);
  ++steps;
}

awaitable<void> failing() {
  co_await async_sleep(0);
  throw std::runtime_error("坏了");
}

TEST(BackgroundTasks, CancelAllStopsEveryTaskAndReturnsOnlyWhenAllHaveEnded) {
  BackgroundTasks tasks;
  int steps = 0;
  testing::internal::CaptureStdout();
  test::run_coroutine([&]() -> awaitable<void> {
    co_await tasks.spawn(stubborn(steps), "agent_dive_async");
    co_await tasks.spawn(stubborn(steps), "prefetch_recs");
    co_await tasks.spawn(failing(), "deep_analyze");
    EXPECT_EQ(tasks.names(), (std::vector<std::string>{"agent_dive_async", "prefetch_recs", "deep_analyze"}));
    co_await async_sleep(0.01);
    EXPECT_EQ(tasks.names(), (std::vector<std::string>{"agent_dive_async", "prefetch_recs"}));
    co_await tasks.cancel_all();
    EXPECT_EQ(tasks.size(), 0u);
  }());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(steps, 0);
  EXPECT_NE(out.find("[WARN] 后台任务 [deep_analyze] 异常: 坏了"), std::string::npos) << out;
  // A task its owner cancelled is no failure, and the owner names it: nothing of it is logged here.
  EXPECT_EQ(out.find("prefetch_recs"), std::string::npos) << out;
  EXPECT_EQ(out.find("agent_dive_async"), std::string::npos) << out;
}

TEST(BackgroundTasks, ACancelledOwnerStillWaitsForItsTasks) {
  BackgroundTasks tasks;
  int steps = 0;
  std::size_t left_after_wait = 99;
  auto owner = [&]() -> awaitable<void> {
    co_await tasks.spawn(stubborn(steps), "agent_goal1");
    std::exception_ptr ended;
    try {
      co_await async_sleep(3600);
    } catch (...) {
      ended = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await tasks.cancel_all();
    left_after_wait = tasks.size();
    if (ended) std::rethrow_exception(ended);
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(test::run_coroutine(with_timeout(owner(), std::chrono::milliseconds(20))));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(left_after_wait, 0u);
  EXPECT_EQ(steps, 0);
}

}  // namespace
}  // namespace mirawen::utils::background_tasks_test

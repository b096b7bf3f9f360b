/*
 * Turns a requested number of seconds into a blocking sleep, a coroutine sleep or a time limit.
 * The sleeps share one environment factor and the limits use another; the variable is read anew at
 * each use, so nothing is cached. The coroutine sleep first looks for an installed replacement,
 * kept behind a mutex, and only without one does it scale the wait and use a timer.
 */
#include "utils/clock.hpp"
#include "utils/clock_test_seams.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mirawen::utils {

namespace {

double scale_from(const char* variable) {
  const char* v = std::getenv(variable);
  if (!v || !*v) return 1.0;
  char* end = nullptr;
  double scale = std::strtod(v, &end);
  // The whole text must be a number: "0.5" gives 0.5, while "0.5x", "-1" and "nan" give 1; the
  // negated comparison is what catches nan.
  if (end == v || *end != '\0' || !(scale >= 0.0)) return 1.0;
  return scale;
}

std::mutex g_sleep_mutex;
std::shared_ptr<const std::function<awaitable<void>(double)>> g_sleep;

// Hands out shared ownership, so the mutex is free during the wait and a later replacement cannot
// destroy the function being awaited.
std::shared_ptr<const std::function<awaitable<void>(double)>> test_sleep() {
  std::lock_guard lock(g_sleep_mutex);
  return g_sleep;
}

}  // namespace

void set_async_sleep_for_tests(std::function<awaitable<void>(double seconds)> sleep) {
  std::lock_guard lock(g_sleep_mutex);
  g_sleep = sleep ? std::make_shared<const std::function<awaitable<void>(double)>>(std::move(sleep)) : nullptr;
}

double time_scale() { return scale_from("MIRAWEN_TIME_SCALE"); }

double scaled_seconds(double seconds) { return seconds > 0 ? seconds * time_scale() : 0.0; }

void sleep_for(double seconds) {
  double s = scaled_seconds(seconds);
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

double time_limit_seconds(double seconds) { return seconds > 0 ? seconds * scale_from("MIRAWEN_TIME_LIMIT_SCALE") : 0.0; }

std::chrono::steady_clock::duration time_limit(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(time_limit_seconds(seconds)));
}

awaitable<void> async_sleep(double seconds) {
  if (const auto sleep = test_sleep()) co_return co_await (*sleep)(seconds);
  double s = scaled_seconds(seconds);
  if (s <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace mirawen::utils

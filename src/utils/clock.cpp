#include "utils/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace mirawen::utils {

namespace {

double scale_from(const char* variable) {
  const char* v = std::getenv(variable);
  if (!v || !*v) return 1.0;
  char* end = nullptr;
  double scale = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(scale >= 0.0)) return 1.0;
  return scale;
}

}  // namespace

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
  double s = scaled_seconds(seconds);
  if (s <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace mirawen::utils

/*
 * Keeps one process-wide Gate that decides when a site call may pass. A paced call goes through
 * _bili_throttle in two stages: it sleeps out a running pause, then reserves a time slot and
 * sleeps until it comes. _bili_trigger_cooldown sets the pause and extends the row of pauses that
 * rate_limited_for measures. The gate's mutex guards the arithmetic and is released before a
 * coroutine sleeps, so a waiting caller does not block the others.
 */
#include "api/throttle.hpp"

#include "core/config.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>

namespace mirawen::api {
namespace {

constexpr double kDefaultGap = 0.3;
constexpr double kMaxJitter = 1.0;
constexpr double kPauseMin = 90.0;
constexpr double kPauseMax = 180.0;
// Pauses with less left than this are sat out without a log line.
constexpr double kQuietPause = 2.0;
constexpr double kPauseMargin = 0.5;
constexpr double kNegligibleWait = 0.01;

// The steady clock in units of MIRAWEN_TIME_SCALE, so that gaps measured by the clock and waits
// shortened by the scale agree in tests; with the default scale these are plain seconds.
double scaled_clock() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const double scale = utils::time_scale();
  // With a scale of 0.01 a wait of 90 lasts 0.9 real seconds, and the division makes the clock
  // advance by 90 meanwhile.
  return scale > 0 ? seconds / scale : seconds;
}

// Falls back to 0.3 for a missing section or key, unparsable text and a non-finite number; a
// negative value becomes 0. The shared lock stays held throughout because the iterators point into
// the live document.
double configured_gap() {
  std::shared_lock lock(core::config_mutex());
  const Json& cfg = core::config();
  const auto speed = cfg.find("speed");
  if (speed == cfg.end() || !speed->is_object()) return kDefaultGap;
  const auto gap = speed->find("api_min_gap");
  if (gap == speed->end()) return kDefaultGap;
  double value = kDefaultGap;
  if (gap->is_number()) {
    value = gap->get<double>();
  } else if (gap->is_string()) {
    try {
      value = std::stod(gap->get<std::string>());
    } catch (const std::exception&) {
      return kDefaultGap;
    }
  }
  return std::isfinite(value) ? std::max(value, 0.0) : kDefaultGap;
}

// last_call is the last reserved slot and may lie in the future; 0 in pause_end or streak_end
// means none.
struct Gate {
  std::mutex mutex;
  double last_call = 0.0;
  double pause_end = 0.0;
  double streak_start = 0.0;  // the row of pauses: when its first began and its last ends
  double streak_end = 0.0;
  bool first_call = true;
  std::optional<double> gap;
  std::mt19937_64 rng{std::random_device{}()};
  std::function<double()> now;
  std::function<awaitable<void>(double)> sleep;

  double clock() { return now ? now() : scaled_clock(); }
  // Call with the mutex held. The first use locks the configuration inside it, so the lock order
  // is gate, then configuration.
  double min_gap() {
    if (!gap) gap = configured_gap();
    return *gap;
  }
};

Gate& gate() {
  static Gate g;
  return g;
}

// Must be called without the mutex, which is not recursive. The hook is copied so that it can be
// awaited unlocked.
awaitable<void> sleep_for(Gate& g, double seconds) {
  std::function<awaitable<void>(double)> sleep;
  {
    std::lock_guard lock(g.mutex);
    sleep = g.sleep;
  }
  if (sleep) {
    co_await sleep(seconds);
  } else {
    co_await utils::async_sleep(seconds);
  }
}

}  // namespace

awaitable<void> _bili_throttle(std::string /*label*/) {
  Gate& g = gate();
  double pause_end = 0.0;
  double remain = 0.0;
  {
    std::lock_guard lock(g.mutex);
    const double now = g.clock();
    if (now < g.pause_end) {
      pause_end = g.pause_end;
      remain = pause_end - now;
    }
  }
  if (remain > 0) {
    if (remain > kQuietPause) {
      utils::log("🔒 全局限流冷却中，" + std::to_string(std::llround(remain)) + "s 后恢复...", "COOL");
    }
    co_await sleep_for(g, remain + kPauseMargin);
    std::lock_guard lock(g.mutex);
    // A pause started after this one ended is not ours to clear.
    if (g.pause_end == pause_end) g.pause_end = 0.0;
  }

  double wait = 0.0;
  {
    std::lock_guard lock(g.mutex);
    const double now = g.clock();
    if (g.first_call) {
      g.first_call = false;
      g.last_call = now;
      co_return;
    }
    const double gap = g.min_gap();
    // A gap of 0.3 gives spacings from 0.3 to 0.6, a gap of 5 gives 5 to 6, and 0 gives no jitter.
    std::uniform_real_distribution<double> jitter(0.0, std::min(kMaxJitter, gap));
    // With last_call 100.0, gap 0.3, jitter 0.1 and now 100.2 the slot is 100.4 and the wait 0.2.
    const double slot = std::max(now, g.last_call + gap + jitter(g.rng));
    g.last_call = slot;
    wait = slot - now;
  }
  if (wait > kNegligibleWait) co_await sleep_for(g, wait);
}

void _bili_trigger_cooldown() {
  Gate& g = gate();
  double duration = 0.0;
  {
    std::lock_guard lock(g.mutex);
    const double now = g.clock();
    if (now < g.pause_end) return;
    duration = std::uniform_real_distribution<double>(kPauseMin, kPauseMax)(g.rng);
    g.pause_end = now + duration;
    // A pause from 1000 to 1120 and one started at 1300 form one row, as 180 is within 300, so at
    // 1350 rate_limited_for gives 350.
    if (g.streak_end == 0.0 || now - g.streak_end > RATE_LIMIT_STREAK_GAP) g.streak_start = now;
    g.streak_end = g.pause_end;
  }
  utils::log("🔒 -799 限流命中！全局冷却 " + std::to_string(std::llround(duration)) +
                 "s，期间暂停所有B站API调用",
             "COOL");
}

double rate_limited_for() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  const double now = g.clock();
  // During a pause the difference is negative, so the row still counts.
  if (g.streak_end == 0.0 || now - g.streak_end > RATE_LIMIT_STREAK_GAP) return 0.0;
  return now - g.streak_start;
}

void reset_throttle_session() {
  std::lock_guard lock(gate().mutex);
  gate().first_call = true;
}

double bili_api_min_gap() {
  std::lock_guard lock(gate().mutex);
  return gate().min_gap();
}

void set_bili_api_min_gap(double seconds) {
  std::lock_guard lock(gate().mutex);
  gate().gap = std::isfinite(seconds) ? std::max(seconds, 0.0) : kDefaultGap;
}

namespace detail {

void set_throttle_clock_for_tests(std::function<double()> now, std::function<awaitable<void>(double)> sleep) {
  std::lock_guard lock(gate().mutex);
  gate().now = std::move(now);
  gate().sleep = std::move(sleep);
}

// Leaves the test clock, the sleep hook and the random engine as they are.
void reset_throttle_for_tests() {
  std::lock_guard lock(gate().mutex);
  Gate& g = gate();
  g.last_call = 0.0;
  g.pause_end = 0.0;
  g.streak_start = 0.0;
  g.streak_end = 0.0;
  g.first_call = true;
  g.gap.reset();
}

double throttle_pause_end_for_tests() {
  std::lock_guard lock(gate().mutex);
  return gate().pause_end;
}

}  // namespace detail
}  // namespace mirawen::api

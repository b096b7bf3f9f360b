#pragma once
// The process-wide pacing gate of site calls on the agent's road: a randomised minimum gap between
// consecutive paced calls, and one shared pause after the site's rate-limit answer (-799) that every
// later paced call of the process sits out.
//
// Callers on several threads (the panel runs a loop per request thread) share the state, so it is
// kept under one lock: each caller reserves its passing slot, next = max(now, last + gap + jitter),
// before it sleeps, and callers that arrive together are spread out instead of passing together.

#include "utils/awaitable.hpp"

#include <functional>
#include <string>

namespace mirawen::api {

// Waits for the pause (if one runs) and the gap, then returns. `label` is accepted and not used.
awaitable<void> _bili_throttle(std::string label = "");

// Starts a pause of 90 to 180 s unless one is running; a running pause is never extended.
void _bili_trigger_cooldown();

// How long the site has kept the process rate-limited without a break, in seconds: since the start
// of the first of a row of pauses, each started within RATE_LIMIT_STREAK_GAP of the end of the one
// before; 0 when no such row goes on.
inline constexpr double RATE_LIMIT_STREAK_GAP = 300.0;
double rate_limited_for();

// The next paced call passes at once; the one after it keeps the gap again.
void reset_throttle_session();

// The minimum gap in seconds: `speed.api_min_gap` of the configuration document (default 0.3), read
// on first use in the process. The console sets it again after it saves the settings.
double bili_api_min_gap();
void set_bili_api_min_gap(double seconds);

namespace detail {
// Test seams: the clock (seconds) and the sleep the gate uses; null restores the defaults (the
// steady clock in MIRAWEN_TIME_SCALE units, and utils::async_sleep).
void set_throttle_clock_for_tests(std::function<double()> now, std::function<awaitable<void>(double)> sleep);
// The state of a fresh process: first-call flag set, no pause, last call 0, gap read again.
void reset_throttle_for_tests();
// When the running pause ends on the gate's clock (0 when none was started or it was cleared).
double throttle_pause_end_for_tests();
}  // namespace detail

}  // namespace mirawen::api

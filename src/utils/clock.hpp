#pragma once
// The one place where fixed waits (human-like delays, rate-limit pauses, retry back-offs) sleep.
// MIRAWEN_TIME_SCALE (a non-negative number, default 1) multiplies every such wait; tests set it
// small so that waits the system must keep do not slow them down.
//
// A time limit on a step (an analysis, a goal, a model answer awaited, a child's end) is no such
// wait: a test that shortens its waits must not turn a step that a loaded machine runs slowly into
// a time-out. Limits are scaled by MIRAWEN_TIME_LIMIT_SCALE instead (default 1), which only a test of
// the time-out itself sets.

#include "utils/awaitable.hpp"

#include <chrono>

namespace mirawen::utils {

// The scale factor read from MIRAWEN_TIME_SCALE (1 when unset or invalid).
double time_scale();
// `seconds` multiplied by the scale factor.
double scaled_seconds(double seconds);
// Blocks the calling thread for the scaled time.
void sleep_for(double seconds);
// Suspends the calling coroutine for the scaled time (cancellable with the coroutine).
awaitable<void> async_sleep(double seconds);

// A step's time limit of `seconds`, multiplied by MIRAWEN_TIME_LIMIT_SCALE (1 when unset or invalid).
double time_limit_seconds(double seconds);
std::chrono::steady_clock::duration time_limit(double seconds);

}  // namespace mirawen::utils

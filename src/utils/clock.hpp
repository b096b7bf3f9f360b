#pragma once
// The one place where fixed waits (human-like delays, rate-limit pauses, retry back-offs) sleep.
// MIRAWEN_TIME_SCALE (a non-negative number, default 1) multiplies every such wait; tests set it
// small so that waits the system must keep do not slow them down.

#include "utils/awaitable.hpp"

namespace mirawen::utils {

// The scale factor read from MIRAWEN_TIME_SCALE (1 when unset or invalid).
double time_scale();
// `seconds` multiplied by the scale factor.
double scaled_seconds(double seconds);
// Blocks the calling thread for the scaled time.
void sleep_for(double seconds);
// Suspends the calling coroutine for the scaled time (cancellable with the coroutine).
awaitable<void> async_sleep(double seconds);

}  // namespace mirawen::utils

#pragma once
// Test seam of the one sleep function (clock.hpp), which no unit of the program calls: every
// async_sleep awaits the given function with the seconds it was asked for, unscaled, so that a
// simulated clock decides when each wait of the program ends. Set only while no wait is running.

#include "utils/awaitable.hpp"

#include <functional>

namespace mirawen::utils {

// An empty function gives the waits back to the event loop's timers.
void set_async_sleep_for_tests(std::function<awaitable<void>(double seconds)> sleep);

}  // namespace mirawen::utils

#pragma once
// The nightly quiet window in which the agent does not start private chats.

#include <ctime>

namespace mirawen::core {

// Whether the hour of `local_time` lies in [start_hour, end_hour), the window crossing midnight
// when start > end. Hours are clamped to 0..23; equal hours mean never quiet. Minutes do not count.
bool is_quiet_period(const std::tm& local_time, int start_hour = 22, int end_hour = 8);

}  // namespace mirawen::core

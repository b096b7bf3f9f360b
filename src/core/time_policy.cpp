/*
 * Decides whether an hour falls in a daily window that may wrap past midnight.
 */
#include "core/time_policy.hpp"

#include <algorithm>

namespace mirawen::core {

bool is_quiet_period(const std::tm& local_time, int start_hour, int end_hour) {
  const int start = std::clamp(start_hour, 0, 23);
  const int end = std::clamp(end_hour, 0, 23);
  const int hour = local_time.tm_hour;
  if (start == end) return false;
  if (start < end) return start <= hour && hour < end;
  // With 22 to 8, hours 23 and 3 match.
  return hour >= start || hour < end;
}

}  // namespace mirawen::core

#pragma once
// Ranking of the site's subtitle tracks: the Chinese AI track first, then plain Chinese.

#include "utils/json.hpp"

namespace mirawen::utils {

// Rank of a track by its `lan` field; lower is preferred. Callers sort stably, so the site's
// order decides among equal ranks.
int subtitle_priority(const Json& track);

}  // namespace mirawen::utils

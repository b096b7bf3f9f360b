#pragma once
// The site's campaign pages: the campaign list, a campaign page's embedded state, and the video id
// some campaigns carry.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <string>

namespace mirawen::vidkit::activity {

awaitable<Json> get_activity_list(int pn = 1, int ps = 15);
// The state embedded in the page at `url` (InitialStateException when there is none or it cannot
// be read).
awaitable<Json> get_activity_info(std::string url);
// The state's BaseInfo.aid, 0 when the campaign carries none.
awaitable<std::int64_t> get_activity_aid(std::string url);

}  // namespace mirawen::vidkit::activity

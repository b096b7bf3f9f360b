#pragma once
// The location of the caller's IP address, as the site sees it.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

namespace mirawen::vidkit::client {

awaitable<Json> get_zone();
// The same from the live-streaming service.
awaitable<Json> get_zone_live();

}  // namespace mirawen::vidkit::client

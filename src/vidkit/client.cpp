/*
 * Two parameterless requests through the "client" table, each returning the reply of its entry as
 * call_entry gives it.
 */
#include "vidkit/client.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::client {

awaitable<Json> get_zone() { co_return co_await call_entry("client", "zone", nullptr, nullptr); }

awaitable<Json> get_zone_live() { co_return co_await call_entry("client", "live_zone", nullptr, nullptr); }

}  // namespace mirawen::vidkit::client

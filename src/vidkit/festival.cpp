/*
 * Loads the festival page by its code and returns only the `first` part of what get_initial_state
 * extracts.
 */
#include "vidkit/festival.hpp"

#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::festival {

awaitable<Json> Festival::get_info() {
  const std::string url = std::string(MAIN_HOST) + "/festival/" + fes_id_;
  co_return (co_await get_initial_state(url, credential_))->first;
}

}  // namespace mirawen::vidkit::festival

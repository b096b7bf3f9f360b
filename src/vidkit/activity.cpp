/*
 * Fetches campaign data through the shared network helpers, either from a named API entry or from
 * the state embedded in a campaign page.
 */
#include "vidkit/activity.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::activity {

awaitable<Json> get_activity_list(int pn, int ps) {
  co_return co_await call_entry("activity", "info.list",
                                {{"plat", "1,3"}, {"mold", "0"}, {"http", "3"}, {"pn", pn}, {"ps", ps}}, nullptr);
}

awaitable<Json> get_activity_info(std::string url) {
  co_return (co_await get_initial_state(std::move(url)))->first;
}

awaitable<std::int64_t> get_activity_aid(std::string url) {
  const Json state = co_await get_activity_info(std::move(url));
  // at() throws when BaseInfo is missing; only a missing `aid` inside it counts as a campaign
  // without a video and gives 0.
  const Json& base = state.at("BaseInfo");
  if (!base.contains("aid")) co_return 0;
  const Json& aid = base["aid"];
  // Some pages write the id as decimal text.
  co_return aid.is_string() ? std::stoll(aid.get<std::string>()) : aid.get<std::int64_t>();
}

}  // namespace mirawen::vidkit::activity

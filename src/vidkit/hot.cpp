/*
 * Thin coroutine wrappers over call_entry for the popular lists: each sends one request, returns
 * its JSON as received, and neither takes a credential nor keeps state.
 */
#include "vidkit/hot.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::hot {

awaitable<Json> get_hot_videos(int pn, int ps) {
  co_return co_await call_entry("rank", "info.hot", {{"ps", ps}, {"pn", pn}, {"web_location", "333.934"}}, nullptr);
}

awaitable<Json> get_weekly_hot_videos_list() {
  co_return co_await call_entry("rank", "info.weekly_series", {{"web_location", "333.934"}}, nullptr);
}

awaitable<Json> get_weekly_hot_videos(int week) {
  co_return co_await call_entry("rank", "info.weekly_details", {{"web_location", "333.934"}, {"number", week}},
                                nullptr);
}

// Callers cannot page through this list: the request is fixed to page 1 with a page size of 85.
awaitable<Json> get_history_popular_videos() {
  co_return co_await call_entry("rank", "info.history_popular",
                                {{"web_location", "333.934"}, {"page_size", 85}, {"page", 1}}, nullptr);
}

awaitable<Json> get_hot_buzzwords(int page_num, int page_size) {
  co_return co_await call_entry("hot", "buzzwords", {{"pn", page_num}, {"ps", page_size}, {"type_id", 4}}, nullptr);
}

}  // namespace mirawen::vidkit::hot

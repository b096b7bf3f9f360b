#include "vidkit/hot.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::hot {
namespace {

awaitable<Json> send(std::string table, std::vector<std::string> keys, Json params) {
  Api api(get_api(table, keys));
  api.update_params(std::move(params));
  co_return co_await api.result();
}

}  // namespace

awaitable<Json> get_hot_videos(int pn, int ps) {
  co_return co_await send("rank", {"info", "hot"}, {{"ps", ps}, {"pn", pn}, {"web_location", "333.934"}});
}

awaitable<Json> get_weekly_hot_videos_list() {
  co_return co_await send("rank", {"info", "weekly_series"}, {{"web_location", "333.934"}});
}

awaitable<Json> get_weekly_hot_videos(int week) {
  co_return co_await send("rank", {"info", "weekly_details"}, {{"web_location", "333.934"}, {"number", week}});
}

awaitable<Json> get_history_popular_videos() {
  co_return co_await send("rank", {"info", "history_popular"},
                          {{"web_location", "333.934"}, {"page_size", 85}, {"page", 1}});
}

awaitable<Json> get_hot_buzzwords(int page_num, int page_size) {
  co_return co_await send("hot", {"buzzwords"}, {{"pn", page_num}, {"ps", page_size}, {"type_id", 4}});
}

}  // namespace mirawen::vidkit::hot

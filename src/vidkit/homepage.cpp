#include "vidkit/homepage.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::homepage {
namespace {

awaitable<Json> send(std::string group, std::string name, Credential credential, Json params) {
  Api api(get_api("homepage", {group, name}), std::move(credential));
  api.update_params(std::move(params));
  co_return co_await api.result();
}

}  // namespace

awaitable<Json> get_top_photo() { co_return co_await send("info", "top_photo", {}, {{"resource_id", 142}}); }

awaitable<Json> get_links(Credential credential) {
  co_return co_await send("info", "links", std::move(credential), {{"pf", 0}, {"ids", 4694}});
}

awaitable<Json> get_popularize(Credential credential) {
  co_return co_await send("info", "popularize", std::move(credential), {{"pf", 0}, {"ids", 34}});
}

awaitable<Json> get_videos(Credential credential) {
  co_return co_await send("info", "videos", std::move(credential), nullptr);
}

awaitable<Json> get_favorite_list_and_toview(Credential credential) {
  credential.raise_for_no_sessdata();
  co_return co_await send("list", "folder", std::move(credential), nullptr);
}

awaitable<Json> get_favorite_list_content(std::int64_t media_id, Credential credential) {
  co_return co_await send("list", "resource", std::move(credential),
                          {{"web_location", "333.1007"}, {"platform", "web"}, {"media_id", media_id}});
}

}  // namespace mirawen::vidkit::homepage

/*
 * Thin coroutine wrappers that turn each home-page request into one call_entry on the "homepage"
 * table, name the entry, fill in its fixed values and hand the JSON reply back as received. No
 * state is kept between calls, and a credential is taken by value and moved on.
 */
#include "vidkit/homepage.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::homepage {

awaitable<Json> get_top_photo() {
  co_return co_await call_entry("homepage", "info.top_photo", {{"resource_id", 142}}, nullptr);
}

awaitable<Json> get_links(Credential credential) {
  co_return co_await call_entry("homepage", "info.links", {{"pf", 0}, {"ids", 4694}}, nullptr, std::move(credential));
}

awaitable<Json> get_popularize(Credential credential) {
  co_return co_await call_entry("homepage", "info.popularize", {{"pf", 0}, {"ids", 34}}, nullptr,
                                std::move(credential));
}

awaitable<Json> get_videos(Credential credential) {
  co_return co_await call_entry("homepage", "info.videos", nullptr, nullptr, std::move(credential));
}

// Requests the sessdata check explicitly; this is also the one credential parameter here without a
// default, so callers must supply it.
awaitable<Json> get_favorite_list_and_toview(Credential credential) {
  co_return co_await call_entry("homepage", "list.folder", nullptr, nullptr, std::move(credential),
                                CredentialCheck::sessdata);
}

awaitable<Json> get_favorite_list_content(std::int64_t media_id, Credential credential) {
  co_return co_await call_entry("homepage", "list.resource",
                                {{"web_location", "333.1007"}, {"platform", "web"}, {"media_id", media_id}}, nullptr,
                                std::move(credential));
}

}  // namespace mirawen::vidkit::homepage

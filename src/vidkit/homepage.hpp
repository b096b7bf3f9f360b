#pragma once
// The home page's recommended videos and a few home-page panels.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>

namespace mirawen::vidkit::homepage {

awaitable<Json> get_top_photo();
awaitable<Json> get_links(Credential credential = {});
awaitable<Json> get_popularize(Credential credential = {});
// The recommended videos (`item`).
awaitable<Json> get_videos(Credential credential = {});
// Needs SESSDATA.
awaitable<Json> get_favorite_list_and_toview(Credential credential);
awaitable<Json> get_favorite_list_content(std::int64_t media_id, Credential credential = {});

}  // namespace mirawen::vidkit::homepage

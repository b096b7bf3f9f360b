#pragma once
// The WBI signature of the agent's own direct requests to the site: the key pair as the navigation
// reply publishes it, no mixing table. Parameters are signed in their plain text form.

#include "utils/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::api {

struct DirectWbiKeys {
  std::string img_key;
  std::string sub_key;
};

// The key pair of a navigation reply: its `code` must be 0 and both `data.wbi_img.img_url` and
// `data.wbi_img.sub_url` must end in "/<name>.png" or "/<name>.svg"; the names are the keys.
std::optional<DirectWbiKeys> parse_direct_wbi_keys(const Json& nav_reply);

// A copy of `params` (an object) with `wts` = `now` and `w_rid` added: the lower-case hex MD5 of
// every pair sorted by key as key=value joined by "&" (values in their plain text form, true and
// false as "True" and "False", nothing encoded), followed by the image key and the sub key.
Json direct_wbi_sign(const Json& params, std::string_view img_key, std::string_view sub_key, std::int64_t now);

}  // namespace mirawen::api

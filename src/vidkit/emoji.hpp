#pragma once
// Emoji packages of comments and dynamics. `business` names where they are used: "reply"
// (comments) or "dynamic".

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::vidkit::emoji {

// The packages usable by the account.
awaitable<Json> get_emoji_list(std::string business = "reply", std::optional<Credential> credential = std::nullopt);
awaitable<Json> get_emoji_detail(std::int64_t id, std::string business = "reply");
// The ids are sent joined by ",".
awaitable<Json> get_emoji_detail(std::vector<std::int64_t> ids, std::string business = "reply");
// Requires SESSDATA (an empty credential when none is given, so the check then fails).
awaitable<Json> get_all_emoji(std::string business = "reply", std::optional<Credential> credential = std::nullopt);
// Requires SESSDATA, as above.
awaitable<Json> add_emoji(std::int64_t package_id, std::optional<Credential> credential = std::nullopt);

}  // namespace mirawen::vidkit::emoji

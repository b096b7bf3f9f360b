/*
 * Reads emoji packages and adds one to an account. Each function is a single call_entry on an
 * entry of the `emoji` group and hands back its result; the readers send query parameters, while
 * adding sends body data. An absent credential becomes an empty one, which the entries that ask
 * for SESSDATA then reject.
 */
#include "vidkit/emoji.hpp"

#include "vidkit/utils/network.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::emoji {

awaitable<Json> get_emoji_list(std::string business, std::optional<Credential> credential) {
  co_return co_await call_entry("emoji", "list", {{"business", business}}, nullptr, credential.value_or(Credential{}));
}

awaitable<Json> get_emoji_detail(std::int64_t id, std::string business) {
  co_return co_await call_entry("emoji", "detail", {{"ids", id}, {"business", business}}, nullptr);
}

awaitable<Json> get_emoji_detail(std::vector<std::int64_t> ids, std::string business) {
  // Several ids travel in the same `ids` parameter as a single one: 7 and 9 are sent as "7,9".
  co_return co_await call_entry("emoji", "detail", {{"ids", join(",", Json(ids))}, {"business", business}},
                                nullptr);
}

awaitable<Json> get_all_emoji(std::string business, std::optional<Credential> credential) {
  co_return co_await call_entry("emoji", "all", {{"business", business}}, nullptr, credential.value_or(Credential{}),
                                CredentialCheck::sessdata);
}

awaitable<Json> add_emoji(std::int64_t package_id, std::optional<Credential> credential) {
  // A form, as documented; the entry's verification adds `csrf`.
  co_return co_await call_entry("emoji", "add", nullptr, {{"package_id", package_id}, {"business", "reply"}},
                                credential.value_or(Credential{}), CredentialCheck::sessdata);
}

}  // namespace mirawen::vidkit::emoji

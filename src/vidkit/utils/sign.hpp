#pragma once
// Signatures the site demands of some requests: WBI (query `wts`, `web_location`, `w_rid` keyed by
// a mixin key from the navigation reply), the dm_img parameters, the application-key signature
// (`appkey`, `sign`) and the HMAC-signed ticket request. The key values are settings.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace mirawen::vidkit {

class Credential;

// The mixing permutation of the WBI mixin key.
inline constexpr std::array<int, 64> OE = {
    46, 47, 18, 2,  53, 8,  23, 32, 15, 50, 10, 31, 58, 3,  45, 35, 27, 43, 5,  49, 33, 9,
    42, 19, 29, 28, 14, 39, 12, 38, 41, 13, 37, 48, 7,  16, 24, 55, 40, 61, 26, 17, 0,  1,
    60, 51, 30, 4,  22, 25, 54, 21, 56, 59, 6,  63, 57, 62, 11, 36, 20, 34, 44, 52};

inline constexpr std::int64_t DEFAULT_WEB_LOCATION = 1550101;
inline constexpr std::int64_t BILI_TICKET_LIFETIME = 259200;

// The site's published key values as settings: section "vidkit" of the configuration document may
// set "app_key", "app_secret", "ticket_key" and "ticket_key_id"; a missing or empty value keeps the
// default.
struct SignKeys {
  std::string app_key;
  std::string app_secret;
  std::string ticket_key;
  std::string ticket_key_id;
};
SignKeys sign_keys();

// Pairs in map order as key=value joined by "&"; keys and values (integers in decimal) encoded
// byte-wise: ASCII letters, digits and "_.-~" kept, blank as "+", every other byte as %XX.
std::string sign_form_encode(const Json& map);

// The mixin key from the image key and the sub key (at most 32 characters).
std::string wbi_mixin_key(std::string_view img_key, std::string_view sub_key);
// The image or sub key of a key image URL: the last path segment up to its first ".".
std::string wbi_key_from_url(std::string_view url);

// MD5 (lower-case hex) of the key-sorted form text of `params` followed by the mixin key.
std::string wbi_w_rid(const Json& params, std::string_view mixin_key);

// A copy of `params` (an object) with `wts` = `now` and `w_rid` added: the lower-case hex MD5 of
// every pair sorted by key as key=value joined by "&" (values in their plain text form, see
// json_value_text; nothing encoded), followed by the image key and the sub key whole.
Json wbi_sign_plain(const Json& params, std::string_view img_key, std::string_view sub_key, std::int64_t now);

// Signs a query map in place: drops `w_rid`, sets `wts`, fills a missing, empty or zero
// `web_location` with DEFAULT_WEB_LOCATION, and appends `w_rid`.
void enc_wbi(Json& params, std::string_view mixin_key, std::int64_t wts);
void enc_wbi(Json& params, std::string_view mixin_key);  // wts = now

// Sets the four dm_img parameters (overwriting existing values).
void fill_dm_img(Json& params, std::mt19937& rng);
void fill_dm_img(Json& params);  // process-wide random source

// Application-key signature: adds `appkey`, reorders by key and appends `sign`.
void enc_sign(Json& map);

// Lower-case hex HMAC-SHA256 of "ts" + `ts` keyed by the ticket key.
std::string bili_ticket_hexsign(std::string_view ts);

// ---- process-wide keys (guarded: several threads sign requests) ----

// The cached mixin key; fetched first from the navigation reply (code not examined) when empty.
awaitable<std::string> get_wbi_mixin_key(const Credential& credential);
// Forgets the mixin key; the next WBI request fetches it again.
void recalculate_wbi();

// The ticket and its expiry (Unix seconds as text); a new ticket is fetched when the cached one
// is empty or expired.
awaitable<std::pair<std::string, std::string>> get_bili_ticket(const Credential& credential);
// Forgets the ticket and sets the expiry back to 0.
void refresh_bili_ticket();

}  // namespace mirawen::vidkit

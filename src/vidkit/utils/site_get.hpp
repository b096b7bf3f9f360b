#pragma once
// One direct GET of the site's web API for the tools that read a video themselves (information,
// subtitle lists, search) outside the agent's client and its pacing gate: a desktop User-Agent and
// a Referer, the cookie file's cookies sent to the site's own hosts only, the host table's test
// rewrite, HTTP/2, and the WBI signature with a key pair shared by the whole process.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/clients/http_engine.hpp"

#include <map>
#include <string>
#include <string_view>

namespace mirawen::vidkit {

// Cookies by name.
using SiteCookies = std::map<std::string, std::string>;

// How a signed request computes `w_rid`: `plain` is the agent's direct client's rule (the sorted
// pairs in their plain text form followed by the image key and the sub key); `mixin` keys the
// same text with the mixin key that the key permutation makes of the pair.
enum class WbiSigning { plain, mixin };

// The cookie file's map as cookies to send: texts as they are, numbers in decimal; null, empty and
// other members are left out. Anything but an object gives no cookies.
SiteCookies site_cookies_of(const Json& cookie_file);

// The request as the site expects it from a desktop browser. Cookies go only to the site's own
// hosts, never to a host that an address from a reply names.
HttpRequest site_request(std::string url, std::string_view referer, double timeout, const SiteCookies& cookies);

// `base` with `params` (an object) as its query.
std::string site_query_url(std::string_view base, const Json& params);

// A GET whose body is JSON. A status of 400 or more throws "HTTP <status> <address without its
// query>"; a body that is not JSON throws the parser's error; transport failures pass through.
awaitable<Json> site_get_json(std::string url, std::string_view referer, double timeout, const SiteCookies& cookies);

// `params` with `wts` and `w_rid` added, or unchanged when no key pair can be had (a visitor's
// navigation reply carries none). The pair comes from the navigation endpoint, fetched on first use
// and again when it is older than an hour.
awaitable<Json> site_wbi_params(Json params, const SiteCookies& cookies, WbiSigning signing = WbiSigning::plain);

// The signed GET of `base` with `params`.
awaitable<Json> site_wbi_get_json(std::string base, Json params, std::string_view referer, double timeout,
                                  const SiteCookies& cookies, WbiSigning signing = WbiSigning::plain);

namespace detail {
// Test seam: forgets the process-wide key pair, so that a test sees its own fake site's keys.
void forget_site_wbi_keys_for_tests();
}  // namespace detail

}  // namespace mirawen::vidkit

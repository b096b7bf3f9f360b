#pragma once
// Short links: the address a link finally names, found by following its redirects. Links come from
// article text and users' pastes, so only the site's own hosts are ever asked.

#include "utils/awaitable.hpp"
#include "vidkit/credential.hpp"

#include <string>

namespace mirawen::vidkit {

// Redirects followed before get_real_url gives up.
inline constexpr int kMaxRealUrlRedirects = 10;

// Follows the redirects of `short_url` one HEAD request at a time (no extra headers, no cookies)
// while the address is on a site host (is_site_host) and returns the final address. An address on
// any other host is returned as it is, without a request. More than kMaxRealUrlRedirects redirects
// raise ApiException; transport errors propagate. The credential is accepted and not used.
awaitable<std::string> get_real_url(std::string short_url, Credential credential = {});

}  // namespace mirawen::vidkit

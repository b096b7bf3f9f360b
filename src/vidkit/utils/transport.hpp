#pragma once
// The one place where the request foundation hands a request to the transport of the current
// event loop: the pipeline's attempts and the direct requests of signing and device-id activation.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/clients/base.hpp"

#include <string>
#include <string_view>

namespace mirawen::vidkit {

// Sends through the current loop's transport. A non-empty `proxy` is used for this request alone:
// the process-wide proxy setting is the same afterwards, whether the request succeeded or not.
awaitable<BiliAPIResponse> site_request(BiliRequest request, std::string proxy = "");

// The members of a JSON object as text pairs (values as json_value_text gives them).
StringPairs to_string_pairs(const Json& map);

// Replaces a header (name compared without case) or appends it.
void set_header(StringPairs& headers, std::string_view name, std::string value);

}  // namespace mirawen::vidkit

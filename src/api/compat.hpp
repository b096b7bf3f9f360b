#pragma once
// A one-call form of the site request record for older call sites.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <optional>
#include <string>

namespace mirawen::api {

struct CompatRequestOptions {
  bool raw = false;    // the whole decoded reply, the site's code unchecked
  bool bytes = false;  // the body bytes as a JSON text, unchecked
};

// Sends `method` to `url` through the request pipeline. With a credential, the pipeline demands
// SESSDATA; `data` (a JSON object; null for none) is merged into the body. Returns what the pipeline returns: the
// reply's payload, or the raw reply or body bytes as `options` ask.
awaitable<Json> request(std::string method, std::string url, Json data,
                        std::optional<vidkit::Credential> credential = std::nullopt,
                        CompatRequestOptions options = {});

}  // namespace mirawen::api

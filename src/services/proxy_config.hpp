#pragma once
// The one outgoing proxy of the model calls: the configured `network.proxy` when it is enabled and
// set, else the environment's HTTPS_PROXY, else HTTP_PROXY. Read at every call, no state.

#include "utils/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::services {

// What `pick` finds in `cfg` (without it, in the in-memory document; a document that cannot be
// reached counts as an empty one), else HTTPS_PROXY, else HTTP_PROXY, trimmed; else empty.
std::string proxy_or_environment(const Json* cfg, std::string (*pick)(const Json&));

// Environment entries as utils::ProcessOptions takes them (set a value, or unset with nullopt).
using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The proxy address, or empty. Without `cfg` the process's in-memory configuration document is
// read; a document that cannot be reached counts as an empty one.
std::string get_proxy_url(const Json* cfg = nullptr);

// The same address; when it is non-empty, adds HTTP_PROXY and HTTPS_PROXY set to it to `env` (the
// environment handed to a child process) where neither this process's environment nor `env`
// already sets them. The process's own environment is never changed: other threads may read it.
std::string apply_proxy_env(EnvList& env, const Json* cfg = nullptr);

// The same address in the forms HTTP clients and downloaders take; the maps are empty without proxy.
Json client_proxy_options(const Json* cfg = nullptr);  // {"proxy": address}
Json proxy_scheme_map(const Json* cfg = nullptr);      // {"http": address, "https": address}
std::string downloader_proxy(const Json* cfg = nullptr);

}  // namespace mirawen::services

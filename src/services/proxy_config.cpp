/*
 * Finds one proxy address and hands it out in the shapes different clients take. The public
 * functions all go through proxy_or_environment, which reads the configuration with a picker
 * function and falls back to the environment. An empty string means no proxy.
 */
#include "services/proxy_config.hpp"

#include "core/config.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace mirawen::services {
namespace {

std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(utils::strip(v)) : std::string();
}

std::string configured_proxy(const Json& cfg) {
  if (!cfg.is_object()) return {};
  auto net = cfg.find("network");
  if (net == cfg.end() || !net->is_object()) return {};
  auto proxy = net->find("proxy");
  if (proxy == net->end() || !proxy->is_object()) return {};
  auto enabled = proxy->find("enabled");
  // Only a real boolean true switches the proxy on; 1 or "true" counts as off.
  if (enabled == proxy->end() || !enabled->is_boolean() || !enabled->get<bool>()) return {};
  auto url = proxy->find("url");
  if (url == proxy->end() || !url->is_string()) return {};
  return url->get<std::string>();
}

}  // namespace

std::string proxy_or_environment(const Json* cfg, std::string (*pick)(const Json&)) {
  std::string address;
  try {
    if (cfg) {
      address = pick(*cfg);
    } else {
      const Json& doc = core::config();
      // Held while the picker reads, since a writer may change the document meanwhile. The picker
      // has to return a copy, as the lock ends with this block.
      std::shared_lock lock(core::config_mutex());
      address = pick(doc);
    }
  } catch (const std::exception&) {
    // A failed read leaves the environment variables to decide.
    address.clear();
  }
  address = std::string(utils::strip(address));
  if (address.empty()) address = env_trimmed("HTTPS_PROXY");
  if (address.empty()) address = env_trimmed("HTTP_PROXY");
  return address;
}

std::string get_proxy_url(const Json* cfg) { return proxy_or_environment(cfg, configured_proxy); }

std::string apply_proxy_env(EnvList& env, const Json* cfg) {
  std::string address = get_proxy_url(cfg);
  if (address.empty()) return address;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY"}) {
    bool listed = std::any_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    // A variable set to empty text still counts as set, and so does an entry in `env` that asks
    // for unsetting.
    if (!listed && !std::getenv(name)) env.emplace_back(name, address);
  }
  return address;
}

Json client_proxy_options(const Json* cfg) {
  std::string address = get_proxy_url(cfg);
  return address.empty() ? Json::object() : Json{{"proxy", address}};
}

Json proxy_scheme_map(const Json* cfg) {
  std::string address = get_proxy_url(cfg);
  return address.empty() ? Json::object() : Json{{"http", address}, {"https", address}};
}

std::string downloader_proxy(const Json* cfg) { return get_proxy_url(cfg); }

}  // namespace mirawen::services

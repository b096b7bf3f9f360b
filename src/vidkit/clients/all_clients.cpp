/*
 * Builds the fixed registry of transport back ends, each with a key, a factory and its extra
 * settings. A factory reads the common settings through one helper, adds its own, and passes on an
 * optional existing session.
 */
#include "vidkit/clients/all_clients.hpp"

#include "vidkit/clients/async_h2_client.hpp"
#include "vidkit/clients/async_ws_client.hpp"
#include "vidkit/clients/curl_client.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit {

namespace {

// Missing names fall back to the defaults given here. The argument must be a JSON object, since
// value() throws on other kinds, null included.
ClientSettings base_settings(const Json& s) {
  ClientSettings out;
  out.proxy = s.value("proxy", std::string());
  out.timeout = s.value("timeout", 0.0);
  out.verify_ssl = s.value("verify_ssl", true);
  out.trust_env = s.value("trust_env", true);
  return out;
}

}  // namespace

const std::vector<ProvidedClient>& ALL_PROVIDED_CLIENTS() {
  // Built once, on the first call. The defaults in extra_settings repeat those in the factories,
  // so change both together.
  static const std::vector<ProvidedClient> clients = {
      {"curl",
       [](const Json& s, std::shared_ptr<HttpSession> session) -> std::shared_ptr<BiliAPIClient> {
         // With a session given, the base settings have no effect: EngineClient copies them only
         // into a session it creates itself.
         return std::make_shared<CurlClient>(base_settings(s), s.value("impersonate", std::string()),
                                             s.value("http2", false), std::move(session));
       },
       std::make_shared<const Json>(Json{{"impersonate", ""}, {"http2", false}})},
      {"async_ws",
       [](const Json& s, std::shared_ptr<HttpSession> session) -> std::shared_ptr<BiliAPIClient> {
         return std::make_shared<AsyncWsClient>(base_settings(s), std::move(session));
       },
       std::make_shared<const Json>(Json::object())},
      {"async_h2",
       [](const Json& s, std::shared_ptr<HttpSession> session) -> std::shared_ptr<BiliAPIClient> {
         return std::make_shared<AsyncH2Client>(base_settings(s), s.value("http2", false), std::move(session));
       },
       std::make_shared<const Json>(Json{{"http2", false}})},
  };
  return clients;
}

}  // namespace mirawen::vidkit

/*
 * Configures the shared engine for this back end through its traits and adds one setting, "http2",
 * before the common ones.
 */
#include "vidkit/clients/async_h2_client.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit {

AsyncH2Client::AsyncH2Client(const ClientSettings& settings, bool http2, std::shared_ptr<HttpSession> session)
    : EngineClient(settings, std::move(session),
                   Traits{.max_piece = 4096, .file_names = FileNames::base_name, .websocket = false}) {
  // A false argument leaves a passed-in session's own http2 value unchanged.
  if (http2) set_http2(true);
}

bool AsyncH2Client::apply_setting(const std::string& name, const Json& value) {
  if (name != "http2") return EngineClient::apply_setting(name, value);
  set_http2(value.get<bool>());
  return true;
}

}  // namespace mirawen::vidkit

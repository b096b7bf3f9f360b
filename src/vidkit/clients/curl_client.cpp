/*
 * Runs the shared engine with default traits and adds the "http2" and "impersonate" settings, the
 * second accepting only an empty value.
 */
#include "vidkit/clients/curl_client.hpp"

#include "vidkit/exceptions.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit {

CurlClient::CurlClient(const ClientSettings& settings, std::string impersonate, bool http2,
                       std::shared_ptr<HttpSession> session)
    : EngineClient(settings, std::move(session), Traits{}) {
  // A non-empty name throws here, so such a client is never constructed.
  set_impersonate(std::move(impersonate));
  // Only true is written, so a passed-in session that already has HTTP/2 on keeps it.
  if (http2) set_http2(true);
}

void CurlClient::set_impersonate(std::string impersonate) {
  if (!impersonate.empty()) throw ArgsException("系统的 libcurl 不支持浏览器伪装: " + impersonate);
}

bool CurlClient::apply_setting(const std::string& name, const Json& value) {
  if (name == "impersonate") {
    set_impersonate(value.get<std::string>());
  } else if (name == "http2") {
    set_http2(value.get<bool>());
  } else {
    return EngineClient::apply_setting(name, value);
  }
  return true;
}

}  // namespace mirawen::vidkit

#pragma once
// The libcurl back end, the preferred one. HTTP/2 only when `http2` is set; browser
// impersonation is not available with the system's libcurl, so `impersonate` must stay "".

#include "vidkit/clients/engine_client.hpp"

namespace mirawen::vidkit {

class CurlClient : public EngineClient {
 public:
  explicit CurlClient(const ClientSettings& settings = {}, std::string impersonate = "", bool http2 = false,
                      std::shared_ptr<HttpSession> session = nullptr);

  // Throws ArgsException for any browser name.
  void set_impersonate(std::string impersonate);
  void set_http2(bool http2) { session_->http2 = http2; }
  bool apply_setting(const std::string& name, const Json& value) override;
};

}  // namespace mirawen::vidkit

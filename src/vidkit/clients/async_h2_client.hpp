#pragma once
// The back end named after an HTTP client with optional HTTP/2 and no WebSocket: the same engine
// as CurlClient, with download pieces of at most 4096 bytes, upload parts named by the file's
// base name with a content type guessed from it, and every WebSocket operation refused with
// ApiException.

#include "vidkit/clients/engine_client.hpp"

namespace mirawen::vidkit {

class AsyncH2Client : public EngineClient {
 public:
  explicit AsyncH2Client(const ClientSettings& settings = {}, bool http2 = false,
                         std::shared_ptr<HttpSession> session = nullptr);

  void set_http2(bool http2) { session_->http2 = http2; }
  bool apply_setting(const std::string& name, const Json& value) override;
};

}  // namespace mirawen::vidkit

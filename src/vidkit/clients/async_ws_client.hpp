#pragma once
// The back end named after an HTTP/1.1 client with WebSocket support: the same engine as
// CurlClient, with download pieces of at most 4096 bytes and upload file names taken from the
// path. It has no setters beyond the four base ones.

#include "vidkit/clients/engine_client.hpp"

namespace mirawen::vidkit {

class AsyncWsClient : public EngineClient {
 public:
  explicit AsyncWsClient(const ClientSettings& settings = {}, std::shared_ptr<HttpSession> session = nullptr);
};

}  // namespace mirawen::vidkit

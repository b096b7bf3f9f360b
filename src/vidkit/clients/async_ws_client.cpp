/*
 * Fixes the engine's traits for this back end: pieces up to 4096 bytes, after_slash file names,
 * WebSocket enabled.
 */
#include "vidkit/clients/async_ws_client.hpp"

namespace mirawen::vidkit {

AsyncWsClient::AsyncWsClient(const ClientSettings& settings, std::shared_ptr<HttpSession> session)
    : EngineClient(settings, std::move(session),
                   Traits{.max_piece = 4096, .file_names = FileNames::after_slash, .websocket = true}) {}

}  // namespace mirawen::vidkit

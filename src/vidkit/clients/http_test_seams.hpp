#pragma once
// Test seam of the HTTP engine (http_engine.hpp), which no unit of the program calls: an
// in-process responder that answers every http_request in place of the network, so that the whole
// request pipeline above the transport (host table, signing, credential checks, the site client's
// reading of the answers) runs against a simulated world. Set only while no request is running.

#include "vidkit/clients/http_engine.hpp"

#include <functional>

namespace mirawen::vidkit {

// Awaited on the caller's executor with the request as the engine would send it; what it throws
// (an HttpError for a transfer that failed) reaches the caller as the engine's failure would.
using HttpResponder = std::function<awaitable<HttpResponse>(HttpRequest)>;

// An empty function gives the requests back to the network.
void set_http_responder_for_tests(HttpResponder responder);

}  // namespace mirawen::vidkit

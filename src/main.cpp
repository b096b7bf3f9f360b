// One executable plays every role; the command-line flag chooses it.

#include "desktop_app/desktop_app.hpp"
#include "vidkit/clients/http_engine.hpp"

#include <curl/curl.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up is not thread-safe: it runs before any thread starts.
  curl_global_init(CURL_GLOBAL_ALL);
  struct HttpEngineShutdown {
    ~HttpEngineShutdown() { mirawen::vidkit::shutdown_http_engine(); }
  } http_engine_shutdown;
  return mirawen::desktop_app::main(argc, argv);
}

#pragma once
// The process's asynchronous HTTP engine on libcurl's multi interface. Each event loop drives
// its own multi handle from its own thread (socket and timer callbacks on the loop's reactor), so
// a request costs no thread hop; when a loop ends, its multi handle with its open keep-alive
// connections is parked and the next new loop takes it over. DNS and TLS sessions are cached
// process-wide. Completions resume the caller on its own executor, and cancelling the awaiting
// coroutine aborts the transfer. The engine knows nothing of the site: no cookies, no host
// rewriting, no status checks.

#include "utils/awaitable.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::vidkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: a text field, or a file part when `file_path` is set
// (libcurl reads the file while sending) or when `filename` is set (content from `data`).
struct HttpPart {
  std::string name;
  std::string data;
  std::string file_path;
  std::string filename;      // empty for a file part: the path's base name
  std::string content_type;  // empty for a file part: guessed from the file name's extension
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;             // complete, query included; only http and https are fetched
  HeaderList headers;          // sent as given, after libcurl's own
  std::string body;            // sent unchanged (set Content-Type yourself)
  std::vector<HttpPart> parts; // not empty: a multipart/form-data body instead of `body`
  bool follow_redirects = true;
  int max_redirects = 30;
  double timeout = 30.0;         // seconds for the whole exchange; 0: no limit
  double connect_timeout = 0.0;  // seconds to connect; 0: libcurl's default
  // Abort when fewer than `low_speed_limit` bytes/s arrive for `low_speed_time` seconds. Long
  // downloads use this instead of `timeout`, which would cut a healthy transfer.
  long low_speed_limit = 0;
  long low_speed_time = 0;
  std::string proxy;        // proxy URL for every scheme; "" means none given
  bool trust_env = true;    // with no proxy given: HTTP(S)_PROXY and NO_PROXY, either case
  bool verify_ssl = true;
  bool http2 = false;       // HTTP/1.1 unless set
  bool decode_content = true;  // ask for compressed bodies and return them decoded
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // of the final response, names in lower case, in arrival order
  std::string body;
  std::string url;     // after redirects

  // The last value of a header, the name in any case.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length as a number; 0 when absent or not a number.
  std::uint64_t content_length() const;
};

// A transfer that failed below HTTP (resolution, connection, TLS, time-out, protocol, local file).
// Its text is "curl: (<code>) <detail>", which callers match to tell transient failures.
class HttpError : public std::runtime_error {
 public:
  HttpError(int curl_code, const std::string& detail);
  int curl_code() const { return curl_code_; }

 private:
  int curl_code_;
};

// Called on the caller's executor while a download runs: bytes so far and the total (0: unknown).
using HttpProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

struct HttpTransfer;
struct HttpEngineCore;

// A response whose body is read piece by piece. Destroying it aborts an unfinished transfer.
// A slow reader pauses the transfer instead of buffering the whole body.
class HttpStream {
 public:
  HttpStream(std::shared_ptr<HttpEngineCore> core, std::shared_ptr<HttpTransfer> transfer, HttpResponse head);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Status, headers and URL of the final response (body empty).
  const HttpResponse& head() const { return head_; }
  // The next piece as the transfer delivered it, or nullopt after the last one. Throws HttpError
  // when the transfer failed; cancelling the wait aborts the transfer.
  awaitable<std::optional<std::string>> next_chunk();
  // Aborts the transfer if it is still running.
  void close();

 private:
  std::shared_ptr<HttpEngineCore> core_;
  std::shared_ptr<HttpTransfer> transfer_;
  HttpResponse head_;
};

// Sends the request and returns the whole response. Any HTTP status is a response. A request that
// may change something (any method but GET, HEAD, PUT, DELETE and OPTIONS) goes out once, on a
// connection of its own: one whose answer was lost raises HttpError and is never sent again here.
awaitable<HttpResponse> http_request(HttpRequest request);
// Streams a 2xx body into `file` (written as "<file>.part", renamed when complete, removed on
// failure); the response's body is then empty. Another status writes no file and returns its
// body in the response.
awaitable<HttpResponse> http_download(HttpRequest request, std::filesystem::path file, HttpProgress progress = {});
// Returns once the final response's headers arrived; the body follows through the stream.
awaitable<std::unique_ptr<HttpStream>> http_open_stream(HttpRequest request);

// For the end of the program: refuses new requests, lets running ones finish until the
// deadline, aborts the rest (their callers get HttpError) and closes the parked connections.
// Blocks the calling thread; requests made afterwards start the engine afresh.
void shutdown_http_engine(std::chrono::milliseconds deadline = std::chrono::seconds(5));

// The proxy a request to `url` uses: `proxy` when given; else, when `trust_env` is on and
// NO_PROXY does not exempt the host, HTTPS_PROXY for https/wss and HTTP_PROXY for http/ws
// (the lower-case name wins when both are set); else "".
std::string resolve_proxy(std::string_view url, std::string_view proxy, bool trust_env);

}  // namespace mirawen::vidkit

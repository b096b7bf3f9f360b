#pragma once
// The transport interface of the site-API client: HTTP requests, streamed downloads and WebSocket
// connections as coroutines. A transport holds no site logic of its own (no signing, no JSON, no
// status checks); what it does apply at the point where requests leave the process: the test
// host map, and the rule that cookies go only to the site's own hosts.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mirawen::vidkit {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// One file of a multipart upload.
struct BiliAPIFile {
  std::string path;
  std::string mime_type;
};

struct BiliAPIResponse {
  int code = 0;                                // HTTP status of the final response
  std::map<std::string, std::string> headers;  // names in lower case; a repeated name keeps its last value
  std::map<std::string, std::string> cookies;  // set by the final response
  std::string raw;                             // body, content encoding removed
  std::string url;                             // final URL after redirects

  // The body as UTF-8; invalid bytes throw std::invalid_argument.
  std::string utf8_text() const;
  // The body parsed as JSON (nlohmann's parse_error when it is not JSON).
  Json json() const;
};

enum class BiliWsMsgType : int {
  CONTINUATION = 0,
  TEXT = 1,
  BINARY = 2,
  CLOSE = 8,
  PING = 9,
  PONG = 10,
  CLOSING = 256,
  CLOSED = 257,
};

// A request body: none, form fields (url-encoded, or text fields of a multipart body), or text
// or bytes sent unchanged.
using RequestData = std::variant<std::monostate, StringPairs, std::string>;

struct BiliRequest {
  std::string method = "GET";
  std::string url;
  StringPairs params;  // added to the URL's query
  RequestData data;
  std::vector<std::pair<std::string, BiliAPIFile>> files;  // field name -> file; makes the body multipart
  StringPairs headers;
  StringPairs cookies;  // sent as one Cookie header, to the site's hosts only
  bool allow_redirects = true;
};

// The settings every request of a transport carries (its "native session"). Requests go through
// the event loop's HTTP engine, which keeps the connections.
struct HttpSession {
  std::string proxy;     // every scheme; "" for none
  double timeout = 0.0;  // seconds; 0 for no limit
  bool verify_ssl = true;
  bool trust_env = true;  // with no proxy: HTTP_PROXY / HTTPS_PROXY from the environment
  bool http2 = false;
};

// download_chunk after the last piece.
class EndOfStream : public std::runtime_error {
 public:
  EndOfStream() : std::runtime_error("下载已结束") {}
};

// A WebSocket connection failed (connecting, reading or writing).
class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BiliAPIClient {
 public:
  virtual ~BiliAPIClient() = default;

  virtual std::shared_ptr<HttpSession> get_wrapped_session() = 0;
  virtual void set_timeout(double timeout) = 0;
  virtual void set_proxy(std::string proxy) = 0;
  virtual void set_verify_ssl(bool verify_ssl) = 0;
  virtual void set_trust_env(bool trust_env) = 0;
  // Calls the setter named "set_" + `name` with `value`; false when this back end has none.
  virtual bool apply_setting(const std::string& name, const Json& value);

  // Any HTTP status is a reply; failures below HTTP throw HttpError.
  virtual awaitable<BiliAPIResponse> request(BiliRequest request) = 0;

  // A GET read piece by piece, redirects followed, status not checked. Unknown ids throw
  // std::out_of_range.
  virtual awaitable<int> download_create(std::string url, StringPairs headers) = 0;
  // The next piece; EndOfStream after the last.
  virtual awaitable<std::string> download_chunk(int id) = 0;
  // Content-Length of the download, 0 when absent.
  virtual std::uint64_t download_content_length(int id) = 0;
  virtual awaitable<void> download_close(int id) = 0;

  virtual awaitable<int> ws_create(std::string url, StringPairs params, StringPairs headers) = 0;
  // Sends one binary frame.
  virtual awaitable<void> ws_send(int id, std::string data) = 0;
  // The next message and its kind; CLOSING or CLOSED once the connection is told to close.
  virtual awaitable<std::pair<std::string, BiliWsMsgType>> ws_recv(int id) = 0;
  virtual awaitable<void> ws_close(int id) = 0;

  // Closes open downloads and WebSocket connections.
  virtual awaitable<void> close() = 0;
};

// Builds a transport of one back end from the values of its setting names, wrapping `session`
// when one is given (a back end "class" of the registry).
using ClientFactory =
    std::function<std::shared_ptr<BiliAPIClient>(const Json& settings, std::shared_ptr<HttpSession> session)>;

// Where transports report what they do (events REQUEST, RESPONSE, WS_*, DWN_*, each with a
// description and a data map). The request log installs itself here; with no sink installed
// nothing is built or reported.
using TransportEventSink =
    std::function<void(const std::string& event, const std::string& description, const Json& data)>;
void set_transport_event_sink(TransportEventSink sink);
// The installed sink, or null; transports build an event's data only when there is one.
std::shared_ptr<const TransportEventSink> transport_event_sink();

}  // namespace mirawen::vidkit

/*
 * Carries out requests, downloads and WebSocket traffic for the back ends, which differ only in
 * their traits and setters. Each operation copies its options from the shared session when it
 * starts, so a changed setting applies from the next operation on. Requests and downloads follow
 * redirects in their own loops, mapping the host again on each hop. Open downloads and sockets
 * live in maps under increasing ids, and callers use the id for later steps and for closing. Each
 * step is reported to the event sink if one is installed.
 */
#include "vidkit/clients/engine_client.hpp"

#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/clients/websocket.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/hosts.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace mirawen::vidkit {

namespace {

// Thirty redirects are followed; one more throws, so a request makes at most 31 hops.
constexpr int kMaxRedirects = 30;

// Percent-encodes everything outside the unreserved set: "a b&c" becomes "a%20b%26c", with a space
// as %20 and not as a plus sign.
std::string encode(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

std::string with_query(const std::string& url, const StringPairs& params) {
  if (params.empty()) return url;
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) throw std::invalid_argument("无效的地址: " + url);
  boost::urls::url u(*parsed);
  // Appends to a query already present and keeps repeated names: "?a=1" with b = "2 3" becomes
  // "?a=1&b=2%203". The encoded view is used because the pairs are encoded already.
  for (const auto& [k, v] : params) u.encoded_params().append({encode(k), encode(v)});
  return std::string(u.buffer());
}

std::string form_body(const StringPairs& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += encode(k) + "=" + encode(v);
  }
  return body;
}

// `name` must be given in lower case, since only the stored names are lowered.
bool has_header(const StringPairs& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (utils::ascii_lower(k) == name) return true;
  }
  return false;
}

// Other 3xx codes, such as 304, are handed to the caller as ordinary replies.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string resolve_location(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) throw HttpError(CURLE_WEIRD_SERVER_REPLY, "无效的重定向地址: " + location);
  boost::urls::url dest;
  if (auto r = boost::urls::resolve(*b, *ref, dest); !r) {
    throw HttpError(CURLE_WEIRD_SERVER_REPLY, "无效的重定向地址: " + location);
  }
  return std::string(dest.buffer());
}

std::map<std::string, std::string> cookies_set_by(const HeaderList& headers) {
  std::map<std::string, std::string> cookies;
  for (const auto& [name, value] : headers) {
    if (name != "set-cookie") continue;
    // Attributes after the first semicolon are cut off, and the pair is split at its first "=", so
    // "sid=a=b; Path=/" gives sid the value "a=b". A later cookie of the same name replaces an
    // earlier one.
    std::string_view pair = std::string_view(value).substr(0, value.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    cookies[std::string(utils::strip(pair.substr(0, eq)))] = std::string(utils::strip(pair.substr(eq + 1)));
  }
  return cookies;
}

BiliAPIResponse to_reply(HttpResponse res, std::string url) {
  BiliAPIResponse reply;
  reply.code = res.status;
  for (const auto& [name, value] : res.headers) reply.headers[name] = value;
  // Taken from the full header list, because the map above keeps only the last of several
  // Set-Cookie lines.
  reply.cookies = cookies_set_by(res.headers);
  reply.raw = std::move(res.body);
  reply.url = std::move(url);
  return reply;
}

Json pairs_json(const StringPairs& pairs) {
  Json out = Json::object();
  // A repeated name shows only its last value in the event, although the request itself sends them
  // all.
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

// `build` is called only when a sink exists, so callers can pass costly JSON construction as a
// lambda.
template <typename Build>
void report(const std::string& event, const std::string& description, Build build) {
  if (auto sink = transport_event_sink()) (*sink)(event, description, build());
}

}  // namespace

EngineClient::EngineClient(const ClientSettings& settings, std::shared_ptr<HttpSession> session, Traits traits)
    : session_(std::move(session)), traits_(traits) {
  // A given session is used as it stands and `settings` is ignored. It stays shared with its other
  // holders, so a setter called on one client affects them too.
  if (!session_) {
    session_ = std::make_shared<HttpSession>();
    session_->proxy = settings.proxy;
    session_->timeout = settings.timeout;
    session_->verify_ssl = settings.verify_ssl;
    session_->trust_env = settings.trust_env;
  }
}

EngineClient::~EngineClient() = default;

// Prepares the body once, then sends it hop by hop until a reply is final. `text` and `form` point
// into `req`, which the coroutine owns, so they stay valid across the waits.
awaitable<BiliAPIResponse> EngineClient::request(BiliRequest req) {
  const auto* text = std::get_if<std::string>(&req.data);
  const auto* form = std::get_if<StringPairs>(&req.data);
  if (text && !req.files.empty()) throw std::invalid_argument("不支持同时发送文本数据和文件");
  report("REQUEST", "发起请求", [&] {
    Json files = Json::object();
    for (const auto& [field, file] : req.files) files[field] = {{"path", file.path}, {"mime_type", file.mime_type}};
    Json data = text ? Json(*text) : form ? pairs_json(*form) : Json();
    return Json{{"method", req.method},   {"url", req.url},
                {"params", pairs_json(req.params)}, {"data", std::move(data)},
                {"files", std::move(files)},  {"headers", pairs_json(req.headers)},
                {"cookies", pairs_json(req.cookies)}, {"allow_redirects", req.allow_redirects}};
  });

  HttpRequest http;
  http.method = req.method;
  http.follow_redirects = false;  // followed here, so every hop passes the host map and cookie rule
  http.timeout = session_->timeout;
  http.proxy = session_->proxy;
  http.trust_env = session_->trust_env;
  http.verify_ssl = session_->verify_ssl;
  http.http2 = session_->http2;
  // Kept apart from the caller's headers so that the form content type disappears once a redirect
  // has emptied the body.
  StringPairs body_headers;
  if (!req.files.empty()) {
    // In a multipart body the form fields become parts of their own, placed before the files.
    if (form) {
      for (const auto& [k, v] : *form) {
        HttpPart field;
        field.name = k;
        field.data = v;
        http.parts.push_back(std::move(field));
      }
    }
    int number = 0;
    for (const auto& [name, file] : req.files) {
      HttpPart part;
      part.name = name;
      part.file_path = file.path;
      std::filesystem::path path(file.path);
      switch (traits_.file_names) {
        case FileNames::numbered: {
          std::string ext = path.extension().string();
          // Counts from 1 and keeps the extension: a first file "/tmp/cover.png" is sent as
          // "1.png".
          part.filename = std::to_string(++number) + ext;
          part.content_type = file.mime_type;
          break;
        }
        case FileNames::after_slash:
          // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the
          // name.
          part.filename = file.path.substr(file.path.rfind('/') + 1);
          part.content_type = file.mime_type;
          break;
        case FileNames::base_name:
          // The file's mime_type is not used in this case.
          part.filename = path.filename().string();
          break;
      }
      http.parts.push_back(std::move(part));
    }
  } else if (form) {
    http.body = form_body(*form);
    if (!has_header(req.headers, "content-type")) {
      body_headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
  } else if (text) {
    http.body = *text;
  }

  std::string url = with_query(req.url, req.params);
  for (int hop = 0;; ++hop) {
    // `url` keeps the unmapped address, because the cookie rule, relative redirects and the
    // reply's final URL all depend on it.
    http.url = apply_host_map(url);
    // Starting again from the caller's headers on each hop drops the Cookie header added for the
    // previous one.
    http.headers = req.headers;
    if (!http.body.empty() || !http.parts.empty()) {
      http.headers.insert(http.headers.end(), body_headers.begin(), body_headers.end());
    }
    // The account's cookies never leave for another host, whatever URL a reply pointed to.
    if (!req.cookies.empty() && is_site_url(url)) {
      std::string cookie;
      for (const auto& [k, v] : req.cookies) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
      http.headers.emplace_back("Cookie", std::move(cookie));
    }
    HttpResponse res = co_await http_request(http);
    auto location = res.header("location");
    // A redirect status without a Location header is final too and goes back to the caller.
    if (!req.allow_redirects || !is_redirect(res.status) || !location) {
      BiliAPIResponse reply = to_reply(std::move(res), url);
      report("RESPONSE", "获得响应", [&] {
        return Json{{"code", reply.code},
                    {"headers", Json(reply.headers)},
                    {"cookies", Json(reply.cookies)},
                    {"data", reply.raw},
                    {"url", reply.url}};
      });
      co_return reply;
    }
    if (hop >= kMaxRedirects) throw HttpError(CURLE_TOO_MANY_REDIRECTS, "重定向次数超过 30 次");
    url = resolve_location(url, *location);
    // 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. A POST
    // answered with 302 is repeated as GET without a body; after 307 or 308 it is sent again in
    // full.
    const bool to_get = (res.status == 303 && http.method != "HEAD") ||
                        ((res.status == 301 || res.status == 302) && http.method == "POST");
    if (to_get) {
      http.method = "GET";
      http.body.clear();
      http.parts.clear();
    }
  }
}

// Opens the stream and follows redirects as request does, but takes no cookies. An id is handed
// out only after the final response head has arrived.
awaitable<int> EngineClient::download_create(std::string url, StringPairs headers) {
  HttpRequest http;
  http.headers = headers;
  http.follow_redirects = false;
  // Media files take long: no limit on the whole transfer, only on connecting and on stalling.
  http.timeout = 0;
  http.connect_timeout = session_->timeout;
  http.low_speed_limit = 1;
  // Uses the session's timeout in whole seconds, or 30 when the session has no limit.
  http.low_speed_time = session_->timeout > 0 ? static_cast<long>(session_->timeout) : 30;
  http.proxy = session_->proxy;
  http.trust_env = session_->trust_env;
  http.verify_ssl = session_->verify_ssl;
  http.http2 = session_->http2;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    http.url = apply_host_map(current);
    auto stream = co_await http_open_stream(http);
    auto location = stream->head().header("location");
    if (is_redirect(stream->head().status) && location) {
      if (hop >= kMaxRedirects) throw HttpError(CURLE_TOO_MANY_REDIRECTS, "重定向次数超过 30 次");
      current = resolve_location(current, *location);
      continue;
    }
    const int id = next_download_++;
    Download& d = downloads_[id];
    // Must be read before the stream is moved into the entry.
    d.content_length = stream->head().content_length();
    d.stream = std::move(stream);
    report("DWN_CREATE", "开始下载", [&] { return Json{{"id", id}, {"url", url}, {"headers", pairs_json(headers)}}; });
    co_return id;
  }
}

// Hands out what an earlier call left over before reading on. With a limit of 4096, a chunk of
// 10000 bytes comes back as 4096, 4096 and 1808. A limit of 0 passes chunks through uncut.
awaitable<std::string> EngineClient::download_chunk(int id) {
  Download& d = downloads_.at(id);
  std::string piece = std::move(d.pending);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  d.pending.clear();
  if (piece.empty()) {
    HttpStream* stream = d.stream.get();
    auto chunk = co_await stream->next_chunk();
    // The entry stays in the map after the last piece; download_close or close removes it.
    if (!chunk) throw EndOfStream();
    piece = std::move(*chunk);
  }
  if (traits_.max_piece > 0 && piece.size() > traits_.max_piece) {
    // Looked up again because the download may have been closed during the wait, which would leave
    // `d` dangling. In that case the rest of the chunk is dropped.
    auto it = downloads_.find(id);
    if (it != downloads_.end()) it->second.pending = piece.substr(traits_.max_piece);
    piece.resize(traits_.max_piece);
  }
  report("DWN_PART", "收到部分下载数据", [&] { return Json{{"id", id}, {"data", piece}}; });
  co_return piece;
}

std::uint64_t EngineClient::download_content_length(int id) { return downloads_.at(id).content_length; }

awaitable<void> EngineClient::download_close(int id) {
  auto it = downloads_.find(id);
  // Closing the same download twice also ends here, as the first call erased its entry.
  if (it == downloads_.end()) throw std::out_of_range("未知的下载: " + std::to_string(id));
  it->second.stream->close();
  downloads_.erase(it);
  report("DWN_CLOSE", "结束下载", [&] { return Json{{"id", id}}; });
  co_return;
}

void EngineClient::require_websocket() const {
  if (!traits_.websocket) throw ApiException("AsyncH2Client 不支持 WebSocket。");
}

EngineClient::Socket& EngineClient::socket(int id) {
  // Comes before the look-up, so a back end without WebSocket reports that and not an unknown id.
  require_websocket();
  auto it = sockets_.find(id);
  if (it == sockets_.end()) throw std::out_of_range("未知的 WebSocket: " + std::to_string(id));
  return it->second;
}

awaitable<int> EngineClient::ws_create(std::string url, StringPairs params, StringPairs headers) {
  require_websocket();
  WebSocketOptions options;
  options.url = apply_host_map(with_query(url, params));
  options.headers = headers;
  // The proxy is chosen for the mapped address, the one actually connected to.
  options.proxy = resolve_proxy(options.url, session_->proxy, session_->trust_env);
  options.verify_ssl = session_->verify_ssl;
  options.timeout = session_->timeout;
  auto connection = co_await WebSocketConnection::connect(std::move(options));
  // Assigned after connecting, so a failed attempt leaves no entry behind.
  const int id = next_socket_++;
  sockets_[id].connection = std::move(connection);
  report("WS_CREATE", "开始 WebSocket 连接", [&] {
    return Json{{"id", id}, {"url", url}, {"params", pairs_json(params)}, {"headers", pairs_json(headers)}};
  });
  co_return id;
}

awaitable<void> EngineClient::ws_send(int id, std::string data) {
  Socket& s = socket(id);
  // Data for a closing or closed connection is dropped silently, and no event is reported.
  if (s.closing || s.closed) co_return;
  report("WS_SEND", "发送 WebSocket 数据", [&] { return Json{{"id", id}, {"data", data}}; });
  co_await s.connection->send(std::move(data));
}

awaitable<std::pair<std::string, BiliWsMsgType>> EngineClient::ws_recv(int id) {
  Socket& s = socket(id);  // entries are never erased, so the reference survives the wait
  if (s.closed) co_return std::pair{std::string(), BiliWsMsgType::CLOSED};
  if (s.closing) co_return std::pair{std::string(), BiliWsMsgType::CLOSING};
  WebSocketMessage message = co_await s.connection->receive();
  // Checked again because ws_close or close may have run during the wait; a message that arrived
  // meanwhile is discarded.
  if (s.closed) co_return std::pair{std::string(), BiliWsMsgType::CLOSED};
  if (s.closing) co_return std::pair{std::string(), BiliWsMsgType::CLOSING};
  BiliWsMsgType kind = BiliWsMsgType::BINARY;
  switch (message.kind) {
    case WebSocketFrame::text:
      kind = BiliWsMsgType::TEXT;
      break;
    case WebSocketFrame::binary:
      break;
    case WebSocketFrame::close:
      kind = BiliWsMsgType::CLOSE;
      // The close message itself is still delivered as CLOSE. After it, further sends are dropped
      // and the next receive gives CLOSED.
      s.closed = true;
      break;
    case WebSocketFrame::closed:
      s.closed = true;
      co_return std::pair{std::string(), BiliWsMsgType::CLOSED};
  }
  report("WS_RECV", "收到 WebSocket 数据", [&] {
    return Json{{"id", id}, {"data", message.data}, {"flags", static_cast<int>(kind)}};
  });
  co_return std::pair{std::move(message.data), kind};
}

awaitable<void> EngineClient::ws_close(int id) {
  Socket& s = socket(id);
  if (s.closing || s.closed) co_return;
  // Set before the wait, so a second ws_close returns at once and a pending ws_recv that wakes up
  // sees CLOSING.
  s.closing = true;
  report("WS_CLOSE", "关闭 WebSocket 请求", [&] { return Json{{"id", id}}; });
  co_await s.connection->close();
  s.closed = true;
}

// Download entries are removed, so their ids throw std::out_of_range afterwards, while sockets
// stay in the map marked closed and answer CLOSED. Sockets already closing are skipped, and no
// close events are reported.
awaitable<void> EngineClient::close() {
  for (auto& [id, d] : downloads_) d.stream->close();
  downloads_.clear();
  for (auto& [id, s] : sockets_) {
    if (s.closing || s.closed) continue;
    s.closing = true;
    co_await s.connection->close();
    s.closed = true;
  }
}

}  // namespace mirawen::vidkit

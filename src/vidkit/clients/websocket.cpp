// The one file with Beast's WebSocket over TLS: it is slow and memory-hungry to compile.

#include "vidkit/clients/websocket.hpp"
#include "utils/net_failure.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <deque>
#include <variant>

namespace mirawen::vidkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Operations awaited with this token hand back their error code as a value instead of throwing, so
// callers can add context through fail_on or tidy up first.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

Endpoint parse_endpoint(const std::string& url, const char* default_secure_scheme) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host_address().empty()) throw WebSocketError("无效的地址: " + url);
  Endpoint e;
  e.scheme = parsed->scheme();
  e.host = parsed->host_address();
  const bool secure = e.scheme == default_secure_scheme;
  e.port = parsed->has_port() ? std::string(parsed->port()) : (secure ? "443" : "80");
  e.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) e.target += "?" + std::string(parsed->encoded_query());
  return e;
}

void fail_on(const boost::system::error_code& ec, const std::string& what) {
  if (ec) throw WebSocketError(what + ": " + utils::failure_words(ec));
}

// The deadline counts from this call and covers the operations started until it is replaced, so
// each stage that calls this gets the full time again. Zero or less removes an earlier deadline.
void set_deadline(beast::tcp_stream& stream, double timeout) {
  if (timeout > 0) {
    stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout)));
  } else {
    stream.expires_never();
  }
}

// A TCP connection to the WebSocket server, through the proxy's CONNECT tunnel when one is set.
awaitable<beast::tcp_stream> open_tcp(const Endpoint& server, const std::string& proxy, double timeout) {
  auto ex = co_await asio::this_coro::executor;
  // The host that is really dialled: the server itself, or the proxy when one is given. Behind a
  // proxy the server's name is not resolved here but passed on in the CONNECT request.
  Endpoint hop = server;
  if (!proxy.empty()) {
    hop = parse_endpoint(proxy, "https");
    if (hop.scheme != "http") throw WebSocketError("WebSocket 仅支持 http 代理: " + proxy);
  }
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hop.host, hop.port, use_tuple);
  fail_on(rec, "无法解析 " + hop.host);
  beast::tcp_stream stream(ex);
  // One deadline, started after name resolution, spans both the TCP connect and the exchange with
  // the proxy.
  set_deadline(stream, timeout);
  auto [cec, connected] = co_await stream.async_connect(results, use_tuple);
  fail_on(cec, "无法连接 " + hop.host + ":" + hop.port);
  if (proxy.empty()) co_return stream;

  // CONNECT names its target as host:port, so the port is written even when it is the default, as
  // in h:443.
  const std::string authority = server.host + ":" + server.port;
  http::request<http::empty_body> connect{http::verb::connect, authority, 11};
  connect.set(http::field::host, authority);
  auto [wec, written] = co_await http::async_write(stream, connect, use_tuple);
  fail_on(wec, "代理请求失败");
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT reply has no body even when it announces one
  auto [hec, read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  fail_on(hec, "代理无应答");
  if (parser.get().result_int() != 200) {
    throw WebSocketError("代理拒绝连接: " + std::to_string(parser.get().result_int()));
  }
  co_return stream;
}

template <typename Ws>
awaitable<void> handshake(Ws& ws, const Endpoint& server, const StringPairs& headers, double timeout) {
  // The stream keeps this function, so it holds its own copy of the headers. set replaces a field
  // of the same name, so the last of two equal names wins.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  set_deadline(beast::get_lowest_layer(ws), timeout);
  // The Host header leaves out the scheme's own port: wss on 443 sends h, wss on 8443 sends
  // h:8443, and ws on 443 sends h:443.
  const bool default_port = server.port == (server.scheme == "wss" ? "443" : "80");
  auto [ec] = co_await ws.async_handshake(default_port ? server.host : server.host + ":" + server.port, server.target,
                                          use_tuple);
  fail_on(ec, "WebSocket 握手失败");
  // The TCP deadline must go once the upgrade is done, or it would cut the open connection later.
  // The WebSocket layer's own limits take over.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout limits{};
  // Beast applies this limit to the closing handshake too, so it bounds how long close() waits for
  // the peer's answer.
  limits.handshake_timeout = timeout > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(timeout))
                                         : websocket::stream_base::none();
  // A quiet connection is not dropped, so receive() may wait indefinitely for a message.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.binary(true);
}

}  // namespace

// State shared by send, receive and close. It has no lock, so calls on one connection must not run
// on several threads at once.
struct WebSocketConnection::Impl {
  std::shared_ptr<ssl::context> tls;  // declared first: outlives the stream that uses it
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  // Set as soon as close() starts, while closed follows when it ends or when the peer vanishes.
  // Senders already queued still get their turn before the close.
  bool closing = false;
  bool closed = false;

  // Beast allows one write (or close) at a time; later senders queue behind it.
  struct Turn {
    // The timer never expires in practice; it is a signal that a waiting coroutine sleeps on until
    // cancelled.
    explicit Turn(const asio::any_io_executor& ex) : timer(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    // Both release() and a cancelled coroutine end the wait with the same error; this flag tells
    // them apart.
    bool granted = false;
  };
  bool writing = false;
  std::deque<std::shared_ptr<Turn>> queue;

  // Takes the write slot at once or waits in arrival order; the holder must call release(). If A
  // writes while B and C queue, A's release wakes B, B's wakes C, and C's frees the slot.
  awaitable<void> acquire() {
    if (!writing) {
      writing = true;
      co_return;
    }
    auto turn = std::make_shared<Turn>(co_await asio::this_coro::executor);
    queue.push_back(turn);
    co_await turn->timer.async_wait(use_tuple);
    if (!turn->granted) {
      // A cancelled waiter must leave the queue, or release() would hand the slot to nobody and
      // later senders would wait forever.
      std::erase(queue, turn);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  void release() {
    if (queue.empty()) {
      writing = false;
      return;
    }
    // The slot passes straight on with writing still true, so a new sender can't slip in before
    // the woken one runs.
    auto next = queue.front();
    queue.pop_front();
    next->granted = true;
    next->timer.cancel();
  }
};

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConnection::~WebSocketConnection() = default;

// Builds the layers in order: TCP, TLS for wss, then the WebSocket upgrade. Each has its own
// deadline, so a timeout of 10 allows wss up to 30 seconds after name resolution.
awaitable<std::unique_ptr<WebSocketConnection>> WebSocketConnection::connect(WebSocketOptions options) {
  Endpoint server = parse_endpoint(options.url, "wss");
  if (server.scheme != "ws" && server.scheme != "wss") throw WebSocketError("不是 WebSocket 地址: " + options.url);
  auto impl = std::make_unique<Impl>();
  beast::tcp_stream stream = co_await open_tcp(server, options.proxy, options.timeout);
  if (server.scheme == "ws") {
    auto ws = std::make_unique<PlainWs>(std::move(stream));
    co_await handshake(*ws, server, options.headers, options.timeout);
    impl->ws = std::move(ws);
  } else {
    impl->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (options.verify_ssl) {
      impl->tls->set_default_verify_paths();
      impl->tls->set_verify_mode(ssl::verify_peer);
    } else {
      impl->tls->set_verify_mode(ssl::verify_none);
    }
    auto ws = std::make_unique<TlsWs>(std::move(stream), *impl->tls);
    // verify_peer checks only the certificate chain; this also requires the certificate to match
    // the server's name, even when a proxy was dialled.
    if (options.verify_ssl) ws->next_layer().set_verify_callback(ssl::host_name_verification(server.host));
    // Sent in the TLS greeting so that a server hosting several names can pick the right
    // certificate; it must be set before the handshake.
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), server.host.c_str())) {
      throw WebSocketError("无法设置 TLS 主机名");
    }
    set_deadline(beast::get_lowest_layer(*ws), options.timeout);
    auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    fail_on(ec, "TLS 握手失败");
    co_await handshake(*ws, server, options.headers, options.timeout);
    impl->ws = std::move(ws);
  }
  co_return std::unique_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

// Takes the data by value because the write buffer only points at it, and it must live through
// both the queueing and the write.
awaitable<void> WebSocketConnection::send(std::string data) {
  if (impl_->closing || impl_->closed) throw WebSocketError("WebSocket 已关闭");
  co_await impl_->acquire();
  auto [ec, n] = co_await std::visit(
      [&](auto& ws) { return ws->async_write(asio::buffer(data), use_tuple); }, impl_->ws);
  // Released before the error check, which may throw and would otherwise leave the slot taken.
  impl_->release();
  fail_on(ec, "WebSocket 发送失败");
}

// Returns one whole message per call. It takes no write turn, since Beast allows a read alongside
// a write, but only one read at a time.
awaitable<WebSocketMessage> WebSocketConnection::receive() {
  if (impl_->closed) co_return WebSocketMessage{{}, WebSocketFrame::closed};
  beast::flat_buffer buffer;
  bool text = false;
  auto [ec, n] = co_await std::visit(
      [&](auto& ws) { return ws->async_read(buffer, use_tuple); }, impl_->ws);
  if (!ec) {
    std::visit([&](auto& ws) { text = ws->got_text(); }, impl_->ws);
    co_return WebSocketMessage{beast::buffers_to_string(buffer.data()),
                               text ? WebSocketFrame::text : WebSocketFrame::binary};
  }
  // Checked before the error code, because a local close() makes a pending read fail, and that
  // counts as a normal end.
  if (impl_->closing || impl_->closed) co_return WebSocketMessage{{}, WebSocketFrame::closed};
  // The peer closed properly. The closed flag stays unset, so a later close() still shuts the
  // socket.
  if (ec == websocket::error::closed) co_return WebSocketMessage{{}, WebSocketFrame::close};
  // The peer went away without a closing handshake.
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated) {
    impl_->closed = true;
    co_return WebSocketMessage{{}, WebSocketFrame::closed};
  }
  // The error is set here, so this throws and the return below is never reached.
  fail_on(ec, "WebSocket 接收失败");
  co_return WebSocketMessage{};
}

awaitable<void> WebSocketConnection::close() {
  if (impl_->closing || impl_->closed) co_return;
  // Set before waiting for the slot, so new sends are refused and a second close() returns at
  // once.
  impl_->closing = true;
  co_await impl_->acquire();
  co_await std::visit(
      [](auto& ws) -> awaitable<void> {
        // Skipped when the peer has already closed. A failed closing handshake is ignored, and the
        // socket is closed either way.
        if (ws->is_open()) co_await ws->async_close(websocket::close_code::normal, use_tuple);
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      },
      impl_->ws);
  impl_->release();
  impl_->closed = true;
}

}  // namespace mirawen::vidkit

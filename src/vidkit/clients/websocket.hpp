#pragma once
// A WebSocket client connection (ws:// or wss://, directly or through an HTTP proxy's CONNECT
// tunnel) on the caller's event loop. Ping frames are answered by the connection itself.

#include "utils/awaitable.hpp"
#include "vidkit/clients/base.hpp"

#include <memory>
#include <string>

namespace mirawen::vidkit {

struct WebSocketOptions {
  std::string url;  // ws:// or wss://, query included
  StringPairs headers;
  std::string proxy;  // "" for none; an http:// proxy
  bool verify_ssl = true;
  double timeout = 30.0;  // seconds for connecting and for each handshake; 0 for no limit
};

enum class WebSocketFrame { text, binary, close, closed };

struct WebSocketMessage {
  std::string data;
  WebSocketFrame kind = WebSocketFrame::binary;  // close: the peer's close frame; closed: the connection ended
};

class WebSocketConnection {
 public:
  // Throws WebSocketError when the connection or a handshake fails.
  static awaitable<std::unique_ptr<WebSocketConnection>> connect(WebSocketOptions options);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // One binary message; concurrent sends go out one after another.
  awaitable<void> send(std::string data);
  // The next complete message. After close(), or when the peer vanished, kind is closed.
  awaitable<WebSocketMessage> receive();
  // The closing handshake (bounded by the timeout), then the connection is shut; a receive that
  // is waiting returns. Later calls do nothing.
  awaitable<void> close();

 private:
  struct Impl;
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirawen::vidkit

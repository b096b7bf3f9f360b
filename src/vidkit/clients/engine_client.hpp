#pragma once
// The shared implementation of the transport back ends: HTTP through the event loop's HTTP
// engine (libcurl), WebSocket connections on the loop itself. The back ends differ only in the
// traits below. A transport serves one event loop: its WebSocket connections live on the loop
// that opened them and must not outlive it (the pool drops a loop's transport with the loop).

#include "vidkit/clients/base.hpp"

#include <map>
#include <memory>
#include <string>

namespace mirawen::vidkit {

class HttpStream;
class WebSocketConnection;

// The constructor arguments every back end takes; the pool fills them from the request settings.
struct ClientSettings {
  std::string proxy;
  double timeout = 0.0;
  bool verify_ssl = true;
  bool trust_env = true;
};

class EngineClient : public BiliAPIClient {
 public:
  ~EngineClient() override;

  std::shared_ptr<HttpSession> get_wrapped_session() override { return session_; }
  void set_timeout(double timeout) override { session_->timeout = timeout; }
  void set_proxy(std::string proxy) override { session_->proxy = std::move(proxy); }
  void set_verify_ssl(bool verify_ssl) override { session_->verify_ssl = verify_ssl; }
  void set_trust_env(bool trust_env) override { session_->trust_env = trust_env; }

  awaitable<BiliAPIResponse> request(BiliRequest request) override;
  awaitable<int> download_create(std::string url, StringPairs headers) override;
  awaitable<std::string> download_chunk(int id) override;
  std::uint64_t download_content_length(int id) override;
  awaitable<void> download_close(int id) override;
  awaitable<int> ws_create(std::string url, StringPairs params, StringPairs headers) override;
  awaitable<void> ws_send(int id, std::string data) override;
  awaitable<std::pair<std::string, BiliWsMsgType>> ws_recv(int id) override;
  awaitable<void> ws_close(int id) override;
  awaitable<void> close() override;

 protected:
  enum class FileNames {
    numbered,   // "1.png", "2.jpg", ... in the order of the files; the given MIME type
    after_slash,  // the text after the path's last "/"; the given MIME type
    base_name,  // the path's base name; a MIME type guessed from its extension
  };
  struct Traits {
    std::size_t max_piece = 0;  // largest download piece; 0 for pieces as they arrive
    FileNames file_names = FileNames::numbered;
    bool websocket = true;
  };

  // A given session is used as it is (its settings are the transport's); else one is made.
  EngineClient(const ClientSettings& settings, std::shared_ptr<HttpSession> session, Traits traits);

  std::shared_ptr<HttpSession> session_;

 private:
  struct Download {
    std::unique_ptr<HttpStream> stream;
    std::string pending;  // the rest of a piece longer than max_piece
    std::uint64_t content_length = 0;
  };
  // A connection goes open, then closing-requested, then closed; its id is kept after closing.
  struct Socket {
    std::unique_ptr<WebSocketConnection> connection;
    bool closing = false;
    bool closed = false;
  };

  Socket& socket(int id);
  void require_websocket() const;

  Traits traits_;
  int next_download_ = 1;
  int next_socket_ = 1;
  std::map<int, Download> downloads_;
  std::map<int, Socket> sockets_;
};

}  // namespace mirawen::vidkit

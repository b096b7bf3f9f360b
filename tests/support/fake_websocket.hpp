#pragma once
// A loopback WebSocket server (Beast, plain ws://) on its own thread, for the transport tests and
// the site's broadcast and live-chat fakes. It records each handshake and every message it
// receives, and can greet, echo, answer by a script and close from its side.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mirawen::test {

class FakeWebSocketServer {
 public:
  struct Handshake {
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
  };
  struct Behaviour {
    std::vector<std::string> greeting;  // binary messages sent right after the handshake
    bool echo = true;                   // send every message back, text as text, binary as binary
    int close_after = 0;                // send a close frame after this many messages (0: never)
    int drop_after = 0;                 // cut the TCP connection after this many messages (0: never)
    // Binary messages sent in answer to each received message (after the echo, before a close or
    // drop); none when unset. Called on the server's thread.
    std::function<std::vector<std::string>(const std::string& message)> respond = nullptr;
    // After this many messages (and their answers) send a frame the protocol forbids, so that the
    // client's next read fails (0: never).
    int break_after = 0;
  };

  FakeWebSocketServer();
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>", for MIRAWEN_HOST_MAP
  std::string url(const std::string& target = "/sub") const;  // "ws://127.0.0.1:<port><target>"

  // For connections accepted from now on.
  void set_behaviour(Behaviour behaviour);

  std::vector<Handshake> handshakes() const;
  std::vector<std::string> received() const;
  int close_frames_received() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirawen::test

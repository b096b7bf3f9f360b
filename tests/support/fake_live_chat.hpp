#pragma once
// A live room's chat server on loopback: a WebSocket server over TLS (a throw-away certificate,
// so clients must not verify it) on its own thread. Each connection follows a script: answer the
// authentication (operation 7) with operation 8 and a code, answer heartbeats (operation 2) with
// operation 3 and a count, push messages after the authentication answer, refuse the handshake,
// close, drop, break the framing, or fall silent. Every handshake and every message received is
// recorded with its time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::test {

class FakeLiveChat {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Script {
    bool refuse_handshake = false;             // answer the upgrade request with 403
    std::optional<int> verify_code = 0;        // code of the authentication answer; none: no answer
    std::optional<std::uint32_t> view = 1;     // count of each heartbeat answer; none: no answer
    std::vector<std::string> pushes = {};      // messages sent right after the authentication answer
    int close_after = 0;  // messages received before a normal close (0: never)
    int drop_after = 0;   // messages received before the TCP connection is cut (0: never)
    int break_after = 0;  // messages received before a frame the protocol forbids is sent (0: never)
  };

  struct Packet {
    int connection = 0;  // index of the connection, from 0
    int version = -1;    // from the header; -1 when the message is shorter than a header
    int operation = -1;
    std::string message;  // the whole message
    std::string body;     // after the 16-byte header
    TimePoint at;
  };

  FakeLiveChat();
  ~FakeLiveChat();
  FakeLiveChat(const FakeLiveChat&) = delete;
  FakeLiveChat& operator=(const FakeLiveChat&) = delete;

  // "https://127.0.0.1:<port>", for MIRAWEN_HOST_MAP (a wss:// address keeps wss).
  std::string base_url() const;

  // Connection n follows scripts[n]; connections past the list follow its last script.
  void set_scripts(std::vector<Script> scripts);

  // When each upgrade request arrived (refused ones included), in order.
  std::vector<TimePoint> handshakes() const;
  std::vector<Packet> received() const;
  // The packets of one operation, in order.
  std::vector<Packet> received(int operation) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirawen::test

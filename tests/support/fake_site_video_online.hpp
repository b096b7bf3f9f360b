#pragma once
// A video page's broadcast service on the fake site: the servers route (which needs `platform`
// "web", else code -400) names a broadcast host that the host map sends to the fake WebSocket endpoint, and a script answers the packets received
// there (verification with a chosen code, heartbeat answers with an online count and further
// packets in the same message).

#include "support/fake_site.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::test {

class FakeBroadcastSite {
 public:
  static constexpr const char* kServersPath = "/x/web-interface/broadcast/servers";
  static constexpr const char* kHost = "broadcast.chat.bilibili.com";

  struct Script {
    int verify_code = 0;
    int online = 0;          // data.room.online of each heartbeat answer
    double heartbeat = 30;   // seconds, the servers reply's `heartbeat`
    // Bytes sent in the same message right after each heartbeat answer (packets, or a broken tail).
    std::string after_heartbeat;
    // Bytes of a message of their own sent after the verification answer; empty: none.
    std::string after_verify;
    int close_after = 0;     // messages received before the server closes (0: never)
  };

  struct Packet {
    std::uint32_t length = 0;
    std::uint32_t constant = 0;
    std::uint32_t type = 0;
    std::uint32_t number = 0;
    std::string payload;
  };

  // Registers the servers route on `site` and scripts its WebSocket endpoint.
  explicit FakeBroadcastSite(FakeSite& site);

  // For connections made from now on.
  void set_script(Script script);
  // The site's hosts plus the broadcast host, until the guard goes.
  std::unique_ptr<ScopedEnv> map_hosts();

  // One packet of the protocol: length, 0x00120001, type, number, two zero bytes, payload.
  static std::string pack(std::uint32_t type, std::uint32_t number, std::string_view payload);
  // The packets of a message, read by their length fields (a broken length ends the reading).
  static std::vector<Packet> unpack(std::string_view message);
  // A heartbeat answer and a live comment, as packets.
  static std::string heartbeat_answer(std::uint32_t number, int online);
  static std::string live_comment(const std::string& attributes, const std::string& text);

 private:
  FakeSite& site_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

}  // namespace mirawen::test

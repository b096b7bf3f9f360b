#pragma once
// The online monitor of one video page: a WebSocket connection to the site's broadcast service that
// reports, as events, how many people watch the page right now (ONLINE, with the whole heartbeat
// answer) and each bullet comment posted while it runs (DANMAKU, with the comment as a JSON map of
// the `Danmaku` fields). DISCONNECTED (an empty map) follows `disconnect`; ERROR (an empty text)
// follows a receive failure. Log lines go to the channel "VideoOnlineMonitor-<id>" on standard error.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/utils/async_event.hpp"
#include "vidkit/utils/danmaku.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::vidkit::video {

// Packet types of the broadcast protocol.
enum class Datapack : int {
  CLIENT_VERIFY = 7,     // the client's room request
  SERVER_VERIFY = 8,     // the server's answer to it
  CLIENT_HEARTBEAT = 2,
  SERVER_HEARTBEAT = 3,  // carries the online count
  DANMAKU = 1000,        // a live bullet comment
};

// The JSON map an event carries for a bullet comment: every field of the record by its name.
Json danmaku_to_json(const Danmaku& danmaku);

class VideoOnlineMonitor : public AsyncEvent {
 public:
  // The BV id or the aid must name a video (the video handle's rules). `debug` lowers the log
  // channel's level to DEBUG when this monitor gives the channel its output.
  explicit VideoOnlineMonitor(std::optional<std::string> bvid = std::nullopt,
                              std::optional<std::int64_t> aid = std::nullopt, int page_index = 0,
                              std::optional<Credential> credential = std::nullopt, bool debug = false);
  ~VideoOnlineMonitor() override;

  // Connects, sends the room request and receives until the connection closes or receiving fails
  // (reported as ERROR). A page index the video does not have: ArgsException("不存在该分 P。")
  // before the server information is fetched.
  awaitable<void> connect();
  // Dispatches DISCONNECTED, stops the heartbeat and closes the connection.
  awaitable<void> disconnect();

  Credential credential;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::vidkit::video

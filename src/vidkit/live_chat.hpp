#pragma once
// The client of a live room's chat server. `connect` resolves the room, fetches the chat token and
// host list, tries the hosts in the site's order, authenticates, keeps two heartbeats going (one in
// the WebSocket, one over HTTP) and republishes every server message as an event until the
// connection loop ends; `err_reason` and `get_status` then tell why.
//
// Handlers receive one value, the event as a map {room_display_id, room_real_id, type, data}:
// `type` is the name as dispatched (before upper-casing), `data` is null for
// VERIFICATION_SUCCESSFUL, the popularity count for VIEW and the whole server message for server
// events; every one of these is followed by ALL with the same map. TIMEOUT (30 s of silence after a
// WebSocket heartbeat) carries an empty map and no ALL. Server `cmd`s containing "RECALL_DANMU_MSG"
// or "DANMU_MSG" are dispatched as exactly that name.
//
// Log lines go to the channel "LiveDanmaku_<room_display_id>" on standard error; the chat token
// and the buvid of the authentication body never reach it.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/live.hpp"
#include "vidkit/live_danmaku.hpp"
#include "vidkit/utils/async_event.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mirawen::vidkit::live {

class LiveDanmaku : public AsyncEvent, public LiveDanmakuConstants {
 public:
  // `max_retry`: connection attempts per host; `retry_after`: seconds waited after a failed attempt
  // (and the first wait after an abnormal close); `max_retry_for_credential`: attempts to learn the
  // account's uid when the credential has SESSDATA but no DedeUserID. Makes no request.
  explicit LiveDanmaku(std::int64_t room_display_id, bool debug = false,
                       std::optional<Credential> credential = std::nullopt, int max_retry = 5,
                       double retry_after = 1, int max_retry_for_credential = 5);
  ~LiveDanmaku() override;

  // The room made by the last `connect`; null before the first.
  LiveRoom* get_live_room();
  int get_status() const;

  // Runs the connection loop in the caller's task and returns when it ends (a normal close,
  // `disconnect`, or every host and attempt used up); failures to resolve the room or to fetch the
  // chat configuration propagate. While connecting, connected or closing: LiveException.
  awaitable<void> connect();
  // Only while connected (else LiveException "尚未连接服务器"): stops both heartbeats and closes the
  // connection; the running `connect` then returns.
  awaitable<void> disconnect();

  std::int64_t room_display_id;
  bool debug;
  // The uid learnt for authentication is stored here as DedeUserID when it is a real one (not 0),
  // so later connections skip the look-up.
  Credential credential;
  int max_retry;
  double retry_after;
  int max_retry_for_credential;
  // Empty while nothing went wrong; else why the loop ended or restarted.
  std::string err_reason;

 private:
  struct State;
  struct Task;
  awaitable<void> run_loop();
  awaitable<void> send_verify_data(int ws_id);
  void handle_data(const std::string& message);
  void start_heartbeats();
  awaitable<void> heartbeat(std::shared_ptr<State> state, std::shared_ptr<Task> task);
  awaitable<void> heartbeat_web(std::shared_ptr<State> state, std::shared_ptr<Task> task);

  std::shared_ptr<State> state_;
};

}  // namespace mirawen::vidkit::live

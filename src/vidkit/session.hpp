#pragma once
// The logged-in account's messages: private-message sessions and their messages, the notice feeds
// (replies, likes, @-mentions, system notices, unread counts), sending a private message, and
// `Session`, a poller that hands each new private message to the handlers of its kind.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/text_write_key.hpp"
#include "vidkit/utils/async_event.hpp"
#include "vidkit/utils/picture.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace mirawen::vidkit::session {

enum class EventType {
  TEXT = 1,
  PICTURE = 2,
  WITHDRAW = 5,
  GROUPS_PICTURE = 6,
  SHARE_VIDEO = 7,
  NOTICE = 10,
  PUSHED_VIDEO = 11,
  WELCOME = 306,
};

// One received message: the site's message object with `content` decoded by `msg_type` (a text;
// a picture's members; a shared video's `bvid` and `aid`), plus `uid`, the account's own uid.
struct Event {
  explicit Event(Json data, std::int64_t self_uid);

  const Json& data() const { return *data_; }
  std::int64_t uid;

  std::string msg_key() const;
  std::int64_t sender_uid() const;
  int msg_type() const;
  // "{kind} {user} 信息 {content}({timestamp})".
  std::string str() const;

 private:
  std::shared_ptr<const Json> data_;
};

// The conversation's messages, newest first (`size` 30): those after `begin_seqno`, and with
// `end_seqno` only those before it (the next page back).
awaitable<Json> fetch_session_msgs(std::int64_t talker_id, Credential credential, int session_type = 1,
                                   std::optional<std::int64_t> begin_seqno = 0,
                                   std::optional<std::int64_t> end_seqno = std::nullopt);
// `begin_ts` in microseconds; by default the moment the area was first used in the process.
awaitable<Json> new_sessions(Credential credential, std::optional<std::int64_t> begin_ts = std::nullopt);
awaitable<Json> get_sessions(Credential credential, int session_type = 4);
awaitable<Json> get_session_detail(Credential credential, std::int64_t talker_id, int session_type = 1);
awaitable<Json> get_replies(Credential credential, std::optional<std::int64_t> last_reply_id = std::nullopt,
                            std::optional<std::int64_t> reply_time = std::nullopt);
awaitable<Json> get_likes(Credential credential, std::optional<std::int64_t> last_id = std::nullopt,
                          std::optional<std::int64_t> like_time = std::nullopt);
// `last_id` wins over `last_uid` as the `id` sent.
awaitable<Json> get_at(Credential credential, std::optional<std::int64_t> last_uid = std::nullopt,
                       std::optional<std::int64_t> at_time = std::nullopt,
                       std::optional<std::int64_t> last_id = std::nullopt);
awaitable<Json> get_unread_messages(Credential credential);
awaitable<Json> get_system_messages(Credential credential);
awaitable<Json> get_session_settings(Credential credential);

// A text (TEXT, WITHDRAW) or a picture (PICTURE, GROUPS_PICTURE; a local one is uploaded first).
using MessageContent = std::variant<std::string, Picture>;
awaitable<Json> send_msg(TextWriteKey, Credential credential, std::int64_t receiver_id, EventType msg_type,
                         MessageContent content);

// The poller. Handlers are registered per kind and receive the event's JSON (Event::data) as the
// first positional value.
class Session : public AsyncEvent {
 public:
  enum Status { CREATED = 0, POLLING = 1, CLOSING = 2, CLOSED = 3, ERROR = 4 };

  explicit Session(Credential credential, bool debug = false);
  ~Session() override;

  void on(EventType type, Handler handler);
  int get_status() const;

  // Reads the account and its sessions, then polls every 6 s (the first run at once, at most 3
  // runs at a time) on the caller's event loop, and returns.
  awaitable<void> run(bool exclude_self = true);
  // run, then waits until closed.
  awaitable<void> start(bool exclude_self = true);
  // Answers the sender of `event` (never the account itself).
  awaitable<void> reply(TextWriteKey, const Event& event, MessageContent content);
  void close();

  Credential credential;
  // What the poller's runs share (they may outlive the handle).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::vidkit::session

#pragma once
// Watch rooms: several users watching one episode of a series together. Every operation needs a
// logged-in credential (whose own buvid3 the site expects to match the account).

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::vidkit::watchroom {

enum class SeasonType { ANIME = 1, MOVIE = 2, DOCUMENTARY = 3, GUOCHUANG = 4, TV = 5, VARIETY = 7 };

enum class MessageType { PLAIN, EMOJI };
std::string_view message_type_value(MessageType type);  // "plain", "emoji"

struct MessageSegment {
  // Implicit from a text, so a Message can be written as a list of texts and segments.
  MessageSegment(std::string msg, bool is_emoji = false);
  MessageSegment(const char* msg) : MessageSegment(std::string(msg)) {}
  // "[" msg "]" for an emoji, else msg.
  std::string text() const;

  std::string msg;
  MessageType msg_type;
};

class Message {
 public:
  explicit Message(std::vector<MessageSegment> segments = {}) : msg_list(std::move(segments)) {}
  // The segments' text forms joined.
  std::string text() const;

  std::vector<MessageSegment> msg_list;
};
// New messages; the operands stay unchanged.
Message operator+(const Message& message, const MessageSegment& segment);
Message operator+(const Message& left, const Message& right);

class WatchRoom {
 public:
  // Requires SESSDATA, then bili_jct. A room made by create() in this process knows its ids.
  explicit WatchRoom(std::int64_t room_id, Credential credential = {});

  std::int64_t get_room_id() const { return room_id_; }
  void set_season_id(std::int64_t season_id) { season_id_ = season_id; }
  void set_episode_id(std::int64_t episode_id) { episode_id_ = episode_id; }
  // Kept ids; while one is absent or 0, one room look-up fills both.
  awaitable<std::int64_t> get_season_id();
  awaitable<std::int64_t> get_episode_id();

  awaitable<Json> get_info();
  awaitable<Json> open();
  awaitable<Json> close();
  // `status`: 1 playing, 0 paused, 2 ended; any other value is sent as 1. No `progress`: the
  // field is left out.
  awaitable<Json> progress(std::optional<std::int64_t> progress = std::nullopt, int status = 1);
  // Joins with an invitation token and keeps the reply's season and episode ids.
  awaitable<Json> join(std::string token = "");
  awaitable<Json> send(Message msg);
  awaitable<Json> kickout(std::int64_t uid);
  // The invitation token: the text after the last "&token=" of the room's share URL (the whole
  // URL without that marker).
  awaitable<std::string> share();

 private:
  awaitable<void> read_ids();
  awaitable<Json> write(const char* entry, Json form);

  std::int64_t room_id_;
  Credential credential_;
  std::optional<std::int64_t> season_id_;
  std::optional<std::int64_t> episode_id_;
};

// Creates a room; its ids are kept for the process, so its WatchRoom answers them without a request.
awaitable<WatchRoom> create(std::int64_t season_id, std::int64_t episode_id, bool is_open = false,
                            Credential credential = {});
// Is matched into a room.
awaitable<WatchRoom> match(std::int64_t season_id, SeasonType season_type = SeasonType::ANIME,
                           Credential credential = {});

}  // namespace mirawen::vidkit::watchroom

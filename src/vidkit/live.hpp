#pragma once
// Live rooms: one room's facts, streams, ranks, moderation, gifts and bullet comments, the
// streamer's own start and stop, and the calls about the logged-in account's live side. Each
// operation makes its credential checks, then one request per step from the endpoint table "live".
// The names live in their own namespace: `get_self_info` here is the live account's, not the user's.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/text_write_key.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mirawen::vidkit {
struct Danmaku;
}

namespace mirawen::vidkit::live {

// Stream quality (`qn`).
enum class ScreenResolution : int {
  FOUR_K = 20000,
  ORIGINAL = 10000,
  BLU_RAY_DOLBY = 401,
  BLU_RAY = 400,
  ULTRA_HD = 250,
  HD = 150,
  FLUENCY = 80
};

// A single choice is sent as its integer; DEFAULT as the comma-separated text of every choice.
enum class LiveProtocol { FLV = 0, HLS = 1, DEFAULT };
enum class LiveFormat { FLV = 0, TS = 1, FMP4 = 2, DEFAULT };
enum class LiveCodec { AVC = 0, HEVC = 1, DEFAULT };

Json live_value(LiveProtocol protocol);  // 0, 1 or "0,1"
Json live_value(LiveFormat format);      // 0, 1, 2 or "0,1,2"
Json live_value(LiveCodec codec);        // 0, 1 or "0,1"

// The checks named below are the operation's own, made before anything is sent (a streamer uid
// look-up included); the request pipeline adds the checks of the entry's flags on top (posting
// entries need SESSDATA and bili_jct).
class LiveRoom {
 public:
  // Makes no request.
  explicit LiveRoom(std::int64_t room_display_id, Credential credential = {});

  // Fetches the room's play info and keeps its `uid` (the streamer) and `room_id` (the real room
  // id); a reply without them raises.
  awaitable<Json> get_room_play_info();
  // The kept ids; the first use fetches the play info once.
  awaitable<std::int64_t> get_room_id();
  awaitable<std::int64_t> get_ruid();
  // The chat token and host list of the real room.
  awaitable<Json> get_danmu_info();
  awaitable<Json> get_room_info();
  awaitable<Json> get_emoticons();

  awaitable<Json> get_room_play_url(ScreenResolution screen_resolution = ScreenResolution::ORIGINAL);
  awaitable<Json> get_room_play_info_v2(LiveProtocol live_protocol = LiveProtocol::DEFAULT,
                                        LiveFormat live_format = LiveFormat::DEFAULT,
                                        LiveCodec live_codec = LiveCodec::DEFAULT,
                                        ScreenResolution live_qn = ScreenResolution::ORIGINAL);

  // `area_id`: a sub-area id.
  awaitable<Json> start(std::int64_t area_id);
  awaitable<Json> stop();

  // Requires SESSDATA. `target_id` and `roomId` are sent only when given and not 0.
  awaitable<Json> get_fan_model(int page_num = 1, std::optional<std::int64_t> target_id = std::nullopt,
                                std::optional<std::int64_t> roomId = std::nullopt);
  // Requires SESSDATA.
  awaitable<Json> get_user_info_in_room();
  // Requires SESSDATA.
  awaitable<Json> get_popular_ticket_num();
  // Requires SESSDATA, then bili_jct.
  awaitable<Json> send_popular_ticket();

  awaitable<Json> get_dahanghai(int page = 1);
  awaitable<Json> get_gaonengbang(int page = 1);
  awaitable<Json> get_seven_rank();
  awaitable<Json> get_fans_medal_rank();
  awaitable<Json> get_black_list(int page = 1);

  // Requires SESSDATA. `hour`: -1 for ever, 0 until the current broadcast ends.
  awaitable<Json> ban_user(std::int64_t uid, int hour = -1);
  // Requires SESSDATA.
  awaitable<Json> unban_user(std::int64_t uid);
  // Requires SESSDATA, then bili_jct.
  awaitable<Json> sign_up_dahanghai(std::int64_t task_id = 1447);
  // Requires SESSDATA.
  awaitable<Json> receive_reward(int receive_type = 2);
  // Requires SESSDATA.
  awaitable<Json> get_general_info(std::int64_t act_id = 100061);
  // Requires SESSDATA. The announcement goes as given; the site takes at most 60 characters.
  awaitable<Json> update_news(std::string content);

  // Each requires SESSDATA, then bili_jct.
  awaitable<Json> send_gift_from_bag(std::int64_t uid, std::int64_t bag_id, std::int64_t gift_id, int gift_num,
                                     std::int64_t storm_beat_id = 0, std::int64_t price = 0);
  awaitable<Json> send_gift_gold(std::int64_t uid, std::int64_t gift_id, int gift_num, std::int64_t price,
                                 std::int64_t storm_beat_id = 0);
  awaitable<Json> send_gift_silver(std::int64_t uid, std::int64_t gift_id, int gift_num, std::int64_t price,
                                   std::int64_t storm_beat_id = 0);

  // Each requires SESSDATA. Without `room_id` the play info is fetched afresh for its `room_id`.
  // The colour goes as the integer its hexadecimal text denotes; a colour that is not hexadecimal
  // raises ArgsException before anything is sent. `reply_mid` is sent only when given and not 0.
  awaitable<Json> send_danmaku(TextWriteKey, const Danmaku& danmaku,
                               std::optional<std::int64_t> room_id = std::nullopt,
                               std::optional<std::int64_t> reply_mid = std::nullopt);
  // The emoticon's code is the comment's text.
  awaitable<Json> send_emoticon(TextWriteKey, const Danmaku& emoticon,
                                std::optional<std::int64_t> room_id = std::nullopt);

  // The room's area is read first (one room-info request), then its gift list.
  awaitable<Json> get_gift_common();
  // `tab_id`: 2 privilege gifts, 3 custom gifts. The site has withdrawn this list: get_gift_config
  // replaces it.
  awaitable<Json> get_gift_special(int tab_id);

  std::int64_t room_display_id;
  Credential credential;

 private:
  awaitable<std::int64_t> ruid();
  // The gold and silver gifts differ only in their entry, coin type and the form of `bag_id`.
  awaitable<Json> send_gift_for_coins(const char* entry, const char* coin_type, Json bag_id, std::int64_t uid,
                                      std::int64_t gift_id, int gift_num, std::int64_t price,
                                      std::int64_t storm_beat_id);
  // The play info's `room_id`, fetched afresh (the bullet-comment sends do not use the cache).
  awaitable<std::int64_t> fresh_room_id();
  awaitable<Json> area_ids();

  std::optional<std::int64_t> ruid_;
  std::optional<std::int64_t> room_real_id_;
};

// The logged-in account's live side; each requires SESSDATA.
awaitable<Json> get_self_info(Credential credential);  // its `uid` is the account's uid
awaitable<Json> get_self_live_info(Credential credential);
awaitable<Json> get_self_dahanghai_info(int page = 1, int page_size = 10, Credential credential = {});
awaitable<Json> get_self_bag(Credential credential);
awaitable<Json> get_live_followers_info(bool need_recommend = true, Credential credential = {});
awaitable<Json> get_unlive_followers_info(int page = 1, int page_size = 30, Credential credential = {});
// `start_time` in Unix seconds; the reply holds the reservation id a dynamic post can attach.
awaitable<Json> create_live_reserve(std::string title, std::int64_t start_time, Credential credential);
awaitable<Json> get_self_live_watching_history(Credential credential);

// Without account. Ids not given are sent as empty values.
awaitable<Json> get_gift_config(std::optional<std::int64_t> room_id = std::nullopt,
                                std::optional<std::int64_t> area_id = std::nullopt,
                                std::optional<std::int64_t> area_parent_id = std::nullopt);
// The main areas, each with its sub-areas under `list`.
awaitable<Json> get_area_info();

}  // namespace mirawen::vidkit::live

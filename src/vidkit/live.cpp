/*
 * Sends requests about live rooms, gifts and the signed-in user's live data, and returns each
 * reply as Json. Requests built here go through `call`, which adds the table name and hands entry,
 * params, form data and credential to `call_entry`. A `LiveRoom` starts from its display id;
 * `get_room_play_info` fetches the streamer's id and the real room id and stores both. `ruid` and
 * `get_room_id` reuse the stored ids, while `fresh_room_id` asks again. Methods that need an id
 * before their main request may therefore send two requests, so those that demand a credential
 * check it first.
 */
#include "vidkit/live.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/danmaku.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <utility>

namespace mirawen::vidkit::live {
namespace {

constexpr const char* kTable = "live";
using Check = CredentialCheck;

// Params, data and credential are taken by value so the coroutine frame owns them across
// suspension. `entry` is only a pointer and must outlive the call; the callers here pass string
// literals. `params` goes in the first Json slot and `data` in the second, with nullptr for the
// one not used.
awaitable<Json> call(const char* entry, Json params, Json data, Credential credential, Check check = Check::none) {
  co_return co_await call_entry(kTable, entry, std::move(params), std::move(data), std::move(credential), check);
}

// The comment's colour: hexadecimal text without prefix, sent as the integer it denotes.
std::int64_t color_value(const std::string& color) {
  // With base 16, "ffffff" gives 16777215. There is no upper limit at six digits: "1000000" passes
  // as 16777216, and only a value too large for 64 signed bits sets `ec`.
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(color.data(), color.data() + color.size(), value, 16);
  // from_chars stops at the first character it can't use, so comparing `end` with the end of the
  // text refuses a partial match: "0xff" would otherwise parse as 0 and stop at the x. "#ffffff"
  // fails at once through `ec`, and "-1" parses but is refused as negative.
  if (color.empty() || ec != std::errc() || end != color.data() + color.size() || value < 0) {
    throw ArgsException("弹幕颜色不是十六进制：" + color);
  }
  return value;
}

}  // namespace

// The JSON type depends on the choice: DEFAULT becomes the text "0,1", a list of values, while
// another protocol becomes a single integer, the enumerator's own number. `Json("0,1")` builds a
// string and does not parse it.
Json live_value(LiveProtocol protocol) {
  return protocol == LiveProtocol::DEFAULT ? Json("0,1") : Json(static_cast<int>(protocol));
}

// Same scheme as for the protocol, but the default list has three values, so the overloads can't
// share one default text.
Json live_value(LiveFormat format) {
  return format == LiveFormat::DEFAULT ? Json("0,1,2") : Json(static_cast<int>(format));
}

Json live_value(LiveCodec codec) { return codec == LiveCodec::DEFAULT ? Json("0,1") : Json(static_cast<int>(codec)); }

// No request is sent here; the ids are fetched when a method first needs them.
LiveRoom::LiveRoom(std::int64_t room_display_id_, Credential credential_)
    : room_display_id(room_display_id_), credential(std::move(credential_)) {}

// Sends a request on every call, even when the ids are already stored, and overwrites both of
// them. That makes it the one place that fills the caches, and `fresh_room_id` relies on it never
// answering from them.
awaitable<Json> LiveRoom::get_room_play_info() {
  // The member credential is copied into `call`, not moved, because later calls on the same room
  // need it again.
  Json reply = co_await call("info.room_play_info", {{"room_id", room_display_id}}, nullptr, credential);
  // Both ids are read before either is kept, so a reply without one leaves the caches as they were.
  const auto uid = reply.at("uid").get<std::int64_t>();
  // `at` throws when the key is missing and `get` throws when the value isn't a number, so a reply
  // that gets past this line has supplied both ids.
  const auto room_id = reply.at("room_id").get<std::int64_t>();
  ruid_ = uid;
  room_real_id_ = room_id;
  co_return reply;
}

awaitable<std::int64_t> LiveRoom::get_room_id() {
  // When the await returns normally the id has been stored, so the dereference below it is valid;
  // a failed request or reply leaves by exception instead. The test is for presence, so a stored 0
  // counts as known.
  if (!room_real_id_) co_await get_room_play_info();
  co_return *room_real_id_;
}

awaitable<std::int64_t> LiveRoom::get_ruid() { co_return co_await ruid(); }

// Streamer id, fetched once and then reused. Since one reply fills both caches, a call to
// `get_room_id` beforehand makes this one free of requests, and the reverse holds too.
awaitable<std::int64_t> LiveRoom::ruid() {
  if (!ruid_) co_await get_room_play_info();
  co_return *ruid_;
}

// Goes round the stored id on purpose and reads it from the new reply. The caches are refreshed as
// a side effect.
awaitable<std::int64_t> LiveRoom::fresh_room_id() {
  const Json info = co_await get_room_play_info();
  co_return info.at("room_id").get<std::int64_t>();
}

awaitable<Json> LiveRoom::get_danmu_info() {
  // This request takes the real room id, not `room_display_id` as most others here do. The first
  // call on a room may thus send two requests, later ones just one.
  const std::int64_t real_id = co_await get_room_id();
  co_return co_await call("info.danmu_info", {{"id", real_id}, {"type", 0}, {"web_location", "444.8"}}, nullptr,
                          credential);
}

awaitable<Json> LiveRoom::get_room_info() {
  co_return co_await call("info.room_info", {{"room_id", room_display_id}}, nullptr, credential);
}

awaitable<Json> LiveRoom::get_emoticons() {
  co_return co_await call("info.emoticons", {{"platform", "pc"}, {"room_id", room_display_id}}, nullptr, credential);
}

awaitable<Json> LiveRoom::get_room_play_url(ScreenResolution screen_resolution) {
  co_return co_await call("info.room_play_url",
                          {{"cid", room_display_id},
                           {"platform", "web"},
                           {"qn", static_cast<int>(screen_resolution)},
                           {"https_url_req", "1"},
                           {"ptype", "16"}},
                          nullptr, credential);
}

// With all three choices at DEFAULT the query carries protocol "0,1", format "0,1,2" and codec
// "0,1". `qn` has no such list form and is sent as the enumerator's number.
awaitable<Json> LiveRoom::get_room_play_info_v2(LiveProtocol live_protocol, LiveFormat live_format,
                                                LiveCodec live_codec, ScreenResolution live_qn) {
  co_return co_await call("info.room_play_info_v2",
                          {{"room_id", room_display_id},
                           {"platform", "web"},
                           {"ptype", "16"},
                           {"protocol", live_value(live_protocol)},
                           {"format", live_value(live_format)},
                           {"codec", live_value(live_codec)},
                           {"qn", static_cast<int>(live_qn)}},
                          nullptr, credential);
}

awaitable<Json> LiveRoom::start(std::int64_t area_id) {
  // The same token fills both form fields. If the credential has no `bili_jct`, the fields are
  // still present, holding empty text.
  const std::string csrf = credential.bili_jct.value_or("");
  co_return co_await call("info.start", nullptr,
                          {{"area_v2", area_id},
                           {"room_id", room_display_id},
                           {"platform", "pc_link"},
                           {"csrf", csrf},
                           {"csrf_token", csrf}},
                          credential);
}

awaitable<Json> LiveRoom::stop() {
  co_return co_await call("info.stop", nullptr, {{"room_id", room_display_id}, {"platform", "pc_link"}}, credential);
}

awaitable<Json> LiveRoom::get_fan_model(int page_num, std::optional<std::int64_t> target_id,
                                        std::optional<std::int64_t> roomId) {
  Json params = {{"pageSize", 10}, {"page", page_num}};
  // An absent id and an id of 0 are treated alike: the key is left out instead of being sent as 0.
  // With neither id given, the query holds just `pageSize` and `page`.
  if (roomId.value_or(0) != 0) params["roomId"] = *roomId;
  if (target_id.value_or(0) != 0) params["target_id"] = *target_id;
  co_return co_await call("info.live_info", std::move(params), nullptr, credential, Check::sessdata);
}

awaitable<Json> LiveRoom::get_user_info_in_room() {
  co_return co_await call("info.user_info_in_room", {{"room_id", room_display_id}}, nullptr, credential,
                          Check::sessdata);
}

awaitable<Json> LiveRoom::get_popular_ticket_num() {
  // Checked here and not through the last argument of `call`, because `ruid` may send a request of
  // its own first. Left to `call`, the check would come only after that request. The other methods
  // that check before `ruid` follow the same order.
  check_credential(credential, Check::sessdata);
  const std::int64_t uid = co_await ruid();
  // The site's key is spelt "surce".
  co_return co_await call("info.popular_ticket", {{"ruid", uid}, {"surce", 0}}, nullptr, credential);
}

awaitable<Json> LiveRoom::send_popular_ticket() {
  check_credential(credential, Check::sessdata_then_bili_jct);
  const std::int64_t uid = co_await ruid();
  co_return co_await call("operate.send_popular_ticket", {{"ruid", uid}, {"visit_id", ""}}, nullptr, credential);
}

awaitable<Json> LiveRoom::get_dahanghai(int page) {
  const std::int64_t uid = co_await ruid();
  co_return co_await call("info.dahanghai",
                          {{"roomid", room_display_id}, {"ruid", uid}, {"page_size", 30}, {"page", page}}, nullptr,
                          credential);
}

awaitable<Json> LiveRoom::get_gaonengbang(int page) {
  const std::int64_t uid = co_await ruid();
  co_return co_await call("info.gaonengbang",
                          {{"roomId", room_display_id}, {"ruid", uid}, {"pageSize", 50}, {"page", page}}, nullptr,
                          credential);
}

awaitable<Json> LiveRoom::get_seven_rank() {
  const std::int64_t uid = co_await ruid();
  co_return co_await call("info.seven_rank", {{"roomid", room_display_id}, {"ruid", uid}}, nullptr, credential);
}

awaitable<Json> LiveRoom::get_fans_medal_rank() {
  const std::int64_t uid = co_await ruid();
  co_return co_await call("info.fans_medal_rank", {{"roomid", room_display_id}, {"ruid", uid}}, nullptr, credential);
}

awaitable<Json> LiveRoom::get_black_list(int page) {
  co_return co_await call("info.black_list", nullptr, {{"room_id", room_display_id}, {"ps", page}}, credential);
}

// No streamer id has to be looked up, so the credential check can be left to `call_entry`.
awaitable<Json> LiveRoom::ban_user(std::int64_t uid, int hour) {
  co_return co_await call(
      "operate.add_block", nullptr,
      {{"room_id", room_display_id}, {"tuid", uid}, {"mobile_app", "web"}, {"hour", hour}, {"visit_id", ""}},
      credential, Check::sessdata);
}

awaitable<Json> LiveRoom::unban_user(std::int64_t uid) {
  co_return co_await call("operate.del_block", nullptr, {{"roomid", room_display_id}, {"id", uid}, {"visit_id", ""}},
                          credential, Check::sessdata);
}

awaitable<Json> LiveRoom::sign_up_dahanghai(std::int64_t task_id) {
  check_credential(credential, Check::sessdata_then_bili_jct);
  const std::int64_t uid = co_await ruid();
  co_return co_await call("operate.sign_up_dahanghai", nullptr, {{"task_id", task_id}, {"uid", uid}}, credential);
}

awaitable<Json> LiveRoom::receive_reward(int receive_type) {
  check_credential(credential, Check::sessdata);
  const std::int64_t uid = co_await ruid();
  co_return co_await call("operate.receive_reward", nullptr, {{"ruid", uid}, {"receive_type", receive_type}},
                          credential);
}

awaitable<Json> LiveRoom::get_general_info(std::int64_t act_id) {
  check_credential(credential, Check::sessdata);
  const std::int64_t uid = co_await ruid();
  co_return co_await call("info.general_info", {{"actId", act_id}, {"roomId", room_display_id}, {"uid", uid}},
                          nullptr, credential);
}

awaitable<Json> LiveRoom::update_news(std::string content) {
  check_credential(credential, Check::sessdata);
  const std::int64_t uid = co_await ruid();
  co_return co_await call("info.update_news", nullptr,
                          {{"room_id", room_display_id}, {"uid", uid}, {"content", std::move(content)}}, credential);
}

// `uid` comes from the caller and `ruid` from the room, so the two must not be swapped. `biz_id`
// takes the display id, not the stored real id.
awaitable<Json> LiveRoom::send_gift_from_bag(std::int64_t uid, std::int64_t bag_id, std::int64_t gift_id, int gift_num,
                                             std::int64_t storm_beat_id, std::int64_t price) {
  check_credential(credential, Check::sessdata_then_bili_jct);
  const std::int64_t streamer = co_await ruid();
  co_return co_await call("operate.send_gift_from_bag", nullptr,
                          {{"uid", uid},
                           {"bag_id", bag_id},
                           {"gift_id", gift_id},
                           {"gift_num", gift_num},
                           {"platform", "pc"},
                           {"send_ruid", 0},
                           {"storm_beat_id", storm_beat_id},
                           {"price", price},
                           {"biz_code", "live"},
                           {"biz_id", room_display_id},
                           {"ruid", streamer}},
                          credential);
}

awaitable<Json> LiveRoom::send_gift_gold(std::int64_t uid, std::int64_t gift_id, int gift_num, std::int64_t price,
                                         std::int64_t storm_beat_id) {
  // `bag_id` is a text here, the integer 0 in the silver form.
  return send_gift_for_coins("operate.send_gift_gold", "gold", "0", uid, gift_id, gift_num, price, storm_beat_id);
}

awaitable<Json> LiveRoom::send_gift_silver(std::int64_t uid, std::int64_t gift_id, int gift_num, std::int64_t price,
                                           std::int64_t storm_beat_id) {
  return send_gift_for_coins("operate.send_gift_silver", "silver", 0, uid, gift_id, gift_num, price, storm_beat_id);
}

// Shared body of the gold and silver forms, which differ in entry, `coin_type` and the JSON type
// of `bag_id`. Both wrappers return this awaitable without being coroutines themselves, so their
// arguments are gone by the time it finishes: `bag_id` is held by value, and the two pointers must
// refer to literals.
awaitable<Json> LiveRoom::send_gift_for_coins(const char* entry, const char* coin_type, Json bag_id,
                                              std::int64_t uid, std::int64_t gift_id, int gift_num,
                                              std::int64_t price, std::int64_t storm_beat_id) {
  check_credential(credential, Check::sessdata_then_bili_jct);
  const std::int64_t streamer = co_await ruid();
  co_return co_await call(entry, nullptr,
                          {{"uid", uid},
                           {"gift_id", gift_id},
                           {"gift_num", gift_num},
                           {"price", price},
                           {"ruid", streamer},
                           {"biz_code", "live"},
                           {"biz_id", room_display_id},
                           {"platform", "pc"},
                           {"storm_beat_id", storm_beat_id},
                           {"send_ruid", 0},
                           {"coin_type", coin_type},
                           {"bag_id", bag_id},
                           {"rnd", danmaku_now()},
                           {"visit_id", ""}},
                          credential);
}

// `danmaku` is held by reference and read again after the room lookup may have suspended, so the
// caller must keep it alive until the awaitable completes. A caller also has to supply a
// `TextWriteKey`, whose value is not used.
awaitable<Json> LiveRoom::send_danmaku(TextWriteKey, const Danmaku& danmaku, std::optional<std::int64_t> room_id,
                                       std::optional<std::int64_t> reply_mid) {
  check_credential(credential, Check::sessdata);
  // Converted before the room lookup, so a bad colour throws without any request having been sent.
  const std::int64_t color = color_value(danmaku.color);
  // The lookup runs only if no id was passed, and then on every message, since it doesn't use the
  // stored id. A passed 0 is sent as given, unlike `reply_mid` below, where 0 means no reply.
  const std::int64_t roomid = room_id ? *room_id : co_await fresh_room_id();
  Json form = {{"mode", danmaku.mode},   {"msg", danmaku.text},     {"roomid", roomid},
               {"bubble", 0},            {"rnd", danmaku_now()},    {"color", color},
               {"fontsize", danmaku.font_size}};
  if (reply_mid.value_or(0) != 0) form["reply_mid"] = *reply_mid;
  co_return co_await call("operate.send_danmaku", nullptr, std::move(form), credential);
}

// Follows the order of `send_danmaku` and has the same lifetime rule for its reference argument.
// The form differs by `dm_type` and `emoticonOptions`, and there is no reply target.
awaitable<Json> LiveRoom::send_emoticon(TextWriteKey, const Danmaku& emoticon, std::optional<std::int64_t> room_id) {
  check_credential(credential, Check::sessdata);
  const std::int64_t color = color_value(emoticon.color);
  const std::int64_t roomid = room_id ? *room_id : co_await fresh_room_id();
  co_return co_await call("operate.send_emoticon", nullptr,
                          {{"mode", emoticon.mode},
                           {"msg", emoticon.text},
                           {"roomid", roomid},
                           {"bubble", 0},
                           {"dm_type", 1},
                           {"rnd", danmaku_now()},
                           {"color", color},
                           {"fontsize", emoticon.font_size},
                           {"emoticonOptions", "[object Object]"}},
                          credential);
}

// Requests the room info each time and keeps nothing, so both gift lists below cost two requests
// per call. The reply's `parent_area_id` is renamed to `area_parent_id`, the key those requests
// use. A missing field throws from `at`.
awaitable<Json> LiveRoom::area_ids() {
  const Json info = co_await get_room_info();
  const Json& room = info.at("room_info");
  co_return Json{{"area_id", room.at("area_id")}, {"area_parent_id", room.at("parent_area_id")}};
}

awaitable<Json> LiveRoom::get_gift_common() {
  // `ids` is const, and the const `operator[]` of the JSON library requires the key to exist. That
  // holds because `area_ids` either returns both keys or throws.
  const Json ids = co_await area_ids();
  co_return co_await call("info.gift_common",
                          {{"room_id", room_display_id},
                           {"area_id", ids["area_id"]},
                           {"area_parent_id", ids["area_parent_id"]},
                           {"platform", "pc"},
                           {"source", "live"}},
                          nullptr, credential);
}

awaitable<Json> LiveRoom::get_gift_special(int tab_id) {
  const Json ids = co_await area_ids();
  co_return co_await call("info.gift_special",
                          {{"tab_id", tab_id},
                           {"area_id", ids["area_id"]},
                           {"area_parent_id", ids["area_parent_id"]},
                           {"room_id", room_display_id},
                           {"source", "live"},
                           {"platform", "pc"},
                           {"build", 1}},
                          nullptr, credential);
}

// The functions from here on are not tied to a room. They own the credential they receive and can
// move it into `call` instead of copying it.
awaitable<Json> get_self_info(Credential credential) {
  co_return co_await call("info.user_info", nullptr, nullptr, std::move(credential), Check::sessdata);
}

awaitable<Json> get_self_live_info(Credential credential) {
  co_return co_await call("info.live_info", nullptr, nullptr, std::move(credential), Check::sessdata);
}

awaitable<Json> get_self_dahanghai_info(int page, int page_size, Credential credential) {
  co_return co_await call("info.user_guards", {{"page", page}, {"page_size", page_size}}, nullptr,
                          std::move(credential), Check::sessdata);
}

awaitable<Json> get_self_bag(Credential credential) {
  co_return co_await call("info.bag_list", nullptr, nullptr, std::move(credential), Check::sessdata);
}

awaitable<Json> get_live_followers_info(bool need_recommend, Credential credential) {
  // The flag is sent as the number 1 or 0; passing the bool directly would make it a JSON true or
  // false.
  co_return co_await call("info.followers_live_info", {{"need_recommend", need_recommend ? 1 : 0}, {"filterRule", 0}},
                          nullptr, std::move(credential), Check::sessdata);
}

awaitable<Json> get_unlive_followers_info(int page, int page_size, Credential credential) {
  co_return co_await call("info.followers_unlive_info", {{"page", page}, {"pagesize", page_size}}, nullptr,
                          std::move(credential), Check::sessdata);
}

awaitable<Json> create_live_reserve(std::string title, std::int64_t start_time, Credential credential) {
  co_return co_await call("operate.create_reserve", nullptr,
                          {{"title", std::move(title)}, {"type", 2}, {"live_plan_start_time", start_time}, {"from", 1}},
                          std::move(credential), Check::sessdata);
}

awaitable<Json> get_self_live_watching_history(Credential credential) {
  co_return co_await call("info.live_history", nullptr, nullptr, std::move(credential), Check::sessdata);
}

awaitable<Json> get_gift_config(std::optional<std::int64_t> room_id, std::optional<std::int64_t> area_id,
                                std::optional<std::int64_t> area_parent_id) {
  // An absent id is sent as empty text, so the three keys are always in the query, in contrast to
  // `get_fan_model`, which drops them. An id of 0 counts as given and is sent as 0.
  const auto or_empty = [](const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(""); };
  co_return co_await call("info.gift_config",
                          {{"platform", "pc"},
                           {"source", "live"},
                           {"room_id", or_empty(room_id)},
                           {"area_id", or_empty(area_id)},
                           {"area_parent_id", or_empty(area_parent_id)}},
                          nullptr, {});
}

// Like `get_gift_config`, this takes no credential from the caller and passes a
// default-constructed one.
awaitable<Json> get_area_info() { co_return co_await call("info.area_info", nullptr, nullptr, {}); }

}  // namespace mirawen::vidkit::live

/*
 * Wraps the watch-room API: finding or creating a room, controlling playback, sending messages and
 * sharing an invitation. The operations that change something go through one helper that leaves
 * the csrf field to the caller's own form, while get_info uses the ordinary request path. A
 * WatchRoom keeps the season and episode ids it learns from the process-wide cache, a setter, a
 * join reply or a room look-up. create() fills that cache before it builds the handle, since the
 * constructor is what reads it.
 */
#include "vidkit/watchroom.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace mirawen::vidkit::watchroom {
namespace {

// Room id -> (season id, episode id) of the rooms this process created; only grows.
std::mutex g_cache_mutex;
// Written by create() and read by the WatchRoom constructor, both while holding g_cache_mutex.
std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> g_watch_room_bangumi_cache;

// An absent bili_jct becomes an empty field instead of an exception.
std::string csrf_of(const Credential& credential) { return credential.bili_jct.value_or(""); }

// The operations carry their own csrf field, so the pipeline adds none and checks no bili_jct.
awaitable<Json> send_own_csrf(const char* entry, Json params, Json data, Credential credential) {
  Api api = entry_api("watchroom", entry, std::move(credential));
  // This has to be set before result(), which runs the request with the options the Api object
  // holds by then.
  api.no_csrf = true;
  api.update_params(std::move(params)).update_data(std::move(data));
  co_return co_await api.result();
}

}  // namespace

std::string_view message_type_value(MessageType type) { return type == MessageType::EMOJI ? "emoji" : "plain"; }

MessageSegment::MessageSegment(std::string msg_, bool is_emoji)
    : msg(std::move(msg_)), msg_type(is_emoji ? MessageType::EMOJI : MessageType::PLAIN) {}

// An emoji segment with msg "smile" gives "[smile]"; a plain one gives "smile".
std::string MessageSegment::text() const { return msg_type == MessageType::EMOJI ? "[" + msg + "]" : msg; }

std::string Message::text() const {
  std::string out;
  for (const auto& segment : msg_list) out += segment.text();
  return out;
}

// A bare text can stand on the right: it converts to a MessageSegment implicitly, while Message's
// constructor is explicit, so the two overloads do not compete.
Message operator+(const Message& message, const MessageSegment& segment) {
  Message out = message;
  out.msg_list.push_back(segment);
  return out;
}

Message operator+(const Message& left, const Message& right) {
  Message out = left;
  // The range comes from `right`, never from `out`, so adding a message to itself works too.
  out.msg_list.insert(out.msg_list.end(), right.msg_list.begin(), right.msg_list.end());
  return out;
}

WatchRoom::WatchRoom(std::int64_t room_id, Credential credential) : room_id_(room_id), credential_(std::move(credential)) {
  // The member is checked because the parameter has already been moved from.
  check_credential(credential_, CredentialCheck::sessdata_then_bili_jct);
  std::lock_guard lock(g_cache_mutex);
  if (auto it = g_watch_room_bangumi_cache.find(room_id_); it != g_watch_room_bangumi_cache.end()) {
    season_id_ = it->second.first;
    episode_id_ = it->second.second;
  }
}

// Both ids are overwritten, so a value given through set_season_id is replaced when only the
// episode id was unknown, and the other way round.
awaitable<void> WatchRoom::read_ids() {
  const Json info = co_await get_info();
  season_id_ = info.at("status").at("season_id").get<std::int64_t>();
  episode_id_ = info.at("status").at("episode_id").get<std::int64_t>();
}

awaitable<std::int64_t> WatchRoom::get_season_id() {
  // 0 counts as unknown. If the site itself answers 0, that 0 is returned and the next call asks
  // again.
  if (season_id_.value_or(0) == 0) co_await read_ids();
  co_return *season_id_;
}

awaitable<std::int64_t> WatchRoom::get_episode_id() {
  if (episode_id_.value_or(0) == 0) co_await read_ids();
  co_return *episode_id_;
}

awaitable<Json> WatchRoom::get_info() {
  co_return co_await call_entry("watchroom", "info.info", {{"room_id", room_id_}, {"platform", "web"}}, nullptr,
                                credential_);
}

awaitable<Json> WatchRoom::write(const char* entry, Json form) {
  co_return co_await send_own_csrf(entry, nullptr, std::move(form), credential_);
}

awaitable<Json> WatchRoom::open() {
  // Opening and closing use the same API entry; only `is_open` (1 or 0) tells them apart.
  co_return co_await write("operate.open",
                           {{"room_id", room_id_}, {"is_open", 1}, {"csrf", csrf_of(credential_)}, {"platform", "web"}});
}

awaitable<Json> WatchRoom::close() {
  co_return co_await write("operate.open",
                           {{"room_id", room_id_}, {"is_open", 0}, {"csrf", csrf_of(credential_)}, {"platform", "web"}});
}

awaitable<Json> WatchRoom::progress(std::optional<std::int64_t> position, int status) {
  Json form = {{"room_id", room_id_}};
  // Position 0 is a real value and is sent; only an absent position omits the field.
  if (position) form["progress"] = *position;
  form["status"] = status == 0 || status == 2 ? status : 1;
  form["csrf"] = csrf_of(credential_);
  form["platform"] = "web";
  co_return co_await write("operate.progress", std::move(form));
}

awaitable<Json> WatchRoom::join(std::string token) {
  Json reply = co_await write(
      "operate.join", {{"room_id", room_id_}, {"token", token}, {"csrf", csrf_of(credential_)}, {"platform", "web"}});
  // These replace ids kept earlier, so a later share() works with the joined room's ids and needs
  // no look-up unless one is 0.
  season_id_ = reply.at("season_id").get<std::int64_t>();
  episode_id_ = reply.at("episode_id").get<std::int64_t>();
  co_return reply;
}

awaitable<Json> WatchRoom::send(Message msg) {
  // A compact JSON object, so quotation marks and backslashes in the text stay valid JSON.
  const std::string content = Json{{"text", msg.text()}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Whole seconds are scaled to milliseconds below, so 1700000000 becomes 1700000000000 and the
  // last three digits are always 000.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  co_return co_await write("operate.send", {{"room_id", room_id_},
                                            {"content_type", 0},
                                            {"content", content},
                                            {"req_id", now.count() * 1000},
                                            {"platform", "web"},
                                            {"csrf", csrf_of(credential_)}});
}

awaitable<Json> WatchRoom::kickout(std::int64_t uid) {
  co_return co_await write("operate.kickout",
                           {{"room_id", room_id_}, {"mid", uid}, {"csrf", csrf_of(credential_)}, {"platform", "web"}});
}

awaitable<std::string> WatchRoom::share() {
  // When the season id is unknown, its look-up fills the episode id as well, so the next line
  // normally needs no second request.
  const std::int64_t season_id = co_await get_season_id();
  const std::int64_t episode_id = co_await get_episode_id();
  // Unlike the other operations, this one sends its fields, csrf included, as query parameters and
  // has no body.
  const Json reply = co_await send_own_csrf("info.season",
                                            {{"room_id", room_id_},
                                             {"season_id", season_id},
                                             {"ep_id", episode_id},
                                             {"csrf", csrf_of(credential_)},
                                             {"platform", "web"}},
                                            nullptr, credential_);
  const std::string url = reply.at("room_info").at("share_url").get<std::string>();
  static constexpr std::string_view kMarker = "&token=";
  const auto pos = url.rfind(kMarker);
  // Text ending in "&token=abc" gives "abc". The npos case needs its own branch: adding the
  // marker's length of 7 would wrap round to 6 and cut the URL at an unrelated place.
  co_return pos == std::string::npos ? url : url.substr(pos + kMarker.size());
}

awaitable<WatchRoom> create(std::int64_t season_id, std::int64_t episode_id, bool is_open, Credential credential) {
  const Json reply = co_await send_own_csrf("operate.create", nullptr,
                                            {{"season_id", season_id},
                                             {"episode_id", episode_id},
                                             {"is_open", is_open ? 1 : 0},
                                             {"csrf", csrf_of(credential)},
                                             {"platform", "web"}},
                                            credential);
  const auto room_id = reply.at("room_id").get<std::int64_t>();
  {
    // The block must end before the WatchRoom is built: its constructor locks the same
    // non-recursive mutex and would otherwise deadlock. The entry must also be stored by then, or
    // the new handle would start without its ids.
    std::lock_guard lock(g_cache_mutex);
    g_watch_room_bangumi_cache[room_id] = {season_id, episode_id};
  }
  co_return WatchRoom(room_id, std::move(credential));
}

awaitable<WatchRoom> match(std::int64_t season_id, SeasonType season_type, Credential credential) {
  const Json reply = co_await send_own_csrf("operate.match", nullptr,
                                            {{"season_id", season_id},
                                             {"season_type", static_cast<int>(season_type)},
                                             {"csrf", csrf_of(credential)},
                                             {"platform", "web"}},
                                            credential);
  // Nothing is cached for a matched room, so its id getters start with a look-up unless create()
  // stored that room earlier.
  co_return WatchRoom(reply.at("room_id").get<std::int64_t>(), std::move(credential));
}

}  // namespace mirawen::vidkit::watchroom

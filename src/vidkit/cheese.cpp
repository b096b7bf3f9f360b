/*
 * Fetches course data and runs video operations on single lessons, through coroutines that end in
 * a table entry or a raw-byte request. Listing a course stores each returned item in a
 * process-wide map under a mutex, and a lesson handle built afterwards copies its ids and metadata
 * from there. A handle whose id is not in the map starts empty; its getters run a metadata look-up
 * when a value is missing and keep what it finds. The operations take their aid and cid from those
 * getters, so the first one called on a new handle may cost an extra request.
 */
#include "vidkit/cheese.hpp"

#include "utils/net_failure.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/BytesReader.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

namespace mirawen::vidkit::cheese {
namespace {

constexpr const char* kTable = "cheese";
// Writes check kWrite and questions about the account's own state check kRead, in both cases
// before a request is sent.
constexpr auto kWrite = CredentialCheck::sessdata_then_bili_jct;
constexpr auto kRead = CredentialCheck::sessdata;

// Lesson id to its course-list item (with the course's "ssid" added); it only grows.
std::mutex g_meta_mutex;
std::map<std::int64_t, Json> g_video_meta_cache;

// Returns a copy, so the caller can go on using the item after the lock is released.
std::optional<Json> cached_meta(std::int64_t epid) {
  std::lock_guard lock(g_meta_mutex);
  const auto it = g_video_meta_cache.find(epid);
  return it == g_video_meta_cache.end() ? std::nullopt : std::optional(it->second);
}

std::string join_ids(const std::vector<std::int64_t>& ids) {
  std::string out;
  // The ids 3, 5 and 8 give "3,5,8"; an empty list gives an empty string.
  for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// A raw-byte request whose every failure becomes NetworkException(-1).
awaitable<std::string> fetch_bytes(Api api) {
  std::string error;
  try {
    co_return co_await api.request_byte();
  } catch (const std::exception& e) {
    // Only the words of the failure are kept; the throw after the handler carries them on.
    error = utils::failure_words(e);
  }
  throw NetworkException(-1, error);
}

// A stored 0 counts as not known, so the getters look the id up again on each call until a
// non-zero one arrives.
bool unknown(const std::optional<std::int64_t>& id) { return !id || *id == 0; }

}  // namespace

// ---- CheeseList -----------------------------------------------------------------------------

CheeseList::CheeseList(std::int64_t season_id, std::int64_t ep_id, Credential credential_)
    : credential(std::move(credential_)), season_id_(season_id), ep_id_(ep_id) {
  // -1 stands for "not given"; other values, 0 included, are taken as they are.
  if (season_id == -1 && ep_id == -1) throw std::invalid_argument("season id 和 ep id 必须选一个");
}

awaitable<std::int64_t> CheeseList::get_season_id() {
  // The answer is stored, so later calls send nothing for it. If the look-up throws, season_id_
  // stays -1 and the next call tries again.
  if (season_id_ == -1) {
    const Json meta = co_await call_entry(kTable, "info.meta", {{"ep_id", ep_id_}}, nullptr, credential);
    season_id_ = meta.at("season_id").get<std::int64_t>();
  }
  co_return season_id_;
}

// The replacement is built completely before the assignment, so passing -1 throws and leaves this
// handle as it was. The credential is carried over and the episode id is dropped.
void CheeseList::set_season_id(std::int64_t season_id) { *this = CheeseList(season_id, -1, credential); }

awaitable<void> CheeseList::set_ep_id(std::int64_t ep_id) {
  *this = CheeseList(-1, ep_id, credential);
  // The assignment has reset season_id_ to -1, which is what makes this call send the look-up. If
  // the request fails, the handle already points at the new episode.
  co_await get_season_id();
}

awaitable<Json> CheeseList::get_meta() {
  const auto ssid = co_await get_season_id();
  co_return co_await call_entry(kTable, "info.meta", {{"season_id", ssid}}, nullptr, credential);
}

awaitable<Json> CheeseList::get_list_raw() {
  const auto ssid = co_await get_season_id();
  co_return co_await call_entry(kTable, "info.list", {{"season_id", ssid}, {"pn", 1}, {"ps", 1000}}, nullptr,
                                credential);
}

awaitable<std::vector<CheeseVideo>> CheeseList::get_list() {
  const auto ssid = co_await get_season_id();
  const Json list = co_await get_list_raw();
  std::vector<CheeseVideo> out;
  for (Json item : list.at("items")) {
    // Added to a copy of the item, because the CheeseVideo constructor reads the season back from
    // "ssid" to build its own course handle.
    item["ssid"] = ssid;
    // Must be read before the item is moved into the map.
    const auto epid = item.at("id").get<std::int64_t>();
    {
      // The inner scope releases the lock before the CheeseVideo is constructed: its constructor
      // takes the same non-recursive mutex through cached_meta, and holding it here would
      // deadlock.
      std::lock_guard lock(g_meta_mutex);
      g_video_meta_cache.insert_or_assign(epid, std::move(item));
    }
    out.emplace_back(epid, credential);
  }
  co_return out;
}

// ---- CheeseVideo ----------------------------------------------------------------------------

CheeseVideo::CheeseVideo(std::int64_t epid, Credential credential_) : credential(std::move(credential_)), epid_(epid) {
  // A remembered lesson is filled in without a request. The item is moved into meta_ last, after
  // its fields have been read, and copies of this handle then share that one constant object. The
  // course handle gets a default credential, not the lesson's.
  if (auto item = cached_meta(epid)) {
    aid_ = item->at("aid").get<std::int64_t>();
    cid_ = item->at("cid").get<std::int64_t>();
    cheese = CheeseList(item->at("ssid").get<std::int64_t>());
    meta_ = std::make_shared<const Json>(std::move(*item));
  }
}

// Finds this lesson among its course's episodes and fills the aid, cid, metadata and course
// together. When no episode has the id, nothing is set, so an empty handle stays empty and the
// next getter asks again.
awaitable<void> CheeseVideo::look_up_meta() {
  // Sent without the lesson's credential.
  const Json reply = co_await call_entry(kTable, "info.meta", {{"ep_id", epid_}}, nullptr);
  for (const auto& episode : reply.at("episodes")) {
    if (episode.at("id").get<std::int64_t>() != epid_) continue;
    aid_ = episode.at("aid").get<std::int64_t>();
    cid_ = episode.at("cid").get<std::int64_t>();
    // Unlike an item remembered by get_list, this metadata has no added "ssid".
    meta_ = std::make_shared<const Json>(episode);
    cheese = CheeseList(reply.at("season_id").get<std::int64_t>());
    break;
  }
}

awaitable<std::optional<std::int64_t>> CheeseVideo::get_aid() {
  if (unknown(aid_)) co_await look_up_meta();
  co_return aid_;
}

awaitable<std::optional<std::int64_t>> CheeseVideo::get_cid() {
  if (unknown(cid_)) co_await look_up_meta();
  co_return cid_;
}

awaitable<Json> CheeseVideo::get_meta() {
  if (!meta_ || meta_->empty()) co_await look_up_meta();
  // A lesson that the course does not list gives a null Json here, not an exception.
  co_return meta_ ? *meta_ : Json();
}

awaitable<std::optional<CheeseList>> CheeseVideo::get_cheese() {
  if (!cheese) co_await look_up_meta();
  co_return cheese;
}

awaitable<void> CheeseVideo::set_epid(std::int64_t epid) {
  epid_ = epid;
  // The old values must go before the look-up: look_up_meta writes nothing when no episode
  // matches, and the previous lesson's ids would then be used for the new one.
  aid_.reset();
  cid_.reset();
  meta_.reset();
  cheese.reset();
  co_await look_up_meta();
}

awaitable<Json> CheeseVideo::aid_value() {
  const auto aid = co_await get_aid();
  co_return aid ? Json(*aid) : Json();
}

awaitable<Json> CheeseVideo::cid_value() {
  const auto cid = co_await get_cid();
  co_return cid ? Json(*cid) : Json();
}

awaitable<Json> CheeseVideo::get_download_url() {
  const Json aid = co_await aid_value();
  // If aid_value had to run the look-up and found the lesson, cid_ is normally filled by now, so
  // the pair costs one metadata request.
  const Json cid = co_await cid_value();
  co_return co_await call_entry(
      kTable, "info.playurl",
      {{"avid", aid}, {"ep_id", epid_}, {"cid", cid}, {"qn", 127}, {"fnval", 4048}, {"fourk", 1}}, nullptr,
      credential);
}

awaitable<Json> CheeseVideo::get_stat() {
  co_return co_await call_entry("video", "info.stat", {{"aid", co_await aid_value()}}, nullptr, credential);
}

awaitable<Json> CheeseVideo::get_pages() {
  co_return co_await call_entry("video", "info.pages", {{"aid", co_await aid_value()}}, nullptr, credential);
}

awaitable<Json> CheeseVideo::get_pbp() {
  Api api = entry_api("video", "info.pbp", credential);
  api.update_params({{"cid", co_await cid_value()}});
  co_return co_await api.request_raw();
}

awaitable<Json> CheeseVideo::get_danmaku_view() {
  const Json cid = co_await cid_value();
  const Json aid = co_await aid_value();
  Api api = entry_api("video", "danmaku.view", credential);
  api.update_params({{"type", 1}, {"oid", cid}, {"pid", aid}});
  // Decoding happens outside fetch_bytes, so only transfer failures are turned into
  // NetworkException here.
  co_return read_danmaku_view(co_await fetch_bytes(std::move(api)));
}

// With a date, one history request is sent and both segment arguments are ignored. Without one,
// the segments are fetched one after another and their entries joined in segment order.
awaitable<std::vector<Danmaku>> CheeseVideo::get_danmakus(std::optional<video::DmDate> date,
                                                          std::optional<int> from_seg, std::optional<int> to_seg) {
  // Checked first, so a missing SESSDATA is reported before any request goes out.
  if (date) credential.raise_for_no_sessdata();
  const Json cid = co_await cid_value();
  const Json aid = co_await aid_value();
  Json params = {{"oid", cid}, {"type", 1}, {"pid", aid}};
  // Segments count from 0 here and both ends are included: from 1 to 3 sends segment_index 2, 3
  // and 4. When the last lies below the first, no segment is requested and the result is empty.
  int first = from_seg.value_or(0);
  int last = 0;
  if (date) {
    char day[16];
    // Pads with zeros: year 2024, month 3, day 5 becomes "2024-03-05".
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", date->year, date->month, date->day);
    params["date"] = day;
    first = last = 0;
  } else if (to_seg) {
    last = *to_seg;
  } else {
    // One segment more than whole 6-minute spans: a 400 s lesson asks for segments 0, 1 and 2.
    last = static_cast<int>((co_await get_meta()).at("duration").get<double>() / 360) + 1;
  }
  std::vector<Danmaku> out;
  for (int seg = first; seg <= last; ++seg) {
    Api api = entry_api("video", date ? "danmaku.get_history_danmaku" : "danmaku.get_danmaku", credential);
    Json query = params;
    if (!date) query["segment_index"] = seg + 1;
    api.update_params(std::move(query));
    const std::string body = co_await fetch_bytes(std::move(api));
    // Tested before decoding; a closed reply ends the whole call and discards the segments
    // gathered so far.
    if (is_danmaku_closed(body)) throw DanmakuClosedException();
    for (auto& dm : read_danmaku_segment(body)) out.push_back(std::move(dm));
  }
  co_return out;
}

awaitable<std::string> CheeseVideo::get_danmaku_xml() {
  const Json cid = co_await cid_value();
  // Addresses the file by cid directly, without the lesson's credential, and lets request errors
  // through unconverted.
  const std::string body =
      co_await Api(std::string(COMMENT_HOST) + "/" + json_value_text(cid) + ".xml", "GET").request_byte();
  co_return drop_invalid_utf8(body);
}

awaitable<Json> CheeseVideo::send_danmaku(TextWriteKey, std::optional<Danmaku> danmaku) {
  check_credential(credential, kWrite);
  const Danmaku dm = danmaku ? std::move(*danmaku) : Danmaku{};
  std::uint64_t color = 0;
  // Reads bare hexadecimal digits, so "ffffff" gives 16777215. Comparing `end` with the end of the
  // text rejects partial matches: "#ffffff" stops at once and "ffzz" stops after two digits. This
  // runs before the aid and cid are looked up.
  auto [end, ec] = std::from_chars(dm.color.data(), dm.color.data() + dm.color.size(), color, 16);
  if (dm.color.empty() || ec != std::errc() || end != dm.color.data() + dm.color.size()) {
    throw ArgsException("弹幕颜色不是十六进制：" + dm.color);
  }
  const Json cid = co_await cid_value();
  const Json aid = co_await aid_value();
  // The progress value is dm_time times 1000 with the fraction cut off, so 12.5 is sent as 12500.
  co_return co_await call_entry("video", "danmaku.send_danmaku", nullptr,
                                {{"type", 1},
                                 {"oid", cid},
                                 {"msg", dm.text},
                                 {"aid", aid},
                                 {"progress", static_cast<std::int64_t>(dm.dm_time * 1000)},
                                 {"color", color},
                                 {"fontsize", dm.font_size},
                                 {"pool", dm.is_sub ? 1 : 0},
                                 {"mode", dm.mode},
                                 {"plat", 1}},
                                credential);
}

awaitable<bool> CheeseVideo::has_liked() {
  check_credential(credential, kRead);
  const Json data = co_await call_entry("video", "info.has_liked", {{"aid", co_await aid_value()}}, nullptr,
                                        credential);
  // Any reply other than the number 1 counts as not liked.
  co_return data == 1;
}

awaitable<Json> CheeseVideo::get_pay_coins() {
  check_credential(credential, kRead);
  co_return (co_await call_entry("video", "info.get_pay_coins", {{"aid", co_await aid_value()}}, nullptr,
                                 credential))
      .at("multiply");
}

awaitable<Json> CheeseVideo::has_favoured() {
  check_credential(credential, kRead);
  co_return (co_await call_entry("video", "info.has_favoured", {{"aid", co_await aid_value()}}, nullptr,
                                 credential))
      .at("favoured");
}

awaitable<Json> CheeseVideo::like(bool status) {
  check_credential(credential, kWrite);
  const Json aid = co_await aid_value();
  // A false status is sent as 2, not 0.
  co_return co_await call_entry("video", "operate.like", nullptr, {{"aid", aid}, {"like", status ? 1 : 2}},
                                credential);
}

awaitable<Json> CheeseVideo::pay_coin(int num, bool like) {
  check_credential(credential, kWrite);
  // Rejects a count such as 0 or 3 before the aid look-up, so nothing has been sent when this
  // throws.
  if (num != 1 && num != 2) throw ArgsException("投币数量只能是 1 ~ 2 个。");
  const Json aid = co_await aid_value();
  co_return co_await call_entry("video", "operate.coin", nullptr,
                                {{"aid", aid}, {"multiply", num}, {"like", like ? 1 : 0}}, credential);
}

awaitable<Json> CheeseVideo::set_favorite(std::vector<std::int64_t> add_media_ids,
                                          std::vector<std::int64_t> del_media_ids) {
  // At least one list must hold an id. This is tested before the credential, so an empty change
  // throws ArgsException even without a login.
  if (add_media_ids.empty() && del_media_ids.empty()) {
    throw ArgsException("对收藏夹无修改。请至少提供 add_media_ids 和 del_media_ids 中的其中一个。");
  }
  check_credential(credential, kWrite);
  const Json aid = co_await aid_value();
  co_return co_await call_entry("video", "operate.favorite", nullptr,
                                {{"rid", aid},
                                 {"type", 2},
                                 {"add_media_ids", join_ids(add_media_ids)},
                                 {"del_media_ids", join_ids(del_media_ids)}},
                                credential);
}

}  // namespace mirawen::vidkit::cheese

/*
 * Answers zone look-ups from a local JSON tree and forwards the remaining queries to the site's
 * API through call_entry. The look-ups share one reader that parses its source again on each call,
 * so callers receive their own copies and no parsed tree is kept between calls. The source is a
 * process-wide path guarded by a mutex, with the packaged resource used while no path is set. For
 * the day's counts and the hot tags, a reply without the expected element ends in a JSON
 * exception.
 */
#include "vidkit/video_zone.hpp"

#include "utils/resources.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mirawen::vidkit::video_zone {
namespace {

std::mutex g_zone_file_mutex;
std::optional<std::filesystem::path> g_zone_file;

Json read_zone_file() {
  std::optional<std::filesystem::path> path;
  {
    // Only the path is copied under the lock, so reading and parsing a file never hold up another
    // look-up.
    std::lock_guard lock(g_zone_file_mutex);
    path = g_zone_file;
  }
  if (!path) {
    const auto bytes = utils::resource("vidkit/data/video_zone.json");
    if (!bytes) throw std::runtime_error("video_zone.json is not packaged");
    return Json::parse(*bytes);
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) throw std::filesystem::filesystem_error("cannot read the zone file", *path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// A zone's tid as an integer (the file may write it as decimal text); nullopt when it has none.
std::optional<std::int64_t> tid_of(const Json& zone) {
  if (!zone.is_object() || !zone.contains("tid")) return std::nullopt;
  const Json& tid = zone["tid"];
  if (tid.is_number_integer()) return tid.get<std::int64_t>();
  // Text such as "17" gives 17; text with no leading number makes std::stoll throw, which ends the
  // whole look-up.
  if (tid.is_string()) return std::stoll(tid.get<std::string>());
  return std::nullopt;
}

const Json& subs_of(const Json& zone) {
  // The function returns a reference, so the fallback must outlive the call. The static empty
  // array does, and callers can loop over the result without a check.
  static const Json none = Json::array();
  return zone.is_object() && zone.contains("sub") && zone["sub"].is_array() ? zone["sub"] : none;
}

Json without_sub(Json zone) {
  if (zone.is_object()) zone.erase("sub");
  return zone;
}

}  // namespace

const std::vector<std::pair<std::string_view, VideoZoneTypes>>& video_zone_types() {
  // Each table row expands to a pair: X(ANIME, 13) becomes {"ANIME", VideoZoneTypes::ANIME}. Names
  // that share a tid keep separate entries.
  static const std::vector<std::pair<std::string_view, VideoZoneTypes>> types = {
#define MIRAWEN_VIDEO_ZONE_ROW(name, tid) {#name, VideoZoneTypes::name},
      MIRAWEN_VIDEO_ZONE_TYPES(MIRAWEN_VIDEO_ZONE_ROW)
#undef MIRAWEN_VIDEO_ZONE_ROW
  };
  return types;
}

std::pair<Json, Json> get_zone_info_by_tid(std::int64_t tid) {
  const Json zones = read_zone_file();
  for (const Json& main : zones) {
    const auto main_tid = tid_of(main);
    // A main zone without a tid is passed over together with its sub-zones.
    if (!main_tid) continue;
    if (*main_tid == tid) return {main, nullptr};
    for (const Json& sub : subs_of(main)) {
      // An empty optional never equals a number, so a sub-zone without a tid cannot match.
      if (tid_of(sub) == tid) return {main, sub};
    }
  }
  return {nullptr, nullptr};
}

std::pair<Json, Json> get_zone_info_by_name(std::string_view name) {
  const Json zones = read_zone_file();
  // at() throws for a zone without a name, but only when the walk reaches that zone before a
  // match.
  const auto matches = [&](const Json& zone) { return zone.at("name").get<std::string>().find(name) != std::string::npos; };
  for (const Json& main : zones) {
    if (matches(main)) return {main, nullptr};
    for (const Json& sub : subs_of(main)) {
      if (matches(sub)) return {main, sub};
    }
  }
  return {nullptr, nullptr};
}

Json get_zone_list() {
  Json out = Json::array();
  for (const Json& main : read_zone_file()) {
    // `sub` is removed first, so the copy placed in each sub-zone does not carry the whole list
    // again. A main zone with two sub-zones adds three entries.
    const Json father = without_sub(main);
    out.push_back(father);
    for (Json sub : subs_of(main)) {
      sub["father"] = father;
      out.push_back(std::move(sub));
    }
  }
  return out;
}

Json get_zone_list_sub() { return read_zone_file(); }

awaitable<Json> get_zone_top10(std::int64_t tid, int day, Credential credential) {
  if (day != 3 && day != 7) throw ArgsException("参数 day 只能是 3，7。");
  co_return co_await call_entry("video_zone", "ranking.get_top10", {{"rid", tid}, {"day", day}}, nullptr,
                                std::move(credential));
}

awaitable<Json> get_zone_videos_count_today(Credential credential) {
  const Json data = co_await call_entry("video_zone", "count", nullptr, nullptr, std::move(credential));
  co_return data.at("region_count");
}

awaitable<Json> get_zone_new_videos(std::int64_t tid, int page_num, int page_size) {
  co_return co_await call_entry("video_zone", "new", {{"rid", tid}, {"pn", page_num}, {"ps", page_size}}, nullptr);
}

awaitable<Json> get_zone_hot_tags(std::int64_t tid) {
  const Json data = co_await call_entry("video_zone", "get_hot_tags", {{"rid", tid}}, nullptr);
  co_return data.at(0);
}

namespace detail {

void set_zone_file_for_tests(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_zone_file_mutex);
  g_zone_file = std::move(path);
}

}  // namespace detail

}  // namespace mirawen::vidkit::video_zone

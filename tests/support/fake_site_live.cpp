/*
 * Builds its routes from the endpoint tables themselves, so an entry added to a table gets a route
 * without a change here. The constructor turns each entry into a path and registers a handler that
 * first checks the request's form and then asks State for the data. path() is used both for
 * registering and for point_entries(), which keeps the two in step for entries that have no URL.
 * The area tree and chat hosts sit behind a mutex, because a test may replace them while requests
 * are served.
 */
#include "support/fake_site_live.hpp"

#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace mirawen::test {
namespace {

// Main areas have numeric ids, while a sub-area's own id and its parent's are text. Sub-area "86"
// under main area 2 is the room's area (kAreaId and kParentAreaId), so it must stay there for a
// lookup of the room's area to succeed.
Json default_area_tree() {
  const auto sub = [](const char* id, const char* name, int parent) {
    return Json{{"id", id}, {"parent_id", std::to_string(parent)}, {"name", name}};
  };
  // Main area 2 comes first; main area 3 holds a sub-area whose id is also "2".
  return Json::array({
      {{"id", 2},
       {"name", "网游"},
       {"list", Json::array({sub("86", "英雄联盟", 2), sub("87", "守望先锋", 2), sub("88", "网游综合", 2)})}},
      {{"id", 3},
       {"name", "手游"},
       {"list", Json::array({sub("2", "王者荣耀", 3), sub("35", "原神", 3), sub("36", "明日方舟", 3)})}},
  });
}

// Every (table, "group.entry") of the two live tables.
std::vector<std::pair<std::string, std::string>> all_entries() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* table : {"live", "live-area"}) {
    // Held in a named local because items() only refers to the JSON it walks; iterating over a
    // temporary could leave it dangling.
    const Json groups = vidkit::get_api(table);
    for (const auto& [group, entries] : groups.items()) {
      for (const auto& [entry, value] : entries.items()) out.emplace_back(table, group + "." + entry);
    }
  }
  return out;
}

// Returns an empty string when the entry has no URL, which callers take as the sign to use a fake
// path. The entry is split at its first dot: "info.room_info" becomes "info" and "room_info".
std::string url_of(const std::string& table, const std::string& entry) {
  const auto dot = entry.find('.');
  return vidkit::get_api(table, {entry.substr(0, dot), entry.substr(dot + 1)}).value("url", "");
}

// The entries whose documented fields differ from older forms: those fields, as documented, only.
bool documented(const std::string& entry, const httplib::Request& req, httplib::Response& res) {
  if (entry == "info.black_list") return FakeSite::documented_form(req, res, {}, {"room_id", "ps", "csrf"});
  if (entry == "operate.del_block") {
    return FakeSite::documented_form(req, res, {}, {"roomid", "id", "csrf"}, {"room_id", "tuid"});
  }
  if (entry == "info.update_news") {
    return FakeSite::documented_form(req, res, {}, {"room_id", "uid", "content", "csrf"}, {"roomId"});
  }
  // Entries not named above accept a request in any form.
  return true;
}

}  // namespace

struct FakeLiveSite::State {
  std::mutex mutex;
  Json tree = default_area_tree();
  Json chat_hosts = Json::array({{{"host", "chat.live.test"}, {"wss_port", 443}}});

  Json answer(const std::string& table, const std::string& entry) {
    // The table is checked first, so the names below apply to "live" alone and any "live-area"
    // entry gets this one reply.
    if (table == "live-area") return {{"list", Json::array({{{"roomid", kRealRoomId}}})}, {"new_tags", Json::array()}};
    if (entry == "info.room_play_info") return {{"room_id", kRealRoomId}, {"uid", kRuid}, {"live_status", 1}};
    if (entry == "info.room_info") {
      return {{"room_info", {{"room_id", kRealRoomId}, {"area_id", kAreaId}, {"parent_area_id", kParentAreaId}}}};
    }
    if (entry == "info.danmu_info") {
      // The returned JSON is built before the guard is released, so the reply holds its own copy
      // of the hosts and a later set_chat_hosts() cannot alter it.
      std::lock_guard lock(mutex);
      return {{"token", kChatToken}, {"host_list", chat_hosts}};
    }
    if (entry == "info.user_info") return {{"uid", kSelfUid}, {"uname", "直播观众"}};
    if (entry == "info.area_info") {
      std::lock_guard lock(mutex);
      return tree;
    }
    // An entry without a scripted reply still succeeds, with an empty object.
    return Json::object();
  }
};

FakeLiveSite::FakeLiveSite(FakeSite& site) : state_(std::make_shared<State>()) {
  std::set<std::string> routed;
  for (const auto& [table, entry] : all_entries()) {
    const std::string route_path = path(table, entry);
    // Two operations share an address (the bullet comment and the emoticon): one route answers both.
    if (!routed.insert(route_path).second) continue;
    const auto dot = entry.find('.');
    const std::string method = vidkit::get_api(table, {entry.substr(0, dot), entry.substr(dot + 1)}).value("method", "GET");
    // The state pointer, table and entry are captured by value, because the handler runs long
    // after the loop and its list are gone.
    site.route(method, route_path, [state = state_, table, entry](const httplib::Request& req, httplib::Response& res) {
      if (!documented(entry, req, res)) return;
      res.set_content(FakeSite::envelope(0, "0", state->answer(table, entry)), "application/json");
    });
  }
  // Reads page_has_access_id through `this` on each request, so a test can switch it between
  // requests; the object must therefore live as long as the site serves this page.
  site.route("GET", "/p/eden/area-tags", [this](const httplib::Request&, httplib::Response& res) {
    const std::string state =
        page_has_access_id ? R"(<script id="__RENDER_DATA__" type="application/json">{"access_id":")" +
                                 std::string(kAccessId) + R"("}</script>)"
                           : "";
    res.set_content("<html><body>" + state + "</body></html>", "text/html");
  });
}

std::string FakeLiveSite::path(const std::string& table, const std::string& entry) {
  const std::string url = url_of(table, entry);
  if (url.empty()) return "/fake/" + table + "/" + entry;
  const auto host_start = url.find("://");
  // Drops scheme and host. With "https" the marker is found at 5 and the search starts at 8, past
  // its two slashes, so the next slash begins the path. A URL must have a path after the host, as
  // substr throws when no slash is found.
  return url.substr(url.find('/', host_start == std::string::npos ? 0 : host_start + 3));
}

void FakeLiveSite::point_entries(EntryOverrides& overrides) {
  for (const auto& [table, entry] : all_entries()) {
    // Entries with a URL are left alone, since their route already has that URL's path.
    if (url_of(table, entry).empty()) overrides.point(table, entry, path(table, entry));
  }
}

// Applies from the next `info.area_info` request on; replies already built keep their own copy.
void FakeLiveSite::set_area_tree(Json tree) {
  std::lock_guard lock(state_->mutex);
  state_->tree = std::move(tree);
}

void FakeLiveSite::set_chat_hosts(Json host_list) {
  std::lock_guard lock(state_->mutex);
  state_->chat_hosts = std::move(host_list);
}

}  // namespace mirawen::test

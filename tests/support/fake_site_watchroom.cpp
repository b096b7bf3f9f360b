/*
 * Serves every watch-room entry from one list of names, which both registers the routes and aims
 * the entry table at them, so the two cannot drift apart. Each reply is a success envelope around
 * data chosen by entry name; no room state is kept between requests.
 */
#include "support/fake_site_watchroom.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

constexpr const char* kEntries[] = {"info.info",      "info.season",    "operate.open",    "operate.progress",
                                    "operate.join",   "operate.send",   "operate.kickout", "operate.create",
                                    "operate.match"};

Json answer_for(const std::string& entry, const httplib::Request& req) {
  using W = FakeWatchRoom;
  if (entry == "info.info") {
    // Echoes the requested room, whose id must be numeric or std::stoll throws.
    return {{"room_id", std::stoll(req.get_param_value("room_id"))},
            {"status", {{"season_id", W::kSeasonId}, {"episode_id", W::kEpisodeId}, {"progress", 0}}}};
  }
  if (entry == "info.season") {
    // The address carries `token` twice, first "x" and then kToken, so a reader that stops at the
    // first one gets the wrong value.
    return {{"room_info", {{"share_url", "https://www.bilibili.com/watchroom?room=1&token=x&token=" +
                                             std::string(W::kToken)}}}};
  }
  if (entry == "operate.join") return {{"season_id", W::kSeasonId}, {"episode_id", W::kEpisodeId}};
  if (entry == "operate.create") return {{"room_id", W::kCreatedRoom}};
  if (entry == "operate.match") return {{"room_id", W::kMatchedRoom}};
  // The remaining entries, such as "operate.send", succeed with an empty object.
  return Json::object();
}

}  // namespace

void install_watchroom_routes(FakeSite& site) {
  for (const std::string entry : kEntries) {
    // The name's prefix picks the method, so a new read entry has to start with "info.".
    site.route(entry.starts_with("info.") ? "GET" : "POST", FakeWatchRoom::path(entry),
               [entry](const httplib::Request& req, httplib::Response& res) {
                 res.set_content(FakeSite::envelope(0, "0", answer_for(entry, req)), "application/json");
               });
  }
}

void point_watchroom_entries(EntryOverrides& overrides) {
  for (const std::string entry : kEntries) overrides.point("watchroom", entry, FakeWatchRoom::path(entry));
}

}  // namespace mirawen::test

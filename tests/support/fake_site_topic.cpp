/*
 * Registers topic and emoji routes that keep no state: reads give an empty item list, and changes
 * give an empty object.
 */
#include "support/fake_site_topic.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {

void install_topic_routes(FakeSite& site) {
  using P = FakeTopicPaths;
  for (const char* path : {P::kHot, P::kSearch, P::kInfo, P::kCards, P::kEmojiList, P::kEmojiDetail, P::kEmojiAll}) {
    site.json_route("GET", path, {{"items", Json::array()}});
  }
  for (const char* path : {P::kLike, P::kFavAdd, P::kFavCancel}) {
    site.json_route("POST", path, Json::object());
  }
  // Adding an emoji package takes its fields as a form, as documented.
  site.route("POST", P::kEmojiAdd, [](const httplib::Request& req, httplib::Response& res) {
    // A false result ends the handler, so the success answer below is written only for a form that
    // passed the check.
    if (!FakeSite::documented_form(req, res, {}, {"package_id", "business", "csrf"})) return;
    res.set_content(FakeSite::envelope(0, "0", Json::object()), "application/json");
  });
  site.json_route("GET", P::kSelf, {{"mid", P::kSelfMid}, {"name", "我"}});
}

}  // namespace mirawen::test

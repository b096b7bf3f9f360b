// The home feed, hot list and search routes of the fake site (see FakeFeedSite).

#include "support/fake_site_homepage.hpp"

#include "support/site_request_routes.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

// Builds the sample video numbered `i`, with its values derived from the index: video(1) has owner
// 101, the name "UP1" and a duration of 120 seconds.
Json video(int i) {
  return {{"bvid", "BV1hot411c7m" + std::to_string(i)},
          {"title", "热门" + std::to_string(i)},
          {"owner", {{"mid", 100 + i}, {"name", "UP" + std::to_string(i)}}},
          {"duration", 60 * (i + 1)},
          {"desc", "简介"}};
}

}  // namespace

FakeFeedSite::FakeFeedSite(FakeSite& site) {
  site.json_route("GET", "/x/web-interface/wbi/index/top/feed/rcmd", {{"item", Json::array({video(0), video(1)})}});
  site.route("GET", "/x/web-interface/popular", [](const httplib::Request& req, httplib::Response& res) {
    Json list = Json::array();
    const int ps = std::stoi(req.get_param_value("ps"));
    // At most five videos exist: a `ps` of 2 gives two, a `ps` of 20 gives five. The page number
    // is not read and `no_more` stays false, so a caller must not wait for it to end a loop.
    for (int i = 0; i < ps && i < 5; ++i) list.push_back(video(i));
    answer(res, 0, "0", {{"list", list}, {"no_more", false}});
  });
  site.json_route("GET", "/x/web-interface/popular/series/list",
                  {{"list", Json::array({{{"number", 2}, {"name", "第2期"}}, {{"number", 1}, {"name", "第1期"}}})}});
  site.route("GET", "/x/web-interface/popular/series/one", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes the requested issue number, so a test can see which one was asked for. `number` must
    // be numeric, as std::stoi throws otherwise.
    answer(res, 0, "0", {{"config", {{"number", std::stoi(req.get_param_value("number"))}}}, {"list", {video(0)}}});
  });
  site.json_route("GET", "/x/web-interface/popular/precious", {{"list", Json::array({video(3)})}});
  site.route("GET", kSearchPath, [](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    // The signature check takes a RecordedRequest, and the signature covers the query as a whole,
    // so the parameters are copied over without picking any out.
    for (const auto& [k, v] : req.params) recorded.query.emplace(k, v);
    // Checked before any search field is read, so an unsigned request is refused whatever it asks
    // for.
    if (!wbi_signature_valid(recorded, SiteRequestRoutes::kMixinKey)) return answer(res, -403, "访问权限不足", nullptr);
    const std::string type = req.get_param_value("search_type");
    const std::string keyword = req.get_param_value("keyword");
    Json result = Json::array();
    // Types other than these two fall through to an empty result with code 0, not an error.
    if (type == "bili_user") {
      result.push_back({{"mid", 2233}, {"uname", keyword}, {"usign", ""}, {"fans", 10}});
    } else if (type == "video") {
      // The title wraps the keyword in an em element, as highlighted hits do, so a client that
      // wants plain text has to strip it. The duration is the text "12:01" here, while the feed's
      // videos carry whole seconds.
      result.push_back({{"title", "<em class=\"keyword\">" + keyword + "</em> 入门"},
                        {"bvid", "BV1se411c7m0"},
                        {"aid", 900},
                        {"author", "UP"},
                        {"mid", 2233},
                        {"play", 5},
                        {"duration", "12:01"}});
    }
    answer(res, 0, "0", {{"page", std::stoi(req.get_param_value("page"))}, {"result", result}});
  });
}

}  // namespace mirawen::test

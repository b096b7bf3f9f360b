// The channel routes of the fake site (see FakeChannelSite).

#include "support/fake_site_channel_series.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace mirawen::test {
namespace {

void answer(httplib::Response& res, const Json& data) {
  res.set_content(FakeSite::envelope(0, "0", data), "application/json");
}

// A missing parameter and an empty one both read as empty text and give the fallback; other text
// must start with a number, or std::stoll throws.
std::int64_t number_param(const httplib::Request& req, const char* name, std::int64_t fallback) {
  const std::string text = req.get_param_value(name);
  return text.empty() ? fallback : std::stoll(text);
}

// Sends the path and the received fields back as data, so a test can check what a write carried.
// Values stay text, and if a field is repeated the last one wins.
void echo_form(const httplib::Request& req, httplib::Response& res) {
  Json form = Json::object();
  for (const auto& [key, value] : req.params) form[key] = value;
  answer(res, {{"path", req.path}, {"form", form}});
}

}  // namespace

FakeChannelSite::FakeChannelSite(FakeSite& site) {
  // This handler reads the atomics through `this`, so the FakeChannelSite must outlive the serving
  // of requests. In return a test can change the counts between two requests.
  site.route("GET", kList, [this](const httplib::Request& req, httplib::Response& res) {
    const std::int64_t pn = number_param(req, "page_num", 1);
    const std::int64_t ps = number_param(req, "page_size", 20);
    // Far past the last page: a client that never stops paging fails instead of hanging its test.
    if (pn > kPageLimit) return res.set_content(FakeSite::envelope(-400, "请求错误", nullptr), "application/json");
    Json seasons = Json::array();
    Json series = Json::array();
    // Seasons and series share one numbering, so a page is cut from the mixed sequence and then
    // split. With 45 channels, page 3 of size 20 covers n = 40 to 44: seasons 4040, 4042 and 4044,
    // series 5041 and 5043. A page past the end leaves both lists empty.
    for (std::int64_t n = (pn - 1) * ps; n < std::min<std::int64_t>(pn * ps, channels.load()); ++n) {
      if (n % 2 == 0) {
        seasons.push_back({{"meta", {{"season_id", 4000 + n}, {"mid", kOwner}, {"name", "合集" + std::to_string(n)}}},
                           {"recent_aids", Json::array()}});
      } else {
        series.push_back({{"meta", {{"series_id", 5000 + n}, {"mid", kOwner}, {"name", "系列" + std::to_string(n)}}},
                          {"recent_aids", Json::array()}});
      }
    }
    Json page = {{"page_num", pn}, {"total", channels.load()}};
    // Any value other than -1 and -2 is reported as it stands, while the items are still cut by
    // the requested size; a client that trusts the reported size can thus be tested against a
    // differing one.
    if (reported_page_size != -2) page["page_size"] = reported_page_size == -1 ? ps : reported_page_size.load();
    answer(res, {{"items_lists", {{"page", page}, {"seasons_list", seasons}, {"series_list", series}}}});
  });

  site.route("GET", kSeasonInfo, [](const httplib::Request& req, httplib::Response& res) {
    // The id is echoed without a check, so any season exists; without the parameter it is 0.
    const std::int64_t id = number_param(req, "season_id", 0);
    answer(res, {{"info", {{"id", id}, {"title", "合集"}, {"upper", {{"mid", kOwner}, {"name", "UP"}}}, {"media_count", 3}}},
                 {"medias", Json::array()}});
  });
  site.route("GET", kSeriesInfo, [this](const httplib::Request& req, httplib::Response& res) {
    const std::int64_t id = number_param(req, "series_id", 0);
    // `total` comes from the same counter that limits the video pages below, so metadata and
    // paging agree.
    answer(res, {{"meta", {{"series_id", id}, {"mid", kOwner}, {"name", "系列"}, {"total", series_videos.load()}}},
                 {"recent_aids", Json::array()}});
  });

  site.route("GET", kSeriesVideos, [this](const httplib::Request& req, httplib::Response& res) {
    const std::int64_t id = number_param(req, "series_id", 0);
    const std::int64_t pn = number_param(req, "pn", 1);
    const std::int64_t ps = number_param(req, "ps", 100);
    Json aids = Json::array();
    for (std::int64_t n = (pn - 1) * ps; n < std::min<std::int64_t>(pn * ps, series_videos.load()); ++n) {
      // Series 5001 starts with aid 5001001. With 45 videos, page 1 of size 100 ends at 5001045
      // and page 2 is empty.
      aids.push_back(id * 1000 + n + 1);
    }
    answer(res, {{"aids", aids}, {"page", {{"num", pn}, {"size", ps}, {"total", series_videos.load()}}}});
  });
  site.route("GET", kSeasonVideos, [](const httplib::Request& req, httplib::Response& res) {
    // The same three aids come back for every page, whatever the size; the total of 3 is what
    // tells a client to stop.
    answer(res, {{"aids", Json::array({1, 2, 3})},
                 {"page", {{"page_num", number_param(req, "page_num", 1)}, {"page_size", number_param(req, "page_size", 100)}, {"total", 3}}}});
  });

  // These three accept any form and simply echo it, without the check of field placement made
  // below.
  for (const char* path : {kAddAids, kFollow, kUnfollow}) site.route("POST", path, echo_form);
  // Where the documentation puts fields in the query of the POST: `csrf` there for creating and
  // removing videos, every field there for deleting a series.
  site.route("POST", kCreate, [](const httplib::Request& req, httplib::Response& res) {
    // The echo runs only when the check returns true; the check gets `res` so that it can answer a
    // refusal itself.
    if (FakeSite::documented_form(req, res, {"csrf"}, {"mid", "aids", "name"})) echo_form(req, res);
  });
  site.route("POST", kDelete, [](const httplib::Request& req, httplib::Response& res) {
    if (FakeSite::documented_form(req, res, {"csrf", "mid", "series_id", "aids"}, {})) echo_form(req, res);
  });
  site.route("POST", kDelAids, [](const httplib::Request& req, httplib::Response& res) {
    if (FakeSite::documented_form(req, res, {"csrf"}, {"mid", "series_id", "aids"})) echo_form(req, res);
  });
}

}  // namespace mirawen::test

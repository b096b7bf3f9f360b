/*
 * Plays one uploader whose video list is computed from an upload count instead of being stored.
 * The list route turns page number and size into a range of indexes, builds a row from each, and
 * logs the page for the test to read back. Search rows and the page log are guarded by a mutex;
 * the count is atomic, so a test can change it between requests.
 */
#include "support/fake_site_uploader.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace mirawen::test {
namespace {

using Json = nlohmann::ordered_json;

void answer(httplib::Response& res, const Json& data) { res.set_content(FakeSite::envelope(0, "0", data), "application/json"); }

// An absent or empty parameter gives the fallback; other text must start with a number, since
// std::stoi throws otherwise.
int int_param(const httplib::Request& req, const char* name, int fallback) {
  const std::string v = req.get_param_value(name);
  return v.empty() ? fallback : std::stoi(v);
}

}  // namespace

// Index 0 gives BV1Up0000001; the twelve characters and the terminator fit the buffer.
std::string FakeUploaderSite::bvid(int index) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "BV1Up%07d", index + 1);
  return buf;
}

FakeUploaderSite::FakeUploaderSite(FakeSite& site) {
  site.route("GET", "/x/space/wbi/acc/info", [](const httplib::Request& req, httplib::Response& res) {
    answer(res, {{"mid", std::stoll(req.get_param_value("mid"))}, {"name", kName}, {"sign", "一起学习"}, {"level", 5}});
  });
  site.route("GET", "/x/relation/stat", [this](const httplib::Request& req, httplib::Response& res) {
    answer(res, {{"mid", std::stoll(req.get_param_value("vmid"))}, {"follower", 23456}, {"video_count", uploads.load()}});
  });
  site.route("GET", "/x/space/wbi/arc/search", [this](const httplib::Request& req, httplib::Response& res) {
    const int pn = int_param(req, "pn", 1);
    const int ps = int_param(req, "ps", 30);
    {
      std::lock_guard lock(mutex_);
      pages_.emplace_back(pn, ps);
    }
    Json vlist = Json::array();
    // With 12 uploads and ps=5, page 2 covers indexes 5 to 9, page 3 covers 10 and 11, and page 4
    // is empty.
    for (int i = (pn - 1) * ps; i < pn * ps && i < uploads; ++i) {
      // Each higher index is created one day (86400 seconds) earlier, which keeps the list newest
      // first.
      vlist.push_back({{"title", "第" + std::to_string(i + 1) + "期"},
                       {"bvid", bvid(i)},
                       {"aid", 9000 + i},
                       {"play", 12345 * (i + 1)},
                       {"created", 1700000000 - i * 86400}});
    }
    answer(res, {{"list", {{"vlist", vlist}}}, {"page", {{"pn", pn}, {"ps", ps}, {"count", uploads.load()}}}});
  });
  site.route("GET", "/x/web-interface/wbi/search/type", [this](const httplib::Request& req, httplib::Response& res) {
    searched_ = true;
    std::lock_guard lock(mutex_);
    const std::string type = req.get_param_value("search_type");
    answer(res, {{"result", type == "bili_user" ? users_ : type == "video" ? videos_ : Json::array()}});
  });
}

void FakeUploaderSite::set_users(Json rows) {
  std::lock_guard lock(mutex_);
  users_ = std::move(rows);
}

void FakeUploaderSite::set_videos(Json rows) {
  std::lock_guard lock(mutex_);
  videos_ = std::move(rows);
}

std::vector<std::pair<int, int>> FakeUploaderSite::pages() const {
  std::lock_guard lock(mutex_);
  return pages_;
}

}  // namespace mirawen::test

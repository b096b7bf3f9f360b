// The account-action and bullet-comment routes of a video (see FakeVideoActionSite).

#include "support/fake_site_video_actions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

namespace mirawen::test {
namespace {

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

// A write answered with `data` when it comes from a logged-in account with its csrf.
FakeServer::Handler account_write(Json data) {
  // Login is checked before csrf, so a request lacking both gets -101. `data` is captured by
  // value, which lets one handler serve every request of a route.
  return [data](const httplib::Request& req, httplib::Response& res) {
    if (FakeSite::request_cookie(req, "SESSDATA").empty()) return answer(res, -101, "账号未登录", nullptr);
    const std::string csrf = req.get_param_value("csrf");
    // The form value must equal the `bili_jct` cookie. The separate test for empty is needed
    // because a missing value and an empty cookie would otherwise compare as equal.
    if (csrf.empty() || csrf != FakeSite::request_cookie(req, "bili_jct")) return answer(res, -111, "csrf 校验失败", nullptr);
    answer(res, 0, "0", data);
  };
}

// The coin's like switch is `select_like`; the reply's `like` says whether the like was added. A
// `like` field is not the site's: refused.
void coin_add(const httplib::Request& req, httplib::Response& res) {
  // Comes before the account checks, so this refusal wins even without a login.
  if (req.has_param("like")) return answer(res, -400, "请求错误", nullptr);
  // The handler is built for each request because its answer depends on the request: `like` is
  // true only when `select_like` is exactly "1".
  account_write({{"like", req.get_param_value("select_like") == "1"}})(req, res);
}

}  // namespace

// Handlers that keep state capture `this`, so the object must live as long as the site can still
// receive requests. The others give fixed or request-derived answers and remember nothing.
FakeVideoActionSite::FakeVideoActionSite(FakeSite& site) {
  site.route("POST", "/x/web-interface/archive/like", [this](const httplib::Request& req, httplib::Response& res) {
    account_write(nullptr)(req, res);
    // The write handler returns nothing, so its verdict is read back from the body it has just
    // written. A refused like must leave `liked_` untouched.
    if (Json::parse(res.body, nullptr, false).value("code", -1) != 0) return;
    std::lock_guard lock(mutex_);
    for (const char* key : {"aid", "bvid"}) {
      // Each id sent is remembered under its own key, such as "aid:170". The two ids of a video
      // are not linked: a like sent by aid alone is not found when asked for by bvid.
      if (req.has_param(key)) liked_.insert(std::string(key) + ":" + req.get_param_value(key));
    }
  });
  site.route("GET", "/x/web-interface/archive/has/like", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    bool liked = false;
    for (const char* key : {"aid", "bvid"}) {
      // One match among the ids sent is enough.
      liked = liked || (req.has_param(key) && liked_.contains(std::string(key) + ":" + req.get_param_value(key)));
    }
    answer(res, 0, "0", liked ? 1 : 0);
  });
  site.route("GET", "/x/v2/fav/video/favoured", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 0, "0", {{"count", 0}, {"favoured", false}});
  });
  site.route("POST", "/x/web-interface/coin/add", [this](const httplib::Request& req, httplib::Response& res) {
    coin_add(req, res);
    if (Json::parse(res.body, nullptr, false).value("code", -1) != 0) return;
    // atoi yields 0 for a missing or non-numeric value, and max lifts that to 1: "2" gives 2, ""
    // gives 1.
    const int given = std::max(1, std::atoi(req.get_param_value("multiply").c_str()));
    std::lock_guard lock(mutex_);
    for (const char* key : {"aid", "bvid"}) {
      // Accepted coins add up, so two requests with `multiply` 2 read back as 4 until clear_coins.
      if (req.has_param(key)) coins_[std::string(key) + ":" + req.get_param_value(key)] += given;
    }
  });
  site.route("GET", kCoinsPath, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    int given = 0;
    for (const char* key : {"aid", "bvid"}) {
      if (!req.has_param(key)) continue;
      auto it = coins_.find(std::string(key) + ":" + req.get_param_value(key));
      // Takes the larger count, not the sum, because a coin request carrying both ids was recorded
      // under both: 2 coins must read as 2, not 4.
      if (it != coins_.end()) given = std::max(given, it->second);
    }
    answer(res, 0, "0", {{"multiply", given}});
  });
  // For these writes account_write is called once, at registration, and its handler is reused;
  // nothing is stored.
  site.route("POST", "/x/v3/fav/resource/deal", account_write({{"prompt", false}}));
  site.route("POST", "/x/web-interface/appeal/v2/submit", account_write(nullptr));
  site.route("POST", kPostPath, account_write({{"dmid", 4242}, {"dmid_str", "4242"}}));
  site.route("POST", "/x/v2/dm/thumbup/add", [](const httplib::Request& req, httplib::Response& res) {
    // `op` says like (1) or take back (2); a like without it is refused.
    const std::string op = req.get_param_value("op");
    // Checked ahead of login and csrf, so a wrong `op` gets -400 whoever sends it.
    if (op != "1" && op != "2") return answer(res, -400, "请求错误", nullptr);
    account_write(nullptr)(req, res);
  });
  site.route("POST", "/x/v2/dm/edit/state", account_write(nullptr));
  site.route("POST", "/x/dm/recall", account_write({{"msg", "撤回成功"}}));
  site.route("GET", "/x/v2/dm/thumbup/stats", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 0, "0", Json::object());
  });
  site.route("GET", "/x/v2/dm/history/index", [](const httplib::Request& req, httplib::Response& res) {
    if (FakeSite::request_cookie(req, "SESSDATA").empty()) return answer(res, -101, "账号未登录", nullptr);
    // The index lists a single day, made by appending "-17" to the requested month.
    answer(res, 0, "0", Json::array({req.get_param_value("month") + "-17"}));
  });
  site.route("GET", kSegmentPath, [this](const httplib::Request& req, httplib::Response& res) {
    // No lock here: segment() takes `mutex_` itself, and locking a std::mutex twice on one thread
    // is undefined behaviour.
    res.set_content(segment(req.get_param_value("segment_index")), "application/octet-stream");
  });
  site.route("GET", kHistoryPath, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.set_content(history_, "application/octet-stream");
  });
  site.route("GET", kViewPath, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.set_content(view_, "application/octet-stream");
  });
}

void FakeVideoActionSite::set_segment(int segment_index, std::string body) {
  std::lock_guard lock(mutex_);
  // Stored under the decimal text because the route looks up the query value as sent: index 1 is
  // found by "1", not by "01".
  segments_[std::to_string(segment_index)] = std::move(body);
}

void FakeVideoActionSite::set_history(std::string body) {
  std::lock_guard lock(mutex_);
  history_ = std::move(body);
}

void FakeVideoActionSite::clear_coins() {
  std::lock_guard lock(mutex_);
  // Likes are kept; only the coin counts go.
  coins_.clear();
}

void FakeVideoActionSite::set_view(std::string body) {
  std::lock_guard lock(mutex_);
  view_ = std::move(body);
}

// Returns a copy made under the lock, so a later set_segment cannot change a body that is being
// sent. A lookup of an unset index adds no entry.
std::string FakeVideoActionSite::segment(const std::string& index) const {
  std::lock_guard lock(mutex_);
  auto it = segments_.find(index);
  return it == segments_.end() ? std::string() : it->second;
}

}  // namespace mirawen::test

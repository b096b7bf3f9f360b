// The favourite-folder routes of the fake site (see FakeFavoriteSite).

#include "support/fake_site_favorite.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

}  // namespace

FakeFavoriteSite::FakeFavoriteSite(FakeSite& site) {
  site.route("GET", "/x/v3/fav/folder/created/list-all", [](const httplib::Request& req, httplib::Response& res) {
    // A user other than the owner still gets code 0, with null data instead of a list, so a caller
    // has to accept null here rather than expect an error code.
    if (req.get_param_value("up_mid") != std::to_string(kOwner)) return answer(res, 0, "0", nullptr);
    const bool with_video = req.has_param("rid");
    Json list = Json::array();
    for (int i = 0; i < 2; ++i) {
      // The two folders get ids 901 and 902 and media counts 3 and 2, so a test can tell them
      // apart by any field.
      Json folder = {{"id", kFirstFolder + i}, {"title", i == 0 ? "默认收藏夹" : "学习"}, {"media_count", 3 - i}};
      // When `rid` is present, the first folder reports the video as held (1) and the second as
      // not held (0). Without `rid` the key is absent, not 0.
      if (with_video) folder["fav_state"] = i == 0 ? 1 : 0;
      list.push_back(std::move(folder));
    }
    answer(res, 0, "0", {{"count", 2}, {"list", list}});
  });
  site.route("GET", "/x/v3/fav/resource/list", [](const httplib::Request& req, httplib::Response& res) {
    // The folder id is echoed from `media_id`, which must be a number: std::stoll throws on an
    // empty or non-numeric value.
    answer(res, 0, "0", {{"info", {{"id", std::stoll(req.get_param_value("media_id"))}}}, {"medias", Json::array()}});
  });
  site.route("GET", "/x/article/favorites/list/all", [](const httplib::Request& req, httplib::Response& res) {
    if (FakeSite::request_cookie(req, "SESSDATA").empty()) return answer(res, -101, "账号未登录", nullptr);
    answer(res, 0, "0", {{"favorites", Json::array()}});
  });
  // The six writes share one handler that changes nothing, so a folder list read after a
  // successful write is the same as before it.
  for (const char* path : {"/x/v3/fav/folder/add", "/x/v3/fav/folder/edit", "/x/v3/fav/folder/del",
                           "/x/v3/fav/resource/move", "/x/v3/fav/resource/batch-del", "/x/v3/fav/resource/clean"}) {
    site.route("POST", path, [](const httplib::Request& req, httplib::Response& res) {
      if (FakeSite::request_cookie(req, "SESSDATA").empty()) return answer(res, -101, "账号未登录", nullptr);
      const std::string csrf = req.get_param_value("csrf");
      // The empty check comes first because a request with neither a csrf field nor a bili_jct
      // cookie would otherwise compare equal and pass.
      if (csrf.empty() || csrf != FakeSite::request_cookie(req, "bili_jct")) return answer(res, -111, "csrf 校验失败", nullptr);
      answer(res, 0, "0", nullptr);
    });
  }
}

}  // namespace mirawen::test

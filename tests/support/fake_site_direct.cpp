// The direct client's routes of the fake site (see FakeDirectSite).

#include "support/fake_site_direct.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

}  // namespace

FakeDirectSite::FakeDirectSite(FakeSite& site) {
  site.route("POST", kHeartbeatPath, [](const httplib::Request& req, httplib::Response& res) {
    // The login is checked first, so a request without the cookie gets -101 whatever else is
    // wrong.
    if (FakeSite::request_cookie(req, "SESSDATA").empty()) return answer(res, -101, "账号未登录", nullptr);
    const std::string csrf = req.get_param_value("csrf");
    // The empty test is needed because a missing field and a missing cookie would compare equal.
    if (csrf.empty() || csrf != FakeSite::request_cookie(req, "bili_jct")) return answer(res, -111, "csrf 校验失败", nullptr);
    // Only presence is checked, so a played_time of "0" passes.
    for (const char* field : {"aid", "cid", "bvid", "played_time", "start_ts"}) {
      if (req.get_param_value(field).empty()) return answer(res, -400, "请求错误", nullptr);
    }
    answer(res, 0, "0", nullptr);
  });
}

}  // namespace mirawen::test

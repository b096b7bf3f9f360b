// The direct client's routes of the fake site (see FakeDirectSite).

#include "support/fake_site_direct.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

std::string cookie(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  const std::string key = name + "=";
  for (std::size_t pos = 0; pos < header.size();) {
    while (pos < header.size() && header[pos] == ' ') ++pos;
    auto end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    if (header.compare(pos, key.size(), key) == 0) return header.substr(pos + key.size(), end - pos - key.size());
    pos = end + 1;
  }
  return {};
}

}  // namespace

FakeDirectSite::FakeDirectSite(FakeSite& site) {
  site.route("POST", kHeartbeatPath, [](const httplib::Request& req, httplib::Response& res) {
    if (cookie(req, "SESSDATA").empty()) return answer(res, -101, "账号未登录", nullptr);
    const std::string csrf = req.get_param_value("csrf");
    if (csrf.empty() || csrf != cookie(req, "bili_jct")) return answer(res, -111, "csrf 校验失败", nullptr);
    for (const char* field : {"aid", "cid", "bvid", "played_time", "start_ts"}) {
      if (req.get_param_value(field).empty()) return answer(res, -400, "请求错误", nullptr);
    }
    answer(res, 0, "0", nullptr);
  });
}

}  // namespace mirawen::test

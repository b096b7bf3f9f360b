// The QR-login routes of the fake site (see LoginRoutes).

#include "support/fake_site_login.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirawen::test {
namespace {

int next_code(LoginRoutes& state, const std::vector<int>& codes, std::size_t& next) {
  std::lock_guard lock(state.mutex);
  if (codes.empty()) return 0;
  const int code = codes[std::min(next, codes.size() - 1)];
  ++next;
  return code;
}

void reply(httplib::Response& res, const Json& body) { res.set_content(body.dump(), "application/json"); }

// Answers the failure a negative code stands for; false for a state code.
bool answer_failure(int code, httplib::Response& res) {
  if (code >= 0) return false;
  if (code == LoginRoutes::kEmptyBody) {
    res.set_content("", "application/json");
  } else if (code == LoginRoutes::kServerError) {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain");
  } else {
    res.set_content(FakeSite::envelope(code, code == -799 ? "请求过于频繁，请稍后再试" : "请求错误", nullptr),
                    "application/json");
  }
  return true;
}

// The TV routes answer a request whose signature does not hold as the site does.
bool signed_ok(LoginRoutes& state, const httplib::Request& req, httplib::Response& res) {
  std::map<std::string, std::string> params;
  for (const auto& [k, v] : req.params) params[k] = v;
  if (appkey_signature_valid(params, SiteRequestRoutes::kAppSecret) && params["appkey"] == SiteRequestRoutes::kAppKey) return true;
  ++state.tv_signatures_refused;
  reply(res, {{"code", -3}, {"message", "API校验密匙错误"}, {"ttl", 1}});
  return false;
}

}  // namespace

std::string LoginRoutes::web_link() {
  return std::string("https://account.bilibili.com/h5/account-pc/login/scan?navhide=1&qrcode_key=") + kQrKey +
         "&from=";
}

std::string LoginRoutes::tv_link() { return std::string("https://passport.bilibili.com/x/passport-tv-login/h5/qrcode/auth?auth_code=") + kAuthCode; }

std::string LoginRoutes::login_link() {
  return std::string("https://passport.biligame.com/x/passport-login/web/crossDomain?DedeUserID=") + kDedeUserID +
         "&DedeUserID__ckMd5=" + kDedeUserIDCkMd5 + "&Expires=1765432100&SESSDATA=" + kSessdata +
         "&bili_jct=" + kBiliJct + "&gourl=https%3A%2F%2Fwww.bilibili.com";
}

void LoginRoutes::set_web_polls(std::vector<int> codes) {
  std::lock_guard lock(mutex);
  web_polls = std::move(codes);
  web_next = 0;
}

void LoginRoutes::set_tv_polls(std::vector<int> codes) {
  std::lock_guard lock(mutex);
  tv_polls = std::move(codes);
  tv_next = 0;
}

void install_login_routes(FakeSite& site, LoginRoutes& state) {
  site.json_route("GET", LoginRoutes::kWebGeneratePath, {{"url", LoginRoutes::web_link()}, {"qrcode_key", LoginRoutes::kQrKey}});

  site.route("GET", LoginRoutes::kWebPollPath, [&state](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("qrcode_key") != LoginRoutes::kQrKey) {
      res.set_content(FakeSite::envelope(-400, "请求错误", nullptr), "application/json");
      return;
    }
    if (state.on_web_poll) state.on_web_poll();
    const int code = next_code(state, state.web_polls, state.web_next);
    if (answer_failure(code, res)) return;
    Json data = {{"url", ""}, {"refresh_token", ""}, {"timestamp", 0}, {"code", code}, {"message", ""}};
    switch (code) {
      case 0:
        data["url"] = state.cookieless_success
                          ? "https://passport.biligame.com/x/passport-login/web/crossDomain?gourl=https%3A%2F%2Fwww.bilibili.com"
                          : LoginRoutes::login_link();
        data["refresh_token"] = LoginRoutes::kRefreshToken;
        break;
      case 86101: data["message"] = "未扫码"; break;
      case 86090: data["message"] = "二维码已扫码未确认"; break;
      case 86038: data["message"] = "二维码已失效"; break;
      // A state the client does not know, with a link that carries no login cookies.
      default:
        data["message"] = "需要安全验证";
        data["url"] = "https://passport.bilibili.com/h5-app/passport/risk/verify?tmp_token=7f3e&request_id=c1d2&source=risk";
        break;
    }
    res.set_content(FakeSite::envelope(0, "0", data), "application/json");
  });

  site.route("POST", LoginRoutes::kTvGeneratePath, [&state](const httplib::Request& req, httplib::Response& res) {
    if (!signed_ok(state, req, res)) return;
    res.set_content(FakeSite::envelope(0, "0", {{"url", LoginRoutes::tv_link()}, {"auth_code", LoginRoutes::kAuthCode}}),
                    "application/json");
  });

  site.route("POST", LoginRoutes::kTvPollPath, [&state](const httplib::Request& req, httplib::Response& res) {
    if (!signed_ok(state, req, res)) return;
    if (req.get_param_value("auth_code") != LoginRoutes::kAuthCode) {
      reply(res, {{"code", -400}, {"message", "请求错误"}, {"ttl", 1}});
      return;
    }
    const int code = next_code(state, state.tv_polls, state.tv_next);
    if (answer_failure(code, res)) return;
    if (code != 0) {
      const char* message = code == 86039 ? "二维码尚未确认" : code == 86090 ? "二维码已扫码未确认"
                                         : code == 86038 ? "二维码已失效" : "未知状态";
      reply(res, {{"code", code}, {"message", message}, {"ttl", 1}, {"data", nullptr}});
      return;
    }
    const Json cookies = Json::array({
        {{"name", "SESSDATA"}, {"value", LoginRoutes::kSessdata}, {"http_only", 1}, {"expires", 1765432100}},
        {{"name", "bili_jct"}, {"value", LoginRoutes::kBiliJct}, {"http_only", 0}, {"expires", 1765432100}},
        {{"name", "DedeUserID"}, {"value", LoginRoutes::kDedeUserID}, {"http_only", 0}, {"expires", 1765432100}},
        {{"name", "DedeUserID__ckMd5"}, {"value", LoginRoutes::kDedeUserIDCkMd5}, {"http_only", 0}, {"expires", 1765432100}},
    });
    reply(res, {{"code", 0},
                {"message", "0"},
                {"ttl", 1},
                {"data",
                 {{"mid", 3493110839LL},
                  {"access_token", "fake-access-token"},
                  {"refresh_token", LoginRoutes::kRefreshToken},
                  {"expires_in", 15552000},
                  {"cookie_info", {{"cookies", cookies}, {"domains", Json::array({".bilibili.com"})}}}}}});
  });
}

}  // namespace mirawen::test

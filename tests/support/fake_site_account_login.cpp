// The password, SMS and safety-centre login routes of the fake site (see FakeAccountLogin).

#include "support/fake_site_account_login.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <utility>

namespace mirawen::test {
namespace {

using Fields = std::initializer_list<std::pair<const char*, std::string>>;

// Refusals go through here too, so they arrive as HTTP 200 with the reason in code.
void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

// Every field as expected; otherwise the site's refusal `code` is answered.
bool fields_hold(const httplib::Request& req, httplib::Response& res, Fields fields, int code, const char* message) {
  // Names the first field in list order that is missing or differs, as in "验证码错误（token）"; extra
  // fields pass. On false the answer is already set, so the caller must return at once.
  for (const auto& [name, value] : fields) {
    if (!req.has_param(name) || req.get_param_value(name) != value) {
      answer(res, code, message + std::string("（") + name + "）", nullptr);
      return false;
    }
  }
  return true;
}

void set_login_cookies(const FakeAccountLogin& state, httplib::Response& res) {
  if (state.withhold_cookies) return;
  // set_header adds to the headers already there, so the three cookies go out as separate
  // Set-Cookie headers.
  res.set_header("Set-Cookie", std::string("SESSDATA=") + FakeAccountLogin::kSessdata + "; Path=/; HttpOnly");
  res.set_header("Set-Cookie", std::string("bili_jct=") + FakeAccountLogin::kBiliJct + "; Path=/");
  res.set_header("Set-Cookie", std::string("DedeUserID=") + FakeAccountLogin::kDedeUserID + "; Path=/");
}

bool has_buvid3(const httplib::Request& req) {
  // The cookie must come first in the header, with at least one character after the 7 of
  // "buvid3=": "buvid3=x" passes, "a=1; buvid3=x" does not.
  return req.get_header_value("Cookie").starts_with("buvid3=") && req.get_header_value("Cookie").size() > 7;
}

}  // namespace

// Leads to kExchange, which checks the request id as well. The safety-centre routes expect the
// value of tmp_token under the name tmp_code.
std::string FakeAccountLogin::check_link() {
  return std::string("https://passport.bilibili.com/h5-app/passport/risk/verify?tmp_token=") + kTmpToken +
         "&request_id=" + kRequestId + "&source=risk";
}

std::string FakeAccountLogin::check_link_without_request_id() {
  return std::string("https://passport.bilibili.com/account/mobile/security/managephone/phone/verify?tmp_token=") +
         kTmpToken + "&scene=risk";
}

// A password or SMS login either succeeds at once or demands a safety-centre check, which goes
// through kCheckSms, an exchange route and kCookies. No route remembers earlier requests: the
// order shows only in constants that one step hands out and a later one checks. state and key are
// captured by reference, so a change to state shows in the next answer.
void install_account_login_routes(FakeSite& site, const FakeAccountLogin& state, const TestRsaKey& key) {
  using S = FakeAccountLogin;
  site.route("GET", S::kLoginCaptcha, [&state](const httplib::Request&, httplib::Response& res) {
    answer(res, 0, "0",
           {{"type", "geetest"},
            {"token", S::kLoginToken},
            {"geetest", {{"challenge", state.login_challenge}, {"gt", state.login_gt}}}});
  });
  // The safety centre has a captcha of its own: kCheckSms expects these values, while the login
  // routes expect kLoginToken.
  site.route("POST", S::kVerifyCaptcha, [](const httplib::Request&, httplib::Response& res) {
    answer(res, 0, "0",
           {{"gee_gt", S::kVerifyGt}, {"gee_challenge", S::kVerifyChallenge}, {"recaptcha_token", S::kVerifyToken}});
  });

  site.route("GET", S::kPasswordKey, [&key](const httplib::Request&, httplib::Response& res) {
    answer(res, 0, "0", {{"hash", S::kHash}, {"key", key.public_pem()}});
  });
  // Checks the device cookie (-412), then the captcha (-105), then the account (-629), so a wrong
  // password shows only once the captcha fields hold.
  site.route("POST", S::kPasswordLogin, [&state, &key](const httplib::Request& req, httplib::Response& res) {
    if (!has_buvid3(req)) return answer(res, -412, "请求被拦截", nullptr);
    if (!fields_hold(req, res,
                     {{"keep", "0"}, {"token", S::kLoginToken}, {"challenge", state.login_challenge},
                      {"validate", S::kValidate}, {"seccode", S::kSeccode}},
                     -105, "验证码错误")) {
      return;
    }
    // The decrypted text must be the hash from the key route directly followed by the password;
    // the password alone is refused.
    if (req.get_param_value("username") != S::kUsername ||
        key.decrypt_pkcs1_base64(req.get_param_value("password")) != std::string(S::kHash) + S::kPassword) {
      return answer(res, -629, "账号或者密码错误", nullptr);
    }
    // A demanded check still has code 0, so the client must read data.status; it gets a link but
    // no cookies or refresh token. Other values of password_status count as success and are
    // answered as status 0.
    if (state.password_status == 1 || state.password_status == 2) {
      return answer(res, 0, "0", {{"status", state.password_status}, {"message", "本次登录环境存在风险"}, {"url", S::check_link()}});
    }
    set_login_cookies(state, res);
    answer(res, 0, "0", {{"status", 0}, {"message", ""}, {"url", "https://www.bilibili.com"}, {"refresh_token", S::kToken}});
  });

  site.route("POST", S::kSmsSend, [](const httplib::Request& req, httplib::Response& res) {
    if (!has_buvid3(req)) return answer(res, -412, "请求被拦截", nullptr);
    if (!fields_hold(req, res,
                     {{"source", "main_web"}, {"tel", S::kTel}, {"cid", "86"}, {"token", S::kLoginToken},
                      {"validate", S::kValidate}, {"seccode", S::kSeccode}},
                     -105, "验证码错误")) {
      return;
    }
    // kSmsLogin wants this key back together with the SMS code.
    answer(res, 0, "0", {{"captcha_key", S::kSmsCaptchaKey}});
  });
  site.route("POST", S::kSmsLogin, [&state](const httplib::Request& req, httplib::Response& res) {
    if (!has_buvid3(req)) return answer(res, -412, "请求被拦截", nullptr);
    // keep is "true" here but "0" in the password login.
    if (!fields_hold(req, res,
                     {{"tel", S::kTel}, {"cid", "86"}, {"code", S::kSmsCode}, {"source", "main_web"},
                      {"captcha_key", S::kSmsCaptchaKey}, {"keep", "true"}},
                     86211, "短信验证码错误")) {
      return;
    }
    // Only 5 demands a check here. Its link has no request id, so the client continues at
    // kExchangeNoRequestId.
    if (state.sms_status == 5) {
      return answer(res, 0, "0", {{"status", 5}, {"message", "本次登录环境存在风险"}, {"url", S::check_link_without_request_id()}});
    }
    // This login sets no cookies: they travel in the link's query, and withholding them leaves
    // only gourl. SESSDATA is spelled out here, so it has to change together with kSessdata.
    const std::string link =
        state.withhold_cookies
            ? std::string("https://passport.biligame.com/x/passport-login/web/crossDomain?gourl=https%3A%2F%2Fwww.bilibili.com")
            : std::string("https://passport.biligame.com/x/passport-login/web/crossDomain?DedeUserID=") + S::kDedeUserID +
                  "&DedeUserID__ckMd5=ab12&Expires=1765432100&SESSDATA=sess%2C2024" + "&bili_jct=" + S::kBiliJct +
                  "&gourl=https%3A%2F%2Fwww.bilibili.com";
    answer(res, 0, "0", {{"status", 0}, {"url", link}, {"refresh_token", S::kToken}});
  });

  site.route("GET", S::kCheckInfo, [](const httplib::Request& req, httplib::Response& res) {
    if (!fields_hold(req, res, {{"tmp_code", S::kTmpToken}}, -400, "请求错误")) return;
    answer(res, 0, "0", {{"account_info", {{"hide_tel", "138*****000"}, {"bind_tel", true}}}});
  });
  site.route("POST", S::kCheckSms, [](const httplib::Request& req, httplib::Response& res) {
    if (!fields_hold(req, res,
                     {{"tmp_code", S::kTmpToken}, {"recaptcha_token", S::kVerifyToken},
                      {"gee_challenge", S::kVerifyChallenge}, {"gee_gt", S::kVerifyGt}, {"gee_validate", S::kValidate},
                      {"gee_seccode", S::kSeccode}},
                     -105, "验证码错误")) {
      return;
    }
    // Not the key kSmsSend gives: a client that mixes up the two gets 86211 at the exchange.
    answer(res, 0, "0", {{"captcha_key", S::kCheckCaptchaKey}});
  });
  site.route("POST", S::kExchange, [](const httplib::Request& req, httplib::Response& res) {
    if (!fields_hold(req, res,
                     {{"type", "loginTelCheck"}, {"code", S::kSmsCode}, {"tmp_code", S::kTmpToken},
                      {"request_id", S::kRequestId}, {"captcha_key", S::kCheckCaptchaKey}},
                     86211, "短信验证码错误")) {
      return;
    }
    answer(res, 0, "0", {{"code", S::kExchangeCode}});
  });
  // Wants verify_type "sms" where kExchange wants type "loginTelCheck", and does not look at
  // request_id. Both hand out the same code, so kCookies follows either.
  site.route("POST", S::kExchangeNoRequestId, [](const httplib::Request& req, httplib::Response& res) {
    if (!fields_hold(req, res,
                     {{"verify_type", "sms"}, {"tmp_code", S::kTmpToken}, {"captcha_key", S::kCheckCaptchaKey},
                      {"code", S::kSmsCode}},
                     86211, "短信验证码错误")) {
      return;
    }
    answer(res, 0, "0", {{"code", S::kExchangeCode}});
  });
  site.route("POST", S::kCookies, [&state](const httplib::Request& req, httplib::Response& res) {
    if (!fields_hold(req, res, {{"code", S::kExchangeCode}}, -400, "请求错误")) return;
    // With withhold_cookies the answer still has status 0 and a refresh token, so only the absent
    // cookies show that the login gave none.
    set_login_cookies(state, res);
    answer(res, 0, "0", {{"is_new", false}, {"status", 0}, {"url", "https://www.bilibili.com"}, {"refresh_token", S::kToken}});
  });
}

}  // namespace mirawen::test

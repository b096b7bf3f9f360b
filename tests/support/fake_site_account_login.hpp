#pragma once
// The password, SMS and safety-centre login routes of the fake site, on the passport host's paths,
// with both captcha entries. The password key route hands out the public half of the fake's RSA
// pair, and the login route decrypts the password with the private half. Every route checks the
// fields it needs against the constants below and refuses with a site code otherwise; a success
// sets the login cookies (SESSDATA, bili_jct, DedeUserID) or carries them in a link, with kToken as
// the refresh token.

#include "support/fake_site.hpp"
#include "support/fake_site_cookie_refresh.hpp"

#include <string>

namespace mirawen::test {

struct FakeAccountLogin {
  static constexpr const char* kLoginCaptcha = "/x/passport-login/captcha";
  static constexpr const char* kVerifyCaptcha = "/x/safecenter/captcha/pre";
  static constexpr const char* kPasswordKey = "/x/passport-login/web/key";
  static constexpr const char* kPasswordLogin = "/x/passport-login/web/login";
  static constexpr const char* kSmsSend = "/x/passport-login/web/sms/send";
  static constexpr const char* kSmsLogin = "/x/passport-login/web/login/sms";
  static constexpr const char* kCheckInfo = "/x/safecenter/user/info";
  static constexpr const char* kCheckSms = "/x/safecenter/common/sms/send";
  static constexpr const char* kExchange = "/x/safecenter/login/tel/verify";
  static constexpr const char* kExchangeNoRequestId = "/x/safecenter/sec/verify";
  static constexpr const char* kCookies = "/x/passport-login/web/exchange_cookie";

  // The captcha challenges of both entries, and the solution every route expects.
  static constexpr const char* kLoginToken = "login-token/1";
  static constexpr const char* kVerifyGt = "verify-gt";
  static constexpr const char* kVerifyChallenge = "verify-challenge";
  static constexpr const char* kVerifyToken = "verify-token";
  static constexpr const char* kValidate = "0a1b2c3d/4e5f";
  static constexpr const char* kSeccode = "0a1b2c3d/4e5f|jordan";

  static constexpr const char* kHash = "f1e2d3c4b5a69788";
  static constexpr const char* kUsername = "reader@example.com";
  static constexpr const char* kPassword = "密码 & pass/word";
  static constexpr const char* kTel = "13800138000";
  static constexpr const char* kSmsCode = "246810";
  static constexpr const char* kSmsCaptchaKey = "sms-captcha-key";
  static constexpr const char* kCheckCaptchaKey = "check-captcha-key";
  static constexpr const char* kExchangeCode = "exchange-code";
  static constexpr const char* kTmpToken = "tmp-7f3e";
  static constexpr const char* kRequestId = "req-c1d2";

  static constexpr const char* kSessdata = "sess%2C2024";  // as the site sets it, comma encoded
  static constexpr const char* kBiliJct = "jct-new";
  static constexpr const char* kDedeUserID = "42";
  static constexpr const char* kToken = "refresh-token-new";

  // Safety-centre check links, with and without a request id.
  static std::string check_link();
  static std::string check_link_without_request_id();

  // The login captcha's gt and challenge (a test may plant markup in them).
  std::string login_gt = "login-gt";
  std::string login_challenge = "login-challenge";
  // data.status of a successful password login (1 or 2: a check) and SMS login (5: a check).
  int password_status = 0;
  int sms_status = 0;
  // A success that carries no login cookies (none set, or a link without them).
  bool withhold_cookies = false;
};

// `state` and `key` must outlive the site.
void install_account_login_routes(FakeSite& site, const FakeAccountLogin& state, const TestRsaKey& key);

}  // namespace mirawen::test

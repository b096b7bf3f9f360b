/*
 * Checks the account logins by password, by SMS code and through the safety-centre check, all
 * against a fake site in the same process. A login first needs a captcha of the right type that
 * has been solved; its values then travel in the login or SMS request. The answer is either a
 * credential or a check link, and the check leads through its own captcha, SMS and code exchange
 * to the same credential. The fake keeps what it was sent, so the tests also compare forms,
 * cookies and headers. The last tests cover the country list, phone numbers and the key format
 * without the fake.
 */
#include "vidkit/login_v2.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/sign.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_account_login.hpp"
#include "support/run_coroutine.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mirawen::vidkit {
namespace {

using test::FakeAccountLogin;
using test::FormFields;

// Picks the four fields that a login fills, so that credentials can be compared without the
// others, such as buvid3.
std::vector<std::optional<std::string>> login_of(const Credential& c) {
  return {c.sessdata, c.bili_jct, c.dedeuserid, c.ac_time_value};
}

// The expected session value is still percent-encoded: %2C stays as it is and is not turned into a
// comma.
const std::vector<std::optional<std::string>> kNewLogin = {"sess%2C2024", FakeAccountLogin::kBiliJct,
                                                           FakeAccountLogin::kDedeUserID, FakeAccountLogin::kToken};

// Gives each test a fresh fake site with its own key and state. Members are destroyed in reverse
// order, so the host mapping goes first and the site goes before the state and key that its routes
// use; keep the declarations in this order.
class AccountLoginTest : public testing::Test {
 protected:
  void SetUp() override {
    // These calls take no object, so what they reset is shared by the whole process. Without them
    // a test could run with settings or identifiers left by an earlier one.
    detail::reset_request_settings_for_tests();
    recalculate_wbi();
    refresh_buvid();
    refresh_bili_ticket();
    test::install_account_login_routes(site, state, key);
  }

  // A captcha of `type`, solved as the fake expects.
  std::unique_ptr<Geetest> solved(GeetestType type) {
    auto geetest = std::make_unique<Geetest>();
    test::run_coroutine(geetest->generate_test(type));
    geetest->complete_test(FakeAccountLogin::kValidate, FakeAccountLogin::kSeccode);
    return geetest;
  }

  test::TestRsaKey key;
  // The routes see later changes to this object, so a test can set a status or withhold cookies
  // after SetUp has run.
  FakeAccountLogin state;
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(AccountLoginTest, PasswordLoginSendsTheEncryptedPasswordAndTheSolvedCaptcha) {
  const auto geetest = solved(GeetestType::LOGIN);
  const LoginResult result =
      test::run_coroutine(login_with_password(FakeAccountLogin::kUsername, FakeAccountLogin::kPassword, *geetest));
  ASSERT_TRUE(std::holds_alternative<Credential>(result));
  EXPECT_EQ(login_of(std::get<Credential>(result)), kNewLogin);

  const auto sent = site.requests_to(FakeAccountLogin::kPasswordLogin);
  ASSERT_EQ(sent.size(), 1u);
  const FormFields form = test::form_fields(sent[0]);
  // Stops the test here if the form is short, because form[1] is read next.
  ASSERT_EQ(form.size(), 7u);
  EXPECT_EQ(form[1].first, "password");
  // The fake decrypted it with its private key; the text itself is fresh Base64 each time.
  EXPECT_EQ(key.decrypt_pkcs1_base64(form[1].second), std::string(FakeAccountLogin::kHash) + FakeAccountLogin::kPassword);
  // The password field is compared with itself, since its text differs on each run and was checked
  // by decryption above. The comparison still fixes the names, the order and the other six values.
  EXPECT_EQ(form, (FormFields{{"username", FakeAccountLogin::kUsername},
                              form[1],
                              {"keep", "0"},
                              {"token", FakeAccountLogin::kLoginToken},
                              {"challenge", "login-challenge"},
                              {"validate", FakeAccountLogin::kValidate},
                              {"seccode", FakeAccountLogin::kSeccode}}));
  EXPECT_EQ(sent[0].header("Referer"), "https://passport.bilibili.com/login");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Relies on the User-Agent being the first entry of HEADERS(); putting another header in front
  // breaks this check.
  EXPECT_EQ(sent[0].header("User-Agent"), HEADERS().front().second);
  EXPECT_EQ(sent[0].cookies.size(), 1u);
  // Asking again must give the value that was already sent, so the identifier has to be kept
  // between calls.
  EXPECT_EQ(sent[0].cookies.at("buvid3"), test::run_coroutine(get_buvid()).first);

  // The captcha is still solved and of the right type, so this refusal comes from the password and
  // not from the checks made before sending.
  EXPECT_EQ(test::refusal_of([&] {
              test::run_coroutine(login_with_password(FakeAccountLogin::kUsername, "wrong", *geetest));
            }),
            "ApiException: 账号或者密码错误");
}

TEST_F(AccountLoginTest, LoginsAnswerACredentialOrACheckByStatus) {
  struct Row {
    const char* name;
    int password_status;
    int sms_status;
    bool by_sms;
    std::string check_link;  // empty: a credential
  };
  const Row rows[] = {
      {"password, plain", 0, 0, false, ""},
      {"password, status 1", 1, 0, false, FakeAccountLogin::check_link()},
      {"password, status 2", 2, 0, false, FakeAccountLogin::check_link()},
      {"sms, plain (cookies from the link)", 0, 0, true, ""},
      {"sms, status 5", 0, 5, true, FakeAccountLogin::check_link_without_request_id()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both statuses are set for each row because the state lives through the whole loop; otherwise
    // the 2 of one row would still hold in the next.
    state.password_status = row.password_status;
    state.sms_status = row.sms_status;
    const auto geetest = solved(GeetestType::LOGIN);
    const LoginResult result =
        row.by_sms ? test::run_coroutine(login_with_sms(PhoneNumber(FakeAccountLogin::kTel), FakeAccountLogin::kSmsCode,
                                                        FakeAccountLogin::kSmsCaptchaKey))
                   : test::run_coroutine(login_with_password(FakeAccountLogin::kUsername, FakeAccountLogin::kPassword,
                                                             *geetest));
    // An empty link means that the variant must hold a credential; otherwise it must hold a check
    // that carries exactly the link the site gave.
    if (row.check_link.empty()) {
      ASSERT_TRUE(std::holds_alternative<Credential>(result));
      EXPECT_EQ(login_of(std::get<Credential>(result)), kNewLogin);
    } else {
      ASSERT_TRUE(std::holds_alternative<LoginCheck>(result));
      EXPECT_EQ(std::get<LoginCheck>(result).check_url(), row.check_link);
    }
  }
  EXPECT_EQ(test::refusal_of([] {
              test::run_coroutine(login_with_sms(PhoneNumber(FakeAccountLogin::kTel), "000000",
                                                 FakeAccountLogin::kSmsCaptchaKey));
            }),
            "ApiException: 短信验证码错误（code）");
}

TEST_F(AccountLoginTest, ASuccessWithoutTheLoginCookiesIsALoginError) {
  state.withhold_cookies = true;
  const auto geetest = solved(GeetestType::LOGIN);
  LoginCheck check(FakeAccountLogin::check_link());
  const auto verify = solved(GeetestType::VERIFY);
  // The check has to send its SMS first: without that, complete_check refuses before it reaches
  // the missing cookies, and the row would test something else.
  test::run_coroutine(check.send_sms(*verify));
  struct Row {
    const char* name;
    std::function<void()> login;
  };
  const Row rows[] = {
      {"password", [&] { test::run_coroutine(login_with_password(FakeAccountLogin::kUsername, FakeAccountLogin::kPassword, *geetest)); }},
      {"sms", [] { test::run_coroutine(login_with_sms(PhoneNumber(FakeAccountLogin::kTel), FakeAccountLogin::kSmsCode, FakeAccountLogin::kSmsCaptchaKey)); }},
      {"safety-centre check", [&] { test::run_coroutine(check.complete_check(FakeAccountLogin::kSmsCode)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(row.login(), LoginError);
  }
}

TEST_F(AccountLoginTest, CaptchaMustBeOfItsTypeAndSolvedBeforeAnythingIsSent) {
  const auto verify = solved(GeetestType::VERIFY);
  const auto login = solved(GeetestType::LOGIN);
  Geetest unsolved;
  // This captcha has a challenge but no solution, while the one declared next has not even a
  // challenge; the two are refused with different messages.
  test::run_coroutine(unsolved.generate_test());
  Geetest never;
  LoginCheck check(FakeAccountLogin::check_link());
  // Drops whatever the preparation sent, so the empty list expected at the end speaks only of the
  // refused calls.
  site.clear_requests();

  struct Row {
    const char* name;
    std::function<void()> call;
    std::string refusal;
  };
  const Row rows[] = {
      {"password with the safety-centre type", [&] { test::run_coroutine(login_with_password("u", "p", *verify)); },
       "ApiException: 验证码类型错误。请使用 GeetestType.LOGIN"},
      {"password unsolved", [&] { test::run_coroutine(login_with_password("u", "p", unsolved)); },
       "ApiException: 未完成验证。"},
      {"sms with the safety-centre type", [&] { test::run_coroutine(send_sms(PhoneNumber("1"), *verify)); },
       "ApiException: 验证码类型错误。请使用 GeetestType.LOGIN"},
      {"sms without a challenge", [&] { test::run_coroutine(send_sms(PhoneNumber("1"), never)); },
       "ApiException: 未生成过测试。请调用 `generate_test`"},
      {"check with the login type", [&] { test::run_coroutine(check.send_sms(*login)); },
       "ApiException: 验证码类型错误。请使用 GeetestType.VERIFY"},
      {"check complete before its sms", [&] { test::run_coroutine(check.complete_check("1")); },
       "ApiException: 尚未发送验证码。"},
      {"a check link without tmp_token", [] { LoginCheck("https://passport.bilibili.com/risk?request_id=1"); },
       "ApiException: 安全验证链接中没有 tmp_token"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(test::refusal_of(row.call), row.refusal);
  }
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(AccountLoginTest, SmsBodyKeepsItsOrderAndEncodesSlashes) {
  const auto geetest = solved(GeetestType::LOGIN);
  // The dashes are removed from the number before it is sent, and the result is the key that a
  // later SMS login has to pass along with the code.
  EXPECT_EQ(test::run_coroutine(send_sms(PhoneNumber("138-0013-8000"), *geetest)), FakeAccountLogin::kSmsCaptchaKey);
  const auto sent = site.requests_to(FakeAccountLogin::kSmsSend);
  ASSERT_EQ(sent.size(), 1u);
  // Compared as raw text, because a parsed form would hide the escaping: "/" must become %2F and
  // "|" must become %7C. The cid field carries the dialling code 86, not the site's region id,
  // which is 1 for the same region.
  EXPECT_EQ(sent[0].body,
            "source=main_web&tel=13800138000&cid=86&validate=0a1b2c3d%2F4e5f&token=login-token%2F1"
            "&seccode=0a1b2c3d%2F4e5f%7Cjordan&challenge=login-challenge");
  EXPECT_EQ(sent[0].header("Referer"), "https://www.bilibili.com/");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(sent[0].cookies.at("buvid3").empty());
}

TEST_F(AccountLoginTest, SafetyCentreCheckExchangesTheSmsCodeForTheLogin) {
  struct Row {
    const char* name;
    std::string link;
    const char* sms_type;
    const char* exchange_path;
    FormFields cookie_form;
  };
  // A request id in the link decides the route. With one, the SMS type is loginTelCheck and the
  // cookie form holds only the code; without one, the type is secLogin, the exchange goes to
  // another path and the form also carries go_url.
  const Row rows[] = {
      {"with a request id", FakeAccountLogin::check_link(), "loginTelCheck", FakeAccountLogin::kExchange,
       {{"code", FakeAccountLogin::kExchangeCode}}},
      {"without a request id", FakeAccountLogin::check_link_without_request_id(), "secLogin",
       FakeAccountLogin::kExchangeNoRequestId,
       {{"code", FakeAccountLogin::kExchangeCode},
        {"go_url", "https://passport.bilibili.com/pc/passport/risk/secTip?gourl=https%3A%2F%2Fwww.bilibili.com%2F"
                   "&bind_tel=1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Forgets the previous row's requests, so that at(0) and the counts of one below refer to this
    // row alone.
    site.clear_requests();
    LoginCheck check(row.link);
    EXPECT_EQ(test::run_coroutine(check.fetch_info()).at("account_info").at("hide_tel"), "138*****000");
    const auto geetest = solved(GeetestType::VERIFY);
    // The order matters: the captcha is solved, then the SMS is sent, and only then can the code
    // be exchanged. complete_check makes two requests, one for the exchange and one that turns the
    // exchange code into cookies.
    test::run_coroutine(check.send_sms(*geetest));
    EXPECT_EQ(site.requests_to(FakeAccountLogin::kCheckSms).at(0).param("sms_type"), row.sms_type);

    const Credential login = test::run_coroutine(check.complete_check(FakeAccountLogin::kSmsCode));
    EXPECT_EQ(login_of(login), kNewLogin);
    // The credential holds what the login gave and nothing for buvid3, even though requests to the
    // site carry a cookie of that name.
    EXPECT_FALSE(login.buvid3.has_value());
    const auto exchange = site.requests_to(row.exchange_path);
    ASSERT_EQ(exchange.size(), 1u);
    // Both requests name the full check link as their referrer, query included.
    EXPECT_EQ(exchange[0].header("Referer"), row.link);
    const auto cookies = site.requests_to(FakeAccountLogin::kCookies);
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(test::form_fields(cookies[0]), row.cookie_form);
    EXPECT_EQ(cookies[0].header("Referer"), row.link);
  }
}

TEST(Countries, LookUpsOfTheCountryFile) {
  EXPECT_TRUE(have_code("+86"));
  // Leading plus signs are ignored, even two of them, and a number works as well as text.
  EXPECT_TRUE(have_code("++852"));
  EXPECT_TRUE(have_code(std::int64_t{81}));
  EXPECT_FALSE(have_code("999"));
  // Digits that match no region answer false, but text that is no number at all is an error.
  EXPECT_EQ(test::refusal_of([] { have_code("abc"); }), "invalid_argument: 地区代码参数错误");
  EXPECT_TRUE(have_country("日本"));
  // have_country needs the whole name, whereas search_countries also finds parts of one.
  EXPECT_FALSE(have_country("日"));

  std::vector<std::string> names;
  // The search looks for the digits anywhere in a code, so 86 also finds 886.
  for (const Country& country : search_countries("+86")) names.push_back(country.name);
  EXPECT_EQ(names, (std::vector<std::string>{"中国大陆", "中国台湾"})) << "codes 86 and 886, in list order";
  names.clear();
  for (const Country& country : search_countries("中国")) names.push_back(country.name);
  EXPECT_EQ(names.size(), 4u);

  // Two regions share +1: the first listed one gives the region id.
  EXPECT_EQ(get_id_by_code(1), get_countries_list().at(4).id);
  EXPECT_EQ(get_countries_list().at(4).name, "美国");
  EXPECT_EQ(get_code_by_country("加拿大"), 1);
  // An unknown name or code is answered with -1 and not with an exception, so callers have to test
  // for it.
  EXPECT_EQ(get_code_by_country("火星"), -1);
  EXPECT_EQ(get_id_by_code(999), -1);
}

TEST(Countries, PhoneNumberTakesARegionNameOrACode) {
  struct Row {
    const char* name;
    std::variant<std::string, std::int64_t> country;
    std::int64_t code;  // -1: refused
    std::string text;
  };
  // The region id in the text is the site's own number and not the dialling code: 852 has id 5,
  // while 853 has id 2.
  const Row rows[] = {
      {"the default", std::string("+86"), 86, "+86 13800138000 (bilibili 地区 id 1)"},
      {"a region name", std::string("日本"), 81, "+81 13800138000 (bilibili 地区 id 7)"},
      {"a code without plus", std::string("852"), 852, "+852 13800138000 (bilibili 地区 id 5)"},
      {"a number", std::int64_t{853}, 853, "+853 13800138000 (bilibili 地区 id 2)"},
      {"an unknown name", std::string("火星"), -1, ""},
      {"an unknown code", std::string("+999"), -1, ""},
      {"an unknown number", std::int64_t{999}, -1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.code == -1) {
      // The constructor itself refuses, so no phone number with an unknown region can exist and
      // the checks below do not apply.
      EXPECT_EQ(test::refusal_of([&] { PhoneNumber("1", row.country); }), "invalid_argument: 地区代码或地区名错误");
      continue;
    }
    const PhoneNumber phone("138-0013-8000", row.country);
    EXPECT_EQ(phone.number, "13800138000");
    EXPECT_EQ(phone.code, row.code);
    EXPECT_EQ(phone.to_string(), row.text);
  }
}

TEST(Encrypt, RefusesAKeyThatIsNoPem) {
  // The key is refused for its format, before there is anything to encrypt with, and the message
  // says what was expected.
  EXPECT_EQ(test::refusal_of([] { encrypt("h", "not a key", "p"); }),
            "invalid_argument: 登录公钥不是 PEM 格式的 RSA 公钥");
}

}  // namespace
}  // namespace mirawen::vidkit

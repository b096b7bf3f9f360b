/*
 * Drives the QR-code login through its web and TV channels against a fake site. A login first
 * generates a code, then each check_state() polls once and reports an event; only after DONE may
 * get_credential() be called. The fake's poll answers are set through the fixture's routes object,
 * or a path is scripted with a whole reply. The tests cover the full sequence on both channels,
 * the single poll answers, successes that carry no usable cookies and failures while generating.
 */
#include "vidkit/login_v2.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/sign.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_site.hpp"
#include "support/fake_site_login.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mirawen::vidkit {
namespace {

using test::LoginRoutes;

// Blocks until the coroutine is finished and hands back its result or lets its exception out, so
// the tests can use EXPECT_EQ and EXPECT_THROW directly.
template <typename T>
T run(awaitable<T> a) {
  return test::run_coroutine(std::move(a));
}

// The routes are installed once, in SetUp, yet tests still change and read the routes object
// afterwards, so it has to live as long as the site uses it.
class QrLoginTest : public testing::Test {
 protected:
  // The settings and cached values reset here do not belong to the fixture, so without this a test
  // could start with what an earlier one left behind.
  void SetUp() override {
    detail::reset_request_settings_for_tests();
    detail::reset_webid_cache_for_tests();
    recalculate_wbi();
    refresh_buvid();
    refresh_bili_ticket();
    test::install_login_routes(site, routes);
  }

  // Gives back a login that already has its code, the state in which check_state() can poll.
  QrCodeLogin generated(QrCodeLoginChannel channel) {
    QrCodeLogin login(channel);
    run(login.generate_qrcode());
    return login;
  }

  test::FakeSite site;
  LoginRoutes routes;
  // Declared last because it is made from site; members are destroyed in reverse order, so the
  // host mapping ends before the site does.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(QrLoginTest, WebLoginWaitsForScanAndConfirmThenReadsTheCookiesOfTheLink) {
  test::TempDir scratch;
  // Sends temporary files to a directory of this test's own, so that the emptiness check below
  // sees only what the login wrote.
  test::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  QrCodeLogin login = generated(QrCodeLoginChannel::WEB);
  EXPECT_EQ(login.qr_link, LoginRoutes::web_link());
  EXPECT_EQ(login.qr_key, LoginRoutes::kQrKey);
  // An ASSERT, because the picture is dereferenced on the next lines.
  ASSERT_TRUE(login.get_qrcode_picture());
  EXPECT_EQ(login.get_qrcode_picture()->imageType, "png");
  EXPECT_GT(login.get_qrcode_picture()->width, 0);
  EXPECT_FALSE(login.get_qrcode_terminal().empty());
  // The image file is private to this generation and gone once loaded.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));

  // The code exists but nobody has confirmed it, so asking for the credential must throw and not
  // return a half-filled one.
  try {
    login.get_credential();
    FAIL() << "a credential before the login is done";
  } catch (const StatementException& e) {
    EXPECT_EQ(e.msg(), "未满足条件");
  }
  // Each call is one poll, and the fake moves on by one answer per poll: waiting for the scan,
  // waiting for confirmation, done.
  EXPECT_EQ(run(login.check_state()), QrCodeLoginEvents::SCAN);
  EXPECT_EQ(run(login.check_state()), QrCodeLoginEvents::CONF);
  EXPECT_FALSE(login.has_done());
  EXPECT_EQ(run(login.check_state()), QrCodeLoginEvents::DONE);
  ASSERT_TRUE(login.has_done());

  const Credential c = login.get_credential();
  EXPECT_EQ(c.sessdata, LoginRoutes::kSessdata);  // the comma still percent-encoded
  EXPECT_EQ(c.bili_jct, LoginRoutes::kBiliJct);
  EXPECT_EQ(c.dedeuserid, LoginRoutes::kDedeUserID);  // not the checksum cookie
  EXPECT_EQ(c.ac_time_value, LoginRoutes::kRefreshToken);
  for (const auto& req : site.requests_to(LoginRoutes::kWebPollPath)) EXPECT_EQ(req.param("qrcode_key"), LoginRoutes::kQrKey);
}

// The same three steps as on the web, but the credential comes from the cookie_info member of the
// reply and not from a link.
TEST_F(QrLoginTest, TvLoginIsSignedAndReadsCookieInfo) {
  QrCodeLogin login = generated(QrCodeLoginChannel::TV);
  EXPECT_EQ(login.qr_link, LoginRoutes::tv_link());
  EXPECT_EQ(login.qr_key, LoginRoutes::kAuthCode);
  EXPECT_EQ(run(login.check_state()), QrCodeLoginEvents::SCAN);
  EXPECT_EQ(run(login.check_state()), QrCodeLoginEvents::CONF);
  EXPECT_EQ(run(login.check_state()), QrCodeLoginEvents::DONE);
  // The fake counts the requests whose signature it rejects; zero covers the generation as well as
  // the three polls.
  EXPECT_EQ(routes.tv_signatures_refused, 0);

  const Credential c = login.get_credential();
  EXPECT_EQ(c.sessdata, LoginRoutes::kSessdata);
  EXPECT_EQ(c.bili_jct, LoginRoutes::kBiliJct);
  EXPECT_EQ(c.dedeuserid, LoginRoutes::kDedeUserID);
  EXPECT_EQ(c.ac_time_value, LoginRoutes::kRefreshToken);
  const auto polls = site.requests_to(LoginRoutes::kTvPollPath);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].param("local_id"), "0");
  EXPECT_FALSE(polls[0].param("ts").empty());
}

// A case either expects an event or sets check_error; the loop picks the branch by whether event
// has a value.
struct PollCase {
  const char* name;
  QrCodeLoginChannel channel;
  int code;  // the fake's answer (LoginRoutes codes)
  std::optional<QrCodeLoginEvents> event;
  std::function<void(const std::exception&)> check_error;  // when no event is expected
};

// The ASSERT keeps a null pointer from being read. It leaves only this helper, so the remaining
// cases still run.
void expect_site_code(const std::exception& e, int code) {
  const auto* refused = dynamic_cast<const ResponseCodeException*>(&e);
  ASSERT_NE(refused, nullptr) << e.what();
  EXPECT_EQ(refused->code(), code);
}

TEST_F(QrLoginTest, PollAnswersOfBothChannels) {
  const auto web = QrCodeLoginChannel::WEB;
  const auto tv = QrCodeLoginChannel::TV;
  const PollCase cases[] = {
      {"web expired", web, 86038, QrCodeLoginEvents::TIMEOUT, nullptr},
      {"tv not scanned", tv, 86039, QrCodeLoginEvents::SCAN, nullptr},
      {"tv expired", tv, 86038, QrCodeLoginEvents::TIMEOUT, nullptr},
      {"web undocumented state is no login", web, 86555, std::nullopt,
       [](const std::exception& e) { expect_site_code(e, 86555); }},
      {"tv undocumented state is no login", tv, 86555, std::nullopt,
       [](const std::exception& e) { expect_site_code(e, 86555); }},
      {"web rate limited", web, -799, std::nullopt, [](const std::exception& e) { expect_site_code(e, -799); }},
      {"web empty body", web, LoginRoutes::kEmptyBody, std::nullopt,
       [](const std::exception& e) { EXPECT_NE(dynamic_cast<const ResponseException*>(&e), nullptr) << e.what(); }},
      {"tv status 500", tv, LoginRoutes::kServerError, std::nullopt,
       [](const std::exception& e) {
         const auto* network = dynamic_cast<const NetworkException*>(&e);
         ASSERT_NE(network, nullptr) << e.what();
         EXPECT_EQ(network->status(), 500);
       }},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both channels get the answer, which spares a branch; only the channel of this case is
    // polled.
    routes.set_web_polls({c.code});
    routes.set_tv_polls({c.code});
    QrCodeLogin login = generated(c.channel);
    if (c.event) {
      EXPECT_EQ(run(login.check_state()), *c.event);
    } else {
      try {
        run(login.check_state());
        // Records the failure without leaving the test, so the cases after it are still checked.
        ADD_FAILURE() << "the poll succeeded";
      } catch (const std::exception& e) {
        c.check_error(e);
      }
    }
    // Holds for events and errors alike: nothing in this table may count as a finished login.
    EXPECT_FALSE(login.has_done());
  }
}

TEST_F(QrLoginTest, SuccessWithoutCookiesIsAnError) {
  const std::string link = "https://passport.biligame.com/x/passport-login/web/crossDomain";
  // The links have no query at all, only a return address, two of the cookies but no bili_jct, and
  // the three names with nothing after them. The third shows that a partial set is not enough.
  for (const std::string& url : {link, link + "?gourl=https%3A%2F%2Fwww.bilibili.com",
                                link + "?DedeUserID=1&SESSDATA=abc&gourl=x", link + "?SESSDATA=&bili_jct=&DedeUserID="}) {
    SCOPED_TRACE(url);
    // Both the envelope and the inner code say success, so only the link can make the poll fail.
    site.script(LoginRoutes::kWebPollPath,
                {200, test::FakeSite::envelope(0, "0", {{"code", 0}, {"url", url}}), "application/json", {}, {}});
    QrCodeLogin web = generated(QrCodeLoginChannel::WEB);
    EXPECT_THROW(run(web.check_state()), LoginError);
    EXPECT_FALSE(web.has_done());
  }

  // The TV counterparts: no cookie_info, an empty cookie list, and a list that lacks DedeUserID in
  // a reply without refresh_token.
  for (const char* data : {R"({"refresh_token":"x"})", R"({"refresh_token":"x","cookie_info":{"cookies":[]}})",
                           R"({"cookie_info":{"cookies":[{"name":"SESSDATA","value":"s"},{"name":"bili_jct","value":"j"}]}})"}) {
    SCOPED_TRACE(data);
    site.script(LoginRoutes::kTvPollPath, {200, std::string(R"({"code":0,"message":"0","data":)") + data + "}",
                                            "application/json", {}, {}});
    QrCodeLogin tv = generated(QrCodeLoginChannel::TV);
    EXPECT_THROW(run(tv.check_state()), LoginError);
    EXPECT_FALSE(tv.has_done());
  }
}

// One login object is used for all three attempts, so a failed generation must leave it fit for
// another try. The exception type tells the causes apart: an empty body, a body that is not JSON,
// and a refusal by the site.
TEST_F(QrLoginTest, GenerationFailuresPassThrough) {
  site.script(LoginRoutes::kWebGeneratePath, test::FakeSite::empty_body());
  QrCodeLogin login;
  EXPECT_THROW(run(login.generate_qrcode()), ResponseException);
  site.script(LoginRoutes::kWebGeneratePath, {200, "<html>busy</html>", "text/html", {}, {}});
  EXPECT_THROW(run(login.generate_qrcode()), nlohmann::json::parse_error);
  site.script(LoginRoutes::kWebGeneratePath, test::FakeSite::rate_limited());
  EXPECT_THROW(run(login.generate_qrcode()), ResponseCodeException);
  // None of the failed attempts may leave a code behind that could be shown or polled.
  EXPECT_FALSE(login.has_qrcode());
}

}  // namespace
}  // namespace mirawen::vidkit

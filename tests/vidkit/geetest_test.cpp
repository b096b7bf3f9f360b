/*
 * Checks the captcha helper: fetching a challenge, taking a solution, and serving the local page
 * on which a user solves it. A solution arrives either through complete_test or as a request to
 * the page server's result path, and get_result refuses until one of the two has happened.
 * Starting and closing the server must alternate. The page tests talk to the real local server
 * over HTTP, while the challenges come from the fake site.
 */
#include "vidkit/utils/geetest.hpp"

#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/area_checks.hpp"
#include "support/fake_site_account_login.hpp"
#include "support/run_coroutine.hpp"

#include <string>

namespace mirawen::vidkit {
namespace {

using test::FakeAccountLogin;

// One GET to the page server, the target sent as written.
httplib::Result geetest_page(const Geetest& geetest, const std::string& target) {
  const std::string url = geetest.get_geetest_server_url();
  const auto colon = url.rfind(':');
  httplib::Client client("127.0.0.1", std::stoi(url.substr(colon + 1)));
  // With encoding off, escapes such as "%7C" in the target arrive at the server exactly as the
  // test wrote them.
  client.set_url_encode(false);
  return client.Get(target.c_str());
}

class GeetestTest : public testing::Test {
 protected:
  // The routes read `state` when they answer, so a test can still change the challenge after this
  // point.
  void SetUp() override { test::install_account_login_routes(site, state, key); }

  // The key and the state are declared ahead of `site`, so they outlive the fake whose routes were
  // given them.
  test::TestRsaKey key;
  FakeAccountLogin state;
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(GeetestTest, ChallengesComeFromTheEntryOfTheirType) {
  // With no challenge yet, asking for the type or the result is an error, whereas test_generated
  // simply answers false.
  Geetest geetest;
  EXPECT_EQ(test::refusal_of([&] { geetest.get_test_type(); }), "ApiException: 未生成过测试。请调用 `generate_test`");
  EXPECT_FALSE(geetest.test_generated());
  EXPECT_EQ(test::refusal_of([&] { geetest.get_result(); }),
            "ApiException: 未完成验证。请调用 `complete_test` 或来到 `get_geetest_server_url` 页面完成验证码。");

  // Called without a type, it asks for a LOGIN challenge.
  test::run_coroutine(geetest.generate_test());
  EXPECT_EQ(geetest.get_test_type(), GeetestType::LOGIN);
  EXPECT_TRUE(geetest.test_generated());
  GeetestMeta info = geetest.get_info();
  EXPECT_EQ(info.gt, "login-gt");
  EXPECT_EQ(info.challenge, "login-challenge");
  EXPECT_EQ(info.token, FakeAccountLogin::kLoginToken);

  // Solves the test directly, with no page server running.
  geetest.complete_test("v", "s");
  ASSERT_TRUE(geetest.has_done());
  EXPECT_EQ(geetest.get_result().seccode, "s");
  // A new challenge discards the earlier solution.
  test::run_coroutine(geetest.generate_test(GeetestType::VERIFY));
  EXPECT_FALSE(geetest.has_done());
  EXPECT_EQ(geetest.get_test_type(), GeetestType::VERIFY);
  info = geetest.get_info();
  EXPECT_EQ(info.gt, FakeAccountLogin::kVerifyGt);
  EXPECT_EQ(info.challenge, FakeAccountLogin::kVerifyChallenge);
  EXPECT_EQ(info.token, FakeAccountLogin::kVerifyToken);
  // One request for each type: neither call touched the other's entry.
  EXPECT_EQ(site.count(FakeAccountLogin::kLoginCaptcha), 1u);
  EXPECT_EQ(site.count(FakeAccountLogin::kVerifyCaptcha), 1u);
}

TEST_F(GeetestTest, PageServerRecordsTheSolutionFromTheResultPath) {
  Geetest geetest;
  EXPECT_EQ(test::refusal_of([&] { geetest.get_geetest_server_url(); }),
            "ApiException: 未创建验证码服务。请调用 `start_geetest_server`");
  // A second start is refused, and the server already running keeps answering the requests below.
  geetest.start_geetest_server();
  EXPECT_EQ(test::refusal_of([&] { geetest.start_geetest_server(); }), "ApiException: 验证码服务已创建。");
  // The port is not fixed, so only the start and the end of the address are compared.
  EXPECT_TRUE(geetest.get_geetest_server_url().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(geetest.get_geetest_server_url().ends_with("/"));

  // Before any challenge the page carries two empty texts.
  auto answer = geetest_page(geetest, "/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_NE(answer->body.find("var gt = \"\";"), std::string::npos) << answer->body;
  EXPECT_NE(answer->body.find("var challenge = \"\";"), std::string::npos);

  // A style request gets an empty sheet and must not mark the test done.
  answer = geetest_page(geetest, "/style/page.css");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/css; charset=UTF-8");
  EXPECT_EQ(answer->body, "");
  EXPECT_FALSE(geetest.has_done());

  // Only "%7C" in the seccode is decoded; the validate piece is kept as sent.
  answer = geetest_page(geetest, "/result/validate=ab%2Fcd&seccode=ab%2Fcd%7Cjordan%7C");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("验证码已完成"), std::string::npos);
  // Needed before get_result, which raises while the test is not done.
  ASSERT_TRUE(geetest.has_done());
  EXPECT_EQ(geetest.get_result().validate, "ab%2Fcd");
  EXPECT_EQ(geetest.get_result().seccode, "ab%2Fcd|jordan|");

  // "/result/" alone marks the test done and keeps what was recorded.
  answer = geetest_page(geetest, "/result/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(geetest.get_result().validate, "ab%2Fcd");
  EXPECT_EQ(geetest.get_result().seccode, "ab%2Fcd|jordan|");

  // Closing takes the address away again, and closing a second time raises instead of being
  // ignored.
  geetest.close_geetest_server();
  EXPECT_EQ(test::refusal_of([&] { geetest.get_geetest_server_url(); }),
            "ApiException: 未创建验证码服务。请调用 `start_geetest_server`");
  EXPECT_THROW(geetest.close_geetest_server(), GeetestException);
}

TEST_F(GeetestTest, ResultAloneMarksAFreshTestDone) {
  Geetest geetest;
  geetest.start_geetest_server();
  // No challenge was generated and no solution sent, yet get_result returns two empty texts: it
  // depends on the done mark, not on what was recorded.
  ASSERT_TRUE(geetest_page(geetest, "/result/"));
  ASSERT_TRUE(geetest.has_done());
  EXPECT_EQ(geetest.get_result().validate, "");
  EXPECT_EQ(geetest.get_result().seccode, "");
}

TEST_F(GeetestTest, PageWritesTheChallengeAsEscapedScriptText) {
  state.login_gt = "</script><script>alert(1)</script>";
  state.login_challenge = "a&b\"c";
  Geetest geetest;
  test::run_coroutine(geetest.generate_test());
  geetest.start_geetest_server();
  const auto answer = geetest_page(geetest, "/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.find("<script>alert"), std::string::npos) << answer->body;
  EXPECT_NE(answer->body.find(R"(var gt = "\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e";)"),
            std::string::npos)
      << answer->body;
  EXPECT_NE(answer->body.find(R"(var challenge = "a\u0026b\"c";)"), std::string::npos) << answer->body;
}

TEST_F(GeetestTest, ServerStartsAndClosesManyTimes) {
  Geetest geetest;
  // Each round must leave nothing behind, or the next start would be refused as already created.
  // The request in between shows that the server really answers before it is closed.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    geetest.start_geetest_server();
    ASSERT_TRUE(geetest_page(geetest, "/"));
    geetest.close_geetest_server();
  }
  // A server left running is closed with its Geetest.
  Geetest other;
  other.start_geetest_server();
}

}  // namespace
}  // namespace mirawen::vidkit

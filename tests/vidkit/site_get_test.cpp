#include "vidkit/utils/site_get.hpp"

#include "support/fake_server.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "vidkit/utils/hosts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirawen::vidkit::site_get_test {
namespace {

using test::FakeSite;
using test::run_coroutine;

constexpr const char* kBvid = "BV1Ab4y1C7dE";

class SiteGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::forget_site_wbi_keys_for_tests();
    FakeSite::Video v;
    v.bvid = kBvid;
    v.aid = 1501;
    v.cid = 501;
    v.title = "向量数据库 入门";
    v.owner = "讲师";
    site.add_video(v);
  }

  Json view(WbiSigning signing, const SiteCookies& cookies = {{"SESSDATA", "s1"}}) {
    return run_coroutine(site_wbi_get_json(std::string(API_HOST) + "/x/web-interface/view", Json{{"bvid", kBvid}},
                                           MAIN_HOST, 10, cookies, signing));
  }

  FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(SiteGetTest, TheDirectClientsSignatureWithKeysFetchedOnce) {
  site.set_direct_signature(true);
  const Json reply = view(WbiSigning::plain);
  EXPECT_EQ(reply["code"], 0);
  EXPECT_EQ(reply["data"]["title"], "向量数据库 入门");
  // The same request signed with the mixed key is refused by the direct check: the rule matters.
  EXPECT_EQ(view(WbiSigning::mixin)["code"], -403);

  const auto sent = site.requests_to("/x/web-interface/view");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].param("w_rid").size(), 32u);
  EXPECT_FALSE(sent[0].param("wts").empty());
  EXPECT_EQ(sent[0].header("Cookie"), "SESSDATA=s1");
  EXPECT_EQ(sent[0].header("Referer"), MAIN_HOST);
  EXPECT_EQ(site.count("/x/web-interface/nav"), 1u);
}

TEST_F(SiteGetTest, AVisitorSendsUnsigned) {
  site.set_logged_in(false);
  EXPECT_EQ(view(WbiSigning::plain, {})["code"], 0);
  const auto sent = site.requests_to("/x/web-interface/view");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].param("w_rid").empty());
  EXPECT_TRUE(sent[0].header("Cookie").empty());
}

TEST_F(SiteGetTest, CookiesNeverLeaveTheSiteAndFailuresThrow) {
  test::FakeServer other;
  other.get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code": 0})", "application/json");
  });
  other.get("/broken", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); });
  EXPECT_EQ(run_coroutine(site_get_json(other.base_url() + "/page", MAIN_HOST, 10, {{"SESSDATA", "s1"}}))["code"], 0);
  ASSERT_EQ(other.requests_to("/page").size(), 1u);
  EXPECT_TRUE(other.requests_to("/page")[0].header("Cookie").empty());

  EXPECT_ANY_THROW(run_coroutine(site_get_json(other.base_url() + "/broken", MAIN_HOST, 10, {})));
  site.script("/x/web-interface/view", FakeSite::http_500());
  try {
    view(WbiSigning::plain);
    FAIL() << "an HTTP 500 passed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP 500 https://api.bilibili.com/x/web-interface/view");
  }
}

TEST(SiteCookies, TheCookieFileAsCookies) {
  const Json file = {{"SESSDATA", "s"}, {"DedeUserID", 42}, {"buvid3", nullptr}, {"bili_jct", ""}, {"x", {1}}};
  EXPECT_EQ(site_cookies_of(file), (SiteCookies{{"SESSDATA", "s"}, {"DedeUserID", "42"}}));
  EXPECT_TRUE(site_cookies_of(Json::array()).empty());
}

}  // namespace
}  // namespace mirawen::vidkit::site_get_test

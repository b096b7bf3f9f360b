/*
 * Drives the refresh of a Credential's login cookies against a fake site and checks both sides:
 * the fields left in the credential and the requests the site recorded. The fixture owns the RSA
 * key pair, the fake's state and the site, and hands the public half to the code under test
 * through the global config. Tests steer the fake by changing the state after the routes are
 * installed, then run the coroutines to completion. The config outlives a test, so the key entry
 * has to be erased afterwards; the last test counts on finding the default key.
 */
#include "vidkit/credential.hpp"

#include "core/config.hpp"
#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_cookie_refresh.hpp"
#include "support/run_coroutine.hpp"

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

namespace mirawen::vidkit {
namespace {

using test::FakeCookieRefreshPaths;

// Replaces the whole "vidkit" section, so other settings placed there before are lost. The lock
// covers the write because the config is shared by the process.
void set_refresh_key(const std::string& pem) {
  std::unique_lock lock(core::config_mutex());
  core::config()["vidkit"] = {{"cookie_refresh_public_key", pem}};
}

class CookieRefreshTest : public testing::Test {
 protected:
  void SetUp() override {
    // The routes must see later changes to the state, since tests set its flags after this call.
    test::install_cookie_refresh_routes(site, state, key);
    // The correspond path is encrypted with this key, and the fake can decrypt it only if it holds
    // the matching private half.
    set_refresh_key(key.public_pem());
  }
  void TearDown() override {
    std::unique_lock lock(core::config_mutex());
    core::config().erase("vidkit");
  }

  // The values differ from those the fake issues ("old-sess" against "new-sess"), so a field that
  // was not replaced shows up in a comparison.
  static Credential old_login() {
    return Credential({.sessdata = "old-sess", .bili_jct = "old-jct", .buvid3 = "b3-kept", .buvid4 = "b4-kept",
                       .dedeuserid = "7", .ac_time_value = "old-token", .extras = {{"sid", "s1"}}});
  }

  // The four fields refresh replaces and the two it keeps.
  static std::vector<std::optional<std::string>> fields(const Credential& c) {
    return {c.sessdata, c.bili_jct, c.dedeuserid, c.ac_time_value, c.buvid3, c.buvid4};
  }

  // Declaration order matters: members are destroyed in reverse, so the host mapping goes first,
  // then the site, and the key and state its routes work with go last.
  test::TestRsaKey key;
  test::FakeCookieRefresh state;
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(CookieRefreshTest, ExchangeReplacesTheLoginAndKeepsTheDeviceIds) {
  Credential credential = old_login();
  EXPECT_TRUE(test::run_coroutine(credential.check_refresh()));
  test::run_coroutine(credential.refresh());

  EXPECT_EQ(fields(credential), (std::vector<std::optional<std::string>>{"new-sess", "new-jct", "77", "new-token",
                                                                         "b3-kept", "b4-kept"}));
  std::vector<test::RecordedRequest> page;  // the correspond page, at a path of its own
  for (const auto& sent : site.requests()) {
    // The path holds ciphertext with fresh padding, so it can't be predicted and is matched by its
    // prefix.
    if (sent.path.starts_with("/correspond/1/")) page.push_back(sent);
  }
  // Fatal on purpose: page[0] is read below.
  ASSERT_EQ(page.size(), 1u);
  const auto renew = site.requests_to(FakeCookieRefreshPaths::kRefresh);
  ASSERT_EQ(renew.size(), 1u);
  // Both site calls carry the old login with a fresh time-based device id of their own.
  const std::regex uuid_v1("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto* sent : std::initializer_list<const test::RecordedRequest*>{&page[0], &renew[0]}) {
    // In the pattern the third group starts with the version digit 1 and the fourth with a variant
    // digit from 8 to b.
    EXPECT_TRUE(std::regex_match(sent->cookies.at("buvid3"), uuid_v1)) << sent->cookies.at("buvid3");
    EXPECT_EQ(sent->cookies.at("SESSDATA"), "old-sess");
    EXPECT_EQ(sent->cookies.at("buvid4"), "b4-kept");
  }
  EXPECT_NE(page[0].cookies.at("buvid3"), renew[0].cookies.at("buvid3"));
  // refresh_csrf comes out of the correspond page, so that page has to be fetched before the
  // renewal is posted; csrf and refresh_token still come from the old login.
  EXPECT_EQ(test::form_fields(renew[0]),
            (test::FormFields{{"csrf", "old-jct"}, {"refresh_csrf", "csrf-from-page"}, {"refresh_token", "old-token"},
                              {"source", "main_web"}}));
  // The confirmation goes with the new login and the old token (the fake refuses anything else).
  const auto confirm = site.requests_to(FakeCookieRefreshPaths::kConfirm);
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0].cookies.at("SESSDATA"), "new-sess");
}

TEST_F(CookieRefreshTest, CheckRefreshReadsTheSitesAnswer) {
  state.wants_refresh = false;
  // A const credential suffices here: asking whether a refresh is due needs no write to the login.
  const Credential credential = old_login();
  EXPECT_FALSE(test::run_coroutine(credential.check_refresh()));
  EXPECT_EQ(site.requests_to(FakeCookieRefreshPaths::kInfo).at(0).cookies.at("SESSDATA"), "old-sess");
}

TEST_F(CookieRefreshTest, FailuresLeaveTheCredentialAsItWas) {
  test::TestRsaKey stranger;
  // One way for refresh to fail: arrange spoils the login, the key or the fake, and sends_nothing
  // tells whether the refusal must come before the first request.
  struct Row {
    const char* name;
    std::function<void(Credential&)> arrange;
    std::string refusal;
    bool sends_nothing;
  };
  const Row rows[] = {
      {"no refresh token", [](Credential& c) { c.ac_time_value.reset(); },
       "ApiException: Credential 类未提供 ac_time_value 或者为空。", true},
      {"no bili_jct", [](Credential& c) { c.bili_jct = ""; }, "no bili_jct", true},
      {"a path the site cannot decrypt", [&](Credential&) { set_refresh_key(stranger.public_pem()); },
       "ApiException: correspondPath 过期或错误。", false},
      {"a token the site does not know", [](Credential& c) { c.ac_time_value = "stale-token"; },
       "ApiException: 刷新 Cookies 失败", false},
      {"the confirmation refused", [&](Credential&) { state.refuse_confirm = true; },
       "ApiException: csrf 校验失败", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    // Earlier rows change the shared key and state, so both are reset before arrange runs;
    // otherwise the stranger's key would also fail the rows after it.
    set_refresh_key(key.public_pem());
    state = {};
    Credential credential = old_login();
    row.arrange(credential);
    // Taken after arrange, which may itself edit the credential; the comparison is about what
    // refresh changes.
    const auto before = fields(credential);
    EXPECT_EQ(test::refusal_of([&] { test::run_coroutine(credential.refresh()); }), row.refusal);
    // The last row matters most here: the exchange has gone through when the confirmation is
    // refused, and still none of the new values may show.
    EXPECT_EQ(fields(credential), before);
    EXPECT_EQ(site.requests().empty(), row.sends_nothing);
  }
}

TEST(CorrespondPath, IsFreshOaepOfTheSitesKeyByDefault) {
  const std::string first = correspond_path(1700000000000);
  const std::string second = correspond_path(1700000000000);
  // 256 hex digits are 128 bytes, the size of one RSA block under a 1024-bit key.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{256}"))) << first;
  EXPECT_NE(first, second) << "every encryption uses fresh padding";
  EXPECT_EQ(cookie_refresh_public_key().size(), 271u);

  // The default key has no private half here, so the plaintext is checked with a generated pair
  // instead.
  const test::TestRsaKey key;
  set_refresh_key(key.public_pem());
  EXPECT_EQ(key.decrypt_hex(correspond_path(1700000000123)), "refresh_1700000000123");
  // No fixture cleans up for this test. A failed EXPECT does not return early, so the erase still
  // runs after one.
  std::unique_lock lock(core::config_mutex());
  core::config().erase("vidkit");
}

}  // namespace
}  // namespace mirawen::vidkit

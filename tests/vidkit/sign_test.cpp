#include "vidkit/utils/sign.hpp"

#include "core/config.hpp"
#include "vidkit/utils/utils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <mutex>
#include <shared_mutex>

namespace mirawen::vidkit {
namespace {

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The worked example of the site's public WBI description.
TEST(WbiSign, MatchesThePublishedWorkedExample) {
  const auto mixin = wbi_mixin_key("7cd084941338484aae1ad9425b84077c", "4932caff0ff746eab6f01bf08b70ac45");
  EXPECT_EQ(mixin, "ea1db124af3c7062474693fa704f4ff8");
  Json params = {{"foo", 114}, {"bar", 514}, {"zab", 1919810}, {"wts", 1702204169}};
  EXPECT_EQ(wbi_w_rid(params, mixin), "8f6f2b5b3d485fe1886cec6a0be8c5d4");
}

TEST(WbiSign, KeysAreTheFileNamesOfTheKeyImages) {
  EXPECT_EQ(wbi_key_from_url("https://i0.hdslb.com/bfs/wbi/7cd084941338484aae1ad9425b84077c.png"),
            "7cd084941338484aae1ad9425b84077c");
  EXPECT_EQ(wbi_key_from_url("abc.def.png"), "abc");
  // Fewer than 64 characters: only the indexes that exist are picked.
  EXPECT_EQ(wbi_mixin_key("ab", "c"), "cab");  // OE visits index 2, then 0, then 1 among 0..2
}

TEST(WbiSign, ResigningDropsTheOldSignatureAndKeepsOrder) {
  const std::string mixin = "ea1db124af3c7062474693fa704f4ff8";
  Json params = {{"b", "x y*(z"}, {"a", 1}};
  enc_wbi(params, mixin, 100);
  EXPECT_EQ(keys_of(params), (std::vector<std::string>{"b", "a", "wts", "web_location", "w_rid"}));
  EXPECT_EQ(params["web_location"], DEFAULT_WEB_LOCATION);
  // Blank, asterisk and parenthesis are encoded, never removed.
  EXPECT_EQ(params["w_rid"], md5_hex("a=1&b=x+y%2A%28z&web_location=1550101&wts=100" + mixin));

  enc_wbi(params, mixin, 200);
  EXPECT_EQ(params["wts"], 200);
  EXPECT_EQ(keys_of(params).back(), "w_rid");
  EXPECT_EQ(params["w_rid"], md5_hex("a=1&b=x+y%2A%28z&web_location=1550101&wts=200" + mixin));
}

TEST(WbiSign, CallerWebLocationStaysUnlessEmptyOrZero) {
  struct Row {
    const char* name;
    Json given;
    Json expected;
  };
  const Row rows[] = {
      {"kept", "333.1387", "333.1387"},
      {"empty text", "", DEFAULT_WEB_LOCATION},
      {"zero", 0, DEFAULT_WEB_LOCATION},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Json params = {{"web_location", r.given}};
    enc_wbi(params, "k", 1);
    EXPECT_EQ(params["web_location"], r.expected);
  }
}

TEST(DmImg, FillsFourParametersWithDistinctLetters) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    Json params = {{"dm_img_list", "old"}};
    fill_dm_img(params, rng);
    EXPECT_EQ(params["dm_img_list"], "[]");
    EXPECT_EQ(params["dm_img_inter"], R"({"ds":[],"wh":[0,0,0],"of":[0,0,0]})");
    for (const char* key : {"dm_img_str", "dm_cover_img_str"}) {
      const std::string s = params[key];
      ASSERT_EQ(s.size(), 2u);
      EXPECT_NE(s[0], s[1]);
      EXPECT_TRUE(s[0] >= 'A' && s[0] <= 'K' && s[1] >= 'A' && s[1] <= 'K') << s;
    }
  }
}

TEST(AppKeySign, SortsAndAppendsSign) {
  const auto keys = sign_keys();
  Json empty = Json::object();
  enc_sign(empty);
  EXPECT_EQ(keys_of(empty), (std::vector<std::string>{"appkey", "sign"}));
  EXPECT_EQ(empty["sign"], md5_hex("appkey=" + keys.app_key + keys.app_secret));

  Json map = {{"ts", 5}, {"local_id", 0}, {"csrf", "a b"}};
  enc_sign(map);
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"appkey", "csrf", "local_id", "ts", "sign"}));
  EXPECT_EQ(map["sign"], md5_hex("appkey=" + keys.app_key + "&csrf=a+b&local_id=0&ts=5" + keys.app_secret));
}

TEST(SignKeys, ArePublishedDefaultsThatTheConfigurationCanOverride) {
  EXPECT_EQ(sign_keys().app_key, "4409e2ce8ffd12b8");
  EXPECT_EQ(sign_keys().ticket_key_id, "ec02");
  {
    std::unique_lock lock(core::config_mutex());
    core::config()["vidkit"] = {{"app_key", "0123456789abcdef"}, {"ticket_key", ""}};
  }
  EXPECT_EQ(sign_keys().app_key, "0123456789abcdef");
  EXPECT_EQ(sign_keys().ticket_key, "XgwSnGZ1p");  // empty keeps the default
  EXPECT_EQ(sign_keys().app_secret, "59b43e04ad6965f34319062b478f83dd");
  std::unique_lock lock(core::config_mutex());
  core::config().erase("vidkit");
}

TEST(TicketSign, IsHmacSha256OfTsAndTime) {
  // RFC 4231 test case 2 checks the HMAC itself.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(bili_ticket_hexsign("1700000000"), hmac_sha256_hex(sign_keys().ticket_key, "ts1700000000"));
}

}  // namespace
}  // namespace mirawen::vidkit

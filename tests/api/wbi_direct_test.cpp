/*
 * Checks the two steps of direct WBI signing: parse_direct_wbi_keys takes the key pair out of a
 * navigation reply, and direct_wbi_sign turns parameters, that pair and a time into signed
 * parameters. Replies are built by nav() and the time is passed in, so no network or clock is
 * involved.
 */
#include "api/wbi_direct.hpp"

#include "vidkit/utils/utils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirawen::api {
namespace {

// Takes Json and not fixed types, so that a row can give the code as text or null in place of an
// address.
Json nav(const Json& code, const Json& img_url, const Json& sub_url) {
  return Json{{"code", code}, {"data", {{"wbi_img", {{"img_url", img_url}, {"sub_url", sub_url}}}}}};
}

TEST(DirectWbi, KeysComeFromALoggedInNavigationReply) {
  struct Row {
    const char* name;
    Json reply;
    // nullopt: the reply is refused as a whole, even when one of its two addresses is good.
    std::optional<std::pair<std::string, std::string>> keys;
  };
  // A key is the file name without folder and extension: 7cd0.png under this address gives "7cd0".
  const std::string host = "https://i0.hdslb.com/bfs/wbi/";
  const Row rows[] = {
      {"png names", nav(0, host + "7cd0.png", host + "4932.png"), std::pair{"7cd0", "4932"}},
      {"svg names", nav(0, host + "img.svg", host + "sub.svg"), std::pair{"img", "sub"}},
      {"a visitor", nav(-101, host + "7cd0.png", host + "4932.png"), std::nullopt},
      {"code as text", nav("0", host + "7cd0.png", host + "4932.png"), std::nullopt},
      {"other picture kind", nav(0, host + "7cd0.jpg", host + "4932.png"), std::nullopt},
      {"no file name", nav(0, host + ".png", host + "4932.png"), std::nullopt},
      {"address missing", nav(0, nullptr, host + "4932.png"), std::nullopt},
      {"no data", Json{{"code", 0}}, std::nullopt},
      {"not an object", Json::array(), std::nullopt},
  };
  for (const auto& row : rows) {
    auto keys = parse_direct_wbi_keys(row.reply);
    // Fatal, since keys alone decides below whether row.keys is read.
    ASSERT_EQ(keys.has_value(), row.keys.has_value()) << row.name;
    if (keys) {
      EXPECT_EQ(keys->img_key, row.keys->first) << row.name;
      EXPECT_EQ(keys->sub_key, row.keys->second) << row.name;
    }
  }
}

TEST(DirectWbi, SignsSortedPlainPairsWithTheBareKeyPair) {
  // Out of key order, with a space, CJK characters and an & in one value, so a change in sorting
  // or encoding alters the hash.
  const Json params = {{"web_location", 1315873}, {"bvid", "BV1 中文&x"}, {"isGaiaAvoided", false}, {"cid", 501}};
  const Json signed_params = direct_wbi_sign(params, "IMG", "SUB", 1700000000);
  // Sorted by key, values unencoded, the boolean as "False", then image key and sub key unmixed.
  const std::string text = "bvid=BV1 中文&x&cid=501&isGaiaAvoided=False&web_location=1315873&wts=1700000000";
  EXPECT_EQ(signed_params.at("w_rid"), vidkit::md5_hex(text + "IMGSUB"));
  EXPECT_EQ(signed_params.at("wts"), 1700000000);
  EXPECT_FALSE(params.contains("wts"));  // the argument stays as it was
  // w_rid follows wts, after the caller's own pairs.
  std::vector<std::string> keys;
  // Json keeps insertion order, so this shows that sorting applies to the hashed text and not to
  // the result.
  for (const auto& [k, v] : signed_params.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"web_location", "bvid", "isGaiaAvoided", "cid", "wts", "w_rid"}));
  EXPECT_EQ(direct_wbi_sign(params, "IMG", "SUB", 1700000000), signed_params);
}

}  // namespace
}  // namespace mirawen::api

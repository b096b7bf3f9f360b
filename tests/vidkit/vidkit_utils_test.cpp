/*
 * Checks the helper functions of the package and the JSON tables they read. The table tests walk
 * each endpoint table down to its entries and count them, so an added or lost entry shows up as a
 * changed total. The remaining tests feed fixed input to one function at a time and compare the
 * exact output or the kind of error; the hash test computes its own input with a local CRC-32.
 */
#include "vidkit/utils/utils.hpp"

#include "utils/resources.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace mirawen::vidkit {
namespace {

// The 42 endpoint tables the package reads.
constexpr std::array<const char*, 42> kTables = {
    "activity", "app", "article", "article-category", "audio", "audio_uploader", "bangumi", "black-room",
    "channel-series", "cheese", "client", "common", "creative_center", "credential", "dynamic", "emoji",
    "favorite-list", "game", "garb", "homepage", "hot", "interactive_video", "live", "live-area",
    "login", "manga", "music", "note", "opus", "rank", "search", "session",
    "show", "topic", "toview", "user", "video", "video_tag", "video_uploader", "video_zone",
    "vote", "watchroom"};

// Every member of an entry is a field of the request record with the right type.
void check_entries(const std::string& where, const Json& node, int& count) {
  // ASSERT leaves just this call, so the walk goes on with the sibling nodes after a failure.
  ASSERT_TRUE(node.is_object()) << where;
  // A node with a text "url" is an entry; anything else is a group to descend into. Testing the
  // type as well lets a group have a child object that happens to be called "url".
  if (node.contains("url") && node["url"].is_string()) {
    // Counted before the checks, so a malformed entry does not also upset the total.
    ++count;
    ASSERT_TRUE(node.contains("method")) << where;
    EXPECT_TRUE(node["method"] == "GET" || node["method"] == "POST") << where;
    for (const auto& [k, v] : node.items()) {
      if (k == "url" || k == "method" || k == "comment") {
        EXPECT_TRUE(v.is_string()) << where << "." << k;
      } else {
        EXPECT_TRUE(k == "wbi" || k == "wbi2" || k == "verify" || k == "no_csrf" || k == "json_body" ||
                    k == "ignore_code" || k == "sign")
            << where << "." << k;
        EXPECT_TRUE(v.is_boolean()) << where << "." << k;
      }
    }
    // An address not yet confirmed says so.
    if (node["url"] == "") EXPECT_TRUE(node.value("comment", "").starts_with("unverified")) << where;
    // The members of an entry are strings and booleans; descending into them would fail the object
    // check at the top.
    return;
  }
  // The path grows with each level, as in "video.info.info", so a failure message names the exact
  // entry.
  for (const auto& [k, v] : node.items()) check_entries(where + "." + k, v, count);
}

TEST(EndpointTables, EveryTableLoadsWithWellFormedEntries) {
  int count = 0;
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    const Json api = get_api(table);
    EXPECT_FALSE(api.empty());
    check_entries(table, api, count);
  }
  // The total runs over all the tables together. It has to be changed along with any entry that is
  // added or removed.
  EXPECT_EQ(count, 415);
  // Compares the list above with the packaged resources, so a new table file left out of kTables
  // fails here.
  EXPECT_EQ(utils::resource_names("vidkit/data/api/").size(), kTables.size());
}

// The table name matches whatever its case, as "Video" shows. An unknown table gives an empty
// object even when keys follow, while an unknown key in a known table throws.
TEST(EndpointTables, LookupByNameAndKeys) {
  EXPECT_EQ(get_api("Video", {"info", "info"})["url"], "https://api.bilibili.com/x/web-interface/view");
  EXPECT_EQ(get_api("login", {"qrcode", "web", "get_events"})["method"], "GET");
  EXPECT_EQ(get_api("credential", {"operate", "get_refresh_csrf"})["url"],
            "https://www.bilibili.com/correspond/1/{correspondPath}");
  EXPECT_EQ(get_api("no_such_table"), Json::object());
  EXPECT_EQ(get_api("no_such_table", {"a", "b"}), Json::object());
  EXPECT_THROW(get_api("video", {"info", "no_such_entry"}), nlohmann::json::out_of_range);
}

TEST(EndpointTables, UploadLinesFileNamesTheFourLines) {
  auto bytes = utils::resource("vidkit/data/video_uploader_lines.json");
  ASSERT_TRUE(bytes.has_value());
  const Json lines = Json::parse(*bytes);
  for (const char* code : {"bda2", "qn", "ws", "bldsa"}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(lines.contains(code));
    EXPECT_EQ(lines[code]["upcdn"], code);
    // The probe addresses carry no scheme, so whoever uses one has to put it in front.
    EXPECT_TRUE(lines[code]["probe_url"].get<std::string>().starts_with("//"));
  }
}

TEST(PageState, MarkersAreTriedInTheirFixedOrder) {
  const std::string page =
      R"(<script id="__NEXT_DATA__" type="application/json">{"n":1}</script>)"
      R"(<script>window.__INITIAL_STATE__={"a":1};</script>)";
  // The __NEXT_DATA__ script stands first in the page, yet the other marker must win: the order of
  // the markers decides, not their place in the text.
  auto [pos, kind] = find_json(page);
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, InitialDataType::INITIAL_STATE);
  // The position is that of the opening brace, so the seven characters from there are the whole
  // object.
  EXPECT_EQ(page.substr(static_cast<std::size_t>(pos), 7), R"({"a":1})");
  // Without a marker the position is -1 and the kind is empty, so callers have to test the kind
  // before using the position.
  EXPECT_EQ(find_json("<html></html>"), (std::pair<std::int64_t, std::optional<InitialDataType>>{-1, std::nullopt}));
}

TEST(Jwt, PayloadIsReadWithoutTheSignature) {
  // {"iat":1700000000,"ttl":86400} in Base64url without padding.
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJpYXQiOjE3MDAwMDAwMDAsInR0bCI6ODY0MDB9.sig";
  EXPECT_EQ(decode_jwt_payload(token), (Json{{"iat", 1700000000}, {"ttl", 86400}}));
  // Text without a dot has no payload part to read.
  EXPECT_THROW(decode_jwt_payload("nodots"), std::invalid_argument);
}

TEST(SmallFunctions, FormEncodingJoinAndImageUrls) {
  // Only values are escaped: the space in the key "a b" stays, while the one in "x y/z" becomes
  // %20 and not a plus sign. The fields keep the order given.
  EXPECT_EQ(to_form_urlencoded({{"a b", "x y/z"}, {"n", 5}, {"t", "中"}}), "a b=x%20y%2Fz&n=5&t=%E4%B8%AD");
  EXPECT_EQ(join(",", Json::array({1, "b", 3})), "1,b,3");
  EXPECT_EQ(img_auto_scheme("//i0.hdslb.com/a.png"), "https://i0.hdslb.com/a.png");
  EXPECT_EQ(img_auto_scheme("http://x/a.png"), "http://x/a.png");
}

TEST(SmallFunctions, DeviceIdHasTheVersionAndVariantDigits) {
  // Repeated because the id is random: a wrong variant digit could pass a single call by luck.
  for (int i = 0; i < 50; ++i) {
    const auto id = get_deviceid();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id[8], '-');
  }
  // With an empty separator the 36 characters lose their four hyphens, leaving 32. The flag asks
  // for lower-case digits, where the form above expects A or B in upper case.
  const auto plain = get_deviceid("", true);
  EXPECT_EQ(plain.size(), 32u);
  EXPECT_EQ(plain.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SmallFunctions, DateRangeGivesLocalMidnightsOrAClearError) {
  auto [a, b] = to_timestamps("2024-01-01", "2024-01-03");
  // Two midnights apart, 1 to 3 January, makes 172800 seconds; this holds as long as the local
  // clock does not shift between the dates.
  EXPECT_EQ(b - a, 2 * 86400);
  struct Row {
    const char* name;
    const char* start;
    const char* end;
    const char* reason;
  };
  const Row rows[] = {
      {"equal dates", "2024-01-01", "2024-01-01", "起始时间必须早于结束时间。"},
      {"wrong order", "2024-01-02", "2024-01-01", "起始时间必须早于结束时间。"},
      {"wrong form", "2024/01/01", "2024-01-02", "does not match format"},
      {"no such day", "2024-02-30", "2024-03-02", "out of range"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      // Each row has to throw std::invalid_argument. Any other exception type is not caught here
      // and fails the test.
      to_timestamps(r.start, r.end);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      // The message has three parts: a fixed opening, the reason from the row and a fixed closing
      // hint.
      EXPECT_TRUE(text.starts_with("输入错误: ")) << text;
      EXPECT_NE(text.find(r.reason), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("请确保使用 'YYYY-MM-DD' 格式，并且起始时间早于结束时间。")) << text;
    }
  }
}

TEST(SmallFunctions, CrackUidFindsTheIdBehindASenderHash) {
  // Bitwise CRC-32 with the register starting at all ones and shifting right, one pass for each of
  // the eight bits. "%x" adds no leading zeros, so a small hash gives fewer than eight digits.
  auto crc_hex = [](const std::string& s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : s) {
      c ^= ch;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", c ^ 0xFFFFFFFFu);  // the site's hash is the standard CRC-32
    return std::string(buf);
  };
  // A round trip over ids of six, four and nine digits: hash, search, same id.
  for (const char* uid : {"123456", "1000", "404040404"}) EXPECT_EQ(crack_uid(crc_hex(uid)), uid) << uid;
}

TEST(TextForms, AsciiJsonEscapesEverythingBeyondAscii) {
  const Json v = {{"a", "中😀\n"}, {"b", Json::array({1, true, nullptr})}};
  // 😀 is U+1F600, beyond 16 bits, so it needs a surrogate pair: less 0x10000 it is 0xF600, whose
  // upper ten bits 0x3D give d83d and lower ten 0x200 give de00. The newline keeps its short
  // escape.
  EXPECT_EQ(to_json_ascii(v, true), R"({"a":"\u4e2d\ud83d\ude00\n","b":[1,true,null]})");
  EXPECT_EQ(to_json_ascii(v, false), R"({"a": "\u4e2d\ud83d\ude00\n", "b": [1, true, null]})");
  // A string comes back without quotation marks, unlike its JSON form.
  EXPECT_EQ(json_value_text(Json("x")), "x");
  EXPECT_EQ(json_value_text(Json(7)), "7");
}

}  // namespace
}  // namespace mirawen::vidkit

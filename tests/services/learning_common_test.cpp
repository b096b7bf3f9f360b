/*
 * Checks two readers that feed the learning services: one takes a JSON object out of a free-text
 * reply, the other loads the stored cookies. A reply is first cut to a brace span and then parsed,
 * with quote and constant repair done only on request. The cookie reader answers with an empty
 * object where the file is missing or holds no map, so callers get the same shape either way.
 */
#include "services/learning_common.hpp"

#include "core/user_data.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>

namespace mirawen::services {
namespace {

namespace fs = std::filesystem;

TEST(ConsoleDecision, SpanDecodedAndRepairedOnlyWhenAsked) {
  struct Row {
    const char* name;
    std::string reply;
    bool repair;
    std::optional<Json> want;
  };
  // The span runs from the first opening brace to the last closing one. In the second row the
  // stray brace after 注： is therefore part of it, the text no longer parses, and the result is
  // nullopt rather than the inner object.
  const Row rows[] = {
      {"prose around the span", "好的：{\"score\": 8, \"thought\": \"不错\"} 以上", false,
       Json{{"score", 8}, {"thought", "不错"}}},
      {"first brace to last brace", "{\"a\": {\"b\": 1}} 注：}", false, std::nullopt},
      {"no span", "score 9", false, std::nullopt},
      {"closing before opening", "} {", false, std::nullopt},
      {"quotes and constants without repair", "{'score': 7, 'ok': True}", false, std::nullopt},
      {"quotes and constants repaired", "{'score': 7, 'ok': True, 'x': None, 'y': False}", true,
       Json{{"score", 7}, {"ok", true}, {"x", nullptr}, {"y", false}}},
      {"only whole words repaired", "{'Trueish': 'NoneX'}", true, Json{{"Trueish", "NoneX"}}},
      {"repair cannot save it", "{score: 7}", true, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decode_console_decision(r.reply, r.repair), r.want);
  }
  EXPECT_EQ(brace_span("x {\"a\": 1} y }"), std::optional<std::string_view>("{\"a\": 1} y }"));
}

TEST(BiliCookies, TheCookieFileAsAMapOrEmpty) {
  const fs::path file = core::COOKIE_FILE();
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next load.
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };

  std::error_code ec;
  fs::remove(file, ec);
  EXPECT_EQ(_load_bili_cookies(), Json::object()) << "missing";
  write("{not json");
  EXPECT_EQ(_load_bili_cookies(), Json::object()) << "not JSON";
  write("[1, 2]");
  EXPECT_EQ(_load_bili_cookies(), Json::object()) << "not a map";
  // Values keep their JSON types: null stays null and 42 stays a number.
  write(R"({"SESSDATA": "abc", "buvid3": null, "DedeUserID": 42})");
  EXPECT_EQ(_load_bili_cookies(), (Json{{"SESSDATA", "abc"}, {"buvid3", nullptr}, {"DedeUserID", 42}}));
  fs::remove(file, ec);
}

}  // namespace
}  // namespace mirawen::services

// The behaviour, reply-safety and prompt-injection settings through the panel's HTTP interface:
// plain writes of the marker and energy values, the enciphered keyword list, and the terms.

#include "core/config.hpp"
#include "web_panel/route_fixture.hpp"

#include <gtest/gtest.h>

namespace mirawen::web_panel {
namespace {

using BehaviorRoutes = test::RouteTest;

// The steps share one config file, so their order matters: each save builds on the values that the
// earlier ones left.
TEST_F(BehaviorRoutes, TheMarkerSwitchAndTheBehaviourSave) {
  EXPECT_EQ(get("/api/behavior/get")["ai_marker"], "（内容由AI生成并由AI回复）");
  EXPECT_EQ(send("POST", "/api/behavior/ai-marker/toggle", {{"marker", "[AI]"}})["marker"], "[AI]");
  Json off = send("POST", "/api/behavior/ai-marker/toggle", {{"enabled", false}});
  EXPECT_EQ(off["message"], "AI免责声明已关闭");
  // Switching off stores an empty marker over "[AI]", so switching on again below brings back the
  // default text and not the custom one.
  EXPECT_EQ(file("config.json")["behavior"]["ai_marker"], "");
  EXPECT_EQ(send("POST", "/api/behavior/ai-marker/toggle", {{"enabled", true}})["marker"], "（内容由AI生成并由AI回复）");

  // Taken after the toggles, this snapshot serves twice: an empty save must leave the whole file
  // equal to it, and the energy save is compared with it further down.
  Json before = file("config.json");
  EXPECT_EQ(save("/api/behavior/save", Json::object())["message"], "无变更");
  EXPECT_EQ(file("config.json"), before);

  // The number arrives as the string "80" and is stored as the integer 80, under "interaction" and
  // not under the "energy" key of the request.
  EXPECT_EQ(save("/api/behavior/save", {{"energy", {{"max_energy", "80"}}}})["message"], "精力设置 已保存");
  Json cfg = file("config.json");
  EXPECT_EQ(cfg["interaction"]["max_energy"], 80);
  // A missing "energy" key reads as null on both sides, so this holds whether the key is absent or
  // merely unchanged.
  EXPECT_EQ(cfg.value("energy", Json()), before.value("energy", Json()));

  Json saved = save("/api/behavior/save",
                    {{"comment_mode", "simulate"}, {"ai_marker", "AI"}, {"energy", {{"rounds_min", 2}, {"rounds_max", "4"}}}});
  EXPECT_EQ(saved["message"], "AI免责声明、评论模式、精力设置 已保存");
  Json shown = get("/api/behavior/get");
  EXPECT_EQ(shown["comment_mode"], "simulate");
  EXPECT_EQ(shown["energy"]["rounds_max"], 4);
  // Neither this maximum nor max_energy was in the last request: a partial energy save keeps the
  // 80 stored earlier, and the view still gives a value for a field never sent.
  EXPECT_EQ(shown["energy"]["video_interval_max"], 5);
  EXPECT_EQ(shown["energy"]["max_energy"], 80);
}

TEST_F(BehaviorRoutes, BadEnergyValuesAreRefusedBeforeAnythingIsWritten) {
  struct Row {
    const char* name;
    Json body;
  };
  // The first row pairs a valid marker with a bad energy value, so a handler that wrote the marker
  // before checking the energy would fail the file comparison. The last row sends only a minimum,
  // 9, which has to be checked against the maximum already in force.
  for (const Row& row : {Row{"not an integer", {{"ai_marker", "x"}, {"energy", {{"rounds_min", "some"}}}}},
                         Row{"minimum above maximum", {{"energy", {{"round_interval_min", 200}, {"round_interval_max", 100}}}}},
                         Row{"minimum above the stored maximum", {{"energy", {{"video_interval_min", 9}}}}}}) {
    Json before = file("config.json");
    int status = 0;
    Json answer = save("/api/behavior/save", row.body, &status);
    EXPECT_EQ(status, 400) << row.name;
    EXPECT_EQ(answer["ok"], false) << row.name;
    EXPECT_EQ(file("config.json"), before) << row.name;
  }
}

TEST_F(BehaviorRoutes, KeywordsArePlainInTheRoutesAndEncipheredInTheFile) {
  // The blank entry is dropped, while "A" and "a" both stay because keywords that differ only in
  // case count as different: three sent, two saved.
  EXPECT_EQ(save("/api/behavior/safety/save", {{"keywords", {"A", "a", "  "}}})["message"], "已保存 2 个关键词");
  EXPECT_EQ(get("/api/behavior/safety")["keywords"], Json({"A", "a"}));

  EXPECT_EQ(save("/api/behavior/safety/save", {{"keywords", {"Abc", "abc", " 敏感词 "}}})["message"], "已保存 3 个关键词");
  Json safety = get("/api/behavior/safety");
  EXPECT_EQ(safety["keywords"], Json({"Abc", "abc", "敏感词"}));
  EXPECT_EQ(safety["encrypted_keywords"].size(), 3u);
  EXPECT_NE(safety["encrypted_keywords"][0], "Abc");
  // The route returns the list in both forms, and the file must hold exactly the enciphered one.
  EXPECT_EQ(file("config.json")["reply_safety"]["blocked_keywords"], safety["encrypted_keywords"]);

  int status = 0;
  EXPECT_EQ(save("/api/behavior/safety/save", {{"keywords", "A"}}, &status)["message"], "关键词格式不正确");
  EXPECT_EQ(status, 400);
  // The list itself is well formed here; the "encrypted" view alone gets the save refused.
  EXPECT_EQ(save("/api/behavior/safety/save", {{"keywords", {"x"}}, {"view", "encrypted"}}, &status)["message"],
            "密文视图仅供查看，请切换到明文后编辑");
  EXPECT_EQ(send("POST", "/api/behavior/safety/toggle", {{"enabled", false}})["message"], "关键词安全校验已关闭");
  EXPECT_EQ(get("/api/behavior/safety")["enabled"], false);

  // A list the configuration module cannot encipher (a hand-edited number in it) is not saved, and
  // the switch says so.
  configure([](Json& cfg) { cfg["reply_safety"]["blocked_keywords"] = {5, "abc"}; });
  // Taken after the hand edit, so the comparison below proves that the failed toggle changed
  // neither the list nor the switch, which is still off.
  Json before = file("config.json");
  EXPECT_EQ(send("POST", "/api/behavior/safety/toggle", {{"enabled", true}}, &status)["message"], "关键词保存失败");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(file("config.json"), before);

  // The preset replaces the list that could not be enciphered and also turns the check on, without
  // a separate toggle.
  Json preset = send("POST", "/api/behavior/safety/political-preset");
  const Json& terms = core::POLITICAL_SAFETY_DEFAULT_KEYWORDS();
  EXPECT_EQ(preset["message"], "已应用政治内容安全词库（" + std::to_string(terms.size()) + " 项，可继续编辑）");
  safety = get("/api/behavior/safety");
  EXPECT_EQ(safety["enabled"], true);
  EXPECT_EQ(safety["keywords"], terms);
  // An assertion that ends the test, since the next line indexes the first entry.
  ASSERT_EQ(safety["encrypted_keywords"].size(), terms.size());
  EXPECT_EQ(core::_cipher_decrypt(safety["encrypted_keywords"][0].get<std::string>()), terms[0].get<std::string>());
}

TEST_F(BehaviorRoutes, InjectionTermsAreCleanedAndTheFirstCaseWins) {
  // Four terms become two: " Ignore " is trimmed, "ignore" is dropped as its duplicate regardless
  // of case (unlike the safety keywords), the empty one is dropped, and the 90 characters are cut
  // to 80.
  Json terms = {" Ignore ", "ignore", "", std::string(90, 'x')};
  Json saved = save("/api/behavior/prompt-injection", {{"enabled", false}, {"terms", terms}});
  EXPECT_EQ(saved["terms"], Json({"Ignore", std::string(80, 'x')}));
  EXPECT_EQ(saved["message"], "防提示词注入已保存（2 个自定义词）");
  Json shown = get("/api/behavior/prompt-injection");
  EXPECT_EQ(shown["enabled"], false);
  EXPECT_EQ(shown["terms"], saved["terms"]);
  int status = 0;
  EXPECT_EQ(save("/api/behavior/prompt-injection", {{"terms", "x"}}, &status)["message"], "防注入关键词格式不正确");
  EXPECT_EQ(status, 400);
}

}  // namespace
}  // namespace mirawen::web_panel

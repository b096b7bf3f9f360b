/*
 * Checks how reported dislikes turn into scores and search exclusions, and how a list of recent
 * views turns into a diversity report. The aversion tests either make reports and read back
 * content_aversions.json, or write that file first and then query a system built on it. The
 * diversity tests hand views straight to the detector. Timestamps are compared with one fixed
 * value, so these tests depend on the fixture holding the clock still.
 */
#include "persona/content_aversion.hpp"

#include "store_fixture.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace mirawen::persona {
namespace {

using ::testing::UnorderedElementsAreArray;
using Strings = std::vector<std::string>;

class AversionTest : public StoreTest {};

TEST_F(AversionTest, ReportedUploaderAndRepeatedClickbaitRaiseTheScore) {
  AversionSystem av;
  av.report_aversion("BV1", "普通标题", "低分(3.0)", {"x"}, "42", "甲");
  for (const char* bv : {"BV2", "BV3", "BV4"}) av.report_aversion(bv, "震惊！AI配音 的视频", "", {}, "", "");

  Json doc = file_json("content_aversions.json");
  EXPECT_EQ(doc["up_blacklist"], Json({{"42", {{"name", "甲"}, {"count", 1}, {"reason", "低分(3.0)"}}}}));
  EXPECT_NEAR(doc["patterns"]["震惊"].get<double>(), 0.75, 1e-9);
  EXPECT_EQ(doc["last_updated"], "2025-03-01T14:05:09");
  EXPECT_EQ(doc["tags"], Json::object());  // tags given to a report are not stored

  struct Row {
    std::string title;
    Strings tags;
    std::string up;
    double score;
    Strings reasons;
  } rows[] = {
      {"好视频", {}, "42", 0.9, {"UP主在黑名单中"}},
      {"震惊 好视频", {}, "7", 0.75, {"匹配反感模式「震惊」"}},
      {"一个 ai配音 作品", {}, "", 0.75, {"匹配反感模式「AI配音」"}},
      {"平常", {}, "", 0.0, {}},
  };
  for (const Row& row : rows) {
    // None of these titles was reported as such, so a hit comes from the uploader id or from a
    // stored pattern. The lower-case "ai配音" still matches, and the reason shows the pattern's own
    // spelling, 「AI配音」.
    AversionScore s = av.get_aversion_score(row.title, row.tags, row.up);
    EXPECT_NEAR(s.score, row.score, 1e-9) << row.title;
    EXPECT_EQ(s.reasons, row.reasons) << row.title;
  }
  EXPECT_TRUE(av.is_blacklisted_up("42"));
  EXPECT_FALSE(av.is_blacklisted_up("43"));
}

TEST_F(AversionTest, TagAversionsFromARestoredFile) {
  put("content_aversions.json", {{"tags", {{"恐怖", 0.75}, {"吵闹", 0.5}, {"血腥", 0.6}}},
                                 {"up_blacklist", {{"1", {{"name", "乙"}, {"count", 3}, {"reason", ""}}},
                                                   {"2", {{"name", "丙"}, {"count", 2}, {"reason", ""}}}}}});
  AversionSystem av;
  AversionScore s = av.get_aversion_score("标题", {"吵闹", "恐怖", "血腥"});
  // The score is the highest matching weight, max(0.5, 0.75, 0.6) = 0.75, not a sum. 血腥 at 0.6
  // comes after 恐怖 and cannot raise the score, and it gets no reason.
  EXPECT_NEAR(s.score, 0.75, 1e-9);
  EXPECT_EQ(s.reasons, (Strings{"标签「吵闹」反感度50.0%", "标签「恐怖」反感度75.0%"}));
  // Both lists have a threshold: tags at 0.75 and 0.6 are excluded but 0.5 is not, and an uploader
  // with count 3 is excluded, by name rather than id, while count 2 is not.
  EXPECT_EQ(av.get_safe_search_exclusions(), (Strings{"恐怖", "血腥", "乙"}));
  EXPECT_EQ(av.document()["patterns"], Json::object());  // missing sections come from the defaults
}

TEST_F(AversionTest, DiversityOfRecentViews) {
  auto views = [](const std::vector<std::pair<std::string, int>>& spread) {
    Json out = Json::array();
    for (const auto& [category, n] : spread)
      for (int i = 0; i < n; ++i) out.push_back({{"category", category}, {"tags", {"t"}}, {"title", "x"}});
    return out;
  };
  InfoCocoonDetector d;
  Json one = d.analyze(views({{"科技", 10}}));
  // A single group holds the whole sample, so 0.1 + 0.9 x (1 / 10) x (1 - 1) leaves just the floor
  // of 0.1.
  EXPECT_EQ(one["diversity_score"], 0.1);
  EXPECT_EQ(one["concentration_ratio"], 1.0);
  EXPECT_EQ(one["dominant_categories"], Json({"科技数码"}));
  EXPECT_EQ(one["cocoon_risk"], "🔴高风险");
  // Nine of the ten groups are unseen here, but the list stops at five.
  EXPECT_EQ(one["underrepresented_areas"].size(), 5u);
  EXPECT_EQ(one["content_type_entropy"], 0.0);
  EXPECT_EQ(one["last_detected_at"], "2025-03-01T14:05:09");
  EXPECT_EQ(d.metrics(), one);

  Json five = d.analyze(views({{"日常", 2}, {"搞笑", 2}, {"电影", 2}, {"单机游戏", 2}, {"翻唱", 2}}));
  // Five equal shares of 0.2 give 0.1 + 0.9 x (5 / 10) x (1 - 5 x 0.04) = 0.46.
  EXPECT_EQ(five["diversity_score"], 0.46);
  EXPECT_EQ(five["concentration_ratio"], 0.2);
  EXPECT_EQ(five["cocoon_risk"], "🟡中度");
  EXPECT_EQ(five["dominant_categories"], Json({"生活", "娱乐", "影视", "游戏", "音乐"}));
  EXPECT_THAT(five["underrepresented_areas"].get<Strings>(), UnorderedElementsAreArray({"科技数码", "知识", "动画", "时尚", "资讯"}));

  // Views without a category fall into 其他: seen, never missing.
  Json other = d.analyze(Json::parse(R"([{"title": "a", "tags": ["x", "y"]}, {"category": "", "tags": ["x", "x"]},
                                         {"category": "科学科普", "tags": []}])"));
  EXPECT_EQ(other["active_categories"], 2);
  EXPECT_EQ(other["diversity_score"], 0.18);  // 0.1 + 0.9 x (2 / 10) x (1 - 5/9)
  EXPECT_EQ(other["dominant_categories"], Json({"其他", "知识"}));
  EXPECT_EQ(other["underrepresented_areas"].size(), 5u);
  for (const Json& g : other["underrepresented_areas"]) EXPECT_NE(g, "其他");
  EXPECT_EQ(other["content_type_entropy"], 0.811);  // x 3 of 4, y 1 of 4

  EXPECT_EQ(d.analyze(Json::array()), Json({{"diversity_score", 0.5}, {"message", "数据不足"}}));
}

TEST_F(AversionTest, BreakoutKeywordsByDominantGroup) {
  EXPECT_EQ(InfoCocoonDetector::get_breakout_keywords({"娱乐"}),
            (Strings{"跨学科思维", "元学习", "创意方法", "思想实验", "文明比较", "未来学", "冥想科学", "极简主义"}));
  // 游戏 and 知识 supply five keywords each. 娱乐 adds none of its own, and the general list it gets
  // when alone does not appear beside them.
  EXPECT_EQ(InfoCocoonDetector::get_breakout_keywords({"游戏", "娱乐", "知识"}),
            (Strings{"游戏设计", "叙事学", "交互设计", "心理学", "世界构建", "跨学科", "元认知", "知识图谱", "思想史", "方法论"}));
}

}  // namespace
}  // namespace mirawen::persona

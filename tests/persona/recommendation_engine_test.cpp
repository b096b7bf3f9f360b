/*
 * Covers how a profile is turned into search queries, a short explanation for a video and a log of
 * past recommendations. Queries come from a scripted model caller when there is one, and from
 * built-in rules when it is absent or throws. The engine reads the profile at call time, so tests
 * edit the profile between calls and expect the same engine to follow. The log is read back from
 * disk to see what a new engine remembers.
 */
#include "persona/recommendation_engine.hpp"

#include "store_fixture.hpp"
#include "support/run_coroutine.hpp"

#include <gmock/gmock.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::persona {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

class RecommendationTest : public StoreTest {
 protected:
  // A caller that answers `answer` (or throws when `fail`) and keeps what it was sent.
  ModelCaller scripted(std::string answer, bool fail = false) {
    // The request is recorded before the throw, so a test can inspect the prompt of a failed call
    // too. The coroutine uses the lambda's captures, so the caller object has to outlive each
    // call.
    return [this, answer, fail](Json messages, double temperature, int max_tokens, std::optional<std::string> model) -> awaitable<Json> {
      sent.push_back({{"messages", messages}, {"temperature", temperature}, {"max_tokens", max_tokens}, {"model", model.has_value()}});
      if (fail) throw std::runtime_error("服务不可用");
      co_return Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", answer}}}}}}};
    };
  }
  std::vector<Json> sent;
};

TEST_F(RecommendationTest, ModelQueriesLoseTheirListMarks) {
  PsychoProfile profile;
  profile.profile()["surface_interests"]["tags"] = {{"编程", 0.85}, {"猫", 0.6}};
  // Blank lines yield no query, and the list numbers and their marks are removed. The fourth item
  // is dropped because three were requested.
  RecommendationEngine engine(profile, scripted("\n1. 量子计算入门\n\n2、机器学习\n3D打印\n- 第四个\n"));
  Strings queries = test::run_coroutine(engine.generate_search_queries("explore", 3));
  EXPECT_EQ(queries, (Strings{"量子计算入门", "机器学习", "D打印"}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["temperature"], 0.7);
  EXPECT_EQ(sent[0]["max_tokens"], 200);
  EXPECT_EQ(sent[0]["model"], false);
  std::string prompt = sent[0]["messages"][0]["content"];
  EXPECT_THAT(prompt, HasSubstr(profile.get_profile_summary() + "\n\n【任务】生成B站搜索关键词，帮助用户探索全新的"));
  EXPECT_THAT(prompt, EndsWith("\n用户Top兴趣: 编程(85%), 猫(60%)\n\n返回正好3个B站搜索关键词（纯关键词，每行一个）："));
}

TEST_F(RecommendationTest, FallbackQueriesAndModeNames) {
  PsychoProfile profile;
  RecommendationEngine bare(profile);
  EXPECT_EQ(test::run_coroutine(bare.generate_search_queries("explore", 2)), (Strings{"跨学科 科普", "思维模型"}));
  // Surprise and trend build on the user's tags, so without tags their fallback has nothing to
  // offer.
  EXPECT_TRUE(test::run_coroutine(bare.generate_search_queries("surprise", 3)).empty());  // no tags
  EXPECT_TRUE(test::run_coroutine(bare.generate_search_queries("trend", 3)).empty());

  // Changed after the engine was built, and still effective below. The engine refers to this
  // profile, which therefore has to outlive it.
  profile.profile()["surface_interests"]["tags"] = {{"猫", 0.6}, {"编程", 0.9}};
  // Tags are taken by weight, not by insertion. Asking for five returns the three that the rules
  // can produce.
  EXPECT_EQ(test::run_coroutine(bare.generate_search_queries("trend", 5)), (Strings{"编程 2026", "猫 2026", "猫 前沿"}));
  testing::internal::CaptureStdout();
  RecommendationEngine failing(profile, scripted("", true));
  // The exception does not escape: it is printed and the built-in queries step in, here those for
  // an unknown mode.
  EXPECT_EQ(test::run_coroutine(failing.generate_search_queries("other", 2)), (Strings{"编程 冷门宝藏", "猫 冷门宝藏"}));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[Recommendation] 关键词生成失败: 服务不可用"));
  EXPECT_THAT(sent.back()["messages"][0]["content"].get<std::string>(), HasSubstr("【任务】生成B站搜索关键词，找到用户大概率会喜欢"));

  profile.profile()["cocoon_metrics"]["cocoon_risk"] = "🔴高风险";
  profile.profile()["cocoon_metrics"]["underrepresented_areas"] = {"知识", "音乐"};
  RecommendationEngine answering(profile, scripted(""));
  // An empty answer is a successful call, so the result is empty and no fallback is used, unlike
  // after an exception.
  EXPECT_TRUE(test::run_coroutine(answering.generate_search_queries("anticocoon", 2)).empty());
  EXPECT_THAT(sent.back()["messages"][0]["content"].get<std::string>(),
              HasSubstr("【任务】用户茧房状态: 🔴高风险，不足领域: ['知识', '音乐']。推送与既有偏好"));

  struct Row {
    std::string mode, emoji, label;
  } rows[] = {{"surprise", "🎁", "惊喜推荐"}, {"explore", "🔭", "兴趣探索"}, {"anticocoon", "🌐", "反茧房推荐"},
              {"trend", "📈", "趋势推荐"},    {"other", "🎬", "推荐"}};
  for (const Row& row : rows) {
    EXPECT_EQ(get_mode_emoji(row.mode), row.emoji);
    EXPECT_EQ(get_mode_label(row.mode), row.label);
  }
}

TEST_F(RecommendationTest, ExplanationLayout) {
  PsychoProfile profile;
  profile.profile()["cognitive_style"]["depth_preference"] = 0.7;
  profile.profile()["cognitive_style"]["novelty_seeking"] = 0.7;
  profile.profile()["surface_interests"]["tags"] = {{"编程", 0.5}, {"猫", 0.45}, {"狗", 0.9}, {"鸟", 0.3}};
  RecommendationEngine engine(profile);
  // The title brings in the sentence about depth; the next call has the same preference but a
  // plain title and lacks it.
  EXPECT_EQ(engine.explain_recommendation({{"title", "相对论原理"}, {"tags", {"鸟"}}}, "anticocoon"),
            "🌐 打破信息茧房\n> 与你常看的有点不一样，能拓展视野；匹配你偏好深度内容的认知风格；符合你高度探索精神");
  // Related tags follow the video's order, not their weight. 鸟 at 0.3 is too weak, 猫 and 编程 take
  // the two places, and 狗 comes too late despite its 0.9. The empty category is replaced by a
  // general phrase.
  EXPECT_EQ(engine.explain_recommendation({{"title", "x"}, {"tags", {"鸟", "猫", "编程", "狗"}}, {"category", ""}}, "explore"),
            "🔭 新领域探索 · 与你喜欢的「猫/编程」相关\n> 「新领域」是你未接触但可能引发兴趣的方向；符合你高度探索精神");
  profile.profile()["cognitive_style"]["novelty_seeking"] = 0.5;
  // With no tags and a middling novelty score no reason applies, so a fixed sentence is returned.
  EXPECT_EQ(engine.explain_recommendation({{"title", "x"}}, "other"), "基于心理画像的智能推荐");
}

TEST_F(RecommendationTest, LogKeepsTheLastTwoHundredAndFillsTheSeenSet) {
  PsychoProfile profile;
  {
    RecommendationEngine engine(profile);
    // Entries 0 to 200 are one more than the log holds, so the first drops out. Of 1 to 200, the
    // 100 odd ones are explore and the 100 even ones surprise. The plain string in each batch is
    // not counted as a video.
    for (int i = 0; i < 201; ++i)
      engine.log_recommendation(i % 2 ? "explore" : "surprise", Json::array({{{"bvid", "BV" + std::to_string(i)}, {"title", "t"}, {"extra", 1}}, "不是视频"}),
                                {"q"});
    // The running engine still remembers BV0 although its log entry is gone.
    EXPECT_TRUE(engine._seen_bvids.contains("BV0"));
    Json stats = engine.get_stats();
    EXPECT_EQ(stats["total_recommendations"], 200);
    EXPECT_EQ(stats["total_videos_recommended"], 200);
    EXPECT_EQ(stats["by_mode"], Json({{"explore", 100}, {"surprise", 100}}));
  }
  Json log = file_json("recommendation_log.json")["recommendations"];
  ASSERT_EQ(log.size(), 200u);
  // Stored videos are reduced to three fields: extra is dropped and a missing reason becomes an
  // empty string.
  EXPECT_EQ(log[0], Json({{"time", "2025-03-01T14:05:09"}, {"mode", "explore"}, {"queries", {"q"}},
                          {"videos", {{{"bvid", "BV1"}, {"title", "t"}, {"reason", ""}}}}}));
  // A new engine fills its seen set from the stored log, so what fell out of the log may be
  // recommended again.
  RecommendationEngine reread(profile);
  EXPECT_FALSE(reread._seen_bvids.contains("BV0"));
  EXPECT_TRUE(reread._seen_bvids.contains("BV200"));
}

}  // namespace
}  // namespace mirawen::persona

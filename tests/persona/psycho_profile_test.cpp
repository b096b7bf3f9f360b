/*
 * Follows user actions into a layered profile: surface updates change weights in memory, a flush
 * writes them to disk, and a deeper analysis sends a summary of the action log to a model and
 * merges its JSON answer. The model is a local fake, reached through the real call layer by way of
 * the saved configuration. Analysis is gated on logged actions, so tests fill the log first and
 * then queue a reply. Other cases edit the profile directly to check the rule-based updates and
 * the text summary.
 */
#include "persona/psycho_profile.hpp"

#include "core/config.hpp"
#include "services/_services_ai.hpp"
#include "services/interest_engine.hpp"

#include "store_fixture.hpp"
#include "support/fake_model.hpp"
#include "support/read_only_dir.hpp"
#include "support/run_coroutine.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace mirawen::persona {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Members are constructed before SetUp runs, so the fake's address is available when the
// configuration is written. They also outlive repeated SetUp calls, so the fake's list of requests
// keeps growing within a test.
class PsychoProfileTest : public StoreTest {
 protected:
  // The base part must come first because it deletes the data folder. Several tests call this
  // again midway to start over with an empty action log.
  void SetUp() override {
    StoreTest::SetUp();
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = fake.api_base();
    cfg["api"]["model_brain"] = "brain-model";
    ASSERT_TRUE(core::save_config(cfg));
  }

  // The model caller the agent would hand over, built on the shared call layer.
  static ModelCaller caller() {
    // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
    // frame and stay valid across the suspension. An absent model is passed on as an empty name.
    return [](Json messages, double temperature, int max_tokens, std::optional<std::string> model) -> awaitable<Json> {
      co_return co_await services::call_ai_raw(
          std::move(messages), {.model = model.value_or(""), .temperature = temperature, .max_tokens = max_tokens, .verbose = false});
    };
  }

  // `views` views (with "教程" in every other title) and `others` likes, in the action log.
  static void log_actions(PsychoProfile& p, int views, int others) {
    // Odd indices get the tutorial title, so 20 views contain ten of them. All views share one
    // category and a length of 600, which the heuristics test relies on.
    for (int i = 0; i < views; ++i)
      p.tracker.record_view("BV" + std::to_string(i), i % 2 ? "Python 教程" : "猫", {"编程"}, 600, "甲", "1", "科技");
    for (int i = 0; i < others; ++i) p.tracker.record_interaction("like", "BVx", "点赞的视频", "乙");
  }

  static std::string analysis_answer() {
    // Mixes usable values with ones that must be refused: an unknown learning style, an unknown
    // need, a word where a number belongs and a reasoning field that is not part of the profile.
    return R"({"cognitive_style": {"analytical_score": 0.9, "learning_style": "hands-on", "reasoning": "爱学"},
               "emotional_needs": {"stress_relief": 0.1, "unknown_need": 0.9},
               "deep_motivations": {"skill_mastery": "high"},
               "contradictions": [{"a": "看猫", "b": "学编程", "insight": "放松与成长并存"}],
               "personality_summary": "好学的人", "growth_trajectory": "",
               "interest_evolution": {"rising": ["编程"], "declining": ["游戏"], "stable": [], "emerging": ["量子"]}})";
  }

  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  // These variables are cleared for the length of a test so that settings from the developer's
  // shell do not reach it.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt};
  test::FakeModel fake;
};

TEST_F(PsychoProfileTest, SurfaceUpdatesMoveTowardsTheirWeights) {
  PsychoProfile p;
  // The padded tag must be stored trimmed, which is why the lookup below uses the bare word.
  p.update_surface_interest({.tags = {" 编程 ", ""}, .category = "科技", .duration = 600, .up_uid = "7", .up_name = "甲", .score = 5});
  p.update_surface_interest({.tags = {"猫"}, .duration = 200, .liked = true});
  const Json& s = p.profile()["surface_interests"];
  EXPECT_NEAR(s["tags"]["编程"].get<double>(), 0.5, 1e-9);
  // A like without a score lands 0.15 above the 0.5 that an update without any signal gives.
  EXPECT_NEAR(s["tags"]["猫"].get<double>(), 0.65, 1e-9);
  EXPECT_NEAR(s["categories"]["科技"].get<double>(), 0.5, 1e-9);
  EXPECT_EQ(s["up_preferences"]["7"]["name"], "甲");
  EXPECT_EQ(s["preferred_duration"], 540);  // 600 x 0.85 + 200 x 0.15
  // Both updates happen at 14:05 on the frozen clock, and the hour is listed once.
  EXPECT_EQ(s["active_hours"], Json({14}));
  // Repeating the strongest signals must end at exactly 1.0, so the weight has a ceiling it
  // reaches and does not pass.
  for (int i = 0; i < 30; ++i) p.update_surface_interest({.tags = {"猫"}, .score = 9, .liked = true, .favorited = true, .coined = true});
  EXPECT_EQ(p.profile()["surface_interests"]["tags"]["猫"], 1.0);
}

TEST_F(PsychoProfileTest, FlushWritesWhatChangedAndTheTagsSyncIntoTheEngine) {
  {
    PsychoProfile p;
    p.update_surface_interest({.tags = {"机器学习"}, .score = 9, .liked = true, .favorited = true, .coined = true});
    p.update_surface_interest({.tags = {"做饭"}});
    p.tracker.record_search("量子", 3);
    EXPECT_FALSE(std::filesystem::exists(data("psycho_profile.json")));  // updates stay in memory
    ASSERT_TRUE(p.flush());
  }
  Json stored = file_json("psycho_profile.json");
  // Time is stored here in whole seconds, unlike the microsecond form of kFixedIso.
  EXPECT_EQ(stored["created_at"], "2025-03-01T14:05:09");
  // One flush of the profile also writes the tracker's log, and a search without a clicked result
  // stores an empty id.
  EXPECT_EQ(file_json("action_log.json")["actions"][0],
            Json({{"type", "search"}, {"time", "2025-03-01T14:05:09"}, {"keyword", "量子"}, {"result_count", 3}, {"clicked_bvid", ""}}));

  services::InterestEngine engine;
  EXPECT_EQ(engine.sync_from_psycho(services::psycho_sync_source(stored)), 1);
  EXPECT_EQ(engine.get_keywords(), Strings{"机器学习"});  // 0.95 -> high; 做饭 at 0.5 stays out
  EXPECT_EQ(engine.interests_list()[0]["weight"], "high");

  // The tenth update flushes by itself.
  PsychoProfile again;
  // Nothing calls flush on this instance and it is still alive at the check, so 猫 can reach the
  // file only through the automatic flush.
  for (int i = 0; i < PsychoProfile::kAutoFlushEvery; ++i) again.update_surface_interest({.tags = {"猫"}});
  EXPECT_TRUE(file_json("psycho_profile.json")["surface_interests"]["tags"].contains("猫"));
}

TEST_F(PsychoProfileTest, WhatAFailedFlushCouldNotWriteGoesOutWithTheNextOne) {
  PsychoProfile p;
  p.update_surface_interest({.tags = {"机器学习"}});
  p.tracker.record_search("量子", 3);
  {
    // Writes fail while this object lives. The inner block ends its life, so the second flush can
    // succeed.
    test::ReadOnlyDir frozen(core::DATA_DIR());
    // The captured output is discarded; it merely keeps the expected failure out of the test log.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.flush());
    testing::internal::GetCapturedStdout();
  }
  EXPECT_FALSE(std::filesystem::exists(data("psycho_profile.json")));
  EXPECT_FALSE(std::filesystem::exists(data("action_log.json")));
  // The failed attempt must leave both the profile and the action log marked as unsaved. If either
  // were considered written, its data would be missing from the files below.
  EXPECT_TRUE(p.flush());
  EXPECT_TRUE(file_json("psycho_profile.json")["surface_interests"]["tags"].contains("机器学习"));
  EXPECT_EQ(file_json("action_log.json")["actions"].size(), 1u);
}

TEST_F(PsychoProfileTest, AnalysisGates) {
  PsychoProfile p(caller());
  // 20 views and 29 likes make 49 actions. The views are enough, so the total alone holds the
  // analysis back.
  log_actions(p, 20, 29);
  EXPECT_FALSE(test::run_coroutine(p.deep_analyze()));  // 49 actions
  SetUp();
  PsychoProfile q(caller());
  // 19 views and 281 likes make 300 actions, so here the number of views is what stops it, and
  // forcing does not lift that limit.
  log_actions(q, 19, 281);
  EXPECT_FALSE(test::run_coroutine(q.deep_analyze(true)));  // 19 views, even forced
  EXPECT_TRUE(fake.model_requests().empty());
  EXPECT_FALSE(test::run_coroutine(PsychoProfile().deep_analyze(true)));  // no caller
}

TEST_F(PsychoProfileTest, AnalysisAppliesFencedOrProseWrappedAnswers) {
  const std::string wrappings[] = {"```json\n" + analysis_answer() + "\n```", "好的，分析如下：\n" + analysis_answer() + "\n以上。"};
  // Counts across both rows, because SetUp does not reset the fake. Each analysis must add exactly
  // one request.
  std::size_t calls = 0;
  for (const std::string& answer : wrappings) {
    SetUp();
    PsychoProfile p(caller());
    // 30 views, 20 likes and the search make the 51 actions expected further down.
    log_actions(p, 30, 20);
    p.tracker.record_search("量子");
    fake.reply_text(answer);
    ASSERT_TRUE(test::run_coroutine(p.deep_analyze())) << answer;
    const Json& prof = p.profile();
    // The answer said 0.9 and the stored value lies halfway from the starting 0.5. In the same way
    // 0.1 becomes 0.3 for stress_relief, so one answer cannot overturn a trait.
    EXPECT_EQ(prof["cognitive_style"]["analytical_score"], 0.7);
    // "hands-on" is not an accepted style, so the previous value stays.
    EXPECT_EQ(prof["cognitive_style"]["learning_style"], "mixed");
    EXPECT_FALSE(prof["cognitive_style"].contains("reasoning"));
    EXPECT_EQ(prof["emotional_needs"]["stress_relief"], 0.3);
    EXPECT_FALSE(prof["emotional_needs"].contains("unknown_need"));
    // The answer gave the word "high", which is no number, so the score keeps its 0.5.
    EXPECT_EQ(prof["deep_motivations"]["skill_mastery"], 0.5);
    EXPECT_EQ(prof["personality_summary"], "好学的人");
    EXPECT_EQ(prof["growth_trajectory"], "");
    EXPECT_EQ(prof["interest_evolution"].back(),
              Json({{"period", "2025-03"}, {"rising", {"编程"}}, {"declining", {"游戏"}}, {"stable", Json::array()}, {"emerging", {"量子"}}}));
    EXPECT_EQ(prof["total_actions_analyzed"], 51);
    // The test never calls flush, so a matching file means the analysis saved its own result.
    EXPECT_EQ(file_json("psycho_profile.json"), prof);  // flushed

    auto sent = fake.model_requests();
    ASSERT_EQ(sent.size(), ++calls);
    EXPECT_EQ(sent.back().temperature(), 0.3);
    EXPECT_EQ(sent.back().max_tokens(), 2000);
    std::string prompt = sent.back().last_user_text();
    EXPECT_THAT(prompt, HasSubstr("【最近行为摘要】\n最近观看30个视频，点赞20个，跳过0个，搜索1次\n观看标题采样: "));
    EXPECT_THAT(prompt, HasSubstr("搜索关键词: 量子"));
    // Within 4 hours only a forced analysis runs again.
    EXPECT_FALSE(test::run_coroutine(p.deep_analyze()));
  }
}

TEST_F(PsychoProfileTest, FailedOrUnreadableAnswersLeaveTheProfile) {
  PsychoProfile p(caller());
  log_actions(p, 50, 0);
  // A copy, not a reference; otherwise the comparison at the end would compare the profile with
  // itself.
  const Json before = p.profile();
  fake.reply_text("没有JSON");
  EXPECT_FALSE(test::run_coroutine(p.deep_analyze()));
  fake.reply_text("{\"cognitive_style\": {\"analytical_score\": 1.0,}");
  testing::internal::CaptureStdout();
  // Not forced, yet it gets as far as parsing, as the printed message proves. The failed attempt
  // before it therefore did not start the four-hour wait.
  EXPECT_FALSE(test::run_coroutine(p.deep_analyze()));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[PsychoProfile] AI分析失败: "));
  EXPECT_EQ(p.profile(), before);
}

TEST_F(PsychoProfileTest, ListsKeepTheirLastFiveAndTwelve) {
  PsychoProfile p(caller());
  log_actions(p, 50, 0);
  Json answer = Json::parse(analysis_answer());
  // The clock stands still, so every run after the first has to be forced. All 13 periods carry
  // the same month and are still appended separately.
  for (int i = 0; i < 13; ++i) {
    answer["contradictions"] = Json::array({{{"a", "a"}, {"b", "b"}, {"insight", "第" + std::to_string(i)}}});
    fake.reply_text(answer.dump());
    ASSERT_TRUE(test::run_coroutine(p.deep_analyze(true)));
  }
  EXPECT_EQ(p.profile()["contradictions"].size(), 5u);
  // Thirteen runs number the insights 0 to 12; keeping the last five leaves 8 to 12.
  EXPECT_EQ(p.profile()["contradictions"][0]["insight"], "第8");
  EXPECT_EQ(p.profile()["interest_evolution"].size(), 12u);
  EXPECT_THAT(p.get_profile_summary(), HasSubstr("⚡ 内在矛盾: 第12"));
}

TEST_F(PsychoProfileTest, SummaryLines) {
  PsychoProfile p;
  Json& prof = p.profile();
  // Two tags tie at 0.6 and must keep their order of insertion, after the heavier one.
  prof["surface_interests"]["tags"] = {{"猫", 0.6}, {"编程", 0.85}, {"狗", 0.6}};
  prof["cognitive_style"]["analytical_score"] = 0.7;
  prof["cognitive_style"]["visual_lean"] = 0.3;
  // Four rising names are given, and the summary shows the first three.
  prof["interest_evolution"] = Json::array({{{"rising", {"a", "b", "c", "d"}}}});
  EXPECT_EQ(p.get_profile_summary(),
            "【用户深层画像 — 基于L1~L5五层分析】\n"
            "📌 表层兴趣: 编程(85%), 猫(60%), 狗(60%)\n"
            "📁 偏好分区: \n"
            "🧠 认知风格: 分析型思维 / 文本导向 / 学习风格:mixed\n"
            "💭 情感需求: intellectual_stimulation(50%), achievement_satisfaction(50%), comfort_entertainment(50%)\n"
            "🎯 深层动机: self_improvement(50%), curiosity_exploration(50%), skill_mastery(50%)\n"
            "🌐 信息茧房: 未知 | 多样性=0.5\n"
            "📈 新兴兴趣: a, b, c");
}

TEST_F(PsychoProfileTest, HeuristicsCocoonAndShifts) {
  PsychoProfile p;
  p.detect_interest_shifts();  // no tags, no periods
  EXPECT_TRUE(p.profile()["interest_evolution"].empty());
  log_actions(p, 20, 0);
  p.heuristic_update_l2();
  const Json& cog = p.profile()["cognitive_style"];
  EXPECT_EQ(cog["depth_preference"], 0.5);                  // 600 s: target 0.5
  // One category in 20 views gives 0.05, which counts as 0.075. The sum is 0.3725 and is stored
  // rounded to two decimals.
  EXPECT_EQ(cog["novelty_seeking"], 0.37);                   // 1 of 20 categories: 0.35 + 0.075 x 0.3
  EXPECT_EQ(cog["analytical_score"], 0.5);                   // half the titles: 0.35 + 0.15
  EXPECT_EQ(p.update_cocoon_metrics()["diversity_score"], 0.1);
  // The views were logged under 科技, but the metrics report the broader area name.
  EXPECT_EQ(p.profile()["cocoon_metrics"]["dominant_categories"], Json({"科技数码"}));

  p.profile()["surface_interests"]["tags"] = {{"a", 0.9}, {"b", 0.2}, {"c", 0.55}, {"d", 0.45}};
  p.profile()["interest_evolution"] = Json::array({{{"rising", {"a"}}, {"stable", {"b", "d"}}}});
  p.detect_interest_shifts();
  // a stays up at 0.9 and c enters at 0.55, so both rise; b was stable and fell to 0.2, so it
  // declines. d, at 0.45, ends up in no list.
  EXPECT_EQ(p.profile()["interest_evolution"].back(),
            Json({{"period", "2025-03"}, {"rising", {"a", "c"}}, {"declining", {"b"}}, {"stable", Json::array()}, {"emerging", Json::array()}}));
}

}  // namespace
}  // namespace mirawen::persona

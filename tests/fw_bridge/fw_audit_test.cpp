// The per-source audit and the A/B comparison: rates, windows, winners and their texts.

#include "fw_bridge/fw_auditor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirawen::fw_bridge {
namespace {

// Whole numbers gain ".0", while decimals that are already there are neither padded nor rounded: 7
// becomes "7.0" and 7.25 stays "7.25".
TEST(FWAuditTest, NumbersKeepAtLeastOneDecimal) {
  const std::vector<std::pair<double, const char*>> rows{{7.0, "7.0"}, {7.25, "7.25"}, {25, "25.0"}, {0, "0.0"},
                                                         {40.1, "40.1"}};
  for (const auto& [v, text] : rows) EXPECT_EQ(number_text(v), text) << v;
}

// With nothing recorded, the rates and averages have zero denominators and must still come out as
// 0.0. The deltas keep their plus sign even at zero.
TEST(FWAuditTest, ABeforeAnyRecordSaysComparableWithZeros) {
  ABComparisonTracker ab;
  EXPECT_EQ(ab.evolution_context(),
            "[AB对比] FW与B站原生推荐质量接近\nFW均分0.0 vs 原生0.0(Δ+0.00)\nFW转化率0.0% vs 原生0.0%(Δ+0.0%)\n"
            "FW学习率0.0% vs 原生0.0%(Δ+0.0%)");
  FWAuditor audit;
  EXPECT_EQ(audit.format_report(), "📊 FW效能审计报告 (运行 0.0h)");
  // The report still prints its header line, but the text for the evolution step is empty when
  // there is no source to describe.
  EXPECT_EQ(audit.get_evolution_context(), "");
}

// Twenty recommendations and five decisions, two of them learned: conversion is 5/20 = 25 %, the
// learn rate 2/5 = 40 %, the skip rate 60 %, and the average score 35/5 = 7.0. Auditor and tracker
// get the same data and must agree.
TEST(FWAuditTest, ABatchOfTwentyWithFiveDecidedConvertsAQuarter) {
  FWAuditor audit;
  ABComparisonTracker ab;
  // The auditor takes one call per recommendation, whereas the tracker takes the whole count in
  // one call.
  for (int i = 0; i < 20; ++i) audit.record("recommend", "fw");
  ab.record_recommend("fw", 20);
  const std::vector<std::pair<double, bool>> decisions{{8, true}, {6, true}, {7, false}, {7.5, false}, {6.5, false}};
  for (const auto& [score, learned] : decisions) {
    audit.record_decision("fw", "BV1", "t", score, learned, "物理", learned ? "" : "低于兴趣阈值");
    ab.record_decision("fw", "BV1", "t", score, learned, "作者", 300, "物理");
  }
  Json s = audit.summary()["sources"]["fw"];
  EXPECT_EQ(s["conversion_rate_pct"], 25.0);
  EXPECT_EQ(s["learn_rate_pct"], 40.0);
  EXPECT_EQ(s["skip_rate_pct"], 60.0);
  EXPECT_EQ(s["avg_score"], 7.0);
  // Topics are listed as pairs of name and number of decisions.
  EXPECT_EQ(s["top_topics"], Json::parse(R"([["物理", 5]])"));
  EXPECT_NE(audit.format_report().find("  🤖 fw: 推荐20→观看5→学习2 | 转化25.0%| 均分7.0 | 学习率40.0%"),
            std::string::npos)
      << audit.format_report();
  EXPECT_EQ(audit.get_evolution_context(), "[fw]推荐20视频→观看5→学习2 | 均分7.0 | 学习率40.0%");
  Json c = ab.compare();
  EXPECT_EQ(c["fw"]["conversion_rate"], 25.0);
  EXPECT_EQ(c["fw"]["learn_rate"], 40.0);
  EXPECT_EQ(c["fw"]["avg_duration"], 300);
  // The sample size counts decisions, not recommendations.
  EXPECT_EQ(c["sample_size"]["fw"], 5);
}

// The window holds three scores. The up_browse decision is counted with the native ones, so the
// window ends as 8, 7, 6 and averages 7.0; without it, 9, 8, 7 would give 8.0. The watched count
// has no window and reaches 6.
TEST(FWAuditTest, WindowsKeepTheNewestScoresWhileWatchedKeepsCounting) {
  ABComparisonTracker ab(3);
  for (double score : {1.0, 2.0, 9.0, 8.0, 7.0}) ab.record_decision("native", "BV", "t", score, false);
  ab.record_decision("up_browse", "BV", "t", 6.0, false, "", 0, "");  // no uploader, no topic, no duration
  Json n = ab.compare()["native"];
  EXPECT_EQ(n["avg_score"], 7.0);
  EXPECT_EQ(n["watched"], 6);
  // An empty uploader name does not count as an uploader, and an empty topic is not listed either.
  EXPECT_EQ(n["unique_ups"], 0);
  EXPECT_TRUE(n["top_topics"].empty());
  EXPECT_EQ(n["avg_duration"], 0);
}

TEST(FWAuditTest, WinnersAndVerdicts) {
  // Conversion 60 % against 40 % with everything else equal: a difference of 6, comparable.
  ABComparisonTracker ab;
  ab.record_recommend("fw", 10);
  ab.record_recommend("native", 10);
  for (int i = 0; i < 6; ++i) ab.record_decision("fw", "BV", "t", 7, false);
  for (int i = 0; i < 4; ++i) ab.record_decision("native", "BV", "t", 7, false);
  Json c = ab.compare();
  EXPECT_EQ(c["deltas"]["conversion_rate"], 20.0);
  EXPECT_EQ(c["winner"], "comparable");
  // Three more learned Feedwright videos tip it.
  for (int i = 0; i < 3; ++i) ab.record_decision("fw", "BV", "t", 7, true, "up" + std::to_string(i));
  // Feedwright now has 9 of 10 watched, 90 % against 40 %, and learned 3 of those 9 while native
  // learned none.
  EXPECT_EQ(ab.compare()["winner"], "fw_better");
  std::string ctx = ab.evolution_context();
  // rfind with start position 0 can match only at the beginning, so this checks a prefix.
  EXPECT_EQ(ctx.rfind("[AB对比] FW推荐质量显著优于B站原生\n", 0), 0u) << ctx;
  EXPECT_NE(ctx.find("\n[建议] FW推荐效果好，可加大FW配额，减少原生首页刷取"), std::string::npos) << ctx;

  // The auditor: better Feedwright conversion but a better native score is "mixed".
  FWAuditor audit;
  for (int i = 0; i < 10; ++i) {
    audit.record("recommend", "fw");
    audit.record("recommend", "native");
  }
  // Six of ten against four of ten is a conversion lead of 20 points for Feedwright, while its
  // average score is 6.0 − 7.25 = −1.25 behind. The two signs disagree, hence "mixed".
  for (int i = 0; i < 6; ++i) audit.record_decision("fw", "BV", "t", 6.0, false);
  for (int i = 0; i < 4; ++i) audit.record_decision("native", "BV", "t", 7.25, false);
  Json cmp = audit.summary()["comparison"];
  EXPECT_EQ(cmp["winner"], "mixed");
  EXPECT_EQ(cmp["verdict"], "FW 与原生推荐旗鼓相当");
  EXPECT_EQ(cmp["conversion_delta"], 20.0);
  std::string report = audit.format_report();
  EXPECT_NE(report.find("\n  ⚖️ FW vs 原生: FW 与原生推荐旗鼓相当 (转化差+20.0% 均分差-1.25)"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\n  📡 native: 推荐10→观看4"), std::string::npos) << report;

  // Both native figures strictly higher: "native", and the strong verdict past 5 and 0.5.
  FWAuditor worse;
  for (int i = 0; i < 10; ++i) {
    worse.record("recommend", "fw");
    worse.record("recommend", "native");
  }
  // One of ten watched at 3.0 against five of ten at 8.0: native leads by 40 points of conversion
  // and 5 points of score.
  worse.record_decision("fw", "BV", "t", 3.0, false);
  for (int i = 0; i < 5; ++i) worse.record_decision("native", "BV", "t", 8.0, false);
  worse.record_decision("up_browse", "BV", "t", 8.0, false);
  cmp = worse.summary()["comparison"];
  EXPECT_EQ(cmp["winner"], "native");
  EXPECT_EQ(cmp["verdict"], "原生推荐显著优于 FW");
  // Unlike the tracker, which adds up_browse to native, the auditor gives it a line of its own in
  // the report.
  EXPECT_NE(worse.format_report().find("\n  📌 up_browse: "), std::string::npos) << worse.format_report();
}

}  // namespace
}  // namespace mirawen::fw_bridge

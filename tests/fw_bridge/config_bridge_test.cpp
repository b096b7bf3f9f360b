// The strategy bridge against the loopback fake: which profile edits each strategy line, evolution
// result, knowledge gap and diary entry sends.

#include "fw_bridge/config_bridge.hpp"

#include "fw_bridge/fw_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_feedwright.hpp"
#include "support/run_coroutine.hpp"

namespace mirawen::fw_bridge {
namespace {

using test::FakeFeedwright;
using test::run_coroutine;

class BridgeTest : public ::testing::Test {
 protected:
  // Bodies of the profile-edit requests since the last clear_requests. Tests index into the
  // result, so its order matters as much as its size.
  std::vector<Json> edits() const { return fw.bodies(FakeFeedwright::kProfileEdit); }

  FakeFeedwright fw;
  // Built from fw.base_url(), so fw has to stay declared above it: members are constructed in
  // declaration order and destroyed in reverse, which also lets the client go before the service
  // it talks to.
  FWClient client{fw.base_url()};
};

// Each row is one strategy line that has to end up as exactly one applied record. The record is
// checked against the row, and then the requests that reached the fake.
TEST_F(BridgeTest, StrategyLinesTakeTheFirstMatchingPatternAndWholeValues) {
  struct Row {
    const char* line;
    const char* action;
    Json value;  // params, topic or uploader
    // Null marks a line that is recognised and reported as applied but sends no request to the
    // service.
    Json edit;   // the profile edit sent, or null
  };
  // The rows pin which number is taken when a line holds several or unusual ones: "top10 中至少 25%"
  // gives 25 and not the 10 of "top10", "提到 40" works without a percent sign, and 1.35 keeps both
  // decimals. Both the full-width and the ASCII colon separate an interest from its keyword. For
  // the uploader the record holds the bare name, while the edit sends it with the prefix "UP:".
  const std::vector<Row> rows{
      {"新增兴趣：量子计算", "new_interest", "量子计算",
       Json::parse(R"({"layer":"surface","operation":"set_weight","topic":"量子计算","weight":1.0,
                       "source":"mirabot_knowledge_gap"})")},
      {"不再关注: 某游戏", "remove_interest", "某游戏",
       Json::parse(R"({"layer":"surface","operation":"remove","topic":"某游戏","weight":0.0,
                       "source":"mirabot_knowledge_gap"})")},
      {"知识盲区加权 30%", "knowledge_gap_weight", Json{{"pct", 30}}, nullptr},
      {"知识盲区增强，探索比例提到 40", "knowledge_gap_weight", Json{{"pct", 40}}, nullptr},
      {"实战类权重提到 1.35", "practical_weight", Json{{"weight", 1.35}}, nullptr},
      {"top10 中至少 25% 来自非舒适区", "diversity_quota", Json{{"pct", 25}}, nullptr},
      {"up主 张三丰 内容低质量，需降权", "up_downgrade", "张三丰",
       Json::parse(R"({"layer":"surface","operation":"add_dislike","topic":"UP:张三丰","weight":0.0,
                       "source":"mirabot_audit"})")},
      {"长视频不惩罚", "long_video_no_penalty", nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // The fake is shared by all rows, so without this the edits of earlier rows would be counted
    // again.
    fw.clear_requests();
    testing::internal::CaptureStdout();
    // The line is wrapped in a comment, a blank line, leading indentation and trailing spaces. The
    // record must still quote the bare line, and the comment and the blank line must not turn up
    // under "skipped".
    Json result = run_coroutine(parse_and_apply_strategy(std::string("# 注释\n\n  ") + row.line + "  \n", &client));
    testing::internal::GetCapturedStdout();
    // Fatal because element 0 is read next; a failure here ends the test, and the rows after it
    // don't run.
    ASSERT_EQ(result["applied"].size(), 1u) << result.dump();
    EXPECT_TRUE(result["skipped"].empty());
    const Json& rec = result["applied"][0];
    EXPECT_EQ(rec["action"], row.action);
    EXPECT_EQ(rec["line"], row.line);
    // The key holding the value depends on the action, so the value is compared under whichever of
    // the three keys the record has.
    if (rec.contains("params")) EXPECT_EQ(rec["params"], row.value);
    if (rec.contains("topic")) EXPECT_EQ(rec["topic"], row.value);
    if (rec.contains("up")) EXPECT_EQ(rec["up"], row.value);
    if (row.edit.is_null()) {
      EXPECT_TRUE(edits().empty());
    } else {
      ASSERT_EQ(edits().size(), 1u);
      EXPECT_EQ(edits()[0], row.edit);
      EXPECT_EQ(rec["ok"], true);
    }
  }
  // A commented-out line is ignored even when its text would match a pattern: it is neither
  // applied nor listed as skipped.
  Json none = run_coroutine(parse_and_apply_strategy("\n# 新增兴趣：物理\n   \n", &client));
  EXPECT_TRUE(none["applied"].empty());
  EXPECT_TRUE(none["skipped"].empty());
  // Without a client a valid line gives an error member instead of a dereferenced null pointer.
  Json no_client = run_coroutine(parse_and_apply_strategy("新增兴趣：物理", nullptr));
  EXPECT_EQ(no_client["error"], "FW 客户端未初始化");
}

// Each row feeds one parsed evolution result, or one A/B text, through the bridge and compares the
// edits sent and the actions reported, both in order.
TEST_F(BridgeTest, EvolutionResultsBecomeProfileEdits) {
  struct Row {
    const char* name;
    Json parsed;
    std::string ab_context;
    std::vector<Json> sent;  // layer, operation, topic, weight (+ ttl_hours)
    std::vector<std::string> actions;
  };
  // Expected body without "source"; the loop below erases that member from what was sent before
  // comparing.
  auto edit = [](const char* layer, const char* op, const char* topic, double weight) {
    return Json{{"layer", layer}, {"operation", op}, {"topic", topic}, {"weight", weight}};
  };
  Json curious = edit("surface", "add_curiosity_keyword", "广域探索", 2.0);
  curious["ttl_hours"] = 48.0;
  // Thresholds and weights by example: a curiosity change of 0.05 is too small to act on, and 0.8
  // sends the keyword edit. With epsilon_delta at 0 the curiosity_delta of -0.3 decides. A
  // diversity need of 0.5 does nothing, 0.7 gives 1.7 and 1.0 gives 2.0, the weight the cocoon
  // flag also gets. In "a, 量子" the single letter is dropped. An A/B result favouring native is
  // reported as an action but sends no edit.
  const std::vector<Row> rows{
      {"small curiosity change", {{"epsilon_delta", 0.05}}, "", {}, {}},
      {"curiosity up", {{"epsilon_delta", 0.8}}, "", {curious}, {"epsilon_increase"}},
      {"curiosity down", {{"epsilon_delta", 0}, {"curiosity_delta", -0.3}}, "",
       {edit("surface", "set_weight", "兴趣精化", 1.2)}, {"epsilon_decrease"}},
      {"curiosity not a number", {{"epsilon_delta", "很多"}}, "", {}, {}},
      {"diversity 0.5", {{"diversity_need", 0.5}}, "", {}, {}},
      {"diversity 0.7", {{"diversity_need", 0.7}}, "", {edit("values", "set_weight", "内容多样性", 1.7)},
       {"diversity_boost"}},
      {"diversity 1.0", {{"diversity_need", 1.0}}, "", {edit("values", "set_weight", "内容多样性", 2.0)},
       {"diversity_boost"}},
      {"cocoon flag", {{"cocoon_alert", true}}, "", {edit("values", "set_weight", "内容多样性", 2.0)},
       {"diversity_boost"}},
      {"interests", {{"new_interests", "a, 量子"}, {"fade_interests", "游戏直播"}}, "",
       {edit("surface", "set_weight", "量子", 1.5), edit("surface", "set_weight", "游戏直播", 0.2)},
       {"interest_shift", "interest_fade"}},
      {"AB favours the service", Json::object(), "[AB对比] FW推荐质量显著优于B站原生\n...",
       {edit("surface", "set_weight", "fw_prefer", 1.5)}, {"ab_boost_fw"}},
      {"AB favours native", Json::object(), "[AB对比] B站原生推荐质量显著优于FW", {}, {"ab_reduce_fw"}},
      {"strategy lines", {{"reflection", "今天很好\n新增兴趣：拓扑学"}, {"fw_strategy", "多样性很重要"}}, "",
       {edit("surface", "set_weight", "拓扑学", 1.0)}, {"new_interest"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fw.clear_requests();
    testing::internal::CaptureStdout();
    Json result = run_coroutine(apply_evolution_to_fw(Json{{"parsed", row.parsed}}, &client, row.ab_context));
    testing::internal::GetCapturedStdout();
    std::vector<std::string> actions;
    for (const auto& r : result["applied"]) actions.push_back(r["action"]);
    EXPECT_EQ(actions, row.actions) << result.dump();
    auto sent = edits();
    // Fatal, since the loop below indexes row.sent by the position of each sent edit.
    ASSERT_EQ(sent.size(), row.sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      sent[i].erase("source");
      EXPECT_EQ(sent[i], row.sent[i]);
    }
  }
}

// An edit the service refused changed nothing there: it is listed as skipped with the reason, never
// as applied, and its success line is not logged.
TEST_F(BridgeTest, EditsTheServiceRefusesAreSkippedNotApplied) {
  // Three refusals, one for each edit that the input below leads to: curiosity, interest and
  // diversity.
  fw.script(FakeFeedwright::kProfileEdit, FakeFeedwright::answer(500, "{}"), 3);
  testing::internal::CaptureStdout();
  Json result = run_coroutine(apply_evolution_to_fw(
      Json{{"parsed", {{"epsilon_delta", 0.8}, {"new_interests", "量子"}, {"diversity_need", 0.7}}}}, &client, ""));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result["applied"].empty()) << result.dump();
  std::vector<std::string> skipped;
  for (const auto& r : result["skipped"]) {
    skipped.push_back(r["action"]);
    EXPECT_EQ(r["error"], "推荐服务回答 HTTP 500") << r.dump();
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"epsilon_increase", "interest_shift", "diversity_boost"}));
  // Fragments of the success lines; finding one would mean that a refused edit was logged as done.
  EXPECT_EQ(log.find("FW加权"), std::string::npos) << log;
  EXPECT_EQ(log.find("多样性需求"), std::string::npos) << log;
}

// Raised weights fit 1 + 2 × (0.3 − coverage): coverage 0 gives 1.6, 0.1 gives 1.4 and 0.2 gives
// 1.2. At exactly 0.3 nothing is sent, at 0.9 the topic is lowered to 0.5, and an empty topic is
// passed over.
TEST_F(BridgeTest, GapsBelowTheThresholdAreRaisedAndSaturatedOnesLowered) {
  Json gaps = Json::parse(R"([{"topic":"拓扑","coverage":0},{"topic":"代数","coverage":0.1},
      {"topic":"数论","coverage":0.2},{"topic":"几何","coverage":0.3},{"topic":"物理","coverage":0.9},
      {"topic":"","coverage":0},{"topic":"化学"}])");  // a missing coverage counts as full
  testing::internal::CaptureStdout();
  int raised = run_coroutine(sync_knowledge_gaps_to_fw(gaps, &client));
  std::string out = testing::internal::GetCapturedStdout();
  // Only raised topics are counted, although five edits go out in total.
  EXPECT_EQ(raised, 3);
  std::vector<std::pair<std::string, double>> sent;
  for (const auto& e : edits()) sent.emplace_back(e["topic"], e["weight"]);
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, double>>{{"拓扑", 1.6}, {"代数", 1.4}, {"数论", 1.2}, {"物理", 0.5}, {"化学", 0.5}}));
  // The last edit belongs to the topic without a coverage, which is handled as a saturated one.
  EXPECT_EQ(edits().back()["source"], "mirabot_saturated");
  EXPECT_NE(out.find("[FW Bridge] 知识盲区加权: 代数 (覆盖率 10% → 权重 1.40)"), std::string::npos) << out;
}

// The growth points split into 群论, 拓扑, x, an empty piece and a before the limit of five is
// reached; the single letters yield no keyword. The curiosity text adds 拓扑 (a repeat), 黑洞 and 弦论,
// and its fourth piece, 暗物质, is past the limit of three.
TEST_F(BridgeTest, DiaryEntriesPushTheirKeywords) {
  testing::internal::CaptureStdout();
  auto words = run_coroutine(inject_curiosity_from_diary(
      Json{{"title", "一个特别特别长的标题，超过了二十个字的限制呢呢呢"},
           {"growth_points", "群论，拓扑；x,,a,b,c"},
           {"curiosity", "拓扑、黑洞\n弦论、暗物质"}},
      &client, 12));
  // Five growth pieces (empty ones count), three curiosity pieces, no overlong title, no repeats.
  EXPECT_EQ(words, (std::vector<std::string>{"群论", "拓扑", "黑洞", "弦论"}));
  auto sent = edits();
  // One edit goes out for each keyword returned; the 12 passed above comes back as its ttl_hours.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["ttl_hours"], 12.0);
  EXPECT_EQ(sent[0]["source"], "mirabot_diary");

  fw.clear_requests();
  // A title that is short enough becomes a keyword whole, and the content contributes nothing. The
  // output capture started at the top of the test still covers this call.
  words = run_coroutine(inject_curiosity_from_diary(Json{{"title", "今天学了群论"}, {"content", "很长"}}, &client));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(words, std::vector<std::string>{"今天学了群论"});
}

}  // namespace
}  // namespace mirawen::fw_bridge

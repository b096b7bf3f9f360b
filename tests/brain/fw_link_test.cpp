// The agent's side of the link to the local recommendation service: the start-up decision, feed
// batches from the service with the native fallback, reports, feedback, the profile block, the
// profile edits and the audit records.

#include "brain/agent_brain.hpp"

#include "fw_bridge/fw_auditor.hpp"
#include "fw_bridge/fw_client.hpp"
#include "knowledge/kb_classifier.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/fake_feedwright.hpp"

#include <mutex>
#include <string>

namespace mirawen::brain {
namespace {

using test::FakeFeedwright;
using test::FakeSite;

// Requests to this path are counted to show when the native feed was really asked.
constexpr const char* kFeedPath = "/x/web-interface/wbi/index/top/feed/rcmd";

class FWLinkTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    // The native feed offers a single video, while the service offers three by default, so the
    // batch size as well as `_source` shows where a batch came from.
    site.route("GET", kFeedPath, [](const httplib::Request&, httplib::Response& res) {
      Json items = Json::array({{{"bvid", "BV1nat000001"}, {"title", "原生"}, {"id", 5}}});
      res.set_content(FakeSite::envelope(0, "0", {{"item", items}}), "application/json");
    });
    // The base set-up must come first, since this edits the configuration it prepared. Agents are
    // built later, inside the tests, and so start with the link switched on.
    switch_on(fw.base_url());
  }

  void TearDown() override {
    // Removes the whole section before the base tears down, so the address of this test's fake
    // service is not left in the configuration.
    edit_config([](Json& cfg) { cfg.erase("fw"); });
    BrainTest::TearDown();
  }

  // Edits only the configuration. The link is decided in _init_fw_bridge, so a test that changes
  // the address builds a new agent through started_agent().
  void switch_on(const std::string& base_url, bool enabled = true) {
    edit_config([&](Json& cfg) {
      cfg["fw"]["enabled"] = enabled;
      cfg["fw"]["base_url"] = base_url;
    });
  }

  std::unique_ptr<AgentBrain> started_agent() {
    auto agent = make_agent();
    // run() hands back a value, so the void coroutine is wrapped in one returning bool. The lambda
    // captures by reference, which holds because it lives until the end of this statement and
    // run() has finished the coroutine by then.
    run([&]() -> awaitable<bool> {
      co_await agent->_init_fw_bridge();
      co_return true;
    }());
    return agent;
  }

  void run_void(awaitable<void> task) {
    run([&]() -> awaitable<bool> {
      // The task is taken by value and moved into the await, as an awaitable can be consumed only
      // once.
      co_await std::move(task);
      co_return true;
    }());
  }

  // Leaves its result in the agent's _prefetched_recs, where the tests inspect it before a take
  // uses it up.
  void prefetch(AgentBrain& agent) {
    run([&]() -> awaitable<bool> {
      co_await agent._prefetch_recommendations();
      co_return true;
    }());
  }

  FakeFeedwright fw;
};

TEST_F(FWLinkTest, TheLinkStaysOffForARemoteAddressOrAnOfflineService) {
  // Not a loopback address, so the link is refused by the address itself, whether or not something
  // answers there.
  switch_on("http://192.0.2.7:8420");
  auto agent = started_agent();
  EXPECT_FALSE(agent->fw_live());
  EXPECT_NE(output.find("[FW] ⚠️ 服务地址不是本机回环地址，保持原有推荐流: http://192.0.2.7:8420"), std::string::npos)
      << output;

  switch_on(fw.base_url());
  // The address is now acceptable but the health check fails. The start-up gives up after one
  // request, and the auditor and the tracker are not created.
  fw.script(FakeFeedwright::kHealth, FakeFeedwright::answer(503, "{}"));
  agent = started_agent();
  EXPECT_FALSE(agent->fw_live());
  EXPECT_FALSE(agent->_fw_auditor);
  EXPECT_FALSE(agent->_fw_ab_tracker);
  EXPECT_EQ(fw.count(FakeFeedwright::kHealth), 1u);
  EXPECT_NE(output.find("[FW] ⚠️ 无法连接，降级为原有推荐流: 无法连接到 " + fw.base_url()), std::string::npos)
      << output;
  // With the link off, a take goes straight to the native feed without trying the service again.
  Json batch = run(agent->_get_cached_recommendations());
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["_source"], "native");
  EXPECT_EQ(fw.count(FakeFeedwright::kRecommendations), 0u);
  // Callers need not check the link first: a report without it completes and sends nothing.
  run_void(agent->_report_to_fw("BV1nat000001", true, 8.0));
  EXPECT_EQ(fw.count(FakeFeedwright::kEvents), 0u);
}

TEST_F(FWLinkTest, BatchesComeFromTheServiceWithTheNativeFeedAsTheTakesFallback) {
  auto agent = started_agent();
  ASSERT_TRUE(agent->fw_live());
  EXPECT_NE(output.find("[FW] ✅ 集成就绪 | 模式: explore | " + fw.base_url()), std::string::npos) << output;
  ASSERT_TRUE(agent->_fw_auditor);
  ASSERT_TRUE(agent->_fw_ab_tracker);

  prefetch(*agent);
  ASSERT_TRUE(agent->_prefetched_recs);
  ASSERT_EQ(agent->_prefetched_recs->size(), 3u);
  const Json& first = agent->_prefetched_recs->at(0);
  EXPECT_EQ(first["_source"], "fw");
  // This id travels with the video and comes back to the service as `recommendation_id` when
  // feedback is sent.
  EXPECT_EQ(first["_fw_id"], 101);
  EXPECT_EQ(first["_fw_topic"], "物理");
  EXPECT_EQ(first["aid"], 0);
  EXPECT_EQ(fw.requests_to(FakeFeedwright::kRecommendations).at(0).param("mode"), "explore");

  // A prefetch that gets nothing drops the waiting batch; the take then asks the service and,
  // failing that, the native feed.
  fw.set_items(Json::array());
  prefetch(*agent);
  EXPECT_FALSE(agent->_prefetched_recs);
  Json batch = run(agent->_get_cached_recommendations());
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["_source"], "native");
  EXPECT_NE(output.find("[FW] 拉取失败，降级为原有推荐流"), std::string::npos) << output;
  // One request in all, made by the take: neither prefetch turned to the native feed, not even the
  // one that came back empty.
  EXPECT_EQ(site.count(kFeedPath), 1u);

  fw.set_items(FakeFeedwright::make_items(2));
  batch = run(agent->_get_cached_recommendations());
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_NE(output.find("[FW] 直接拉取 2 条推荐"), std::string::npos) << output;

  // Accepted batches count as recommendations of their source: 3 + 2 from the service, 1 native.
  Json ab = agent->_fw_ab_tracker->compare();
  // The three prefetched videos count although no take returned them, since a batch is counted
  // when it is accepted and not when it is used. The empty prefetch adds nothing.
  EXPECT_EQ(ab["fw"]["recommended"], 5);
  EXPECT_EQ(ab["native"]["recommended"], 1);
  Json audit = agent->_fw_auditor->summary()["sources"];
  EXPECT_EQ(audit["fw"]["recommended"], 5);
  EXPECT_EQ(audit["native"]["recommended"], 1);
}

TEST_F(FWLinkTest, FeedbackFollowsTheModeAndNativeTargetsGetOnlyEvents) {
  auto agent = started_agent();
  ASSERT_TRUE(agent->fw_live());
  struct Row {
    fw_bridge::FWMode mode;
    double score;
    const char* type;
    const char* note;
  };
  // The rows sit on or just under the thresholds. Exploring is more lenient: 5.0 is a like there
  // but only a dismiss in precision mode, where a like is shown at 7.0. On the low side, 3.0 is
  // still a dismiss while exploring and 2.9 a dislike.
  const std::vector<Row> rows{
      {fw_bridge::FWMode::EXPLORE, 5.0, "like", "探索中发现不错的内容"},
      {fw_bridge::FWMode::EXPLORE, 3.0, "dismiss", "探索中，一般"},
      {fw_bridge::FWMode::EXPLORE, 2.9, "dislike", "探索中，不感兴趣"},
      {fw_bridge::FWMode::PRECISION, 7.0, "like", "高质量内容，对我帮助大"},
      {fw_bridge::FWMode::PRECISION, 5.0, "dismiss", "看了但收获不大"},
      {fw_bridge::FWMode::PRECISION, 3.9, "dislike", "纯浪费时间"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.score) + " " + fw_bridge::mode_value(row.mode));
    fw.clear_requests();
    // The mode is switched on the running client, so one agent serves all the rows and the
    // feedback has to read the mode at the time of each call.
    agent->fw_client->set_mode(row.mode);
    EXPECT_TRUE(run(agent->_feedback_to_fw(Json(101), row.score)));
    auto sent = fw.bodies(FakeFeedwright::kClick);
    ASSERT_EQ(sent.size(), 1u);
    // The whole body is compared, so an extra or renamed field fails as well as a wrong type or
    // note.
    EXPECT_EQ(sent[0], (Json{{"recommendation_id", 101}, {"feedback_type", row.type}, {"note", row.note}}));
  }

  // A native target has no `_fw_id`: its event is reported, but no feedback is sent.
  fw.clear_requests();
  run_void(agent->_report_to_fw("BV1nat000001", false, 4.5, "数学"));
  EXPECT_FALSE(run(agent->_feedback_to_fw(Json(nullptr), 9.0)));
  EXPECT_EQ(fw.count(FakeFeedwright::kClick), 0u);
  auto events = fw.bodies(FakeFeedwright::kEvents);
  ASSERT_EQ(events.size(), 1u);
  // The event type follows the learned flag, passed as false here, and the score travels only as
  // metadata.
  EXPECT_EQ(events[0]["events"][0]["type"], "skip");
  EXPECT_EQ(events[0]["events"][0]["metadata"], (Json{{"score", 4.5}, {"learned", false}, {"topic", "数学"}}));

  set_live("fw", "event_report_enabled", false);
  set_live("fw", "feedback_enabled", false);
  run_void(agent->_report_to_fw("BV1nat000001", true, 8.0));
  EXPECT_FALSE(run(agent->_feedback_to_fw(Json(101), 9.0)));
  // The requests were not cleared after the switches went off, so the one event counted is the
  // earlier one and the second report added none.
  EXPECT_EQ(fw.count(FakeFeedwright::kEvents), 1u);
  EXPECT_EQ(fw.count(FakeFeedwright::kClick), 0u);
}

// The closing steps of a pass send the service feedback only from a usable decision: a repaired or
// unusable score is no judgement of the video, though its event is still reported.
TEST_F(FWLinkTest, TheClosingStepsSendFeedbackOnlyFromAUsableDecision) {
  auto agent = started_agent();
  ASSERT_TRUE(agent->fw_live());
  const Json target{{"bvid", "BV1fw0000001"}, {"title", "推荐的视频"}, {"_fw_id", 101}, {"_source", "fw"}};
  // The target and the score of 8.5 are the same in both rounds. Only the last field of the result
  // changes, so a missing click can come from nothing else.
  for (const bool usable : {true, false}) {
    SCOPED_TRACE(usable ? "usable" : "repaired or unusable");
    fw.clear_requests();
    run_void(agent->_close_pass(target, VideoStageResult{true, false, false, 8.5, "", usable}));
    EXPECT_EQ(fw.count(FakeFeedwright::kClick), usable ? 1u : 0u) << output;
    EXPECT_EQ(fw.count(FakeFeedwright::kEvents), 1u) << output;
  }
}

TEST_F(FWLinkTest, AuditRecordsCountScoredDecisionsBySource) {
  auto agent = started_agent();
  // A score of 0 means no judgement was made, so this record is left out: `watched` stays at 1 for
  // the service although two records name it.
  agent->_record_fw_audit("fw", "BV1", "t", 0, true);
  agent->_record_fw_audit("fw", "BV1", "t", 8, true, "", "物理", "作者", 300);
  // The two books group sources differently. The tracker has two sides and puts `up_browse` under
  // `native`, while the auditor keeps it under its own name and so has no `native` entry.
  agent->_record_fw_audit("up_browse", "BV2", "t", 6, false, "低于兴趣阈值(score=6)", "", "讲师", 200);
  Json ab = agent->_fw_ab_tracker->compare();
  EXPECT_EQ(ab["fw"]["watched"], 1);
  EXPECT_EQ(ab["native"]["watched"], 1);
  EXPECT_EQ(ab["native"]["unique_ups"], 1);
  Json audit = agent->_fw_auditor->summary()["sources"];
  EXPECT_EQ(audit["fw"]["watched"], 1);
  EXPECT_EQ(audit["up_browse"]["skipped"], 1);
  EXPECT_FALSE(audit.contains("native"));
  std::string context = agent->_get_fw_audit_context();
  // rfind from position 0 tests for a prefix. The count of recommendations is 0 because records
  // were written directly and no batch was ever accepted.
  EXPECT_EQ(context.rfind("[效能审计] [fw]推荐0视频→观看1→学习1", 0), 0u) << context;
  EXPECT_NE(context.find("\n[AB对比] "), std::string::npos) << context;
}

TEST_F(FWLinkTest, TheReflectionHandsTheABContextToTheStrategyLink) {
  // Both switches are on, so that maybe_self_evolve can run without being asked for by hand.
  set_live("self_evolution", "enabled", true);
  set_live("self_evolution", "auto_enabled", true);
  model.add_rule("reflect", "你是角色成长记录员", R"({"reflection": "推荐流的视频质量更高", "mood_delta": 0})");
  auto agent = started_agent();
  // Well-scored, learned videos from the service and none from the native feed: the service wins.
  for (const char* up : {"甲", "乙", "丙"}) agent->_record_fw_audit("fw", "BV1", "t", 9, true, "", "物理", up, 300);
  // Checked before the reflection runs, so a change in how the tracker words or weighs its verdict
  // fails here and not as a missing profile edit further down.
  ASSERT_NE(agent->_fw_ab_tracker->evolution_context().find("FW推荐质量显著优于B站原生"), std::string::npos);
  // Gives the session enough events for the reflection to go ahead.
  for (int i = 0; i < 8; ++i) agent->record_session_event("video_processed", Json{{"title", "t"}});
  fw.clear_requests();
  EXPECT_TRUE(run(agent->maybe_self_evolve())) << output;
  bool boosted = false;
  // Searches all the edits, because the reflection may send others and their order is not part of
  // this check.
  for (const Json& edit : fw.bodies(FakeFeedwright::kProfileEdit)) boosted = boosted || edit["topic"] == "fw_prefer";
  EXPECT_TRUE(boosted) << output;
  EXPECT_NE(output.find("[FW Bridge] AB建议：加大FW配额（FW质量更优）"), std::string::npos) << output;
}

TEST_F(FWLinkTest, TheProfileBlockAndTheProfileEdits) {
  auto agent = started_agent();
  // No profile has been set on the service yet, and the result is an empty string, so the prompt
  // gets no bare heading.
  EXPECT_EQ(run(agent->_inject_fw_profile_to_prompt()), "");
  fw.set_profile(FakeFeedwright::make_profile({"物理", "数学"}, {"天文"}, {"游戏"}, "偏理科"));
  EXPECT_EQ(run(agent->_inject_fw_profile_to_prompt()),
            "\n[📊 Feedwright 画像] FW兴趣: 物理, 数学 | FW排除: 游戏 | FW探索方向: 天文 | FW画像摘要: 偏理科\n");
  EXPECT_NE(output.find("[FW] 画像同步: 2 个主兴趣, 1 个副兴趣"), std::string::npos) << output;

  // Knowledge gaps from the classifier's index: 1 note gives coverage 0.1, weight 1.4; a category
  // with 3 notes and the uncategorised notes are no gaps.
  fw.clear_requests();
  // The edit below names only the last part of the path, 物理, and not the full category.
  ASSERT_TRUE(agent->classifier->record_entry("科学/物理", "BV1a", "a"));
  for (const char* bvid : {"BV1b", "BV1c", "BV1d"}) ASSERT_TRUE(agent->classifier->record_entry("数学", bvid, "b"));
  ASSERT_TRUE(agent->classifier->record_entry("未分类", "BV1e", "e"));
  run([&]() -> awaitable<bool> {
    co_await agent->_push_knowledge_gaps_to_fw();
    co_return true;
  }());
  auto edits = fw.bodies(FakeFeedwright::kProfileEdit);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]["topic"], "物理");
  // Compared as an exact double, so a weight with a rounding remainder would fail.
  EXPECT_EQ(edits[0]["weight"], 1.4);
  EXPECT_NE(output.find("[FW] 知识盲区同步完成: 1 个领域已调整权重"), std::string::npos) << output;

  fw.clear_requests();
  run([&]() -> awaitable<bool> {
    // Run one after the other in a single coroutine, so the curiosity edit is the first body
    // recorded and the strategy edit the second.
    co_await agent->_inject_curiosity_from_diary(Json{{"title", "黑洞"}});
    co_await agent->_apply_strategy_to_fw_v2(Json{{"parsed", {{"new_rule", "新增兴趣：弦论"}}}});
    co_return true;
  }());
  edits = fw.bodies(FakeFeedwright::kProfileEdit);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0]["ttl_hours"], 24.0);
  // The topic is what follows the colon in the rule, without the words that introduce it.
  EXPECT_EQ(edits[1]["topic"], "弦论");
  EXPECT_NE(output.find("[FW] 好奇心关键词已注入 (1个), TTL=24h"), std::string::npos) << output;
  EXPECT_NE(output.find("[FW] 进化策略联动: 1 条已应用 (+0 条跳过)"), std::string::npos) << output;
}

}  // namespace
}  // namespace mirawen::brain

// Whole runs of the agent over the fake site and the routed fake model: from the stored login to
// the filed note, the interaction, the view report and the state a run leaves; the session limit on
// processed videos; and a pass whose target comes from the recommendation service.

#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"

#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "fw_bridge/fw_auditor.hpp"
#include "services/interest_engine.hpp"
#include "services/like_review.hpp"
#include "utils/helpers.hpp"
#include "utils/lock.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/fake_feedwright.hpp"
#include "support/fake_site_comment.hpp"
#include "support/fake_site_direct.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/full_disk.hpp"
#include "support/protobuf_writer.hpp"
#include "support/test_root.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace mirawen::brain::main_loop_e2e_test {
namespace {

namespace fs = std::filesystem;
using test::FakeCommentSite;
using test::FakeSite;
using test::Pb;

constexpr const char* kFeedPath = "/x/web-interface/wbi/index/top/feed/rcmd";
constexpr const char* kReplyPath = "/x/v2/reply/add";
constexpr const char* kLikePath = "/x/web-interface/archive/like";
constexpr const char* kFavPath = "/x/v3/fav/resource/deal";
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

std::string dm_element(std::uint64_t id, const std::string& text) {
  return Pb().varint(1, id).varint(2, 1500).varint(3, 1).varint(4, 25).varint(5, 0xffffff).bytes(7, text).str();
}

Json feed_item(const std::string& bvid, const std::string& title, std::int64_t aid) {
  return {{"bvid", bvid}, {"title", title}, {"owner", {{"mid", 4242}, {"name", "线代老师"}}}, {"id", aid}, {"duration", 300}};
}

// Goals are recorded, not run.
class RecordingRunner : public AgentSkillRunner {
 public:
  using AgentSkillRunner::AgentSkillRunner;
  awaitable<Json> run_goal(std::string goal) override {
    goals.push_back(goal);
    co_return Json::object();
  }
  std::vector<std::string> goals;
};

class MainLoopE2ETest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    test::remove_test_tree(core::FROZEN_KNOWLEDGE_BASE_DIR());
    model.add_rule("danmaku", "你是B站上的一个普通观众", "学到了");
    site.set_direct_signature(true);
    dm.set_segment(1, Pb().bytes(1, dm_element(11, "前方高能")).bytes(1, dm_element(12, "原来如此")).str());
    set_live("danmaku", "read_prob", 1.0);
    set_live("danmaku", "like_prob", 0.0);
    set_live("danmaku", "send_prob", 0.0);
    site.route("GET", kFeedPath, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(feed_mutex);
      Json items = feeds.empty() ? Json::array() : feeds.front();
      if (feeds.size() > 1) feeds.erase(feeds.begin());
      res.set_content(FakeSite::envelope(0, "0", {{"item", items}}), "application/json");
    });
  }

  void TearDown() override {
    utils::_release_bot_lock();
    BrainTest::TearDown();
  }

  void add_video(const std::string& bvid, std::int64_t aid, const std::string& title) {
    FakeSite::Video v;
    v.bvid = bvid;
    v.aid = aid;
    v.cid = aid + 1;
    v.title = title;
    v.owner = "线代老师";
    v.desc = "矩阵乘法";
    v.duration = 300;
    v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
    v.subtitle_files = {
        {"zh.json", Json{{"body", Json::array({Json{{"from", 0}, {"to", 2}, {"content", on_topic(200)}}})}}.dump()}};
    site.add_video(v);
  }

  // The stock roles with the decision replaced.
  void decide(double score, const Json& replies) {
    model.clear_rules();
    const std::string decision = Json{{"mode", "认真"},
                                      {"thought", "讲解清楚"},
                                      {"score", score},
                                      {"remember_up", false},
                                      {"coin_intention", false},
                                      {"fav_intention", true},
                                      {"learning_topic", "线性代数"},
                                      {"engagement_signal", {{"asks_for_support", false}, {"keyword_campaign", false}}},
                                      {"replies", replies}}
                                     .dump();
    for (const auto& role : test::stock_model_roles()) {
      model.add_rule(role.name, role.marker, role.name == "decision" ? decision : role.reply);
    }
    model.add_rule("danmaku", "你是B站上的一个普通观众", "学到了");
  }

  std::unique_ptr<AgentBrain> loop_agent() {
    auto agent = make_agent();
    runner = std::make_shared<RecordingRunner>(agent.get());
    agent->agent_runner = runner;
    agent->stage_settings.curiosity_enabled = false;
    return agent;
  }

  // One answer per feed request; the last repeats. The fake site's threads read them.
  void set_feeds(std::vector<Json> answers) {
    std::lock_guard lock(feed_mutex);
    feeds = std::move(answers);
  }

  std::mutex feed_mutex;
  std::vector<Json> feeds;  // guarded by feed_mutex
  test::FakeDirectSite direct{site};
  test::FakeVideoActionSite dm{site};
  FakeCommentSite comments{site};
  std::shared_ptr<RecordingRunner> runner;
};

TEST_F(MainLoopE2ETest, OneVideoFromTheStoredLoginToTheFiledNoteTheInteractionAndTheViewReport) {
  const std::string bvid = test::pool_bvids().front();  // the candidate review's stock choice
  add_video(bvid, FakeCommentSite::kOid, kTitle);
  set_feeds({Json::array({feed_item("BV1Ze4y1B8aR", "猫咪日常", 90001), feed_item(bvid, kTitle, FakeCommentSite::kOid)})});
  ASSERT_TRUE(services::InterestEngine().add_interest("线性代数"));
  decide(9.0, Json::array({Json{{"target_id", 2}, {"content", "矩阵乘法就是变换的复合"}}}));

  auto agent = loop_agent();
  agent->loop_settings.max_videos = 1;
  const std::optional<std::string> action = run(agent->run());
  EXPECT_EQ(action, std::optional<std::string>("stop")) << output;

  // Logged in from the cookie file, chose by the candidate review, understood from subtitles.
  ASSERT_TRUE(agent->credential.has_value());
  EXPECT_NE(output.find("AI 选择：" + bvid), std::string::npos) << output;
  EXPECT_EQ(agent->videos_processed, 1);
  EXPECT_EQ(agent->videos_learned, 1);

  // The note in its category, and its learning-log line.
  bool filed = false;
  for (const auto& f : fs::recursive_directory_iterator(core::FROZEN_KNOWLEDGE_BASE_DIR())) {
    filed = filed || (f.path().filename().string().starts_with("[" + bvid + "]") &&
                      f.path().parent_path() == core::FROZEN_KNOWLEDGE_BASE_DIR() / "数学" / "线性代数");
  }
  EXPECT_TRUE(filed) << output;
  EXPECT_NE(read(core::LEARNING_LOG_FILE()).find(bvid), std::string::npos);
  // The agent built its vector search itself and indexed the note: a search finds it at once.
  const auto hits = run(corvane_bot::shared_kb_search()->search(kTitle, 3));
  ASSERT_FALSE(hits.empty()) << output;
  EXPECT_EQ(hits[0].bvid, bvid);

  // Like and favourite proposed, nothing of them sent; the chosen reply posted with the AI marker.
  std::vector<std::string> types;
  for (const auto& row : services::ActionReviewInbox(core::DATA_DIR()).list()) {
    types.push_back(row.value("action_type", std::string()));
  }
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"favorite", "video_like"})) << output;
  EXPECT_EQ(site.count(kLikePath), 0u);
  EXPECT_EQ(site.count(kFavPath), 0u);
  const auto posted = site.requests_to(kReplyPath);
  ASSERT_EQ(posted.size(), 1u) << output;
  EXPECT_EQ(posted[0].param("message"), utils::ensure_ai_marker("矩阵乘法就是变换的复合"));

  // Both heartbeats of the view report, then the state a finished run leaves.
  EXPECT_EQ(site.count(test::FakeDirectSite::kHeartbeatPath), 2u);
  const Json state = utils::parse_json(read(core::RUNTIME_STATE_FILE()));
  EXPECT_FALSE(state.value("current_heartbeat_at", std::string()).empty()) << state.dump();
  EXPECT_NE(read(core::HISTORY_VIDEOS_FILE()).find(bvid), std::string::npos);
  EXPECT_EQ(utils::bot_lock_status().pid, ::getpid());
  EXPECT_EQ(agent->background_tasks.size(), 0u);
}

// A data folder that takes no more writes ends the session as an expired login does: one plain
// line on standard error that names the folder and the cause, and nothing more done on the site.
TEST_F(MainLoopE2ETest, AFolderThatTakesNoMoreWritesEndsTheSessionWithOneLineAndNothingMoreOnTheSite) {
  const std::string bvid = test::pool_bvids().front();
  add_video(bvid, FakeCommentSite::kOid, kTitle);
  set_feeds({Json::array({feed_item(bvid, kTitle, FakeCommentSite::kOid)})});
  ASSERT_TRUE(services::InterestEngine().add_interest("线性代数"));
  decide(9.0, Json::array({Json{{"target_id", 2}, {"content", "矩阵乘法就是变换的复合"}}}));
  // Without the approval inbox the like and the favourite would go out at once.
  edit_config([](Json& cfg) { cfg["approval_review"]["enabled"] = false; });

  auto agent = loop_agent();
  agent->loop_settings.max_videos = 1;
  std::optional<std::string> action;
  {
    // The note is the first thing of the pass written into the knowledge base.
    test::FullDisk full(core::FROZEN_KNOWLEDGE_BASE_DIR().string());
    action = run(agent->run());
    EXPECT_GT(full.refused(), 0);
  }
  EXPECT_EQ(action, std::optional<std::string>(SESSION_FAILED_ACTION)) << output;
  // The knowledge base lies in the user-data folder here.
  EXPECT_NE(errors.find("无法写入数据文件夹 " + core::USER_DATA_DIR().string() + "：磁盘空间已满"), std::string::npos)
      << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(site.count(kLikePath), 0u) << output;
  EXPECT_EQ(site.count(kFavPath), 0u) << output;
  EXPECT_EQ(site.requests_to(kReplyPath).size(), 0u) << output;
  EXPECT_EQ(agent->videos_learned, 0);
  EXPECT_EQ(agent->background_tasks.size(), 0u);
}

TEST_F(MainLoopE2ETest, TheProcessedLimitIsSeenAtTheTopOfThePassAfterTheThirdTargetAndASkippedPassDoesNotCount) {
  Json items = Json::array();
  const char* ids[] = {"BV1Pq4y1A7xZ", "BV1Kx411c7nM", "BV1Ze4y1B8aR", "BV1Vs4y1T7gA"};
  for (std::int64_t i = 0; i < 4; ++i) {
    add_video(ids[i], 170001 + 10 * i, std::string(kTitle) + " 第" + std::to_string(i + 1) + "讲");
    items.push_back(feed_item(ids[i], std::string(kTitle) + " 第" + std::to_string(i + 1) + "讲", 170001 + 10 * i));
  }
  set_feeds({Json::array(), items});  // the first pass finds an empty feed
  decide(5.0, Json::array());

  auto agent = loop_agent();
  agent->loop_settings.max_videos = 3;
  const std::optional<std::string> action = run(agent->run());
  EXPECT_EQ(action, std::optional<std::string>("stop"));
  EXPECT_EQ(agent->videos_processed, 3);
  EXPECT_EQ(count_of(output, "锁定目标:《"), 3u) << output;
  EXPECT_NE(output.find("⏰ 会话限制触发: 已处理 3 个视频（上限 3）"), std::string::npos) << output;
  EXPECT_EQ(agent->background_tasks.size(), 0u);
}

TEST_F(MainLoopE2ETest, APassWithTheRecommendationServiceAsTheSourceReportsItsDecisionBack) {
  test::FakeFeedwright fw;
  const std::string bvid = test::pool_bvids().front();
  add_video(bvid, FakeCommentSite::kOid, kTitle);
  fw.set_items(Json::array({Json{{"id", 31}, {"bvid", bvid}, {"title", kTitle}, {"up_name", "线代老师"}, {"duration", 300}}}));
  edit_config([&](Json& cfg) {
    cfg["fw"]["enabled"] = true;
    cfg["fw"]["base_url"] = fw.base_url();
  });
  decide(8.2, Json::array());

  auto agent = loop_agent();
  agent->loop_settings.max_videos = 1;
  const std::optional<std::string> action = run(agent->run());
  edit_config([](Json& cfg) { cfg.erase("fw"); });
  EXPECT_EQ(action, std::optional<std::string>("stop")) << output;
  ASSERT_TRUE(agent->fw_live()) << output;
  EXPECT_EQ(site.count(kFeedPath), 0u);
  const auto events = fw.bodies(test::FakeFeedwright::kEvents);
  bool reported = false;
  for (const auto& body : events) reported = reported || body.dump().find(bvid) != std::string::npos;
  EXPECT_TRUE(reported) << output;
  const auto clicks = fw.bodies(test::FakeFeedwright::kClick);
  ASSERT_EQ(clicks.size(), 1u) << output;
  EXPECT_EQ(clicks[0]["recommendation_id"], 31);
  ASSERT_TRUE(agent->_fw_auditor);
  EXPECT_EQ(agent->_fw_auditor->summary()["sources"]["fw"]["watched"], 1);
}

}  // namespace
}  // namespace mirawen::brain::main_loop_e2e_test

// The video stage over the fake site and the routed fake model: judging, study, decision, learning
// and the interaction stage with its approvals, limits and dice; and the bullet comments.
#include "brain/agent_brain.hpp"

#include "brain/agent_skill_runner.hpp"
#include "brain/comment_manager.hpp"
#include "brain/conversations.hpp"
#include "brain/work_items.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/kb_classifier.hpp"
#include "persona/psycho_profile.hpp"
#include "persona/user_memory.hpp"
#include "security/guard.hpp"
#include "services/like_review.hpp"
#include "utils/helpers.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/child_role.hpp"
#include "support/fake_site_comment.hpp"
#include "support/fake_site_favorite.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/protobuf_writer.hpp"
#include "support/stub_comment_manager.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::brain::video_stage_test {
namespace {

namespace fs = std::filesystem;
using test::BrainTest;
using test::FakeCommentSite;
using test::FakeSite;
using test::FakeVideoActionSite;
using test::Pb;

// The site's video, the stage's target, the history lookup and the search for filed notes share
// this id. If one of them used another value, the stage would run on a video the site does not
// have.
constexpr const char* kBvid = "BV1Vs4y1T7gA";
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";
constexpr std::int64_t kCid = 9901;
constexpr std::int64_t kUpUid = 4242;
constexpr const char* kLikePath = "/x/web-interface/archive/like";
constexpr const char* kCoinPath = "/x/web-interface/coin/add";
constexpr const char* kFavPath = "/x/v3/fav/resource/deal";
constexpr const char* kReplyPath = "/x/v2/reply/add";
constexpr const char* kHistoryReportPath = "/x/click-interface/web/heartbeat";

// Repeats a phrase of ten characters until it is long enough, then cuts it to the exact count. For
// 200 characters that is twenty whole phrases; for 15 it would be two phrases cut after the fifth
// character of the second. The count is in code points, so the byte length is larger.
std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

// Builds the protobuf bytes of one bullet comment, in which only the id (field 1) and the text
// (field 7) differ between calls. SetUp nests each result as a field 1 of the segment message.
std::string dm_element(std::uint64_t id, const std::string& text) {
  return Pb().varint(1, id).varint(2, 1500).varint(3, 1).varint(4, 25).varint(5, 0xffffff).bytes(7, text).str();
}

// A decision reply of the model.
std::string decision(double score, bool coin, bool fav, const Json& replies = Json::array(), const std::string& topic = "线性代数") {
  return Json{{"mode", "认真"},
              {"thought", "讲解清楚"},
              {"score", score},
              {"remember_up", false},
              {"coin_intention", coin},
              {"fav_intention", fav},
              {"learning_topic", topic},
              {"engagement_signal", {{"asks_for_support", false}, {"keyword_campaign", false}}},
              {"replies", replies}}
      .dump();
}

// A decision reply whose score is written as `score` stands (JSON cannot hold every such text).
std::string decision_scored(const std::string& score) {
  // The reply is first written with 9.0 and then edited as text, since a JSON value could not
  // carry NaN. The number given here and the text in `written` must agree: if the text were not
  // found, find would return npos and replace would throw. Both intentions are on, so an accepted
  // score would ask for a coin and a favourite.
  std::string reply = decision(9.0, true, true);
  const std::string written = "\"score\":9.0";
  reply.replace(reply.find(written), written.size(), "\"score\":" + score);
  return reply;
}

// Goals are recorded, not run.
class RecordingRunner : public AgentSkillRunner {
 public:
  using AgentSkillRunner::AgentSkillRunner;
  // Notes the goal and returns an empty object at once, so a case can count and read what the
  // stage wanted to look into without further searches or videos.
  awaitable<Json> run_goal(std::string goal) override {
    goals.push_back(goal);
    co_return Json::object();
  }
  std::vector<std::string> goals;
};

// The target the cases give the stage.
Json stage_target(std::int64_t duration = 300) {
  return Json{{"bvid", kBvid},
              {"title", kTitle},
              {"owner", {{"name", "线代老师"}, {"mid", kUpUid}}},
              {"id", FakeCommentSite::kOid},
              {"pic", ""},
              {"duration", duration},
              {"tag", "数学"},
              {"tname", "知识"}};
}

constexpr int kDiedInPost = 77;

// A second process of this test program runs the video stage on the cases' target, as another run
// of the agent would, and ends at once just after the site took the stage's reply to a comment.
int dying_stage_role(const std::string&) {
  // Repeats the setup of stage_agent(), because this process has no fixture. A change to how the
  // cases build their agent may have to be made here as well.
  AgentBrain agent(AgentSeams{std::make_shared<test::ManualClock>(std::chrono::system_clock::now()), 37});
  agent.credential = agent.bili._load_credential();
  agent.bili.credential = agent.credential;
  agent.agent_runner = std::make_shared<RecordingRunner>(&agent);
  agent.stage_settings.curiosity_enabled = false;
  // std::_Exit runs no destructors and no exit handlers, so nothing gets a chance to tidy up or
  // save after the site accepted the reply. If no post is accepted, the role returns 0 and the
  // parent sees that its exit code is not 77.
  agent.send_hook = [](bool accepted) {
    if (accepted) std::_Exit(kDiedInPost);
  };
  (void)test::run_coroutine(agent._video_stage(stage_target()));
  return 0;
}
// The initialiser registers the role while the program starts up. The child is the same program,
// so it finds the role by this name; the spawning case must use the same text.
const bool kDyingStageRegistered = test::register_child_role("dying-video-stage", dying_stage_role);

class VideoStageTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    clear_notes();
    model.add_rule("danmaku", "你是B站上的一个普通观众", "学到了");
    site.set_direct_signature(true);
    // Two bullet comments in segment 1. Their number and texts are checked again in the decision's
    // prompt, which must report two, so a comment added here changes that case too.
    dm.set_segment(1, Pb().bytes(1, dm_element(11, "前方高能")).bytes(1, dm_element(12, "原来如此")).str());
    // Bullet comments are always read here; none is liked or posted unless a case says so.
    set_live("danmaku", "read_prob", 1.0);
    set_live("danmaku", "like_prob", 0.0);
    set_live("danmaku", "send_prob", 0.0);
  }

  // Empties the knowledge base folder. Cases that run the stage several times call it between
  // passes, so that a note filed by one row is not there when the next row starts.
  static void clear_notes() {
    test::remove_test_tree(core::FROZEN_KNOWLEDGE_BASE_DIR());
  }

  // The subtitle file holds a single line from second 0 to 2 with the wanted number of characters
  // on the video's subject. Its address is relative to the site, and the file name at its end is
  // the key in subtitle_files.
  void add_video(std::size_t subtitle_chars = 200) {
    FakeSite::Video v;
    v.bvid = kBvid;
    v.aid = FakeCommentSite::kOid;
    v.cid = kCid;
    v.title = kTitle;
    v.owner = "线代老师";
    v.desc = "矩阵乘法";
    v.duration = 300;
    v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
    v.subtitle_files = {
        {"zh.json", Json{{"body", Json::array({Json{{"from", 0}, {"to", 2}, {"content", on_topic(subtitle_chars)}}})}}.dump()}};
    site.add_video(v);
  }

  static Json target(std::int64_t duration = 300) { return stage_target(duration); }

  // The stock roles with some replies replaced.
  void roles(const std::map<std::string, std::string>& replies) {
    // The old rules are dropped and the whole set is added again, so replies given in an earlier
    // call do not carry over. A name that is neither a stock role nor "danmaku" is ignored without
    // an error, so a misspelt key leaves the stock reply in place.
    model.clear_rules();
    for (const auto& role : test::stock_model_roles()) {
      auto it = replies.find(role.name);
      model.add_rule(role.name, role.marker, it == replies.end() ? role.reply : it->second);
    }
    // The bullet comment role is added by hand after the stock roles, with the same marker as in
    // SetUp. Clearing the rules removed that one too.
    model.add_rule("danmaku", "你是B站上的一个普通观众", replies.contains("danmaku") ? replies.at("danmaku") : "学到了");
  }

  std::unique_ptr<AgentBrain> stage_agent() {
    auto agent = make_agent();
    agent->credential = agent->bili._load_credential();
    agent->bili.credential = agent->credential;
    // The fixture keeps the runner of the agent made last, so `runner->goals` does not speak for
    // an earlier agent. The runner holds a plain pointer to its agent, so it must not be used to
    // run anything after that agent is gone.
    runner = std::make_shared<RecordingRunner>(agent.get());
    agent->agent_runner = runner;
    agent->stage_settings.curiosity_enabled = false;
    return agent;
  }

  // In config.json, which the agent reads before each action; the process's document keeps the
  // values the case set live.
  static void approve(const std::string& type, bool on) {
    // Loads the stored document, changes one action type and saves the rest as it was. A failed
    // save is recorded as a failure but ends only this helper; the calling case goes on.
    Json stored = core::load_config();
    stored["approval_review"]["action_types"][type] = on;
    ASSERT_TRUE(core::save_config(stored));
  }

  static std::vector<Json> proposals() { return services::ActionReviewInbox(core::DATA_DIR()).list(); }

  static std::vector<std::string> proposal_types() {
    std::vector<std::string> out;
    for (const auto& row : proposals()) out.push_back(row.value("action_type", std::string()));
    // Sorted by name, so the comparisons do not depend on the order in which the stage made its
    // proposals.
    std::sort(out.begin(), out.end());
    return out;
  }

  bool logged(const std::string& text) const { return output.find(text) != std::string::npos; }

  std::string decision_user_text() const {
    // Finds the decision request by a phrase of its system message and returns the user text of
    // the first match. The empty string means that no decision was asked for, which the aversion
    // case uses as its proof.
    for (const auto& r : model.model_requests()) {
      const Json messages = r.messages();
      if (messages.is_array() && !messages.empty() &&
          messages[0].value("content", Json("")).get<std::string>().find("一个在B站认真看视频、学习知识的AI") !=
              std::string::npos) {
        return r.last_user_text();
      }
    }
    return {};
  }

  static Json history_entry() {
    const Json doc = BrainHistoryMixin::_load_history_videos();
    for (const auto& v : doc.value("videos", Json::array())) {
      if (v.value("bvid", std::string()) == kBvid) return v;
    }
    // A null value stands for "not in the history". Calling value() on it throws, so a case that
    // expects an entry fails with an exception rather than with a comparison to an empty text.
    return nullptr;
  }

  // Both helpers attach themselves to the base fixture's site and add their endpoints to it. As
  // members of the derived class they are built after the base and destroyed before it.
  FakeVideoActionSite dm{site};
  FakeCommentSite comments{site};
  std::shared_ptr<RecordingRunner> runner;
};

// ---- the whole stage ---------------------------------------------------------------------------

TEST_F(VideoStageTest, ATargetBecomesANoteProposalsAndAPostedReplyUnderDefaultApprovals) {
  add_video();
  roles({{"decision", decision(9.0, true, true, Json::array({Json{{"target_id", 2}, {"content", "矩阵乘法就是变换的复合"}}}))}});
  auto agent = stage_agent();
  const VideoStageResult r = run(agent->_video_stage(target()));

  EXPECT_TRUE(r.decided);
  EXPECT_TRUE(r.interaction);
  EXPECT_TRUE(r.learned) << output;
  EXPECT_DOUBLE_EQ(r.score, 9.0);
  EXPECT_EQ(r.learning_topic, "线性代数");
  bool note = false;
  for (const auto& f : fs::recursive_directory_iterator(core::FROZEN_KNOWLEDGE_BASE_DIR())) {
    // Notes are recognised by a file name that starts with the id in square brackets. The search
    // covers subfolders, so the case does not depend on where the classifier files the note.
    note = note || f.path().filename().string().starts_with(std::string("[") + kBvid + "]");
  }
  EXPECT_TRUE(note);

  // Comments and bullet comments reached the decision beside the subtitles.
  const std::string user = decision_user_text();
  EXPECT_NE(user.find("讲得真好"), std::string::npos) << user;
  EXPECT_NE(user.find("【视频弹幕（共2条，随机采样）】:\n  "), std::string::npos) << user;
  EXPECT_NE(user.find("前方高能"), std::string::npos) << user;

  // Like, favourite and coin became proposals; the site saw none of them.
  const std::vector<std::string> expected_types = {"coin", "favorite", "video_like"};
  EXPECT_EQ(proposal_types(), expected_types) << output;
  EXPECT_EQ(site.count(kLikePath), 0u);
  EXPECT_EQ(site.count(kCoinPath), 0u);
  EXPECT_EQ(site.count(kFavPath), 0u);
  // A proposal is not yet a coin: the day's count stays at zero while the request waits for the
  // user.
  EXPECT_EQ(agent->coins_spent, 0);

  // The chosen reply was posted under the target comment with the AI marker.
  const auto posted = site.requests_to(kReplyPath);
  ASSERT_EQ(posted.size(), 1u) << output;
  EXPECT_EQ(posted[0].param("oid"), std::to_string(FakeCommentSite::kOid));
  EXPECT_EQ(posted[0].param("root"), "2");
  EXPECT_EQ(posted[0].param("message"), utils::ensure_ai_marker("矩阵乘法就是变换的复合"));
  EXPECT_TRUE(logged("回复评论成功！"));
  EXPECT_EQ(runner->goals.size(), 1u);

  const Json event = agent->session_events->back();
  EXPECT_EQ(event.value("type", std::string()), "video_processed");
  // The event lists what was done, not what was proposed: the filing and the reply appear, while
  // like, favourite and coin are absent although three proposals exist.
  EXPECT_EQ(event["actions"], Json::array({"学习归档", "回复评论(2)"}));
  EXPECT_EQ(history_entry().value("result", std::string()), "AI 筛选通过");
}

// ---- judging, deciding and learning ------------------------------------------------------------

TEST_F(VideoStageTest, AnAversionBlockRecordsTheViewWithoutRestOrHistoryReport) {
  add_video();
  auto agent = stage_agent();
  agent->psycho_profile = std::make_shared<persona::PsychoProfile>();
  // The report carries the uploader's id and name besides the video. The reason recorded in the
  // history names the uploader, so it is the uploader's entry that blocks the target.
  agent->psycho_profile->aversion.report_aversion(kBvid, kTitle, "低分", {}, std::to_string(kUpUid), "线代老师");
  const VideoStageResult r = run(agent->_video_stage(target()));

  EXPECT_FALSE(r.decided);
  EXPECT_TRUE(logged("[DEF] 避雷拦截: ")) << output;
  EXPECT_EQ(history_entry().value("result", std::string()), "避雷策略拦截");
  EXPECT_EQ(history_entry().value("interest_reason", std::string()), "UP主在黑名单中");
  EXPECT_EQ(site.count(kHistoryReportPath), 0u);
  EXPECT_TRUE(decision_user_text().empty());
  // Short waits under one second are part of the pass before the block, so the check is on the
  // length of each sleep and not on there being none.
  for (double s : clock->sleeps()) EXPECT_LT(s, 1.0) << "a rest was taken";
}

TEST_F(VideoStageTest, AnUndecodableReplyGivesTheLocalScoreAndItsWarning) {
  struct Row {
    // The wanted excerpt shows how the bad reply is made fit for a log line: the line break
    // becomes a space and the host of the address is masked, while an empty reply gets a
    // placeholder.
    const char* reply;
    const char* excerpt;
  } rows[] = {{"这不是JSON\n第二行 https://example.com/x", "返回片段: 这不是JSON 第二行 https://***/x"},
              {"", "返回片段: <空响应>"}};
  add_video();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.excerpt);
    roles({{"decision", row.reply}});
    auto agent = stage_agent();
    // A threshold the local estimate reaches: only where its score comes from keeps the stage quiet.
    agent->stage_settings.interest_threshold = 3.0;
    const VideoStageResult r = run(agent->_video_stage(target()));
    EXPECT_TRUE(logged(std::string("AI决策格式不可解析，已按内容质量本地评分 | ") + row.excerpt)) << output;
    EXPECT_TRUE(r.decided);
    // The bounds are those expected of the local estimate, 3.0 to 7.5. With the threshold set to
    // 3.0, a score in that range would qualify for interaction if only the number counted.
    EXPECT_GE(r.score, 3.0);
    EXPECT_LE(r.score, 7.5);
    // A score the model did not give never leads to the interaction stage.
    EXPECT_FALSE(logged("投币 | 意图")) << output;
    EXPECT_TRUE(site.requests_to(kReplyPath).empty());
    EXPECT_TRUE(proposal_types().empty());
  }
}

TEST_F(VideoStageTest, AScoreTheModelDidNotGiveChangesNoBeliefAndTheLogSaysSo) {
  add_video();
  struct Row {
    const char* name;
    bool model_down;
    std::string decision;  // with the model up
    // True only for the last row, and the checks below are written against it in both directions:
    // the six rows without a usable score must change nothing, while the low score of 3.0 must
    // change beliefs. So the case cannot pass merely because beliefs are never written.
    bool scored;
  } rows[] = {  // the model's own score last: the rows before it start from no belief about the uploader
      {"model down", true, "", false},
      {"an answer that does not decode", false, "评分大概五分吧", false},
      {"a score far above ten", false, decision_scored("1e308"), false},
      {"a negative score", false, decision_scored("-5"), false},
      {"a score that is no number", false, decision_scored("NaN"), false},
      {"a score of eleven", false, decision_scored("11"), false},
      {"the model's own low score", false, decision(3.0, false, false), true},
  };
  const std::string up_uid = std::to_string(kUpUid);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear_notes();
    roles({{"decision", row.decision}});
    if (row.model_down) model.fail_model(kBrainModel, test::ModelFailure::kServerError500);
    auto agent = stage_agent();
    agent->psycho_profile = std::make_shared<persona::PsychoProfile>();
    // Taken before the stage runs, as a copy, so that the later comparison is between the old
    // interests and those the profile holds afterwards.
    const Json interests = agent->psycho_profile->profile()["surface_interests"];
    const VideoStageResult r = run(agent->_video_stage(target()));
    // Lifted before the checks, because a failed expectation must not leave the model down for the
    // next row.
    model.clear_model_failures();

    EXPECT_TRUE(r.decided);
    EXPECT_EQ(r.usable_decision, row.scored);
    EXPECT_EQ(logged("本视频未经模型评分"), !row.scored) << output;
    // A score of 3.0 puts the uploader on the blacklist. This is why the row stands last: a belief
    // stored by it could change how a following row begins.
    EXPECT_EQ(agent->psycho_profile->aversion.is_blacklisted_up(up_uid), row.scored);
    EXPECT_EQ(agent->psycho_profile->profile()["surface_interests"] == interests, !row.scored);
    EXPECT_EQ(agent->user_profile_mgr->get_profile("up::线代老师").value("impression", std::string()).empty(), !row.scored);
    EXPECT_EQ(agent->memory->value("known_ups", Json::object()).contains("线代老师"), row.scored);
    // Nor does it lead to an action or a proposal of one.
    if (!row.scored) EXPECT_TRUE(proposal_types().empty()) << output;
    EXPECT_FALSE(r.interaction);
  }
}

TEST_F(VideoStageTest, ACutOffDecisionSendsNoSiteWriteAndStoresNoCutText) {
  test::FakeFavoriteSite folders{site};
  add_video();
  // This text ends the reply, without the closing quote and brace, as when the model is stopped in
  // mid-sentence. The fields before it are complete and ask for every kind of action, so a parser
  // that only repaired the JSON would have enough to act on.
  const std::string cut = "这个视频把关键的概念讲得非常";
  roles({{"decision", R"({"mode": "认真", "score": 9.5, "remember_up": true, "coin_intention": true, )"
                      R"("fav_intention": true, "learning_topic": "线性代数", )"
                      R"("replies": [{"target_id": 2, "content": "矩阵乘法就是变换的复合"}], "thought": ")" + cut}});
  // Every action would go straight to the site: the account has a favourite folder, and the
  // uploader's page was looked at today, so a follow needs no further read.
  edit_config([](Json& cfg) { cfg["approval_review"]["enabled"] = false; });
  set_live("approval_review", "enabled", false);
  auto agent = stage_agent();
  agent->psycho_profile = std::make_shared<persona::PsychoProfile>();
  // Kept as a value so the memory entry can be compared as a whole at the end. The cut answer had
  // remember_up set, and an entry that differs in one field would show that it was followed.
  const Json seen = {{"profile_inspected_at", utils::local_iso(agent->now())},
                     {"profile_samples", Json::array({Json{{"bvid", "BV1xx411c7m0"}, {"title", "矩阵"}}})}};
  (*agent->memory)["known_ups"]["线代老师"] = seen;
  const VideoStageResult r = run(agent->_video_stage(target()));

  EXPECT_TRUE(logged("AI决策回答经过修补（回答中途截断，未写完的 thought 已舍弃）")) << output;
  EXPECT_TRUE(logged("AI决策不完整（评分按修补结果 9.5）")) << output;
  // The number survives the repair and is reported, yet the decision is not usable. A maintainer
  // has to keep the two apart: 9.5 is far above the interaction threshold, and still nothing may
  // be done with it.
  EXPECT_DOUBLE_EQ(r.score, 9.5);
  EXPECT_FALSE(r.interaction);
  EXPECT_FALSE(r.usable_decision);
  for (const char* path : {kLikePath, kCoinPath, kFavPath, kReplyPath, "/x/relation/modify"}) {
    EXPECT_EQ(site.count(path), 0u) << path << "\n" << output;
  }
  EXPECT_TRUE(proposals().empty());
  EXPECT_TRUE(agent->user_profile_mgr->get_profile("up::线代老师").value("impression", std::string()).empty());
  EXPECT_EQ((*agent->memory)["known_ups"]["线代老师"], seen);
  EXPECT_FALSE(agent->psycho_profile->aversion.is_blacklisted_up(std::to_string(kUpUid)));
  // Searches the stored files as raw text instead of naming the places that might keep the
  // thought, so a new store of such texts is covered without a change here.
  for (const auto& f : fs::recursive_directory_iterator(core::USER_DATA_DIR())) {
    if (f.is_regular_file()) EXPECT_EQ(test::read_file(f.path()).find(cut), std::string::npos) << f.path();
  }
}

TEST_F(VideoStageTest, LearningNeedsScoreDurationAndMaterial) {
  // The rows move one condition at a time. With 45 seconds the score of 6.4 would be enough; with
  // 5.0 the length would be enough; 6.2 lies between the learning minimum of 6.0 and the
  // interaction threshold of 6.5, so it is filed without a like or comment.
  struct Row {
    const char* name;
    double score;
    std::int64_t duration;
    std::size_t subtitle_chars;
    const char* skip;  // "" when learned
  } rows[] = {
      {"45 s is too short", 6.4, 45, 200, "📭 跳过学习归档: 视频太短(45s<60s) | 《"},
      {"score below the minimum", 5.0, 300, 200, "📭 跳过学习归档: 分数过低(5.0<6.0)"},
      {"6.2 is learned without interaction", 6.2, 300, 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    add_video(row.subtitle_chars);
    roles({{"decision", decision(row.score, false, false)}});
    auto agent = stage_agent();
    const VideoStageResult r = run(agent->_video_stage(target(row.duration)));
    EXPECT_TRUE(r.decided);
    EXPECT_EQ(r.learned, std::string(row.skip).empty()) << output;
    if (*row.skip) EXPECT_TRUE(logged(row.skip)) << output;
    EXPECT_FALSE(r.interaction);
    const std::string type = agent->session_events->back().value("type", std::string());
    // The event type follows from whether something was learned, as none of these rows reaches the
    // interaction stage.
    EXPECT_EQ(type, r.learned ? "video_learned_no_interaction" : "video_skipped");
  }
  EXPECT_TRUE(logged("视频已学习归档；分数(6.2)未达到互动阈值(6.5)，本次不点赞、不评论。")) << output;
}

TEST_F(VideoStageTest, AnUnderstandingShortfallForbidsLearningAndActionsWhateverTheThresholds) {
  add_video();
  roles({{"subtitle_sufficiency", R"({"sufficient": false, "reason": "缺少要点"})"},
         {"decision", decision(9.5, true, true, Json::array({Json{{"target_id", 2}, {"content", "说得好"}}}))}});
  // Approvals are switched off for three actions, so a forbidden one would reach the site and be
  // counted there instead of ending as a proposal.
  approve("video_like", false);
  approve("favorite", false);
  approve("coin", false);
  auto agent = stage_agent();
  agent->stage_settings.interest_threshold = 3.0;
  agent->learn_settings.learn_min_score = 3.0;
  agent->stage_settings.random_enabled = false;
  const VideoStageResult r = run(agent->_video_stage(target()));

  EXPECT_TRUE(logged("[WARN] 视频理解不足，已禁用学习归档与平台互动")) << output;
  // The model's 9.5 is lowered to 4.0. Both thresholds were set to 3.0, so 4.0 still passes them
  // and the interaction stage is entered; what stops learning and actions is the shortfall itself
  // and not the lower number.
  EXPECT_DOUBLE_EQ(r.score, 4.0);
  EXPECT_TRUE(r.interaction);
  EXPECT_FALSE(r.learned);
  EXPECT_TRUE(proposals().empty());
  for (const char* path : {kLikePath, kCoinPath, kFavPath, kReplyPath}) EXPECT_EQ(site.count(path), 0u) << path;
}

// ---- the interaction stage ---------------------------------------------------------------------

TEST_F(VideoStageTest, EightCoinsWithoutADrawOrProposesAndLeavesTheCount) {
  add_video();
  roles({{"decision", decision(8.0, true, false)}});
  // The pass without review must come first. The proposal of the other pass stays in the inbox,
  // and in the reverse order the check for zero pending coins would find it.
  for (const bool review : {false, true}) {
    SCOPED_TRACE(review ? "coin approval on" : "coin approval off");
    approve("coin", review);
    site.clear_requests();
    auto agent = stage_agent();
    // A draw would refuse the coin: only the high-score guarantee lets it through.
    agent->stage_settings.prob_coin = 0.0;
    run(agent->_video_stage(target()));
    EXPECT_TRUE(logged("DIAG")) << output;
    EXPECT_TRUE(logged("🎲 投币 | 意图:✓ 分数:✓ 限额:✓ 检定(0%/保底):✓ => 执行 🛡️高分保底")) << output;
    EXPECT_EQ(site.count(kCoinPath), review ? 0u : 1u);
    // The coin is counted where it was really given. With review on, the stage gets through the
    // same checks and logs the same line, but the day's count stays at zero.
    EXPECT_EQ(agent->coins_spent, review ? 0 : 1);
    const auto rows = services::ActionReviewInbox(core::DATA_DIR()).list("pending", "coin");
    EXPECT_EQ(rows.size(), review ? 1u : 0u);
    if (!review) EXPECT_TRUE(logged("投币成功！今日已投 1 枚。")) << output;
  }
}

TEST_F(VideoStageTest, ApprovalsSwitchedOnInTheFileBetweenVideosMakeTheNextLikeAProposal) {
  add_video();
  roles({{"decision", decision(9.0, false, false)}});
  // The run starts with likes not needing approval, in the file and in its own document.
  approve("video_like", false);
  set_live("approval_review", "action_types", Json{{"video_like", false}});
  auto agent = stage_agent();
  run(agent->_video_stage(target()));
  EXPECT_EQ(site.count(kLikePath), 1u) << output;
  EXPECT_TRUE(proposals().empty());

  // The panel saves the switch; the running agent's own document still says off.
  approve("video_like", true);
  // The same agent is used again on purpose. The requests are not cleared in between, so a count
  // that stays at 1 means the second pass sent no like.
  run(agent->_video_stage(target()));
  EXPECT_EQ(site.count(kLikePath), 1u) << output;
  EXPECT_EQ(proposal_types(), std::vector<std::string>{"video_like"}) << output;
  EXPECT_TRUE(logged("AI 点赞建议已进入审核收件箱，等待用户决定"));
}

TEST_F(VideoStageTest, AThirdCoinWaitsForTheNextLocalDateAcrossMidnight) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // Sets the time to ten minutes before local midnight, today. With tm_isdst at -1, mktime works
  // out summer time itself. The clock has to be replaced before stage_agent() so that the agent is
  // built with it.
  local.tm_hour = 23;
  local.tm_min = 50;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  clock = std::make_shared<test::ManualClock>(std::chrono::system_clock::from_time_t(std::mktime(&local)));
  add_video();
  roles({{"decision", decision(8.0, true, false)}});
  approve("coin", false);
  auto agent = stage_agent();
  // The count is given together with today's date. The pair belongs together: a count under
  // another date would be treated as that day's and not as today's.
  agent->coins_spent = 2;
  agent->coins_spent_date = utils::local_iso(clock->now()).substr(0, 10);

  run(agent->_video_stage(target()));
  EXPECT_TRUE(logged("投币 | 意图:✓ 分数:✓ 限额:✗")) << output;
  EXPECT_EQ(site.count(kCoinPath), 0u);
  EXPECT_EQ(agent->coins_spent, 2);

  // Twenty minutes after 23:50 is ten past midnight, so the next pass falls on a new date. The
  // count ends at 1 and not 3, which shows that it began again from zero before the coin was
  // added.
  clock->advance(20 * 60);
  run(agent->_video_stage(target()));
  EXPECT_EQ(site.count(kCoinPath), 1u) << output;
  EXPECT_EQ(agent->coins_spent, 1);
}

TEST_F(VideoStageTest, ACoinWaitsForTheWholeCooldownAndTheHourOfTheHourlyCap) {
  add_video();
  roles({{"decision", decision(8.0, true, false)}});
  approve("coin", false);
  const struct {
    const char* name;
    // Zero switches a limit off. The second row shows it: a coin was given 600 seconds ago, well
    // within the hour, and with per_hour at 0 another one is allowed. So each row tests one limit
    // without the other.
    std::int64_t cooldown_minutes, per_hour;
    // The values sit close to the limits: with a cooldown of ten minutes 599 seconds are refused
    // and 600 pass, and for the hourly cap of one 3599 are refused and 3601 pass.
    double last_coin_ago;  // seconds before the stage starts (its waits before the decision are shorter than one)
    const char* limits;    // empty: the coin is given
  } rows[] = {
      {"a second short of the cooldown", 10, 0, 10 * 60 - 1, "限额:✓ 冷却中"},
      {"the cooldown over", 10, 0, 10 * 60, ""},
      {"the last coin a second short of an hour ago", 0, 1, 3600 - 1, "限额:✓ 小时上限"},
      {"the last coin more than an hour ago", 0, 1, 3601, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear_notes();
    site.clear_requests();
    // The site remembers which videos got a coin and would report this one as done. Forgetting it
    // between rows leaves the two time limits as what decides.
    dm.clear_coins();
    auto agent = stage_agent();
    agent->stage_settings.coin_cooldown_minutes = row.cooldown_minutes;
    agent->stage_settings.coin_max_per_hour = row.per_hour;
    agent->last_coin_at = clock->now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                             std::chrono::duration<double>(row.last_coin_ago));
    // The hourly cap has its own list of times beside last_coin_at, so both must be set for the
    // last coin to count under either limit.
    agent->_coin_hour_timestamps = {agent->last_coin_at};
    run(agent->_video_stage(target()));
    EXPECT_EQ(site.count(kCoinPath), *row.limits ? 0u : 1u) << output;
    if (*row.limits) EXPECT_TRUE(logged(std::string("投币 | 意图:✓ 分数:✓ ") + row.limits)) << output;
  }
}

TEST_F(VideoStageTest, AVideoGetsOneCoinWhateverTheSessionsThatMeetItAgain) {
  add_video();
  roles({{"decision", decision(8.0, true, false)}});
  approve("coin", false);
  // Cooldown and hourly cap are off for both sessions, because either could refuse the second coin
  // and hide whether the video itself was recognised.
  auto coin_worthy = [&] {
    auto agent = stage_agent();
    agent->stage_settings.coin_cooldown_minutes = 0;
    agent->stage_settings.coin_max_per_hour = 0;
    return agent;
  };
  auto first = coin_worthy();
  run(first->_video_stage(target()));
  EXPECT_EQ(site.count(kCoinPath), 1u) << output;

  // Another session learns it from the site.
  auto second = coin_worthy();
  run(second->_video_stage(target()));
  EXPECT_TRUE(logged("视频已经投过币了。")) << output;
  EXPECT_EQ(site.count(kCoinPath), 1u);

  // The session that coined it does not depend on the site's state, which may lag behind.
  test::ScriptedAnswer lagging;
  // The scripted answer says that no coin was given to this video. Trusting it would lead to a
  // second coin, so the refusal must come from what the first agent remembers of its own session.
  lagging.body = FakeSite::envelope(0, "0", {{"multiply", 0}});
  site.script(FakeVideoActionSite::kCoinsPath, lagging);
  run(first->_video_stage(target()));
  EXPECT_TRUE(logged("本次会话已为该视频投过币，不再重复投币。")) << output;
  EXPECT_EQ(site.count(kCoinPath), 1u);
  EXPECT_EQ(first->coins_spent, 1);
}

TEST_F(VideoStageTest, RepliesSkipAMissingTargetOrABlockedTextAndPostNothingInSimulateMode) {
  // Incoming texts pass unchecked, so only the review of the reply itself can block.
  set_live("reply_safety", "block_on_incoming", false);
  // Built from the guard's own list, so the text stays blocked if the keywords change. It relies
  // on the list not being empty.
  const std::string blocked = security::HIGH_RISK_KEYWORDS().front() + "同意";
  struct Row {
    const char* name;
    // The id 999 belongs to no comment on the site, while 2 does. The first row thus stands for a
    // comment the model names but the stage cannot find in its list.
    std::int64_t target_id;
    const char* comment_mode;
    std::string content;
    const char* line;
    std::size_t posts;
    // What the event should list, which is not the same as what was posted: the simulated reply is
    // listed with no request sent, whereas a blocked reply, a missing target or a text that is
    // nothing but the marker leaves the filing alone.
    Json actions;
  } rows[] = {
      {"missing target", 999, "real", "同意", "评论目标已不在当前列表，跳过回复 ID:999", 0, Json::array({"学习归档"})},
      {"simulate", 2, "simulate", "同意", "[模拟] 拟回复视频评论 ID:2: ", 0, Json::array({"学习归档", "回复评论(2)"})},
      {"real", 2, "real", "同意", "回复评论成功！", 1, Json::array({"学习归档", "回复评论(2)"})},
      {"blocked", 2, "real", blocked, "已拦截视频评论回复 ID:2: ", 0, Json::array({"学习归档"})},
      {"the marker only", 2, "real", "（内容由AI生成并由AI回复）", "评论 | 意图:✓", 0, Json::array({"学习归档"})},
  };
  add_video();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear_notes();
    roles({{"decision", decision(8.2, false, false, Json::array({Json{{"target_id", row.target_id}, {"content", row.content}}}))}});
    site.clear_requests();
    auto agent = stage_agent();
    agent->stage_settings.comment_mode = row.comment_mode;
    agent->stage_settings.prob_like_solo = 0.0;
    run(agent->_video_stage(target()));
    EXPECT_TRUE(logged(row.line)) << output;
    EXPECT_EQ(site.count(kReplyPath), row.posts);
    EXPECT_EQ(agent->session_events->back()["actions"], row.actions);
  }
}

// A run that ended just after the site took its reply to a comment left the comment sending: the
// next run, deciding to reply to it again, finds the reply under the comment and posts nothing.
TEST_F(VideoStageTest, AReplyTheSiteTookJustBeforeItsProcessEndedIsNotPostedAgain) {
  add_video();
  // The child process loads its configuration from the file, and the values SetUp sets live exist
  // in this process only. Without this the child might send a bullet comment as well.
  edit_config([](Json& cfg) { cfg["danmaku"]["send_prob"] = 0.0; });
  roles({{"decision", decision(9.0, false, false, Json::array({Json{{"target_id", 2}, {"content", "矩阵乘法就是变换的复合"}}}))}});
  const pid_t child = test::spawn_child_role("dying-video-stage", "");
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked before the main part: any other exit would mean that the child did not end right after
  // the accepted reply, and the second run would then prove nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDiedInPost) << "the process did not die where it was told";
  // The site lives in this process and served the child too, so its count covers both runs. The
  // requests are not cleared, and the final count of 1 therefore means that the second run added
  // none.
  ASSERT_EQ(site.count(kReplyPath), 1u);

  auto agent = stage_agent();
  // A real comment manager takes the fixture's place, as the stage must look at the comments the
  // site holds. It needs the credential by reference, which is why stage_agent() comes first.
  agent->comment_mgr = std::make_shared<CommentManager>(*agent->credential, 7, 0);
  run(agent->_video_stage(target()));
  EXPECT_EQ(site.count(kReplyPath), 1u) << output;
  // Looking under the comment settles the record as well: the item the child left in the middle of
  // sending ends as answered, so a later run has no open question about it.
  EXPECT_EQ(WorkItems(core::DATA_DIR()).look(WorkItems::comment_key(2)).state, ItemState::kAnswered) << output;
}

// A comment manager that records what the stage asks of its pacing and log.
class RecordingComments : public test::StubCommentManager {
 public:
  // When set, the pacing refuses with this text as its reason; when empty, it lets the reply
  // through.
  std::optional<std::string> refusal;
  std::vector<Json> asked, replied;
  std::vector<std::string> interactions;

  // The question is recorded whatever the answer, so a case can tell a stage that was refused from
  // one that did not ask.
  std::pair<bool, std::string> _should_reply_user(const Json& user_id, std::string_view) override {
    asked.push_back(user_id);
    return refusal ? std::pair{false, *refusal} : std::pair{true, std::string("通过")};
  }
  void _mark_user_replied(const Json& user_id) override { replied.push_back(user_id); }
  void log_interaction(const Json& id, const std::string& action, const std::string& content,
                       const std::string& user) override {
    interactions.push_back(id.dump() + "|" + action + "|" + content + "|" + user);
  }
};

TEST_F(VideoStageTest, RepliesFollowTheCommentManagersPacingAndLog) {
  add_video();
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "allowed");
    clear_notes();
    roles({{"decision", decision(8.2, false, false, Json::array({Json{{"target_id", 2}, {"content", "同意"}}}))}});
    site.clear_requests();
    // Hides the fixture's member of the same name, which goes on serving the site's comments. This
    // one is the agent's manager.
    auto comments = std::make_shared<RecordingComments>();
    if (refused) comments->refusal = "同一评论用户 3.0 分钟内已回复过";
    auto agent = stage_agent();
    agent->comment_mgr = comments;
    agent->stage_settings.prob_like_solo = 0.0;
    run(agent->_video_stage(target()));
    ASSERT_EQ(comments->asked.size(), 1u) << output;
    EXPECT_FALSE(comments->asked[0].is_null());
    if (refused) {
      EXPECT_TRUE(logged("视频评论节奏控制跳过 ID:2: 同一评论用户 3.0 分钟内已回复过")) << output;
      EXPECT_EQ(site.count(kReplyPath), 0u);
      EXPECT_TRUE(comments->interactions.empty());
      EXPECT_TRUE(comments->replied.empty());
    } else {
      EXPECT_EQ(site.count(kReplyPath), 1u) << output;
      // The quotes around the 2 come from dump(): the stage passes the comment id to the log as a
      // string, and a number would give 2 without quotes. The logged text is the one posted, with
      // the AI marker.
      EXPECT_EQ(comments->interactions,
                std::vector<std::string>{"\"2\"|reply|" + utils::ensure_ai_marker("同意") + "|视频评论"});
      // The user marked as replied to must be the one the pacing was asked about, or the next
      // question about that user would not know of this reply.
      EXPECT_EQ(comments->replied, comments->asked);
    }
  }
}

// Deletes the note given the way the panel does, in a process of its own.
int panel_delete_role(const std::string& note) {
  // Builds its own classifier from what is on disk, as the panel would. The exit code carries the
  // result back, 0 for a deleted note and 1 for a refusal.
  knowledge::KnowledgeBaseClassifier panel;
  return panel.delete_note(note).ok ? 0 : 1;
}
const bool kPanelDeleteRegistered = test::register_child_role("stage-panel-delete", panel_delete_role);

// The notes of the knowledge base, dot folders skipped.
std::vector<fs::path> notes_of_the_video() {
  std::vector<fs::path> out;
  const fs::path& kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(kb, ec), end; !ec && it != end; it.increment(ec)) {
    // Turns back at a folder whose name starts with a dot. The call must come before the iterator
    // moves on, as it cancels the step into the entry just seen.
    if (it->is_directory() && it->path().filename().string().starts_with(".")) it.disable_recursion_pending();
    if (it->is_regular_file() && it->path().filename().string().find(kBvid) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

// The panel (a process of its own) deletes the note that the video stage filed; neither the deep
// learning of a goal (an analysis with an agent of its own) nor the review of the video in a
// later pass or run files it again, and the vector index keeps no entry of it.
TEST_F(VideoStageTest, ANoteTheUserDeletedStaysDeletedThroughDeepLearningAndReview) {
  add_video();
  roles({{"decision", decision(9.0, false, false)}});
  auto agent = stage_agent();
  ASSERT_TRUE(run(agent->_video_stage(target())).learned) << output;
  const std::vector<fs::path> filed = notes_of_the_video();
  ASSERT_EQ(filed.size(), 1u);

  // The deletion happens outside the agent's process, so the agent gets no call about it and keeps
  // whatever it holds in memory. It can learn of the deletion only from the stored files.
  const pid_t panel = test::spawn_child_role("stage-panel-delete", filed[0].string());
  ASSERT_GT(panel, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(panel, &status, 0), panel);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The review takes a video of the viewing history, filed in this run or an earlier one.
  Json review = target();
  // With these two fields the target is treated as a video met before and looked at again, not as
  // a new find.
  review["_is_revisit"] = true;
  review["_original_action"] = "like";
  auto next_run = stage_agent();
  // The agent that filed the note and one that starts afresh are both tried: the first still has
  // its memory of the filing, the second knows just what was stored.
  for (AgentBrain* reviewer : {agent.get(), next_run.get()}) {
    EXPECT_FALSE(run(reviewer->_video_stage(review)).learned);
    EXPECT_EQ(notes_of_the_video(), std::vector<fs::path>{});
  }

  // The real runner, not the recording one, because here the goal's own watching and analysis have
  // to run. It is given one search result and asked for one video.
  AgentSkillRunner goal(agent.get());
  *goal.search_results = Json::array({{{"bvid", kBvid}, {"title", kTitle}}});
  // Waits shortened to nothing stand for a machine slower than any scale: the deep learning's time
  // limit (180 s) must not shrink with the waits, or the analysis is cut off before its checks.
  test::ScopedEnv no_waits{"MIRAWEN_TIME_SCALE", "0"};
  const Json watched = run(goal._watch_videos(1));
  ASSERT_EQ(watched["videos"].size(), 1u) << watched.dump();
  // Without this the check on the notes could pass for the wrong reason: an analysis that failed
  // or timed out would not file a note either.
  EXPECT_EQ(watched["videos"][0]["status"], "analyzed") << watched.dump();
  EXPECT_TRUE(logged(std::string("[AGENT] 深入学习完成 ") + kBvid)) << output;

  EXPECT_EQ(notes_of_the_video(), std::vector<fs::path>{});
  const Json metadata = Json::parse(test::read_file(core::USER_DATA_DIR() / "knowledge_metadata.json"));
  for (const auto& [key, rows] : metadata["file_index"].items()) {
    for (const Json& row : rows) EXPECT_NE(row.value("bvid", ""), kBvid) << key;
  }
  // The deletion is kept as a record under the video's id. It outlives the note and the index
  // rows, so there is something to consult when the same video comes up again.
  EXPECT_TRUE(metadata.value("deleted_notes", Json::object()).contains(kBvid));
  // The search index is a store of its own beside the metadata. An entry left there would still
  // bring up the deleted note in a search, although the file is gone.
  const Json index = corvane_bot::shared_kb_search()->index();
  for (const Json& entry : index["entries"]) EXPECT_NE(entry.value("bvid", ""), kBvid);
}

TEST_F(VideoStageTest, ALearnedVideoWithoutActionsCostsThreeAndWritesTheJournal) {
  add_video();
  roles({{"decision", decision(7.0, false, false)}});
  set_live("diary", "enabled", true);
  auto agent = stage_agent();
  // Takes the chance of a like without further intent to zero; the model asked for neither coin
  // nor favourite. So the pass has no action, and the empty inbox at the end can be expected.
  agent->stage_settings.prob_like_solo = 0.0;
  const VideoStageResult r = run(agent->_video_stage(target()));
  ASSERT_TRUE(r.learned) << output;
  // 1 for the decided video, 2 for filing at interest level, 3 for the interacting pass.
  EXPECT_EQ(agent->energy, 94);
  EXPECT_TRUE(logged("深度交互额外消耗3点精力，当前剩余精力: 94%")) << output;
  const Json state = Json::parse(test::read_file(core::RUNTIME_STATE_FILE()));
  EXPECT_EQ(state["energy"], 94) << "the panel shows what the agent wrote";
  EXPECT_EQ(state["pid"], ::getpid());
  std::ifstream journal(core::JOURNAL_FILE());
  std::stringstream text;
  text << journal.rdbuf();
  EXPECT_NE(text.str().find("学习归档"), std::string::npos) << text.str();
  ASSERT_EQ(runner->goals.size(), 1u);
  // The topic inside the goal is the learning_topic of the decision, here the default of
  // decision(). The rest of the sentence is fixed.
  EXPECT_EQ(runner->goals[0], "继续了解这个主题：线性代数。搜索相关视频，先看1-3个，如果内容有价值再继续多看。");
  EXPECT_TRUE(proposals().empty());
}

TEST_F(VideoStageTest, AFavouriteUploaderAtNinePointFiveHasATwentyFourPercentChance) {
  add_video();
  roles({{"decision", decision(9.5, false, false)}});
  // The dice of this seed draw below 0.24 at the uploader check.
  constexpr std::uint64_t kHitSeed = 5;
  auto agent = stage_agent();
  // The seed fits the number of draws made before the uploader check. If the stage draws once more
  // or once less on the way there, the sequence shifts and another seed has to be found.
  agent->dice.seed(kHitSeed);
  run(agent->_video_stage(target()));
  EXPECT_TRUE(logged("[STAR] 自动标记喜欢的UP主: @线代老师 (UID:4242) [评分:9.5, 概率:24%]")) << output;
  EXPECT_TRUE(agent->is_favorite_up("线代老师"));
}

// Private-message managers whose sending the test scripts.
class ScriptedMessages : public PrivateMessageManager {
 public:
  awaitable<int> process_new_messages(std::optional<int>, std::optional<bool>) override { co_return 0; }
  // Records the call and answers that the message was queued for the user. Queued counts as not
  // sent, so the stage has to read `how` to tell it from a failure.
  awaitable<PostOutcome> send_once(std::string key, std::int64_t receiver, std::string text, Json audit, bool remember,
                                   bool) override {
    sent.push_back(Json{{"key", key}, {"receiver", receiver}, {"text", text}, {"audit", audit}, {"remember", remember}});
    PostOutcome queued;
    queued.fate = SendFate::kNotSent;
    queued.how = PostOutcome::How::kQueued;
    queued.reason = "等待用户审核";
    co_return queued;
  }
  std::vector<Json> sent;
};
class FailingMessages : public PrivateMessageManager {
 public:
  awaitable<int> process_new_messages(std::optional<int>, std::optional<bool>) override { co_return 0; }
  awaitable<PostOutcome> send_once(std::string, std::int64_t, std::string, Json, bool, bool) override {
    throw std::runtime_error("私信通道不可用");
    // Not reached, but needed: the co_return makes this function a coroutine, so the exception
    // appears when the call is awaited, as it would from a real send. Without it the call itself
    // would throw.
    co_return PostOutcome{};
  }
};

TEST_F(VideoStageTest, ALearnedVideoIsSharedWithTheOwnerThroughTheMessageManager) {
  add_video();
  edit_config([](Json& cfg) {
    // The settings leave nothing to chance: probability 1, no minimum score and no cooldown make
    // the share certain, and a probability of 0 for the extra message keeps the number of sends at
    // one.
    cfg["owner_share"] = {{"enabled", true},
                          {"owner_bili_uid", "9001"},
                          {"min_score", 0},
                          {"probability", 1},
                          {"extra_message_probability", 0},
                          {"cooldown_minutes", 0}};
  });
  roles({{"decision", decision(8.2, false, false)}});

  auto scripted = std::make_shared<ScriptedMessages>();
  auto agent = stage_agent();
  agent->private_message_mgr = scripted;
  run(agent->_video_stage(target()));
  EXPECT_TRUE(logged(std::string("[Owner share] Queued for review: ") + kTitle)) << output;
  ASSERT_EQ(scripted->sent.size(), 1u);
  EXPECT_EQ(scripted->sent[0]["receiver"], 9001);
  // The audit data ties the message to the video it shares, so that whoever handles the queued
  // message later can tell what it was about.
  EXPECT_EQ(scripted->sent[0]["audit"],
            (Json{{"owner_share", true}, {"owner_share_bvid", kBvid}, {"owner_share_title", kTitle}}));

  // A send that fails costs the share only.
  std::error_code ec;
  // The share state and the notes of the first half are removed, so the same video can be learned
  // and shared afresh with the failing manager.
  fs::remove(core::DATA_DIR() / "owner_share_state.json", ec);
  clear_notes();
  agent = stage_agent();
  agent->private_message_mgr = std::make_shared<FailingMessages>();
  const VideoStageResult r = run(agent->_video_stage(target()));
  EXPECT_TRUE(logged("[Owner share] Platform send failed: 私信通道不可用")) << output;
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(agent->session_events->back()["actions"].at(0), "学习归档");
}

// ---- bullet comments -----------------------------------------------------------------------------

class DanmakuTest : public VideoStageTest {
 protected:
  void SetUp() override {
    // The base setup comes first, since the video and the agent need the site, the model rules and
    // the settings it prepares. The cases then call the bullet comment methods directly, without
    // running the stage.
    VideoStageTest::SetUp();
    add_video();
    agent = stage_agent();
  }
  std::vector<api::DanmakuRecord> two() {
    std::vector<api::DanmakuRecord> list(2);
    // Only id and text are filled in; the other fields keep their defaults.
    list[0].id_str = "111";
    list[0].text = "前方高能";
    list[1].id_str = "112";
    list[1].text = "原来如此";
    return list;
  }
  std::unique_ptr<AgentBrain> agent;
};

TEST_F(DanmakuTest, TheReadingChanceFallsBackAndIsClamped) {
  struct Row {
    Json stored;
    // A text that is no number falls back to 40 %, 2 is clamped to a certain read and -1 to none,
    // so the three rows cover fallback, upper and lower bound.
    const char* skip_line;  // "" when every read happens
  } rows[] = {{"abc", "按抽样规则跳过弹幕读取（概率 40%）"}, {2, ""}, {-1, "按抽样规则跳过弹幕读取（概率 0%）"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored.dump());
    set_live("danmaku", "read_prob", row.stored);
    std::size_t reads = 0;
    std::string all;
    // Twelve tries make a wrong result unlikely to look right: at 40 % the chance that all twelve
    // are read is 0.4 to the twelfth power, about 1 in 60,000. The output is gathered over the
    // calls because the skip line may appear in just some of them.
    for (int i = 0; i < 12; ++i) {
      reads += run(agent->maybe_read_danmaku(kBvid)).empty() ? 0 : 1;
      all += output;
    }
    if (*row.skip_line) {
      EXPECT_NE(all.find(row.skip_line), std::string::npos) << all;
      EXPECT_LT(reads, 12u);
    } else {
      EXPECT_EQ(reads, 12u) << all;
    }
  }
}

TEST_F(DanmakuTest, PostsRespectTheDailyLimitTheLengthAndTheSafetyGuard) {
  set_live("danmaku", "send_prob", 1.0);
  // Incoming texts pass unchecked, so only the review of the agent's own text can block.
  set_live("reply_safety", "block_on_incoming", false);
  approve("send_danmaku", false);
  const std::string blocked = security::HIGH_RISK_KEYWORDS().front() + "好";
  struct Row {
    const char* name;
    // The negative limit must act like zero. A check written for zero alone would take -3 for no
    // limit.
    Json limit;
    std::string reply;
    bool review;
    bool posted;
    std::size_t proposals;
  } rows[] = {
      {"limit -3", -3, "学到了", false, false, 0},
      {"limit 0", 0, "学到了", false, false, 0},
      {"51 characters", 2, std::string(51, 'a'), false, false, 0},
      {"50 characters", 2, std::string(50, 'a'), false, true, 0},
      {"blocked text", 2, blocked, false, false, 0},
      {"blocked text under review", 2, blocked, true, false, 0},
      {"review", 2, "学到了", true, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_live("danmaku", "max_daily_send", row.limit);
    approve("send_danmaku", row.review);
    roles({{"danmaku", row.reply}});
    site.clear_requests();
    agent->daily_danmaku_sent = 0;
    // Proposals stay in the inbox from row to row, so the growth is compared and not the total.
    // The day's counter is set back for a similar reason, since the posted row would use up part
    // of the limit of 2.
    const std::size_t before = proposals().size();
    EXPECT_EQ(run(agent->maybe_send_danmaku(kBvid, kTitle)).ok, row.posted) << output;
    EXPECT_EQ(site.count(FakeVideoActionSite::kPostPath), row.posted ? 1u : 0u);
    EXPECT_EQ(agent->daily_danmaku_sent, row.posted ? 1 : 0);
    EXPECT_EQ(proposals().size() - before, row.proposals);
  }
}

// One bullet comment per video, through the work-item record: one whose answer was lost may be on
// the site, and since the site gives no sure sign of a fresh one it is never sent again; one the site
// refused, or one that never left (no credential, the connection refused), is sent on a later try.
TEST_F(DanmakuTest, ABulletCommentGoesOutOncePerVideoAndOneWhoseAnswerWasLostIsNeverResent) {
  set_live("danmaku", "send_prob", 1.0);
  set_live("danmaku", "max_daily_send", 10);
  approve("send_danmaku", false);
  std::string dead_map;
  {
    // The site is started just to get an address and is gone at the end of the block. Nothing
    // listens there afterwards, so a connection to it is refused before a request can leave.
    FakeSite gone;
    dead_map = gone.host_map();
  }
  const std::string cookies = test::read_file(core::COOKIE_FILE());
  enum class First { kSite, kNoCredential, kConnectionRefused };
  struct Row {
    const char* name;
    First first;
    std::optional<test::ScriptedAnswer> answer;  // what the first post gets instead of the site
    // Counts both tries. A posted comment gives 1 because the second try is held back; a refusal
    // by the site gives 2, as the first request arrived and the second was accepted; a request
    // that did not leave gives 1, from the second try.
    std::size_t posts;                           // after the second try
    ItemState end;
  };
  const Row rows[] = {
      {"posted", First::kSite, std::nullopt, 1, ItemState::kAnswered},
      {"the connection closed before an answer", First::kSite, FakeSite::cut_off(), 1, ItemState::kUnknown},
      {"refused by the site", First::kSite, FakeSite::site_code(36703, "弹幕发送过于频繁"), 2, ItemState::kAnswered},
      {"no credential", First::kNoCredential, std::nullopt, 1, ItemState::kAnswered},
      {"the connection refused", First::kConnectionRefused, std::nullopt, 1, ItemState::kAnswered},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // The record is kept on disk under the video's id, and the rows share one video. Left in
    // place, the answered state of the first row would stop the posts of those after it.
    std::filesystem::remove(core::DATA_DIR() / WORK_ITEMS_FILE_NAME, ec);
    site.clear_requests();
    if (row.answer) site.script(FakeVideoActionSite::kPostPath, *row.answer);
    // Drops the credential held in memory, so the next call has to get it from the cookie file.
    // Otherwise removing the file for one row would have no effect.
    agent->bili.credential.reset();
    if (row.first == First::kNoCredential) std::filesystem::remove(core::COOKIE_FILE(), ec);
    {
      // Lives only in this block, so the first try meets the dead address and the second one,
      // after the block, the working site.
      std::optional<test::ScopedEnv> unreachable;
      if (row.first == First::kConnectionRefused) unreachable.emplace("MIRAWEN_HOST_MAP", dead_map);
      EXPECT_EQ(run(agent->maybe_send_danmaku(kBvid, kTitle)).ok, row.first == First::kSite && !row.answer) << output;
    }
    // Restored for each row, though only one removes the file, and before the second try, which
    // needs the credential to get through.
    test::write_file(core::COOKIE_FILE(), cookies);
    (void)run(agent->maybe_send_danmaku(kBvid, kTitle));
    EXPECT_EQ(site.count(FakeVideoActionSite::kPostPath), row.posts) << output;
    // The lost answer ends as unknown while the others end as answered. Unknown is a final state
    // here: it is what keeps the second try from sending a comment that may already be on the
    // site.
    EXPECT_EQ(WorkItems(core::DATA_DIR()).look(WorkItems::post_key("danmaku", kBvid)).state, row.end);
  }
}

TEST_F(DanmakuTest, TheEleventhLikeWaitsForTheNextDate) {
  set_live("danmaku", "like_prob", 1.0);
  approve("video_like", true);
  agent->daily_danmaku_likes = 10;
  // The count belongs to this date. With today's date, ten likes use up the limit and the next one
  // is refused without a request.
  agent->daily_danmaku_likes_date = utils::local_iso(clock->now()).substr(0, 10);
  EXPECT_FALSE(run(agent->maybe_like_danmaku(kBvid, two(), kCid)));
  EXPECT_EQ(site.count("/x/v2/dm/thumbup/add"), 0u);

  clock->advance(24 * 3600);
  EXPECT_TRUE(run(agent->maybe_like_danmaku(kBvid, two(), kCid))) << output;
  // The count restarts with the new date, so it is 1 and not 11. It also shows that one call likes
  // a single comment, although two were offered.
  EXPECT_EQ(agent->daily_danmaku_likes, 1);
  // Likes need no approval.
  EXPECT_EQ(site.count("/x/v2/dm/thumbup/add"), 1u);
  EXPECT_TRUE(proposals().empty());
}

}  // namespace
}  // namespace mirawen::brain::video_stage_test

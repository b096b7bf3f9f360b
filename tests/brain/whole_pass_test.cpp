// One whole pass of the agent's run over the fake site and the routed fake model: login from the
// stored cookie file, the feed video understood from its subtitles, decided, noted and acted on
// under the approvals, a new comment under the account's own video and a private message answered,
// then the session limit ends the run.
#include "brain/agent_brain.hpp"

#include "brain/comment_manager.hpp"
#include "brain/conversations.hpp"
#include "brain/private_messages.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "services/interest_engine.hpp"
#include "services/like_review.hpp"
#include "utils/lock.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/fake_site_comments.hpp"
#include "support/fake_site_messages.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/test_root.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::brain::whole_pass_test {
namespace {

namespace fs = std::filesystem;
using test::FakeMessageSite;
using test::FakeSite;

constexpr const char* kFeedPath = "/x/web-interface/wbi/index/top/feed/rcmd";
constexpr const char* kBvid = "BV1Pq4y1A7xZ";  // the candidate role's stock pick
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";
constexpr std::int64_t kAid = 880001;
constexpr std::int64_t kOwnAid = 301;
constexpr std::int64_t kFriend = 4242;
constexpr const char* kMarker = "（内容由AI生成并由AI回复）";

std::string subtitle_text() {
  std::string text;
  while (utils::cp_len(text) < 200) text += "线性代数矩阵乘法讲解";
  return text;
}

Json comment(std::int64_t rpid, std::int64_t mid, const std::string& text, std::int64_t ctime) {
  return {{"rpid", rpid},
          {"ctime", ctime},
          {"like", 10},
          {"member", {{"mid", mid}, {"uname", "观众" + std::to_string(mid)}}},
          {"content", {{"message", text}}},
          {"replies", nullptr}};
}

class WholePassTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    test::remove_test_tree(core::FROZEN_KNOWLEDGE_BASE_DIR());
    install_comment_manager_factory();
    install_private_message_manager_factory();
    site.set_direct_signature(true);

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    site.route("GET", kFeedPath, [](const httplib::Request&, httplib::Response& res) {
      const Json item{{"bvid", kBvid},      {"title", kTitle}, {"owner", {{"mid", 5}, {"name", "线代老师"}}},
                      {"id", kAid},         {"duration", 300}, {"pic", ""}};
      res.set_content(FakeSite::envelope(0, "0", {{"item", Json::array({item})}}), "application/json");
    });
    FakeSite::Video video;
    video.bvid = kBvid;
    video.aid = kAid;
    video.cid = 9901;
    video.title = kTitle;
    video.owner = "线代老师";
    video.desc = "矩阵乘法";
    video.duration = 300;
    video.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
    video.subtitle_files = {
        {"zh.json", Json{{"body", Json::array({Json{{"from", 0}, {"to", 2}, {"content", subtitle_text()}}})}}.dump()}};
    site.add_video(video);
    // A low weight keeps the engine's score (5.1) in its middle zone under any drawn threshold, so
    // the model judges the interest.
    ASSERT_TRUE(services::InterestEngine().add_interest("线性代数", "low"));

    // The feed video's comments (the decision answers the second) and the account's own upload
    // with a new comment.
    account.set_comments(kAid, Json::array({comment(1, 81, "前排", now - 600), comment(2, 82, "讲得真好", now - 500)}));
    account.set_videos(Json::array({{{"aid", kOwnAid}, {"bvid", "BV1aa411c7aa"}}}));
    account.set_comments(kOwnAid, Json::array({comment(31, 60, "这期讲得好清楚，下一期讲什么？", now - 60)}));
    messages.set_conversation(kFriend, "小友", FakeMessageSite::text_message(501, kFriend, "你好呀，最近在学什么？", now - 30));

    edit_config([](Json& cfg) {
      cfg["speed"]["no_human_delay"] = true;
      // Against the fixed weights of liking (0.3) and leaving (0.2) a comment: practically always a reply.
      cfg["interaction"]["prob_comment_others"] = 1e9;
    });
    set_live("danmaku", "read_prob", 0.0);
    model.clear_rules();
    for (const auto& role : test::stock_model_roles()) {
      model.add_rule(role.name, role.marker,
                     role.name == "decision"
                         ? Json{{"mode", "认真"},
                                {"thought", "讲解清楚"},
                                {"score", 9.0},
                                {"remember_up", false},
                                {"coin_intention", false},
                                {"fav_intention", true},
                                {"learning_topic", "线性代数"},
                                {"engagement_signal", {{"asks_for_support", false}, {"keyword_campaign", false}}},
                                {"replies", Json::array({Json{{"target_id", 2}, {"content", "矩阵乘法就是变换的复合"}}})}}
                               .dump()
                         : role.reply);
    }
  }

  // A pass takes the bot lock and leaves it to its caller; a later test must find it free.
  void TearDown() override {
    utils::_release_bot_lock();
    set_comment_manager_factory(nullptr);
    set_private_message_manager_factory(nullptr);
    BrainTest::TearDown();
  }

  std::vector<std::string> proposal_types() {
    std::vector<std::string> out;
    for (const auto& row : services::ActionReviewInbox(core::DATA_DIR()).list()) {
      out.push_back(row.value("action_type", std::string()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<std::string> one_pass() {
    auto agent = make_agent();
    agent->loop_settings.max_videos = 1;
    return run(agent->run());
  }

  void check_one_pass(bool private_review);

  test::FakeAccountComments account{site};
  FakeMessageSite messages{site};
  test::FakeVideoActionSite dm{site};
};

// One pass with the private-reply review switched as given.
void WholePassTest::check_one_pass(bool private_review) {
  edit_config([&](Json& cfg) { cfg["approval_review"]["action_types"]["private_reply"] = private_review; });

  EXPECT_EQ(one_pass(), std::optional<std::string>("stop")) << output;
  EXPECT_NE(output.find("登录已就绪 (UID: 7)"), std::string::npos) << output;

  bool note = false;
  for (const auto& f : fs::recursive_directory_iterator(core::FROZEN_KNOWLEDGE_BASE_DIR())) {
    note = note || f.path().filename().string().starts_with(std::string("[") + kBvid + "]");
  }
  EXPECT_TRUE(note) << output;

  // The video comment reply and the answer under the account's own video were posted.
  const auto posts = account.posts();
  const auto posted_under = [&](std::int64_t oid) {
    return std::any_of(posts.begin(), posts.end(), [&](const Json& p) { return p["oid"] == oid; });
  };
  EXPECT_TRUE(posted_under(kAid)) << output;
  EXPECT_TRUE(posted_under(kOwnAid)) << output;

  // Like and favourite wait for approval; the private reply went out or waits with them.
  const auto types = proposal_types();
  const auto proposed = [&](const char* type) { return std::find(types.begin(), types.end(), type) != types.end(); };
  EXPECT_TRUE(proposed("video_like") && proposed("favorite")) << output;
  EXPECT_FALSE(proposed("coin"));
  EXPECT_EQ(proposed("private_reply"), private_review);
  const auto sent = messages.sent();
  if (private_review) {
    EXPECT_TRUE(sent.empty());
  } else {
    ASSERT_EQ(sent.size(), 1u) << output;
    EXPECT_EQ(sent[0].receiver, kFriend);
    EXPECT_EQ(sent[0].text, std::string("哈哈我也喜欢这个up主") + kMarker);
  }

  const auto answered = model.answered_rules();
  for (const char* role : {"candidate", "interest", "subtitle_sufficiency", "subtitle_match", "decision", "summary",
                           "comment_reply", "message_plan", "message_reply"}) {
    EXPECT_NE(std::find(answered.begin(), answered.end(), role), answered.end()) << role << "\n" << output;
  }
}

TEST_F(WholePassTest, OnePassWithThePrivateReplySent) { check_one_pass(false); }

TEST_F(WholePassTest, OnePassWithThePrivateReplyProposed) { check_one_pass(true); }

}  // namespace
}  // namespace mirawen::brain::whole_pass_test

// The agent's uploader memory, the follow after repeated good impressions and a page inspection,
// the approval of follows, and favourite uploaders in config.json.

#include "brain/agent_brain.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "persona/user_memory.hpp"
#include "services/like_review.hpp"
#include "utils/store_kit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/fake_site_user.hpp"

#include <chrono>
#include <ctime>
#include <tuple>
#include <functional>
#include <string>

namespace mirawen::brain::uploaders_test {
namespace {

using test::BrainTest;
using test::FakeUserSite;

constexpr std::int64_t kUid = FakeUserSite::kUid;
// Counting requests to these two paths tells a look at an uploader's uploads apart from a real
// follow.
constexpr const char* kUploadsPath = "/x/space/wbi/arc/search";
constexpr const char* kModifyPath = "/x/relation/modify";

// Tries seeds from 1 upwards and returns the first whose fresh dice satisfy `fits`. The predicate
// must draw in the same order as the code under test, and it must be satisfiable, since the loop
// has no other end.
std::uint64_t seed_where(const std::function<bool(AgentDice&)>& fits) {
  for (std::uint64_t seed = 1;; ++seed) {
    AgentDice dice(seed);
    if (fits(dice)) return seed;
  }
}

class UploaderTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    users.uploads_refusals = 0;
    users.card_refusals = 0;
  }
  void TearDown() override {
    // Erased before the base tears down, so the switch written by follow_without_review does not
    // stay in config.json. Erasing is harmless for tests that never set it.
    edit_config([](Json& cfg) { cfg.erase("approval_review"); });
    BrainTest::TearDown();
  }

  void follow_without_review() {
    edit_config([](Json& cfg) { cfg["approval_review"]["enabled"] = false; });
  }

  // `views` impressions of `score` each.
  static void impressions(AgentBrain& agent, const std::string& name, int views, double score) {
    // The same uid is used for every name, and equal scores keep the average equal to `score`.
    for (int i = 0; i < views; ++i) agent.record_up_impression(name, kUid, score);
  }

  // An agent whose site client carries the account's cookies, as after login.
  std::unique_ptr<AgentBrain> logged_in_agent() {
    auto agent = make_agent();
    // The credential is loaded by hand because make_agent alone does not run a login.
    agent->bili.credential = agent->bili._load_credential();
    return agent;
  }

  bool follow(AgentBrain& agent, const std::string& name, double score) {
    // Runs the coroutine to its end and keeps only `ok`. A follow that was refused, not drawn or
    // merely proposed all come back as false, so tests look at the request count or the output to
    // tell them apart.
    return run(agent.maybe_follow_up(kUid, name, score)).ok;
  }

  // Registers on the base fixture's `site`, which is constructed before this member and destroyed
  // after it.
  FakeUserSite users{site};
};

TEST_F(UploaderTest, MemoryCountsImpressionsAndKeepsNamesInOrder) {
  auto agent = make_agent();
  // 乙 is remembered first and gets its uid only later. The expected order 乙, 甲, 丙 shows that
  // updating an entry does not move it.
  agent->remember_up("乙");
  // The first impression has uid 0 and the second 11: the entry ends with 11, and both count
  // towards the average, (8.0 + 7.0) / 2 = 7.5.
  agent->record_up_impression("甲", 0, 8.0);
  agent->record_up_impression("甲", 11, 7.0);
  agent->remember_up("乙", 12);
  agent->favorite_up("丙");
  const Json doc = Json::parse(test::read_file(core::MEMORY_FILE()));
  const Json& a = doc["known_ups"]["甲"];
  EXPECT_EQ(a["views"], 2);
  EXPECT_DOUBLE_EQ(a["total_score"].get<double>(), 15.0);
  EXPECT_DOUBLE_EQ(a["avg_score"].get<double>(), 7.5);
  EXPECT_EQ(a["uid"], 11);
  EXPECT_EQ(doc["known_ups"]["乙"]["uid"], 12);
  EXPECT_TRUE(doc["known_ups"]["乙"].contains("updated_at"));
  EXPECT_EQ(agent->get_known_up_names(), (std::vector<std::string>{"乙", "甲", "丙"}));
  EXPECT_TRUE(agent->is_favorite_up("丙"));
  EXPECT_FALSE(agent->is_favorite_up("甲"));
  // A name that was never remembered is answered with false.
  EXPECT_FALSE(agent->is_favorite_up("无名"));
  ASSERT_EQ(agent->get_favorite_ups().size(), 1u);
  EXPECT_EQ(agent->get_favorite_ups()[0]["name"], "丙");
}

TEST_F(UploaderTest, ScoresAndImpressionsDecideAFollow) {
  follow_without_review();
  // 8.0 with two impressions is short of impressions.
  auto agent = logged_in_agent();
  impressions(*agent, "甲", 2, 8.0);
  EXPECT_FALSE(follow(*agent, "甲", 8.0));
  EXPECT_EQ(site.count(kModifyPath), 0u);

  // 9.0 is exceptional: one impression and no draw, whatever the dice say.
  agent->dice.seed(seed_where([](AgentDice& d) { return d.random() > 0.9; }));
  impressions(*agent, "乙", 1, 9.0);
  EXPECT_TRUE(follow(*agent, "乙", 9.0)) << output;
  EXPECT_EQ(site.count(kModifyPath), 1u);
  const Json entry = Json::parse(test::read_file(core::MEMORY_FILE()))["known_ups"]["乙"];
  EXPECT_EQ(entry["followed"], true);
  EXPECT_EQ(entry["profile_inspection_count"], 1);
  EXPECT_EQ(agent->daily_follows, 1);
  EXPECT_EQ((*agent->session_events).back()["type"], "follow_up");

  // 7.5 has a chance of 0.12 with three impressions and 0.24 from six on (the impression factor
  // stops at 2): a draw between them follows only the uploader seen seven times.
  const auto seed = seed_where([](AgentDice& d) {
    const double r = d.random();
    return r >= 0.12 && r < 0.24;
  });
  for (const auto& [name, views, followed] : {std::tuple{"丙", 3, false}, std::tuple{"丁", 7, true}}) {
    // 91 minutes let the cool-down of the previous follow run out, leaving the draw as the only
    // thing that decides.
    clock->advance(91 * 60);
    impressions(*agent, name, views, 7.5);
    // Reseeded right before each follow, so that both uploaders meet the same first draw.
    agent->dice.seed(seed);
    EXPECT_EQ(follow(*agent, name, 7.5), followed) << name;
  }
  EXPECT_NE(output.find("(评分:7.5, 观看7次, 均分:7.5, 概率:0.240)"), std::string::npos) << output;
}

TEST_F(UploaderTest, AFourthFollowWaitsForTheNextDateAndAnEarlierFollowIsOnlyRecorded) {
  follow_without_review();
  auto agent = logged_in_agent();
  // 02:00 local time, so that the day's follows and their cool-downs stay within one date.
  std::tm early{};
  early.tm_year = 2026 - 1900;
  early.tm_mon = 2;
  early.tm_mday = 10;
  early.tm_hour = 2;
  early.tm_isdst = -1;
  // The clock is moved by the difference to the wanted time. tm_isdst = -1 above lets mktime work
  // out daylight saving itself.
  clock->advance(static_cast<double>(std::mktime(&early)) - clock->epoch_seconds());
  const std::string names[] = {"一", "二", "三", "四"};
  for (const auto& name : names) impressions(*agent, name, 1, 9.5);
  // The follows fall at 02:00, 03:31 and 05:02, and the fourth attempt at 06:33 is still on the
  // same date. Its cool-down is over by then, so only the daily limit of three can refuse it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(follow(*agent, names[i], 9.5)) << names[i];
    clock->advance(91 * 60);
  }
  EXPECT_FALSE(follow(*agent, names[3], 9.5));
  EXPECT_EQ(site.count(kModifyPath), 3u);
  // One day later the count starts afresh, which is why daily_follows is 1 and not 4.
  clock->advance(24 * 3600);
  EXPECT_TRUE(follow(*agent, names[3], 9.5));
  EXPECT_EQ(agent->daily_follows, 1);

  // Already followed on the site: recorded as followed, not counted, no cool-down started.
  users.already_following = true;
  impressions(*agent, "五", 1, 9.5);
  clock->advance(91 * 60);
  // Read after the clock has moved on, so a cool-down started by the next follow would show as a
  // different time.
  const TimePoint last = agent->last_follow_at;
  EXPECT_TRUE(follow(*agent, "五", 9.5));
  EXPECT_EQ(agent->daily_follows, 1);
  EXPECT_EQ(agent->last_follow_at, last);
  EXPECT_EQ(Json::parse(test::read_file(core::MEMORY_FILE()))["known_ups"]["五"]["followed"], true);
}

TEST_F(UploaderTest, ARecentInspectionIsReusedAndAnOlderOneRedone) {
  auto agent = make_agent();
  // An inspection aged 6 days and a minute is reused without a request; at 7 days and a minute the
  // uploads are fetched again.
  for (const auto& [days, requests] : {std::pair{6, 0u}, std::pair{7, 1u}}) {
    site.clear_requests();
    // The extra minute puts the age clearly past the whole day, so the result does not hang on how
    // equality is treated.
    const auto at = clock->now() - std::chrono::hours(24 * days) - std::chrono::minutes(1);
    (*agent->memory)["known_ups"]["甲"] =
        Json{{"uid", kUid}, {"profile_inspected_at", utils::local_iso(at)}, {"profile_samples", {{{"bvid", "BV1"}}}}};
    EXPECT_TRUE(run(agent->_inspect_up_before_follow(kUid, "甲"))) << days;
    EXPECT_EQ(site.count(kUploadsPath), requests) << days;
  }
  // This is the entry after the second round: the planted single sample has been replaced by the
  // three that were fetched.
  const Json& entry = (*agent->memory)["known_ups"]["甲"];
  EXPECT_EQ(entry["profile_samples"].size(), 3u) << "max_browse_videos 3";
  EXPECT_EQ(entry["profile_label"], "综合内容创作者");
  EXPECT_NE(output.find("[FOLLOW] 先查看 @甲 主页的 3 条投稿，再决定是否关注..."), std::string::npos) << output;
}

TEST(UploaderLabelTest, TermsMatchAnywhereInOrderAndTwoAtMost) {
  // The first row gets its label from the "ai" inside "detail". The second touches three subjects
  // but keeps two labels, with knowledge before games although the text names games first, so the
  // order is not that of the text. The last row matches nothing and gets the general label.
  const std::pair<const char*, const char*> rows[] = {
      {"detail of a sorting trick", "AI / 科技博主"},
      {"游戏实况 与 日常 还有 教程", "知识分享博主、游戏内容创作者"},
      {"翻唱一首 mv", "音乐分享博主"},
      {"随手拍", "综合内容创作者"},
  };
  for (const auto& [text, label] : rows) EXPECT_EQ(up_content_label(text), label) << text;
}

TEST_F(UploaderTest, WithFollowApprovalAQualifyingUploaderIsProposedOnce) {
  auto agent = make_agent();
  impressions(*agent, "甲", 1, 9.5);
  // Approval is on here, so each attempt reports false. Three attempts must still leave a single
  // pending proposal.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(follow(*agent, "甲", 9.5));
  EXPECT_EQ(site.count(kModifyPath), 0u);
  EXPECT_EQ(agent->daily_follows, 0);
  // A new inbox object over the data directory sees the proposal, so it was stored there and not
  // just held by the agent.
  const auto pending = services::ActionReviewInbox(core::DATA_DIR()).list("pending", "follow_up");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["payload"]["uid"], kUid);
  EXPECT_EQ(pending[0]["title"], "关注 UP 主 @甲");
  EXPECT_NE(output.find("关注 @甲 的建议已进入 AI 行为审核"), std::string::npos) << output;
}

TEST_F(UploaderTest, AFavouriteUploaderJoinsTheListWithoutUndoingAnotherWritersSettings) {
  // The agent has to exist before the file is changed; otherwise it would start from the new
  // settings and the test would show nothing.
  auto agent = make_agent();
  // The panel saves a setting after this process read its document.
  Json on_disk = Json::parse(test::read_file(core::CONFIG_FILE()));
  on_disk["interaction"]["prob_coin"] = 0.77;
  on_disk["up_follow"]["favorite_up_uid_list"] = Json::array({"5"});
  test::write_file(core::CONFIG_FILE(), on_disk.dump(4));

  agent->favorite_up("甲", 42);
  // The repeated call must not add 42 twice. The entry "5" written by the panel stays a string
  // beside the number 42.
  agent->favorite_up("甲", 42);
  const Json saved = Json::parse(test::read_file(core::CONFIG_FILE()));
  EXPECT_DOUBLE_EQ(saved["interaction"]["prob_coin"].get<double>(), 0.77);
  EXPECT_EQ(saved["up_follow"]["favorite_up_uid_list"], Json::array({"5", 42}));
  EXPECT_TRUE(agent->is_favorite_up("甲"));
  // Both values are taken out again so that they do not stay in the config file after this test.
  edit_config([](Json& cfg) {
    cfg["interaction"].erase("prob_coin");
    cfg["up_follow"].erase("favorite_up_uid_list");
  });
}

TEST_F(UploaderTest, BrowsingAnUploaderGivesOneOfTheirUploadsAndRestartsTheCoolDown) {
  auto agent = make_agent();
  const auto target = run(agent->maybe_browse_up_videos(kUid, "测试UP主"));
  // ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(target) << output;
  EXPECT_EQ((*target)["_source"], "up_browse");
  EXPECT_EQ((*target)["_is_favorite_up"], false);
  EXPECT_EQ((*target)["owner"]["mid"], kUid);
  EXPECT_EQ((*target)["bvid"].get<std::string>().rfind("BV1xx411c7m", 0), 0u);
  EXPECT_EQ(agent->last_up_browse_at, clock->now());

  // A remembered uploader without an id is found through the profile of the uploader.
  agent->remember_up("乙");
  agent->user_profile_mgr->update_profile("up::乙", Json{{"uid", kUid}});
  // The first draw is below 0.06, so the refusal that follows comes from the cool-down and not
  // from an unlucky draw.
  agent->dice.seed(seed_where([](AgentDice& d) { return d.random() < 0.06; }));
  EXPECT_FALSE(run(agent->maybe_browse_up_videos())) << "still cooling down";
  clock->advance(90 * 60);
  EXPECT_TRUE(run(agent->maybe_browse_up_videos())) << output;
  EXPECT_NE(output.find("📺 浏览 UP主 @乙 (UID:2233) 的主页视频..."), std::string::npos) << output;
}

}  // namespace
}  // namespace mirawen::brain::uploaders_test

// Where a pass's target comes from: the candidate review of a feed batch, the feed batches with
// their background prefetch, the revisit, the profile recommendation, and the target record.

#include "brain/agent_brain.hpp"

#include "core/user_data.hpp"
#include "persona/psycho_profile.hpp"
#include "persona/recommendation_engine.hpp"
#include "services/interest_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/fake_site_homepage.hpp"
#include "support/fake_site_user.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace mirawen::brain::target_choice_test {
namespace {

using test::BrainTest;
using test::FakeSite;

// The route, the scripted slow answer and the request count must all use this same path.
constexpr const char* kFeedPath = "/x/web-interface/wbi/index/top/feed/rcmd";

// The numeric id is given under "id" and there is no "aid", the shape target_record must cope with
// for feed items.
Json feed_item(const std::string& bvid, const std::string& title, const std::string& up = "讲师") {
  return {{"bvid", bvid}, {"title", title}, {"owner", {{"mid", 5}, {"name", up}}}, {"id", 77}, {"duration", 300}};
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character further on, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The first seed whose draws satisfy `fits`, so a test can name the chances it needs.
std::uint64_t seed_where(const std::function<bool(AgentDice&)>& fits) {
  // There is no upper bound, so a condition that no seed can meet would loop forever. Each seed
  // gets new dice, so fits sees the draws from the first one, in the order it asks for them. The
  // agent must be seeded just before the step under test, or its draws will be shifted.
  for (std::uint64_t seed = 1;; ++seed) {
    AgentDice dice(seed);
    if (fits(dice)) return seed;
  }
}

// The feed answer is taken from a member at request time, so a test can change the feed between
// passes with set_feed. The route then serves the new list while the agent keeps its state, such
// as videos_processed and a waiting batch.
class TargetTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    site.route("GET", kFeedPath, [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on the server's thread while the test may be replacing the feed, so both
      // sides take the mutex.
      std::lock_guard lock(feed_mutex);
      res.set_content(FakeSite::envelope(0, "0", {{"item", feed}}), "application/json");
    });
  }

  void TearDown() override {
    // A test may have switched the browse mode to direct. The key is removed before the base tears
    // down, so that the choice does not reach a later test.
    edit_config([](Json& cfg) { cfg["video"].erase("browse_mode"); });
    BrainTest::TearDown();
  }

  void set_feed(Json items) {
    std::lock_guard lock(feed_mutex);
    feed = std::move(items);
  }

  // The fatal assertion requires a void function and leaves just this helper, so the test itself
  // goes on after a failure here.
  static void add_interest(const std::string& keyword) { ASSERT_TRUE(services::InterestEngine().add_interest(keyword)); }

  std::vector<test::ModelRequest> candidate_requests() const {
    std::vector<test::ModelRequest> out;
    for (const auto& r : model.model_requests()) {
      // Recognises the candidate review by a sentence of its prompt, so other model requests do
      // not count.
      if (r.messages().dump().find("从候选视频中选择最符合兴趣的一条") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  void prefetch(AgentBrain& agent) {
    // The wrapper turns a coroutine without a result into one that run can return a value from.
    // The lambda holds agent by reference and lives until the end of this statement, which is
    // after run has finished.
    run([&]() -> awaitable<bool> {
      co_await agent._prefetch_recommendations();
      co_return true;
    }());
  }

  std::mutex feed_mutex;
  Json feed = Json::array();
};

// ---- the candidate review -----------------------------------------------------------------------

TEST_F(TargetTest, RepeatedItemsMakeAPoolOfOneAndNoInterestsPickAtRandomWithoutTheModel) {
  auto agent = make_agent();
  Json batch = Json::array();
  // The four entries carry the same id with blanks around it and count as one. The entry with an
  // empty id and the one that is not an object, added below, must drop out without an error.
  for (int i = 0; i < 4; ++i) batch.push_back(feed_item(" BV1Pq4y1A7xZ ", "同一个视频"));
  batch.push_back(feed_item("", "没有号"));
  batch.push_back("不是视频");
  const auto chosen = run(select_candidate_video(*agent, batch));
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["title"], "同一个视频");
  EXPECT_NE(output.find("候选筛选：推荐流仅返回 1 条不重复视频（目标 20 条）"), std::string::npos) << output;
  EXPECT_NE(output.find("无兴趣偏好，随机选择："), std::string::npos) << output;
  EXPECT_TRUE(model.model_requests().empty());
}

TEST_F(TargetTest, TheModelChoosesAmongTheMatchesAndAnUnusableReplyFallsBackToALocalChoice) {
  add_interest("线性代数");
  // Two titles contain the interest and the first does not, so an answer naming the cat video is a
  // valid id outside the pool.
  const Json batch = Json::array({feed_item("BV1Ze4y1B8aR", "猫咪日常"), feed_item("BV1Pq4y1A7xZ", "线性代数 第一讲"),
                                  feed_item("BV1Kx411c7nM", "线性代数 第二讲")});
  struct Row {
    const char* name;
    std::optional<std::string> reply;  // nullopt: the stock reply (the first matched id)
    const char* log;
    const char* absent;
  } rows[] = {
      {"the model's choice", std::nullopt, "AI 选择：BV1Pq4y1A7xZ《线性代数 第一讲》", "本地兴趣匹配选择"},
      {"lower-case prefix is no id", "bv1Kx411c7nM", "本地兴趣匹配选择：", "AI 返回的"},
      {"an id outside the matches", "BV1Ze4y1B8aR", "AI 返回的 BV1Ze4y1B8aR 不在候选池，改用本地筛选", "AI 选择"},
  };
  for (const auto& row : rows) {
    // The count of one request below is meant for each row, so the requests of the row before have
    // to go.
    model.clear_requests();
    if (row.reply) model.reply_text(*row.reply);
    auto agent = make_agent();
    const auto chosen = run(select_candidate_video(*agent, batch));
    ASSERT_TRUE(chosen) << row.name;
    // A local choice may fall on either lecture, so the check asks for the interest in the title
    // and not for one id.
    EXPECT_NE((*chosen)["title"].get<std::string>().find("线性代数"), std::string::npos) << row.name;
    EXPECT_NE(output.find(row.log), std::string::npos) << row.name << "\n" << output;
    EXPECT_EQ(output.find(row.absent), std::string::npos) << row.name << "\n" << output;
    const auto asked = model.model_requests();
    ASSERT_EQ(asked.size(), 1u) << row.name;
    EXPECT_EQ(asked[0].max_tokens(), 30);
    EXPECT_DOUBLE_EQ(asked[0].temperature(), 0.1);
    const std::string user = asked[0].last_user_text();
    // The model gets one line per match, as id, title and uploader, in the order of the batch.
    EXPECT_NE(user.find("兴趣：线性代数\n候选：\nBV1Pq4y1A7xZ | 线性代数 第一讲 | 讲师\nBV1Kx411c7nM"), std::string::npos) << user;
    EXPECT_EQ(user.find("猫咪"), std::string::npos) << "only matched members go to the model";
  }
}

TEST_F(TargetTest, WithoutAMatchThePassEndsUncountedAndWithoutAWait) {
  add_interest("量子力学");
  set_feed(Json::array({feed_item("BV1Ze4y1B8aR", "猫咪日常"), feed_item("BV1Pq4y1A7xZ", "做饭")}));
  auto agent = make_agent();
  EXPECT_FALSE(run(agent->choose_target(std::nullopt)));
  // The difference from an empty feed matters to the caller: a batch without a match neither
  // counts a video nor waits, while an empty one waits 3 seconds.
  EXPECT_EQ(agent->videos_processed, 0);
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_NE(output.find("候选池没有命中当前兴趣，跳过本轮推荐流，不随机选择无关视频"), std::string::npos) << output;
  EXPECT_TRUE(candidate_requests().empty());
}

TEST_F(TargetTest, FeedOutcomesOfAPass) {
  edit_config([](Json& cfg) { cfg["video"]["browse_mode"] = "direct"; });
  // An item without a BV id was still taken up.
  set_feed(Json::array({Json{{"bvid", ""}, {"title", "无号"}}}));
  auto agent = make_agent();
  EXPECT_FALSE(run(agent->choose_target(std::nullopt)));
  // The count goes up although no target comes back. The later checks build on it: 1 here, 2 after
  // the direct choice, and still 2 after the empty feed.
  EXPECT_EQ(agent->videos_processed, 1);
  EXPECT_NE(output.find("推荐流元素缺少bvid，跳过"), std::string::npos) << output;

  // Direct mode takes a random item, native and counted, without asking the model.
  set_feed(Json::array({feed_item("BV1Pq4y1A7xZ", "随便看看")}));
  const auto target = run(agent->choose_target(std::nullopt));
  ASSERT_TRUE(target);
  EXPECT_EQ((*target)["_source"], "native");
  EXPECT_EQ(agent->videos_processed, 2);
  EXPECT_NE(output.find("锁定目标:《随便看看》- @讲师"), std::string::npos) << output;
  EXPECT_TRUE(model.model_requests().empty());

  // An empty feed costs the 3 s wait and ends the pass.
  set_feed(Json::array());
  EXPECT_FALSE(run(agent->choose_target(std::nullopt)));
  EXPECT_EQ(agent->videos_processed, 2);
  // The list holds all waits since the start of the test, so the single 3.0 also shows that the
  // two passes before did not wait.
  EXPECT_EQ(clock->sleeps(), std::vector<double>{3.0});
  EXPECT_EQ(BrainRuntimeMixin::read_runtime_state()["activity"]["label"], "等待推荐流");
}

// ---- the feed batches ---------------------------------------------------------------------------

TEST_F(TargetTest, ATakeDuringARunningPrefetchWaitsForTheWholeBatch) {
  set_feed(Json::array({feed_item("BV1Pq4y1A7xZ", "一"), feed_item("BV1Kx411c7nM", "二")}));
  test::ScriptedAnswer slow;
  slow.body = FakeSite::envelope(0, "0", {{"item", feed}});
  // The delay keeps the prefetch busy long enough for the take to arrive while it is still
  // running.
  slow.delay = std::chrono::milliseconds(300);
  site.script(kFeedPath, slow);
  auto agent = make_agent();
  const Json taken = run([&]() -> awaitable<Json> {
    const auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, agent->_prefetch_recommendations(), boost::asio::detached);
    // The spawned prefetch does not run until this coroutine gives way. Without this step the take
    // could reach the lock first and fetch a batch of its own.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);  // the prefetch takes the lock first
    co_return co_await agent->_get_cached_recommendations();
  }());
  ASSERT_EQ(taken.size(), 2u);
  for (const auto& item : taken) EXPECT_EQ(item["_source"], "native");
  EXPECT_EQ(site.count(kFeedPath), 1u) << "the take used the prefetched batch";
  EXPECT_NE(output.find("📡 [预取命中] 使用后台预加载的推荐流"), std::string::npos) << output;
  // Taking the batch empties the slot, so the same batch is not handed out twice.
  EXPECT_FALSE(agent->_prefetched_recs);

  // An empty prefetch keeps the batch already waiting.
  prefetch(*agent);
  set_feed(Json::array());
  prefetch(*agent);
  ASSERT_TRUE(agent->_prefetched_recs);
  EXPECT_EQ(agent->_prefetched_recs->size(), 2u);
}

TEST_F(TargetTest, TheLinkOffSaysSoAndItsOperationsReturnAtOnce) {
  auto agent = make_agent();
  // This call does not go through the fixture's run, so its output is captured by hand and put
  // where the other checks look.
  testing::internal::CaptureStdout();
  test::run_coroutine(agent->_init_fw_bridge());
  output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("[FW] 未启用，使用原有推荐流"), std::string::npos) << output;
  EXPECT_FALSE(agent->fw_live());
  // With the link off, the feedback reports false and the profile text is empty, so callers can
  // use both results without asking first.
  EXPECT_FALSE(run(agent->_feedback_to_fw(Json(12), 9.0)));
  EXPECT_EQ(run(agent->_inject_fw_profile_to_prompt()), "");
}

// ---- revisits and the profile recommendation ----------------------------------------------------

TEST_F(TargetTest, ARevisitTakesTheSiteInformationAndBrowsesItsUploaderEvenWithoutAnId) {
  FakeSite::Video video;
  video.bvid = "BV1Ab4y1C7dE";
  video.aid = 880;
  video.cid = 881;
  video.title = "矩阵的秩";
  video.owner = "讲师";
  site.add_video(video);
  test::FakeUserSite users(site);
  auto agent = make_agent();
  (*agent->history_videos)["videos"].push_back(Json{{"bvid", "BV1Ab4y1C7dE"}, {"title", "旧标题"}, {"up", "讲师"},
                                                    {"aid", 0}, {"action", "like"}, {"score", 9.0},
                                                    {"revisit_count", 0}, {"last_revisit", nullptr}});
  // The revisit depends on the first draw being below 0.25, so a seed that gives such a draw makes
  // it certain.
  agent->dice.seed(seed_where([](AgentDice& d) { return d.random() < 0.25; }));
  const auto revisit = run(agent->_try_revisit());
  ASSERT_TRUE(revisit) << output;
  EXPECT_EQ((*revisit)["title"], "矩阵的秩");
  EXPECT_EQ((*revisit)["aid"], 880);
  EXPECT_EQ((*revisit)["owner"]["mid"], 1);
  // The earlier action travels with the target under its own key, and the visit is counted in the
  // history, from 0 to 1.
  EXPECT_EQ((*revisit)["_original_action"], "like");
  EXPECT_EQ((*agent->history_videos)["videos"][0]["revisit_count"], 1);

  // The uploader browse follows with the uploader forced; without an id it is an ordinary browse,
  // here of the one favourite.
  const auto target = run(agent->choose_target(revisit));
  EXPECT_EQ(target, revisit);
  EXPECT_NE(output.find("📺 浏览 UP主 @讲师 (UID:1) 的主页视频..."), std::string::npos) << output;

  agent->favorite_up("测试UP主", test::FakeUserSite::kUid);
  // With an empty owner there is no uploader id to force, so the browse has to choose one itself,
  // and the single favourite is the one it can take.
  Json anonymous = *revisit;
  anonymous["owner"] = Json::object();
  agent->dice.seed(seed_where([](AgentDice& d) { return d.random() < 0.25; }));
  // The browse above was moments ago, so the last time is set back to keep it from holding up this
  // one.
  agent->last_up_browse_at = kEarliestTime;
  run(agent->choose_target(anonymous));
  EXPECT_NE(output.find("[STAR]喜爱 浏览 UP主 @测试UP主 (UID:2233) 的主页视频..."), std::string::npos) << output;
  EXPECT_EQ(agent->videos_processed, 2);
}

TEST_F(TargetTest, RecommendationModesTurnAfterTheLastOne) {
  test::FakeFeedSite feeds(site);  // its search answers one hit, marked as seen below
  auto agent = make_agent();
  // The profile must be set before the engine is made, since the engine's constructor dereferences
  // it.
  agent->psycho_profile = std::make_shared<persona::PsychoProfile>();
  // Gives the same search phrase whatever it is asked, in the form of a chat completion, so the
  // log lines differ by mode alone.
  auto caller = [](Json, double, int, std::optional<std::string>) -> awaitable<Json> {
    co_return Json{{"choices", {{{"message", {{"content", "查询词"}}}}}}};
  };
  agent->recommend_engine = std::make_shared<persona::RecommendationEngine>(*agent->psycho_profile, caller);
  // The search's one hit is already known, so the first mode yields nothing new and the engine has
  // to go on to the next.
  agent->recommend_engine->_seen_bvids.insert("BV1se411c7m0");
  agent->_psycho_profile_analysis_count = 11;
  // The browse draw misses, the recommendation draw hits.
  const auto seed = seed_where([](AgentDice& d) { return d.random() >= 0.06 && d.random() < 0.08; });
  auto tried = [](const std::string& mode) { return persona::get_mode_label(mode) + ": 搜索「查询词」"; };
  // The modes tried are the two that follow the last one: after trend come surprise and explore,
  // after surprise come explore and anticocoon.
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"trend", {"surprise", "explore"}},
      {"surprise", {"explore", "anticocoon"}},
  };
  for (const auto& [last, expected] : rows) {
    agent->_last_recommend_mode = last;
    // The earlier pass used up draws, so the dice start again for each row.
    agent->dice.seed(seed);
    run(agent->choose_target(std::nullopt));
    const auto first = output.find(tried(expected[0]));
    const auto second = output.find(tried(expected[1]));
    ASSERT_NE(first, std::string::npos) << last << "\n" << output;
    ASSERT_NE(second, std::string::npos) << last << "\n" << output;
    EXPECT_LT(first, second) << last;
    // Exactly two searches: after the second mode also finds nothing new, the pass does not go on
    // to a third.
    EXPECT_EQ(count_of(output, ": 搜索「"), 2u) << last;
  }
}

// ---- the target record --------------------------------------------------------------------------

TEST(TargetRecordTest, FieldsFollowTheirRules) {
  const std::string long_desc(600, 'd');
  // The rows show which field wins. "3:07" is 3 * 60 + 7 = 187, while "1:02:03" is read as 1 * 60
  // + 2 = 62 because the third part is ignored. A feed item takes "id" before "aid" and so gets 3;
  // a recommendation does the reverse and gets 4, and its author and mid win over the owner. An
  // owner that is plain text gives no name.
  const struct Row {
    const char* name;
    Json target;
    std::int64_t duration;
    std::string up;
    std::int64_t uid;
    std::int64_t aid;
    std::string label;
  } rows[] = {
      {"feed item m:s", {{"bvid", "BV1"}, {"duration", "3:07"}, {"owner", {{"name", "甲"}, {"mid", 9}}}, {"aid", 4}},
       187, "甲", 9, 4, "AI 候选筛选"},
      {"only the first two fields", {{"duration", "1:02:03"}, {"id", 3}, {"aid", 4}}, 62, "未知", 0, 3, "AI 候选筛选"},
      {"plain text", {{"duration", "45"}, {"owner", "乙"}, {"_source", "up_browse"}}, 45, "未知", 0, 0, "关注 UP"},
      {"unreadable", {{"duration", "abc"}, {"_is_revisit", true}}, 0, "未知", 0, 0, "复习回顾"},
      {"recommendation", {{"duration", 125}, {"_rec_mode", "explore"}, {"author", "丙"}, {"mid", 8},
                          {"owner", {{"name", "甲"}, {"mid", 9}}}, {"id", 3}, {"aid", 4}},
       125, "丙", 8, 4, "AI 主动推荐"},
  };
  for (const auto& row : rows) {
    const TargetRecord r = target_record(row.target);
    EXPECT_EQ(r.duration, row.duration) << row.name;
    EXPECT_EQ(r.up_name, row.up) << row.name;
    EXPECT_EQ(r.up_uid, row.uid) << row.name;
    EXPECT_EQ(r.aid, row.aid) << row.name;
    EXPECT_EQ(r.source_label, row.label) << row.name;
  }
  const TargetRecord r = target_record(
      {{"bvid", "BV9"}, {"desc", "  " + long_desc}, {"tag", " a, ,b "}, {"tname", "知识"}, {"stat", {{"view", 12}}}});
  // The blanks go before the cut to 500. Cut first, the two leading blanks would use up two places
  // and leave 498 letters.
  EXPECT_EQ(r.description, std::string(500, 'd'));
  // The tags are split at commas and trimmed, and the blank one between a and b is dropped.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.category, "知识");
  EXPECT_EQ(r.views, 12);
  EXPECT_EQ(r.title, "无标题");
  EXPECT_EQ(r.link, "https://www.bilibili.com/video/BV9");
}

TEST_F(TargetTest, AMissingNumericIdIsTakenFromTheSiteOrTheCommentStepsAreSkipped) {
  FakeSite::Video video;
  video.bvid = "BV1Ab4y1C7dE";
  video.aid = 880;
  video.cid = 881;
  video.title = "搜索结果";
  site.add_video(video);
  auto agent = make_agent();
  // An id of 0 counts as missing, so the number is looked up on the site by the BV id and written
  // into the record.
  TargetRecord found = target_record({{"bvid", "BV1Ab4y1C7dE"}, {"id", 0}});
  EXPECT_TRUE(run(agent->ensure_target_aid(found)));
  EXPECT_EQ(found.aid, 880);
  // The site does not know this video. The call reports false and leaves 0 in the record, which
  // tells the caller that there is no comment area to work with.
  TargetRecord unknown = target_record({{"bvid", "BV1zz4y1C7zz"}});
  EXPECT_FALSE(run(agent->ensure_target_aid(unknown)));
  EXPECT_EQ(unknown.aid, 0);
}

}  // namespace
}  // namespace mirawen::brain::target_choice_test

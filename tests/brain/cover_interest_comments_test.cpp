// Cover vision, the interest judgement and the hot comments with their picture notes.

#include "brain/agent_brain.hpp"

#include "core/user_data.hpp"
#include "services/interest_engine.hpp"
#include "utils/storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"

#include <string>
#include <vector>

namespace mirawen::brain {
namespace {

using test::BrainTest;

// An https address on one of the site's image hosts; the cover tests expect it to reach the model
// unchanged, as a plain address and not as a data URL.
constexpr const char* kCover = "https://i0.hdslb.com/bfs/archive/cover.jpg";
constexpr const char* kPictureSystem = "你是评论图片分析助手";

// Counts the recorded model requests whose first message contains the marker. The content is
// dumped to JSON text before the search, so a plain string and a list of parts are both covered.
// Dumping escapes quotes and line breaks, so a marker has to be free of them to be found.
std::size_t requests_with_system(const test::FakeModel& model, const std::string& marker) {
  std::size_t n = 0;
  for (const auto& r : model.model_requests()) {
    const auto messages = r.messages();
    if (!messages.empty() && messages[0].value("content", Json("")).dump().find(marker) != std::string::npos) ++n;
  }
  return n;
}

class CoverTest : public BrainTest {};

// With the fixture's settings untouched, the refusal comes back as an ordinary pair of description
// and score 0.0, and no request is made.
TEST_F(CoverTest, DefaultsSendNoImage) {
  auto agent = make_agent();
  EXPECT_EQ(run(agent->analyze_vision(kCover)), std::pair(std::string("全局不识图"), 0.0));
  EXPECT_TRUE(model.model_requests().empty());
}

TEST_F(CoverTest, ReadsTheScoreMark) {
  set_live("vision", "multimodal_enabled", true);
  struct Row {
    const char* reply;
    std::string description;
    double score;
  };
  // Only the first reply holds a readable score, and its description is the text before the mark.
  // In the others the score is 5.0 and the description is the first 15 characters of the whole
  // reply: seven characters, a blank and "Score:1" make 15, so the second 1 of "Score:11" is cut
  // off.
  const Row rows[] = {
      {"构图清楚 Score:8.5", "构图清楚", 8.5},
      {"标题党嫌疑很重 Score:11", "标题党嫌疑很重 Score:1", 5.0},  // no score: not clamped, the neutral 5.0
      {"还行吧 Score: very high indeed", "还行吧 Score: very", 5.0},
      {"这个封面颜色鲜艳而且信息非常清楚明白", "这个封面颜色鲜艳而且信息非常清", 5.0},
  };
  auto agent = make_agent();
  for (const auto& row : rows) {
    model.reply_text(row.reply);
    EXPECT_EQ(run(agent->analyze_vision(kCover)), std::pair(row.description, row.score)) << row.reply;
  }
  const auto asked = model.model_requests().back();
  EXPECT_EQ(asked.model(), kVisionModel);
  EXPECT_EQ(asked.messages().at(1).at("content").at(1).at("image_url").at("url"), kCover);

  // From here on the call is answered without the model, each time for a different reason. The
  // cover switch is turned back on before the degraded period is set, otherwise the switch would
  // still be the reason given.
  EXPECT_EQ(run(agent->analyze_vision("")), std::pair(std::string("无封面"), 0.0));
  set_live("vision", "cover_enabled", false);
  EXPECT_EQ(run(agent->analyze_vision(kCover)), std::pair(std::string("封面分析已关闭"), 0.0));
  set_live("vision", "cover_enabled", true);
  agent->_ai_degraded_until = clock->epoch_seconds() + 60;
  EXPECT_EQ(run(agent->analyze_vision(kCover)), std::pair(std::string("AI降级,跳过"), 0.0));
  // One request for each of the four rows above; the three refusals after them added none.
  EXPECT_EQ(model.model_requests().size(), 4u);
}

class InterestTest : public BrainTest {
 protected:
  // The base set-up runs first, then the settings file is written, and the engine is reset last,
  // so that the next judgement works from this file and not from keywords of an earlier test.
  void SetUp() override {
    BrainTest::SetUp();
    // One interest and one exclusion word; no random exploration, no scoring: a video without a
    // keyword is left to the model.
    utils::atomic_write_file(core::DATA_DIR() / "interest_engine.json",
                             Json{{"interests", {{{"keyword", "线性代数"}, {"weight", "high"}}}},
                                  {"negative_keywords", {"广告"}},
                                  {"settings", {{"serendipity_rate", 0}, {"scoring", {{"enabled", false}}}}}}
                                 .dump(2));
    services::reset_engine();
  }
  // Reverse order of the set-up: the engine goes before the fixture does, so these two keywords do
  // not leak into the next test.
  void TearDown() override {
    services::reset_engine();
    BrainTest::TearDown();
  }
};

// Both titles contain a configured word, one excluded and one of interest, so both verdicts are
// reached with no model request. An exclusion names its word in the reason and leaves the matched
// list empty.
TEST_F(InterestTest, TheEngineDecidesFirst) {
  auto agent = make_agent();
  const InterestVerdict blocked = run(agent->judge_interest_with_ai("某品牌广告合集", "商家", "", 5.0));
  EXPECT_FALSE(blocked.interested);
  EXPECT_TRUE(blocked.matched.empty());
  EXPECT_EQ(blocked.reason, "命中排除词: 广告");
  const InterestVerdict passed = run(agent->judge_interest_with_ai("线性代数入门", "老师", "", 5.0));
  EXPECT_TRUE(passed.interested);
  EXPECT_EQ(passed.matched, std::vector<std::string>{"线性代数"});
  EXPECT_TRUE(model.model_requests().empty());
}

TEST_F(InterestTest, UndecidedVideosAskTheModel) {
  auto agent = make_agent();
  // The reply is prose followed by a Python-style map. The single text under 'matched' has to
  // become a list of one, and the None reason has to give way to the default wording.
  model.reply_text("结论：{'interested': True, 'matched': '数学', 'reason': None}");
  const InterestVerdict v = run(agent->judge_interest_with_ai("周末随便聊聊", "路人", "明亮", 6.5, "闲聊", "生活"));
  EXPECT_TRUE(v.interested);
  EXPECT_EQ(v.matched, std::vector<std::string>{"数学"});
  EXPECT_EQ(v.reason, "AI综合判断");
  const auto asked = model.model_requests().at(0);
  EXPECT_EQ(asked.messages().at(0).at("content"), "你是B站视频兴趣筛选器，只输出合法JSON。");
  EXPECT_NE(asked.last_user_text().find("封面印象分: 6.5"), std::string::npos);

  // A failed model call falls back to the engine's keywords: none matched.
  agent->_ai_degraded_until = clock->epoch_seconds() + 60;
  const InterestVerdict fallback = run(agent->judge_interest_with_ai("周末随便聊聊", "路人", "", 5.0));
  EXPECT_FALSE(fallback.interested);
  EXPECT_EQ(fallback.reason, "关键词未匹配");
}

class CommentContextTest : public BrainTest {
 protected:
  static constexpr std::int64_t kAid = 5301;

  void SetUp() override {
    BrainTest::SetUp();
    // A foreign host mapped to the fake too, so a fetch from it would show in the record.
    hosts.reset();
    // The old mapping is released before this call. A plain assignment would build the new mapping
    // first and destroy the old one afterwards.
    hosts = site.map_hosts({"evil.example.com"});
    Json five = Json::array();
    for (int i = 1; i <= 5; ++i) five.push_back({{"img_src", "https://i0.hdslb.com/bfs/new_dyn/p" + std::to_string(i) + ".jpg"}});
    // Each comment covers one case: 11 has more pictures than are described, 12 has a picture on a
    // foreign host, 13 has no user id and 14 has no user name. Comment 14 is missing from the
    // expected results, while 13 stays without its "user_id" member.
    Json replies = Json::array(
        {{{"rpid", 11}, {"member", {{"uname", "甲"}, {"mid", 101}}}, {"content", {{"message", "看图"}, {"pictures", five}}}},
         {{"rpid", 12},
          {"member", {{"uname", "乙"}, {"mid", 102}}},
          {"content", {{"message", "外链图"}, {"pictures", {{{"img_src", "https://evil.example.com/bfs/x.jpg"}}}}}}},
         {{"rpid", 13}, {"member", {{"uname", "丙"}}}, {"content", {{"message", "没有图"}}}},
         {{"rpid", 14}, {"member", {{"mid", 104}}}, {"content", {{"message", "没有名字"}}}}});
    site.json_route("GET", "/x/v2/reply", {{"replies", replies}});
    // The content type carries a parameter on purpose: the data URL sent to the model must hold
    // the bare "image/jpeg".
    site.bytes_route(R"(/bfs/new_dyn/.*)", "\xff\xd8\xff\xe0 picture bytes", "image/jpeg; charset=binary");
    site.bytes_route(R"(/bfs/x\.jpg)", "\xff\xd8\xff\xe0 foreign bytes", "image/jpeg");
    // One byte over the limit, with and without a declared length.
    site.bytes_route(R"(/bfs/big/declared.*)", std::string(kMaxCommentImageBytes + 1, 'x'), "image/png");
    site.bytes_route(R"(/bfs/big/chunked.*)", std::string(kMaxCommentImageBytes + 1, 'x'), "image/png", true);
  }

  // Matches on the path alone, whatever the host, so a fetch from the foreign host would be
  // counted as well.
  std::size_t picture_fetches(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : site.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

TEST_F(CommentContextTest, PicturesAreDescribedOnlyFromTheSiteImageHosts) {
  set_live("vision", "multimodal_enabled", true);
  auto agent = make_agent();
  auto [text, list] = run(agent->_get_comments_context(kAid));
  const std::string notes = "[附图描述: [图1]一张猫的表情包; [图2]一张猫的表情包; [图3]一张猫的表情包]";
  EXPECT_EQ(text, "【热门评论】:\nID:11 User:甲 Msg:看图 " + notes +
                      "\nID:12 User:乙 Msg:外链图\nID:13 User:丙 Msg:没有图\n");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Json{{"id", 11}, {"user", "甲"}, {"user_id", 101}, {"content", "看图"}, {"pic_info", notes}}));
  EXPECT_EQ(list[1]["pic_info"], "");
  EXPECT_FALSE(list[2].contains("user_id"));
  // Three of the five pictures, none from the foreign host.
  EXPECT_EQ(requests_with_system(model, kPictureSystem), 3u);
  EXPECT_EQ(picture_fetches("/bfs/new_dyn/"), 3u);
  EXPECT_EQ(picture_fetches("/bfs/x.jpg"), 0u);
  const auto asked = model.model_requests().at(0);
  const std::string data_url = asked.messages().at(1).at("content").at(1).at("image_url").at("url");
  EXPECT_TRUE(data_url.starts_with("data:image/jpeg;base64,")) << data_url;
}

// Multimodal input stays off here, so the comments come back as text without notes. The prefix
// "/bfs/" covers every picture route of the set-up.
TEST_F(CommentContextTest, WithoutImageInputNoPictureIsFetched) {
  auto agent = make_agent();
  auto [text, list] = run(agent->_get_comments_context(kAid));
  EXPECT_EQ(text, "【热门评论】:\nID:11 User:甲 Msg:看图\nID:12 User:乙 Msg:外链图\nID:13 User:丙 Msg:没有图\n");
  EXPECT_EQ(picture_fetches("/bfs/"), 0u);
  EXPECT_TRUE(model.model_requests().empty());
}

// The downloader is called directly, so the vision switches play no part. The count at the end is
// two names, times two addresses, times two tries, which makes 8. The resized address only adds a
// suffix to the name, so the same route patterns serve it.
TEST_F(CommentContextTest, PicturesOverSixMegabytesAreRefused) {
  auto agent = make_agent();
  for (const std::string name : {"declared.png", "chunked.png"}) {
    try {
      run(agent->_download_comment_image("11", 0, "https://i0.hdslb.com/bfs/big/" + name));
      ADD_FAILURE() << name << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("image too large"), std::string::npos) << e.what();
    }
  }
  // Each picture's original and its resized copy are asked twice each before it is given up.
  EXPECT_EQ(picture_fetches("/bfs/big/"), 8u);
}

// The resize suffix goes between the path and the query, and the original address stays first in
// the list. A name that already carries an "@" suffix, or an address on another host, yields
// itself alone.
TEST(CommentImageUrlTest, ResizedCopyOnlyForPlainCdnNames) {
  EXPECT_EQ(BrainInteractMixin::_comment_image_urls("https://i0.hdslb.com/bfs/a/p.jpg?x=1"),
            (std::vector<std::string>{"https://i0.hdslb.com/bfs/a/p.jpg?x=1",
                                      "https://i0.hdslb.com/bfs/a/p.jpg@1024w_1e_1c?x=1"}));
  EXPECT_EQ(BrainInteractMixin::_comment_image_urls("https://i0.hdslb.com/bfs/a/p.jpg@240w.webp"),
            std::vector<std::string>{"https://i0.hdslb.com/bfs/a/p.jpg@240w.webp"});
  EXPECT_EQ(BrainInteractMixin::_comment_image_urls("https://example.com/p.jpg"),
            std::vector<std::string>{"https://example.com/p.jpg"});
  // An allowed address needs https and a host that ends in ".hdslb.com", the dot included:
  // "evilhdslb.com" lacks the dot, and "i0.hdslb.com.evil.com" has the name in the middle.
  for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>>{
           {"https://i0.hdslb.com/bfs/p.jpg", true},
           {"https://album.hdslb.com/p.jpg", true},
           {"http://i0.hdslb.com/bfs/p.jpg", false},
           {"https://evilhdslb.com/p.jpg", false},
           {"https://i0.hdslb.com.evil.com/p.jpg", false},
           {"file:///etc/passwd", false},
       }) {
    EXPECT_EQ(BrainInteractMixin::_comment_image_allowed(url), allowed) << url;
  }
}

}  // namespace
}  // namespace mirawen::brain

// Batch learning from one uploader against the fake site and model: the uploader by uid or by
// name, the upload list in pages, the parameter answers, and the learned, skipped and failed counts.

#include "cli/menu_up_batch.hpp"

#include "core/globals.hpp"
#include "knowledge/kb_classifier.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_search.hpp"
#include "support/fake_site_uploader.hpp"
#include "support/scripted_console.hpp"
#include "support/test_root.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirawen::cli::menu_up_batch_test {
namespace {

namespace fs = std::filesystem;

// Plays the whole batch dialogue through fakes: scripted answers choose the uploader, the number
// of videos and the score limit, the fake site lists the uploads, and the fake model scores each
// video. A test sets the uploads and their subtitles, queues the scores with decide(), then calls
// batch() and checks the printed text and the pages requested. The phrase below is how the fake
// model recognises the scoring prompt, so it has to occur in that prompt word for word. The pure
// answer parsers are tested first, without any fake.
constexpr const char* kBatchMarker = "评分标准：标题与内容匹配度、信息价值、制作质量。";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Repeats a phrase of ten characters until the text is long enough, then cuts it to the wanted
// length. Length is counted in code points, as each of these characters takes three bytes in
// UTF-8.
std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

TEST(BatchAnswers, CountsThresholdsAndDecisions) {
  // The second argument is both the upper bound and the fallback: 100 is cut to 50, "x" and an
  // empty answer give 50, and 0 is raised to 1.
  const std::pair<const char*, int> counts[] = {{"100", 50}, {"0", 1}, {"x", 50}, {"", 50}, {"7", 7}};
  for (const auto& [answer, want] : counts) EXPECT_EQ(batch_count(answer, 50), want) << answer;
  // Numbers are clamped to 1–10 and anything else gives 7. "nan" needs its own row: many parsers
  // accept it as a number, yet every comparison of a score with it would be false.
  const std::pair<const char*, double> thresholds[] = {{"0", 1.0}, {"15", 10.0}, {"abc", 7.0}, {"", 7.0}, {"6.5", 6.5}, {"nan", 7.0}};
  for (const auto& [answer, want] : thresholds) EXPECT_EQ(batch_threshold(answer), want) << answer;
  EXPECT_EQ(short_count(9999), "9999");
  EXPECT_EQ(short_count(15000), "1.5w");

  // Three outcomes: an object with Python-style quotes is found inside other text, text without
  // braces gives an empty object, and braces that cannot be parsed throw.
  EXPECT_EQ(batch_decision("好 {'score': 7, 'learning_topic': 'AI'} 完")["score"], 7);
  EXPECT_EQ(batch_decision("没有"), Json::object());
  EXPECT_THROW(batch_decision("{score: 7}"), std::runtime_error);
}

class UpBatchTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    test::remove_test_tree(core::FROZEN_KNOWLEDGE_BASE_DIR());
    // Both fakes share one variable, so their maps are joined; setting it a second time would
    // replace the first map.
    web = std::make_unique<test::ScopedEnv>("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
    site.set_direct_signature(true);
  }
  void TearDown() override {
    web.reset();
    BrainTest::TearDown();
  }
  // The batch's decisions answer in turn; the other roles keep their stock replies.
  void decide(std::vector<std::string> replies) {
    // Clearing also drops the stock roles, which is why they are added again after the batch rule.
    model.clear_rules();
    model.add_rule_replies("batch", kBatchMarker, std::move(replies));
    for (const auto& role : test::stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
  }
  // Uploads 0..n-1 as videos with subtitles on the site.
  void with_subtitles(int n) {
    // Video i carries the same BV id as upload i of the listing, which ties the two fakes
    // together. A test needs subtitles only for the uploads it will really learn.
    for (int i = 0; i < n; ++i) {
      test::FakeSite::Video v;
      v.bvid = test::FakeUploaderSite::bvid(i);
      v.aid = 9000 + i;
      v.cid = 9500 + i;
      v.title = "第" + std::to_string(i + 1) + "期";
      v.owner = test::FakeUploaderSite::kName;
      v.duration = 300;
      v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
      v.subtitle_files = {{"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", on_topic(400)}}})}}
                                          .dump()}};
      site.add_video(v);
    }
  }
  std::string batch(std::vector<std::string> lines) {
    test::ScriptedConsole console(std::move(lines));
    run(up_homepage_learn());
    return console.output();
  }

  test::FakeUploaderSite uploader{site};
  test::FakeSearch search;
  std::unique_ptr<test::ScopedEnv> web;
};

TEST_F(UpBatchTest, AUidListsFiftyOfManyUploadsInPages) {
  uploader.uploads = 120;
  with_subtitles(1);
  decide({"{'score': 6.5, 'thought': '一般', 'learning_topic': ''}"});
  // The answers are the uid, the count (0 becomes 1), "n" to the question in between and the score
  // limit (15 becomes 10). Only one video is learned, so one with subtitles is enough.
  const std::string out = batch({"12345", "0", "n", "15"});
  EXPECT_FALSE(uploader.searched());
  // Of 120 uploads at most 50 are wanted; at 30 a page, two pages cover them and a third is not
  // requested.
  EXPECT_EQ(uploader.pages(), (std::vector<std::pair<int, int>>{{1, 30}, {2, 30}}));
  EXPECT_TRUE(contains(out, "|  粉丝: 2.3w  |  投稿: 120个视频"));
  EXPECT_TRUE(contains(out, "获取 @批量UP 的视频列表 (最多50个)...\n[OK] 获取到 50 个视频"));
  EXPECT_TRUE(contains(out, "  50. 第50期  ▶61.7w | "));
  EXPECT_TRUE(contains(out, "[OK] 将学习 1 个视频"));
  EXPECT_TRUE(contains(out, "[OK] 低于 10.0 分的内容不归档"));
  EXPECT_TRUE(contains(out, "  AI评分: 6.5/10\n  AI想法: 一般\n[SKIP] 评分 6.5 < 10.0，不归档"));
  EXPECT_TRUE(contains(out, "  学习: 0个 | 跳过: 1个 | 失败: 0个\n  总计: 1个视频"));
}

TEST_F(UpBatchTest, ANameIsSearchedAndEachVideoIsCounted) {
  uploader.set_users(Json::array({{{"mid", 2233}, {"uname", "零号"}, {"fans", 15000}, {"usign", "签名一句"}}}));
  uploader.uploads = 3;
  with_subtitles(3);
  // With limit 7 the three replies cover each outcome once: 8 is filed, "x" is no number and
  // fails, 5 is skipped. The failure in the middle must not end the batch.
  decide({R"({"score": 8, "thought": "好", "learning_topic": "线性代数"})", "{'score': 'x'}",
          R"({"score": 5, "thought": "一般", "learning_topic": ""})"});
  // "0" consists of digits but is searched as a name, unlike 12345 above. "1" then picks the first
  // match.
  const std::string out = batch({"0", "1", "", "", "7"});
  EXPECT_TRUE(uploader.searched());
  EXPECT_TRUE(contains(out, "找到 1 个UP主:\n   1. 零号  (UID: 2233, 粉丝: 1.5w)\n      签名一句\n   0. 取消"));
  EXPECT_EQ(uploader.pages(), (std::vector<std::pair<int, int>>{{1, 3}}));
  EXPECT_TRUE(contains(out, "[OK] ✓ 已归档 (评分 8.0)")) << out;
  EXPECT_TRUE(contains(out, "[ERROR] AI 评分失败：AI 给出的评分无法使用：评分「x」不是数字，未归档"));
  EXPECT_TRUE(contains(out, "[SKIP] 评分 5.0 < 7.0，不归档"));
  EXPECT_TRUE(contains(out, "  学习: 1个 | 跳过: 1个 | 失败: 1个\n  总计: 3个视频"));
}

// A batch learns the videos the listing gives, not ones the user named: a video whose note the
// user deleted is not filed again.
TEST_F(UpBatchTest, AVideoWhoseNoteTheUserDeletedIsNotFiledAgain) {
  uploader.uploads = 1;
  with_subtitles(1);
  decide({R"({"score": 8, "thought": "好", "learning_topic": "线性代数"})"});
  // The note must exist before its deletion can mean anything. The empty limit gives 7, so the
  // score of 8 files it.
  ASSERT_TRUE(contains(batch({"12345", "", "", ""}), "[OK] ✓ 已归档 (评分 8.0)"));
  knowledge::KnowledgeBaseClassifier panel;
  const auto note = panel.find_note(test::FakeUploaderSite::bvid(0));
  ASSERT_TRUE(note);
  ASSERT_TRUE(panel.delete_note(*note).ok);

  const std::string again = batch({"12345", "", "", ""});
  EXPECT_TRUE(contains(again, "[INFO] 知识已存在，跳过")) << again;
  EXPECT_TRUE(contains(again, "  学习: 0个 | 跳过: 1个 | 失败: 0个"));
  EXPECT_FALSE(panel.find_note(test::FakeUploaderSite::bvid(0)));
}

TEST_F(UpBatchTest, AScoreOutsideZeroToTenIsAFailureAndFilesNothing) {
  uploader.set_users(Json::array({{{"mid", 2233}, {"uname", "零号"}, {"fans", 15000}, {"usign", "签名一句"}}}));
  uploader.uploads = 2;
  with_subtitles(2);
  // Both are valid JSON numbers, so only the range check stops them. Without it 1e308 would pass
  // the limit and be filed, and -5 would be counted as skipped rather than failed.
  decide({R"({"score": 1e308, "thought": "好", "learning_topic": "线性代数"})",
          R"({"score": -5, "thought": "差", "learning_topic": "线性代数"})"});
  const std::string out = batch({"0", "1", "", "", "7"});
  EXPECT_TRUE(contains(out, "[ERROR] AI 评分失败：AI 给出的评分无法使用：评分 1e+308 不在 0-10 之内，未归档")) << out;
  EXPECT_TRUE(contains(out, "[ERROR] AI 评分失败：AI 给出的评分无法使用：评分 -5 不在 0-10 之内，未归档")) << out;
  EXPECT_TRUE(contains(out, "  学习: 0个 | 跳过: 0个 | 失败: 2个\n  总计: 2个视频")) << out;
}

TEST_F(UpBatchTest, EmptyInputAndAnUnknownName) {
  EXPECT_TRUE(contains(batch({""}), "[WARN] 输入为空，已取消"));
  const std::string out = batch({"没有这个人"});
  EXPECT_TRUE(contains(out, "搜索UP主: 没有这个人...\n[ERROR] 未找到UP主: 没有这个人"));
  // The dialogue ends at the failed search, before any upload list is requested.
  EXPECT_TRUE(uploader.pages().empty());
}

}  // namespace
}  // namespace mirawen::cli::menu_up_batch_test

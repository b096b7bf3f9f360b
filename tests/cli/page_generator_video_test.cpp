// The page generator's first stretch against the fake site: the video named by BV id or link,
// its facts and content, the limited-content hot comments, and the bullet-comment reduction.

#include "cli/page_generator.hpp"

#include "support/brain_fixture.hpp"
#include "support/fake_search.hpp"
#include "support/scripted_console.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace mirawen::cli {
namespace {

constexpr const char* kBvid = "BV1Le4y1N7aQ";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(PageGeneratorAudience, BulletCommentsAreReducedPastTwoHundred) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 250; ++i) texts.push_back("弹幕" + std::to_string(i));
  const auto lines = utils::split(danmaku_block(texts), "\n");
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[99], "弹幕100");
  EXPECT_EQ(lines[100], "...[省略中间弹幕]...");
  EXPECT_EQ(lines[101], "弹幕151");
  EXPECT_EQ(lines[200], "弹幕250");
  texts.resize(200);
  EXPECT_EQ(utils::split(danmaku_block(texts), "\n").size(), 200u);
}

class PageGeneratorVideoTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    web = std::make_unique<test::ScopedEnv>("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
    site.set_direct_signature(true);
    detail::set_page_browser_opener_for_tests([](const std::string&) { return true; });
    detail::set_page_chat_for_tests([this](std::string prompt) -> awaitable<std::string> {
      prompts.push_back(prompt);
      co_return "<!DOCTYPE html><html><body>页</body></html>";
    });
  }
  void TearDown() override {
    detail::set_page_chat_for_tests(nullptr);
    detail::set_page_browser_opener_for_tests(nullptr);
    web.reset();
    BrainTest::TearDown();
  }
  void add_video(bool with_subtitles) {
    test::FakeSite::Video v;
    v.bvid = kBvid;
    v.aid = 7001;
    v.cid = 5801;
    v.title = "线性代数 矩阵乘法讲解";
    v.owner = "数学老师";
    v.desc = "矩阵乘法的简介";
    v.duration = 65;
    v.stat = R"({"view": 12345, "like": 123456789, "coin": 0, "reply": 42})";
    if (with_subtitles) {
      std::string body;
      while (utils::cp_len(body) < 400) body += "线性代数矩阵乘法讲解";
      v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
      v.subtitle_files = {
          {"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", body}}})}}.dump()}};
    }
    site.add_video(v);
  }
  // The answers after the first line: mode, style, format (webpage), detail, custom prompt,
  // audience, fixed pages, fix loop, save, export.
  std::string generate(const std::string& first) {
    test::ScriptedConsole console({first, "1", "", "1", "", "", "2", "", "", "n", ""});
    run(video_to_html_bg());
    return console.output();
  }

  test::FakeSearch search;
  std::unique_ptr<test::ScopedEnv> web;
  std::vector<std::string> prompts;
};

TEST_F(PageGeneratorVideoTest, ABvIdOrLinkIsLookedUpAndItsContentMadeIntoAPage) {
  add_video(true);
  for (const std::string& first : {std::string(kBvid), "https://www.bilibili.com/video/" + std::string(kBvid) + "?p=1"}) {
    prompts.clear();
    const std::string out = generate(first);
    EXPECT_TRUE(contains(out, "获取视频信息...")) << out;
    EXPECT_TRUE(contains(out, "|  视频: 线性代数 矩阵乘法讲解")) << out;
    EXPECT_TRUE(contains(out, "|  UP主: @数学老师"));
    EXPECT_TRUE(contains(out, "[OK] 内容获取方式: 1 - subtitle_only"));
    EXPECT_TRUE(contains(out, "[OK] 视频内容获取成功 ("));
    EXPECT_TRUE(contains(out, "[OK] 不包含弹幕和评论"));
    EXPECT_TRUE(contains(out, "[SKIP] 未保存文件"));
    ASSERT_EQ(prompts.size(), 1u);
    // The facts reach the prompt formatted, and the content is the subtitle text.
    EXPECT_TRUE(contains(prompts[0], "1.2万")) << prompts[0];
    EXPECT_TRUE(contains(prompts[0], "1.2亿"));
    EXPECT_TRUE(contains(prompts[0], "1:05"));
    EXPECT_TRUE(contains(prompts[0], "矩阵乘法的简介"));
    EXPECT_TRUE(contains(prompts[0], "线性代数矩阵乘法讲解线性代数"));
  }
}

TEST_F(PageGeneratorVideoTest, ARefusedLookUpEndsTheRunAndAnEmptyLineEndsItSilently) {
  const std::string out = generate("BV1Nothere0a");
  EXPECT_TRUE(contains(out, "[ERROR] 获取视频信息失败: ")) << out;
  EXPECT_FALSE(contains(out, "选择内容获取方式"));
  EXPECT_TRUE(prompts.empty());
  test::ScriptedConsole console({""});
  run(video_to_html_bg());
  EXPECT_FALSE(contains(console.output(), "[ERROR]"));
}

TEST_F(PageGeneratorVideoTest, AThinUnderstandingIsMarkedLimited) {
  add_video(false);
  const std::string out = generate(kBvid);
  EXPECT_TRUE(contains(out, "[WARN] 视频理解受限: ")) << out;
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(contains(prompts[0], "[视频标题] 线性代数 矩阵乘法讲解\n\n[内容理解受限] ")) << prompts[0];
}

}  // namespace
}  // namespace mirawen::cli

// The page generator's first stretch against the fake site: the video named by BV id, link or
// short link, or searched with its list tagged by the subtitle probe and chosen by number or
// uploader name; its facts and content, the limited-content hot comments, and the audience
// material with the bullet-comment reduction.

#include "cli/page_generator.hpp"

#include "support/brain_fixture.hpp"
#include "support/fake_search.hpp"
#include "support/fake_site_subtitle_probe.hpp"
#include "support/fake_site_uploader.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/grid_media.hpp"
#include "support/protobuf_writer.hpp"
#include "support/scripted_console.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace mirawen::cli::page_generator_video_test {
namespace {

// The id of the one video the fake site knows in these tests, unless a search list adds others.
constexpr const char* kBvid = "BV1Le4y1N7aQ";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(PageGeneratorAudience, BulletCommentsAreReducedPastTwoHundred) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 250; ++i) texts.push_back("弹幕" + std::to_string(i));
  // The first 100 lines and the last 100 are kept, with one marker line for what lies between.
  // From 250 comments 101 to 150 are dropped, so index 101 holds number 151 and the total is 201
  // lines.
  const auto lines = utils::split(danmaku_block(texts), "\n");
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[99], "弹幕100");
  EXPECT_EQ(lines[100], "...[省略中间弹幕]...");
  EXPECT_EQ(lines[101], "弹幕151");
  EXPECT_EQ(lines[200], "弹幕250");
  // Exactly 200 is still within the limit: every comment is kept and no marker is added.
  texts.resize(200);
  EXPECT_EQ(utils::split(danmaku_block(texts), "\n").size(), 200u);
}

class PageGeneratorVideoTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    // The map has to name both fakes in one value, since a second assignment to the same variable
    // would replace the first. It is set after the base class has finished its own set-up.
    web = std::make_unique<test::ScopedEnv>("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
    site.set_direct_signature(true);
    detail::set_page_browser_opener_for_tests([](const std::string&) { return true; });
    // Records the prompt and answers with a complete page, so the generation always succeeds. The
    // tests read prompts to see what reached the model, and an empty list means that the run ended
    // before that point.
    detail::set_page_chat_for_tests([this](std::string prompt) -> awaitable<std::string> {
      prompts.push_back(prompt);
      co_return "<!DOCTYPE html><html><body>页</body></html>";
    });
  }
  void TearDown() override {
    // Both hooks are taken out first, because the chat hook points at this fixture. The host map
    // is then given back before the base class undoes its own set-up, the reverse of the order in
    // SetUp.
    detail::set_page_chat_for_tests(nullptr);
    detail::set_page_browser_opener_for_tests(nullptr);
    web.reset();
    BrainTest::TearDown();
  }
  // Adds the usual video, with or without subtitles. The subtitles decide whether the content is
  // ample or falls under the limit for a thin understanding.
  void add_video(bool with_subtitles) {
    test::FakeSite::Video v;
    v.bvid = kBvid;
    v.aid = 7001;
    v.cid = 5801;
    v.title = "线性代数 矩阵乘法讲解";
    v.owner = "数学老师";
    v.desc = "矩阵乘法的简介";
    v.duration = 65;
    // The figures are chosen to show the formatting: 12345 views become 1.2万 and 123456789 likes
    // become 1.2亿. The favourites are left out.
    v.stat = R"({"view": 12345, "like": 123456789, "coin": 0, "reply": 42})";
    if (with_subtitles) {
      // The phrase has ten characters, so the loop stops after 40 rounds at 400, far above the 30
      // at which content counts as limited.
      std::string body;
      while (utils::cp_len(body) < 400) body += "线性代数矩阵乘法讲解";
      // The last part of the address has to equal the key in subtitle_files below, since that is
      // how the track and its body belong together.
      v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
      v.subtitle_files = {
          {"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", body}}})}}.dump()}};
    }
    site.add_video(v);
  }
  // The answers after the first line: mode, style, format (webpage), detail, custom prompt,
  // audience, fixed pages, fix loop, save, export.
  std::string generate(const std::string& first) {
    // The script depends on the questions that these choices bring up. A style with an animation
    // question, or a format that asks for a page count, would shift every answer after it by one.
    test::ScriptedConsole console({first, "1", "", "1", "", "", "2", "", "", "n", ""});
    run(video_to_html_bg());
    return console.output();
  }
  // The same answers after `head` (the first line and the list answer, if any), with `audience`
  // and `mode` at their questions; returns what the console printed followed by the log lines.
  std::string generate_after(std::vector<std::string> head, const std::string& audience = "2",
                             const std::string& mode = "1") {
    // The mode follows whatever the head contains. If the run stops at a list, the head needs the
    // list answer too; without it the mode would be read as the choice from the list.
    head.push_back(mode);
    // Style, format, detail and extra wish; the "1" picks the webpage format, which asks for no
    // page count.
    for (const char* line : {"", "1", "", ""}) head.emplace_back(line);
    head.push_back(audience);
    // Fixed pages, repair loop, saving and export. The "n" declines the saving, so no run leaves a
    // page behind.
    for (const char* line : {"", "", "n", ""}) head.emplace_back(line);
    test::ScriptedConsole console(std::move(head));
    run(video_to_html_bg());
    // The log lines are appended after the whole console text, so a test may look for either kind
    // here but cannot tell their order relative to each other.
    return console.output() + output;
  }
  // The hot comments: `n` comments "@观众{i}: 评论{i}", the second with an empty message.
  void add_hot_comments(int n) {
    // Because the second message is empty, a reader that takes the first k comments and then drops
    // empty ones ends with k - 1, while one that drops them first would end with k.
    Json replies = Json::array();
    for (int i = 1; i <= n; ++i) {
      replies.push_back({{"rpid", i},
                         {"member", {{"uname", "观众" + std::to_string(i)}}},
                         {"content", {{"message", i == 2 ? std::string() : "评论" + std::to_string(i)}}}});
    }
    site.json_route("GET", "/x/v2/reply", Json{{"replies", replies}});
  }

  test::FakeSearch search;
  std::unique_ptr<test::ScopedEnv> web;
  std::vector<std::string> prompts;
};

TEST_F(PageGeneratorVideoTest, ABvIdOrLinkIsLookedUpAndItsContentMadeIntoAPage) {
  add_video(true);
  for (const std::string& first : {std::string(kBvid), "https://www.bilibili.com/video/" + std::string(kBvid) + "?p=1"}) {
    // Each pass expects exactly one prompt, so the one from the earlier pass has to go.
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
    // The title has a space after 线性代数 and the subtitle body has none, and the phrase runs on into
    // its next repetition. The match can therefore come only from the subtitles.
    EXPECT_TRUE(contains(prompts[0], "线性代数矩阵乘法讲解线性代数"));
  }
}

TEST_F(PageGeneratorVideoTest, ARefusedLookUpEndsTheRunAndAnEmptyLineEndsItSilently) {
  // The site does not know this id. The run must stop before the content question, so the
  // remaining answers stay unread and the model is not called.
  const std::string out = generate("BV1Nothere0a");
  EXPECT_TRUE(contains(out, "[ERROR] 获取视频信息失败: ")) << out;
  EXPECT_FALSE(contains(out, "选择内容获取方式"));
  EXPECT_TRUE(prompts.empty());
  // An empty first line is a way out and not a mistake, so no error may be printed.
  test::ScriptedConsole console({""});
  run(video_to_html_bg());
  EXPECT_FALSE(contains(console.output(), "[ERROR]"));
}

TEST_F(PageGeneratorVideoTest, AThinUnderstandingIsMarkedLimited) {
  // Subtitles are the chosen source and the video has none, so what is left is too little to count
  // as content. The run still goes on and marks the text inside the prompt.
  add_video(false);
  const std::string out = generate(kBvid);
  EXPECT_TRUE(contains(out, "[WARN] 视频理解受限: ")) << out;
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(contains(prompts[0], "[视频标题] 线性代数 矩阵乘法讲解\n\n[内容理解受限] ")) << prompts[0];
}

TEST_F(PageGeneratorVideoTest, AFailedLookUpEndsTheRunWithItsReason) {
  add_video(true);
  // The video exists, but its look-up is answered with a server error. The second half uses an
  // unknown id instead, which brings a regular answer with the code -404. Both must end the run
  // before the content question, each with its reason.
  site.script("/x/web-interface/view", test::FakeSite::http_500());
  const std::string failed = generate_after({kBvid});
  EXPECT_TRUE(contains(failed, "[ERROR] 获取视频信息失败: ")) << failed;
  EXPECT_FALSE(contains(failed, "选择内容获取方式"));

  const std::string refused = generate_after({"BV1Nothere0a"});
  EXPECT_TRUE(contains(refused, "[ERROR] 获取视频信息失败: code=-404")) << refused;
  EXPECT_FALSE(contains(refused, "选择内容获取方式"));
  EXPECT_TRUE(prompts.empty());
}

TEST_F(PageGeneratorVideoTest, AShortLinkTheSiteRedirectsIsFollowedWithoutASearch) {
  add_video(true);
  // GET routes answer HEAD too, which is what the resolution sends first.
  site.route("GET", "/Ab3xYz", [this](const httplib::Request&, httplib::Response& res) {
    // The target carries a query of its own, so the BV id has to be taken from the path and not
    // simply from the end of the address.
    res.set_redirect(site.base_url() + "/video/" + kBvid + "?share_source=copy_web", 302);
  });
  const std::string out = generate_after({"https://b23.tv/Ab3xYz"});
  EXPECT_TRUE(contains(out, std::string("短链接解析: b23.tv/") + kBvid + " -> " + kBvid)) << out;
  // A link that resolves to a video must go straight to the look-up. Only one that cannot be
  // resolved is used as search words, as the list test further down shows.
  EXPECT_FALSE(contains(out, "正在B站搜索"));
  EXPECT_TRUE(contains(out, "获取视频信息..."));
  EXPECT_TRUE(contains(out, std::string("|  链接: https://www.bilibili.com/video/") + kBvid));
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(contains(prompts[0], "Video title: 线性代数 矩阵乘法讲解\nUP主: 数学老师\n")) << prompts[0];
}

// An understanding of 30 characters or fewer is limited: it is kept, marked, and the ten hottest
// comments with a message are added; one of 31 characters is the content as it is. The frames of
// a video without subtitles are the understanding here, "【视觉画面理解】\n" and the model's reply.
TEST_F(PageGeneratorVideoTest, ThirtyCharactersOrFewerAreLimitedAndGetHotComments) {
  test::TempDir work;
  // Temporary files of the run go into the test's own folder. The folder is declared first, so it
  // outlives the changed variable.
  test::ScopedEnv tmp_env{"TMPDIR", work.path().string()};
  set_live("vision", "multimodal_enabled", true);
  set_live("video", "frame_note_mode", "classic");
  test::FakeSite::Video v;
  v.bvid = kBvid;
  v.aid = 7001;
  v.cid = 5801;
  v.title = "线性代数 矩阵乘法讲解";
  v.owner = "数学老师";
  v.duration = 2;
  // The DASH request is refused, which leaves the progressive file set below as the source of the
  // frames.
  v.dash_code = -404;
  test::make_test_video(work / "p.mp4", {.seconds = 2, .fps = 2, .tone = false});
  v.progressive = test::read_file(work / "p.mp4");
  site.add_video(v);
  add_hot_comments(12);

  const std::string header = "【视觉画面理解】\n";
  // The two replies differ by the final ！ only. The header has 9 characters with its line break
  // and the first reply 21, so the texts come to 30 and 31, one on each side of the limit.
  for (const std::string reply : {"画面是板书和公式推导，知识密度高正在讲矩阵", "画面是板书和公式推导，知识密度高正在讲矩阵！"}) {
    const std::string text = header + reply;
    const bool limited = utils::cp_len(text) <= 30;
    SCOPED_TRACE(utils::cp_len(text));
    // The stock rules are put back after the clearing, since other parts of the run may still ask
    // the model. The rule for the frames goes in ahead of them with the reply of this pass.
    model.clear_rules();
    model.add_rule("frames", "你是视频内容分析助手，通过关键帧截图理解视频", reply);
    for (const auto& role : test::stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
    prompts.clear();
    site.clear_requests();

    const std::string out = generate_after({kBvid}, "2", "3");
    EXPECT_TRUE(contains(out, "[OK] 内容获取方式: 3 - vision_only")) << out;
    ASSERT_EQ(prompts.size(), 1u);
    // Cuts the prompt from the content heading on, so the checks cannot match the facts above it.
    // Should the heading be missing, substr throws and the test fails there.
    const std::string ctx = prompts[0].substr(prompts[0].find("【视频内容（基于字幕/对白）】\n"));
    if (limited) {
      EXPECT_TRUE(contains(out, "[WARN] 视频理解受限: " + text)) << out;
      EXPECT_TRUE(contains(out, "  📝 获取热门评论补充..."));
      // Ten of the twelve comments are taken and the empty second one is dropped afterwards, which
      // leaves 9. The heading therefore says Top9.
      EXPECT_TRUE(contains(out, "  ✓ 获取到 9 条热门评论"));
      EXPECT_TRUE(contains(ctx, "[视频标题] 线性代数 矩阵乘法讲解\n\n[内容理解受限] " + text +
                                    "\n\n[热门评论 Top9]\n@观众1: 评论1\n@观众3: 评论3\n"))
          << ctx;
      EXPECT_TRUE(contains(ctx, "@观众10: 评论10\n\n【详细程度"));  // the first ten only, the empty one skipped
    } else {
      // The printed excerpt replaces the line break after the header with a space, while the
      // prompt below keeps it.
      EXPECT_TRUE(contains(out, "[OK] 视频内容获取成功 (31字): " + utils::replace_all(text, "\n", " ") + "...")) << out;
      EXPECT_FALSE(contains(out, "获取热门评论补充"));
      // At 31 characters the comments are not merely left out of the prompt: they are never
      // requested.
      EXPECT_EQ(site.count("/x/v2/reply"), 0u);
      EXPECT_TRUE(contains(ctx, "【视频内容（基于字幕/对白）】\n" + text + "\n\n【详细程度")) << ctx;
    }
  }
}

TEST_F(PageGeneratorVideoTest, AudienceMaterialKeepsTwoHundredAndOneBulletLinesAndTwentyComments) {
  add_video(true);
  add_hot_comments(25);
  test::FakeVideoActionSite actions{site};
  std::string segment;
  for (int i = 1; i <= 250; ++i) {
    // Field 7 of the inner message carries the text, and the inner message is field 1 of the
    // segment. Entries of a repeated field are simply written one after the other, so appending
    // builds a valid segment.
    segment += test::Pb().bytes(1, test::Pb().bytes(7, "弹幕" + std::to_string(i)).str()).str();
  }
  actions.set_segment(1, segment);

  const std::string out = generate_after({kBvid}, "1");
  EXPECT_TRUE(contains(out, "[OK] 将获取弹幕和评论并加入HTML")) << out;
  // The console reports what was fetched, 250, while the prompt heading says 201, the number of
  // lines after the reduction with the marker counted as one.
  EXPECT_TRUE(contains(out, "  ✓ 获取到 250 条弹幕"));
  // The first 20 of the 25 comments are taken and the empty one among them is dropped, hence 19.
  EXPECT_TRUE(contains(out, "  ✓ 获取到 19 条热门评论"));
  ASSERT_EQ(prompts.size(), 1u);
  const std::string& p = prompts[0];
  const auto start = p.find("\n\n--- 以下为观众互动内容（弹幕+评论），请酌情在HTML中展示 ---\n\n【视频弹幕 (201条)】\n弹幕1\n");
  ASSERT_NE(start, std::string::npos) << p;
  // From here on only the audience part is searched, so the checks for missing lines concern that
  // block alone.
  const std::string audience = p.substr(start);
  EXPECT_TRUE(contains(audience, "\n弹幕100\n...[省略中间弹幕]...\n弹幕151\n")) << audience;
  // Numbers 101 and 150 are the two ends of the dropped stretch, so a limit that is off by one on
  // either side is caught.
  EXPECT_FALSE(contains(audience, "\n弹幕101\n"));
  EXPECT_FALSE(contains(audience, "\n弹幕150\n"));
  EXPECT_TRUE(contains(audience, "\n弹幕250\n\n【热门评论 (19条)】\n@观众1: 评论1\n@观众3: 评论3\n"));
  EXPECT_TRUE(contains(audience, "@观众20: 评论20\n\n【详细程度"));  // the first twenty only
}

// Search results on the fake site: the probe answers per BV id, the searches name the rows and
// the uploader.
class PageGeneratorSearchTest : public PageGeneratorVideoTest {
 protected:
  using Answer = test::FakeSubtitleProbeSite::Answer;

  // Builds a list of twelve rows, the first five each lacking something or needing work: a title
  // with markup and full figures, one without a duration, one without a play count, one for a
  // failing probe and one without a BV id. The members used here are declared further down but are
  // already built when the body runs.
  PageGeneratorSearchTest() {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array(
        {{{"title", "<em class=\"keyword\">矩阵</em>有字幕"}, {"bvid", "BV1Sub00000a"}, {"author", "甲"}, {"play", 123456},
          {"duration", "3:20"}},
         {{"title", "无字幕"}, {"bvid", "BV1Non00000a"}, {"author", "乙"}, {"play", 999}},
         {{"title", "风控"}, {"bvid", "BV1Blk00000a"}, {"author", "丙"}},
         {{"title", "出错"}, {"bvid", "BV1Err00000a"}, {"author", "丁"}},
         {{"title", "没有编号"}}});
    for (int i = 6; i <= 12; ++i) {
      // Two-digit padding is part of the format: 6 gives BV1Row000006, twelve characters and the
      // terminator, which fits into the 16 bytes.
      char bvid[16];
      std::snprintf(bvid, sizeof bvid, "BV1Row%06d", i);
      rows.push_back({{"title", "第" + std::to_string(i)}, {"bvid", bvid}, {"author", "作者" + std::to_string(i)}});
    }
    searches.set_videos(rows);
    searches.set_users(nlohmann::ordered_json::array({{{"mid", 4242}, {"uname", "科技老师"}}}));
    // Four ids get an answer of their own. The rows from 6 on are not set and are expected to be
    // tagged as having no subtitles.
    probe.set("BV1Sub00000a", Answer::kSubtitles);
    probe.set("BV1Non00000a", Answer::kNone);
    probe.set("BV1Blk00000a", Answer::kBlockedThenUnsigned);
    probe.set("BV1Err00000a", Answer::kServerError);
  }

  // Constructed with the fixture, before SetUp adds the video routes.
  test::FakeSubtitleProbeSite probe{site};
  // Both helpers are given the site, which belongs to the base class and so exists before these
  // members are built.
  test::FakeUploaderSite searches{site};
};

TEST_F(PageGeneratorSearchTest, AnUnresolvedShortLinkIsSearchedAndTheListTaggedByTheProbe) {
  const std::string link = "https://b23.tv/Zz9NoPe";
  // The fake site has no route for this short link, so it cannot be resolved and the text itself
  // is searched. The "0" then cancels at the list.
  const std::string out = generate_after({link, "0"});
  EXPECT_TRUE(contains(out, "正在B站搜索: " + link + "...")) << out;
  EXPECT_TRUE(contains(out, "找到 12 个相关结果，请选择:"));
  const char* listed[] = {
      "   1. 矩阵有字幕  📝 有字幕\n      @甲  |  ▶ 12.3w  |  ⏱ 3:20\n",
      "   2. 无字幕  🔇 无字幕\n      @乙  |  ▶ 999  |  ⏱ ??\n",
      "   3. 风控  📝 有字幕\n",   // 412 on the signed route, subtitles on the unsigned one
      "   4. 出错  🔇 无字幕\n",   // 500
      "   5. 没有编号\n      @?  |  ▶ 0  |  ⏱ ??\n",  // no BV id: not probed, no tag; no author
      "  12. 第12  🔇 无字幕\n",
  };
  for (const char* row : listed) EXPECT_TRUE(contains(out, row)) << row << "\n" << out;
  EXPECT_TRUE(contains(out, "请选择视频编号 (1-12): "));
  EXPECT_TRUE(contains(out, "[WARN] 已取消"));
  EXPECT_FALSE(contains(out, "选择内容获取方式"));
  EXPECT_TRUE(prompts.empty());

  const auto searched = site.requests_to("/x/web-interface/wbi/search/type");
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].param("keyword"), link);
  // Eleven signed probes; only the blocked one is asked again, unsigned.
  const auto signed_probes = site.requests_to("/x/player/wbi/v2");
  // Twelve rows less the one without a BV id.
  EXPECT_EQ(signed_probes.size(), 11u);
  for (const auto& r : signed_probes) {
    EXPECT_FALSE(r.param("w_rid").empty()) << r.param("bvid");
    // The search rows carry no cid, and the probe is expected to send 1 in its place.
    EXPECT_EQ(r.param("cid"), "1");
  }
  const auto unsigned_probes = site.requests_to("/x/player/v2");
  ASSERT_EQ(unsigned_probes.size(), 1u);
  EXPECT_EQ(unsigned_probes[0].param("bvid"), "BV1Blk00000a");
  // The second attempt must go out without a signature, otherwise it would repeat the request that
  // was just blocked.
  EXPECT_TRUE(unsigned_probes[0].param("w_rid").empty());
}

TEST_F(PageGeneratorSearchTest, AnswersThatEndTheRunAtTheList) {
  // A number is checked against the list, so 13 and -1 are invalid choices, whereas "abc" is
  // neither a number nor long enough to be taken as an uploader name. An empty line cancels
  // without an error.
  const std::pair<std::string, std::string> rows[] = {
      {"abc", "[ERROR] 无效输入: 'abc' — 请输入数字编号或UP主名字"},
      {"13", "[ERROR] 无效选项"},
      {"-1", "[ERROR] 无效选项"},
      {"", "[WARN] 已取消"},
  };
  for (const auto& [answer, line] : rows) {
    const std::string out = generate_after({"矩阵", answer});
    EXPECT_TRUE(contains(out, line)) << answer << "\n" << out;
    // None of these answers may be taken for an uploader name, so no second search is started.
    EXPECT_FALSE(contains(out, "搜索UP主")) << answer;
    EXPECT_FALSE(contains(out, "选择内容获取方式")) << answer;
  }
  EXPECT_TRUE(prompts.empty());
}

// A row of the list, or an uploader's newest video, names title and uploader: the facts are not
// looked up, so the page's figures are unknown.
TEST_F(PageGeneratorSearchTest, ANumberOrAnUploaderNameChoosesTheVideo) {
  struct Row {
    std::string answer, title, uploader;
  };
  // 12 is the highest valid number. Four Latin letters are accepted as a name where the three of
  // "abc" are refused, and two Chinese characters are already enough.
  const Row rows[] = {
      {"12", "第12", "作者12"},
      {"abcd", "第1期", "科技老师"},
      {"科技", "第1期", "科技老师"},
  };
  for (const auto& row : rows) {
    prompts.clear();
    // The request counts below are per pass, so the earlier traffic is dropped first.
    site.clear_requests();
    const std::string out = generate_after({"矩阵", row.answer});
    const bool uploader = row.answer != "12";
    EXPECT_EQ(contains(out, "搜索UP主: " + row.answer + "..."), uploader) << out;
    if (uploader) {
      EXPECT_TRUE(contains(out, "[OK] 找到UP主: 科技老师 (UID: 4242)")) << out;
      EXPECT_TRUE(contains(out, "获取 @科技老师 的最新视频..."));
      EXPECT_TRUE(contains(out, "[OK] 最新视频: 第1期"));
      const auto users = site.requests_to("/x/web-interface/wbi/search/type");
      // The first search is for the words typed at the start and the second for the uploader, with
      // the answer from the list as its keyword.
      ASSERT_EQ(users.size(), 2u);
      EXPECT_EQ(users[1].param("keyword"), row.answer);
      EXPECT_EQ(users[1].param("search_type"), "bili_user");
      const auto uploads = site.requests_to("/x/space/wbi/arc/search");
      ASSERT_FALSE(uploads.empty());
      // The uploads are requested with the id from the user search, which links the name that was
      // typed to the newest video.
      EXPECT_EQ(uploads[0].param("mid"), "4242");
    } else {
      EXPECT_TRUE(contains(out, "[OK] 已选择: 第12 - @作者12")) << out;
    }
    EXPECT_FALSE(contains(out, "获取视频信息..."));
    EXPECT_TRUE(contains(out, "|  视频: " + row.title)) << out;
    EXPECT_TRUE(contains(out, "|  UP主: @" + row.uploader));
    ASSERT_EQ(prompts.size(), 1u) << row.answer;
    EXPECT_TRUE(contains(prompts[0], "Video title: " + row.title + "\nUP主: " + row.uploader + "\n")) << prompts[0];
    // The list row had no play count and nothing was looked up, so the figure has to be shown as
    // unknown and not as 0.
    EXPECT_TRUE(contains(prompts[0], "- 播放量: ??\n"));
  }
}

}  // namespace
}  // namespace mirawen::cli::page_generator_video_test

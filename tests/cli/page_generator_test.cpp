// The console page generator's tables, prompts, fence cleaner, fixes and save rules.

#include "cli/page_generator.hpp"

#include "services/video_to_ppt.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace mirawen::cli {
namespace {

namespace fs = std::filesystem;

TEST(PageGeneratorNumbers, CountsAndDurations) {
  // Below ten thousand the number is printed as it is; from there it is divided by 万 or 亿 and kept
  // to one decimal, even a zero one: 50123 gives 5.0万. A missing or negative count reads as 0.
  const std::pair<std::optional<std::int64_t>, std::string> counts[] = {
      {std::nullopt, "0"}, {0, "0"}, {-5, "0"}, {9999, "9999"}, {12345, "1.2万"}, {50123, "5.0万"}, {123456789, "1.2亿"},
  };
  for (const auto& [n, text] : counts) EXPECT_EQ(_format_num(n), text) << text;
  // Seconds are padded to two digits, minutes are not: 65 is one minute and 5 seconds, so 1:05. A
  // duration of 0 means unknown and not an empty video.
  EXPECT_EQ(format_duration(65), "1:05");
  EXPECT_EQ(format_duration(725), "12:05");
  EXPECT_EQ(format_duration(0), "??");
}

TEST(PageGeneratorOptions, TablesAndPageCounts) {
  EXPECT_EQ(page_styles().size(), 18u);
  EXPECT_EQ(find_option(page_styles(), "1")->id, "claude_slides");
  EXPECT_EQ(find_option(page_styles(), "18")->id, "promptport");
  // Options are found by the number shown to the user, counted from 1. A number past the table
  // gives a null pointer, so callers have to test the result before they use it.
  EXPECT_EQ(find_option(page_styles(), "19"), nullptr);
  EXPECT_EQ(style_description("auto"), "自动选择最合适的视觉风格");
  EXPECT_EQ(find_option(page_formats(), "1")->id, "webpage");
  EXPECT_EQ(format_instruction("auto"), "输出格式：请AI你根据视频内容自动判断最佳呈现方式（教程→PPT、观点→文章、故事→动画等）。");
  EXPECT_EQ(find_option(page_details(), "3")->id, "long");

  using Pair = std::pair<int, int>;
  // Three results must be kept apart: an empty PageCount for no wish, a value for a count or
  // range, and nullopt for an answer that cannot be read. A range is taken as typed, so 10-5 is
  // not turned round, and a third number is ignored. A leading minus or an open end such as "5-"
  // makes the answer unreadable.
  const std::pair<std::string, std::optional<PageCount>> rows[] = {
      {"", PageCount{}},           {"5-10", PageCount{Pair{5, 10}}}, {"10-5", PageCount{Pair{10, 5}}},
      {"5-10-15", PageCount{Pair{5, 10}}}, {" 7 ", PageCount{7}}, {"0", PageCount{0}},
      {"-5", std::nullopt},        {"x", std::nullopt},              {"5-", std::nullopt},
  };
  for (const auto& [answer, expected] : rows) EXPECT_EQ(parse_page_count(answer), expected) << answer;
}

TEST(PageGeneratorFence, OneCleanerForEveryReply) {
  // Only a reply that begins with the fence is unwrapped. The language word may be in either case,
  // text after the closing fence is dropped, and a missing closing fence is accepted. When words
  // come before the fence the reply is left as it is, because the cleaner does not search inside
  // the text.
  const std::pair<std::string, std::string> rows[] = {
      {"```html\n<!DOCTYPE html><p>x</p>\n```", "<!DOCTYPE html><p>x</p>"},
      {"```HTML\n<p>x</p>\n```\n后面的说明", "<p>x</p>"},
      {"```\n<p>x</p>", "<p>x</p>"},
      {"  <p>no fence</p>  ", "<p>no fence</p>"},
      {"说明 ```html\n<p>x</p>```", "说明 ```html\n<p>x</p>```"},
  };
  for (const auto& [reply, page] : rows) EXPECT_EQ(_clean_code_fence(reply), page) << reply;
}

PageRequest request() {
  PageRequest r;
  r.title = "矩阵 入门";
  r.up_name = "老师";
  r.video_url = "https://www.bilibili.com/video/BV1xx411c7mD";
  r.bvid = "BV1xx411c7mD";
  r.ctx = "矩阵乘法的内容";
  r.stats = {{"view", "1.2万"}, {"like", "3"}};
  return r;
}

TEST(PageGeneratorPrompts, PagePathPromptAsWritten) {
  PageRequest r = request();
  r.style = "glass";
  r.format = "webpage";
  // One hundred characters more than the prompt may carry; the check below finds exactly 300 of
  // them followed by the line break.
  r.desc = std::string(400, 'd');
  const std::string prompt = build_page_path_prompt(r);
  // The start and several inner stretches are compared word for word, so a change to the template
  // shows up here, as does a change in the order of style, format, facts and content.
  EXPECT_TRUE(prompt.starts_with("你是一个顶级网页设计师和知识萃取师。根据以下B站视频信息生成一个完整的HTML页面(内嵌CSS,响应式)。\n\n视觉风格要求：" +
                                 std::string(style_description("glass")) +
                                 "\n输出格式：标准网页文章布局，适合阅读。包含导航、内容区、侧边栏或底部推荐。\n\n设计要求：\n"))
      << prompt;
  EXPECT_NE(prompt.find("- 只输出完整HTML代码(从<!DOCTYPE html>开始)，不要额外解释\n\nVideo title: 矩阵 入门\nUP主: 老师\nLink: "
                        "https://www.bilibili.com/video/BV1xx411c7mD\n\n⚠️ 以下视频数据为真实统计数据"),
            std::string::npos);
  EXPECT_NE(prompt.find("- 播放量: 1.2万\n- 点赞数: 3\n- 投币数: ??\n"), std::string::npos);
  EXPECT_NE(prompt.find("- 时长: ??\n视频简介: " + std::string(300, 'd') + "\n\n【视频内容（基于字幕/对白）】\n矩阵乘法的内容\n\n"
                        "【详细程度：中长】内容充实但不冗长，每个知识点给出必要说明。"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with("【详细程度：中长】内容充实但不冗长，每个知识点给出必要说明。"));  // no count: nothing added

  struct Row {
    PageCount count;
    std::string fixed, custom, blend, ending;
  };
  // Each row checks how the prompt ends, which also fixes the order of the optional parts: extra
  // wish, then fixed pages, then blend. For the fixed pages a lower-case "n" means no template,
  // whereas a capital "N" is passed on as the user's own text.
  const Row rows[] = {
      {std::pair{5, 10}, "", "", "", "页面数量要求：生成 5~10 页（幻灯片/章节）。"},
      {7, "n", "", "", "页面数量要求：严格生成 7 页（幻灯片/章节）。\n\n【前后固定页】取消默认的封面+数据概览+金句总结固定页模板。自由设计所有页面内容结构。"},
      {PageCount{}, "N", "面向小学生", "七三开",
       "【详细程度：中长】内容充实但不冗长，每个知识点给出必要说明。\n\n用户额外要求: 面向小学生\n\n【前后固定页自定义】N\n\n【PPT+科普融合自定义】七三开"},
  };
  for (const auto& row : rows) {
    // The rows share one request, so all four optional fields are set each time and nothing
    // carries over from the row before.
    r.count = row.count;
    r.fixed_pages = row.fixed;
    r.custom_prompt = row.custom;
    r.blend = row.blend;
    EXPECT_TRUE(build_page_path_prompt(r).ends_with(row.ending)) << row.ending;
  }

  // Only the first 15000 characters of the content go out; no description leaves an empty line.
  r = request();
  // TAIL starts exactly at the first character past the limit, so a cut that is one character too
  // long would already let its T through, and a missing cut the whole word.
  r.ctx = std::string(15000, 'a') + "TAIL";
  const std::string cut = build_page_path_prompt(r);
  EXPECT_EQ(cut.find("TAIL"), std::string::npos);
  EXPECT_NE(cut.find("- 时长: ??\n\n\n【视频内容"), std::string::npos);
}

TEST(PageGeneratorPrompts, SlidePathPromptExtendsTheSlideEnginePrompt) {
  PageRequest r = request();
  r.style = "claude_slides";
  r.enhanced_animations = true;
  r.detail = "brief";
  r.custom_prompt = "侧重数据";
  const Json info = {{"title", r.title}, {"author", r.up_name}, {"bvid", r.bvid}, {"url", r.video_url}, {"desc", ""},
                     {"stats",
                      {{"view", "1.2万"}, {"like", "3"}, {"coin", "??"}, {"favorite", "??"}, {"danmaku", "??"},
                       {"comment", "??"}, {"duration", "??"}}}};
  // The engine is asked for its medium prompt even though the request says brief. The slide path
  // appends the paragraph for the chosen detail itself, so the expected text holds both.
  const std::string base = services::build_slide_prompt(info, r.ctx, "claude_slides", "medium", "侧重数据", true);
  const std::string brief = std::string(slide_detail_paragraph("brief"));
  struct Row {
    PageCount count;
    std::string fixed, ending;
  };
  // Without a count the ending asks for full coverage of the content. A range or a single number
  // replaces that with a strict page rule, and "n" adds the free layout after it.
  const Row rows[] = {
      {PageCount{}, "", "\n\n" + brief + "\n\n【内容要求】视频内容很长，请充分展开每个章节，不要省略任何重要知识点。每个slide内容要充实，不是一两句话就带过。"},
      {std::pair{4, 6}, "", "\n\n" + brief + "\n\n【页数要求】严格生成 4~6 个slide，不要少于4个，不要超过6个。"},
      {8, "n", "\n\n" + brief + "\n\n【页数要求】严格生成正好 8 个slide，不多不少。\n\n【前后固定页】取消默认的封面+数据概览+金句总结固定页模板。所有slide由你自由设计内容结构，不必遵循Slide1封面/Slide2数据/最后页总结的套路。"},
  };
  for (const auto& row : rows) {
    r.count = row.count;
    r.fixed_pages = row.fixed;
    // Compares the complete prompt, so text added anywhere, even between the engine's part and the
    // ending, fails the test.
    EXPECT_EQ(build_slide_path_prompt(r), base + row.ending);
  }
}

TEST(PageGeneratorFixes, TheWholePageIsSentAndOnlyAWholeDocumentReplacesIt) {
  // More than 20000 characters with a marker at the very end, so a shortened page could not match
  // the search for the whole text.
  const std::string page = "<!DOCTYPE html><html><body>" + std::string(20000, 'x') + "END</body></html>";
  for (const std::string& prompt : {auto_fix_prompt(page), feedback_fix_prompt("字体太小", page)}) {
    // The closing fence is indented by four spaces and follows the page directly, which shows that
    // nothing was put between the page and the end of its block.
    EXPECT_NE(prompt.find(page + "\n    ```"), std::string::npos);
    EXPECT_EQ(prompt.find("截取"), std::string::npos);
  }
  EXPECT_TRUE(feedback_fix_prompt("字体太小", page).starts_with("用户报告以下HTML页面有问题：字体太小\n    \n    请修复这些问题。"));

  // A reply is accepted with or without a fence, and may begin with the doctype or with the html
  // tag.
  EXPECT_EQ(fixed_page("```html\n<!DOCTYPE html><html><p>新</p></html>\n```"), "<!DOCTYPE html><html><p>新</p></html>");
  EXPECT_EQ(fixed_page("<html lang=\"zh\"><p>新</p></html>"), "<html lang=\"zh\"><p>新</p></html>");
  EXPECT_EQ(fixed_page("抱歉，我无法修复"), std::nullopt);
  // The document begins well but its closing tag is missing. Such a reply gives nullopt, so the
  // caller keeps the page it already has instead of half a page.
  EXPECT_EQ(fixed_page("<!DOCTYPE html><html><body>" + std::string(100, 'x')), std::nullopt);  // cut short
}

TEST(PageGeneratorSaving, SaveAnswers) {
  test::TempDir dir;
  const fs::path web = dir / "web";
  // Each character that is unfit for a file name becomes one underscore, and the title part is
  // held to 30 characters: the first 17 come from the mixed part, which leaves room for 13 of the
  // 40 x's.
  const std::string name = default_page_name("a/b:c*d?\"e<f>g|h\\" + std::string(40, 'x'), "auto", 1700000000);
  EXPECT_EQ(name, "a_b_c_d__e_f_g_h_" + std::string(13, 'x') + "_auto_1700000000.html");

  // The answer is taken as a file only if it ends in .html, in either case. Everything else is a
  // folder that receives the default name, even "page.htm", and a trailing slash makes no
  // difference.
  const std::pair<std::string, fs::path> rows[] = {
      {"", web / name},
      {(dir / "out").string(), dir / "out" / name},
      {(dir / "out").string() + "/", dir / "out" / name},
      {(dir / "page.HTML").string(), dir / "page.HTML"},
      {(dir / "page.htm").string(), dir / "page.htm" / name},
  };
  for (const auto& [answer, target] : rows) EXPECT_EQ(save_target(answer, web, name), target) << answer;

  const fs::path first = save_page("<p>1</p>", dir / "page.html", 1700000001);
  EXPECT_EQ(first, dir / "page.html");
  // The target already exists, so the time given by the caller is put before the extension and the
  // earlier file stays untouched.
  const fs::path second = save_page("<p>2</p>", dir / "page.html", 1700000002);
  EXPECT_EQ(second, dir / "page_1700000002.html");
  EXPECT_EQ(test::read_file(first), "<p>1</p>");
  EXPECT_EQ(test::read_file(second), "<p>2</p>");
}

}  // namespace
}  // namespace mirawen::cli

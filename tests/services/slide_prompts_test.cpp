/*
 * Checks the text of the prompts that ask a language model for a slide deck. The theme picks one
 * of two templates, a particle one and a light one, which are filled from the same video data and
 * subtitles. Long subtitles are shortened to three parts, and the requested number of slides
 * follows from the subtitles' length, the detail level and the theme unless a count is given.
 * Custom text comes last. The tests look for literal pieces in order, so rewording a template
 * means changing the pieces here too.
 */
#include "services/video_to_ppt.hpp"

#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace mirawen::services {
namespace {

// The counters are ready-made display strings that must reach the prompt unchanged, such as
// "1.2万". Sharing and duration are present so that the light prompt can be shown to leave them
// out.
const Json kInfo = {{"title", "向量数据库入门"},
                    {"author", "讲师甲"},
                    {"bvid", "BV1Ab4y1C7dE"},
                    {"url", "https://www.bilibili.com/video/BV1Ab4y1C7dE"},
                    {"desc", "一个关于索引的视频"},
                    {"stats",
                     {{"view", "1.2万"}, {"like", "999"}, {"coin", "88"}, {"favorite", "1.5千"}, {"danmaku", "12"},
                      {"comment", "34"}, {"share", "5"}, {"duration", "12分钟"}}}};

// Fails with the first piece that is missing or out of order.
void expect_in_order(const std::string& text, const std::vector<std::string>& pieces) {
  // The search position moves past each match, so pieces may not overlap and a piece listed twice
  // needs two separate places in the text.
  std::size_t at = 0;
  for (const auto& piece : pieces) {
    const auto found = text.find(piece, at);
    // A fatal assertion returns from this helper only; the calling test goes on with its next
    // line. The offset in the message tells how far the order held.
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << piece;
    at = found + piece.size();
  }
}

// Matches are counted without overlap. The piece must not be empty, since the position would then
// never advance.
std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// Subtitles whose every character tells its position: a letter per block of 2 500.
std::string marked_subtitles(std::size_t n) {
  // Characters 0 to 2 499 are 'a', the next block is 'b', and 20 000 characters end in 'h'. Up to
  // 65 000 characters the marks stay within a to z. Each one is a single byte, so byte and
  // character positions agree.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i / 2500);
  return out;
}

TEST(SlidePrompt, TheParticlePromptInItsOrder) {
  // The four characters of subtitles are far below any limit, so they appear whole and the count
  // is the 8-10 that this level gives for short input.
  const std::string p = build_slide_prompt(kInfo, "字幕内容", "cyan", "detailed");
  expect_in_order(p, {
      "你是顶级知识萃取师和前端设计师。根据以下B站视频信息，生成一个**多页PPT风格HTML页面**的内容。",
      "【本次风格方向】\n" + std::string(art_direction_for("cyan")),
      "【全风格质量契约】",
      "只输出 `<div class=\"ppt-container\">` 到对应闭合标签；禁止输出 Markdown、DOCTYPE、style、script 或解释文字。",
      "`background:#fff`", "`background:white`", "资料不足",
      "【视频信息】\n- 标题: 向量数据库入门\n- UP主: 讲师甲\n- BV号: BV1Ab4y1C7dE\n"
      "- 链接: https://www.bilibili.com/video/BV1Ab4y1C7dE\n"
      "- 播放: 1.2万 | 点赞: 999 | 硬币: 88 | 收藏: 1.5千 | 弹幕: 12 | 评论: 34 | 时长: 12分钟\n",
      "视频数据概览", "- 简介: 一个关于索引的视频",
      "【字幕/对白内容（用于提取干货）】\n字幕内容\n\n",
      "【HTML生成规范 — 严格遵守！】", "**你必须生成8-10个slide**", "```html",
      "<div class=\"ppt-container\">",
      "<div class=\"slide slide-cover active\" data-index=\"0\">", "DEEP DIVE",
      "<h1 class=\"main-title animate-item\">向量数据库入门</h1>", "subtitle", "UP主: 讲师甲 | BV: BV1Ab4y1C7dE",
      "video-link-btn\" href=\"https://www.bilibili.com/video/BV1Ab4y1C7dE\"", "play-circle", "在B站观看原视频",
      "data-index=\"1\"", "bar-chart-3", "视频数据概览", "data-grid",
      "\"play\"></i></div><div class=\"data-num\">1.2万</div><div class=\"data-label\">播放量",
      "\"heart\"", "点赞数", "\"coins\"", "投币数", "\"bookmark\"", "1.5千", "收藏数", "\"message-square\"", "弹幕数",
      "\"messages-square\"", "评论数", "\"share-2\"", "<div class=\"data-num\">5</div>", "分享数", "\"clock\"",
      "12分钟", "时长", "\"info\"", "视频简介", "简介原文: 一个关于索引的视频",
      "data-index=\"2\"", "lightbulb", "核心洞察", "insight-list", "<span class=\"em\">",
      "data-index=\"3\"", "highlight-box", "data-index=\"N\"", "金句摘录", "quote-grid", "quote-card",
      "22px", "<div class=\"nav-dots\" id=\"navDots\">", "<span>1</span>", "go(cur-1)", "&#9664;", "go(cur+1)",
      "&#9654;", "```",
      "【严格要求】", "8-10", "**内容深度要求：深入详细地展开每个观点，包含具体的例子、论据和细节。",
      "**只输出 <div class=\"ppt-container\"> 到 </div> 结束的完整HTML代码块**，包括导航UI",
      "直接从 <div class=\"ppt-container\"> 开始，到最后一个 </div> 结束",
      "\n\n现在开始生成："});
  // A piece in the list above could be followed by more text, so the end of the prompt needs its
  // own check.
  EXPECT_TRUE(p.ends_with("现在开始生成：")) << "nothing follows the closing line without custom text";
  EXPECT_EQ(occurrences(p, "quote-card\">"), 4u);
  // One example item for each of the eight entries in the statistics, from views to duration.
  EXPECT_EQ(occurrences(p, "<div class=\"data-item\">"), 8u);
}

TEST(SlidePrompt, TheLightPromptInItsOrder) {
  // Three spellings lead to the light template, again without regard to case or outer blanks.
  for (const char* theme : {"claude_slides", "claude", " Claude_Slides_V2 "}) {
    SCOPED_TRACE(theme);
    const std::string p = build_slide_prompt(kInfo, "字幕内容", theme, "simple", "", true);
    expect_in_order(p, {
        "你是知识萃取师和前端设计师。根据B站视频信息，生成多页幻灯片HTML。",
        "【引擎说明】", "你生成的内容会被注入基于 `mirawen_bot_slides.html` 的 Claude 幻灯片引擎。",
        "只输出幻灯片内容HTML（从<div class=\"ppt-container\">开始），不要写CSS/JS。",
        "动画偏好：使用参考页面的分段入场节奏：标题/分割线先出现，卡片或列表依次入场；可使用数据卡片、流程步骤、表格行的短暂级联动画。",
        "【设计与质量要求】", "Inter",
        "【视频信息】\n- 标题: 向量数据库入门\n- UP主: 讲师甲\n- 链接: https://www.bilibili.com/video/BV1Ab4y1C7dE\n"
        "- 真实数据: 播放=1.2万 | 点赞=999 | 硬币=88 | 收藏=1.5千 | 弹幕=12 | 评论=34\n"
        "- ⚠️ 以上数据为B站API真实数据，必须严格使用，禁止编造！\n- 简介: 一个关于索引的视频\n\n",
        "【字幕/对白】\n字幕内容\n\n",
        "【可用组件】", "## 幻灯片结构", "<div class=\"ppt-container\">", "active\" data-index=\"0\"",
        "<div class=\"logo-mark\">mirawen_bot</div>", "data-index=\"1\"", "## 标签",
        "<span class=\"tag\">DEEP DIVE</span>", "## 标题", "slide-title sm", "accent-text", "## 分割线",
        "## 卡片 + 网格", "content-grid three", "card-icon", "<h3>", "card-tags",
        "zap, lightbulb, book-open, globe, cpu, eye, thumbs-up, coins, message-square, share-2, heart, brain, "
        "shield, code-2, settings, play, clock",
        "## 要点列表", "feature-list", "<span class=\"num\">01</span>", "<strong>", "## 两栏布局", "## 表格",
        "table-wrap", "thead", "tbody", "## 总结页", "end-card", "SUMMARY", "divider center",
        "【页面结构】", "【严格要求】", "生成 4-6 个完整slide",
        "**内容深度要求：提炼最核心的3-5个观点，每个观点简要概括，追求极简精炼",
        "每页底部必须有 <div class=\"logo-mark\">mirawen_bot</div>",
        "只输出 <div class=\"ppt-container\">...最后</div> 的HTML", "不要输出markdown代码块标记或解释文字",
        "\n\n现在开始："});
    // The label is searched and not the id, because the id is still part of the video link.
    // Sharing and duration must be missing from the whole prompt, template text included.
    EXPECT_EQ(p.find("BV号"), std::string::npos);
    EXPECT_EQ(p.find("分享"), std::string::npos);
    EXPECT_EQ(p.find("时长"), std::string::npos);
  }
  // The flag only changes the light prompt's animation sentence.
  const std::string calm = build_slide_prompt(kInfo, "字幕", "claude_slides", "medium", "", false);
  // With the flag off the light prompt asks for calm animation; the run above, with the flag on,
  // expects the staged one.
  EXPECT_NE(calm.find("动画偏好：保持轻量入场动画：仅使用标题、正文和卡片的淡入上升，不添加粒子、数字滚动或复杂的逐项动画。"),
            std::string::npos);
  // The particle prompt ignores the flag completely.
  EXPECT_EQ(build_slide_prompt(kInfo, "字幕", "dark", "medium", "", true),
            build_slide_prompt(kInfo, "字幕", "dark", "medium", "", false));
}

TEST(SlidePrompt, SubtitleShorteningAndCounts) {
  // 20 000 characters at `medium`: characters 0-4 999, 7 500-12 499 and 15 000-19 999.
  const std::string subs = marked_subtitles(20000);
  const std::string particle = build_slide_prompt(kInfo, subs, "dark", "medium");
  // The middle part is centred: 20000 / 2 - 2500 = 7500. The kept parts are exactly the letters
  // a-b, d-e and g-h, so a cut shifted by one character would bring in a wrong letter. The
  // particle prompt marks its two gaps differently, while the light one below uses the same mark
  // twice.
  const std::string expected_particle = utils::cp_substr(subs, 0, 5000) + "\n...[中间部分省略]...\n" +
                                        utils::cp_substr(subs, 7500, 5000) + "\n...[末尾部分]...\n" +
                                        utils::cp_substr(subs, 15000, 5000);
  EXPECT_NE(particle.find("【字幕/对白内容（用于提取干货）】\n" + expected_particle + "\n\n"), std::string::npos);
  EXPECT_NE(particle.find("**你必须生成36-57个slide**"), std::string::npos);
  const std::string light = build_slide_prompt(kInfo, subs, "claude_slides", "medium");
  EXPECT_NE(light.find("【字幕/对白】\n" + utils::cp_substr(subs, 0, 5000) + "\n...[省略]...\n" +
                       utils::cp_substr(subs, 7500, 5000) + "\n...[省略]...\n" + utils::cp_substr(subs, 15000, 5000)),
            std::string::npos);
  // The same subtitles and level ask for fewer slides here than the 36-57 of the particle prompt.
  EXPECT_NE(light.find("生成 33-50 个完整slide"), std::string::npos);

  struct Row {
    const char* name;
    std::size_t chars;
    const char* theme;
    const char* level;
    // No value and 0 both mean that the range is worked out from the subtitles.
    std::optional<int> count;
    std::string want_count;  // as the particle or light prompt names it
    bool shortened;
  };
  // The limit at "simple" is inclusive: 8 000 characters stay whole and 8 001 are shortened, with
  // the same range of slides for both. An unknown level behaves like "medium", and empty subtitles
  // still ask for a full small deck.
  const std::vector<Row> rows = {
      {"3 000 at medium", 3000, "dark", "medium", std::nullopt, "**你必须生成6-8个slide**", false},
      {"empty at detailed", 0, "dark", "detailed", std::nullopt, "**你必须生成8-10个slide**", false},
      {"unknown level is medium", 3000, "dark", "deep", std::nullopt, "**你必须生成6-8个slide**", false},
      {"count 0 is none", 3000, "dark", "medium", 0, "**你必须生成6-8个slide**", false},
      {"exactly the simple limit", 8000, "dark", "simple", std::nullopt, "**你必须生成11-17个slide**", false},
      {"one more than the limit", 8001, "dark", "simple", std::nullopt, "**你必须生成11-17个slide**", true},
      {"light simple empty", 0, "claude_slides", "simple", std::nullopt, "生成 4-6 个完整slide", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = marked_subtitles(r.chars);
    const std::string p = build_slide_prompt(kInfo, text, r.theme, r.level, "", false, r.count);
    EXPECT_NE(p.find(r.want_count), std::string::npos);
    // This mark belongs to the particle prompt, which suffices because the only light row has
    // nothing to shorten.
    EXPECT_EQ(p.find("...[中间部分省略]...") != std::string::npos, r.shortened);
    // Each part is a third of the limit, 8000 / 3 = 2666 rounded down, so the tail starts at 8001
    // - 2666 = 5335. The line breaks on both sides fix its exact length.
    if (r.shortened) EXPECT_NE(p.find("\n" + utils::cp_substr(text, 8001 - 2666) + "\n\n"), std::string::npos);
  }
}

TEST(SlidePrompt, FixedCountThemesDescriptionsAndCustomText) {
  // A count of 10 stands in every place that names the count, in both prompts.
  const std::string particle = build_slide_prompt(kInfo, marked_subtitles(20000), "dark", "medium", "", false, 10);
  EXPECT_NE(particle.find("**你必须生成10个slide**"), std::string::npos);
  EXPECT_NE(particle.find("1. 必须生成10个完整的slide"), std::string::npos);
  // The range these subtitles would otherwise give must be gone, so no place in the prompt
  // contradicts the fixed count.
  EXPECT_EQ(particle.find("36-57"), std::string::npos);
  const std::string light = build_slide_prompt(kInfo, marked_subtitles(20000), "claude_slides", "medium", "", false, 10);
  EXPECT_NE(light.find("生成 10 个完整slide"), std::string::npos);
  EXPECT_EQ(light.find("33-50"), std::string::npos);

  // `purple` has no art direction of its own: the `dark` one, in the particle prompt.
  const std::string purple = build_slide_prompt(kInfo, "字幕", "purple");
  EXPECT_NE(purple.find("【本次风格方向】\n" + std::string(art_direction_for("dark")) + "\n"), std::string::npos);
  EXPECT_NE(purple.find("多页PPT风格HTML页面"), std::string::npos);

  // Missing members show their defaults; a long description is cut to 500 characters in both.
  Json sparse = {{"desc", std::string(800, 'd')}};
  // The description has 800 characters, and both templates share the same defaults and the same
  // cut.
  for (const char* theme : {"dark", "claude_slides"}) {
    SCOPED_TRACE(theme);
    const std::string p = build_slide_prompt(sparse, "字幕", theme);
    EXPECT_NE(p.find("- 标题: 未知视频\n- UP主: 未知UP主\n"), std::string::npos);
    EXPECT_NE(p.find("- 简介: " + std::string(500, 'd') + "\n"), std::string::npos);
    // Covers the whole prompt, so a second place that quotes the description may not show the
    // uncut text either.
    EXPECT_EQ(p.find(std::string(501, 'd')), std::string::npos);
  }
  // A missing statistic becomes a question mark, so the line keeps its shape even with no
  // statistics at all.
  EXPECT_NE(build_slide_prompt(sparse, "字幕", "dark").find("- 播放: ? | 点赞: ? | 硬币: ? | 收藏: ? | 弹幕: ? | 评论: ? | 时长: ?\n"),
            std::string::npos);

  // Custom text: blank adds nothing; otherwise trimmed, after the closing line of either prompt.
  for (const char* theme : {"dark", "claude_slides"}) {
    SCOPED_TRACE(theme);
    const std::string plain = build_slide_prompt(kInfo, "字幕", theme);
    // Full equality shows that blank custom text does not even leave the heading of its section
    // behind.
    EXPECT_EQ(build_slide_prompt(kInfo, "字幕", theme, "medium", " \n\t "), plain);
    // The prompt must equal the plain one plus this suffix, so custom text may not alter anything
    // ahead of it.
    EXPECT_EQ(build_slide_prompt(kInfo, "字幕", theme, "medium", "  多用表格 \n"),
              plain + "\n\n【用户自定义要求（优先遵守，不得破坏HTML结构）】\n多用表格");
  }
}

}  // namespace
}  // namespace mirawen::services

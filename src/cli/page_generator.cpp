/*
 * Turns a page request into the instruction text for an HTML page, and turns the reply into a file
 * on disk. There are two prompt paths: the slide path extends the text from
 * services::build_slide_prompt, while the page path writes its whole text here. Both then add the
 * detail level, page count, fixed pages and blend from the same request. The option tables supply
 * both the menu rows and the prompt fragments, found by the key a user types or by id. A reply is
 * freed of its code fence, a corrected page is also checked for completeness, and saving picks a
 * new name when the target exists.
 */
#include "cli/page_generator.hpp"

#include "services/video_to_ppt.hpp"
#include "utils/helpers.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdio>

namespace mirawen::cli {

namespace fs = std::filesystem;

namespace {

// Used by style_description when the id is in no row, so the prompt still carries a style
// instruction.
constexpr std::string_view kAutoStyle = "自动选择最合适的视觉风格";
constexpr std::string_view kAutoFormat =
    "输出格式：请AI你根据视频内容自动判断最佳呈现方式（教程→PPT、观点→文章、故事→动画等）。";
// Limits the video text in the page path only; the slide path hands its text on uncut.
constexpr std::size_t kPromptContentChars = 15000;

// Each row holds the key the user types, the id used for lookup, the menu line and the text put
// into the prompt. The array size is written out: more rows than 18 do not compile, and fewer
// would leave blank rows at the end of the menu.
constexpr std::array<PageOptionRow, 18> kStyles = {{
    {"1", "claude_slides", "🖼️ Claude 幻灯片 (推荐) — 基于 mirawen_bot_slides.html，可选完整分段动画+亮暗切换",
     "Claude幻灯片风格（基于 mirawen_bot_slides.html）：白/黑/灰配暖橙强调色，支持亮暗主题切换、进度条和翻页动画"},
    {"2", "dark", "🌙 暗夜粒子 — 暗色+红金粒子Canvas动画+科技感",
     "暗夜粒子风格：背景#0a0a1a，红金配色#e94560/#feca57，粒子Canvas动画，科技感强；适合科技、游戏和深度内容"},
    {"3", "light", "💡 极简白昼 — 亮色现代+干净排版+阅读优先",
     "极简白昼风格：白色或浅灰背景，干净排版，大量留白，阅读优先；适合知识、教程和教育类内容"},
    {"4", "slide", "🎞️ 幻灯片叙事 — 多页翻页+章节导航+动画入场",
     "幻灯片叙事风格：多页逐页翻动，章节导航，入场动画，底部进度点，每页一个主题"},
    {"5", "card", "🃏 卡片画廊 — 卡片网格+悬停动效+信息密度高",
     "卡片画廊风格：卡片网格布局，悬停动效（放大、阴影），信息密度高；适合清单式总结和对比"},
    {"6", "bento", "🍱 Bento 网格 — 卡片拼图式不规则网格布局，iOS小组件风格",
     "Bento网格风格（2025年最热门的设计趋势）：大小不一的圆角卡片拼成不规则网格，苹果式留白；适合产品展示、功能亮点和知识拆解"},
    {"7", "glass", "🫧 玻璃拟态 — 毛玻璃半透明+背景模糊，现代SaaS风格",
     "玻璃拟态风格：毛玻璃半透明卡片（backdrop-filter模糊），柔和渐变背景，细边框，层次纵深；现代SaaS或高端品牌质感"},
    {"8", "aurora", "🌌 极光渐变 — 流动渐变网格背景+梦幻色彩过渡",
     "极光渐变风格：流动的渐变网格背景，紫、蓝、绿、粉之间梦幻过渡，柔和发光卡片，视觉冲击力强"},
    {"9", "neobrutal", "⚡ 新野蛮主义 — 粗黑边框+高对比度+大胆撞色+Figma风格",
     "新野蛮主义风格：3-4px粗黑实线边框，高对比扁平色块，大胆撞色（黄底黑字、粉底蓝字），硬阴影 4px 4px 0 #000，Figma社区风格"},
    {"10", "oled", "🌑 深色OLED — 纯黑背景+霓虹点缀+护眼暗色主题",
     "深色OLED风格：纯黑#000背景，深色卡片#111/#1a1a1a，低亮度霓虹点缀（柔紫、青、橙），护眼；适合夜间阅读和代码"},
    {"11", "cyberpunk", "🏙️ 赛博朋克 — 霓虹灯效+暗黑背景+科幻故障风",
     "赛博朋克风格：暗黑背景，青/品红/黄霓虹发光，故障文字，扫描线，网格线，终端字体；适合科技、科幻和游戏"},
    {"12", "neumorphism", "💎 新拟态 — 柔和UI/内凹外凸圆角/柔和阴影/智能家居控制台风格",
     "新拟态风格：柔和UI，多层box-shadow做出内凹外凸的圆角元素，柔和单色（浅灰或米白），像智能家居控制台、音乐播放器或计算器的注塑质感；注意保证足够对比度"},
    {"13", "liquid_glass", "🧊 液态玻璃 — 毛玻璃透明层+透光层次感/磨砂质感/OS高端科技产品官网",
     "液态玻璃风格（灵感来自Apple Vision Pro）：多层毛玻璃透明面板（backdrop-filter blur、saturate、brightness），透光层次，磨砂质感，折射高光；高端产品官网、仪表盘或VR界面，通透轻盈"},
    {"14", "nostalgic", "📻 复古主义 — 像素风/复古GUI/老式操作系统质感/80年代流行元素/早期Windows/Mac界面",
     "复古主义风格：像素字体，复古GUI窗口，Windows 95和Mac OS 9的质感，80、90年代流行元素（CGI、荧光色、波点），像素图标，等宽或复古衬线字体；创意工作室、插画师或设计师网站"},
    {"15", "linear", "🔲 Linear风格 — 线性色彩背景/发光边框/未来科技UI/Web3项目/加密工具Landing Page",
     "Linear设计风格（灵感来自Linear应用）：紫到蓝到青的渐变背景，发光边框和输入框，未来感UI，极简字体；Web3项目、加密工具、落地页和开发者工具"},
    {"16", "gradient_new", "🌈 新变风 — 色彩渐变/科技或潮流/视觉抓眼球/Landing Page创意工作室官网",
     "新变风：超越常规配色的鲜艳大胆渐变（紫配绿、橙渐粉），科技或潮流感，抓人眼球；落地页、创意工作室和品牌官网"},
    {"17", "soft_pop", "☁️ 柔和流行 — 柔和力和玩具色/手绘插画/卡通插画/圆润字体/儿童APP/UI/健康儿童产品界面",
     "柔和流行风格：柔和的马卡龙和糖果色，手绘或卡通插画，圆润无衬线字体，可爱的按钮和卡片；儿童应用、健康和育儿产品，像当下流行的生活方式和潮玩应用"},
    {"18", "promptport", "🤖 PromptPort风格 — 深黑背景+霓虹绿青发光+Emoji图标+巨大标题+模块卡片+AI/Web3科技极简",
     "PromptPort风格（AI原生、Web3极简）：纯黑#000000背景，霓虹绿青强调色#00FFAA，辅以紫蓝渐变，几何无衬线字体（Inter、Space Grotesk），巨大粗体标题，模块化卡片网格（半透明#1A1A1A配发光细边框），Emoji图标，柔光按钮，单页滚动，大量留白；适合AI产品、Web3、开发者工具和数字资产"},
}};

constexpr std::array<PageOptionRow, 6> kFormats = {{
    {"1", "webpage", "📄 正常网页 — 标准文章/知识卡片布局",
     "输出格式：标准网页文章布局，适合阅读。包含导航、内容区、侧边栏或底部推荐。"},
    {"2", "ppt", "🎞️ PPT演示 — 多页幻灯片+键盘翻页+动画",
     "输出格式：多页PPT幻灯片风格。每页一个主题，支持键盘←→翻页、底部导航点、入场动画。"},
    {"3", "animation", "🎬 动画讲解 — 步骤动画+渐进展示+叙事节奏",
     "输出格式：动画讲解风格。内容分步骤渐进展示，带滚动触发动画、打字机效果、步骤编号，像一场讲解演出。"},
    {"4", "ai_suggest", "🤖 AI建议 — 让AI分析内容后推荐最佳格式",
     "输出格式：请先分析视频内容属于哪一类（教程、访谈、观点、新闻、Vlog等），在回复的第一行用 <!--FORMAT:xxx--> "
     "写出推荐的格式（webpage、ppt、animation、tech_explainer、ppt_explainer 之一），然后按该格式生成页面。"},
    {"5", "tech_explainer", "🔬 技术科普动画 — 知识图解+视觉化拆解+3B1B风格叙事",
     "输出格式：技术科普动画，参考3Blue1Brown或Kurzgesagt的讲解方式，用图解、图表和流程图呈现核心概念，把复杂原理拆成逐步动画。要求：\n"
     "1. 每个要点配一个可视化（SVG、CSS绘图或信息图）\n2. 因果关系用动画箭头表示\n3. 抽象概念配形象的类比图\n"
     "4. 每个知识模块使用统一的颜色编码\n5. 分多个章节，支持键盘翻页\n6. 数据用动画图表展示\n7. 结尾给出一张知识地图总结全部内容"},
    {"6", "ppt_explainer", "🔀 PPT+科普融合 — 幻灯片框架+图解动画混合，可自定义融合比例",
     "输出格式：PPT+科普融合。外层是幻灯片框架（左右翻页、导航点、进度条），每一页内部使用科普图解：概念用SVG示意图或信息图，"
     "原理用动画箭头，数据用动画图表。外是幻灯片，内是科普讲解。"},
}};

// One detail level with two wordings: row.prompt_text goes into the page path, slide_paragraph
// into the slide path.
struct DetailRow {
  PageOptionRow row;
  std::string_view slide_paragraph;
};

// The medium row has to stay second, because detail_for falls back to index 1.
constexpr std::array<DetailRow, 3> kDetails = {{
    {{"1", "brief", "✂️ 简短 — 精简要点，快速浏览", "【详细程度：简短】精简提炼，只保留核心要点和关键信息，省略次要细节。"},
     "【详细程度：简短】请精简提炼核心要点，每个slide只保留最关键的信息。减少修饰性文字，用bullet point代替长篇段落。"},
    {{"2", "medium", "📖 中长 — 内容充实，适合阅读", "【详细程度：中长】内容充实但不冗长，每个知识点给出必要说明。"},
     "【详细程度：中长】请保持内容充实但不冗长，每个知识点给出必要说明即可。"},
    {{"3", "long", "📚 很长 — 深度展开，面面俱到", "【详细程度：很长】深度展开每个知识点，充分论述，包含案例和细节，内容非常详尽。"},
     "【详细程度：很长】请深度展开每个知识点，充分展开论述，引用原文对话/案例，每个slide内容要非常充实，不要省略任何重要细节。"},
}};

// page_details needs a span of plain PageOptionRow, but in kDetails the rows are interleaved with
// the slide paragraphs, so they are copied side by side once. The copy is static because the span
// would otherwise point at a dead array.
const std::array<PageOptionRow, 3>& detail_rows() {
  static const std::array<PageOptionRow, 3> rows = {kDetails[0].row, kDetails[1].row, kDetails[2].row};
  return rows;
}

const DetailRow& detail_for(std::string_view id) {
  for (const auto& d : kDetails) {
    if (d.row.id == id) return d;
  }
  // An unknown or empty id is treated as medium, so callers get a valid row without a check.
  return kDetails[1];
}

std::string stat(const PageRequest& r, const char* key) {
  const auto it = r.stats.find(key);
  return it == r.stats.end() || it->second.empty() ? "??" : it->second;
}

std::optional<int> whole_number(std::string_view text) {
  text = utils::strip(text);
  // from_chars does not accept a leading plus sign, so it is taken off by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: " +12 " gives 12, while "12页" stops early and is
  // refused. A value too large for int is refused through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "n" drops the default opening and closing pages; other text is passed on as the user's own wish.
// Both callers skip this when the field is empty, which leaves the prompt without any such
// paragraph.
std::string fixed_pages_paragraph(std::string_view fixed, std::string_view none_text) {
  if (fixed == "n") return std::string(none_text);
  return "【前后固定页自定义】" + std::string(fixed);
}

}  // namespace

// These spans view tables that live as long as the program, so callers may keep them and pointers
// into them.
std::span<const PageOptionRow> page_styles() { return kStyles; }
std::span<const PageOptionRow> page_formats() { return kFormats; }
std::span<const PageOptionRow> page_details() { return detail_rows(); }
std::string_view slide_detail_paragraph(std::string_view detail_id) { return detail_for(detail_id).slide_paragraph; }

// Matches the typed key, not the id, and exactly: "1" finds the first style, "01" finds nothing.
// The pointer leads into `rows` and is null without a match.
const PageOptionRow* find_option(std::span<const PageOptionRow> rows, std::string_view answer) {
  for (const auto& row : rows) {
    if (row.key == answer) return &row;
  }
  return nullptr;
}

std::string_view style_description(std::string_view style_id) {
  for (const auto& row : kStyles) {
    if (row.id == style_id) return row.prompt_text;
  }
  return kAutoStyle;
}

std::string_view format_instruction(std::string_view format_id) {
  for (const auto& row : kFormats) {
    if (row.id == format_id) return row.prompt_text;
  }
  return kAutoFormat;
}

// An empty answer is valid and gives a default PageCount; nullopt is kept for answers that cannot
// be read. "10" gives an exact count and "8-12" gives the pair 8 and 12, which the prompt builders
// word differently.
std::optional<PageCount> parse_page_count(std::string_view answer) {
  answer = utils::strip(answer);
  if (answer.empty()) return PageCount{};
  // Tested before the single number, so a hyphen always means a range. "-5" therefore has an empty
  // first part and is refused, not read as a negative count.
  if (answer.find('-') != std::string_view::npos) {
    const auto parts = utils::split(answer, "-");
    const auto least = whole_number(parts[0]);
    const auto most = whole_number(parts[1]);
    if (!least || !most) return std::nullopt;
    return PageCount{std::pair{*least, *most}};
  }
  const auto n = whole_number(answer);
  if (!n) return std::nullopt;
  return PageCount{*n};
}

std::string _format_num(std::optional<std::int64_t> count) {
  if (!count || *count <= 0) return "0";
  char buf[32];
  // The larger unit has to be tested first, since such counts also pass the test below. 150000000
  // becomes "1.5亿", 12345 becomes "1.2万", and 9999 is printed in full.
  if (*count >= 100000000) {
    std::snprintf(buf, sizeof buf, "%.1f亿", static_cast<double>(*count) / 100000000.0);
    return buf;
  }
  if (*count >= 10000) {
    std::snprintf(buf, sizeof buf, "%.1f万", static_cast<double>(*count) / 10000.0);
    return buf;
  }
  return std::to_string(*count);
}

std::string format_duration(std::int64_t seconds) {
  // Zero stands for an unknown length and gets the same mark as a missing statistic. Minutes are
  // not folded into hours: 125 gives "2:05" and 3725 gives "62:05".
  if (seconds == 0) return "??";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
  return buf;
}

std::string _clean_code_fence(std::string_view reply) {
  std::string_view text = utils::strip(reply);
  // Only a fence at the very start is removed; a reply with words in front of it comes back whole,
  // apart from outer whitespace.
  if (!text.starts_with("```")) return std::string(text);
  text.remove_prefix(3);
  const auto close = text.find("```");
  // Cutting at the next fence also drops any remarks after it. A reply that ended before its
  // closing fence keeps everything it has.
  if (close != std::string_view::npos) text = text.substr(0, close);
  text = utils::strip(text);
  // Removes the language tag left over from the opening fence. A page itself begins with "<", so
  // it is not shortened by this.
  if (utils::ascii_lower(text.substr(0, 4)) == "html") text = utils::strip(text.substr(4));
  return std::string(text);
}

std::string build_slide_path_prompt(const PageRequest& r) {
  Json stats = Json::object();
  for (const char* key : {"view", "like", "coin", "favorite", "danmaku", "comment", "duration"}) stats[key] = stat(r, key);
  const Json info = {{"title", r.title}, {"author", r.up_name},         {"bvid", r.bvid},
                     {"url", r.video_url}, {"desc", utils::cp_cut(r.desc, 500)}, {"stats", stats}};
  // The service gets a constant "medium"; the level the user chose follows as its own paragraph
  // below.
  std::string prompt = services::build_slide_prompt(info, r.ctx, r.style, "medium", r.custom_prompt, r.enhanced_animations);
  prompt += "\n\n" + std::string(slide_detail_paragraph(r.detail));
  // A pair of 8 and 12 asks for 8~12 slides and a single 10 for exactly ten. With neither, the
  // prompt asks for every chapter to be written out in full, whereas the page path adds nothing in
  // that case.
  if (const auto* pair = std::get_if<std::pair<int, int>>(&r.count)) {
    const std::string least = std::to_string(pair->first), most = std::to_string(pair->second);
    prompt += "\n\n【页数要求】严格生成 " + least + "~" + most + " 个slide，不要少于" + least + "个，不要超过" + most + "个。";
  } else if (const auto* n = std::get_if<int>(&r.count)) {
    prompt += "\n\n【页数要求】严格生成正好 " + std::to_string(*n) + " 个slide，不多不少。";
  } else {
    prompt += "\n\n【内容要求】视频内容很长，请充分展开每个章节，不要省略任何重要知识点。每个slide内容要充实，不是一两句话就带过。";
  }
  if (!r.fixed_pages.empty()) {
    prompt += "\n\n" + fixed_pages_paragraph(r.fixed_pages,
                                             "【前后固定页】取消默认的封面+数据概览+金句总结固定页模板。所有slide由你自由设计内容结构，"
                                             "不必遵循Slide1封面/Slide2数据/最后页总结的套路。");
  }
  if (!r.blend.empty()) prompt += "\n\n【PPT+科普融合自定义】" + r.blend;
  return prompt;
}

std::string build_page_path_prompt(const PageRequest& r) {
  std::string p = "你是一个顶级网页设计师和知识萃取师。根据以下B站视频信息生成一个完整的HTML页面(内嵌CSS,响应式)。\n\n";
  // Only this path uses r.format. Both lookups have a fallback text, so an unknown id still gives
  // a usable instruction.
  p += "视觉风格要求：" + std::string(style_description(r.style)) + "\n" + std::string(format_instruction(r.format)) + "\n\n";
  p += "设计要求：\n"
       "- CSS必须内嵌在<style>标签中，代码完整可独立运行\n"
       "- 使用现代设计：圆角卡片、柔和阴影、合适的留白和层级\n"
       "- 配色方案专业统一，字体大小有层次（标题→正文→辅助文字）\n"
       "- **禁止使用彩色文字**（红/蓝/绿/紫等），正文只用黑白灰色阶，重点强调使用主题强调色\n"
       "- 支持移动端响应式(@media max-width:768px)\n"
       "- 页面必须包含：视频标题、UP主、内容总结、关键要点/知识点、金句摘录\n"
       "- 只输出完整HTML代码(从<!DOCTYPE html>开始)，不要额外解释\n\n";
  p += "Video title: " + r.title + "\nUP主: " + r.up_name + "\nLink: " + r.video_url + "\n\n";
  p += "⚠️ 以下视频数据为真实统计数据，必须在页面中准确展示（如\"视频数据概览\"卡片），不得编造：\n";
  const std::pair<const char*, const char*> lines[] = {{"播放量", "view"},    {"点赞数", "like"},    {"投币数", "coin"},
                                                       {"收藏数", "favorite"}, {"弹幕数", "danmaku"}, {"评论数", "comment"},
                                                       {"时长", "duration"}};
  // Labels and keys are paired in one table, so each number stands next to its own name. The keys
  // are the same seven that the slide path sends.
  for (const auto& [label, key] : lines) p += "- " + std::string(label) + ": " + stat(r, key) + "\n";
  p += r.desc.empty() ? "" : "视频简介: " + utils::cp_cut(r.desc, 300);
  // The cut applies only to the video text, so the detail, count and custom wishes added after it
  // are kept however long the video is.
  p += "\n\n【视频内容（基于字幕/对白）】\n" + utils::cp_cut(r.ctx, kPromptContentChars);
  p += "\n\n" + std::string(detail_for(r.detail).row.prompt_text);
  if (const auto* pair = std::get_if<std::pair<int, int>>(&r.count)) {
    p += "\n\n页面数量要求：生成 " + std::to_string(pair->first) + "~" + std::to_string(pair->second) + " 页（幻灯片/章节）。";
  } else if (const auto* n = std::get_if<int>(&r.count)) {
    p += "\n\n页面数量要求：严格生成 " + std::to_string(*n) + " 页（幻灯片/章节）。";
  }
  if (!r.custom_prompt.empty()) p += "\n\n用户额外要求: " + r.custom_prompt;
  if (!r.fixed_pages.empty()) {
    p += "\n\n" + fixed_pages_paragraph(r.fixed_pages, "【前后固定页】取消默认的封面+数据概览+金句总结固定页模板。自由设计所有页面内容结构。");
  }
  if (!r.blend.empty()) p += "\n\n【PPT+科普融合自定义】" + r.blend;
  return p;
}

// The page goes in whole, because the reply is meant to replace it whole. The request for bare
// HTML matches what fixed_page accepts.
std::string auto_fix_prompt(std::string_view page) {
  return "你是一个前端专家。请仔细审查以下HTML代码的**布局和样式问题**。\n"
         "    \n"
         "    要求：\n"
         "    1. 检查所有slide是否居中显示（position:absolute + margin:auto 是否正确）\n"
         "    2. 检查内容是否溢出容器、是否有遮挡问题\n"
         "    3. 检查字体大小、间距是否合理\n"
         "    4. 检查暗色/亮色主题切换是否正常工作\n"
         "    5. **只修复有问题的部分，不要改动正常的内容**\n"
         "    \n"
         "    请直接返回完整的修复后HTML（不要加任何解释文字），确保：\n"
         "    - 所有 .slide 使用 position:absolute + top:0;left:0;right:0;bottom:0;margin:auto 居中\n"
         "    - 内容不超出 slide 容器\n"
         "    - 动画入场效果正常\n"
         "    \n"
         "    HTML代码如下:\n"
         "    ```html\n"
         "    " +
         std::string(page) + "\n    ```";
}

// Narrower than auto_fix_prompt: it asks only for what the user reported and for content and style
// to stay. The feedback is inserted as typed.
std::string feedback_fix_prompt(std::string_view feedback, std::string_view page) {
  return "用户报告以下HTML页面有问题：" + std::string(feedback) +
         "\n"
         "    \n"
         "    请修复这些问题。直接返回完整修复后的HTML（不加解释），保持原有内容和风格不变。\n"
         "    只修复用户提到的问题，不要做其他改动。\n"
         "    \n"
         "    HTML代码:\n"
         "    ```html\n"
         "    " +
         std::string(page) + "\n    ```";
}

std::optional<std::string> fixed_page(std::string_view reply) {
  std::string page = _clean_code_fence(reply);
  // The lower-case copy serves only the tests; the page is returned with its own capitals.
  const std::string lower = utils::ascii_lower(page);
  const bool opens = lower.starts_with("<!doctype html") || lower.starts_with("<html");
  // Both ends are checked, so an explanation in place of a page, or a page that breaks off before
  // its closing tag, gives nullopt and not a damaged file.
  if (!opens || lower.find("</html>") == std::string::npos) return std::nullopt;
  return page;
}

std::string default_page_name(std::string_view title, std::string_view style_id, std::int64_t unix_seconds) {
  std::string cleaned;
  // Goes by code point, so a Chinese character is not split into bytes. The characters replaced
  // are those Windows refuses in file names.
  for (char32_t c : utils::to_u32(title)) {
    const bool refused = c == U'\\' || c == U'/' || c == U'*' || c == U'?' || c == U':' || c == U'"' || c == U'<' ||
                         c == U'>' || c == U'|';
    cleaned += refused ? std::string("_") : utils::to_utf8(c);
  }
  // Only the title is cut to 30, so the style, time and extension always survive. Title "a/b",
  // style "dark" and time 1700000000 give "a_b_dark_1700000000.html".
  return utils::cp_cut(cleaned, 30) + "_" + std::string(style_id) + "_" + std::to_string(unix_seconds) + ".html";
}

fs::path save_target(std::string_view answer, const fs::path& default_dir, std::string_view default_name) {
  answer = utils::strip(answer);
  if (answer.empty()) return default_dir / default_name;
  const fs::path given = utils::expand_user(answer);
  // An answer names a file only if it ends in .html, in any case: "out/a.HTML" is a file,
  // "out/pages" a folder. The trailing separator is looked at as well, so "a.html/" counts as a
  // folder.
  if (answer.ends_with("/") || answer.ends_with("\\") || utils::ascii_lower(given.extension().string()) != ".html") {
    return given / default_name;
  }
  return given;
}

fs::path save_page(std::string_view page, fs::path target, std::int64_t unix_seconds) {
  // A bare name such as "a.html" has an empty parent path; making it absolute first gives
  // create_directories a real folder to work with.
  target = fs::absolute(target);
  fs::create_directories(target.parent_path());
  // An existing page is not overwritten: "a.html" becomes "a_1700000000.html" beside it. The
  // result can therefore differ from the path asked for, and callers should use the returned one.
  if (fs::exists(target)) {
    target = target.parent_path() / (target.stem().string() + "_" + std::to_string(unix_seconds) + target.extension().string());
  }
  utils::atomic_write_file(target, page);
  return target;
}

}  // namespace mirawen::cli

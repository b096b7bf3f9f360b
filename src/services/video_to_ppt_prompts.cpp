// The user messages that ask the model for a slide fragment: the particle engine's prompt and the
// light engine's. Their quoted lines, section order, template classes, counts and limits are what
// the page engines and the callers' checks rely on.

#include "services/video_to_ppt.hpp"

#include "utils/json_access.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirawen::services {
namespace {

using utils::text_member;

// One detail level's tuning for both prompts. They share limit and base_minimum, while the
// slide-count divisors and the depth sentence are kept apart for each.
struct DetailRow {
  std::size_t limit;
  // Subtitle code points per slide. low is the larger number because it divides the length to give
  // the low end of the range, and high gives the high end; both must be nonzero.
  std::size_t particle_low, particle_high;
  std::size_t light_low, light_high;
  std::size_t base_minimum;
  std::string_view particle_depth, light_depth;
};

// The values are positional: 8000 is limit, 700 and 450 the particle divisors, 700 and 500 the
// light ones, 4 base_minimum. Swapping number fields in DetailRow would shift them without a
// compile error.
constexpr DetailRow kSimple{8000, 700, 450, 700, 500, 4,
                            "提炼最核心的3-5个观点，每个观点用1-2句话概括即可，不需要长篇展开",
                            "提炼最核心的3-5个观点，每个观点简要概括，追求极简精炼"};
constexpr DetailRow kMedium{15000, 550, 350, 600, 400, 6,
                            "保持适中的内容密度，每个观点展开说明但不要太冗长，兼顾全面性和可读性",
                            "保持适中的内容密度，每个观点展开说明但不要太冗长"};
// Smaller divisors ask for more slides from the same text: in the particle prompt 14000 code
// points give "40-63" here, against "20-31" with kSimple.
constexpr DetailRow kDetailed{30000, 350, 220, 400, 250, 8,
                              "深入详细地展开每个观点，包含具体的例子、论据和细节。充分利用字幕内容，尽可能完整地呈现视频中的所有知识点",
                              "深入详细地展开每个观点，包含具体例子、论据和细节，尽可能完整呈现所有知识点"};

// Matching is exact and case-sensitive; an empty or unknown level gets kMedium, not an error. The
// reference points at a constant with static lifetime, so callers may keep it.
const DetailRow& detail_row(std::string_view level) {
  if (level == "simple") return kSimple;
  if (level == "detailed") return kDetailed;
  return kMedium;
}

// Fallbacks are already applied, so the builders join these strings without checks. bvid, share
// and duration reach only the particle prompt.
struct Facts {
  std::string title, author, bvid, url, desc;
  std::string view, like, coin, favorite, danmaku, comment, share, duration;
};

Facts facts_of(const SlideVideoInfo& info) {
  // value() throws on JSON that is not an object, hence the test first. Without a stats key, the
  // empty object sends the figures below to their "?" fallback.
  const Json stats = info.is_object() ? info.value("stats", Json::object()) : Json::object();
  Facts f;
  f.title = text_member(info, "title", "未知视频");
  f.author = text_member(info, "author", "未知UP主");
  f.bvid = text_member(info, "bvid", "");
  f.url = text_member(info, "url", "");
  // Cut in code points, so a multi-byte Chinese character is not split. The particle prompt prints
  // desc twice, so its cost counts double there.
  f.desc = utils::cp_cut(text_member(info, "desc", ""), 500);
  // A "?" shows that a figure is unknown. A 0 would read as real data, since both prompts tell the
  // model to use these numbers exactly as given.
  f.view = text_member(stats, "view", "?");
  f.like = text_member(stats, "like", "?");
  f.coin = text_member(stats, "coin", "?");
  f.favorite = text_member(stats, "favorite", "?");
  f.danmaku = text_member(stats, "danmaku", "?");
  f.comment = text_member(stats, "comment", "?");
  f.share = text_member(stats, "share", "?");
  f.duration = text_member(stats, "duration", "?");
  return f;
}

// Head, a middle piece and the tail of a text longer than `limit` code points, a third each.
std::string shorten_subtitles(std::string_view text, std::size_t limit, std::string_view first_marker,
                              std::string_view second_marker) {
  const std::size_t n = utils::cp_len(text);
  if (n <= limit) return std::string(text);
  // The three pieces take h each and the markers come on top. For n = 60000 and limit = 30000, h
  // is 10000 and the head covers 0 to 9999.
  const std::size_t h = limit / 3;
  const std::size_t half = n / 2, half_piece = h / 2;
  // Centres the middle piece: 30000 - 5000 = 25000 in that example, so it covers 25000 to 34999.
  // The comparison keeps the unsigned subtraction from wrapping, and the max keeps the piece from
  // starting inside the head.
  const std::size_t middle_start = std::max(h, half > half_piece ? half - half_piece : 0);
  // The tail starts at n - h, here 50000. Because n is greater than limit, the pieces never
  // overlap and no passage is quoted twice.
  return utils::cp_substr(text, 0, h) + "\n" + std::string(first_marker) + "\n" + utils::cp_substr(text, middle_start, h) +
         "\n" + std::string(second_marker) + "\n" + utils::cp_substr(text, n - h);
}

std::string count_text(std::size_t n, std::size_t base_minimum, std::size_t low, std::size_t high,
                       std::optional<int> slide_count) {
  // A requested count is used as it is, without applying the minimum; 0 means the same as no
  // request.
  if (slide_count && *slide_count != 0) return std::to_string(*slide_count);
  // Integer division rounds down. With the medium particle row, n = 3000 gives 3000 / 550 = 5,
  // which base_minimum lifts to 6.
  const std::size_t minimum = std::max(base_minimum, n / low);
  // Keeps the range at least two wide: 3000 / 350 = 8 equals 6 + 2, giving "6-8". Empty subtitles
  // give the same text.
  const std::size_t maximum = std::max(minimum + 2, n / high);
  return std::to_string(minimum) + "-" + std::to_string(maximum);
}

// Builds the prompt from top to bottom: style, quality contract, facts, subtitles, an HTML
// template to copy and the closing rules. theme_id only selects the art direction text; the
// template is the same for each theme that comes here.
std::string particle_prompt(const SlideVideoInfo& info, std::string_view subtitles, std::string_view theme_id,
                            std::string_view level, std::optional<int> slide_count) {
  const DetailRow& row = detail_row(level);
  const Facts f = facts_of(info);
  // Uses the full subtitle length, not the shortened text, so the range keeps growing after
  // row.limit is passed.
  const std::string count = count_text(utils::cp_len(subtitles), row.base_minimum, row.particle_low,
                                       row.particle_high, slide_count);
  const std::string subs = shorten_subtitles(subtitles, row.limit, "...[中间部分省略]...", "...[末尾部分]...");

  std::string p;
  p += "你是顶级知识萃取师和前端设计师。根据以下B站视频信息，生成一个**多页PPT风格HTML页面**的内容。\n\n";
  p += "【本次风格方向】\n" + std::string(art_direction_for(theme_id)) + "\n\n";
  p += "【全风格质量契约】\n"
       "1. 只输出 `<div class=\"ppt-container\">` 到对应闭合标签；禁止输出 Markdown、DOCTYPE、style、script 或解释文字。\n"
       "2. 只使用引擎提供的类名、CSS 变量和线性图标；禁止在内容中写白色背景（`background:#fff`、`background:white`）、"
       "固定的黑色或白色文字颜色，或任何全页样式。\n"
       "3. 每页只服务一个结论：标题、依据、必要的例子或数据、一句收获；禁止空洞的营销文案、重复卡片和编造的事实。\n"
       "4. 浅色和深色主题都必须清晰可读：文字和卡片使用 CSS 变量；深色主题上不要出现白色色块或低对比度的灰色文字。\n"
       "5. 作为依据的图片或截图必须保留来源时间点；没有可靠素材时该页写“资料不足”，不要编造。\n\n";
  p += "【视频信息】\n"
       "- 标题: " + f.title + "\n"
       "- UP主: " + f.author + "\n"
       "- BV号: " + f.bvid + "\n"
       "- 链接: " + f.url + "\n"
       "- 播放: " + f.view + " | 点赞: " + f.like + " | 硬币: " + f.coin + " | 收藏: " + f.favorite +
       " | 弹幕: " + f.danmaku + " | 评论: " + f.comment + " | 时长: " + f.duration + "\n"
       "- ⚠️ 以上是从B站API获取的真实统计数据，\"视频数据概览\"页必须严格使用这些数字，禁止编造！\n"
       "- 简介: " + f.desc + "\n\n";
  p += "【字幕/对白内容（用于提取干货）】\n" + subs + "\n\n";
  // The template fixes the page order: index 0 is the cover, 1 the data, 2 the insight, chapters
  // start at 3 and the quotes come last. Only the cover carries the active class. This piece ends
  // with data-grid, slide-content and the slide still open for the loop below.
  p += "【HTML生成规范 — 严格遵守！】\n"
       "**你必须生成" + count + "个slide**，每个slide的内容都用中文，结构如下：\n\n"
       "```html\n"
       "<div class=\"ppt-container\">\n\n"
       "  <!-- 封面页：必须使用上面的真实视频信息 -->\n"
       "  <div class=\"slide slide-cover active\" data-index=\"0\">\n"
       "    <div class=\"slide-content\" style=\"text-align:center;\">\n"
       "      <div class=\"cover-badge animate-item\">DEEP DIVE</div>\n"
       "      <h1 class=\"main-title animate-item\">" + f.title + "</h1>\n"
       "      <p class=\"subtitle animate-item\">一句话概括这个视频的价值</p>\n"
       "      <div class=\"meta-line animate-item\">UP主: " + f.author + " | BV: " + f.bvid + "</div>\n"
       "      <div class=\"animate-item\">\n"
       "        <a class=\"video-link-btn\" href=\"" + f.url + "\" target=\"_blank\"><i data-lucide=\"play-circle\"></i> 在B站观看原视频</a>\n"
       "      </div>\n"
       "    </div>\n"
       "  </div>\n\n"
       "  <!-- 数据页：必须使用上面的真实统计数据 -->\n"
       "  <div class=\"slide\" data-index=\"1\">\n"
       "    <div class=\"slide-content\">\n"
       "      <h2 class=\"section-title animate-item\"><i data-lucide=\"bar-chart-3\"></i> 视频数据概览</h2>\n"
       "      <div class=\"data-grid animate-item\">\n";
  struct Item {
    std::string_view icon;
    const std::string& value;
    std::string_view label;
  };
  const Item data_items[] = {{"play", f.view, "播放量"},         {"heart", f.like, "点赞数"},
                             {"coins", f.coin, "投币数"},        {"bookmark", f.favorite, "收藏数"},
                             {"message-square", f.danmaku, "弹幕数"}, {"messages-square", f.comment, "评论数"},
                             {"share-2", f.share, "分享数"},     {"clock", f.duration, "时长"}};
  for (const Item& item : data_items) {
    p += "        <div class=\"data-item\"><div class=\"data-icon\"><i data-lucide=\"" + std::string(item.icon) +
         "\"></i></div><div class=\"data-num\">" + item.value + "</div><div class=\"data-label\">" +
         std::string(item.label) + "</div></div>\n";
  }
  // First closes the data-grid that the loop filled, so the div nesting depends on this piece
  // following it directly. The N in the last data-index is literal text for the model to replace:
  // in an 8-page deck it becomes 7. The arrows call go and read cur, which the page's script has
  // to define.
  p += "      </div>\n"
       "      <div class=\"content-card animate-item\">\n"
       "        <div class=\"card-title\"><i data-lucide=\"info\"></i> 视频简介</div>\n"
       "        <p class=\"card-text\">根据真实简介用2-3句话概括视频内容。简介原文: " + f.desc + "</p>\n"
       "      </div>\n"
       "    </div>\n"
       "  </div>\n\n"
       "  <!-- 核心洞察页 -->\n"
       "  <div class=\"slide\" data-index=\"2\">\n"
       "    <div class=\"slide-content\">\n"
       "      <h2 class=\"section-title animate-item\"><i data-lucide=\"lightbulb\"></i> 核心洞察</h2>\n"
       "      <div class=\"content-card animate-item\">\n"
       "        <p class=\"card-text\">视频最重要的一个观点（不超过20字）</p>\n"
       "      </div>\n"
       "      <ul class=\"insight-list animate-item\">\n"
       "        <li><span class=\"em\">关键词</span>：要点一（30-50字）</li>\n"
       "        <li><span class=\"em\">关键词</span>：要点二（30-50字）</li>\n"
       "        <li>要点三（30-50字）</li>\n"
       "        <li>要点四（30-50字）</li>\n"
       "        <li>要点五（30-50字）</li>\n"
       "      </ul>\n"
       "    </div>\n"
       "  </div>\n\n"
       "  <!-- 章节页：至少3-4页，data-index 从 3 开始，每个章节或主题一页 -->\n"
       "  <div class=\"slide\" data-index=\"3\">\n"
       "    <div class=\"slide-content\">\n"
       "      <h2 class=\"section-title animate-item\"><i data-lucide=\"选择合适的图标\"></i> 章节标题</h2>\n"
       "      <div class=\"highlight-box animate-item\">本章核心观点（1-2句话）</div>\n"
       "      <ul class=\"insight-list animate-item\">\n"
       "        <li><span class=\"em\">关键词</span>：详细要点</li>\n"
       "        <li>详细要点</li>\n"
       "        <li>详细要点</li>\n"
       "      </ul>\n"
       "    </div>\n"
       "  </div>\n\n"
       "  <!-- 最后一页：金句摘录 -->\n"
       "  <div class=\"slide\" data-index=\"N\">\n"
       "    <div class=\"slide-content\">\n"
       "      <h2 class=\"section-title animate-item\"><i data-lucide=\"quote\"></i> 金句摘录</h2>\n"
       "      <div class=\"quote-grid animate-item\">\n"
       "        <div class=\"quote-card\">视频中的原话金句1</div>\n"
       "        <div class=\"quote-card\">视频中的原话金句2</div>\n"
       "        <div class=\"quote-card\">视频中的原话金句3</div>\n"
       "        <div class=\"quote-card\">视频中的原话金句4</div>\n"
       "      </div>\n"
       "      <div class=\"content-card animate-item\" style=\"text-align:center;\">\n"
       "        <p class=\"card-text\" style=\"font-size:22px;color:var(--accent);\">一句话总结收尾</p>\n"
       "      </div>\n"
       "    </div>\n"
       "  </div>\n\n"
       "</div>\n\n"
       "<div class=\"nav-dots\" id=\"navDots\"></div>\n"
       "<div class=\"page-num\"><span>1</span> / 总页数</div>\n"
       "<div class=\"nav-arrows\">\n"
       "  <div class=\"nav-arrow\" onclick=\"go(cur-1)\">&#9664;</div>\n"
       "  <div class=\"nav-arrow\" onclick=\"go(cur+1)\">&#9654;</div>\n"
       "</div>\n"
       "```\n"
       "每个 slide-content 的直接子元素都要带 animate-item（网格或列表整体带，不要给其中的每一项加）。\n\n";
  // The count was already stated in the template section; both places use the same string, so the
  // two demands cannot disagree. particle_depth fills item 3.
  p += "【严格要求】\n"
       "1. 必须生成" + count + "个完整的slide，不能只生成3-4个\n"
       "2. 所有内容必须从字幕中提取，不要编造\n"
       "3. **内容深度要求：" + std::string(row.particle_depth) + "**\n"
       "4. 每个章节或主题单独一页slide\n"
       "5. 图标使用 <i data-lucide=\"xxx\"></i>，选择与内容相符的图标\n"
       "6. 强调使用 <span class=\"em\">，只用主题的单一强调色，不要使用多种颜色\n"
       "7. **只输出 <div class=\"ppt-container\"> 到 </div> 结束的完整HTML代码块**，包括导航UI\n"
       "8. 不要输出Markdown代码块标记，不要任何解释\n"
       "9. 直接从 <div class=\"ppt-container\"> 开始，到最后一个 </div> 结束\n\n";
  p += "现在开始生成：";
  return p;
}

// Uses the same rows, facts and shortening as particle_prompt, but lists components to combine
// instead of one full page template. It takes no theme, and enhanced_animations changes one
// sentence only.
std::string _build_slide_prompt_v2(const SlideVideoInfo& info, std::string_view subtitles, std::string_view level,
                                   bool enhanced_animations, std::optional<int> slide_count) {
  const DetailRow& row = detail_row(level);
  const Facts f = facts_of(info);
  const std::string count =
      count_text(utils::cp_len(subtitles), row.base_minimum, row.light_low, row.light_high, slide_count);
  const std::string subs = shorten_subtitles(subtitles, row.limit, "...[省略]...", "...[省略]...");

  std::string p;
  p += "你是知识萃取师和前端设计师。根据B站视频信息，生成多页幻灯片HTML。\n\n";
  p += "【引擎说明】\n"
       "你生成的内容会被注入基于 `mirawen_bot_slides.html` 的 Claude 幻灯片引擎。\n"
       "只输出幻灯片内容HTML（从<div class=\"ppt-container\">开始），不要写CSS/JS。\n"
       "引擎已提供：明暗主题切换、顶部进度条、键盘和触摸翻页、线性图标、响应式布局。\n"
       "动画偏好：";
  // Completes the line opened by the label above, which is why that piece has no final newline and
  // the break is added afterwards. Exactly one preference is chosen, so the model does not see
  // both.
  p += enhanced_animations
           ? "使用参考页面的分段入场节奏：标题/分割线先出现，卡片或列表依次入场；可使用数据卡片、流程步骤、表格行的短暂级联动画。"
           : "保持轻量入场动画：仅使用标题、正文和卡片的淡入上升，不添加粒子、数字滚动或复杂的逐项动画。";
  p += "\n\n";
  p += "【设计与质量要求】\n"
       "1. 克制的白、黑、灰配色，暖橙色强调，Inter 字体；只用线性图标，不用 emoji 或图标字体。\n"
       "2. 标题字重 200-300，正文 400，卡片标题 500；不要渐变背景、彩色阴影或夸张动效。\n"
       "3. 每页一个主题，不溢出、不重叠，不写过长段落，不堆砌无意义的重复卡片。\n"
       "4. 内容只来自字幕、简介和真实数据，不编造事实，不改动数据。\n"
       "5. 标签、标题、卡片、列表、表格和总结页使用下面列出的组件类名。\n\n";
  p += "【视频信息】\n"
       "- 标题: " + f.title + "\n"
       "- UP主: " + f.author + "\n"
       "- 链接: " + f.url + "\n"
       "- 真实数据: 播放=" + f.view + " | 点赞=" + f.like + " | 硬币=" + f.coin + " | 收藏=" + f.favorite +
       " | 弹幕=" + f.danmaku + " | 评论=" + f.comment + "\n"
       "- ⚠️ 以上数据为B站API真实数据，必须严格使用，禁止编造！\n"
       "- 简介: " + f.desc + "\n\n";
  p += "【字幕/对白】\n" + subs + "\n\n";
  // The design rules above demand the class names listed here, and the sections below refer to
  // end-card and logo-mark by name, so a renamed component must change in all these places.
  p += "【可用组件】\n"
       "## 幻灯片结构\n"
       "```html\n"
       "<div class=\"ppt-container\">\n"
       "  <div class=\"slide active\" data-index=\"0\">\n"
       "    ...\n"
       "    <div class=\"logo-mark\">mirawen_bot</div>\n"
       "  </div>\n"
       "  <div class=\"slide\" data-index=\"1\">...</div>\n"
       "</div>\n"
       "```\n\n"
       "## 标签\n"
       "```html\n"
       "<span class=\"tag\">DEEP DIVE</span>\n"
       "```\n\n"
       "## 标题\n"
       "```html\n"
       "<h1 class=\"slide-title sm\">标题 <span class=\"accent-text\">强调</span></h1>\n"
       "```\n\n"
       "## 分割线\n"
       "```html\n"
       "<div class=\"divider\"></div>\n"
       "```\n\n"
       "## 卡片 + 网格\n"
       "```html\n"
       "<div class=\"content-grid three\">\n"
       "  <div class=\"card\">\n"
       "    <i data-lucide=\"zap\" class=\"card-icon\"></i>\n"
       "    <h3>卡片标题</h3>\n"
       "    <p>说明文字</p>\n"
       "    <div class=\"card-tags\"><span>标签</span></div>\n"
       "  </div>\n"
       "</div>\n"
       "```\n"
       "content-grid 默认两列，另有 three、four 三列和四列。card-icon 可用图标：zap, lightbulb, book-open, globe, "
       "cpu, eye, thumbs-up, coins, message-square, share-2, heart, brain, shield, code-2, settings, play, clock\n\n"
       "## 要点列表\n"
       "```html\n"
       "<ul class=\"feature-list\">\n"
       "  <li><span class=\"num\">01</span> <strong>要点标题</strong> — 说明</li>\n"
       "</ul>\n"
       "```\n\n"
       "## 两栏布局\n"
       "```html\n"
       "<div class=\"two-col\">\n"
       "  <div>左栏</div>\n"
       "  <div>右栏</div>\n"
       "</div>\n"
       "```\n\n"
       "## 表格\n"
       "```html\n"
       "<div class=\"table-wrap\">\n"
       "  <table>\n"
       "    <thead><tr><th>列1</th><th>列2</th></tr></thead>\n"
       "    <tbody><tr><td>内容</td><td>内容</td></tr></tbody>\n"
       "  </table>\n"
       "</div>\n"
       "```\n\n"
       "## 总结页\n"
       "```html\n"
       "<div class=\"end-card\">\n"
       "  <span class=\"tag\">SUMMARY</span>\n"
       "  <h1 class=\"slide-title\">总结标题</h1>\n"
       "  <p>一段总结</p>\n"
       "  <div class=\"divider center\"></div>\n"
       "</div>\n"
       "```\n\n";
  p += "【页面结构】\n"
       "- 第1页：封面（标签、标题，可附视频信息）\n"
       "- 第2页：真实数据\n"
       "- 第3页到倒数第2页：每页一个主题\n"
       "- 最后一页：end-card 总结\n\n";
  p += "【严格要求】\n"
       "1. 生成 " + count + " 个完整slide\n"
       "2. 所有内容必须从字幕中提取，不要编造\n"
       "3. **内容深度要求：" + std::string(row.light_depth) + "**\n"
       "4. 数据必须与提供的真实数据完全一致\n"
       "5. 每页底部必须有 <div class=\"logo-mark\">mirawen_bot</div>\n"
       "6. 图标只用 <i data-lucide=\"xxx\"></i>，不用 emoji\n"
       "7. 只输出 <div class=\"ppt-container\">...最后</div> 的HTML\n"
       "8. 不要输出markdown代码块标记或解释文字\n\n";
  p += "现在开始：";
  return p;
}

}  // namespace

// Normalizes the theme, picks one of the two builders and appends the user's wishes. detail_level
// and slide_count reach both builders; enhanced_animations has no effect on the particle prompt.
std::string build_slide_prompt(const SlideVideoInfo& video_info, std::string_view subtitle_text,
                               std::string_view theme_name, std::string_view detail_level,
                               std::string_view custom_prompt, bool enhanced_animations,
                               std::optional<int> slide_count) {
  const std::string theme = normalize_theme_name(theme_name);
  std::string prompt = theme == "claude_slides"
                           ? _build_slide_prompt_v2(video_info, subtitle_text, detail_level, enhanced_animations, slide_count)
                           : particle_prompt(video_info, subtitle_text, theme, detail_level, slide_count);
  // Whitespace-only input strips to nothing and adds no heading.
  const std::string_view custom = utils::strip(custom_prompt);
  if (!custom.empty()) {
    // Follows the closing "start now" line, so it is the last thing the model reads. The heading
    // gives it priority but keeps the HTML structure fixed.
    prompt += "\n\n【用户自定义要求（优先遵守，不得破坏HTML结构）】\n";
    prompt += custom;
  }
  return prompt;
}

}  // namespace mirawen::services

/*
 * Assembles a self-contained HTML page around generated slide markup and offers the theme tables
 * and small helpers for that markup. build_full_html normalises the theme name, looks up its
 * colours and then follows one of two paths: claude_slides has its own sheet, script and page
 * frame, while the other ids share ppt.css and ppt.js with accents on top. Colours reach the style
 * sheets as CSS variables, and sheets and scripts are embedded from package data. The icon script
 * and the fonts are still loaded from public CDNs.
 */
#include "services/video_to_ppt.hpp"

#include "utils/regex.hpp"
#include "utils/resources.hpp"
#include "utils/text.hpp"

#include <stdexcept>

namespace mirawen::services {

// Each row is an id, then the display name, the two background colours, primary, accent, cyan,
// purple, card background and card border. The first row serves as the fallback for unknown ids,
// so keep the intended default there. Ids must be lower case, because normalize_theme_name lowers
// the name before the lookup.
const std::array<std::pair<std::string_view, SlideTheme>, 20> THEMES = {{
    {"dark", {"暗夜粒子", "#0a0a1a", "#050510", "#e94560", "#feca57", "#00d2d3", "#7b61ff",
              "rgba(255,255,255,0.05)", "rgba(233,69,96,0.3)"}},
    {"purple", {"紫色幻境", "#1a1a2e", "#0a0a0f", "#667eea", "#a0a0ff", "#45b7d1", "#764ba2",
                "rgba(102,126,234,0.1)", "rgba(102,126,234,0.3)"}},
    {"cyan", {"青蓝极光", "#0a1628", "#051020", "#00d4ff", "#48cae4", "#00d4ff", "#7b2ff7",
              "rgba(0,212,255,0.08)", "rgba(0,212,255,0.3)"}},
    {"claude_slides", {"Claude 幻灯片", "#FFFFFF", "#F5F5F5", "#D97757", "#E8916A", "#4dabf7",
                       "#da77f2", "rgba(250,250,250,0.9)", "rgba(229,229,229,0.6)"}},
    {"light", {"极简白昼", "#f8fafc", "#e9edf2", "#2563eb", "#0f766e", "#0284c7", "#7c3aed",
               "rgba(255,255,255,.92)", "rgba(15,23,42,.12)"}},
    {"slide", {"幻灯片叙事", "#111827", "#0f172a", "#f97316", "#facc15", "#38bdf8", "#a78bfa",
               "rgba(30,41,59,.72)", "rgba(148,163,184,.25)"}},
    {"card", {"卡片画廊", "#111827", "#172554", "#fb7185", "#fbbf24", "#22d3ee", "#c084fc",
              "rgba(30,41,59,.82)", "rgba(251,113,133,.28)"}},
    {"bento", {"Bento 网格", "#0f172a", "#1e293b", "#38bdf8", "#a3e635", "#22d3ee", "#818cf8",
               "rgba(30,41,59,.88)", "rgba(148,163,184,.24)"}},
    {"glass", {"玻璃拟态", "#172554", "#312e81", "#67e8f9", "#f9a8d4", "#22d3ee", "#c4b5fd",
               "rgba(255,255,255,.12)", "rgba(255,255,255,.25)"}},
    {"aurora", {"极光渐变", "#052e2b", "#172554", "#5eead4", "#c4b5fd", "#67e8f9", "#a78bfa",
                "rgba(15,23,42,.62)", "rgba(94,234,212,.25)"}},
    {"neobrutal", {"新野蛮主义", "#fef08a", "#fca5a5", "#111827", "#2563eb", "#0891b2", "#7c3aed",
                   "#ffffff", "#111827"}},
    {"oled", {"深色 OLED", "#000000", "#050505", "#22d3ee", "#a3e635", "#22d3ee", "#c084fc",
              "rgba(17,17,17,.92)", "rgba(163,230,53,.26)"}},
    {"cyberpunk", {"赛博朋克", "#14001f", "#05010d", "#f472b6", "#facc15", "#22d3ee", "#c084fc",
                   "rgba(30,5,52,.86)", "rgba(244,114,182,.34)"}},
    {"neumorphism", {"新拟态", "#dfe5ec", "#cdd5df", "#334155", "#2563eb", "#0ea5e9", "#7c3aed",
                     "#dfe5ec", "rgba(255,255,255,.7)"}},
    {"liquid_glass", {"液态玻璃", "#0f172a", "#164e63", "#e0f2fe", "#67e8f9", "#22d3ee", "#c4b5fd",
                      "rgba(255,255,255,.13)", "rgba(255,255,255,.30)"}},
    {"nostalgic", {"复古主义", "#1d2a3a", "#17212b", "#fbbf24", "#fb7185", "#67e8f9", "#a78bfa",
                   "#223047", "#fbbf24"}},
    {"linear", {"Linear 风格", "#16122d", "#111827", "#a78bfa", "#67e8f9", "#22d3ee", "#a78bfa",
                "rgba(22,18,45,.78)", "rgba(167,139,250,.30)"}},
    {"gradient_new", {"新变风", "#3b0764", "#0c4a6e", "#f9a8d4", "#fde68a", "#67e8f9", "#c4b5fd",
                      "rgba(15,23,42,.58)", "rgba(255,255,255,.22)"}},
    {"soft_pop", {"柔和流行", "#fff1f2", "#e0f2fe", "#db2777", "#2563eb", "#0ea5e9", "#8b5cf6",
                  "rgba(255,255,255,.88)", "rgba(219,39,119,.18)"}},
    {"promptport", {"PromptPort", "#020617", "#071a1a", "#00e5a8", "#67e8f9", "#22d3ee", "#a78bfa",
                    "rgba(15,23,42,.84)", "rgba(0,229,168,.30)"}},
}};

// Holds fewer rows than THEMES: purple, cyan and claude_slides have none and get the sentence of
// the first row. An added theme without a row here does the same.
const std::array<std::pair<std::string_view, std::string_view>, 17> STYLE_ART_DIRECTION = {{
    {"dark", "深色研究界面，红金点缀和克制粒子；内容以章节和数据卡片组织。"},
    {"light", "高可读的白昼编辑排版，深色正文、蓝绿强调、留白优先。"},
    {"slide", "电影分镜式叙事，每页一个结论，前后承接明确。"},
    {"card", "高密度可扫描卡片画廊，卡片内有结论和依据。"},
    {"bento", "不规则但对齐的 Bento 网格，突出一项主结论和多个辅助事实。"},
    {"glass", "半透明玻璃层次，只用少量发光边界。"},
    {"aurora", "深色极光背景上的清晰信息层，背景不能降低正文对比度。"},
    {"neobrutal", "粗边框、硬阴影、强对比，但文字必须清晰可读。"},
    {"oled", "纯黑阅读底板、低亮霓虹点缀，避免大面积白色。"},
    {"cyberpunk", "霓虹终端氛围，文字仍以内容优先，不做故障字遮挡。"},
    {"neumorphism", "柔和浮雕控制台，边界和文字对比必须足够。"},
    {"liquid_glass", "高透明玻璃层次，信息块有明确轮廓。"},
    {"nostalgic", "克制的复古 GUI 和等宽标签，不使用像素噪点干扰正文。"},
    {"linear", "精简开发者工具感，细边框与紫青点缀。"},
    {"gradient_new", "鲜明但节制的潮流背景，正文区域必须稳定可读。"},
    {"soft_pop", "柔和活泼但非儿童化，圆润结构与清楚层级。"},
    {"promptport", "黑底绿青开发者产品界面，模块清晰，禁止营销空话。"},
}};

namespace {

// The one id that switches build_full_html to the other page frame. The theme called light does
// not; it is drawn by the common engine.
constexpr std::string_view kLightEngineTheme = "claude_slides";

// Fixed page resources. The icon script replaces every <i data-lucide="name"> by its icon.
constexpr std::string_view kIconScriptUrl = "https://unpkg.com/lucide@latest/dist/umd/lucide.min.js";
// Linked only on pages of the common engine.
constexpr std::string_view kIconFontUrl = "https://cdnjs.cloudflare.com/ajax/libs/font-awesome/6.4.0/css/all.min.css";
// Linked only on claude_slides pages.
constexpr std::string_view kFontLinks =
    "<link rel=\"preconnect\" href=\"https://fonts.googleapis.com\">\n"
    "<link rel=\"preconnect\" href=\"https://fonts.gstatic.com\" crossorigin>\n"
    "<link href=\"https://fonts.googleapis.com/css2?family=Inter:wght@100;200;300;400;500;600;700;800"
    "&display=swap\" rel=\"stylesheet\">\n";

// Themes drawn on a light ground: they share a base of accents before their own.
constexpr std::array<std::string_view, 4> kLightFamily = {"light", "soft_pop", "neobrutal", "neumorphism"};

// Theme id -> its own accent sheet; glass and liquid_glass share one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kAccentSheets = {{
    {"neobrutal", "neobrutal"},
    {"neumorphism", "neumorphism"},
    {"soft_pop", "soft_pop"},
    {"bento", "bento"},
    {"card", "card"},
    {"glass", "glass"},
    {"liquid_glass", "glass"},
    {"linear", "linear"},
    {"nostalgic", "nostalgic"},
    {"promptport", "promptport"},
    {"cyberpunk", "cyberpunk"},
}};

// A missing file is a packaging error rather than bad input, hence the logic_error with the path
// in it. The result is a view, so no copy of the sheet is made here.
std::string_view data_file(std::string_view name) {
  std::string path = "services/data/video_to_ppt/" + std::string(name);
  auto bytes = utils::resource(path);
  if (!bytes) throw std::logic_error("missing package data file " + path);
  return *bytes;
}

// Returns -1 for a character that is not a hex digit; _hex_to_rgb tests for that.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the theme as custom properties on :root, the names through which a sheet can refer to its
// colours.
std::string colour_variables(const SlideTheme& t) {
  std::string css = ":root{";
  const std::pair<std::string_view, std::string_view> vars[] = {
      {"--bg-start", t.bg_start}, {"--bg-end", t.bg_end},   {"--primary", t.primary},
      {"--accent", t.accent},     {"--cyan", t.cyan},       {"--purple", t.purple},
      {"--card-bg", t.card_bg},   {"--card-border", t.card_border},
  };
  for (const auto& [name, value] : vars) {
    css.append(name).append(":").append(value).append(";");
  }
  // rgba() needs the primary colour as decimal numbers to add an alpha: #e94560 gives
  // rgba(233,69,96,0.6).
  css.append("--cover-glow:rgba(").append(_hex_to_rgb(t.primary)).append(",0.6);}\n");
  return css;
}

}  // namespace

// Compares ids exactly, so pass a normalised name. The pointer leads into the constant table and
// stays valid; it is null for an unknown id.
const SlideTheme* find_theme(std::string_view id) {
  for (const auto& [key, theme] : THEMES) {
    if (key == id) return &theme;
  }
  return nullptr;
}

std::string_view art_direction_for(std::string_view id) {
  for (const auto& [key, sentence] : STYLE_ART_DIRECTION) {
    if (key == id) return sentence;
  }
  // Unlike find_theme, an unknown id gets the first row's sentence, so there is always a text to
  // use.
  return STYLE_ART_DIRECTION.front().second;
}

// Trims and lowers the name and maps the two aliases, so " Claude " becomes claude_slides. It does
// not check that the theme exists: no value gives an empty string and an unknown name comes back
// as it is.
std::string normalize_theme_name(std::optional<std::string_view> value) {
  std::string id = utils::to_lower(utils::strip(value.value_or("")));
  if (id == "claude" || id == "claude_slides_v2") return std::string(kLightEngineTheme);
  return id;
}

// Returns the accents for one theme, or an empty string for those in neither table, such as
// aurora.
std::string _style_css_override(std::string_view theme_id) {
  std::string css;
  // The shared base goes first, so that a theme's own sheet, coming later, wins between rules of
  // equal specificity. The theme light gets the base alone.
  for (auto id : kLightFamily) {
    if (id == theme_id) css.append(data_file("accents/light_family.css"));
  }
  for (const auto& [id, sheet] : kAccentSheets) {
    if (id == theme_id) css.append(data_file("accents/" + std::string(sheet) + ".css"));
  }
  return css;
}

// Gives "r,g,b" in decimal for a colour of six hex digits, with or without leading # signs. Short
// forms such as #fff, rgba() values and bad digits give the fallback.
std::string _hex_to_rgb(std::string_view color) {
  while (!color.empty() && color.front() == '#') color.remove_prefix(1);
  if (color.size() == 6) {
    int v[6];
    bool ok = true;
    // Stops reading digits at the first bad one. The rest of v then stays unset, which is fine
    // because v is read only when ok holds.
    for (std::size_t i = 0; i < 6; ++i) ok = ok && (v[i] = hex_digit(color[i])) >= 0;
    if (ok) {
      // Each pair of digits makes one channel: e9 is 14 * 16 + 9 = 233, 45 is 69 and 60 is 96.
      return std::to_string(v[0] * 16 + v[1]) + "," + std::to_string(v[2] * 16 + v[3]) + "," +
             std::to_string(v[4] * 16 + v[5]);
    }
  }
  // The same triple as the primary colour of the dark theme.
  return "233,69,96";
}

std::string build_full_html(std::string_view slide_html, std::string_view theme_name, bool enhanced_animations) {
  const std::string id = normalize_theme_name(theme_name);
  const SlideTheme* theme = find_theme(id);
  // An unknown name takes the colours of the first theme, but id keeps the unknown text, so the
  // page uses the common engine and gets no accent sheet.
  if (!theme) theme = &THEMES.front().second;
  const bool light = id == kLightEngineTheme;

  std::string page;
  // Room for the slides plus an estimate for the embedded files, to save reallocations; a larger
  // page still grows as needed.
  page.reserve(slide_html.size() + 48 * 1024);
  page.append("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n")
      .append("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1.0\">\n")
      .append("<title>").append(theme->name).append(" Theme - B站视频知识卡片</title>\n");
  if (light) page.append(kFontLinks);
  page.append("<script src=\"").append(kIconScriptUrl).append("\"></script>\n");
  if (!light) page.append("<link rel=\"stylesheet\" href=\"").append(kIconFontUrl).append("\">\n");

  // The variables come before the sheets, so a sheet that sets one of them on :root again
  // overrides the theme's value.
  page.append("<style>\n").append(colour_variables(*theme));
  if (light) {
    page.append(data_file("claude_slides_v2.css"));
    // The flag has an effect only here; the common engine ignores it.
    if (enhanced_animations) page.append(data_file("claude_slides_v2_enhanced.css"));
  } else {
    // Accents follow ppt.css because they are meant to override it.
    page.append(data_file("ppt.css")).append(_style_css_override(id));
  }
  page.append("</style>\n</head>\n<body>\n");

  // This frame brings its own slide-container, so the ppt-container around the slides is taken off
  // first. The other branch inserts slide_html unchanged, wrapper included.
  if (light) {
    page.append("<div class=\"progress-bar\"></div>\n")
        .append("<button class=\"theme-toggle\" aria-label=\"切换主题\"><i data-lucide=\"moon\"></i></button>\n")
        .append("<div class=\"slide-container\">\n")
        .append(_unwrap_ppt_container(slide_html))
        .append("\n</div>\n");
  } else {
    page.append("<canvas id=\"particlesCanvas\"></canvas>\n").append(slide_html).append("\n");
  }

  // Placed after the slides, so their elements are already parsed when the code runs. The engine
  // script comes first and the two shared helpers follow in the same script element, which means a
  // syntax error in one would stop all three.
  page.append("<script>\n")
      .append(data_file(light ? "claude_slides_v2.js" : "ppt.js"))
      .append(data_file("nav_dots.js"))
      .append(data_file("draw_icons.js"))
      .append("</script>\n</body>\n</html>\n");
  return page;
}

// Counts the div elements whose class list holds the word slide; no value counts as 0.
std::size_t count_slide_elements(std::optional<std::string_view> html) {
  // The lookbehind keeps attributes such as data-class from passing as class. The value lands in
  // group 1 for double quotes and in group 2 for single ones.
  static const utils::Regex div_class(R"re(<div\s[^>]*?(?<![\w-])class\s*=\s*(?:"([^"]*)"|'([^']*)'))re",
                                      utils::Regex::kIgnoreCase);
  // Hyphens count as part of a word here, so "slide active" matches while "slide-title" and
  // "slideshow" do not.
  static const utils::Regex slide_token(R"((?<![\w-])slide(?![\w-]))", utils::Regex::kIgnoreCase);
  std::size_t count = 0;
  for (const auto& m : div_class.find_all(html.value_or(""))) {
    if (slide_token.contains(m.has(1) ? m.str(1) : m.str(2))) ++count;
  }
  return count;
}

// Takes off one outer ppt-container and returns what it held, as a copy. Text that does not start
// with that wrapper is only trimmed.
std::string _unwrap_ppt_container(std::optional<std::string_view> html) {
  // The start of the div may be absent, so markup that begins right at the class attribute is
  // unwrapped as well. The class must be ppt-container alone; with a second class beside it the
  // wrapper stays.
  static const utils::Regex opening(R"(^(?:<div\s+)?class\s*=\s*(?:"ppt-container"|'ppt-container')\s*>\s*)",
                                    utils::Regex::kIgnoreCase);
  static const utils::Regex closing(R"(\s*</div>\s*$)", utils::Regex::kIgnoreCase);
  std::string_view text = utils::strip(html.value_or(""));
  auto m = opening.match(text);
  if (!m) return std::string(text);
  std::string_view rest = text.substr(m->end());
  // The pattern is tied to the end, so just the last closing div goes and those of inner elements
  // stay. If the text does not end in one, nothing is cut there.
  if (auto c = closing.search(rest)) rest = rest.substr(0, c->start());
  return std::string(rest);
}

}  // namespace mirawen::services

/*
 * Checks the HTML that the page builders return for slide fragments and Markdown reports, by exact
 * substrings, their order and their number. Fragments pass through fence removal, container
 * recognition and, when nothing is recognised, one escaped fallback slide. The page for the chosen
 * theme is then assembled around them by one of two engines, and only the light one takes the
 * container off. Reports go through their own Markdown reader into a reading page or a deck.
 * Expected style sheets and scripts are read from the resource files, so the tests hold as long as
 * a page embeds those files byte for byte.
 */
#include "services/html_renderer.hpp"
#include "services/video_to_ppt.hpp"

#include <gtest/gtest.h>

#include "utils/resources.hpp"

#include <string>

namespace mirawen::services {
namespace {

// Two slides in a container whose only attribute is its class, the form that can be unwrapped.
// Particle pages must hold this literal unchanged, while light pages must hold the slides without
// the container.
constexpr std::string_view kFragment =
    "<div class=\"ppt-container\"><div class=\"slide active\" data-index=\"0\">A</div>"
    "<div class=\"slide\" data-index=\"1\">B</div></div>";

// Reading the expected text at run time means that an edited sheet or script needs no second edit
// in these tests.
std::string data_file(const std::string& name) {
  return std::string(*utils::resource("services/data/" + name));
}

bool contains(const std::string& page, std::string_view needle) { return page.find(needle) != std::string::npos; }

// Position of `needle` in `page`; fails the test when it is missing.
std::size_t at(const std::string& page, std::string_view needle) {
  auto pos = page.find(needle);
  // EXPECT lets the test go on, so a missing needle comes back as npos, the largest value. On the
  // left of a later EXPECT_LT it fails once more; on the right it passes, but the test has failed
  // by then. The message is cut to 80 bytes because some needles are whole files.
  EXPECT_NE(pos, std::string::npos) << "missing: " << needle.substr(0, 80);
  return pos;
}

TEST(SlidePageAssembly, ThemeChoosesEngineColoursAndTitle) {
  const std::string ppt_css = data_file("video_to_ppt/ppt.css");
  const std::string light_css = data_file("video_to_ppt/claude_slides_v2.css");
  struct Row {
    std::string_view theme;
    // Tells which engine the theme must pick. Comparing contains() with this flag or its negation
    // checks the presence on one kind of page and the absence on the other in a single line.
    bool light;
    std::string_view title;
    std::string_view primary_var;
    // The primary colour again, as decimal channels: #D97757 gives D9 = 217, 77 = 119 and 57 = 87.
    std::string_view glow;
    // CSS expected between the engine sheet and the closing style tag. It is compared for particle
    // themes only, so the light rows leave it empty.
    std::string accents;
  };
  // Theme names are matched without regard to case or outer blanks, as " CLAUDE_SLIDES" and
  // "Neobrutal" show. An unknown name gets a particle page with a default title and colour and no
  // accents, not an error.
  const Row rows[] = {
      {"claude", true, "Claude 幻灯片", "--primary:#D97757;", "--cover-glow:rgba(217,119,87,0.6);", ""},
      {"claude_slides_v2", true, "Claude 幻灯片", "--primary:#D97757;", "--cover-glow:rgba(217,119,87,0.6);", ""},
      {" CLAUDE_SLIDES", true, "Claude 幻灯片", "--primary:#D97757;", "--cover-glow:rgba(217,119,87,0.6);", ""},
      {"bento", false, "Bento 网格", "--primary:#38bdf8;", "--cover-glow:rgba(56,189,248,0.6);",
       data_file("video_to_ppt/accents/bento.css")},
      {"no_such_theme", false, "暗夜粒子", "--primary:#e94560;", "--cover-glow:rgba(233,69,96,0.6);", ""},
      {"Neobrutal", false, "新野蛮主义", "--primary:#111827;", "--cover-glow:rgba(17,24,39,0.6);",
       _style_css_override("neobrutal")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.theme));
    const std::string page = build_full_html(kFragment, row.theme);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"zh-CN\">"));
    EXPECT_TRUE(contains(page, "<title>" + std::string(row.title) + " Theme - B站视频知识卡片</title>"));
    EXPECT_TRUE(contains(page, row.primary_var));
    EXPECT_TRUE(contains(page, row.glow));
    EXPECT_TRUE(contains(page, "<script src=\"https://unpkg.com/lucide@latest/dist/umd/lucide.min.js\"></script>"));
    EXPECT_EQ(contains(page, "<canvas id=\"particlesCanvas\"></canvas>"), !row.light);
    EXPECT_EQ(contains(page, "<div class=\"progress-bar\"></div>"), row.light);
    EXPECT_EQ(contains(page, "<button class=\"theme-toggle\" aria-label=\"切换主题\"><i data-lucide=\"moon\"></i></button>"),
              row.light);
    EXPECT_EQ(contains(page, "family=Inter:wght@100;200;300;400;500;600;700;800&display=swap"), row.light);
    EXPECT_EQ(contains(page, "font-awesome/6.4.0/"), !row.light);
    if (row.light) {
      // The container is replaced by the light engine's own; the slides stand directly in it.
      EXPECT_TRUE(contains(page, "<div class=\"slide-container\">\n<div class=\"slide active\""));
      // The needle includes the end of the attribute, so a style rule that merely names the
      // container would not count as a container left in the page.
      EXPECT_FALSE(contains(page, "ppt-container\">"));
      EXPECT_TRUE(contains(page, light_css));
      EXPECT_FALSE(contains(page, ppt_css));
    } else {
      // Layer order: variables, engine sheet, accents; canvas, fragment; engine script, dots, icons.
      const auto vars = at(page, ":root{--bg-start:");
      const auto sheet = at(page, ppt_css);
      EXPECT_LT(vars, sheet);
      // One joined needle proves that the three parts touch. With empty accents it proves that
      // nothing at all stands between the sheet and the closing tag.
      EXPECT_TRUE(contains(page, ppt_css + row.accents + "</style>"));
      // The fragment must appear whole, container included, on lines of its own and after the
      // canvas.
      EXPECT_LT(at(page, "<canvas"), at(page, "\n" + std::string(kFragment) + "\n"));
      const auto engine = at(page, data_file("video_to_ppt/ppt.js"));
      const auto dots = at(page, data_file("video_to_ppt/nav_dots.js"));
      const auto icons = at(page, data_file("video_to_ppt/draw_icons.js"));
      EXPECT_LT(engine, dots);
      EXPECT_LT(dots, icons);
    }
  }
}

TEST(SlidePageAssembly, EnhancedAnimationsOnlyReachLightPages) {
  // Whole pages are compared, so on a particle theme the flag may not change a single byte.
  EXPECT_EQ(build_full_html(kFragment, "dark", true), build_full_html(kFragment, "dark", false));
  const std::string enhanced = data_file("video_to_ppt/claude_slides_v2_enhanced.css");
  const std::string light_css = data_file("video_to_ppt/claude_slides_v2.css");
  // The extra sheet must directly follow the light sheet and end the style element. In CSS a later
  // rule of equal weight wins, so moving it ahead would let the base sheet override it.
  EXPECT_TRUE(contains(build_full_html(kFragment, "claude_slides", true), light_css + enhanced + "</style>"));
  EXPECT_FALSE(contains(build_full_html(kFragment, "claude_slides", false), enhanced));
  // The light engine's own palette is declared after the theme variables, so its accent wins.
  const std::string page = build_full_html(kFragment, "claude_slides");
  // The two declarations are told apart by the blank after the colon as well as by the colour.
  EXPECT_LT(at(page, "--accent:#E8916A;"), at(page, "--accent: #D97757;"));
}

// An element counts when it is a div with a quoted class attribute that holds the separate word
// "slide", in either letter case.
TEST(SlidePageAssembly, CountsSlideDivsByWholeClassToken) {
  struct Row {
    std::string_view html;
    std::size_t count;
  };
  // The first row counts one although "slide-content" is nested in it, since a hyphen, underscore
  // or digit next to the word makes it a different token. Blanks around the equals sign are
  // accepted, but an unquoted value, another element or a data-class attribute gives nothing.
  const Row rows[] = {
      {R"(<div class="slide active" data-index="0"><div class="slide-content">x</div></div>)", 1},
      {R"(<div class="slide">a</div><div class="slide ">b</div>)", 2},
      {R"(<DIV CLASS='Slide'>x</DIV>)", 1},
      {R"(<div class="slide slide-cover active">x</div>)", 1},
      {R"(<div id="s1" class = "cover slide">x</div>)", 1},
      {R"(<div class="slide-container"><div class="slides"></div><div class="my_slide"></div></div>)", 0},
      {R"(<div class="slide2"></div><div class="pre-slide"></div>)", 0},
      {R"(<section class="slide">x</section><div class=slide>y</div>)", 0},
      {R"(<div data-class="slide">x</div>)", 0},
      {"", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(count_slide_elements(row.html), row.count) << row.html;
  // An absent fragment counts like an empty one.
  EXPECT_EQ(count_slide_elements(std::nullopt), 0u);
  // Counting on a finished page shows that the light engine's own container, styles and scripts
  // add nothing to the fragment's two slides.
  EXPECT_EQ(count_slide_elements(build_full_html(kFragment, "claude_slides")), 2u);
}

TEST(SlidePageAssembly, UnwrapsOnlyABareContainer) {
  struct Row {
    std::string_view name;
    std::optional<std::string_view> in;
    // Compared as a whole string, so the blanks that are trimmed around and inside the container
    // are checked as well.
    std::string out;
  };
  // Only a container at the very start with no other attribute or class is taken off; the last
  // three markup rows come back unchanged. When the text does not end in a closing div, just the
  // opening is removed. Cutting the last closing div regardless would leave slide A unclosed in
  // the "tail" row.
  const Row rows[] = {
      {"plain", R"(  <div class="ppt-container"><div class="slide">A</div></div>  )", R"(<div class="slide">A</div>)"},
      {"single quotes, blanks, upper case",
       "<DIV  CLASS = 'ppt-container' >\n<div class=\"slide\">A</div>\n</DIV>\n",
       R"(<div class="slide">A</div>)"},
      {"opening lost its <div", R"(class="ppt-container"> <div class="slide">A</div><div class="slide">B</div></div>)",
       R"(<div class="slide">A</div><div class="slide">B</div>)"},
      {"no closing div at the end", R"(<div class="ppt-container"><div class="slide">A</div> tail)",
       R"(<div class="slide">A</div> tail)"},
      {"second attribute", R"(<div class="ppt-container" id="x"><div class="slide">A</div></div>)",
       R"(<div class="ppt-container" id="x"><div class="slide">A</div></div>)"},
      {"second class", R"(<div class="ppt-container dark"><div class="slide">A</div></div>)",
       R"(<div class="ppt-container dark"><div class="slide">A</div></div>)"},
      {"text before the container", R"(intro <div class="ppt-container"><div class="slide">A</div></div>)",
       R"(intro <div class="ppt-container"><div class="slide">A</div></div>)"},
      {"absent", std::nullopt, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(_unwrap_ppt_container(row.in), row.out) << row.name;
}

TEST(SlideFragments, FenceRemovalAndContainerTest) {
  // The language word is recognised in lower case only, so "HTML" stays behind as text. The
  // closing fence may follow the content on the same line, and outer blanks go with the fences.
  const std::pair<std::optional<std::string_view>, std::string> fences[] = {
      {"```html\n<div>x</div>\n```", "<div>x</div>"},
      {"  ```\n<p>y</p>```  ", "<p>y</p>"},
      {"```HTML\n<p>y</p>\n```", "HTML\n<p>y</p>"},
      {"<p>no fence</p>", "<p>no fence</p>"},
      {std::nullopt, ""},
  };
  for (const auto& [in, out] : fences) EXPECT_EQ(strip_markdown_code_fence(in), out) << out;

  const std::string_view kept[] = {
      R"(```html
<div class="ppt-container"><div class="slide active">A</div></div>
```)",
      R"(<p>lead</p><DIV CLASS='PPT-CONTAINER'><div class="slide">A</div></DIV>)",
  };
  // A recognised container passes through with nothing but its fence removed. The second input
  // shows that upper case, single quotes and text ahead of the container do not prevent this.
  EXPECT_EQ(ensure_ppt_container(kept[0]), strip_markdown_code_fence(kept[0]));
  EXPECT_EQ(ensure_ppt_container(kept[1]), kept[1]);

  // Anything not strictly recognised is shown as escaped text on one LEARNING slide.
  const std::string_view escaped[] = {
      R"(<div class="ppt-container dark"><div class="slide">A</div></div>)",
      R"(<div class = "ppt-container"><div class="slide">A</div></div>)",
      R"(<div id="x" class="ppt-container"><div class="slide">A</div></div>)",
  };
  // This recogniser is narrower than _unwrap_ppt_container in one point: blanks around the equals
  // sign are accepted there but lead to the fallback slide here.
  for (auto in : escaped) {
    const std::string out = ensure_ppt_container(in, "T<1>");
    EXPECT_TRUE(out.starts_with("<div class=\"ppt-container\"><div class=\"slide active\" data-index=\"0\">"
                                "<span class=\"tag\">LEARNING</span><h1 class=\"slide-title sm\">T&lt;1&gt;</h1>"
                                "<div class=\"divider\"></div><p>&lt;div "))
        << out;
    EXPECT_TRUE(out.ends_with("</p><div class=\"logo-mark\">mirawen_bot</div></div></div>")) << out;
    // One slide, not two: the input's own slide div must have become text. Inserted as markup it
    // would be counted beside the fallback slide.
    EXPECT_EQ(count_slide_elements(out), 1u) << out;
  }
}

TEST(SlideFragments, FallbackSlideEscapesProseAndFillsDefaults) {
  // An empty title is replaced by a default heading. The ampersand has to be escaped ahead of the
  // other characters or in the same pass, because escaping it last would turn &quot; into
  // &amp;quot;.
  const std::string prose = ensure_ppt_container("Tom's \"plan\" & <b>x</b>", "");
  EXPECT_TRUE(contains(prose, "<h1 class=\"slide-title sm\">学习页面</h1>"));
  EXPECT_TRUE(contains(prose, "<p>Tom&#x27;s &quot;plan&quot; &amp; &lt;b&gt;x&lt;/b&gt;</p>"));
  // Text made of blanks only gets the placeholder sentence, while the given title is kept.
  EXPECT_TRUE(contains(ensure_ppt_container("  ", "标题"), "<h1 class=\"slide-title sm\">标题</h1><div class=\"divider\"></div><p>暂无内容</p>"));

  // With no third argument the page is light and includes the enhanced sheet. The title lands in
  // the slide's heading, while the title element carries the theme's name.
  const std::string page = render_slide_html("plain answer", "我的笔记");
  EXPECT_TRUE(contains(page, "<title>Claude 幻灯片 Theme - B站视频知识卡片</title>"));
  EXPECT_TRUE(contains(page, "<h1 class=\"slide-title sm\">我的笔记</h1>"));
  EXPECT_TRUE(contains(page, "<div class=\"slide-container\">\n<div class=\"slide active\" data-index=\"0\">"));
  EXPECT_TRUE(contains(page, data_file("video_to_ppt/claude_slides_v2_enhanced.css")));
  // Passing false drops the enhanced sheet, which shows that it is on by default.
  EXPECT_FALSE(contains(render_slide_html("x", "t", false), data_file("video_to_ppt/claude_slides_v2_enhanced.css")));
}

TEST(ReportPages, ReadingPageBlocks) {
  const std::string md =
      "# Top\n"
      "intro <script>alert(1)</script>\n"
      "- one\n"
      "*   two  \n"
      "\n"
      "- after blank\n"
      "## Part **B**\n"
      "  - indented\n"
      "**bold line**\n"
      "#### deep\n"
      "### Sub\n"
      "-no blank\n";
  const std::string page = markdown_to_reading_html(md, "R&D <report>");
  // A blank line ends a list, so the item after it opens a second one. Headings of levels one to
  // three and unindented items with a blank after the marker are recognised; an indented item,
  // "####" and "-no blank" become paragraphs. Bold markers stay as typed, and trailing blanks of
  // an item are dropped.
  const std::string expected_body =
      "<article>\n<h1>R&amp;D &lt;report&gt;</h1>\n"
      "<h1>Top</h1>\n"
      "<p>intro &lt;script&gt;alert(1)&lt;/script&gt;</p>\n"
      "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n"
      "<ul>\n<li>after blank</li>\n</ul>\n"
      "<h2>Part **B**</h2>\n"
      "<p>  - indented</p>\n"
      "<p>**bold line**</p>\n"
      "<p>#### deep</p>\n"
      "<h3>Sub</h3>\n"
      "<p>-no blank</p>\n"
      "</article>";
  EXPECT_TRUE(contains(page, expected_body)) << page;
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"zh-CN\">"));
  EXPECT_TRUE(contains(page, "<title>R&amp;D &lt;report&gt;</title>"));
  EXPECT_TRUE(contains(page, "<div class=\"eyebrow\">LEARNING REPORT</div>"));
  EXPECT_TRUE(contains(page, "family=Inter:wght@200;300;400;500;600&display=swap"));
  // Looks for any script tag without attributes, so neither the input nor the page itself may
  // bring one.
  EXPECT_FALSE(contains(page, "<script>"));

  // A body of blanks and an empty title each get their own default text.
  const std::string empty = markdown_to_reading_html("  \n\n", "");
  EXPECT_TRUE(contains(empty, "<h1>学习报告</h1>\n<p>暂无内容</p>\n</article>"));
}

TEST(ReportPages, OutsideTextInEverySlotStaysText) {
  const std::string evil = "<img src=x onerror=alert(1)>";
  // Only the angle brackets differ, because the sample has no quote or ampersand to escape.
  const std::string shown = "&lt;img src=x onerror=alert(1)&gt;";
  auto count = [](const std::string& page, const std::string& part) {
    std::size_t n = 0;
    // Stepping by one finds overlapping matches too, but the escaped sample cannot overlap itself,
    // so each place is counted once.
    for (auto at = page.find(part); at != std::string::npos; at = page.find(part, at + 1)) ++n;
    return n;
  };
  struct Row {
    const char* name;
    std::string page;
    std::size_t slots;  // places the text stands in
  } rows[] = {
      {"reading page: title twice, three headings, two items, a paragraph",
       markdown_to_reading_html("# " + evil + "\n## " + evil + "\n### " + evil + "\n- " + evil + "\n* " + evil + "\n" + evil,
                                evil),
       8},
      {"slide deck: tag, heading and point of two slides",
       markdown_to_slides_html(evil + "\n- " + evil + "\n## " + evil + "\n- " + evil, "t", evil), 6},
      {"empty slide deck: tag and title", markdown_to_slides_html("", evil, evil), 2},
      {"fallback slide: title and text", render_slide_html(evil, evil), 2},
  };
  for (const auto& row : rows) {
    // Both checks are needed: a builder that dropped the text would pass this one and fail the
    // count below. In the decks the title element does not show the text, which is why the empty
    // deck and the fallback slide have two places and not three.
    EXPECT_FALSE(contains(row.page, "<img")) << row.name;
    EXPECT_EQ(count(row.page, shown), row.slots) << row.name;
  }
}

TEST(ReportPages, SlideDeckSplitsAtLevelTwoHeadings) {
  // Text ahead of the first level-two heading makes a slide of its own: its plain line becomes the
  // heading and its item the first point.
  std::string md = "Preface line\n- lead point\n";
  for (int s = 1; s <= 30; ++s) {
    md += "## Section " + std::to_string(s) + "\n";
    if (s == 1) {
      // Odd points use "-" and even ones "*", so both markers must count towards the same limit.
      for (int p = 1; p <= 10; ++p) md += (p % 2 ? "- point " : "* point ") + std::to_string(p) + "\n";
      md += "### not a new slide\n";
    }
  }
  const std::string page = markdown_to_slides_html(md, "Deck", "LEARNING <X>");
  // The preface and 30 sections would make 31 slides, but a deck stops at 28. The preface has
  // index 0 and Sections 1 to 27 have the indexes 1 to 27, so Section 28 is the first one dropped.
  EXPECT_EQ(count_slide_elements(page), 28u);
  EXPECT_TRUE(contains(page, "<div class=\"slide active\" data-index=\"0\"><span class=\"tag\">LEARNING &lt;X&gt;</span>"
                             "<h1 class=\"slide-title sm\">Preface line</h1><div class=\"divider\"></div>"
                             "<ul class=\"feature-list\"><li><span class=\"num\">01</span> lead point</li></ul>"));
  EXPECT_TRUE(contains(page, "data-index=\"27\""));
  EXPECT_FALSE(contains(page, "data-index=\"28\""));
  EXPECT_FALSE(contains(page, "Section 28<"));
  // A level-three heading neither starts a slide nor appears as a point.
  EXPECT_FALSE(contains(page, "not a new slide"));

  const auto first = page.find("<h1 class=\"slide-title sm\">Section 1</h1>");
  ASSERT_NE(first, std::string::npos);
  // Cutting at the first list end after the heading keeps the point checks inside this one slide,
  // where seven of the ten points remain.
  const std::string slide = page.substr(first, page.find("</ul>", first) - first);
  EXPECT_TRUE(contains(slide, "<li><span class=\"num\">01</span> point 1</li>"));
  EXPECT_TRUE(contains(slide, "<li><span class=\"num\">07</span> point 7</li>"));
  EXPECT_FALSE(contains(slide, "point 8"));
  // A section without points still gets its slide, with a placeholder sentence in place of the
  // list.
  EXPECT_TRUE(contains(page, "<h1 class=\"slide-title sm\">Section 2</h1><div class=\"divider\"></div>"
                             "<p>暂无可展示的要点。</p><div class=\"logo-mark\">mirawen_bot</div>"));
}

TEST(ReportPages, SlideDeckEdgeCases) {
  // Without a third argument the tag falls back to a default, and an empty report still gives one
  // slide headed by the title.
  const std::string empty = markdown_to_slides_html("", "空报告");
  EXPECT_EQ(count_slide_elements(empty), 1u);
  EXPECT_TRUE(contains(empty, "<span class=\"tag\">DEEP RESEARCH</span><h1 class=\"slide-title sm\">空报告</h1>"
                              "<div class=\"divider\"></div><p>暂无可展示的要点。</p>"));

  const std::string escaped = markdown_to_slides_html("## <script>alert(1)</script>\n- a <img src=x onerror=y>", "t");
  EXPECT_TRUE(contains(escaped, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_TRUE(contains(escaped, "<span class=\"num\">01</span> a &lt;img src=x onerror=y&gt;"));
  EXPECT_FALSE(contains(escaped, "<img"));
  // The needle runs into the sample's own text, so a script element that belongs to the page would
  // not trip it.
  EXPECT_FALSE(contains(escaped, "<script>alert"));
}

}  // namespace
}  // namespace mirawen::services

// Writes the slide and report pages that the browser tests open, made by the real page functions:
//   slide_page_fixtures <output folder>
#include "services/html_renderer.hpp"
#include "services/video_to_ppt.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace mirawen::services;

// Four particle slides with the navigation the particle prompt asks for, plus a jump dot written
// outside the dot bar (it must jump at once, without the step lock).
std::string particle_fragment() {
  // The slides are numbered from 0 in data-index but from 1 in what the reader sees, so the slide
  // with index 1 is headed 第2页.
  std::string f = "<div class=\"ppt-container\">\n";
  for (int i = 0; i < 4; ++i) {
    // The std::string around the choice is needed because two character literals cannot be joined
    // with +. Only slide 0 starts as active.
    f += "<div class=\"slide" + std::string(i == 0 ? " slide-cover active" : "") + "\" data-index=\"" +
         std::to_string(i) + "\"><div class=\"slide-content\">";
    if (i == 0) {
      f += "<div class=\"cover-badge animate-item\">DEEP DIVE</div><h1 class=\"main-title animate-item\">粒子标题</h1>";
    } else {
      f += "<h2 class=\"section-title animate-item\"><i data-lucide=\"book-open\"></i> 第" + std::to_string(i + 1) +
           "页</h2><div class=\"content-card animate-item\"><div class=\"card-title\">卡片</div>"
           "<p class=\"card-text\">正文</p></div><div class=\"data-grid\"><div class=\"data-item\">"
           "<div class=\"data-num\">42</div><div class=\"data-label\">数</div></div></div>";
    }
    f += "</div></div>\n";
  }
  // The bar holds a single dot for four slides, and the counter starts at 1 / 4. The arrows call
  // go() and read cur by name from inline handlers, so the page's script must keep both reachable
  // from global scope or the arrows do nothing.
  f += "</div>\n"
       "<div class=\"nav-dots\" id=\"navDots\"><div class=\"nav-dot active\" data-index=\"0\"></div></div>\n"
       "<div class=\"page-num\"><span>1</span> / 4</div>\n"
       "<div class=\"nav-arrows\"><div class=\"nav-arrow\" onclick=\"go(cur-1)\">&#9664;</div>"
       "<div class=\"nav-arrow\" onclick=\"go(cur+1)\">&#9654;</div></div>\n"
       "<div class=\"nav-dot jump-dot\" data-index=\"3\"></div>\n";
  return f;
}

// Three particle slides and nothing else: no dot bar, counter or arrows.
std::string bare_particle_fragment() {
  // These slides carry no data-index either, so a page script can tell them apart only by their
  // order.
  std::string f = "<div class=\"ppt-container\">";
  for (int i = 0; i < 3; ++i) {
    f += "<div class=\"slide" + std::string(i == 0 ? " active" : "") + "\"><div class=\"slide-content\">"
         "<h2 class=\"section-title\">" + std::to_string(i + 1) + "</h2></div></div>";
  }
  return f + "</div>";
}

// Four light slides in the fragment contract, one with a model-written inline white background.
std::string light_fragment() {
  std::string f = "<div class=\"ppt-container\">";
  for (int i = 0; i < 4; ++i) {
    f += "<div class=\"slide" + std::string(i == 0 ? " active" : "") + "\" data-index=\"" + std::to_string(i) +
         "\"><span class=\"tag\">LEARNING</span><h1 class=\"slide-title sm\">第" + std::to_string(i + 1) +
         "页 <span class=\"accent-text\">重点</span></h1><div class=\"divider\"></div>";
    // Only the second slide gets the card grid. Its inline background outranks ordinary stylesheet
    // rules, so a theme can change it only with !important or by script.
    if (i == 1) {
      f += "<div class=\"content-grid\"><div class=\"card\"><i data-lucide=\"book-open\" class=\"card-icon\"></i>"
           "<h3>卡片</h3><p>说明</p></div><div class=\"card white-box\" style=\"background:#fff\"><h3>白底</h3></div></div>";
    } else {
      f += "<ul class=\"feature-list\"><li><span class=\"num\">01</span> <strong>要点</strong> — 说明</li></ul>";
    }
    f += "<div class=\"logo-mark\">mirawen_bot</div></div>";
  }
  return f + "</div>";
}

// A slide of five points and a slide of five cards, for the entrance animations.
std::string animation_fragment() {
  // Both lists are built in one loop, so slide and card counts stay equal at five.
  std::string points, cards;
  for (int i = 1; i <= 5; ++i) {
    // The fixed leading zero gives 01 to 05 and suits single digits only; a tenth point would read
    // 010.
    points += "<li><span class=\"num\">0" + std::to_string(i) + "</span> 要点</li>";
    cards += "<div class=\"card\"><h3>卡片" + std::to_string(i) + "</h3></div>";
  }
  // The cards sit on the second slide, which is not active at first, so a test has to move there
  // before they are shown.
  return "<div class=\"ppt-container\"><div class=\"slide active\" data-index=\"0\"><h1 class=\"slide-title sm\">要点</h1>"
         "<ul class=\"feature-list\">" + points + "</ul></div><div class=\"slide\" data-index=\"1\">"
         "<h1 class=\"slide-title sm\">卡片</h1><div class=\"content-grid\">" + cards + "</div></div></div>";
}

// The two pieces of markup would set window.__pwned to different values, 1 from the script and 2
// from the image's error handler, so a browser test can tell which of them ran. The text also
// mixes both bullet signs and has a level-3 heading with nothing under it.
const char* kReport =
    "# 深度报告\n"
    "导言 <script>window.__pwned = 1</script>\n"
    "## 第一部分\n"
    "- 要点 A <img src=x onerror=\"window.__pwned = 2\">\n"
    "* 要点 B\n"
    "### 小节\n"
    "## 第二部分\n"
    "- 要点 C\n";

}  // namespace

// Exit code 2 means a wrong call and 1 a page that could not be written, so the caller can tell
// them apart.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: slide_page_fixtures <output folder>\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  // All pages are made before the first file is opened, so an exception from a page function
  // leaves no page of this run behind. One page asks for a theme name that is plainly made up.
  // light_animated and light_plain share fragment and theme and differ only in the last argument,
  // so any difference between them comes from that switch.
  const std::pair<const char*, std::string> pages[] = {
      {"particle_dark.html", build_full_html(particle_fragment(), "dark")},
      {"particle_neobrutal.html", build_full_html(particle_fragment(), "neobrutal")},
      {"particle_bare.html", build_full_html(bare_particle_fragment(), "no_such_theme")},
      {"light.html", build_full_html(light_fragment(), "claude", true)},
      {"light_animated.html", build_full_html(animation_fragment(), "claude", true)},
      {"light_plain.html", build_full_html(animation_fragment(), "claude", false)},
      {"report_slides.html", markdown_to_slides_html(kReport, "报告 <b>标题</b>")},
      {"report_reading.html", markdown_to_reading_html(kReport, "报告 <b>标题</b>")},
  };
  for (const auto& [name, html] : pages) {
    // Binary mode keeps the line ends as the page function made them on every platform.
    std::ofstream file(out / name, std::ios::binary);
    file << html;
    // A file that could not be opened is caught here too, because the stream stays failed through
    // the write. The run ends at the first such page, and those written before it remain.
    if (!file) {
      std::cerr << "cannot write " << (out / name) << "\n";
      return 1;
    }
  }
  return 0;
}

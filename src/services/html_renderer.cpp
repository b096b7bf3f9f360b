#include "services/html_renderer.hpp"

#include "services/video_to_ppt.hpp"
#include "utils/regex.hpp"
#include "utils/resources.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace mirawen::services {

namespace {

constexpr std::string_view kLogoMark = "<div class=\"logo-mark\">mirawen_bot</div>";
constexpr std::size_t kMaxSlides = 28;
constexpr std::size_t kMaxPoints = 7;

std::string_view reading_css() {
  auto css = utils::resource("services/data/html_renderer/reading.css");
  if (!css) throw std::logic_error("missing package data file services/data/html_renderer/reading.css");
  return *css;
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string strip_markdown_code_fence(std::optional<std::string_view> text) {
  std::string_view s = utils::strip(text.value_or(""));
  if (s.starts_with("```html")) s.remove_prefix(7);
  else if (s.starts_with("```")) s.remove_prefix(3);
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(utils::strip(s));
}

std::string ensure_ppt_container(std::string_view html, std::string_view title) {
  static const utils::Regex container(R"(<div\s+class=(?:"ppt-container"|'ppt-container'))",
                                      utils::Regex::kIgnoreCase);
  std::string text = strip_markdown_code_fence(html);
  if (container.contains(text)) return text;
  std::string out = "<div class=\"ppt-container\"><div class=\"slide active\" data-index=\"0\">";
  out.append("<span class=\"tag\">LEARNING</span><h1 class=\"slide-title sm\">")
      .append(escape_html(title.empty() ? "学习页面" : title))
      .append("</h1><div class=\"divider\"></div><p>")
      .append(escape_html(text.empty() ? "暂无内容" : text))
      .append("</p>")
      .append(kLogoMark)
      .append("</div></div>");
  return out;
}

std::string render_slide_html(std::string_view html, std::string_view title, bool enhanced_animations) {
  return build_full_html(ensure_ppt_container(html, title), "claude_slides", enhanced_animations);
}

std::string markdown_to_reading_html(std::string_view markdown, std::string_view title) {
  static const utils::Regex list_item(R"(^[-*][ \t]+)");
  const std::string safe_title = escape_html(title.empty() ? "学习报告" : title);

  std::vector<std::string> blocks;
  bool in_list = false;
  auto close_list = [&] {
    if (in_list) blocks.emplace_back("</ul>");
    in_list = false;
  };
  for (const auto& raw : utils::split(markdown, "\n")) {
    std::string_view line = utils::rstrip(raw);
    if (line.empty()) {
      close_list();
      continue;
    }
    int level = 0;
    if (line.starts_with("# ")) level = 1;
    else if (line.starts_with("## ")) level = 2;
    else if (line.starts_with("### ")) level = 3;
    if (level > 0) {
      close_list();
      const std::string tag = "h" + std::to_string(level);
      blocks.push_back("<" + tag + ">" + escape_html(utils::strip(line.substr(level + 1))) + "</" + tag + ">");
    } else if (auto m = list_item.match(line)) {
      if (!in_list) blocks.emplace_back("<ul>");
      in_list = true;
      blocks.push_back("<li>" + escape_html(utils::strip(line.substr(m->end()))) + "</li>");
    } else {
      close_list();
      blocks.push_back("<p>" + escape_html(line) + "</p>");
    }
  }
  close_list();
  if (blocks.empty()) blocks.emplace_back("<p>暂无内容</p>");

  std::string page;
  page.append("<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n")
      .append("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n")
      .append("<title>").append(safe_title).append("</title>\n")
      .append("<link rel=\"preconnect\" href=\"https://fonts.googleapis.com\">\n")
      .append("<link rel=\"preconnect\" href=\"https://fonts.gstatic.com\" crossorigin>\n")
      .append("<link href=\"https://fonts.googleapis.com/css2?family=Inter:wght@200;300;400;500;600")
      .append("&display=swap\" rel=\"stylesheet\">\n")
      .append("<style>\n").append(reading_css()).append("</style>\n</head>\n<body>\n<main>\n")
      .append("<div class=\"eyebrow\">LEARNING REPORT</div>\n<article>\n")
      .append("<h1>").append(safe_title).append("</h1>\n")
      .append(utils::join(blocks, "\n"))
      .append("\n</article>\n</main>\n</body>\n</html>\n");
  return page;
}

std::string markdown_to_slides_html(std::string_view markdown, std::string_view title, std::string_view tag) {
  static const utils::Regex section_break(R"(\n(?=##[ \t]))");
  static const utils::Regex point_marker(R"(^[-*][ \t]*)");

  std::vector<std::string> parts;
  for (const auto& part : section_break.split(markdown)) {
    std::string_view trimmed = utils::strip(part);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
  }
  if (parts.empty()) parts.emplace_back(markdown.empty() ? title : markdown);

  const std::string safe_tag = escape_html(tag);
  std::string deck = "<div class=\"ppt-container\">";
  for (std::size_t i = 0; i < parts.size() && i < kMaxSlides; ++i) {
    std::vector<std::string> lines;
    for (const auto& raw : utils::split(parts[i], "\n")) {
      std::string_view line = utils::strip(raw);
      if (!line.empty()) lines.emplace_back(line);
    }
    std::string heading(title);
    std::vector<std::string> points;
    if (!lines.empty()) {
      std::string_view first = lines.front();
      first.remove_prefix(std::min(first.find_first_not_of('#'), first.size()));
      heading = std::string(utils::lstrip(first));
      for (std::size_t k = 1; k < lines.size() && points.size() < kMaxPoints; ++k) {
        if (lines[k].starts_with("#")) continue;
        std::string_view point = lines[k];
        if (auto m = point_marker.match(point)) point.remove_prefix(m->end());
        points.emplace_back(point);
      }
    }

    deck.append("<div class=\"slide").append(i == 0 ? " active" : "").append("\" data-index=\"")
        .append(std::to_string(i)).append("\">")
        .append("<span class=\"tag\">").append(safe_tag).append("</span>")
        .append("<h1 class=\"slide-title sm\">").append(escape_html(heading)).append("</h1>")
        .append("<div class=\"divider\"></div>");
    if (points.empty()) {
      deck.append("<p>暂无可展示的要点。</p>");
    } else {
      deck.append("<ul class=\"feature-list\">");
      for (std::size_t k = 0; k < points.size(); ++k) {
        char num[8];
        std::snprintf(num, sizeof num, "%02zu", k + 1);
        deck.append("<li><span class=\"num\">").append(num).append("</span> ")
            .append(escape_html(points[k])).append("</li>");
      }
      deck.append("</ul>");
    }
    deck.append(kLogoMark).append("</div>");
  }
  deck.append("</div>");
  return render_slide_html(deck, title, true);
}

}  // namespace mirawen::services

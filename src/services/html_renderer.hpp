#pragma once
// Learning pages other than video slide decks: a model's fragment in the light-engine contract
// (a `ppt-container` div of `slide` divs) drawn as a light page, and a Markdown-like report as
// a reading page or a slide deck. Pure text functions: every outside text is escaped or placed
// only where the light engine draws it.

#include <optional>
#include <string>
#include <string_view>

namespace mirawen::services {

// The fragment trimmed and without a surrounding ``` fence (an opening "```html" loses the
// word too; only in lower case).
std::string strip_markdown_code_fence(std::optional<std::string_view> text);

// The fragment unchanged when it holds a `<div class="ppt-container">` opening (quotes of either
// kind, no blanks around "="); otherwise one escaped LEARNING slide with the title and the text.
std::string ensure_ppt_container(std::string_view html, std::string_view title = "学习页面");

// A whole light page for a fragment.
std::string render_slide_html(std::string_view html, std::string_view title = "学习页面",
                              bool enhanced_animations = true);

// A reading page: "#"-"###" headings, "-"/"*" lists and paragraphs; everything else escaped.
std::string markdown_to_reading_html(std::string_view markdown, std::string_view title);

// A light deck: one slide per level-2 section (at most 28), up to 7 numbered points each.
std::string markdown_to_slides_html(std::string_view markdown, std::string_view title,
                                    std::string_view tag = "DEEP RESEARCH");

// HTML text with &, <, >, " and ' escaped.
std::string escape_html(std::string_view text);

}  // namespace mirawen::services

#pragma once
// Slide pages: the colour themes, their art direction, and the assembly of a model's slide
// fragment into one self-contained page drawn by the particle engine or, for `claude_slides`,
// by the light engine. The engines' style sheets and scripts are package data files under
// services/data/video_to_ppt/.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirawen::services {

// Colour texts are CSS colours used verbatim; `primary` is always "#" and six hex digits.
struct SlideTheme {
  std::string_view name;
  std::string_view bg_start, bg_end;
  std::string_view primary, accent;
  std::string_view cyan, purple;
  std::string_view card_bg, card_border;
};

// The themes in the order users see them listed.
extern const std::array<std::pair<std::string_view, SlideTheme>, 20> THEMES;
// One art-direction sentence per theme id (not every theme has one).
extern const std::array<std::pair<std::string_view, std::string_view>, 17> STYLE_ART_DIRECTION;

// The row of `THEMES` for an id, or nothing when the id is not a key.
const SlideTheme* find_theme(std::string_view id);
// The art direction of an id; a theme without a row and an unknown id take the `dark` row.
std::string_view art_direction_for(std::string_view id);

// Trimmed, lower-cased theme id; the legacy ids "claude" and "claude_slides_v2" become
// "claude_slides". Unknown ids are returned as they are: callers fall back themselves.
std::string normalize_theme_name(std::optional<std::string_view> value);

// Style rules appended after the particle engine's sheet for an already normalised id; empty
// when the theme has none.
std::string _style_css_override(std::string_view theme_id);

// "r,g,b" in decimal from "#rrggbb" or "rrggbb"; anything else gives the `dark` primary's values.
std::string _hex_to_rgb(std::string_view color);

// The whole page for a slide fragment. Any id is accepted (unknown ones draw with `dark`);
// `enhanced_animations` only matters to the light engine.
std::string build_full_html(std::string_view slide_html, std::string_view theme_name = "dark",
                            bool enhanced_animations = false);

// Number of `div` elements carrying the class token "slide" (case-insensitive, quoted values).
std::size_t count_slide_elements(std::optional<std::string_view> html);

// The fragment trimmed and without one outer `ppt-container` div (also when the opening lost
// its "<div "); any other fragment comes back trimmed and otherwise unchanged.
std::string _unwrap_ppt_container(std::optional<std::string_view> html);

}  // namespace mirawen::services

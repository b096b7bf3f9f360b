#pragma once
// Slide pages: the colour themes, their art direction, and the assembly of a model's slide
// fragment into one self-contained page drawn by the particle engine or, for `claude_slides`,
// by the light engine. The engines' style sheets and scripts are package data files under
// services/data/video_to_ppt/. Also the prompts that ask the model for a fragment, the loopback
// preview of a page, and the slide deck made from one video.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// ---- prompts --------------------------------------------------------------------------------

// The video as the prompts show it: `title`, `author`, `bvid`, `url`, `desc` (texts) and `stats`
// (display texts `view`, `like`, `coin`, `favorite`, `danmaku`, `comment`, `share`, `duration`).
// Missing members show their defaults ("未知视频", "未知UP主", "", "?" for a figure).
using SlideVideoInfo = Json;

// The one user message asking for a slide fragment: the light engine's prompt for `claude_slides`
// (after normalising the theme id), the particle engine's for any other id. The subtitles are
// shortened to the detail level's limit; the slide count is fixed when given (0 counts as none),
// else a range from the whole subtitle length. Non-blank custom text follows the closing line.
std::string build_slide_prompt(const SlideVideoInfo& video_info, std::string_view subtitle_text,
                               std::string_view theme_name = "dark", std::string_view detail_level = "medium",
                               std::string_view custom_prompt = "", bool enhanced_animations = false,
                               std::optional<int> slide_count = std::nullopt);

// ---- preview and request helpers -------------------------------------------------------------

// Shows `html_content` on the loopback interface and returns "http://127.0.0.1:<port>". The port
// is `port` when given (not 0), else the first of 18800-18899 that binds; it listens before the
// address is returned, and a port that does not bind throws std::runtime_error. Every preview
// server of the process answers every GET path with the one current page (status 200), under a
// sandboxing Content-Security-Policy, until the process ends.
std::string start_preview_server(std::string_view html_content, int port = 0);
// The current page becomes empty; the servers keep answering (with that empty page).
void stop_preview_server();

// Prints "." every `interval` seconds (scaled by MIRAWEN_TIME_SCALE) until cancelled; the
// cancellation ends it quietly.
awaitable<void> _heartbeat_dots(double interval = 2.0);
// Flushes `stream` when there is one; a failing flush is ignored.
void _safe_flush(std::FILE* stream);
// The JSON body with non-ASCII kept as UTF-8, and its headers: `Content-Type` and the
// `Content-Length` in bytes.
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> _utf8_json_request(const Json& payload);

// ---- slide deck from a video -------------------------------------------------------------------

struct SlideDeckOptions {
  std::string bvid;
  std::string api_key;
  std::string base_url;  // "/chat/completions" is appended unchanged
  std::string model;
  std::map<std::string, std::string> cookies_obj;  // the account's site cookies; empty: none
  std::string theme = "dark";
  std::string detail_level = "medium";
  std::string custom_prompt;
  bool enhanced_animations = false;
  std::optional<int> slide_count = 10;  // absent or 0: 10; clamped to 4..20
  std::optional<std::string> output_dir;  // absent: HTML_EXPORTS_DIR
  bool open_browser = true;
  bool auto_save = true;
};

// {success, html_path, title, subtitle_chars, theme, slide_count, requested_slide_count, error
// (null or text)[, html_content]}, members in this order.
using SlideDeckResult = Json;

// Reads the video and its subtitles from the site, asks the model for exactly the requested number
// of slides (one repair request when the count is off; nothing is saved when it stays off),
// assembles, saves and opens the page, printing "[PPT]" progress lines. Expected failures return
// `success` false with `error`; a failed view request, a reply of an unexpected shape or a failed
// write throw.
awaitable<SlideDeckResult> generate_ppt_from_bvid(SlideDeckOptions options);

// A count as shown on a slide: "1.2万", "1.5千", "999".
std::string fmt_num(std::int64_t n);

namespace detail {
// Test seam: the browser opener of generate_ppt_from_bvid (xdg-open otherwise).
void set_browser_opener_for_tests(std::function<void(const std::string&)> opener);
}  // namespace detail

}  // namespace mirawen::services

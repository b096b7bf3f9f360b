#pragma once
// The console page generator's building blocks: the option tables, the page-count answer, the
// two prompts that ask the model for a page (a slide fragment for `claude_slides`, a whole page
// otherwise), the code-fence cleaner, the layout-fix prompts and the save-answer rules.

#include "services/video_export.hpp"
#include "utils/awaitable.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirawen::cli {

// One row of an option menu: the key typed, the id chosen, the label shown, and the text the
// prompt carries for it.
struct PageOptionRow {
  std::string_view key, id, label, prompt_text;
};

std::span<const PageOptionRow> page_styles();   // 18 rows; anything else is `auto`
std::span<const PageOptionRow> page_formats();  // 6 rows; anything else is `auto`
// 3 rows; `prompt_text` is the page path's paragraph; anything else is `medium`.
std::span<const PageOptionRow> page_details();
// The slide path's paragraph of a detail level (`medium` for an unknown id).
std::string_view slide_detail_paragraph(std::string_view detail_id);

// The row whose key is `answer`, else nothing.
const PageOptionRow* find_option(std::span<const PageOptionRow> rows, std::string_view answer);
// A style's description for the prompt ("自动选择最合适的视觉风格" for `auto` or an unknown id).
std::string_view style_description(std::string_view style_id);
// A format's instruction (the `auto` instruction for an unknown id).
std::string_view format_instruction(std::string_view format_id);

// The page count: none (the model decides), a number, or a pair (least, most).
using PageCount = std::variant<std::monostate, int, std::pair<int, int>>;
// An answer holding "-" gives the pair of its first two pieces; any other the number; nothing
// when a piece does not read as a whole number.
std::optional<PageCount> parse_page_count(std::string_view answer);

// A count as the generator shows it: "0" for none or below 1, "1.2亿", "5.0万", else decimal.
std::string _format_num(std::optional<std::int64_t> count);
// "m:ss", or "??" for 0 seconds.
std::string format_duration(std::int64_t seconds);

// The reply without a surrounding code fence: text between the first and the second ``` (or
// after the first), trimmed, and without a leading "html" in any case.
std::string _clean_code_fence(std::string_view reply);

// What a page is made from.
struct PageRequest {
  std::string title, up_name, video_url, bvid, desc, ctx;
  std::map<std::string, std::string> stats;  // display texts; missing ones show "??"
  std::string style = "auto";
  bool enhanced_animations = false;
  std::string format = "auto";
  std::string blend;
  PageCount count;
  std::string detail = "medium";
  std::string custom_prompt;
  std::string fixed_pages;  // "" default pages, "n" none, else a description
};

// The slide path's prompt (the slide engine's prompt with the generator's paragraphs).
std::string build_slide_path_prompt(const PageRequest& request);
// The page path's prompt for a whole single-file page.
std::string build_page_path_prompt(const PageRequest& request);

// The layout-fix prompts; the whole page is sent, so a fix never loses its tail.
std::string auto_fix_prompt(std::string_view page);
std::string feedback_fix_prompt(std::string_view feedback, std::string_view page);
// The page a fix reply gives: the cleaned reply when it is a whole HTML document, else nothing
// (the page stays as it was).
std::optional<std::string> fixed_page(std::string_view reply);

// "<title cleaned, 30 characters>_<style>_<unix seconds>.html".
std::string default_page_name(std::string_view title, std::string_view style_id, std::int64_t unix_seconds);
// Where a save answer puts the page (not "n", which skips): empty → the default folder and name;
// an answer ending in "/" or "\" or without the ".html" extension (any case) → that folder and the
// default name; any other answer → that file.
std::filesystem::path save_target(std::string_view answer, const std::filesystem::path& default_dir,
                                  std::string_view default_name);
// Writes the page to `target` (creating folders; an existing file gets "_<unix seconds>" before
// its extension) and returns the absolute path written.
std::filesystem::path save_page(std::string_view page, std::filesystem::path target, std::int64_t unix_seconds);

// ---- the dialogue stretches --------------------------------------------------------------------

// One model request of the generator: the prompt as the one user message, the reply text;
// failures throw.
using PageChat = std::function<awaitable<std::string>(std::string prompt)>;

// The option questions from the style to the custom prompt, each read on the blocking pool.
awaitable<void> ask_page_options(PageRequest& request);
// The fixed-pages question.
awaitable<void> ask_fixed_pages(PageRequest& request);

// The page: the slide path for `claude_slides` (falling back to the page path when it fails),
// else the page path, with the progress spinner while the model writes.
awaitable<std::string> generate_page(const PageRequest& request, PageChat chat);

// Preview, layout fixes, saving into `default_dir` (or where the user says) and the document
// export of `video`. A failure that no step handles prints "[ERROR] HTML生成失败: ...".
awaitable<void> finish_page(std::string page, const PageRequest& request, PageChat chat,
                            std::filesystem::path default_dir, services::VideoExportRequest video);

// Bullet comments for the page: more than 200 keep the first 100, an omission line and the last
// 100; one per line.
std::string danmaku_block(const std::vector<std::string>& texts);

// Key W: names a video, gathers its content and walks the page options, generation, preview,
// fixes, saving and export.
awaitable<void> video_to_html_bg();

namespace detail {
// Test seam: opens the preview address (the default browser otherwise); true when it opened.
void set_page_browser_opener_for_tests(std::function<bool(const std::string&)> opener);
// Test seam: the model requests of `video_to_html_bg` (the configured model client otherwise).
void set_page_chat_for_tests(PageChat chat);
}  // namespace detail

}  // namespace mirawen::cli

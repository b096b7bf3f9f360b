#pragma once
// A video's subtitle text for the agent: the best track fetched with retries over the agent's own
// signed requests, checked against the title (and, when the caller supplies one, by a model), and
// its timed cues kept in the timeline cache. Also the brain's fixed system prompts.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::api {

// ---- fetching -----------------------------------------------------------------------------------

// On failure `text` is one bracketed reason ("[...]") and both flags are false.
struct SubtitleFetchResult {
  bool success = false;
  std::string text;
  std::string description;   // the video's `desc`, trimmed; empty for the failures that say so
  bool ai_verified = false;  // the caller's check accepted the returned track
};

struct SubtitleVerdict {
  bool match = false;
  double confidence = 0.0;  // 0 to 1
  std::string reason;
};

// The caller's model check of (title, subtitle text, video description).
using SubtitleVerifier = std::function<awaitable<SubtitleVerdict>(std::string title, std::string subtitle_text,
                                                                  std::string description)>;

// Never throws for site or network trouble (cancellation of the caller passes through).
// `cookies_obj` is the cookie file's object (values as text; null values are not sent), sent to
// the site's own hosts only; nullopt or an empty object means none. An empty `title` takes the
// site's title. (No default for the cookies: it would need the complete JSON type here.)
awaitable<SubtitleFetchResult> fetch_bilibili_subtitles(std::string bvid, std::optional<Json> cookies_obj,
                                                        std::string title = "", SubtitleVerifier ai_verify_func = {});

struct SubtitleMismatch {
  std::optional<double> overlap;      // 0 to 1; nullopt when the title gives nothing to compare
  std::optional<std::string> reason;  // set when the text surely belongs to another video
};

// How well a subtitle text fits a title: the share of title fragments found near its start, and
// for texts that share nothing, a lower figure by genre cues (teaching, interview, names).
SubtitleMismatch _check_subtitle_mismatch(std::string_view title, std::string_view subtitle_text);

// ---- timeline cache ("subtitle_timelines.json" in the Data folder) -------------------------------

// Stores the cues of an accepted track ({from, to, content} each) as the video's timeline,
// replacing an earlier one. Never throws for file trouble; a cache file that does not parse is
// quarantined and a fresh one written.
void _cache_subtitle_timeline(std::string_view bvid, std::optional<std::string_view> track, const Json& body);

// {bvid, track, updated_at, segments: [{start, end, start_label, end_label, text}]}, or an empty
// object when the video has none or the file is missing or unreadable.
Json get_cached_subtitle_timeline(std::string_view bvid);

// ---- the brain's system prompts -----------------------------------------------------------------

// The cover judgement: one line, a critique of at most 15 characters, then "Score:" and a score.
extern const std::string_view SYSTEM_PROMPT_VISION;
// The video decision: "{bot_name}" and "{memory_ups}" are replaced as plain text (the example JSON
// keeps its braces); the answer is one JSON object.
extern const std::string_view SYSTEM_PROMPT_BRAIN;
// The knowledge summary: Markdown under a 【视频信息】 block.
extern const std::string_view SYSTEM_PROMPT_SUMMARY;
// The comment mining: "SKIP", or a short Markdown list under "## 💬 评论区补充".
extern const std::string_view SYSTEM_PROMPT_COMMENT_SUMMARY;
// The fact check of a learned note: one JSON object.
extern const std::string_view SYSTEM_PROMPT_KNOWLEDGE_VERIFY;
// Each step of the curiosity dive: one JSON object.
extern const std::string_view SYSTEM_PROMPT_CURIOSITY_DIVE;

namespace detail {
// Test seam: the strict title check is otherwise read once per process from the settings.
void set_strict_check_for_tests(std::optional<bool> strict);
}  // namespace detail

}  // namespace mirawen::api

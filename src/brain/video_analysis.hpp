#pragma once
// The analysis of one video that a caller names, without a question asked: the video is resolved,
// read, understood and scored, and a knowledge note is filed through the agent's learning step.
// Also the small routines that the console tools share: the BV id of a free text, the short-link
// resolution, the retry wrapper of manual site calls and the subtitle cross-check.

#include "knowledge/kb_classifier.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace mirawen::brain {

class AgentBrain;

// (ok, message). A success message ends "归档=是" when a note was filed and "归档=否" otherwise;
// callers decide "archived" by that text.
struct [[nodiscard]] AnalysisOutcome {
  bool ok = false;
  std::string message;
};

inline constexpr std::string_view kArchivedMark = "归档=是";

// Analyses the video that `input` names (a link, a BV id or a short link). `force_mode` goes to the
// agent's understanding unchanged ("" for its smart flow); `intent` is the user's extra request;
// `by` says whether the user named this video (a note the user deleted is then filed again) or the
// agent chose it. Builds an agent of its own for the call.
awaitable<AnalysisOutcome> analyze_bilibili_video_input(std::string input, std::string force_mode = "all",
                                                        std::string intent = "",
                                                        knowledge::Filing by = knowledge::Filing::kByAgent);

// The BV id in a free text (a short link is followed first); blocking.
std::optional<std::string> _extract_bvid(const std::string& text);
// The BV id behind a short code or link; empty when none is found. Blocking.
std::string _resolve_b23_short(const std::string& code);

// Runs a site call up to max_retries + 1 times: an empty list, a blank text and null are retried
// while attempts remain, the site's rate-limit answer starts the process-wide pause, and waits
// grow from `base_delay`. Returns the first other result, the last empty one, or `fallback`.
awaitable<Json> _manual_api_retry(std::function<awaitable<Json>()> api_call, std::string name,
                                  Json fallback, int max_retries = 3, double base_delay = 1.5);

// (is_match, confidence, reason): whether a subtitle text belongs to the title, as the brain model
// judges its first 2000 characters; lets the text pass whenever it cannot decide.
awaitable<std::tuple<bool, double, std::string>> _ai_cross_check_subtitle_match(AgentBrain& brain, std::string title,
                                                                               std::string text);

// ---- prompts and the decision ----------------------------------------------------------------

// The names as a bracketed list of quoted names: ['甲', '乙'], or [] for none.
std::string format_known_up_names(const std::vector<std::string>& names);
// The brain's decision prompt with the bot's name and the remembered uploaders filled in.
std::string filled_brain_prompt(const std::vector<std::string>& known_ups);
// This analysis's system prompt: the filled prompt, the objective-mode line appended and, when
// given, the user's extra request.
std::string manual_analysis_system_prompt(const std::vector<std::string>& known_ups, std::string_view intent);
// The console analyses' decision prompt: the filled prompt with its coin-toss personality line
// replaced by the objective scoring block.
std::string objective_decision_prompt(const std::vector<std::string>& known_ups);

// The score of a decision the model gave as a decoded JSON value, for every analysis that files by
// it (this one, the console's, the video agents', the uploader batch and the revisit): its `score`
// member when that is a score by utils::score_of. Throws std::runtime_error, in the user's words,
// when there is none: the value is no object, the member is missing or null, or it is no score
// ("", false, "8/10", 11, ...), so the caller says the scoring failed and files nothing.
double decision_score(const Json& decision);

// What the analysis reads of the model's decision.
struct ManualDecision {
  double score = 0;
  std::string thought;
  std::string learning_topic;
};
// The decision in a reply: the value decoded from its first "{" (what follows it is ignored); an
// empty learning topic keeps `fallback_topic`. Throws std::runtime_error, in the user's words, when
// the reply holds no score: no "{", no JSON there, or no score by decision_score.
ManualDecision decode_manual_decision(std::string_view reply, std::string fallback_topic);

// The one rule of every analysis that asks the model for a score: when the call failed or its reply
// held no score, the analysis says the scoring failed, why in the user's words (an outage named as
// one), and files nothing; it never shows or stores a score the model did not give.
inline constexpr std::string_view kScoringFailed = "AI 评分失败：";
// Why there is no score, from the failure of the decision call or of reading its reply.
std::string scoring_failure(std::string_view error);
// A score as the success message prints it: 8 as "8.0", 7.25 as "7.25".
std::string format_score(double score);

}  // namespace mirawen::brain

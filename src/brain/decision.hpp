#pragma once
// Tolerant decoding of model output (code fences, prose around JSON, single quotes, capitalised
// constants, trailing commas, cut-off replies) and the per-video decision with its conservative
// local fallback. Pure functions: no state, no requests, no exceptions on bad model text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace mirawen::brain {

// The normalised per-video decision: a JSON object holding every key the model sent, with
// `mode`, `thought`, `score`, `remember_up`, `coin_intention`, `fav_intention`,
// `learning_topic`, `replies` and `engagement_signal` set to their normalised values.
using VideoDecision = Json;

// Reads the whole text as one value of the relaxed literal notation (the notation of
// Python literals): maps, lists and tuples (tuples become lists), strings in single or double
// quotes with backslash escapes, numbers, and the capitalised True, False and None. Trailing
// commas inside brackets are allowed; anything but white space after the value is not.
// Non-text map keys become their text form. Returns nullopt when the text is not such a value.
// Shared with the model call layer, which reads tool calls written as plain text.
std::optional<Json> parse_relaxed_literal(std::string_view text);

// How far a model answer could be read. Only a usable answer drives site writes (like, coin,
// favourite, follow, comment) and beliefs (impressions, interests, the blacklist); a repaired one
// may still be shown or filed, but never with the text its repair cut off.
enum class AnswerState { kUsable, kRepaired, kUnusable };

template <class T>
struct [[nodiscard]] ModelAnswer {
  AnswerState state = AnswerState::kUnusable;
  T value{};
  // Repaired: what the repair cut off or left out; unusable: why nothing could be used.
  std::string note;

  bool usable() const { return state == AnswerState::kUsable; }
  bool readable() const { return state != AnswerState::kUnusable; }
};

// The agent's tolerant reading of a score on the 0-10 scale. Usable when the value is a score by
// the one rule of utils::score_of; repaired when the first number in the value's text form
// (utils::first_number_in) was taken out of other text ("8/10", "大约7.5分") and lies within 0-10;
// unusable when there is none (null, true, false, no digits), or it is not finite or lies outside
// 0-10 (no clamping: "1e308" and "-5" are no scores).
ModelAnswer<double> read_model_score(const Json& value);

// A map read from a model answer the way `decode_ai_mapping` reads it, saying how.
struct MappingReading {
  Json map;                      // null when nothing could be decoded
  bool whole = false;            // read as one value, not salvaged member by member
  std::vector<std::string> cut;  // salvaged members the answer's end cut off; left out of `map`
};
MappingReading read_ai_mapping(std::string_view raw, const std::vector<std::string>& expected_keys);

// The log text of a salvaged reading: which members were cut off, or that the map was read member
// by member.
std::string salvage_note(const MappingReading& reading);

// Decodes one JSON value at the start of the text (leading white space skipped), ignoring
// whatever follows it. Returns nullopt when no JSON value starts there.
std::optional<Json> decode_json_prefix(std::string_view text);

// Decodes the whole text as JSON (white space around it allowed). Nullopt on any error.
std::optional<Json> decode_json(std::string_view text);

// The text of a chat reply record: the first choice's message `content`, else
// `reasoning_content`, else `reasoning` (a text trimmed, or a list of parts joined); empty when
// there is none.
std::string response_text(const Json& reply);

// Turns model output into a JSON object as far as it can; when no whole map can be read, the
// members named in `expected_keys` are salvaged one by one. Returns a null Json when nothing
// could be decoded.
Json decode_ai_mapping(std::string_view raw, const std::vector<std::string>& expected_keys = {});

// Inputs of the local estimate. `visual_score` is the cover impression score; nullopt (or NaN)
// stands for a value that does not convert to a number and so adds nothing.
struct LocalEstimateInputs {
  std::string_view title;
  std::string_view subtitle_text;
  std::string_view comment_text;
  std::string_view danmaku_text;
  std::optional<double> visual_score = 5.0;
};

// The decision from the model's raw reply; the flag is true when the local fallback was used
// because nothing could be decoded.
std::pair<VideoDecision, bool> parse_video_decision(std::string_view raw, const LocalEstimateInputs& inputs);

// The per-video decision as one typed reading. The value is always a whole decision: the local
// fallback when nothing was decoded, the model's members with the local score when its score is no
// score (both unusable; the note is kNoDecisionInAnswer for the former), and never a member the
// answer's end cut off. A decision salvaged member by member, or whose score had to be taken out
// of text, is repaired.
inline constexpr std::string_view kNoDecisionInAnswer = "回答中没有可读的决策";
ModelAnswer<VideoDecision> read_video_decision(std::string_view raw, const LocalEstimateInputs& inputs);

// A follow judgement of the model about one account.
struct FollowDecision {
  std::string action = "none";  // "follow", "unfollow" or "none"
  std::string reason;
};
// Reads the span from the first "{" to the last "}" of the answer as one JSON object. Usable when
// that object's `action` (trimmed, any case; "none" when absent) is one of the three; unusable when
// the answer holds no such span (prose, or cut off before its closing brace), the span does not
// decode to an object, or the action is anything else.
ModelAnswer<FollowDecision> read_follow_decision(std::string_view answer);

// A conservative estimate from the amount of material and a few title terms. It never
// interacts: every intention is false and the suggested action is "none".
VideoDecision local_fallback_decision(std::string_view title, std::string_view subtitle_text,
                                      std::string_view comment_text = {}, std::string_view danmaku_text = {},
                                      std::optional<double> visual_score = 5.0);

}  // namespace mirawen::brain

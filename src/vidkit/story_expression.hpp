#pragma once
// The evaluator of an interactive video's story expressions: the conditions and variable actions
// that the site writes as text. A tokenizer and a precedence parser for a tiny language (numbers,
// True/False, and/or/not, comparisons, + - * / %, parentheses) that rejects everything else; the
// text comes from the site, so nothing in it can name, call or reach anything.

#include "vidkit/exceptions.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace mirawen::vidkit::interactive_video {

// A whole number, a fraction or a truth value.
using StoryValue = std::variant<std::int64_t, double, bool>;

// A text the evaluator does not accept, or arithmetic it refuses (division by zero, a whole number
// outside 64 bits).
class StoryExpressionException : public ApiException {
 public:
  explicit StoryExpressionException(const std::string& reason) : ApiException("剧情表达式无效：" + reason) {}
};

// Longer texts and deeper nesting (parentheses, prefix operators) are rejected.
inline constexpr std::size_t kMaxStoryExpressionBytes = 4096;
inline constexpr int kMaxStoryExpressionDepth = 64;

StoryValue evaluate_story_expression(std::string_view text);

// False for 0, 0.0 and False.
bool story_truth(const StoryValue& value);

// The form a value takes when substituted into a text: decimal digits; the shortest fraction that
// reads back the same, always with a point or an exponent (2.5, 2.0, 1e-05); True or False.
std::string story_value_text(const StoryValue& value);

}  // namespace mirawen::vidkit::interactive_video

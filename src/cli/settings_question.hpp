#pragma once
// The pieces every console settings screen is made of: one numeric question described by a table
// row (keep on Enter, convert, refuse or clamp out of range, the screen's own messages), the store
// of a value into the console's document together with its settings variable, the save with its
// success line, and the shown form of values.

#include "cli/console_io.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::cli {

// A line a question prints; an empty text prints nothing.
struct Notice {
  std::string text;
  Colour colour = Colour::kYellow;
};

// One numeric question.
struct NumberQuestion {
  std::string prompt;
  bool whole = true;  // a whole number; otherwise a decimal one
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  bool clamp = false;  // out of range: clamped instead of refused
  // Enter keeps the value silently; otherwise an empty answer counts as one that does not convert.
  bool enter_keeps = true;
  Notice out_of_range;
  Notice not_a_number;
  // With no not-a-number line, the refusal goes to the debug log after this prefix.
  std::string debug_prefix = "值错误: ";
};

// The question that asks for the setting `section.key`: whole or decimal, with the setting's range as
// the settings check has it (the one range every front end asks and checks). Throws
// std::logic_error for a setting without a range.
NumberQuestion setting_question(std::string_view section, std::string_view key);

// Asks `q`: the accepted number (an integer or a double in the JSON value), or nullopt when the
// value is to be kept; the question printed its own refusal.
std::optional<Json> ask_number(const NumberQuestion& q);

// `text` read as a whole number ("+5", "-3"; not "2.5"); nullopt when it is not one. A decimal
// number is read by utils::parse_decimal.
std::optional<long long> parse_whole(std::string_view text);
using utils::parse_decimal;

// `section.key` of the console's document (`fallback` when missing).
Json current(std::string_view section, std::string_view key, const Json& fallback);
// Writes `section.key` of the console's document and the settings variable that mirrors it.
void store(std::string_view section, std::string_view key, Json value);

// Saves the console's document without a reload; on success prints `ok_line` in green (when not
// empty), on failure `error_line` in red (when not empty) after the shared layer's own red line.
[[nodiscard]] bool save_settings(std::string_view ok_line, std::string_view error_line = {});

// A value as the screens show it: texts as they are, numbers in their shortest form (a decimal
// keeps ".0"), booleans as True/False.
std::string shown(const Json& value);
// A probability times 100 as a decimal number ("30.0", "25.5").
std::string percent_text(const Json& probability);
// Two values joined by "-".
std::string pair_text(const Json& low, const Json& high);

// A screen's framed title.
void print_title(std::string_view title);

// Python-style `text.strip('"')`: double quotes removed from both ends.
std::string without_quotes(std::string_view text);

}  // namespace mirawen::cli

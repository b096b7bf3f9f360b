#pragma once
// The pieces every console settings screen is made of: one numeric question of a setting of the
// range table (keep on Enter, read exactly, refuse or fit out of range, saying so), the store
// of a value into the console's document together with its settings variable, the save with its
// success line, and the shown form of values.

#include "cli/console_io.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mirawen::cli {

// One numeric question, of a setting of the settings' range table (which reads and checks the answer).
struct NumberQuestion {
  std::string prompt;
  std::string section;  // the setting, as the range table names it
  std::string key;
  double min = 0;  // its range, for prompts
  double max = 0;
  // Out of range: fitted into the range (the screen fits by design, and says so with the stored
  // value) instead of refused.
  bool clamp = false;
  // Enter keeps the value silently; otherwise an empty answer is refused as the others are.
  bool enter_keeps = true;
};

// The question that asks for the setting `section.key`: whole or decimal, with the setting's range
// and label as the settings check has them (the one range every front end asks and checks). Throws
// std::logic_error for a setting without a range.
NumberQuestion setting_question(std::string_view section, std::string_view key);

// "min-max" of the question's range, as prompts show it, and `prompt` with "{range}" replaced by it.
std::string range_hint(const NumberQuestion& q);
std::string with_range(std::string_view prompt, const NumberQuestion& q);

// Asks `q`: the accepted number (an integer or a double in the JSON value), or nullopt when the
// value is to be kept. A refused answer (empty, no number of the kind, out of range) and a fitted
// one print the settings check's line, which names the field, the range and the stored value.
std::optional<Json> ask_number(const NumberQuestion& q);
// The same for an answer asked already (several questions asked before any is stored).
std::optional<Json> read_number(const NumberQuestion& q, const std::string& answer);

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

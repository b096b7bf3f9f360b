#pragma once
// Small pieces shared by the console's settings menus: the framed title and the conversion of a
// typed answer to a number, which accepts what a user would type for a whole number or a number
// with fractions and nothing else.

#include "utils/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mirawen::cli {

// A cyan box of two rules of 60 "=" around the title.
void print_framed_title(std::string_view title);

// A whole number with an optional sign (blanks around it allowed); nothing for anything else,
// a number with fractions included.
std::optional<long long> parse_whole(std::string_view text);
// A finite number (whole, with fractions or with an exponent); nothing for anything else, "nan"
// and "inf" included: they cannot be stored in a JSON file.
std::optional<double> parse_number(std::string_view text);

// A value as the menus show it: texts bare, switches as "True"/"False", numbers as JSON writes them.
std::string shown_value(const Json& value);

}  // namespace mirawen::cli

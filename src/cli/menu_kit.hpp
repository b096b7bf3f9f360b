#pragma once
// The framed title of the console's settings menus and the double-ruled box of its tools. The number conversions of typed answers and
// the display of values come with the settings questions.

#include "cli/console_io.hpp"
#include "cli/settings_question.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mirawen::cli {

// A cyan box of two rules of 60 "=" around the title.
void print_framed_title(std::string_view title);

// Lines indented by two blanks between two rules of 60 "═", all in `colour`.
void print_box(const std::vector<std::string>& lines, Colour colour);

}  // namespace mirawen::cli

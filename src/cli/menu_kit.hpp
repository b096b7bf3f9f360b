#pragma once
// The framed title of the console's settings menus. The number conversions of typed answers and
// the display of values come with the settings questions.

#include "cli/settings_question.hpp"

#include <string_view>

namespace mirawen::cli {

// A cyan box of two rules of 60 "=" around the title.
void print_framed_title(std::string_view title);

}  // namespace mirawen::cli

/*
 * Builds both banners from rules 60 characters wide; the box is joined into one string and printed
 * by a single call in the caller's colour.
 */
#include "cli/menu_kit.hpp"

#include "utils/text.hpp"

#include <string>

namespace mirawen::cli {

void print_framed_title(std::string_view title) {
  const std::string rule(60, '=');
  print(rule, Colour::kCyan);
  print(title, Colour::kCyan);
  print(rule, Colour::kCyan);
}

void print_box(const std::vector<std::string>& lines, Colour colour) {
  // The rule character takes several bytes in UTF-8, so it is padded by code point.
  const std::string rule = utils::cp_pad_right("", 60, U'═');
  std::string text = rule;
  for (const auto& line : lines) text += "\n  " + line;
  print(text + "\n" + rule, colour);
}

}  // namespace mirawen::cli

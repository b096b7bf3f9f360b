#include "cli/menu_kit.hpp"

#include "cli/console_io.hpp"

#include <string>

namespace mirawen::cli {

void print_framed_title(std::string_view title) {
  const std::string rule(60, '=');
  print(rule, Colour::kCyan);
  print(title, Colour::kCyan);
  print(rule, Colour::kCyan);
}

}  // namespace mirawen::cli

#include "cli/menu_kit.hpp"

#include "cli/console_io.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace mirawen::cli {

void print_framed_title(std::string_view title) {
  const std::string rule(60, '=');
  print(rule, Colour::kCyan);
  print(title, Colour::kCyan);
  print(rule, Colour::kCyan);
}

std::optional<long long> parse_whole(std::string_view text) {
  std::string_view s = utils::strip(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (s.size() > 1 && s[0] == '-' && s[1] == '+')) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  const std::string s(utils::strip(text));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string shown_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump();
}

}  // namespace mirawen::cli

#include "cli/menu_rows.hpp"

#include "cli/console_io.hpp"
#include "cli/settings_state.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace mirawen::cli {

void print_framed_title(std::string_view title) {
  const std::string rule(50, '=');
  print(rule, Colour::kCyan);
  print("  " + std::string(title), Colour::kCyan);
  print(rule, Colour::kCyan);
}

namespace {

// The text without one leading "+", which the conversions below do not take themselves; nothing
// when a second sign follows it.
std::optional<std::string_view> unsigned_plus(std::string_view text) {
  if (!text.starts_with('+')) return text;
  text.remove_prefix(1);
  if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  return text;
}

}  // namespace

std::optional<long long> whole_number(std::string_view text) {
  auto digits = unsigned_plus(text);
  if (!digits || digits->empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  if (ec != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  return value;
}

std::optional<double> real_number(std::string_view text) {
  auto number = unsigned_plus(text);
  if (!number || number->empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(number->data(), number->data() + number->size(), value);
  if (ec != std::errc() || end != number->data() + number->size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string number_text(double value) { return Json(value).dump(); }

bool save_menu_settings(std::string_view ok_line) {
  if (!ok_line.empty()) return save_console_settings(ok_line, kSettingsNotSaved);
  // The switches that confirm nothing: the same save, silent when it succeeds.
  Json& doc = config();
  if (!save_config(doc)) {
    print(kSettingsNotSaved, Colour::kRed);
    return false;
  }
  _reload_all_globals(doc);
  return true;
}

}  // namespace mirawen::cli

/*
 * Turns typed answers into checked setting values and carries values between the console's
 * document and the screen. A question takes its bounds from core::setting_range, and
 * core::check_setting_number judges the answer. An accepted number is only returned: the caller
 * passes it to store, which changes the document in memory, and save_settings then writes that
 * document out.
 */
#include "cli/settings_question.hpp"

#include "cli/settings_state.hpp"
#include "core/config_check.hpp"
#include "utils/display.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace mirawen::cli {

std::optional<long long> parse_whole(std::string_view text) {
  auto body = utils::number_body(text);
  if (!body) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(body->data(), body->data() + body->size(), value);
  // Parsing must reach the end of the text: "2.5" stops at the dot and is refused, as is a number
  // that overflows.
  if (ec != std::errc{} || end != body->data() + body->size()) return std::nullopt;
  return value;
}

NumberQuestion setting_question(std::string_view section, std::string_view key) {
  const std::optional<core::SettingRange> range = core::setting_range(section, key);
  if (!range) throw std::logic_error("no range for " + std::string(section) + "." + std::string(key));
  NumberQuestion q;
  q.section = section;
  q.key = key;
  q.min = range->min;
  q.max = range->max;
  return q;
}

std::string range_hint(const NumberQuestion& q) {
  // Whole bounds are printed without a decimal part, so 0.5 and 10.0 read "0.5-10".
  auto text = [](double v) { return std::floor(v) == v ? std::to_string(static_cast<long long>(v)) : Json(v).dump(); };
  return text(q.min) + "-" + text(q.max);
}

std::string with_range(std::string_view prompt, const NumberQuestion& q) {
  return utils::replace_all(prompt, "{range}", range_hint(q));
}

std::optional<Json> ask_number(const NumberQuestion& q) { return read_number(q, ask(q.prompt)); }

std::optional<Json> read_number(const NumberQuestion& q, const std::string& answer) {
  if (answer.empty() && q.enter_keeps) return std::nullopt;
  // The answer goes in as a JSON string, and the check leaves the accepted number in the same
  // variable.
  Json value = answer;
  core::ConfigCheck check;
  if (core::check_setting_number(q.section, q.key, value, check,
                                 q.clamp ? core::OutsideRange::kFit : core::OutsideRange::kRefuse)) {
    // An accepted answer can still carry notes, such as that it was fitted into the range.
    for (const std::string& note : check.notes) print("[WARN] " + note, Colour::kYellow);
    return value;
  }
  print("[WARN] " + utils::join(check.errors, "；") + "，已保持原样", Colour::kYellow);
  return std::nullopt;
}

Json current(std::string_view section, std::string_view key, const Json& fallback) {
  const Json& doc = config();
  auto s = doc.find(std::string(section));
  if (s == doc.end() || !s->is_object()) return fallback;
  auto k = s->find(std::string(key));
  // Only a missing key gives the fallback; a key stored as null comes back as null.
  return k == s->end() ? fallback : *k;
}

void store(std::string_view section, std::string_view key, Json value) {
  Json& doc = config();
  Json& part = doc[std::string(section)];
  // A missing section, or one that is not an object, becomes an empty object first; whatever else
  // stood there is lost.
  if (!part.is_object()) part = Json::object();
  // Copied here because the value is moved into its settings variable next. A setting without a
  // variable changes the document alone.
  part[std::string(key)] = value;
  if (std::string name = variable_of(section, key); !name.empty()) set_setting(name, std::move(value));
}

bool save_settings(std::string_view ok_line, std::string_view error_line) {
  if (save_config(config())) {
    if (!ok_line.empty()) print(ok_line, Colour::kGreen);
    return true;
  }
  if (!error_line.empty()) print(error_line, Colour::kRed);
  return false;
}

std::string shown(const Json& value) {
  // Texts are handled before dump, which would put them in quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump();
}

std::string percent_text(const Json& probability) {
  // Anything but a number counts as 0 and reads "0.0".
  const double p = probability.is_number() ? probability.get<double>() : 0.0;
  // Rounded at the ninth decimal so that 0.29 reads 29.0 and not 28.999999999999996.
  return Json(std::round(p * 100 * 1e9) / 1e9).dump();
}

std::string pair_text(const Json& low, const Json& high) { return shown(low) + "-" + shown(high); }

void print_title(std::string_view title) {
  // Built once, by appending, because "═" takes several bytes and the repeat constructor of
  // std::string takes a single char.
  static const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 50; ++i) r += "═";
    return r;
  }();
  print();
  print(rule, Colour::kCyan);
  print("  " + std::string(title), Colour::kCyan);
  print(rule, Colour::kCyan);
}

std::string without_quotes(std::string_view text) { return std::string(utils::strip(text, "\"")); }

}  // namespace mirawen::cli

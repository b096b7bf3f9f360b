#include "cli/settings_question.hpp"

#include "cli/settings_state.hpp"
#include "core/config_check.hpp"
#include "utils/display.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace mirawen::cli {
namespace {

void say_notice(const Notice& notice) {
  if (!notice.text.empty()) print(notice.text, notice.colour);
}

}  // namespace

std::optional<long long> parse_whole(std::string_view text) {
  auto body = utils::number_body(text);
  if (!body) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(body->data(), body->data() + body->size(), value);
  if (ec != std::errc{} || end != body->data() + body->size()) return std::nullopt;
  return value;
}

NumberQuestion setting_question(std::string_view section, std::string_view key) {
  const std::optional<core::SettingRange> range = core::setting_range(section, key);
  if (!range) throw std::logic_error("no range for " + std::string(section) + "." + std::string(key));
  NumberQuestion q;
  q.whole = range->whole;
  q.min = range->min;
  q.max = range->max;
  return q;
}

std::optional<Json> ask_number(const NumberQuestion& q) {
  const std::string answer = ask(q.prompt);
  if (answer.empty() && q.enter_keeps) return std::nullopt;

  double number = 0;
  Json value;
  if (q.whole) {
    auto whole = parse_whole(answer);
    if (whole) {
      number = static_cast<double>(*whole);
      value = *whole;
    }
  } else if (auto decimal = parse_decimal(answer)) {
    number = *decimal;
    value = *decimal;
  }
  if (value.is_null()) {
    if (!q.not_a_number.text.empty()) {
      say_notice(q.not_a_number);
    } else {
      utils::log(q.debug_prefix + (q.whole ? "invalid literal for int() with base 10: '" : "could not convert string to float: '") +
                     answer + "'",
                 "DEBUG");
    }
    return std::nullopt;
  }
  if (number >= q.min && number <= q.max) return value;
  if (!q.clamp) {
    say_notice(q.out_of_range);
    return std::nullopt;
  }
  const double clamped = number < q.min ? q.min : q.max;
  if (q.whole) return static_cast<long long>(clamped);
  return clamped;
}

Json current(std::string_view section, std::string_view key, const Json& fallback) {
  const Json& doc = config();
  auto s = doc.find(std::string(section));
  if (s == doc.end() || !s->is_object()) return fallback;
  auto k = s->find(std::string(key));
  return k == s->end() ? fallback : *k;
}

void store(std::string_view section, std::string_view key, Json value) {
  Json& doc = config();
  Json& part = doc[std::string(section)];
  if (!part.is_object()) part = Json::object();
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
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump();
}

std::string percent_text(const Json& probability) {
  const double p = probability.is_number() ? probability.get<double>() : 0.0;
  // Rounded at the ninth decimal so that 0.29 reads 29.0 and not 28.999999999999996.
  return Json(std::round(p * 100 * 1e9) / 1e9).dump();
}

std::string pair_text(const Json& low, const Json& high) { return shown(low) + "-" + shown(high); }

void print_title(std::string_view title) {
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

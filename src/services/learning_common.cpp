/*
 * Finds the JSON object in a model's reply and decodes it, loads the account's cookies, and turns
 * a loosely typed tool argument into an int. Decoding works on the brace span alone, so prose
 * around the object does no harm. A reply without a usable object gives nullopt, a missing cookie
 * file an empty object, and an unusable count an exception.
 */
#include "services/learning_common.hpp"

#include "brain/decision.hpp"
#include "core/user_data.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace mirawen::services {

std::optional<std::string_view> brace_span(std::string_view reply) {
  const auto first = reply.find('{');
  const auto last = reply.rfind('}');
  // In "} then {" both braces exist in the wrong order, and the unsigned length below would wrap
  // around.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  return reply.substr(first, last - first + 1);
}

std::optional<Json> decode_console_decision(std::string_view reply, bool repair) {
  auto span = brace_span(reply);
  if (!span) return std::nullopt;
  // The strict decode comes first because the repair also replaces apostrophes inside strings and
  // would break a valid "it's".
  if (auto value = brain::decode_json(*span)) return value;
  if (!repair) return std::nullopt;
  std::string fixed(*span);
  for (char& c : fixed) {
    if (c == '\'') c = '"';
  }
  static const utils::Regex constants(R"(\b(True|False|None)\b)");
  fixed = constants.replace(fixed, [](const utils::Regex::Match& m) {
    const std::string_view word = m.str(1);
    return std::string(word == "True" ? "true" : word == "False" ? "false" : "null");
  });
  return brain::decode_json(fixed);
}

Json _load_bili_cookies() {
  std::ifstream in(core::COOKIE_FILE(), std::ios::binary);
  if (!in) return Json::object();
  std::stringstream text;
  text << in.rdbuf();
  Json cookies = Json::parse(text.str(), nullptr, false);
  // With exceptions off, bad text parses to a discarded value, which is no object.
  return cookies.is_object() ? cookies : Json::object();
}

int whole_number(const Json& v, std::string_view name) {
  auto clamp = [](long double n) { return static_cast<int>(std::clamp<long double>(n, INT_MIN, INT_MAX)); };
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return clamp(static_cast<long double>(v.get<std::int64_t>()));
  if (v.is_number_unsigned()) return clamp(static_cast<long double>(v.get<std::uint64_t>()));
  if (v.is_number_float() && std::isfinite(v.get<double>())) return clamp(std::trunc(v.get<double>()));
  if (v.is_string()) {
    std::string_view s = utils::strip(v.get_ref<const std::string&>());
    if (s.starts_with('+')) s.remove_prefix(1);
    long long n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be used up: "12" gives 12, but the text "12.5" stops at the point and
    // throws, though the number 12.5 gives 12.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return clamp(static_cast<long double>(n));
  }
  throw std::invalid_argument(std::string(name) + " 不是整数: " + v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace mirawen::services

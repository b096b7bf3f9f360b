#include "services/learning_common.hpp"

#include "brain/decision.hpp"
#include "core/user_data.hpp"
#include "utils/regex.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace mirawen::services {

std::optional<std::string_view> brace_span(std::string_view reply) {
  const auto first = reply.find('{');
  const auto last = reply.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  return reply.substr(first, last - first + 1);
}

std::optional<Json> decode_console_decision(std::string_view reply, bool repair) {
  auto span = brace_span(reply);
  if (!span) return std::nullopt;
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
  return cookies.is_object() ? cookies : Json::object();
}

}  // namespace mirawen::services

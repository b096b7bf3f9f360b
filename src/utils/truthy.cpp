/*
 * Reduces loosely typed input to booleans: JSON values by type and content, environment switches
 * by a small vocabulary of words. parse_switch alone knows that vocabulary, so env_switch, which
 * falls back on unknown text, and env_switch_problem, which reports it, agree on what is valid.
 * The environment is read anew on each call.
 */
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace mirawen::utils {

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    // `empty()` is false for every string, so a string is judged by its own length.
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !v.empty();
    // A parse that failed with exceptions turned off yields `discarded`, so unreadable JSON counts
    // as false here rather than throwing.
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

std::optional<bool> parse_switch(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string lower;
  // Only ASCII letters are folded, by hand, so the result does not depend on the process locale.
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (lower == on) return true;
  }
  for (const char* off : {"0", "false", "no", "off"}) {
    if (lower == off) return false;
  }
  return std::nullopt;
}

bool env_switch(const char* name, bool fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return parse_switch(value).value_or(fallback);
}

std::optional<std::string> env_switch_problem() {
  for (std::string_view name : ENV_SWITCHES) {
    const char* value = std::getenv(std::string(name).c_str());
    // The optional is tested for holding a value, not for being on: "off" is recognised text and
    // passes too.
    if (!value || !*value || parse_switch(value)) continue;
    return std::string(name) + " 无效: \"" + value + "\"（应为 1/true/yes/on 或 0/false/no/off）";
  }
  return std::nullopt;
}

}  // namespace mirawen::utils

#include "utils/json_access.hpp"

#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>

namespace mirawen::utils {

const Json& member(const Json& obj, std::string_view key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string string_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string text_member(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json& v = member(obj, key);
  return v.is_null() ? std::string(fallback) : text_of(v);
}

std::string string_member(const Json& obj, std::string_view key) { return string_of(member(obj, key)); }

const Json* setting_at(const Json& doc, std::string_view section, std::string_view key) {
  const Json& s = section.empty() ? doc : member(doc, section);
  if (!s.is_object()) return nullptr;
  auto k = s.find(key);
  return k == s.end() ? nullptr : &*k;
}

std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string text(strip(v.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double d = std::stod(text, &used);
    if (used == text.size() && std::isfinite(d)) return d;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace mirawen::utils

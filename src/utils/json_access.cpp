/*
 * Reads JSON values whose type is not known beforehand and answers a mismatch with an empty
 * result. Lookups hand out references or pointers into the caller's document, which must therefore
 * outlive them, while conversions return values of their own. Score reading rests on the number
 * search, which converts its match independently of the process locale.
 */
#include "utils/json_access.hpp"

#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <exception>
#include <locale.h>

namespace mirawen::utils {

const Json& member(const Json& obj, std::string_view key) {
  // A static object, so the reference stays valid after the return.
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  // The replace handler matters: by default dump throws on invalid UTF-8.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string string_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string text_member(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json& v = member(obj, key);
  return v.is_null() ? std::string(fallback) : text_of(v);
}

std::string string_member(const Json& obj, std::string_view key) { return string_of(member(obj, key)); }

const Json* setting_at(const Json& doc, std::string_view section, std::string_view key) {
  // A missing section comes back as null, which the object test below turns away.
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
    // stod stops at the first character it cannot use and also accepts "inf" and "nan", so both
    // tests are needed: "12px" uses 2 of 4 characters. Text out of range, such as "1e999", throws
    // and ends as nothing.
    if (used == text.size() && std::isfinite(d)) return d;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::int64_t> whole_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound stays below the largest 64-bit integer, about 9.22e18, so the cast is defined. 3.0
    // gives 3 and 3.5 gives nothing.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string_view text = strip(v.get_ref<const std::string&>());
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars must consume the whole text, so "3.0" and "+5" are refused although the real 3.0 is
  // accepted.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

double c_strtod(const std::string& ascii) {
  // Created once and kept for the life of the process, so a locale with a decimal comma cannot
  // change how "8.5" reads.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(ascii.c_str(), nullptr, c_locale);
}

std::optional<NumberInText> first_number_in(std::string_view text) {
  static const Regex number(R"(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)");
  const auto m = number.search(text);
  if (!m) return std::nullopt;
  std::string ascii;
  for (char32_t c : to_u32(m->str())) {
    if (c == U'-' || c == U'+' || c == U'.' || c == U'e' || c == U'E') {
      ascii += static_cast<char>(c);
    } else {
      // The pattern leaves only digits here, possibly of another script; each is mapped by its
      // value, since strtod knows ASCII digits only.
      ascii += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c)));
    }
  }
  return NumberInText{c_strtod(ascii), m->str() == strip(text)};
}

std::optional<double> score_of(const Json& v) {
  double score = 0;
  if (v.is_number()) {
    score = v.get<double>();
  } else if (v.is_string()) {
    const std::optional<NumberInText> number = first_number_in(v.get_ref<const std::string&>());
    if (!number || !number->alone) return std::nullopt;
    score = number->value;
  } else {
    return std::nullopt;
  }
  // The finite test is needed for NaN, which passes both range comparisons.
  if (!std::isfinite(score) || score < 0.0 || score > 10.0) return std::nullopt;
  return score + 0.0;  // -0 becomes 0, so it never prints as "-0.0"
}

}  // namespace mirawen::utils

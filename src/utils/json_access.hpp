#pragma once
// Reading loosely typed JSON (stored documents, the site's and the model's replies) without
// exceptions: a missing member, a wrong type or an unreadable text gives the empty value.

#include "utils/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::utils {

// The member `key` of `obj`, or a null value when `obj` is no object or has no such member.
const Json& member(const Json& obj, std::string_view key);

// A string as it is, null as "", any other value as its compact JSON text (invalid UTF-8 replaced).
std::string text_of(const Json& v);
// A string as it is; "" for any other value.
std::string string_of(const Json& v);
// The member as text_of gives it; `fallback` when it is missing or null.
std::string text_member(const Json& obj, std::string_view key, std::string_view fallback = "");
std::string string_member(const Json& obj, std::string_view key);

// The member `key` of the section `section` of a settings document (an empty section: the top
// level); nothing when either is missing or the section is no object (a stored null is found).
const Json* setting_at(const Json& doc, std::string_view section, std::string_view key);

// A number as it is, or a string that is wholly a finite number once blanks around it are stripped;
// nothing for any other value.
std::optional<double> number_of(const Json& v);
// A whole number as the site writes ids, counts and times: an integer, a finite real without a
// fraction, or a string that is wholly one once blanks around it are stripped; nothing otherwise.
std::optional<std::int64_t> whole_of(const Json& v);

// strtod in the "C" locale, whatever locale the process runs in; overflow gives an infinity.
double c_strtod(const std::string& ascii);

// The first decimal number in a text as a model writes one: an optional minus sign, digits of any
// script (as \d reads them: "８" is 8), an optional fraction and exponent ("1e308" is one number,
// never 1; a number too large for a double reads as an infinity). `alone` when the number is the
// whole text once blanks around it are stripped.
struct NumberInText {
  double value = 0;
  bool alone = false;
};
std::optional<NumberInText> first_number_in(std::string_view text);

// A score on the 0-10 scale a model is asked for: a number, or a text that is one number alone by
// first_number_in ("8", "8.5", " 7.5 ", "1e1"), finite and within 0-10; -0 reads as 0. Nothing for
// any other value: null, true and false, "", "8/10", "8分", "+8", "0x8", a list or a map, and a
// number outside 0-10 (11 and -1 are no scores, never clamped to 10 or 0). The one rule of every
// reader of a score in a model's answer; what "no score" means is the caller's.
std::optional<double> score_of(const Json& v);

}  // namespace mirawen::utils

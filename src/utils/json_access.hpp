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

}  // namespace mirawen::utils

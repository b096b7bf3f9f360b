#pragma once
// Helpers shared by the two source files of the tool box (not part of its interface).

#include "utils/json.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::services::toolbox_detail {

// The first `n` code points.
std::string cut(std::string_view text, std::size_t n);
// A member as text: a text as it is, a missing or null one empty, other values as JSON.
std::string get_text(const Json& m, const char* key);
// An id as trimmed text (a number by its digits).
std::string id_text(const Json& v);
// A whole number given as a number or as text of digits.
std::optional<std::int64_t> parse_whole_number(const Json& v);
int clamp_limit(int limit, int low, int high);
Json error_map(const std::exception& e);
// The first of `keys` that is present and not null, else null.
Json first_member(const Json& m, std::initializer_list<const char*> keys);

}  // namespace mirawen::services::toolbox_detail

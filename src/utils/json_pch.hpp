#pragma once
// Read only by the precompiled header, which instantiates the templates its functions use: the
// comparisons of Json (the three-way one over ordered_map costs seconds), parsing and dumping are
// then instantiated once per precompiled header instead of again in every unit that uses them.

#include <compare>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/json.hpp"

namespace mirawen::json_pch {

inline std::partial_ordering compare(const Json& a, const Json& b) { return a <=> b; }
inline bool equal(const Json& a, const Json& b) { return a == b; }
inline Json parse(const std::string& text) { return Json::parse(text); }
inline std::string dump(const Json& value) { return value.dump(); }

}  // namespace mirawen::json_pch

#pragma once
// The one JSON type of the code base. Headers include this (forward declarations only);
// .cpp files that touch JSON values include <nlohmann/json.hpp> themselves.

#include <nlohmann/json_fwd.hpp>

namespace mirawen {
using Json = nlohmann::ordered_json;
}  // namespace mirawen

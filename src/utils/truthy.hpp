#pragma once
// Truth of a loosely typed JSON value, as the stored documents and the model's replies mean it.

#include "utils/json.hpp"

namespace mirawen::utils {

// null, false, 0, "", [] and {} are false; every other value is true.
bool truthy(const Json& v);

}  // namespace mirawen::utils

#pragma once
// The console's session dialogue: the limits of one brain run and what follows when one is reached
// (section `session`). One pass; the document is saved once at the end.

#include "utils/json.hpp"

#include <string>

namespace mirawen::cli {

void configure_session_params();

// A limit as the console shows it: "不限" for 0 or less, else the number and `unit`.
std::string session_limit_text(const Json& value, const std::string& unit);

}  // namespace mirawen::cli

#pragma once
// Values of the process's in-memory configuration read at each use, for the settings the agent
// must see change while it runs (unlike the names frozen at its start).

#include "utils/json.hpp"

#include <string>
#include <string_view>

namespace mirawen::brain {

// The value of `key` in `section`; null when either is absent.
Json live_value(std::string_view section, std::string_view key);
// The value as a switch; `fallback` when absent or null.
bool live_switch(std::string_view section, std::string_view key, bool fallback);
// The value as text; `fallback` when absent or not text.
std::string live_text(std::string_view section, std::string_view key, std::string_view fallback);
// A copy of `section`; an empty object when absent or not an object.
Json live_section(std::string_view section);

}  // namespace mirawen::brain

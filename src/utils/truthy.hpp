#pragma once
// Truth of a loosely typed JSON value, as the stored documents and the model's replies mean it, and
// of the environment switches the program reads.

#include "utils/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mirawen::utils {

// null, false, 0, "", [] and {} are false; every other value is true.
bool truthy(const Json& v);

// Every boolean environment variable the program reads.
inline constexpr std::string_view ENV_SWITCHES[] = {"BILI_AUTO_START",  "BILI_BOT_AUTO_START", "BILI_DISCLAIMER_SKIP",
                                                    "BILI_TRAY_DISABLED", "BILI_TIMELINE_BACKFILL", "BILI_WEB_AUTO_OPEN",
                                                    "BILI_PARENT_TRAY"};

// A switch's text: 1/true/yes/on and 0/false/no/off in any case, blanks around ignored; nothing
// for any other text.
std::optional<bool> parse_switch(std::string_view text);
// The switch `name`: `fallback` when it is unset or empty, else its value. A text that is neither
// on nor off also gives `fallback`: the program refuses such a value at its start
// (env_switch_problem), so a role only meets it when something changed the variable since.
bool env_switch(const char* name, bool fallback = false);
// The refusal of the first switch in ENV_SWITCHES that is set to a text neither on nor off.
std::optional<std::string> env_switch_problem();

}  // namespace mirawen::utils

#pragma once
// Pieces that the settings menus of interests, reply safety, private messages and owner sharing
// share: the number display of their questions and their saves of the console document.

#include "cli/menu_kit.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mirawen::cli {

// The red line of a console save that failed: the change stays in memory for this run only.
inline constexpr std::string_view kSettingsNotSaved = "[ERROR] 保存失败，修改仅在本次运行中生效";

// A number with fractions as the console shows it: "8.0", "0.35".
std::string number_text(double value);

// Saves the console document; on success refreshes the settings variables and prints `ok_line`
// (nothing when it is empty), on failure prints kSettingsNotSaved. Returns the save's result.
[[nodiscard]] bool save_menu_settings(std::string_view ok_line = {});

}  // namespace mirawen::cli

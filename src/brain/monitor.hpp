#pragma once
// The monitor mode's settings file `monitor_config.json` and statistics file `monitor_stats.json`
// in the Data folder, as the web panel and the console read and write them.

#include "utils/json.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace mirawen::brain {

inline constexpr std::string_view MONITOR_CONFIG_FILE_NAME = "monitor_config.json";
inline constexpr std::string_view MONITOR_STATS_FILE_NAME = "monitor_stats.json";

// The built-in emoticon codes, in order.
extern const std::array<std::string_view, 64> DEFAULT_TEXT_EMOTICONS;
// The earlier three-code default, replaced by the built-in list when it is loaded.
extern const std::array<std::string_view, 3> _LEGACY_DEFAULT_TEXT_EMOTICONS;

// A fresh copy of the defaults.
Json DEFAULT_MONITOR_CONFIG();

// The stored settings over the defaults, normalised: both intervals and the reply count whole
// numbers within their ranges of the settings' range table (section "monitor"; the default when not
// a number), the emoticon list cleaned (the built-in list when the stored value is
// not a list or is the earlier default). A missing, unreadable or non-object file gives the
// defaults. Without a folder: the process's Data folder.
Json load_monitor_config();
Json load_monitor_config(const std::filesystem::path& data_dir);
// The same rules over a stored document (anything that is no object gives the defaults).
Json normalized_monitor_config(const Json& stored);

// Writes the settings (indent 2, atomically, the folder created) under the store kit's lock, which
// every writer of the file takes; false after logging "保存监听配置失败: {e}".
[[nodiscard]] bool save_monitor_config(const Json& cfg);
[[nodiscard]] bool save_monitor_config(const Json& cfg, const std::filesystem::path& data_dir);

// Read-change-write of the settings under that lock: `change` edits the settings as
// load_monitor_config gives them for the file as it is now, and they are written whole, so a change
// saved elsewhere meanwhile stays. The settings as stored; nothing after the line above when the
// file could not be read or written.
std::optional<Json> update_monitor_config(const std::function<void(Json& cfg)>& change,
                                          const std::filesystem::path& data_dir);

// The whole-number value of a setting: numbers (fractions dropped), truth values, and texts
// holding a decimal integer; nothing for anything else.
std::optional<long long> _setting_int(const Json& value);

}  // namespace mirawen::brain

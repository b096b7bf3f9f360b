#pragma once
// The standby mode's settings file `standby_config.json` and statistics file `standby_stats.json`
// in the Data folder, as the web panel and the console read and write them.

#include "utils/json.hpp"

#include <filesystem>
#include <string_view>

namespace mirawen::brain {

inline constexpr std::string_view STANDBY_CONFIG_FILE_NAME = "standby_config.json";
inline constexpr std::string_view STANDBY_STATS_FILE_NAME = "standby_stats.json";

// A fresh copy of the built-in settings.
Json DEFAULT_STANDBY_CONFIG();

// `standby_config.json` when it holds an object (taken as stored); else the non-empty `standby`
// section of `config.json`; else the built-in settings. Without a folder: the process's Data folder.
Json load_standby_config();
Json load_standby_config(const std::filesystem::path& data_dir);

// Writes the settings (indent 2, the folder created); false on any failure.
bool save_standby_config(const Json& cfg);
bool save_standby_config(const Json& cfg, const std::filesystem::path& data_dir);

// The stored statistics when the file can be read, else the initial ones.
Json load_stats();
Json load_stats(const std::filesystem::path& data_dir);

}  // namespace mirawen::brain

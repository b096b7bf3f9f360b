#pragma once
// The shared log line, redaction of secrets in log text, and masking of secrets shown in menus.

#include <functional>
#include <string>
#include <string_view>

namespace mirawen::utils {

// Prints one log line to standard output: icon, level padded to 7 inside brackets, redacted message,
// wrapped in the level's colour. INFO, SCAN and DM lines are dropped in quiet mode.
void log(std::string_view msg, std::string_view level = "INFO");

// The line `log` prints for `level`, without colour codes and line break (empty when quiet mode drops it).
std::string format_log_line(std::string_view msg, std::string_view level);

// Every cookie, token, key, authorisation or password value in `text` replaced by "***".
std::string redact_sensitive_text(std::string_view text);

// "(未配置)" when empty; up to 12 characters: that many "*"; else first 6 + "..." + last 4.
std::string mask_secret(std::string_view value);

// The settings module registers the live reader of QUIET_MODE once it can answer; until then
// nothing is filtered.
void set_quiet_mode_source(std::function<bool()> source);

}  // namespace mirawen::utils

#pragma once
// The console's settings state: its own in-memory copy of config.json (separate from the shared
// document core::config() that the agent reads), the settings variables mirrored from it, the
// older default table that the console's factory reset writes back, and the reload that refreshes
// the variables after a save and pushes a few values into the rest of the process.
//
// The state is built once per process on first use: by the console entry at start, and by the
// panel (for its switches) in its own process. Whether the model service is configured is the one
// check brain::is_api_configured, which reads the settings names and the shared document's `api`
// section that the reload keeps in step with this document. The document and the variables belong
// to the console's main thread; the variables are read under a lock, so the panel's request threads
// may read them too.

#include "utils/json.hpp"

#include <string>
#include <string_view>

namespace mirawen::cli {

// The console's default table: an older subset of the system default document (31 sections).
const Json& DEFAULT_CONFIG();

// The console's document, loaded at the state's first use.
Json& config();

// A fresh document from config.json through the shared configuration layer (normalised,
// placeholders blanked, system defaults merged, keyword list deciphered).
Json load_config();
// The console's document replaced by load_config(): what a screen changes after this is what the
// next save_config writes.
void reload_config();
// Saves what the console changed: the members of `cfg` that differ from the document as the console
// last loaded or saved it are applied to the settings file as it is stored now (a change saved
// elsewhere meanwhile, by the panel or another process, stays), under the settings lock and after
// the shared check of the values. `cfg` then holds the stored document; a value fitted into its range
// is said in yellow. False after a red error line (a refused value, a settings file that cannot be
// read, a failed write), with `cfg` untouched. Of the shared in-memory document only the stored
// model settings (`api` key, base URL and models) follow the save, so the check whether the model
// service is configured sees it at once.
[[nodiscard]] bool save_config(Json& cfg);
// Writes `cfg` whole in place of the stored document (a factory reset, a restored backup), under the
// settings lock; a settings file that cannot be read is never replaced. False after a red error line.
[[nodiscard]] bool replace_config(Json& cfg);

// A settings variable by its upper-case name (as built at the start or the last reload). Throws
// std::out_of_range for a name the console does not have.
Json setting(std::string_view name);
std::string setting_text(std::string_view name);
// Sets a variable directly, as the actions that own QUIET_MODE and MODEL_HTML (and the panel's
// switches) do.
void set_setting(std::string_view name, Json value);

// Rebuilds the variable `name` alone from the console's document (its key, else its default), for
// a screen that puts back values it did not save. Throws std::out_of_range as `setting` does.
void reload_setting(std::string_view name);

// The environment variable's value when it is set (also when empty), else `section.key` of the
// console's document as text, else the empty text.
std::string get_config_or_env(std::string_view section, std::string_view key, std::string_view env_name);

// Rebuilds the variables from `doc` and pushes the API values, the video interval pair and the
// fast-mode flag to the settings names and the request gap to the pacing gate. Never saves, never
// prints. As at the start, an environment variable that is set wins for the API key, base URL and
// models (a console save does not drop them), unless use_stored_api_values said otherwise.
void _reload_all_globals(const Json& doc);

// true: from now on this console's API key, base URL and models come from the document alone, at
// every later reload too (the AI parameter menu's save row asks for the stored values); false:
// back to the start's rule that a set environment variable wins.
void use_stored_api_values(bool stored_only);

// The settings change of every console screen: saves the console's document; on success reloads
// the variables and prints `ok_line` in green; on failure prints `error_line` in red (the change
// stays in memory). Returns the save's result.
[[nodiscard]] bool save_console_settings(std::string_view ok_line, std::string_view error_line);

// After a failed save of a screen's change: the document and the variables go back to `before` (the
// document as it was before the screen changed it), so that the value that was not saved is neither
// shown nor used, nor saved later along with another change.
void undo_console_change(Json before);

// The name of the settings variable that mirrors `section.key`; empty when the console keeps none.
std::string variable_of(std::string_view section, std::string_view key);

// Test seam for programs that run many tests in one process: the next use loads the console's
// document and variables again, as the process's first use does. Only while no other thread uses them.
void reload_console_settings_for_tests();

}  // namespace mirawen::cli

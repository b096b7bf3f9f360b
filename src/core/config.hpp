#pragma once
// The configuration document config.json: defaults, load with a two-level merge and normalisation,
// atomic save (indent 4), the enciphered keyword list, the provider presets, and small readers.
//
// Each process holds one in-memory document, config(), loaded on first use (after the user-data
// layout and its migrations). Front ends that change the file refresh it in place with
// refresh_config(); holders of the reference then see the new content.

#include "core/config_check.hpp"
#include "core/user_data.hpp"
#include "utils/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::core {

// ---- defaults ---------------------------------------------------------------------------------

// The default document (50 top-level members, in file order), parsed once from the compiled-in
// data file. Never changed; loads take copies.
const Json& DEFAULT_CONFIG();
// The default blocked-keyword list of the reply safety guard (plain texts).
const Json& POLITICAL_SAFETY_DEFAULT_KEYWORDS();
// The default prompt-injection terms.
const Json& PROMPT_INJECTION_DEFAULT_TERMS();

// ---- provider presets -------------------------------------------------------------------------

struct ProviderPreset {
  std::string id;
  std::string name;
  std::string chat;
  std::string vision;
  std::string fast;
  std::string base_url;
  std::string format;
  std::string note;
};

// The built-in table in menu order (the same data as the default `model_presets`).
const std::vector<ProviderPreset>& PROVIDER_PRESETS();
const ProviderPreset* find_provider_preset(std::string_view id);

// Applies a preset as the console does: base URL and the three models into `cfg.api` (`model_html`
// gets `chat` when `fast` is empty), `active_preset` = the id, UNIFIED_BASE_URL pinned in both
// settings modules, then those values (and nothing else of `cfg`) are saved onto the stored file.
// The API key is never touched. Returns the save's result.
[[nodiscard]] bool apply_provider_preset(Json& cfg, const ProviderPreset& preset);

// ---- the document -----------------------------------------------------------------------------

// The process's in-memory document, loaded on first use. Readers hold a shared lock of
// config_mutex(); code that changes it in place, or saves it with save_config() (which normalises
// it and swaps its keyword list in place), holds the exclusive lock meanwhile; refresh_config()
// takes that lock itself. Do not log while holding the lock: the log line reads QUIET_MODE through it.
Json& config();
std::shared_mutex& config_mutex();

// The stored document normalised, placeholders blanked, merged with the defaults two levels deep and
// with the keyword list deciphered; or the defaults. A missing file is written with the defaults; a
// damaged file (it does not parse, or holds no JSON object) is set aside first (below).
Json load_config();
// load_config() for a setting that guards a public action, read afresh before the action: nothing
// when the file exists but cannot be read, decoded or deciphered, so that the caller keeps its
// stricter value instead of taking the defaults (also when it holds no JSON object). Sets nothing
// aside and writes nothing then.
std::optional<Json> load_config_if_readable();
// The document load_config gives for the stored content `doc` (a restored backup's, say):
// normalised, placeholders blanked, merged with the defaults, keyword list deciphered. Throws when
// the cipher key cannot be read.
Json complete_stored_document(Json doc);
// The document a restore stores for the settings `incoming` of a backup, over the stored document
// `stored`: complete_stored_document's, with every number the range table refuses put in range
// (fit_into_ranges against `stored` and the defaults), each named in `fitted`, since nobody can
// change a value inside a backup. Throws as complete_stored_document.
struct RestoredSettings {
  Json doc;
  std::vector<FittedSetting> fitted;
};
RestoredSettings complete_restored_document(Json incoming, const Json& stored);
// Normalises `cfg` in place and writes it atomically (keyword list enciphered on disk, plain in
// `cfg` afterwards); re-resolves and creates the knowledge-base folder. False (after a red error
// line) on any failure.
[[nodiscard]] bool save_config(Json& cfg);
// Empties the in-memory document and fills it from a fresh load_config().
void refresh_config();

// ---- saves against the stored file ------------------------------------------------------------
//
// Every save of the settings file, in this process and in others, runs under one lock (a process
// lock and an advisory lock on ".config.json.lock" beside the file). A change is applied to the
// file as it is on disk at that moment, never to an older copy, so two saves that change different
// values both keep theirs. A file that exists but cannot be read or parsed is never written over.

// The version of the stored file: the SHA-256 of its bytes in hex; empty when there is no file.
// Nothing when it exists but cannot be read.
std::optional<std::string> config_version(const std::filesystem::path& file = CONFIG_FILE());

// Why the settings file cannot be used although it exists (it cannot be read, or it does not
// parse); nothing when it can be used or does not exist.
std::optional<std::string> config_file_problem(const std::filesystem::path& file = CONFIG_FILE());

// load_config() with the version of the bytes it read, both under the lock.
struct VersionedConfig {
  Json doc;
  std::string version;
};
VersionedConfig load_config_versioned();

struct ConfigSave {
  enum class Status {
    kSaved,       // written
    kUnchanged,   // the change asked for nothing
    kUnreadable,  // the file exists but cannot be read or parsed: left as it is
    kStale,       // the caller's version is not the stored one
    kInvalid,     // a value was refused (message names the field and the range)
    kFailed,      // the write failed
  };
  Status status = Status::kFailed;
  std::string message;             // why it was not saved
  std::vector<std::string> notes;  // values fitted into their range ("已调整为 5（允许范围 5–100）")
  Json stored;                     // the document as stored afterwards (as load_config gives it)
  std::string version;             // the file's version afterwards
  bool ok() const { return status == Status::kSaved || status == Status::kUnchanged; }
};

// Applies `change` to the stored document (as load_config gives it: defaults merged, keyword list
// plain; the defaults when there is no file) under the lock, checks the values it changed
// (check_config_values) and writes the result as save_config does. `change` answers whether it
// changed anything; it may throw std::invalid_argument to refuse the save with that message. With
// `expected_version`, a file whose version differs is left alone (kStale). `file` is the settings
// file of the process unless a front end keeps its own.
[[nodiscard]] ConfigSave update_config(const std::function<bool(Json& cfg)>& change,
                                       const std::optional<std::string>& expected_version = std::nullopt,
                                       const std::filesystem::path& file = CONFIG_FILE());
// What update_config would answer for `change` now, without writing anything: kSaved when it would
// write (`stored` then the document it would write), else its refusal.
[[nodiscard]] ConfigSave check_config_update(const std::function<bool(Json& cfg)>& change,
                                             const std::filesystem::path& file = CONFIG_FILE());

// Whether the model service is usable: an API key, a base URL and a chat model, each from its
// environment variable (BILI_AI_API_KEY, BILI_AI_BASE_URL, BILI_AI_MODEL_BRAIN) when that is set and
// not blank, else from the document's `api` section.
bool model_configured(const Json& cfg);

// ---- a damaged settings file ------------------------------------------------------------------
//
// A settings file that does not parse or holds no JSON object is set aside
// (config.json.corrupt-<time>) and a note beside it remembers the copy and the content that took its
// place. It counts as pending until the copy is gone (restored), a save replaces that content, or
// the user confirms a fresh start: meanwhile the front ends say so instead of starting as if this
// were a first run (the panel account lives in the settings file too).

struct ConfigSetAside {
  std::filesystem::path copy;  // the set-aside file, beside the settings file
  std::string set_aside_at;    // local ISO time
  std::string reason;          // what was wrong with it (never its content)
};

// The pending set-aside copy of `config_file`, if any.
std::optional<ConfigSetAside> pending_config_set_aside(const std::filesystem::path& config_file);
// The user chose a fresh start: the copy stays where it is but is no longer pending. False when the
// note could not be removed.
[[nodiscard]] bool dismiss_config_set_aside(const std::filesystem::path& config_file);
// The settings file as stored, read afresh for a front end that reads it at each use: a damaged
// file is set aside as load_config does and reads, like a missing or unreadable one, as an empty
// object (nothing is written in its place).
Json read_config_file(const std::filesystem::path& config_file);

// Legacy model keys fill empty current ones; diary and self-evolution switches forced off. A value
// that is not an object becomes an empty object. Returns `cfg`.
Json& normalize_config(Json& cfg);

// The variable's value when it is set (also when empty); else the member `key` of section `section`
// of the in-memory document as text; else the empty text.
std::string get_config_or_env(std::string_view section, std::string_view key, std::string_view env_name);
// `persona.prompt_name` of the in-memory document, "AI小助手" when missing.
std::string get_bot_name();

// The configured knowledge-base folder, re-resolved after every save_config.
std::filesystem::path KNOWLEDGE_BASE_DIR();
// resolve_knowledge_base_dir of the in-memory document.
std::filesystem::path resolve_knowledge_base_dir();

// ---- keyword-list cipher ----------------------------------------------------------------------

// BILI_CIPHER_KEY when set and not empty; else the key file's text, trimmed; else a new key of 64
// hex characters written to the key file (0600; a write failure is ignored).
std::string _get_or_create_cipher_key();
// XOR with the repeated SHA-256 of the key, then standard Base64. Without a key the key source is
// asked.
std::string _cipher_encrypt(std::string_view entry, std::optional<std::string_view> key = std::nullopt);
// The inverse; any failure (bad Base64, bytes that are not UTF-8) returns the entry unchanged.
std::string _cipher_decrypt(std::string_view entry, std::optional<std::string_view> key = std::nullopt);
// Whether a keyword list is in its stored (enciphered) form: not empty and some entry neither begins
// with "enc:" or "===" nor is shorter than 3 characters.
bool keywords_need_cipher(const Json& keywords);

// ---- the older log line -----------------------------------------------------------------------

// "[HH:MM:SS][LEVEL] msg" in the level's colour (its own colour table; no icon, no quiet mode).
// Values after secret names are redacted as in the shared log line.
void log(std::string_view msg, std::string_view level = "INFO");

}  // namespace mirawen::core

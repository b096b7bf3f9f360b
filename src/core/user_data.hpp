#pragma once
// The user-data root, its layout, the fixed paths inside it, and the one-time migrations that copy
// data of earlier layouts into it (copy only what is missing; nothing is ever overwritten).
//
// Root: BILI_USER_DATA_DIR (when not blank; "~" expanded), else $XDG_DATA_HOME/Mirawen, else
// ~/.local/share/Mirawen. Layout: packaged (the normal case: the program folder is the executable's
// folder and the artefact folders lie in the root) or development. The development layout applies
// only when the root is not explicit and the executable lies below the top folder of the program's
// own source tree (a folder holding CMakeLists.txt and src/core/user_data.cpp); then the program
// folder is that top folder and holds the artefact folders. Tests always set BILI_USER_DATA_DIR, so
// they never get the development layout.
//
// Every path function computes its value once per process and returns the same object afterwards.

#include "utils/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::core {

// The locations one run of ensure_user_data_dir works on.
struct UserDataLayout {
  std::filesystem::path root;
  bool root_explicit = false;  // the root came from BILI_USER_DATA_DIR
  std::filesystem::path project_dir;
  std::filesystem::path artifacts_dir;
  std::filesystem::path old_home_root;  // ~/Mirawen, the root of the home-folder layout
};

// Resolves the root from the environment now (not cached). `root_explicit` tells where it came from.
struct ResolvedRoot {
  std::filesystem::path path;
  bool root_explicit = false;
};
ResolvedRoot resolve_user_data_root();

// The process's layout, resolved on first use.
const UserDataLayout& user_data_layout();

// Creates the layout, runs the migrations whose markers are missing and the artefact
// reconciliation, and returns the root. Idempotent. File-system errors propagate
// (std::filesystem::filesystem_error): start-up stops with the system's error text.
std::filesystem::path ensure_user_data_dir();
std::filesystem::path ensure_user_data_dir(const UserDataLayout& layout);

// Settles what a restore cut short (a killed process) left in the Data folder of `layout` (its
// journal, see utils::StagedFiles): every file of the restore is put back as it was before it, or,
// when every file was in place already, the restore is finished; a journal that names anything
// outside the user-data folder and the layout's artefact folders, or is not the program's own, is
// left as it is. Then, under the same lock, the temporary files that dead writers left in the root
// and the Data folder are swept, except those a journal that stays still names. Says what it did on
// standard error and in the panel's log, once per process for a journal that stays, and returns
// that text (empty when it said nothing). Every role runs it at its start before anything reads a
// store, and ensure_user_data_dir runs it too.
std::string settle_interrupted_restore(const UserDataLayout& layout);
std::string settle_interrupted_restore();  // of user_data_layout()

// The panel's runtime log in the Data folder, which the panel shows.
inline constexpr std::string_view PANEL_LOG_NAME = "web_bot_runtime.log";

// Copies `src` (a file or a folder tree) to `dst`, creating folders, copying only files whose target
// does not exist (with their modification time and permission bits). A missing source does nothing.
void _copy_missing(const std::filesystem::path& src, const std::filesystem::path& dst);

// Fills the falsy members of the destination document's `api` section from the truthy ones of the
// source document's; writes the destination (indent 2, atomically) only when something was copied.
// Unreadable or invalid documents end it silently.
void _merge_legacy_api_settings(const std::filesystem::path& src_config, const std::filesystem::path& dst_config);

// ---- folders the settings name ----------------------------------------------------------------

// The real path the system reaches for `p`: made absolute, links and ".." resolved; "Word/" is
// "Word", also while it does not exist yet. Nothing when it cannot be resolved.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& p);

//
// A folder setting names one place for every reader: the program that writes there and the factory
// reset that deletes it. Blanks are trimmed, a leading "~" is the home folder, a relative path lies
// inside `base` (ARTIFACTS_DIR, where the default folders lie too, so "Word" names WORD_DIR), and
// links and ".." are resolved to the real folder the system reaches. Nothing when the value is not
// text, is blank or does not resolve.
std::optional<std::filesystem::path> resolve_folder_setting(const Json& value, const std::filesystem::path& base);

// The settings that move a folder of the program.
enum class FolderSetting {
  kKnowledgeBase,   // top-level `knowledge_base_dir`, else `knowledge.base_dir`
  kDocumentExport,  // `document_export.output_dir`, else `document_export.folder_name`
  kMindMap,         // `mindmap.output_dir`
  kAsrModels,       // `asr.funasr_model_dir`
  kVideoDownload,   // `video.download_dir` (videos downloaded for understanding)
};

inline constexpr FolderSetting FOLDER_SETTINGS[] = {FolderSetting::kKnowledgeBase, FolderSetting::kDocumentExport,
                                                    FolderSetting::kMindMap, FolderSetting::kAsrModels,
                                                    FolderSetting::kVideoDownload};

// One key of a folder setting; an empty section is the top level.
struct FolderSettingKey {
  std::string_view section, key;
};
// The keys of `setting`, the first one that holds text winning.
std::vector<FolderSettingKey> folder_setting_keys(FolderSetting setting);

// The key of `setting` that names its folder in `cfg`: the first of its keys that holds text that
// is not blank; nothing when none does.
std::optional<FolderSettingKey> configured_folder_key(const Json& cfg, FolderSetting setting);

// The folder `setting` names in the configuration `cfg` (at configured_folder_key), resolved
// against `base`; nothing when none does: the program then uses its default.
std::optional<std::filesystem::path> configured_folder(const Json& cfg, FolderSetting setting,
                                                       const std::filesystem::path& base);
std::optional<std::filesystem::path> configured_folder(const Json& cfg, FolderSetting setting);  // base ARTIFACTS_DIR()

// The knowledge-base folder a configuration names, else the default folder.
std::filesystem::path resolve_knowledge_base_dir(const Json& cfg);

// Marker file names in the root.
inline constexpr std::string_view LOCAL_APPDATA_MIGRATION_MARKER = ".local_appdata_migration_v1_done";
inline constexpr std::string_view LEGACY_MIGRATION_MARKER = ".legacy_migration_v1_done";
inline constexpr std::string_view PROJECT_LAYOUT_MARKER = ".project_layout_v2_done";

// ---- folders ----------------------------------------------------------------------------------
const std::filesystem::path& USER_DATA_DIR();
const std::filesystem::path& DATA_DIR();
const std::filesystem::path& QR_CODES_DIR();
const std::filesystem::path& PROJECT_DIR();
inline const std::filesystem::path& BASE_DIR() { return PROJECT_DIR(); }
const std::filesystem::path& ARTIFACTS_DIR();
// The default knowledge-base folder (ARTIFACTS_DIR/KnowledgeBase); the configured one comes from
// resolve_knowledge_base_dir and core::KNOWLEDGE_BASE_DIR (core/config).
const std::filesystem::path& DEFAULT_KNOWLEDGE_BASE_DIR();
const std::filesystem::path& HIGHLIGHTS_DIR();
inline const std::filesystem::path& DRY_GOODS_DIR() { return HIGHLIGHTS_DIR(); }
const std::filesystem::path& HTML_EXPORTS_DIR();
const std::filesystem::path& MINDMAPS_DIR();
const std::filesystem::path& WORD_DIR();
// The backup folder (not created) and the console's export file in it.
const std::filesystem::path& BACKUP_DIR();
const std::filesystem::path& BACKUP_FILE();

// ---- files in Data ----------------------------------------------------------------------------
const std::filesystem::path& CONFIG_FILE();
const std::filesystem::path& BOT_LOCK_FILE();
const std::filesystem::path& COOKIE_FILE();
const std::filesystem::path& INTERESTS_FILE();
const std::filesystem::path& COMMENT_LOG_FILE();
const std::filesystem::path& PRIVATE_MESSAGE_LOG_FILE();
const std::filesystem::path& PRIVATE_CONTEXT_FILE();
const std::filesystem::path& USER_PROFILES_FILE();
const std::filesystem::path& PERSONAS_FILE();
const std::filesystem::path& MOOD_STATE_FILE();
const std::filesystem::path& BOT_DIARY_FILE();
const std::filesystem::path& SELF_EVOLUTION_FILE();
const std::filesystem::path& AGENT_SKILL_LOG_FILE();
const std::filesystem::path& RUNTIME_STATE_FILE();
const std::filesystem::path& SEARCH_HISTORY_FILE();
const std::filesystem::path& HISTORY_VIDEOS_FILE();

// ---- files in the root ------------------------------------------------------------------------
const std::filesystem::path& MEMORY_FILE();
const std::filesystem::path& JOURNAL_FILE();
const std::filesystem::path& LEARNING_LOG_FILE();
const std::filesystem::path& KB_METADATA_FILE();
const std::filesystem::path& CIPHER_KEY_FILE();

}  // namespace mirawen::core

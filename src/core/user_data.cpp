/*
 * Decides where the program keeps its data, prepares those folders at start and turns folder
 * settings into paths. The process layout is worked out once from the environment and the
 * executable's place, and the path functions at the end derive from it. Preparing the folders
 * first settles a restore that was cut short, then copies in data from older places, with marker
 * files recording which migrations are done. Copying fills gaps and does not overwrite, so
 * whichever source is copied first wins.
 */
#include "core/user_data.hpp"

#include "core/json_util.hpp"
#include "utils/json_access.hpp"
#include "utils/display.hpp"
#include "utils/staged_files.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/write_guard.hpp"

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::core {
namespace fs = std::filesystem;
namespace {

// Used for creating the folders, for the migration, for the reconciling and for the list of places
// a restore may write to, so a new name here takes part in all four.
constexpr std::string_view kArtifactFolders[] = {"KnowledgeBase", "highlights", "html_exports", "MindMaps", "Word"};
constexpr std::string_view kLegacyFiles[] = {"bot_memory.json", "bot_journal.md", "knowledge_metadata.json",
                                             "learning_log.md", ".cipher_key"};

// A blank variable counts as unset. The view points into the environment itself and keeps
// surrounding blanks, so a caller that needs clean text strips it.
std::optional<std::string_view> non_blank_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || utils::strip(v).empty()) return std::nullopt;
  return std::string_view(v);
}

// Falls back to the working folder when the link cannot be read.
fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::current_path();
  return exe.parent_path();
}

// The top folder of the program's own source tree when the executable lies inside one.
std::optional<fs::path> enclosing_source_tree(const fs::path& exe_dir) {
  // The error code keeps the checks from throwing: a folder that cannot be examined simply does
  // not match, and the walk goes on upwards.
  std::error_code ec;
  for (fs::path p = exe_dir; !p.empty(); p = p.parent_path()) {
    if (fs::is_regular_file(p / "CMakeLists.txt", ec) && fs::is_regular_file(p / "src" / "core" / "user_data.cpp", ec)) {
      return p;
    }
    // The parent of "/" is "/" itself, so without this the loop would not end.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// Private data stays under the root in either case; only the project and artefact folders move to
// the source tree.
UserDataLayout make_process_layout() {
  ResolvedRoot root = resolve_user_data_root();
  UserDataLayout layout;
  layout.root = root.path;
  layout.root_explicit = root.root_explicit;
  layout.project_dir = executable_dir();
  layout.artifacts_dir = root.path;
  layout.old_home_root = utils::expand_user("~") / "Mirawen";
  // An explicit root keeps everything in it: that is how tests and relocated installs stay out of a
  // source tree they happen to be built in.
  if (!root.root_explicit) {
    // For an executable in /work/app/build with the tree's top at /work/app, both folders become
    // /work/app.
    if (auto top = enclosing_source_tree(layout.project_dir)) {
      layout.project_dir = *top;
      layout.artifacts_dir = *top;
    }
  }
  return layout;
}

// Private folders are created owner-only; an existing folder keeps the mode its owner gave it.
void create_private_dir(const fs::path& dir) {
  if (fs::exists(dir)) return;
  fs::create_directories(dir);
  // Set explicitly because create_directories applies the umask. Parents created on the way keep
  // their default mode.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// The target's existence is checked first, so a file the user already has is left alone, whatever
// its age or content.
void copy_file_if_missing(const fs::path& src, const fs::path& target) {
  if (fs::exists(target)) return;
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  std::error_code ec;
  fs::copy_file(src, target, fs::copy_options::none, ec);
  if (ec == std::errc::file_exists) return;  // another process copied it meanwhile
  if (ec) throw fs::filesystem_error("cannot copy", src, target, ec);
  fs::permissions(target, fs::status(src).permissions(), fs::perm_options::replace);
  // Done after the copy, which would otherwise leave the target with the time of copying.
  fs::last_write_time(target, fs::last_write_time(src));
}

bool has_marker(const fs::path& root, std::string_view marker) { return fs::exists(root / marker); }

// The marker's existence is what counts; the text is for people who open it.
void write_marker(const fs::path& root, std::string_view marker, std::string_view text) {
  utils::atomic_write_file(root / marker, std::string(text) + "\n");
}

// Copies one way, from the root to the artefact folder. A file present in both places keeps the
// artefact folder's content.
void reconcile_artifacts(const UserDataLayout& layout) {
  for (auto name : kArtifactFolders) _copy_missing(layout.root / name, layout.artifacts_dir / name);
}

// Compares resolved paths, so an old folder that is a symlink to the new root counts as the same,
// and neither has to exist.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) && !ec;
}

}  // namespace

// The first variable names the root itself and marks it explicit. The second names only a parent:
// XDG_DATA_HOME=/data gives /data/Mirawen, not explicit.
ResolvedRoot resolve_user_data_root() {
  if (auto v = non_blank_env("BILI_USER_DATA_DIR")) return {fs::absolute(utils::expand_user(*v)), true};
  if (auto xdg = non_blank_env("XDG_DATA_HOME")) {
    return {fs::absolute(fs::path(std::string(utils::strip(*xdg)))) / "Mirawen", false};
  }
  return {utils::expand_user("~") / ".local" / "share" / "Mirawen", false};
}

const UserDataLayout& user_data_layout() {
  // Computed at the first call and kept, so later changes to the environment have no effect on
  // this process.
  static const UserDataLayout layout = make_process_layout();
  return layout;
}

// Works file by file, so a target folder that already exists, even partly filled, still receives
// what it lacks. A missing source is no error.
void _copy_missing(const fs::path& src, const fs::path& dst) {
  if (!fs::exists(src)) return;
  // When the artefact folder is the root, reconciling ends here instead of walking the whole tree.
  // The exists check comes first because dst may not be there yet.
  if (fs::exists(dst) && fs::equivalent(src, dst)) return;
  if (!fs::is_directory(src)) {
    copy_file_if_missing(src, dst);
    return;
  }
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    // For src /old/Data and entry /old/Data/a/b.json the target is dst/a/b.json.
    fs::path target = dst / entry.path().lexically_relative(src);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.is_regular_file()) {
      copy_file_if_missing(entry.path(), target);
    }
  }
}

// Fills gaps in the "api" section of a configuration that was already there, which _copy_missing
// skips as a whole. If the old file has just been copied, both sides agree and nothing is written.
void _merge_legacy_api_settings(const fs::path& src_config, const fs::path& dst_config) {
  Json old_doc;
  Json new_doc = Json::object();
  try {
    old_doc = utils::parse_json(detail::read_file_bytes(src_config));
    if (fs::exists(dst_config)) new_doc = utils::parse_json(detail::read_file_bytes(dst_config));
  } catch (const std::exception&) {
    // If either file cannot be read or parsed, the destination stays as it is.
    return;
  }
  if (!old_doc.is_object() || !new_doc.is_object()) return;
  auto old_api = old_doc.find("api");
  if (old_api == old_doc.end() || !old_api->is_object()) return;
  if (!new_doc.contains("api") || !new_doc["api"].is_object()) new_doc["api"] = Json::object();
  Json& api = new_doc["api"];
  bool changed = false;
  for (const auto& [key, value] : old_api->items()) {
    // Empty old values are not carried over, and a filled current value wins: old {"a": 1, "b": 2}
    // with new {"b": 3} gives {"b": 3, "a": 1}.
    if (!detail::truthy(value)) continue;
    auto current = api.find(key);
    if (current != api.end() && detail::truthy(*current)) continue;
    api[key] = value;
    changed = true;
  }
  if (!changed) return;
  if (dst_config.has_parent_path()) fs::create_directories(dst_config.parent_path());
  utils::atomic_write_file(dst_config, utils::dump_json(new_doc, 2), /*private_file=*/true);
}

fs::path ensure_user_data_dir() { return ensure_user_data_dir(user_data_layout()); }

// May be called repeatedly: each step checks what is already there. The order matters, since
// earlier sources take precedence over later ones.
fs::path ensure_user_data_dir(const UserDataLayout& layout) {
  const fs::path& root = layout.root;
  const fs::path data = root / "Data";
  create_private_dir(root);
  create_private_dir(data);
  // Needs Data, where the journal lies, and must precede the copying, which decides by which files
  // exist and would otherwise act on a half-restored folder.
  settle_interrupted_restore(layout);
  create_private_dir(root / "qr_codes");
  for (auto name : kArtifactFolders) fs::create_directories(layout.artifacts_dir / name);

  const fs::path& old_root = layout.old_home_root;
  // An explicit root does not import from the home folder. Without an old folder no marker is
  // written, so the check is repeated at the next call.
  if (!layout.root_explicit && !has_marker(root, LOCAL_APPDATA_MIGRATION_MARKER) && !same_folder(old_root, root) &&
      fs::exists(old_root)) {
    _copy_missing(old_root / "Data", data);
    _copy_missing(old_root / "Data" / "bilibili_cookies.json", data / "bilibili_cookies.json");
    // Runs after the copy of Data, so it has work only where config.json already existed.
    _merge_legacy_api_settings(old_root / "Data" / "config.json", data / "config.json");
    for (auto name : kLegacyFiles) _copy_missing(old_root / name, root / name);
    // These land under the root; the reconciling below carries them on to the artefact folder.
    for (auto name : kArtifactFolders) _copy_missing(old_root / name, root / name);
    _copy_missing(old_root / "qr_codes", root / "qr_codes");
    // Written last: if a copy throws, the marker is missing and the next call repeats the
    // migration, skipping the files already in place.
    write_marker(root, LOCAL_APPDATA_MIGRATION_MARKER, "Legacy user data migrated to LocalAppData.");
  }

  // This step also applies to an explicit root, where project_dir is the executable's own folder.
  if (!has_marker(root, LEGACY_MIGRATION_MARKER)) {
    _copy_missing(layout.project_dir / "Data", data);
    _copy_missing(layout.project_dir / "qr_codes", root / "qr_codes");
    for (auto name : kLegacyFiles) _copy_missing(layout.project_dir / name, root / name);
    write_marker(root, LEGACY_MIGRATION_MARKER, "Legacy private runtime data copied to user storage.");
  }

  if (!has_marker(root, PROJECT_LAYOUT_MARKER)) {
    reconcile_artifacts(layout);
    write_marker(root, PROJECT_LAYOUT_MARKER, "Project knowledge/export layout reconciled.");
  }
  // Again at every start: in the development layout this brings files that exist only under the
  // root into the program folder; in the packaged layout both are the same folder.
  reconcile_artifacts(layout);
  return root;
}

// Returns the message for the user, or an empty string when there was nothing to settle or the
// same lasting message was already given in this process.
std::string settle_interrupted_restore(const UserDataLayout& layout) {
  using Outcome = utils::SettledReplacement::Outcome;
  const fs::path data_dir = layout.root / "Data";
  const fs::path journal = data_dir / utils::REPLACEMENT_JOURNAL_NAME;
  // A restore writes only into the user-data folder and the artefact folders of the layout.
  std::vector<fs::path> allowed = {layout.root};
  for (auto name : kArtifactFolders) allowed.push_back(layout.artifacts_dir / name);
  const utils::SettledReplacement settled = utils::settle_replacement(journal, allowed, {layout.root, data_dir});
  const std::string count = std::to_string(settled.files);
  std::string text;
  switch (settled.outcome) {
    case Outcome::kNone:
      break;
    case Outcome::kUndone:
      text = "上次的备份恢复在完成前被中断，涉及的 " + count + " 个文件已全部还原为恢复前的内容；备份没有恢复，可以重新恢复";
      break;
    case Outcome::kFinished:
      text = "上次的备份恢复在全部文件就位后被中断，已完成收尾：" + count + " 个文件均为备份中的内容";
      break;
    case Outcome::kIncomplete:
      text = "上次的备份恢复被中断，以下文件未能还原：" + utils::join(settled.left, "、") + "。请检查这些文件；恢复记录保留在 " +
             journal.string() + "，下次启动会再试";
      break;
    case Outcome::kRefused:
      text = "恢复记录 " + journal.string() + " 无法采用（" + settled.refused + "），其中列出的文件均未改动。请检查这些文件后删除该记录";
      break;
    case Outcome::kWriterRunning:
      text = "恢复记录 " + journal.string() + " 属于仍在运行的进程 " + std::to_string(settled.writer) +
             "，本次启动不处理它，由该进程或之后的启动处理";
      break;
  }
  // A journal that stays is met again by every later call of this process: it is told once.
  const bool stays = settled.outcome == Outcome::kIncomplete || settled.outcome == Outcome::kRefused ||
                     settled.outcome == Outcome::kWriterRunning;
  {
    // Shared by all calls in the process and keyed by data folder, so messages about different
    // layouts do not suppress each other.
    static std::mutex told_mutex;
    static std::map<fs::path, std::string> told_of_folder;
    std::lock_guard lock(told_mutex);
    std::string& told = told_of_folder[data_dir];
    const bool again = stays && told == text;
    // A refused journal is reported at the first call and silent at the second. Once the journal
    // is settled the entry is cleared, so a later identical message is told again.
    told = stays ? text : std::string();
    if (text.empty() || again) return {};
  }
  utils::log_failure(text, "WARN");
  // The panel shows its log file, whichever process settled the journal.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the local tm, whereas localtime would use a buffer shared between threads.
  localtime_r(&now, &tm);
  // "[12:34:56] " takes 11 characters and the terminator, so 16 is enough.
  char clock[16];
  std::strftime(clock, sizeof clock, "[%H:%M:%S] ", &tm);
  try {
    utils::append_to_file(data_dir / PANEL_LOG_NAME, std::string(clock) + "⚠ " + text + "\n");
  } catch (const std::exception&) {
    // said on standard error already
  }
  return text;
}

std::string settle_interrupted_restore() { return settle_interrupted_restore(user_data_layout()); }

// Resolves symlinks in the part that exists and normalises the rest, so a folder not yet created
// still gets a path. Errors give nullopt.
std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  // Drops a trailing slash, so /x/new/ and /x/new compare equal; "/" has no relative part and
  // stays.
  if (real.has_relative_path() && real.filename().empty()) real = real.parent_path();
  return real;
}

std::optional<fs::path> resolve_folder_setting(const Json& value, const fs::path& base) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = utils::strip(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  fs::path p = utils::expand_user(text);
  // With base /srv/app, "KB" becomes /srv/app/KB.
  if (p.is_relative()) p = base / p;
  return real_path(p);
}

// The order is the precedence: configured_folder_key takes the first key that holds text.
std::vector<FolderSettingKey> folder_setting_keys(FolderSetting setting) {
  switch (setting) {
    case FolderSetting::kKnowledgeBase:
      return {{"", "knowledge_base_dir"}, {"knowledge", "base_dir"}};
    case FolderSetting::kDocumentExport:
      return {{"document_export", "output_dir"}, {"document_export", "folder_name"}};
    case FolderSetting::kMindMap:
      return {{"mindmap", "output_dir"}};
    case FolderSetting::kAsrModels:
      return {{"asr", "funasr_model_dir"}};
    case FolderSetting::kVideoDownload:
      return {{"video", "download_dir"}};
  }
  return {};
}

std::optional<FolderSettingKey> configured_folder_key(const Json& cfg, FolderSetting setting) {
  for (const FolderSettingKey& k : folder_setting_keys(setting)) {
    const Json* v = utils::setting_at(cfg, k.section, k.key);
    // A blank or non-string value is passed over: a blank output_dir with folder_name "Docs"
    // yields the folder_name key.
    if (v && v->is_string() && !utils::strip(v->get_ref<const std::string&>()).empty()) return k;
  }
  return std::nullopt;
}

std::optional<fs::path> configured_folder(const Json& cfg, FolderSetting setting, const fs::path& base) {
  const std::optional<FolderSettingKey> k = configured_folder_key(cfg, setting);
  if (!k) return std::nullopt;
  // The dereference relies on configured_folder_key returning only keys whose value it has just
  // found in the same cfg.
  return resolve_folder_setting(*utils::setting_at(cfg, k->section, k->key), base);
}

std::optional<fs::path> configured_folder(const Json& cfg, FolderSetting setting) {
  return configured_folder(cfg, setting, ARTIFACTS_DIR());
}

// The default also applies when the configured path cannot be resolved. It is returned as built,
// without passing through real_path.
fs::path resolve_knowledge_base_dir(const Json& cfg) {
  return configured_folder(cfg, FolderSetting::kKnowledgeBase).value_or(DEFAULT_KNOWLEDGE_BASE_DIR());
}

// ---- path constants ---------------------------------------------------------------------------

#define MIRAWEN_PATH_CONSTANT(name, expr) \
  const fs::path& name() {                \
    static const fs::path p = (expr);     \
    return p;                             \
  }

const fs::path& USER_DATA_DIR() { return user_data_layout().root; }
const fs::path& PROJECT_DIR() { return user_data_layout().project_dir; }
const fs::path& ARTIFACTS_DIR() { return user_data_layout().artifacts_dir; }
// Each constant is a function with a local static, built at its first call. One constant can thus
// use another without depending on the initialisation order of source files.
MIRAWEN_PATH_CONSTANT(DATA_DIR, USER_DATA_DIR() / "Data")
MIRAWEN_PATH_CONSTANT(QR_CODES_DIR, USER_DATA_DIR() / "qr_codes")
MIRAWEN_PATH_CONSTANT(DEFAULT_KNOWLEDGE_BASE_DIR, ARTIFACTS_DIR() / "KnowledgeBase")
MIRAWEN_PATH_CONSTANT(HIGHLIGHTS_DIR, ARTIFACTS_DIR() / "highlights")
MIRAWEN_PATH_CONSTANT(HTML_EXPORTS_DIR, ARTIFACTS_DIR() / "html_exports")
MIRAWEN_PATH_CONSTANT(MINDMAPS_DIR, ARTIFACTS_DIR() / "MindMaps")
MIRAWEN_PATH_CONSTANT(WORD_DIR, ARTIFACTS_DIR() / "Word")
MIRAWEN_PATH_CONSTANT(BACKUP_DIR, utils::get_backup_dir())
MIRAWEN_PATH_CONSTANT(BACKUP_FILE, BACKUP_DIR() / "vellumark_export.json")

MIRAWEN_PATH_CONSTANT(CONFIG_FILE, DATA_DIR() / "config.json")
MIRAWEN_PATH_CONSTANT(BOT_LOCK_FILE, DATA_DIR() / "bot.lock")
MIRAWEN_PATH_CONSTANT(COOKIE_FILE, DATA_DIR() / "bilibili_cookies.json")
MIRAWEN_PATH_CONSTANT(INTERESTS_FILE, DATA_DIR() / "interests.json")
MIRAWEN_PATH_CONSTANT(COMMENT_LOG_FILE, DATA_DIR() / "comment_log.json")
MIRAWEN_PATH_CONSTANT(PRIVATE_MESSAGE_LOG_FILE, DATA_DIR() / "private_message_log.json")
MIRAWEN_PATH_CONSTANT(PRIVATE_CONTEXT_FILE, DATA_DIR() / "private_context_db.json")
MIRAWEN_PATH_CONSTANT(USER_PROFILES_FILE, DATA_DIR() / "user_profiles.json")
MIRAWEN_PATH_CONSTANT(PERSONAS_FILE, DATA_DIR() / "personas.json")
MIRAWEN_PATH_CONSTANT(MOOD_STATE_FILE, DATA_DIR() / "mood_state.json")
MIRAWEN_PATH_CONSTANT(BOT_DIARY_FILE, DATA_DIR() / "bot_diary.json")
MIRAWEN_PATH_CONSTANT(SELF_EVOLUTION_FILE, DATA_DIR() / "self_evolution.json")
MIRAWEN_PATH_CONSTANT(AGENT_SKILL_LOG_FILE, DATA_DIR() / "agent_skill_log.json")
MIRAWEN_PATH_CONSTANT(RUNTIME_STATE_FILE, DATA_DIR() / "bot_runtime_state.json")
MIRAWEN_PATH_CONSTANT(SEARCH_HISTORY_FILE, DATA_DIR() / "search_history.json")
MIRAWEN_PATH_CONSTANT(HISTORY_VIDEOS_FILE, DATA_DIR() / "history_videos.json")

MIRAWEN_PATH_CONSTANT(MEMORY_FILE, USER_DATA_DIR() / "bot_memory.json")
MIRAWEN_PATH_CONSTANT(JOURNAL_FILE, USER_DATA_DIR() / "bot_journal.md")
MIRAWEN_PATH_CONSTANT(LEARNING_LOG_FILE, USER_DATA_DIR() / "learning_log.md")
MIRAWEN_PATH_CONSTANT(KB_METADATA_FILE, USER_DATA_DIR() / "knowledge_metadata.json")
MIRAWEN_PATH_CONSTANT(CIPHER_KEY_FILE, USER_DATA_DIR() / ".cipher_key")

#undef MIRAWEN_PATH_CONSTANT

}  // namespace mirawen::core

/*
 * Checks how the user data root is chosen, how its folders are created and tidied, how data from
 * older places is brought in, and how the knowledge base folder is resolved. Most cases describe a
 * layout inside a temporary folder, write files into it and pass it to ensure_user_data_dir(),
 * which does the creating, cleaning and copying in one call. Old data must therefore be in place
 * before that call, and a second call shows whether a step is repeated. Cases that use the global
 * path functions read the root of the test process itself.
 */
#include "core/user_data.hpp"

#include "core/file_mode.hpp"
#include "support/temp_dir.hpp"
#include "utils/storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace mirawen::core {
namespace {

namespace fs = std::filesystem;
using testing_support::mode_of;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

TEST(UserDataRoot, ResolutionOrderIsVariableThenXdgThenHome) {
  TempDir home;
  // HOME points into the temporary folder, so both the tilde and the default location resolve to a
  // known path.
  ScopedEnv home_env("HOME", home.path().string());
  struct Row {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> xdg;
    fs::path expected;
    bool root_explicit;
  };
  // The variable is checked for being blank but not trimmed, so "~/my data " keeps its last space,
  // whereas " /xdg " loses both. The application's folder name is added below XDG and home, but
  // not below the variable, which names the root itself.
  const Row rows[] = {
      {"variable wins over XDG", "/srv/mw-data", "/xdg", "/srv/mw-data", true},
      {"variable keeps its blanks, tilde expanded", "~/my data ", "/xdg", home.path() / "my data ", true},
      {"blank variable is unset", "  \t", "/xdg", "/xdg/Mirawen", false},
      {"XDG trimmed", std::nullopt, " /xdg ", "/xdg/Mirawen", false},
      {"blank XDG falls to home", std::nullopt, "   ", home.path() / ".local/share/Mirawen", false},
      {"nothing set", std::nullopt, std::nullopt, home.path() / ".local/share/Mirawen", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both overrides live for one round only, so no row inherits the environment of the row
    // before.
    ScopedEnv var("BILI_USER_DATA_DIR", row.variable);
    ScopedEnv xdg("XDG_DATA_HOME", row.xdg);
    ResolvedRoot r = resolve_user_data_root();
    EXPECT_EQ(r.path, row.expected);
    EXPECT_EQ(r.root_explicit, row.root_explicit);
  }
}

// Tests run with an explicit root, so they never get the development layout even though the test
// executables are built inside the source tree.
TEST(UserDataLayoutTest, ProcessLayoutIsPackagedAndCreatedPrivate) {
  // The variable has to be set by whatever starts the test program.
  const char* var = std::getenv("BILI_USER_DATA_DIR");
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(USER_DATA_DIR(), fs::absolute(var));
  EXPECT_EQ(ARTIFACTS_DIR(), USER_DATA_DIR());
  EXPECT_FALSE(fs::exists(PROJECT_DIR() / "src" / "core" / "user_data.cpp"));

  EXPECT_EQ(ensure_user_data_dir(), USER_DATA_DIR());
  for (const char* name : {"Data", "qr_codes", "KnowledgeBase", "highlights", "html_exports", "MindMaps", "Word"}) {
    EXPECT_TRUE(fs::is_directory(USER_DATA_DIR() / name)) << name;
  }
  EXPECT_EQ(mode_of(DATA_DIR()), 0700u);
  EXPECT_EQ(CONFIG_FILE(), USER_DATA_DIR() / "Data" / "config.json");
  EXPECT_EQ(MEMORY_FILE(), USER_DATA_DIR() / "bot_memory.json");
  EXPECT_EQ(DRY_GOODS_DIR(), HIGHLIGHTS_DIR());
  // Explicit root: the home-folder migration never runs; the other two ran once.
  EXPECT_FALSE(fs::exists(USER_DATA_DIR() / LOCAL_APPDATA_MIGRATION_MARKER));
  // The marker texts are compared exactly, including the final newline.
  EXPECT_EQ(read_file(USER_DATA_DIR() / LEGACY_MIGRATION_MARKER), "Legacy private runtime data copied to user storage.\n");
  EXPECT_EQ(read_file(USER_DATA_DIR() / PROJECT_LAYOUT_MARKER), "Project knowledge/export layout reconciled.\n");
}

TEST(UserDataLayoutTest, FreshRootIsCreatedOwnerOnly) {
  TempDir tmp;
  UserDataLayout layout{tmp / "new-root", true, tmp / "program", tmp / "new-root", tmp / "home" / "Mirawen"};
  ensure_user_data_dir(layout);
  // The mode 0700 leaves no access to group or others. Both levels are checked because the root
  // did not exist before the call.
  EXPECT_EQ(mode_of(layout.root), 0700u);
  EXPECT_EQ(mode_of(layout.root / "Data"), 0700u);
}

// Start-up removes what writers killed between writing and renaming left in the folders of the
// stores, and nothing else: not the file of a writer that still runs, nor a name that only looks
// alike, nor anything in other folders.
TEST(UserDataLayoutTest, StartUpRemovesTheTemporaryFilesOfEndedWritersOnly) {
  TempDir tmp;
  UserDataLayout layout{tmp / "root", true, tmp / "program", tmp / "root", tmp / "home" / "Mirawen"};
  // The child exits at once and is reaped, which yields the number of a process that has ended.
  // Without waitpid() it would stay a zombie, and its number would still look alive to a signal
  // probe.
  const pid_t child = ::fork();
  // _exit() skips exit handlers and buffered output, which the child shares with the test program
  // after the fork.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = std::to_string(child);
  // The parent process serves as a writer that is still running and is not the test itself.
  const std::string running = std::to_string(::getppid());
  struct Row {
    fs::path file;
    bool removed;
  };
  // A file is removed only when all parts fit: a leading dot, a process number that has ended,
  // twelve lower-case hex digits and a store's folder. The kept rows break one part each: a
  // running process, the upper-case AB, no dot, an x for the number, and the KnowledgeBase folder.
  const Row rows[] = {
      {layout.root / "Data" / (".config.json.tmp-" + ended + "-0123456789ab"), true},
      {layout.root / (".knowledge_metadata.json.tmp-" + ended + "-a1b2c3d4e5f6"), true},
      {layout.root / "Data" / (".config.json.tmp-" + running + "-0123456789ab"), false},
      {layout.root / "Data" / (".config.json.tmp-" + ended + "-0123456789AB"), false},
      {layout.root / "Data" / ("config.json.tmp-" + ended + "-0123456789ab"), false},
      {layout.root / "Data" / ".config.json.tmp-x-0123456789ab", false},
      {layout.root / "KnowledgeBase" / (".[BV1xx411c7mD] - a.md.tmp-" + ended + "-0123456789ab"), false},
  };
  for (const Row& r : rows) write_file(r.file, "{\"secret\": 1}");
  ensure_user_data_dir(layout);
  for (const Row& r : rows) EXPECT_EQ(fs::exists(r.file), !r.removed) << r.file;
}

// A root that is not explicit, with an old home-folder root beside it.
class MigrationTest : public ::testing::Test {
 protected:
  // Must stay declared before layout, whose initialiser builds its paths from it; members are
  // initialised in order of declaration.
  TempDir tmp;
  // The artefact folder equals the root here, so nothing is moved to the program folder unless a
  // case changes that.
  UserDataLayout layout{tmp / "root", false, tmp / "program", tmp / "root", tmp / "home" / "Mirawen"};
  fs::path old_root() const { return layout.old_home_root; }
};

// Copying works from a fixed choice of names, so unrelated.txt stays behind. A file present on
// both sides, like mood_state.json, keeps the new root's content.
TEST_F(MigrationTest, HomeFolderMigrationCopiesOnlyWhatIsMissingAndRunsOnce) {
  write_file(old_root() / "Data" / "personas.json", "old personas");
  write_file(old_root() / "Data" / "mood_state.json", "old mood");
  write_file(old_root() / "bot_memory.json", "old memory");
  write_file(old_root() / "KnowledgeBase" / "科技" / "note.md", "old note");
  write_file(old_root() / "qr_codes" / "qr.png", "png");
  write_file(old_root() / "unrelated.txt", "not migrated");
  write_file(layout.root / "Data" / "mood_state.json", "new mood");

  ensure_user_data_dir(layout);

  EXPECT_EQ(read_file(layout.root / "Data" / "personas.json"), "old personas");
  EXPECT_EQ(read_file(layout.root / "Data" / "mood_state.json"), "new mood");
  EXPECT_EQ(read_file(layout.root / "bot_memory.json"), "old memory");
  EXPECT_EQ(read_file(layout.root / "KnowledgeBase" / "科技" / "note.md"), "old note");
  EXPECT_EQ(read_file(layout.root / "qr_codes" / "qr.png"), "png");
  EXPECT_FALSE(fs::exists(layout.root / "unrelated.txt"));
  EXPECT_EQ(read_file(layout.root / LOCAL_APPDATA_MIGRATION_MARKER), "Legacy user data migrated to LocalAppData.\n");
  EXPECT_TRUE(fs::exists(old_root() / "bot_memory.json")) << "the source is never deleted";

  // Marker present: data added to the old root later is not copied.
  write_file(old_root() / "bot_journal.md", "later");
  ensure_user_data_dir(layout);
  EXPECT_FALSE(fs::exists(layout.root / "bot_journal.md"));
}

TEST_F(MigrationTest, HomeFolderMigrationSkippedForExplicitRootOrSameFolder) {
  write_file(old_root() / "bot_memory.json", "old memory");
  // The copy differs from the fixture's layout in the flag alone, so the flag must be what
  // prevents the migration.
  UserDataLayout explicit_root = layout;
  explicit_root.root_explicit = true;
  ensure_user_data_dir(explicit_root);
  EXPECT_FALSE(fs::exists(layout.root / "bot_memory.json"));
  EXPECT_FALSE(fs::exists(layout.root / LOCAL_APPDATA_MIGRATION_MARKER));

  UserDataLayout same = layout;
  // The same folder spelled differently, with a dot and a trailing separator. Comparing the two
  // paths as plain text would take them for different folders and migrate the root into itself.
  same.old_home_root = layout.root / "." / "";
  // The first call has already created the root, so it is cleared to let the second start from
  // nothing.
  fs::remove_all(layout.root);
  ensure_user_data_dir(same);
  EXPECT_FALSE(fs::exists(layout.root / LOCAL_APPDATA_MIGRATION_MARKER));
}

// The new root has its own config.json, so the file is not copied whole; its api section is merged
// member by member. The empty key takes "sk-old", and "mine" stays because it is not empty.
TEST_F(MigrationTest, OldApiSettingsFillEmptyOnesOnly) {
  write_file(old_root() / "Data" / "config.json",
             R"({"api": {"unified_api_key": "sk-old", "model_brain": "old-model", "max_retries": 0}})");
  write_file(layout.root / "Data" / "config.json",
             R"({"video": {"mode": "smart"}, "api": {"unified_api_key": "", "model_brain": "mine"}})");

  ensure_user_data_dir(layout);

  std::string text = read_file(layout.root / "Data" / "config.json");
  Json doc = Json::parse(text);
  EXPECT_EQ(doc["api"]["unified_api_key"], "sk-old");
  EXPECT_EQ(doc["api"]["model_brain"], "mine");
  EXPECT_FALSE(doc["api"].contains("max_retries")) << "a falsy old value is not copied";
  EXPECT_EQ(doc["video"]["mode"], "smart");
  // A container that sorts its keys would put "api" first, so finding "video" there shows that the
  // order of the file survived.
  EXPECT_EQ(doc.begin().key(), "video") << "member order kept";
  EXPECT_NE(text.find("\n  \"video\": {"), std::string::npos) << "written with indent 2";
}

TEST_F(MigrationTest, OldApiSettingsWithNothingToFillLeaveTheFileAlone) {
  const std::string mine = R"({"api":{"unified_api_key":"sk-mine"}})";
  write_file(layout.root / "Data" / "config.json", mine);
  // Taken before the merges, so that even a rewrite with unchanged content would show as a newer
  // time.
  auto before = fs::last_write_time(layout.root / "Data" / "config.json");
  // Three reasons to do nothing: the new key is already filled, the old api value is not an
  // object, and the old file does not parse.
  for (const char* old : {R"({"api": {"unified_api_key": "sk-old"}})", R"({"api": [1]})", "{broken"}) {
    SCOPED_TRACE(old);
    write_file(old_root() / "c.json", old);
    // Called directly, since the one-time marker would keep ensure_user_data_dir() from trying
    // more than one old file.
    _merge_legacy_api_settings(old_root() / "c.json", layout.root / "Data" / "config.json");
  }
  EXPECT_EQ(read_file(layout.root / "Data" / "config.json"), mine);
  EXPECT_EQ(fs::last_write_time(layout.root / "Data" / "config.json"), before);
}

TEST_F(MigrationTest, ProgramFolderMigrationRunsOncePerRoot) {
  write_file(layout.project_dir / "Data" / "bilibili_cookies.json", "cookies");
  write_file(layout.project_dir / "qr_codes" / "login.png", "png");
  write_file(layout.project_dir / ".cipher_key", "key");
  write_file(layout.project_dir / "learning_log.md", "log");
  // An explicit root turns off the home-folder migration but not this one, so what arrives must
  // come from the program folder.
  layout.root_explicit = true;

  ensure_user_data_dir(layout);
  EXPECT_EQ(read_file(layout.root / "Data" / "bilibili_cookies.json"), "cookies");
  EXPECT_EQ(read_file(layout.root / "qr_codes" / "login.png"), "png");
  EXPECT_EQ(read_file(layout.root / ".cipher_key"), "key");
  EXPECT_EQ(read_file(layout.root / "learning_log.md"), "log");

  // Deleting a copied file and starting again shows that the migration does not bring back what
  // the user has removed.
  fs::remove(layout.root / "learning_log.md");
  ensure_user_data_dir(layout);
  EXPECT_FALSE(fs::exists(layout.root / "learning_log.md"));
}

TEST_F(MigrationTest, DevelopmentLayoutBringsRootArtefactsIntoTheProgramFolderAtEveryStart) {
  // Pointing the artefact folder at the program folder is what makes this the development layout.
  layout.artifacts_dir = layout.project_dir;
  write_file(layout.root / "KnowledgeBase" / "a.md", "a");
  ensure_user_data_dir(layout);
  EXPECT_EQ(read_file(layout.project_dir / "KnowledgeBase" / "a.md"), "a");
  EXPECT_TRUE(fs::is_directory(layout.project_dir / "MindMaps"));

  // Files added after the first start are still brought over, so this step is not held back by a
  // marker. What already exists in the program folder wins, including a file that came from an
  // earlier copy.
  write_file(layout.root / "html_exports" / "p.html", "p");
  write_file(layout.project_dir / "KnowledgeBase" / "a.md", "edited in the program folder");
  ensure_user_data_dir(layout);
  EXPECT_EQ(read_file(layout.project_dir / "html_exports" / "p.html"), "p");
  EXPECT_EQ(read_file(layout.project_dir / "KnowledgeBase" / "a.md"), "edited in the program folder");
}

TEST(CopyMissing, KeepsModificationTimeAndModeAndNeverOverwrites) {
  TempDir tmp;
  write_file(tmp / "src" / "sub" / "f.txt", "source");
  write_file(tmp / "src" / "g.txt", "source g");
  fs::create_directories(tmp / "src" / "empty");
  fs::permissions(tmp / "src" / "sub" / "f.txt", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // Set after the last write to the file, which would reset the time. Two days back cannot be
  // confused with the time of the copy.
  fs::last_write_time(tmp / "src" / "sub" / "f.txt", old_time);
  write_file(tmp / "dst" / "g.txt", "kept");

  _copy_missing(tmp / "src", tmp / "dst");
  EXPECT_EQ(read_file(tmp / "dst" / "sub" / "f.txt"), "source");
  EXPECT_EQ(fs::last_write_time(tmp / "dst" / "sub" / "f.txt"), old_time);
  EXPECT_EQ(mode_of(tmp / "dst" / "sub" / "f.txt"), 0600u);
  EXPECT_EQ(read_file(tmp / "dst" / "g.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(tmp / "dst" / "empty"));

  // A missing source is no error and does not even create the destination folder.
  _copy_missing(tmp / "missing", tmp / "dst2");
  EXPECT_FALSE(fs::exists(tmp / "dst2"));
  // The source may also be a single file; the destination's parent folder is then created.
  _copy_missing(tmp / "src" / "g.txt", tmp / "single" / "g.txt");
  EXPECT_EQ(read_file(tmp / "single" / "g.txt"), "source g");
}

// A relative folder is taken from the artefact folder, so "MyKB" becomes ARTIFACTS_DIR() / "MyKB".
// An empty or blank top-level key passes the choice to the knowledge section, and a document that
// is not an object gives the default.
TEST(KnowledgeBaseDir, ResolvesConfiguredFolders) {
  struct Row {
    const char* name;
    const char* cfg;
    fs::path expected;
  };
  const Row rows[] = {
      {"nothing configured", R"({})", DEFAULT_KNOWLEDGE_BASE_DIR()},
      {"not an object", R"([1])", DEFAULT_KNOWLEDGE_BASE_DIR()},
      {"relative top-level key", R"({"knowledge_base_dir": "MyKB"})", ARTIFACTS_DIR() / "MyKB"},
      {"the default folder by name", R"({"knowledge_base_dir": "KnowledgeBase/"})", DEFAULT_KNOWLEDGE_BASE_DIR()},
      {"~ is the home folder", R"({"knowledge_base_dir": "~/Notes"})", utils::expand_user("~") / "Notes"},
      {"a blank top-level key", R"({"knowledge_base_dir": "  ", "knowledge": {"base_dir": "/k"}})", "/k"},
      {"absolute top-level key", R"({"knowledge_base_dir": "/data/kb"})", "/data/kb"},
      {"section key when top-level empty", R"({"knowledge_base_dir": "", "knowledge": {"base_dir": "/k"}})", "/k"},
      {"top-level wins", R"({"knowledge_base_dir": "/a", "knowledge": {"base_dir": "/b"}})", "/a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Paths are compared element by element without touching the disk, so the trailing slash of
    // "KnowledgeBase/" must already be gone from the result.
    EXPECT_EQ(resolve_knowledge_base_dir(Json::parse(row.cfg)), row.expected);
  }
}

}  // namespace
}  // namespace mirawen::core

// A restore cut short by a killed process: the next start leaves every file of every group as it was
// before the restore, or (once the journal says every file is in place) as the backup holds it, says
// which, and keeps no second copy; the sweep of temporary files leaves what a journal still names.

#include "web_panel/backups.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/child_role.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"
#include "utils/staged_files.hpp"
#include "utils/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char* const kJournalBackup = "journal.zip";

// Restores the backup into the process's folders and kills itself (as kill -9 does) the n-th time
// the restore reaches `step`: "<step>|<n>"; "none|0" restores it whole.
int killed_restore_role(const std::string& arg) {
  const auto bar = arg.find('|');
  const std::string step = arg.substr(0, bar);
  const int n = std::stoi(arg.substr(bar + 1));
  int seen = 0;
  utils::detail::set_replacement_hook_for_tests([&](std::string_view at, const fs::path&) {
    if (at == step && ++seen == n) ::kill(::getpid(), SIGKILL);
  });
  try {
    const BackupPaths paths = BackupPaths::of_process(core::DATA_DIR(), core::USER_DATA_DIR());
    return _apply_zip_backup(core::BACKUP_DIR() / kJournalBackup, paths).files > 0 ? 0 : 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
const bool kKilledRestoreRole = test::register_child_role("killed-restore", killed_restore_role);

class InterruptedRestore : public ::testing::Test {
 protected:
  // The settings, four stores and the notes, as they are before the restore ("old") or as the
  // backup holds them ("backup", with one note more).
  static void write_folder(const std::string& v) {
    test::remove_test_tree(core::USER_DATA_DIR());
    core::ensure_user_data_dir();
    Json cfg = core::DEFAULT_CONFIG();
    cfg["persona"]["prompt_name"] = v;
    cfg["reply_safety"]["blocked_keywords"] = Json::array();  // enciphered entries differ at each write
    test::write_file(core::CONFIG_FILE(), utils::dump_json(cfg, 4));
    for (const fs::path& store : {core::MOOD_STATE_FILE(), core::PERSONAS_FILE(), core::MEMORY_FILE(), core::KB_METADATA_FILE()}) {
      test::write_file(store, Json{{"state", v}}.dump());
    }
    for (int i = 0; i < (v == "backup" ? 7 : 6); ++i) {
      test::write_file(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "AI" / ("note" + std::to_string(i) + ".md"), "# " + v + std::to_string(i));
    }
  }

  // The user-data folder without the panel's log, which tells of the settling.
  static std::map<std::string, std::string> folder() {
    auto tree = test::file_tree(core::USER_DATA_DIR());
    tree.erase("Data/" + std::string(core::PANEL_LOG_NAME));
    return tree;
  }

  static std::string panel_log() {
    const fs::path file = core::DATA_DIR() / core::PANEL_LOG_NAME;
    return fs::exists(file) ? test::read_file(file) : std::string();
  }

  // Runs the restore in a second process, killed at `step` (n-th time); false when it did not end
  // as it was meant to.
  static bool run_restore(const std::string& step, int n) {
    const pid_t pid = test::spawn_child_role("killed-restore", step + "|" + std::to_string(n));
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    if (step == "none") return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  void SetUp() override {
    write_folder("backup");
    fs::create_directories(core::BACKUP_DIR());
    write_zip_backup(core::BACKUP_DIR() / kJournalBackup, {"settings", "memory", "knowledge"},
                     BackupPaths::of_process(core::DATA_DIR(), core::USER_DATA_DIR()), "t", true);
    write_folder("old");
    old_folder = folder();
    ASSERT_TRUE(run_restore("none", 0));
    restored_folder = folder();
    ASSERT_NE(restored_folder, old_folder);
    write_folder("old");
  }

  test::ScopedEnv cipher_key{"BILI_CIPHER_KEY", "fixed-test-key"};
  std::map<std::string, std::string> old_folder, restored_folder;
  const fs::path journal = core::DATA_DIR() / utils::REPLACEMENT_JOURNAL_NAME;
};

TEST_F(InterruptedRestore, TheNextStartLeavesEveryFileOldOrEveryFileNewAndSaysWhich) {
  // Eleven files go in: four stores, then seven notes; the settings come last.
  const struct {
    const char* name;
    const char* step;
    int n;
    bool restored;
  } rows[] = {
      {"while the files are staged", "staged", 1, false},
      {"before the first file goes in", "swap", 1, false},
      {"in the middle of the files", "swap", 6, false},
      {"after the last file and the settings", "swapped", 1, false},
      {"after the journal says done", "done", 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_folder("old");
    ASSERT_TRUE(run_restore(row.step, row.n));
    ASSERT_TRUE(fs::exists(journal));

    const std::string said = core::settle_interrupted_restore();
    core::ensure_user_data_dir();  // what every start runs next, the sweep of temporary files too
    EXPECT_EQ(folder(), row.restored ? restored_folder : old_folder);
    EXPECT_THAT(said, HasSubstr(row.restored ? "已完成收尾：12 个文件均为备份中的内容" : "涉及的 12 个文件已全部还原为恢复前的内容"));
    EXPECT_THAT(panel_log(), HasSubstr(said));
    const std::string log_before = panel_log();
    EXPECT_EQ(core::settle_interrupted_restore(), "") << "said once";
    EXPECT_EQ(panel_log(), log_before);
  }
}

// A file that cannot be put back (a folder now stands in its place) keeps the journal and the old
// copy it names, which the sweep leaves; the next start puts it back.
TEST_F(InterruptedRestore, TheSweepLeavesWhatAJournalNamesUntilTheFileIsBack) {
  ASSERT_TRUE(run_restore("swap", 3));  // the mood and the personas are in place
  ASSERT_NE(test::read_file(core::PERSONAS_FILE()), old_folder.at("Data/personas.json"));
  fs::remove(core::PERSONAS_FILE());
  test::write_file(core::PERSONAS_FILE() / "in_the_way.txt", "x");

  core::ensure_user_data_dir();
  EXPECT_TRUE(fs::exists(journal));
  int kept = 0;
  const Json named_by_journal = Json::parse(test::read_file(journal));
  for (const Json& file : named_by_journal["files"]) {
    for (const char* copy : {"staged", "aside"}) {
      const fs::path named = file[copy].get<std::string>();
      kept += !named.empty() && named.parent_path() == core::DATA_DIR() && fs::exists(named) ? 1 : 0;
    }
  }
  EXPECT_EQ(kept, 1) << "the personas' old copy";
  EXPECT_THAT(panel_log(), HasSubstr("以下文件未能还原：" + core::PERSONAS_FILE().string()));

  test::remove_test_tree(core::PERSONAS_FILE());
  EXPECT_THAT(core::settle_interrupted_restore(), HasSubstr("已全部还原为恢复前的内容"));
  core::ensure_user_data_dir();
  EXPECT_EQ(folder(), old_folder);
}

}  // namespace
}  // namespace mirawen::web_panel

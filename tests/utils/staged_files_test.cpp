// The journaled replacement of several files from outside: a process killed after any step of it
// leaves what the next settle puts back all old (or, once the journal says "done", all new) with
// no copy left behind; a journal the program did not write for these folders touches no file; and
// the settle's sweep of temporary files never runs while another process replaces files.

#include "utils/staged_files.hpp"

#include "support/child_role.hpp"
#include "support/lock_waits.hpp"
#include "support/temp_dir.hpp"
#include "utils/process.hpp"
#include "utils/storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mirawen::utils {
namespace {

namespace fs = std::filesystem;
using SettleOutcome = SettledReplacement::Outcome;

fs::path journal_of(const fs::path& root) { return root / "Data" / std::string(REPLACEMENT_JOURNAL_NAME); }

// The files before the replacement: two stores, a link and the settings.
void write_old_files(const fs::path& root) {
  test::write_file(root / "Data" / "a.json", R"({"v": "old a"})");
  test::write_file(root / "Data" / "b.json", R"({"v": "old b"})");
  fs::create_symlink("a.json", root / "Data" / "link");
  test::write_file(root / "Data" / "settings.json", "old settings");
}

// Replaces the stores and the link in two groups, adds a file beside them and one in a folder that
// does not exist yet, and writes the settings in the last step, as a restore does.
void replace_files(const fs::path& root) {
  const fs::path data = root / "Data";
  StagedFiles files(journal_of(root), {root});
  files.stage_bytes("one", data / "a.json", R"({"v": "new a"})", StagedFiles::Lock::kStore);
  files.stage_bytes("one", data / "link", "a file now");
  files.stage_bytes("two", data / "b.json", R"({"v": "new b"})", StagedFiles::Lock::kStore);
  files.stage_bytes("two", root / "c.md", "new c");
  files.stage_bytes("two", root / "notes" / "sub" / "d.md", "new d");
  files.expect("settings", data / "settings.json");
  files.commit({"one", "two"}, {}, [&] {
    files.set_aside(data / "settings.json");
    atomic_write_file(data / "settings.json", "new settings");
  });
}

// "<root>|<step>|<n>": replaces the files below root and is killed (as by kill -9) right after the
// n-th call of `step`.
int cut_replacement(const std::string& arg) {
  const auto bar = arg.find('|'), second = arg.find('|', bar + 1);
  const std::string step = arg.substr(bar + 1, second - bar - 1);
  const int n = std::stoi(arg.substr(second + 1));
  int seen = 0;
  detail::set_replacement_hook_for_tests([&](std::string_view at, const fs::path&) {
    if (at == step && ++seen == n) ::kill(::getpid(), SIGKILL);
  });
  replace_files(arg.substr(0, bar));
  return 3;
}
const bool kCutReplacementRole = test::register_child_role("cut-replacement", cut_replacement);

pid_t start_cut_replacement(const fs::path& root, const std::string& step, int n) {
  return test::spawn_child_role("cut-replacement", root.string() + "|" + step + "|" + std::to_string(n));
}

bool ended_by_kill(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

SettledReplacement settle_below(const fs::path& root) {
  return settle_replacement(journal_of(root), {root}, {root, root / "Data"});
}

struct ReplacementStep {
  std::string name;
  int n;  // the how-many-th call of that step
};

// Every step of a whole replacement below `root`, in order, and the folder it leaves.
std::pair<std::vector<ReplacementStep>, std::map<std::string, std::string>> whole_replacement(const fs::path& root) {
  write_old_files(root);
  std::vector<ReplacementStep> steps;
  std::map<std::string, int> count;
  detail::set_replacement_hook_for_tests(
      [&](std::string_view at, const fs::path&) { steps.push_back({std::string(at), ++count[std::string(at)]}); });
  replace_files(root);
  detail::set_replacement_hook_for_tests({});
  return {steps, test::file_tree(root)};
}

TEST(StagedFiles, AKillAfterAnyStepLeavesEveryFileOldOrEveryFileNewAndNoCopy) {
  test::TempDir dir;
  const auto [steps, new_tree] = whole_replacement(dir / "whole");
  write_old_files(dir / "old");
  const auto old_tree = test::file_tree(dir / "old");
  ASSERT_NE(new_tree, old_tree);
  // The journal, five staged files, "swapping", five renames (each with the step before it), the
  // last step and "done".
  ASSERT_EQ(steps.size(), 19u);

  int i = 0;
  for (const ReplacementStep& step : steps) {
    SCOPED_TRACE(step.name + " #" + std::to_string(step.n));
    const fs::path root = dir / ("cut-" + std::to_string(++i));
    write_old_files(root);
    ASSERT_TRUE(ended_by_kill(start_cut_replacement(root, step.name, step.n)));
    ASSERT_TRUE(fs::exists(journal_of(root)));

    const bool done = step.name == "done";
    const SettledReplacement settled = settle_below(root);
    EXPECT_EQ(settled.outcome, done ? SettleOutcome::kFinished : SettleOutcome::kUndone) << ::testing::PrintToString(settled.left);
    EXPECT_EQ(settled.files, 6u);
    EXPECT_EQ(test::file_tree(root), done ? new_tree : old_tree);
  }
}

// A journal as a replacement killed after its first rename leaves it, changed by each row into one
// the program did not write for these folders, in a way that only one of the journal's checks
// refuses: the settle refuses it, and neither the data folder nor a folder outside it changes. The
// journal as it was is then settled.
TEST(StagedFiles, AJournalTheProgramDidNotWriteTouchesNoFile) {
  test::TempDir dir;
  const fs::path root = dir / "root", outside = dir / "outside";
  write_old_files(root);
  ASSERT_TRUE(ended_by_kill(start_cut_replacement(root, "renamed", 1)));
  const std::string cut = test::read_file(journal_of(root));
  const Json journal = Json::parse(cut);
  ASSERT_EQ(journal["state"], "swapping");
  const std::string kept = fs::path(journal["files"][0]["aside"].get<std::string>()).filename().string();
  // Files of someone else, named as the program names its own.
  const std::string victim = (outside / "victim.json").string();
  const std::string victim_kept = (outside / ".victim.json.tmp-999999999-0123456789ab").string();
  const std::string victim_staged = (outside / ".victim.json.tmp-999999999-ba9876543210").string();
  test::write_file(victim, "someone's file");
  test::write_file(victim_kept, "planted");
  test::write_file(outside / kept, "planted");
  fs::create_directories(root / "empty");  // someone's folder among those the replacement covers
  // The first file made someone else's, its staged and kept files named as the program's beside it.
  auto aim_at_victim = [&](Json& j) {
    j["files"][0]["target"] = victim;
    j["files"][0]["staged"] = victim_staged;
    j["files"][0]["aside"] = victim_kept;
  };

  const struct {
    const char* name;
    std::function<void(Json&)> edit;
    SettleOutcome outcome;
  } rows[] = {
      {"a target outside the folders it covers", aim_at_victim, SettleOutcome::kRefused},
      {"a folder outside the data folder among its roots",
       [&](Json& j) {
         j["roots"].push_back(outside.string());
         aim_at_victim(j);
       },
       SettleOutcome::kRefused},
      {"a kept file in another folder than its target", [&](Json& j) { j["files"][0]["aside"] = (outside / kept).string(); },
       SettleOutcome::kRefused},
      {"a staged file that is not a temporary name of its target",
       [&](Json& j) { j["files"][2]["staged"] = (root / "Data" / "settings.json").string(); }, SettleOutcome::kRefused},
      {"a folder to remove that holds no target", [&](Json& j) { j["folders"].push_back((root / "empty").string()); },
       SettleOutcome::kRefused},
      {"a folder to remove above the folders it covers", [&](Json& j) { j["folders"].push_back(dir.path().string()); },
       SettleOutcome::kRefused},
      {"an unknown version", [](Json& j) { j["version"] = 2; }, SettleOutcome::kRefused},
      {"an unknown state", [](Json& j) { j["state"] = "finished"; }, SettleOutcome::kRefused},
      {"a writer that still runs",
       [](Json& j) {
         j["pid"] = static_cast<long long>(::getppid());
         j["started"] = process_start_ticks(::getppid());
       },
       SettleOutcome::kWriterRunning},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json edited = journal;
    row.edit(edited);
    test::write_file(journal_of(root), edited.dump(2));
    const auto root_before = test::file_tree(root), outside_before = test::file_tree(outside);
    const SettledReplacement settled = settle_below(root);
    EXPECT_EQ(settled.outcome, row.outcome) << settled.refused;
    EXPECT_EQ(test::file_tree(root), root_before);
    EXPECT_EQ(test::file_tree(outside), outside_before);
  }

  fs::remove(root / "empty");
  test::write_file(journal_of(root), cut);
  EXPECT_EQ(settle_below(root).outcome, SettleOutcome::kUndone);
  const fs::path fresh = dir / "fresh";
  write_old_files(fresh);
  EXPECT_EQ(test::file_tree(root), test::file_tree(fresh));
}

// A replacement that another process starts while a settle sweeps (killed after its first rename)
// waits for the settle's lock, so the sweep cannot take its staged and kept files: the next settle
// still finds them and puts every file back. A dead writer's leftover is swept.
TEST(StagedFiles, ASettleSweepsOnlyWhileNoOtherProcessReplacesFiles) {
  test::TempDir dir;
  const fs::path root = dir / "root", data = root / "Data";
  write_old_files(root);
  const auto old_tree = test::file_tree(root);
  const fs::path leftover = data / ".a.json.tmp-999999999-0123456789ab";
  test::write_file(leftover, "a dead writer's copy");

  struct stat folder {};
  ASSERT_EQ(::stat(data.c_str(), &folder), 0);
  pid_t other = -1;
  bool other_ended = false;
  int status = 0;
  detail::set_replacement_hook_for_tests([&](std::string_view at, const fs::path&) {
    if (at != "sweep") return;
    other = start_cut_replacement(root, "renamed", 1);
    // Until the other process waits for this lock, or has run (and been killed) without it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (other > 0 && std::chrono::steady_clock::now() < give_up && !test::waits_for_lock(other, folder.st_ino)) {
      if (::waitpid(other, &status, WNOHANG) == other) {
        other_ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const SettledReplacement swept = settle_below(root);
  detail::set_replacement_hook_for_tests({});
  EXPECT_EQ(swept.outcome, SettleOutcome::kNone);
  EXPECT_FALSE(fs::exists(leftover));
  ASSERT_GT(other, 0);
  if (!other_ended) ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(settle_below(root).outcome, SettleOutcome::kUndone);
  EXPECT_EQ(test::file_tree(root), old_tree);
}

}  // namespace
}  // namespace mirawen::utils

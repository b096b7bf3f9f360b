// A restore that a killed process cut short, met by the next role that starts: the agent's
// unattended run (which then ends for want of a login) first puts every file back as it was, says
// so on standard error and in the panel's log, and leaves no copy behind.

#include "e2e/program.hpp"
#include "support/child_role.hpp"
#include "support/temp_dir.hpp"
#include "utils/staged_files.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace mirawen::test::interrupted_restore_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stores the restore replaces; the cookie file's new copy does not parse, so a role that read
// it before settling the restore would set it aside.
const std::pair<const char*, const char*> kStores[] = {
    {"bilibili_cookies.json", "{broken"}, {"mood_state.json", R"({"from": "backup"})"}, {"personas.json", R"({"from": "backup"})"}};

// Replaces the stores in the Data folder named by `data` and is killed (as by kill -9) once two
// are in place.
int half_restore_role(const std::string& data) {
  int swaps = 0;
  utils::detail::set_replacement_hook_for_tests([&](std::string_view step, const fs::path&) {
    if (step == "swap" && ++swaps == 3) ::kill(::getpid(), SIGKILL);
  });
  utils::StagedFiles files(fs::path(data) / utils::REPLACEMENT_JOURNAL_NAME);
  for (const auto& [store, bytes] : kStores) files.stage_bytes("memory", fs::path(data) / store, bytes, utils::StagedFiles::Lock::kStore);
  files.commit({"memory"});
  return 3;
}
const bool kHalfRestoreRole = register_child_role("half-restore", half_restore_role);

TEST(InterruptedRestoreE2e, TheNextRoleToStartPutsEveryFileBackFirstAndSaysSo) {
  TempDir dir;
  const fs::path root = dir / "root";
  const fs::path data = root / "Data";
  const std::string old = R"({"from": "before"})";
  for (const auto& [store, bytes] : kStores) write_file(data / store, old);
  const pid_t pid = spawn_child_role("half-restore", data.string());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_NE(read_file(data / "mood_state.json"), old) << "the first store went in";

  Program p({"--bot"}, role_environment(root, "", free_port(), {{"BILI_AUTO_START", "1"}}), dir.path());
  const auto ended = p.wait(60s);
  ASSERT_TRUE(ended) << p.out() << p.err();
  EXPECT_EQ(*ended, 1) << p.err();
  const std::string said = "上次的备份恢复在完成前被中断，涉及的 3 个文件已全部还原为恢复前的内容";
  EXPECT_NE(p.err().find(said), std::string::npos) << p.err();
  EXPECT_NE(read_file(data / "web_bot_runtime.log").find(said), std::string::npos);
  for (const auto& [store, bytes] : kStores) EXPECT_EQ(read_file(data / store), old) << store;
  for (const auto& [name, bytes] : file_tree(data)) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
    EXPECT_NE(name, utils::REPLACEMENT_JOURNAL_NAME);
  }
}

}  // namespace
}  // namespace mirawen::test::interrupted_restore_e2e

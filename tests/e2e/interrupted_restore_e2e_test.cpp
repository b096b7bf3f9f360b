// A restore that a killed process cut short, met by the next role that starts: every role (the
// panel, the agent's unattended run, the monitor, standby, the console in both forms and the
// launcher) first puts every file back as it was, says so once on standard error and in the
// panel's log, and leaves no copy behind. A journal that names a file outside the data folder is
// left alone, the file with it, and said once however often the start meets it.

#include "e2e/program.hpp"
#include "support/child_role.hpp"
#include "support/temp_dir.hpp"
#include "utils/staged_files.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

namespace mirawen::test::interrupted_restore_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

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
  utils::StagedFiles files(fs::path(data) / utils::REPLACEMENT_JOURNAL_NAME, {fs::path(data).parent_path()});
  for (const auto& [store, bytes] : kStores) files.stage_bytes("memory", fs::path(data) / store, bytes, utils::StagedFiles::Lock::kStore);
  files.commit({"memory"});
  return 3;
}
const bool kHalfRestoreRole = register_child_role("half-restore", half_restore_role);

// A panel of this program as the launcher sees one: it answers the health check, and nothing else.
class AnsweringPanel {
 public:
  explicit AnsweringPanel(int port) {
    server_.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Json{{"ok", true}, {"service", utils::WEB_SERVICE_ID}}.dump(), "application/json");
    });
    thread_ = std::thread([this, port] { server_.listen("127.0.0.1", port); });
    wait_until([&] { return utils::is_our_panel(port); }, 10s);
  }
  ~AnsweringPanel() {
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
};

TEST(InterruptedRestoreE2e, EveryRoleStartedFirstPutsEveryFileBackBeforeItReadsAStore) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
    bool ends;  // by itself (for want of a login, of input or of a desktop); the others are stopped
  } rows[] = {
      {"the panel", {"--serve"}, {}, false},
      {"the agent's unattended run", {"--bot"}, {{"BILI_AUTO_START", "1"}}, true},
      {"the monitor", {"--monitor"}, {}, false},
      {"standby", {"--standby"}, {}, false},
      {"the console as the panel's child", {"--bot"}, {}, true},
      {"the console", {"--console"}, {}, true},
      {"the launcher, which finds its panel running", {}, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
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

    // The launcher opens its panel with this opener, which only records it.
    fs::create_directories(dir / "bin");
    write_file(dir / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + (dir / "opened.txt").string() + "'\n");
    ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    EnvChanges env = row.env;
    env.emplace_back("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    const int port = row.args.empty() ? free_launcher_port() : free_port();
    std::optional<AnsweringPanel> running;
    if (row.args.empty()) running.emplace(port);

    Program p(row.args, role_environment(root, "", port, env), dir.path());
    const std::string said = "上次的备份恢复在完成前被中断，涉及的 3 个文件已全部还原为恢复前的内容";
    const fs::path panel_log = data / "web_bot_runtime.log";
    if (!row.ends) {
      // The panel's log is told after standard error: a role that says it there has settled.
      EXPECT_TRUE(wait_until([&] { return fs::exists(panel_log) && read_file(panel_log).find(said) != std::string::npos; }, 60s))
          << p.out() << p.err();
      p.signal(SIGTERM);
    }
    EXPECT_TRUE(p.wait(60s)) << p.out() << p.err();
    EXPECT_EQ(occurrences(p.err(), said), 1u) << p.err();
    EXPECT_EQ(occurrences(read_file(panel_log), said), 1u);
    for (const auto& [store, bytes] : kStores) {
      EXPECT_EQ(read_file(data / store), old) << store;
      for (const auto& [name, content] : file_tree(data)) {
        EXPECT_FALSE(name.starts_with("." + std::string(store) + ".tmp-")) << name;
        EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
      }
    }
    EXPECT_FALSE(fs::exists(data / utils::REPLACEMENT_JOURNAL_NAME));
  }
}

// A journal that would put a file outside the data folder in place of another (as a damaged or
// carried-over one might): the panel's start, which reaches the settle several times, leaves both
// files and the journal as they are and says why once.
TEST(InterruptedRestoreE2e, AJournalNamingAFileOutsideTheDataFolderLeavesItAndIsToldOnce) {
  TempDir dir;
  const fs::path root = dir / "root", data = root / "Data", outside = dir / "outside";
  const fs::path victim = outside / "victim.txt", kept = outside / ".victim.txt.tmp-999999999-0123456789ab";
  write_file(victim, "mine");
  write_file(kept, "planted");
  const fs::path journal = data / utils::REPLACEMENT_JOURNAL_NAME;
  const Json files = Json::array({{{"group", "memory"},
                                   {"target", victim.string()},
                                   {"staged", ""},
                                   {"aside", kept.string()},
                                   {"existed", true},
                                   {"store_lock", false}}});
  write_file(journal, Json{{"version", 1}, {"pid", 0}, {"state", "swapping"}, {"roots", {root.string()}}, {"files", files}, {"folders", Json::array()}}
                          .dump(2));
  const std::string journal_text = read_file(journal);

  const int port = free_port();
  Program p({"--serve"}, role_environment(root, "", port), dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port); }, 30s)) << p.out() << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0) << p.err();

  const std::string said = "恢复记录 " + journal.string() + " 无法采用（" + victim.string() + " 不在恢复所涉及的文件夹内），其中列出的文件均未改动";
  EXPECT_EQ(occurrences(p.err(), said), 1u) << p.err();
  EXPECT_EQ(occurrences(read_file(data / "web_bot_runtime.log"), said), 1u);
  EXPECT_EQ(read_file(victim), "mine");
  EXPECT_EQ(read_file(kept), "planted");
  EXPECT_EQ(read_file(journal), journal_text);
}

}  // namespace
}  // namespace mirawen::test::interrupted_restore_e2e

// The console entry through a scripted console and a stand-in agent: the disclaimer, the unattended
// run with its hand-off line, the bot lock around it, and the tray's exit in a child process.

#include "cli/console_entry.hpp"

#include "brain/brain_loop.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/child_role.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "utils/lock.hpp"
#include "utils/system_tray.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;

// What the stand-in agent does in its run.
struct Behaviour {
  bool take_lock = true;
  std::optional<std::string> result;
  std::string failure;        // thrown when not empty
  bool interrupted = false;   // the user pressed Ctrl+C
};

struct Seen {
  bool ran = false;
  bool lock_taken = false;
  bool smart = false;
};
Seen g_seen;

awaitable<std::optional<std::string>> stand_in(Behaviour b) {
  g_seen.ran = true;
  {
    std::shared_lock lock(core::config_mutex());
    g_seen.smart = core::config()["system"]["smart_token_mode"].get<bool>();
  }
  if (b.take_lock) {
    g_seen.lock_taken = utils::_acquire_bot_lock();
    if (!g_seen.lock_taken) co_return std::nullopt;  // as the agent refuses a held lock
  }
  if (b.interrupted) throw cli::Interrupted();
  if (!b.failure.empty()) throw std::runtime_error(b.failure);
  co_return b.result;
}

class ConsoleEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = {};
    std::error_code ec;
    fs::remove(core::BOT_LOCK_FILE(), ec);
  }
  void TearDown() override {
    cli::set_brain_run({});
    // A lock left by a killed holder would stand in the way of the tests after this one.
    std::error_code ec;
    fs::remove(core::BOT_LOCK_FILE(), ec);
  }

  static void use(Behaviour b) {
    cli::set_brain_run([b] { return stand_in(b); });
  }

  ScopedEnv tray_off{"BILI_TRAY_DISABLED", "1"};
  // An unattended run starts only with a model service to ask.
  ScopedEnv key{"BILI_AI_API_KEY", "sk-entry"};
  ScopedEnv base{"BILI_AI_BASE_URL", "http://127.0.0.1:9/v1"};
  ScopedEnv model{"BILI_AI_MODEL_BRAIN", "brain-model"};
};

TEST_F(ConsoleEntry, TheDisclaimerTakesTheTrimmedPhraseOnly) {
  ScopedEnv skip("BILI_DISCLAIMER_SKIP", std::nullopt);
  ScopedEnv manual("BILI_AUTO_START", std::nullopt);
  struct Row {
    const char* name;
    std::vector<std::string> script;
    bool through_run_cli;
    int status;
    std::string last_line;
  } rows[] = {
      {"blanks around the phrase", {"  我同意  ", "0"}, false, 0, ""},
      {"a trailing full stop", {"我同意。"}, false, 1, "✗ 输入不匹配，程序退出。"},
      {"end of input under run_cli", {}, true, 0, "[INFO] 输入流已关闭，程序已退出。"},
      {"Ctrl+C under run_cli", {std::string(ScriptedConsole::kInterrupt)}, true, 0, "[INFO] 已取消，程序已退出。"},
  };
  for (const Row& row : rows) {
    ScriptedConsole console(row.script);
    int status = row.through_run_cli ? cli::run_cli() : cli::main();
    EXPECT_EQ(status, row.status) << row.name;
    auto lines = console.lines();
    if (row.last_line.empty()) {
      EXPECT_NE(console.output().find("✓ 已确认，欢迎使用...\n\n"), std::string::npos) << row.name << console.output();
    } else {
      ASSERT_GE(lines.size(), 2u) << row.name;
      EXPECT_EQ(lines.back(), row.last_line) << row.name << console.output();
    }
    // The empty line ends the prompt's line, as on a terminal.
    if (row.through_run_cli) EXPECT_EQ(lines[lines.size() - 2], "请输入 '我同意' 以继续:") << row.name;
  }
  ScopedEnv skipped("BILI_DISCLAIMER_SKIP", "1");
  ScriptedConsole console({"0"});
  EXPECT_EQ(cli::main(), 0);
  EXPECT_EQ(console.lines().front(), "⚠ Web面板模式：已跳过免责声明确认");
  EXPECT_EQ(console.reads(), 1);  // the main menu's choice only
  EXPECT_EQ(console.lines().back(), "👋 再见！");
}

// A switch set to an "off" word is off: the console shows its menu and the agent never runs.
TEST_F(ConsoleEntry, AnAutoStartSwitchSetToOffShowsTheMenuInstead) {
  for (const char* off : {"0", "false", "NO", " off "}) {
    SCOPED_TRACE(off);
    SetUp();
    ScopedEnv skip("BILI_DISCLAIMER_SKIP", "1");
    ScopedEnv start("BILI_AUTO_START", off);
    use({true, "stop", "", false});
    ScriptedConsole console({"0"});
    EXPECT_EQ(cli::main(), 0);
    EXPECT_FALSE(g_seen.ran);
    EXPECT_EQ(console.output().find("[AUTO-START]"), std::string::npos) << console.output();
    EXPECT_EQ(console.lines().back(), "👋 再见！");
  }
  // The disclaimer switch reads the same way: "0" does not skip the typed agreement.
  ScopedEnv skip_off("BILI_DISCLAIMER_SKIP", "0");
  ScopedEnv manual("BILI_AUTO_START", std::nullopt);
  ScriptedConsole console({"我同意", "0"});
  EXPECT_EQ(cli::main(), 0);
  EXPECT_NE(console.output().find("✓ 已确认，欢迎使用..."), std::string::npos) << console.output();
}

TEST_F(ConsoleEntry, TheUnattendedRunHandsOverOnlyForMonitorAndOnlyAfterTheLockIsFree) {
  ScopedEnv skip("BILI_DISCLAIMER_SKIP", "1");
  struct Row {
    const char* name;
    std::string auto_start;
    std::optional<std::string> mode;
    bool saved_smart;
    Behaviour behaviour;
    bool smart;
    std::string error_line;  // on standard output
    bool handoff;
    int status = 0;
    std::string failure_line = "";  // on standard error
  } rows[] = {
      {"monitor, smart by the mode in any case", "1", " SMART ", false, {true, "monitor", "", false}, true, "", true},
      {"stop, started by the word on", " On ", "current", true, {true, "stop", "", false}, false, "", false},
      {"empty result", "1", std::nullopt, false, {true, "", "", false}, false, "", false},
      // A run that could not do its job ends the process with 1.
      {"nothing (refused)", "1", "smart", false, {true, std::nullopt, "", false}, true, "", false, 1},
      {"session failed", "1", std::nullopt, false, {true, std::string(brain::SESSION_FAILED_ACTION), "", false}, false, "",
       false, 1},
      {"failure", "1", std::nullopt, false, {true, "monitor", "模型不可用", false}, false, "", false, 1,
       "[ERROR] 机器人运行异常: 模型不可用"},
      // Ctrl+C is a stop asked for: no warning, no hand-off.
      {"interrupt", "1", std::nullopt, false, {true, "monitor", "", true}, false, "", false},
      {"unknown mode: the saved setting", "yes", "fast", true, {true, "monitor", "", false}, true, "", true},
  };
  for (const Row& row : rows) {
    SetUp();
    ScopedEnv start("BILI_AUTO_START", row.auto_start);
    ScopedEnv mode("BILI_AUTO_START_MODE", row.mode);
    cli::config()["system"]["smart_token_mode"] = row.saved_smart;
    use(row.behaviour);
    ScriptedConsole console({"unexpected input"}, /*terminal=*/true);
    int handoffs = 0;
    bool lock_file_at_handoff = false;
    console.on_write([&](std::string_view bytes) {
      if (bytes.find(cli::HANDOFF_MONITOR_LINE) != std::string_view::npos) {
        ++handoffs;
        lock_file_at_handoff = lock_file_at_handoff || fs::exists(core::BOT_LOCK_FILE());
      }
    });

    testing::internal::CaptureStderr();
    EXPECT_EQ(cli::main(), row.status) << row.name;
    const std::string err = testing::internal::GetCapturedStderr();
    if (row.failure_line.empty()) {
      EXPECT_EQ(err, "") << row.name;
    } else {
      EXPECT_EQ(err, row.failure_line + "\n") << row.name;
      EXPECT_EQ(console.output().find(row.failure_line), std::string::npos) << row.name << console.output();
    }
    EXPECT_TRUE(g_seen.ran && g_seen.lock_taken) << row.name;
    EXPECT_EQ(g_seen.smart, row.smart) << row.name;
    EXPECT_EQ(console.reads(), 0) << row.name;
    EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE())) << row.name;
    auto lines = console.lines();
    EXPECT_EQ(lines.at(1), row.smart ? "\033[32m[AUTO-START] 以智能省token模式启动机器人...\033[0m"
                                     : "\033[32m[AUTO-START] 以当前模式启动机器人...\033[0m")
        << row.name;
    if (row.behaviour.interrupted) EXPECT_EQ(console.output().find("被用户中断"), std::string::npos) << console.output();
    if (!row.error_line.empty()) {
      EXPECT_NE(console.output().find(row.error_line), std::string::npos) << row.name << console.output();
    }
    if (row.handoff) {
      EXPECT_EQ(lines.back(), cli::HANDOFF_MONITOR_LINE) << row.name;
      EXPECT_EQ(handoffs, 1) << row.name;
      EXPECT_FALSE(lock_file_at_handoff) << row.name;
    } else {
      EXPECT_EQ(console.output().find("HANDOFF"), std::string::npos) << row.name << console.output();
    }
  }
}

// Holds the bot lock until it is killed.
int hold_lock(const std::string&) {
  if (!utils::_acquire_bot_lock()) return 1;
  while (true) ::pause();
}
const bool kHoldLock = register_child_role("cli-hold-lock", hold_lock);

// Another process holding the bot lock; `held` says whether it took the lock within five seconds.
struct LockHolder {
  pid_t pid = spawn_child_role("cli-hold-lock", "");
  bool held = false;
  // Held once the lock is taken and its owner record written (the record follows the lock).
  LockHolder() {
    for (int i = 0; i < 500 && pid > 0 && !held; ++i) {
      held = utils::bot_lock_status().locked && fs::exists(core::DATA_DIR() / "bot.lock-owner");
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  ~LockHolder() { stop(); }
};

TEST_F(ConsoleEntry, AnotherProcesssLockStaysAndNothingIsHandedOver) {
  LockHolder holder;
  ASSERT_TRUE(holder.held) << "the other process did not take the lock";
  ScopedEnv skip("BILI_DISCLAIMER_SKIP", "1");
  ScopedEnv start("BILI_AUTO_START", "1");
  use({true, "monitor", "", false});
  ScriptedConsole console;

  EXPECT_EQ(cli::main(), 1) << "a run refused for the lock could not do its job";
  auto owner = utils::bot_lock_status().pid;
  const pid_t holder_pid = holder.pid;
  holder.stop();
  EXPECT_FALSE(g_seen.lock_taken);
  EXPECT_EQ(owner.value_or(0), holder_pid);
  EXPECT_EQ(console.output().find("HANDOFF"), std::string::npos) << console.output();
}

// Everything below `root`: each entry's modification time and, for a file, its content.
std::string snapshot(const fs::path& root) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out += e.path().string() + " " + std::to_string(e.last_write_time().time_since_epoch().count());
    out += e.is_regular_file() ? " " + read_file(e.path()) + "\n" : "\n";
  }
  return out;
}

TEST_F(ConsoleEntry, TheRealAgentRefusedForTheLockWritesNothing) {
  (void)core::config();  // the console's own start has laid the folder out
  LockHolder holder;
  ASSERT_TRUE(holder.held) << "the other process did not take the lock";
  const std::string before = snapshot(core::USER_DATA_DIR());
  std::string action;
  {
    ScriptedConsole console;
    action = cli::run_brain(false);
  }
  const std::string after = snapshot(core::USER_DATA_DIR());
  holder.stop();
  EXPECT_EQ(action, brain::SESSION_FAILED_ACTION);
  EXPECT_EQ(after, before);
}

// The tray's thread chooses "退出" once the agent runs.
std::mutex g_click_mutex;
std::condition_variable g_click_cv;
bool g_click = false;

class ClickingTray : public utils::TrayFacility {
 public:
  void run(const utils::TrayIconSpec& icon, const std::function<void()>& on_shown) override {
    on_shown();
    {
      std::unique_lock lock(g_click_mutex);
      g_click_cv.wait(lock, [] { return g_click; });
    }
    for (const auto& item : icon.menu) {
      if (item.label == "退出") item.action();
    }
  }
  void quit() override {}
  void notify(const std::string&, const std::string&) override {}
};

awaitable<std::optional<std::string>> run_until_tray_exit() {
  if (!utils::_acquire_bot_lock()) co_return std::nullopt;
  const char* parent_tray = std::getenv("BILI_PARENT_TRAY");
  std::printf("BILI_PARENT_TRAY=%s\n", parent_tray ? parent_tray : "<unset>");
  std::fflush(stdout);
  {
    std::lock_guard lock(g_click_mutex);
    g_click = true;
  }
  g_click_cv.notify_all();
  boost::asio::steady_timer long_run(co_await boost::asio::this_coro::executor, std::chrono::seconds(60));
  co_await long_run.async_wait(boost::asio::use_awaitable);
  co_return "monitor";
}

// The --bot entry with the tray on; its output goes to the file `out`.
int bot_with_tray(const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::setenv("BILI_AUTO_START", "1", 1);
  ::setenv("BILI_DISCLAIMER_SKIP", "1", 1);
  ::unsetenv("BILI_TRAY_DISABLED");
  cli::set_tray_facility_factory([] { return std::make_unique<ClickingTray>(); });
  cli::set_brain_run(run_until_tray_exit);
  cli::run_bot();
  return 3;  // the exit action should have ended the process first
}
const bool kBotWithTray = register_child_role("cli-bot-with-tray", bot_with_tray);

TEST_F(ConsoleEntry, TheTraysExitMidRunEndsTheProcessWithZeroAndFreesTheLock) {
  TempDir dir;
  pid_t child = spawn_child_role("cli-bot-with-tray", (dir / "out.txt").string());
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE()));
  std::string out = read_file(dir / "out.txt");
  EXPECT_NE(out.find("[OK] 系统托盘图标已启动（右键可打开网页或退出）"), std::string::npos) << out;
  EXPECT_NE(out.find("[AUTO-START] 以当前模式启动机器人..."), std::string::npos) << out;
  EXPECT_NE(out.find("BILI_PARENT_TRAY=1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HANDOFF"), std::string::npos) << out;
}

}  // namespace
}  // namespace mirawen::test

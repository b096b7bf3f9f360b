#include "utils/lock.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/child_role.hpp"
#include "support/read_only_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"
#include "utils/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace mirawen::utils {
namespace {

using ::testing::HasSubstr;

const std::filesystem::path& lock_file() { return core::BOT_LOCK_FILE(); }

std::string lock_text() { return std::filesystem::exists(lock_file()) ? test::read_file(lock_file()) : "<none>"; }

// The holder role: takes the lock, reports the outcome on the inherited descriptor named in its
// argument ("<fd> hold" or "<fd> exit"), then waits to be killed or exits normally.
int hold_lock(const std::string& arg) {
  int fd = std::stoi(arg);
  char answer = _acquire_bot_lock() ? '1' : '0';
  if (::write(fd, &answer, 1) != 1) return 2;
  ::close(fd);
  if (arg.ends_with("exit")) return 0;
  for (;;) ::pause();
}
const bool kHolderRole = test::register_child_role("bot-lock-holder", hold_lock);

// A second process of this same program holding the lock.
struct Holder {
  pid_t pid = -1;
  bool acquired = false;

  // `role_flags` stand on the holder's command line, as a role flag stands on a role's.
  explicit Holder(bool exit_after_acquiring = false, const std::vector<std::string>& role_flags = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid = test::spawn_child_role("bot-lock-holder",
                                 std::to_string(fds[1]) + (exit_after_acquiring ? " exit" : " hold"), role_flags);
    ::close(fds[1]);
    char answer = '0';
    acquired = pid > 0 && ::read(fds[0], &answer, 1) == 1 && answer == '1';
    ::close(fds[0]);
  }
  void kill_without_reaping() const { ::kill(pid, SIGKILL); }
  void reap() {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Holder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }
};

// A listing of everything below `root`: each entry's kind, modification time and, for files, content.
std::string snapshot(const std::filesystem::path& root) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out += e.path().string() + " " + std::to_string(e.last_write_time().time_since_epoch().count());
    out += e.is_regular_file() ? " " + test::read_file(e.path()) + "\n" : " folder\n";
  }
  return out + std::to_string(std::filesystem::last_write_time(root).time_since_epoch().count());
}

std::string mode_of(const std::filesystem::path& p) {
  auto perms = std::filesystem::status(p).permissions();
  return (perms & std::filesystem::perms::group_all) == std::filesystem::perms::none &&
                 (perms & std::filesystem::perms::others_all) == std::filesystem::perms::none
             ? "private"
             : "open";
}

TEST(BotLock, TheFirstLockOfANewFolderMakesItsFoldersPrivate) {
  test::remove_test_tree(core::USER_DATA_DIR());
  ASSERT_TRUE(try_acquire_bot_lock());
  EXPECT_EQ(mode_of(core::USER_DATA_DIR()), "private");
  EXPECT_EQ(mode_of(lock_file().parent_path()), "private");
  _release_bot_lock();
}

// How many times `part` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(BotLock, ARefusedStarterLeavesTheFolderAsItFoundItAndSaysWhoHoldsTheLock) {
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    LockHolder holder;
    const char* words;  // who holds it; "#" stands for its id
    const char* advice;  // what a refused piece of work is told to do first
  };
  const Row rows[] = {
      {"agent", {}, LockHolder::kAgent, "检测到另一个机器人实例正在运行（PID: #）", "，请先停止它再"},
      {"console agent", {"--console"}, LockHolder::kAgent, "检测到另一个机器人实例正在运行（PID: #）", "，请先停止它再"},
      {"monitor", {"--monitor"}, LockHolder::kMonitor, "检测到实时监听正在运行（PID: #）", "，请先停止它再"},
      {"standby", {"--standby"}, LockHolder::kStandby, "检测到待机模式正在运行（PID: #）", "，请先停止它再"},
      {"panel at work of its own", {"--serve"}, LockHolder::kPanel, "网页面板正在恢复备份、恢复出厂设置或执行排队任务（PID: #）",
       "，请在它完成后再"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Holder other(false, row.flags);
    ASSERT_TRUE(other.acquired);
    const std::string before = snapshot(core::USER_DATA_DIR());
    const std::string words = replace_all(row.words, "#", std::to_string(other.pid));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(try_acquire_bot_lock());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the caller words a quiet refusal";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A role says it once, in Chinese, on standard error, and nothing on standard output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(_acquire_bot_lock(LockHolder::kMonitor));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(count_of(err, "[LOCK] "), 1u) << err;
    EXPECT_THAT(err, HasSubstr("[LOCK] " + words + "，实时监听无法启动")) << err;
    EXPECT_FALSE(bot_lock_held());
    // Work held under the lock is refused in the same words, with what to do before it.
    {
      const ScopedBotLock work(LockHolder::kAgentWork);
      EXPECT_FALSE(work.held());
      EXPECT_EQ(work.refusal("整理知识库"), words + row.advice + "整理知识库");
    }
    EXPECT_EQ(snapshot(core::USER_DATA_DIR()), before);

    auto owner = bot_lock_owner();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, other.pid);
    EXPECT_EQ(owner->holder, row.holder);
    EXPECT_EQ(lock_holder_words(*owner), words);
  }
  EXPECT_FALSE(bot_lock_owner()) << "the last holder is gone";
}

// This process knows what it holds the lock for, whatever its command line says.
TEST(BotLock, ThisProcessIsNamedForWhatItTookTheLockFor) {
  for (LockHolder role : {LockHolder::kRestore, LockHolder::kReset, LockHolder::kAgentWork, LockHolder::kAgent, LockHolder::kMonitor}) {
    ASSERT_TRUE(try_acquire_bot_lock(role));
    auto owner = bot_lock_owner();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, ::getpid());
    EXPECT_EQ(owner->holder, role);
    _release_bot_lock();
  }
  {
    ScopedBotLock work(LockHolder::kAgent);
    ASSERT_TRUE(work.held());
    ScopedBotLock second(LockHolder::kAgent);
    EXPECT_FALSE(second.held()) << "not re-entrant";
    EXPECT_EQ(second.refusal("启动"), "检测到另一个机器人实例正在运行（PID: " + std::to_string(::getpid()) + "），请先停止它再启动");
  }
  EXPECT_FALSE(bot_lock_held()) << "the work gave it back";
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

// Work whose lock file cannot be made is told why, and no holder is named.
TEST(BotLock, WorkThatCannotMakeTheLockFileIsToldWhy) {
  std::filesystem::create_directories(lock_file().parent_path());
  {
    test::ReadOnlyDir frozen(lock_file().parent_path());
    const ScopedBotLock work(LockHolder::kAgentWork);
    EXPECT_FALSE(work.held());
    EXPECT_EQ(work.refusal("整理知识库"), "无法创建单实例锁文件（Permission denied）");
  }
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

TEST(BotLock, AcquireWritesOurIdAndReleaseRemovesIt) {
  EXPECT_FALSE(bot_lock_status().locked);
  ASSERT_TRUE(_acquire_bot_lock());
  EXPECT_TRUE(bot_lock_held());
  EXPECT_EQ(lock_text(), std::to_string(::getpid()));
  BotLockStatus s = bot_lock_status();
  EXPECT_TRUE(s.locked);
  EXPECT_FALSE(s.stale);
  EXPECT_EQ(s.pid, ::getpid());

  // Not re-entrant: the running owner is this very process.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(_acquire_bot_lock());
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[LOCK] 检测到另一个机器人实例正在运行（PID: " + std::to_string(::getpid()) + "），机器人无法启动"));

  _release_bot_lock();
  EXPECT_FALSE(bot_lock_held());
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
  _release_bot_lock();
}

TEST(BotLock, AnotherProcessHoldingTheLockWins) {
  Holder other;
  ASSERT_TRUE(other.acquired);
  EXPECT_EQ(lock_text(), std::to_string(other.pid));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(_acquire_bot_lock());
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[LOCK] 检测到另一个机器人实例正在运行（PID: " + std::to_string(other.pid) + "），机器人无法启动"));
  BotLockStatus s = bot_lock_status(true);
  EXPECT_TRUE(s.locked);
  EXPECT_EQ(s.pid, other.pid);

  // Releasing in a process that never acquired leaves the owner's file alone.
  _release_bot_lock();
  EXPECT_EQ(lock_text(), std::to_string(other.pid));
}

TEST(BotLock, StartersRacingForTheLockLeaveExactlyOneOwner) {
  constexpr int kStarters = 6;
  for (int round = 0; round < 8; ++round) {
    // Every round after the first races over the stale lock the killed owner of the last round left.
    std::vector<pid_t> pids;
    std::vector<int> answers;
    for (int i = 0; i < kStarters; ++i) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
      pids.push_back(test::spawn_child_role("bot-lock-holder", std::to_string(fds[1]) + " hold"));
      ::close(fds[1]);
      answers.push_back(fds[0]);
    }
    int owners = 0;
    for (int fd : answers) {
      char answer = '0';
      if (::read(fd, &answer, 1) == 1 && answer == '1') ++owners;
      ::close(fd);
    }
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(owners, 1) << "round " << round;
  }
  for (const auto& e : std::filesystem::directory_iterator(lock_file().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find("bot.lock."), std::string::npos) << e.path();
  }
}

TEST(BotLock, AKilledOwnerLeavesAStaleLockThatIsCleared) {
  Holder other;
  ASSERT_TRUE(other.acquired);
  other.kill_without_reaping();
  // Even before it is reaped (a zombie still answers the null signal) the owner is gone.
  for (int i = 0; i < 500 && bot_lock_status().locked; ++i) ::usleep(10000);
  EXPECT_TRUE(bot_lock_status().stale);
  other.reap();

  EXPECT_EQ(bot_lock_status(false).stale, true);
  EXPECT_TRUE(std::filesystem::exists(lock_file()));  // no cleaning without the flag

  testing::internal::CaptureStdout();
  ASSERT_TRUE(_acquire_bot_lock());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[LOCK] Clearing stale lock file (PID: "));
  EXPECT_EQ(lock_text(), std::to_string(::getpid()));
  _release_bot_lock();
}

TEST(BotLock, ANormalExitReleasesTheLock) {
  Holder other(/*exit_after_acquiring=*/true);
  ASSERT_TRUE(other.acquired);
  other.reap();
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

TEST(BotLock, AReusedIdOfAnotherProgramDoesNotBlock) {
  pid_t sleeper = -1;
  char name[] = "sleep", seconds[] = "60";
  char* argv[] = {name, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
  // Wait until the child runs the other program.
  std::string cmdline;
  for (int i = 0; i < 500 && cmdline.rfind("sleep", 0) != 0; ++i) {
    ::usleep(10000);
    cmdline = test::read_file("/proc/" + std::to_string(sleeper) + "/cmdline");
  }
  test::write_file(lock_file(), std::to_string(sleeper));

  BotLockStatus s = bot_lock_status();
  EXPECT_FALSE(s.locked);
  EXPECT_TRUE(s.stale);
  EXPECT_EQ(s.pid, sleeper);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(_acquire_bot_lock());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Clearing stale lock file (PID: " + std::to_string(sleeper)));
  _release_bot_lock();
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// Ids come back, also to this program: the process that has the lock's id now, but started after
// the one that took the lock (its record names that one's start), does not hold it, and it is never
// signalled for the lock.
TEST(BotLock, AReusedIdOfThisProgramDoesNotBlock) {
  Holder other;
  ASSERT_TRUE(other.acquired);
  const std::filesystem::path record = lock_file().string() + "-owner";
  std::string text = test::read_file(record);
  const std::string start = "\"start_ticks\": \"";
  const std::size_t at = text.find(start);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at + start.size(), text.find('"', at + start.size()) - at - start.size(), "1");
  test::write_file(record, text);

  BotLockStatus s = bot_lock_status();
  EXPECT_FALSE(s.locked);
  EXPECT_TRUE(s.stale);
  EXPECT_EQ(bot_lock_owner(), std::nullopt);
  testing::internal::CaptureStdout();
  clear_stale_bot_lock();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[LOCK] Clearing stale lock file (PID: " + std::to_string(other.pid) + ")"));
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(::waitpid(other.pid, nullptr, WNOHANG), 0) << "the process with the id runs on";
}

// Clearing leaves a lock whose owner runs as it is.
TEST(BotLock, ClearingStaleLocksKeepsAHeldOne) {
  Holder other;
  ASSERT_TRUE(other.acquired);
  testing::internal::CaptureStdout();
  clear_stale_bot_lock();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lock_text(), std::to_string(other.pid));
  EXPECT_TRUE(bot_lock_status().locked);
}

TEST(BotLock, UnreadableContentIsStale) {
  struct Row {
    const char* name;
    std::string content;
  };
  const Row rows[] = {{"empty", ""}, {"words", "abc"}, {"zero", "0"}, {"negative", "-5"}, {"huge", "99999999999999"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::write_file(lock_file(), r.content);
    BotLockStatus s = bot_lock_status();
    EXPECT_FALSE(s.locked);
    EXPECT_TRUE(s.stale);
    if (std::string(r.name) != "huge") EXPECT_EQ(s.pid, std::nullopt);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(_acquire_bot_lock());
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Clearing stale lock file"));
    _release_bot_lock();
  }
}

TEST(BotLock, ReleaseLeavesAFileThatNamesAnotherProcess) {
  ASSERT_TRUE(_acquire_bot_lock());
  test::write_file(lock_file(), "12345");
  _release_bot_lock();
  EXPECT_EQ(lock_text(), "12345");
}

}  // namespace
}  // namespace mirawen::utils

// The long-running child handle: output lines with standard error merged, input, its own session,
// signals to the whole process group, and reaping also when the handle is dropped.

#include "utils/process.hpp"

#include "support/child_role.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace mirawen::utils {
namespace {

// Whether a process id still names a process (a zombie that waits for its parent included).
bool pid_exists(long long pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool soon(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ChildProcess, ReadsMergedOutputAsLinesInItsFolderAndEnvironment) {
  ChildOptions options{{{"MIRAWEN_CHILD_TEST", "42"}, {"HOME", std::nullopt}}, "/"};
  ChildProcess child({"sh", "-c",
                      "echo \"one $MIRAWEN_CHILD_TEST ${HOME:-none} $(pwd)\"; printf 'two\\r\\n' >&2; "
                      "printf 'bad \\377 byte\\n'; printf 'tail'; exit 7"},
                     options);
  std::vector<std::string> lines;
  for (std::string line; child.read_line(line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one 42 none /", "two", "bad \xEF\xBF\xBD byte", "tail"}));
  EXPECT_EQ(child.wait_for(10), 7);
  EXPECT_EQ(child.poll(), 7) << "the status stays known after the reaping";
}

TEST(ChildProcess, InputReachesTheChildWhichRunsInASessionOfItsOwn) {
  ChildProcess child({"sh", "-c", "read line; echo \"got $line\"; exec sleep 30"});
  EXPECT_EQ(::getsid(child.pid()), child.pid());
  ASSERT_TRUE(child.write_input("0\n"));
  std::string line;
  ASSERT_TRUE(child.read_line(line));
  EXPECT_EQ(line, "got 0");
  child.terminate();
  EXPECT_EQ(child.wait_for(10), -SIGTERM);
  std::string error;
  EXPECT_FALSE(child.write_input("0\n", &error)) << "the input of an ended child is closed";
  EXPECT_FALSE(error.empty());
}

TEST(ChildProcess, KillEndsTheWholeGroupAndReapsTheChild) {
  // Both ignore SIGTERM; the grandchild would keep running if only the child were killed.
  ChildProcess child({"sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait"});
  std::string line;
  ASSERT_TRUE(child.read_line(line));
  const long long grandchild = std::stoll(line);
  child.terminate();
  EXPECT_FALSE(child.wait_for(0.2));
  child.kill();
  EXPECT_EQ(child.poll(), -SIGKILL);
  EXPECT_FALSE(pid_exists(child.pid()));
  EXPECT_TRUE(soon([&] { return !process_runs(grandchild); })) << "grandchild " << grandchild;
  EXPECT_FALSE(child.read_line(line)) << "the output ends with the group";
}

TEST(ChildProcess, ADroppedHandleStillReapsItsChild) {
  long long pid = 0;
  {
    ChildProcess child({"sh", "-c", "sleep 0.2"});
    pid = child.pid();
  }
  EXPECT_TRUE(soon([&] { return !pid_exists(pid); })) << "child " << pid << " was left a zombie";
}

TEST(ChildProcess, CancelledReadingReturnsAtOnceAndAMissingProgramThrows) {
  ChildProcess child({"sh", "-c", "exec sleep 30"});
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    child.cancel_reading();
  });
  std::string line;
  EXPECT_FALSE(child.read_line(line));
  canceller.join();
  child.kill();

  try {
    ChildProcess missing({"/nonexistent/mirawen-child"});
    ADD_FAILURE() << "started a missing program";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/mirawen-child"), std::string::npos) << e.what();
  }
}

TEST(ProcessInfo, CommandLineAndStartTimeOfARunningProcess) {
  const auto before = std::chrono::system_clock::now();
  ChildProcess child({"sh", "-c", "sleep 30; :", "--monitor"});
  // Right after the start the kernel may not have set up the new program's arguments yet.
  std::optional<std::vector<std::string>> args;
  ASSERT_TRUE(soon([&] { return (args = process_command_line(child.pid())).has_value(); }));
  EXPECT_EQ(args->back(), "--monitor");
  auto started = process_start_time(child.pid());
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(started);
  // Between the times around its start, give or take what the kernel's boot time in whole seconds
  // and a wall clock set since the boot may be off by.
  EXPECT_GE(*started, before - std::chrono::seconds(5));
  EXPECT_LE(*started, after + std::chrono::seconds(5));
  EXPECT_TRUE(process_runs(child.pid()));
  child.kill();
  EXPECT_FALSE(process_runs(child.pid()));
  EXPECT_FALSE(process_command_line(child.pid()));
}

// Another process of this test program, idle until it is killed.
const bool kIdleRole = test::register_child_role("process-check-idle", [](const std::string&) -> int {
  for (;;) ::pause();
});

// A process the test starts itself and always kills and reaps.
struct Started {
  pid_t pid = -1;
  ~Started() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// `program` from PATH with the arguments `argv` (the first one its name as it sees it).
pid_t spawn_program(const char* program, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, program, nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

// The one check of whether a named process still runs, over what can name the wrong one: an id
// reused by a later start, another program, a copy of this program's name on another program, an
// ended process kept as a zombie, ids no process has.
TEST(ProcessInfo, TheNamedProcessRunsOnlyWhileEveryPartStillFitsIt) {
  const std::string own_name = std::filesystem::path(process_command_line(::getpid()).value().front()).filename();
  Started same, other, renamed, zombie, reaped;
  same.pid = test::spawn_child_role("process-check-idle", "");
  other.pid = spawn_program("sleep", {"sleep", "60"});
  renamed.pid = spawn_program("sleep", {own_name, "60"});
  zombie.pid = test::spawn_child_role("process-check-idle", "");
  reaped.pid = test::spawn_child_role("process-check-idle", "");
  for (pid_t pid : {same.pid, other.pid, renamed.pid, zombie.pid, reaped.pid}) ASSERT_GT(pid, 0);
  // Each runs its own program once its arguments are its own.
  ASSERT_TRUE(soon([&] { return process_command_line(other.pid) == std::vector<std::string>{"sleep", "60"}; }));
  ASSERT_TRUE(soon([&] { return process_command_line(renamed.pid) == std::vector<std::string>{own_name, "60"}; }));
  const std::string same_start = process_start_ticks(same.pid), zombie_start = process_start_ticks(zombie.pid),
                    reaped_start = process_start_ticks(reaped.pid);
  ::kill(zombie.pid, SIGKILL);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie.pid), &ended, WEXITED | WNOWAIT), 0) << "ended, not reaped";
  const long long reaped_pid = reaped.pid;
  reaped.end();

  struct Row {
    const char* name;
    long long pid;
    std::string start;
    Program program;
    bool may_run;  // Certainty::kMayRun
    bool proven;   // Certainty::kProven
  };
  const Row rows[] = {
      {"this process", ::getpid(), process_start_ticks(::getpid()), Program::kThis, true, true},
      {"another process of this program", same.pid, same_start, Program::kThis, true, true},
      {"the same named without its start", same.pid, "", Program::kThis, true, true},
      {"its id with another start: a later process that got the id", same.pid, "1", Program::kAny, false, false},
      {"another program where this one is meant", other.pid, process_start_ticks(other.pid), Program::kThis, false, false},
      {"another program where any is meant", other.pid, process_start_ticks(other.pid), Program::kAny, true, true},
      {"another program under this program's name", renamed.pid, process_start_ticks(renamed.pid), Program::kThis, true, false},
      {"an ended process its parent has not reaped", zombie.pid, zombie_start, Program::kAny, false, false},
      {"an ended and reaped process", reaped_pid, reaped_start, Program::kAny, false, false},
      {"id 0, the null signal's own group", 0, "", Program::kAny, false, false},
      {"a negative id, a group's", -static_cast<long long>(::getpgrp()), "", Program::kAny, false, false},
      {"an id beyond every process id", static_cast<long long>(INT_MAX) + 1, "", Program::kAny, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(process_runs(row.pid, row.start, row.program), row.may_run) << "may run";
    EXPECT_EQ(process_runs(row.pid, row.start, row.program, Certainty::kProven), row.proven) << "proven";
  }
}

// A process whose first thread has ended while another still runs is shown as a zombie; it runs
// until its last thread ends.
TEST(ProcessInfo, AProcessRunsUntilItsLastThreadEnds) {
  ChildProcess child({"python3", "-c",
                      "import ctypes, threading, time\n"
                      "threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
                      "ctypes.CDLL(None).pthread_exit(None)\n"});
  const auto stat = [&] {
    std::string line;
    std::getline(std::ifstream("/proc/" + std::to_string(child.pid()) + "/stat"), line);
    return line;
  };
  ASSERT_TRUE(soon([&] { return stat().find(") Z ") != std::string::npos; })) << stat();
  EXPECT_TRUE(process_runs(child.pid()));
  ::kill(child.pid(), SIGKILL);
  EXPECT_TRUE(soon([&] { return !process_runs(child.pid()); }));
}

}  // namespace
}  // namespace mirawen::utils

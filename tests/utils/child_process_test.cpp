// The long-running child handle: output lines with standard error merged, input, its own session,
// signals to the whole process group, and reaping also when the handle is dropped.

#include "utils/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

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
  EXPECT_TRUE(soon([&] { return !process_alive(grandchild); })) << "grandchild " << grandchild;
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
  EXPECT_TRUE(process_alive(child.pid()));
  child.kill();
  EXPECT_FALSE(process_alive(child.pid()));
  EXPECT_FALSE(process_command_line(child.pid()));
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
  EXPECT_TRUE(process_alive(child.pid()));
  ::kill(child.pid(), SIGKILL);
  EXPECT_TRUE(soon([&] { return !process_alive(child.pid()); }));
}

}  // namespace
}  // namespace mirawen::utils

/*
 * Runs short shell commands through run_process and checks what the result tells of them: the text
 * from each pipe, the exit code or the ending signal, the time limit, and a program that does not
 * exist. The tests share no state. The last one awaits the coroutine form on an io_context
 * instead.
 */
#include "utils/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace mirawen::utils {
namespace {

TEST(Process, CapturesBothPipesAndExitCode) {
  auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.ok());
}

TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Each stream is larger than a Linux pipe's default 64 KiB, and stderr starts only after all of
  // stdout is written. A parent that read stderr to its end first would leave the child blocked on
  // stdout.
  auto r = run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"},
                       {.timeout = std::chrono::seconds(20), .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Process, InputEnvironmentAndFolder) {
  ProcessOptions o;
  o.input = "hello";
  o.env = {{"MIRAWEN_PROC_TEST", "42"}, {"HOME", std::nullopt}};
  o.cwd = "/";
  // cat ends only at end of input, so the child's stdin must be closed after "hello". The shell
  // prints "none" when HOME is unset or empty.
  auto r = run_process({"sh", "-c", "cat; echo \" $MIRAWEN_PROC_TEST ${HOME:-none} $(pwd)\""}, o);
  EXPECT_EQ(r.out, "hello 42 none /\n");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  // The grandchild would keep the pipe open for a minute if only the child were killed.
  auto r = run_process({"sh", "-c", "sleep 60 & sleep 60"}, {.timeout = std::chrono::milliseconds(300), .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.ok());
}

TEST(Process, TimeLimitLeavesNoGrandchildRunning) {
  // The grandchild's output pipe is closed, so only the group kill can end it.
  auto r = run_process({"sh", "-c", "sleep 60 >/dev/null & echo $!; wait"},
                       {.timeout = std::chrono::milliseconds(300), .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
  EXPECT_TRUE(r.timed_out);
  const pid_t grandchild = std::atoi(r.out.c_str());
  // Also guards the kill below: pid 0 would send SIGKILL to the test's own process group. The pid
  // is readable only because output gathered before the time limit is kept.
  ASSERT_GT(grandchild, 0) << r.out;
  // The kill is sent before run_process returns; the kernel may take a moment to end the process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (process_runs(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool still_running = process_runs(grandchild);
  if (still_running) ::kill(grandchild, SIGKILL);  // leave no orphan behind
  EXPECT_FALSE(still_running) << "grandchild " << grandchild << " outlived the time limit";
}

TEST(Process, SignalIsReportedApartFromExitCode) {
  auto r = run_process({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.exit_code, -1);
}

TEST(Process, MissingProgramIsNotStarted) {
  auto r = run_process({"mirawen-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("mirawen-no-such-program"), std::string::npos);
  EXPECT_TRUE(find_program("mirawen-no-such-program").empty());
  EXPECT_FALSE(find_program("sh").empty());
}

TEST(Process, AsyncFormResumesOnTheCaller) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, async_run_process({"echo", "hi"}), boost::asio::use_future);
  // Drives the coroutine on this thread until it is done. Calling get() first would wait forever,
  // as no other thread runs the context.
  ctx.run();
  EXPECT_EQ(fut.get().out, "hi\n");
}

}  // namespace
}  // namespace mirawen::utils

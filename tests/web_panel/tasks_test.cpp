// The task table: a job's record from running to done or failed, the size limit, the expiry of
// finished tasks and the close that ends every job; coroutines run on a loop of their own and the
// stop that cancels them; the panel's worker threads.

#include "web_panel/tasks.hpp"

#include "utils/clock.hpp"
#include "web_panel/stand_in.hpp"
#include "web_panel/worker_threads.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace mirawen::web_panel {
namespace {

using ::testing::HasSubstr;
using test::eventually;

// Checks how background jobs are started, reported and ended. The fixture gives the table a clock
// that tests move by hand and a log collected under a mutex, since jobs run on threads of their
// own. A typical test holds a job on a promise, sets the clock, reads the record, then lets the
// job go and waits until its status changes. The tests without the fixture cover _run_coro, with
// and without a stop bound to the calling thread, and the set of worker threads that takes no more
// work once it is being joined.
struct TaskTableTest : ::testing::Test {
  // Atomic because tests and jobs both set it while the table reads it.
  std::atomic<double> clock{1000.0};
  std::mutex log_mutex;
  std::vector<std::string> logged;
  // Declared last and so destroyed first: its two callbacks use the clock, the mutex and the log
  // above.
  TaskTable table{[this](std::string_view m) {
                    std::lock_guard lock(log_mutex);
                    logged.emplace_back(m);
                  },
                  [this] { return clock.load(); }};

  // True for anything but "running", so an id the table has dropped, reported as "notfound",
  // counts as ended too.
  bool ended(const std::string& id) { return table.task(id)["status"] != "running"; }
};

TEST_F(TaskTableTest, ARunningTaskShowsItsProgressAndEndsWithItsFinalElapsedTime) {
  std::promise<void> release;
  // Shared so that the job can keep a copy of its own; a plain future can only be moved.
  auto released = release.get_future().share();
  std::string id = table._start_task("准备中...", [&, released](const std::string& task_id) {
    released.wait();
    table._update_task(task_id, {{"message", "[1/1] 完成"}});
    // Set before the finish, which stamps the record with the clock: 1004.25 - 1000 gives the
    // elapsed 4.25 expected below.
    clock = 1004.25;
    table._finish_task(task_id, {{"ok", 1}});
  });
  EXPECT_EQ(id.size(), 32u);
  // The job is still held by the promise, so nothing else moves the clock: 1002.5 - 1000 = 2.5.
  clock = 1002.5;
  Json running = table.task(id);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["message"], "准备中...");
  EXPECT_EQ(running["elapsed"], 2.5);
  EXPECT_FALSE(running.contains("finished_at"));

  release.set_value();
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  // Far past the end on purpose: an elapsed time still counted from the clock would now be 1000.
  clock = 2000;
  Json done = table.task(id);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["message"], "[1/1] 完成");
  EXPECT_EQ(done["result"], (Json{{"ok", 1}}));
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_EQ(done["finished_at"], 1004.25);
  EXPECT_EQ(done["elapsed"], 4.25) << "a finished task keeps its final time";
}

TEST_F(TaskTableTest, AJobThatThrowsFailsItsTaskAndIsLogged) {
  std::string id = table._start_task("x", [](const std::string&) { throw std::runtime_error("模型不可用"); });
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  Json failed = table.task(id);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["error"], "模型不可用");
  EXPECT_TRUE(failed["result"].is_null());
  std::lock_guard lock(log_mutex);
  // Read as soon as the status has changed, so this relies on the line being logged before the
  // task is marked as failed.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("后台任务异常: 模型不可用"));
}

TEST_F(TaskTableTest, TheOldestFinishedTasksMakeRoomAndFinishedTasksExpireAfterAnHour) {
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) {
    clock = 1000.0 + i;
    ids.push_back(table._start_task("job", [this](const std::string& id) { table._finish_task(id, Json::object()); }));
    // Waiting before the clock moves gives each task its own finish time, in the order of ids:
    // 1000 for the first, 1200 for the last.
    ASSERT_TRUE(eventually([&] { return ended(ids.back()); }));
  }
  std::promise<void> release;
  auto released = release.get_future().share();
  // Keeps the tasks started below running until the release, so neither the size limit nor the
  // expiry may touch them.
  auto blocked = [&, released](const std::string& id) {
    released.wait();
    table._finish_task(id, Json::object());
  };
  std::string running = table._start_task("running", blocked);
  EXPECT_EQ(table.size(), 201u) << "200 finished tasks and the new one";
  EXPECT_EQ(table.task(ids.front())["status"], "notfound") << "the oldest finished task went";
  EXPECT_EQ(table.task(ids[1])["status"], "done");

  clock = 1200.0 + 3599;  // the last one finished at 1200
  table._start_task("next", blocked);
  EXPECT_EQ(table.task(ids.back())["status"], "done");
  // One second more than before: at an age of 3599 s the task was kept, at exactly 3600 s it goes.
  clock = 1200.0 + 3600;
  table._start_task("later", blocked);
  EXPECT_EQ(table.task(ids.back())["status"], "notfound");
  EXPECT_EQ(table.size(), 3u) << "running tasks never expire";
  EXPECT_EQ(table.task(running)["status"], "running");
  release.set_value();
}

// A job still running when the table closes is stopped and waited for: it may use what the table's
// owner holds, which goes right after. A start after the close runs nothing.
TEST_F(TaskTableTest, ClosingStopsTheRunningJobsAndWaitsForTheirEnd) {
  std::atomic<bool> began{false}, ended{false};
  const std::string id = table._start_task("等待模型...", [&](const std::string&) {
    // The flag is set by a destructor because the cancelled _run_coro leaves the job by an
    // exception; a statement after that call would not run.
    struct End {
      std::atomic<bool>& ended;
      ~End() { ended = true; }
    } end{ended};
    began = true;
    _run_coro(utils::async_sleep(3600));
  });
  // Closing before the job has begun would not test the stop of a running one.
  ASSERT_TRUE(eventually([&] { return began.load(); }));
  table.close();
  EXPECT_TRUE(ended) << "the job ended before the close returned";
  EXPECT_EQ(table.task(id)["status"], "error") << "a stopped job is no finished one";
  // A stop is no failure of the job: it is said as the stop it is.
  EXPECT_EQ(table.task(id)["error"], "任务已停止，未完成");
  {
    std::lock_guard lock(log_mutex);
    // The whole log is compared: one line, which names the job by the message it was started with.
    EXPECT_EQ(logged, std::vector<std::string>{"后台任务已停止，未完成: 等待模型..."});
  }

  std::atomic<bool> ran{false};
  EXPECT_THROW(table._start_task("x", [&](const std::string&) { ran = true; }), std::runtime_error);
  EXPECT_FALSE(ran);
}

TEST(RunCoro, AStopCancelsTheRunningCoroutineAndEveryLaterOne) {
  JobStop stop;
  std::promise<void> waiting;
  auto job = std::async(std::launch::async, [&] {
    // Binds the stop to this thread. _run_coro takes no stop as an argument, so it is this scope
    // that makes both calls below cancellable.
    const JobStop::Scope scope(stop);
    auto wait = [&]() -> awaitable<int> {
      // Called from inside the coroutine, so the stop is requested only once the loop is running.
      // A promise can be set once, so only the first round uses this coroutine.
      waiting.set_value();
      co_await utils::async_sleep(120);
      co_return 1;
    };
    std::vector<std::string> outcomes;
    for (int i = 0; i < 2; ++i) {
      try {
        // The second coroutine never waits and would return 2 at once; it starts after the stop
        // was requested and has to be aborted as well.
        outcomes.push_back(std::to_string(_run_coro(i == 0 ? wait() : []() -> awaitable<int> { co_return 2; }())));
      } catch (const boost::system::system_error& e) {
        outcomes.push_back(e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what());
      }
    }
    return outcomes;
  });
  waiting.get_future().wait();
  stop.request();
  // The limit lies below the coroutine's sleep of 120 s, so a stop that was ignored fails here
  // instead of passing when the sleep runs out.
  ASSERT_EQ(job.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(job.get(), (std::vector<std::string>{"aborted", "aborted"}));
  EXPECT_EQ(_run_coro([]() -> awaitable<int> { co_return 3; }()), 3) << "a thread without the stop runs on";
}

// A thread that a worker starts while the others are joined (a reader that meets a fatal line as
// the panel closes) is refused: it would never be joined.
TEST(WorkerThreads, WorkStartedWhileTheOthersAreJoinedIsRefused) {
  WorkerThreads workers;
  std::latch woken(1);
  // Optional, so that a worker that never got as far as its own start is told apart from one that
  // was refused.
  std::optional<bool> late;
  std::atomic<bool> late_ran{false};
  ASSERT_TRUE(workers.start(
      [&] {
        woken.wait();
        late = workers.start([&] { late_ran = true; });
      },
      [&] { woken.count_down(); }));
  workers.join_all();
  EXPECT_EQ(late, false);
  EXPECT_FALSE(late_ran);
  EXPECT_FALSE(workers.start([] {})) << "a closed set starts nothing";
}

TEST(RunCoro, RunsACoroutineToItsEndOnALoopOfItsOwnAndPassesItsFailure) {
  auto sum = [](int a, int b) -> awaitable<int> {
    co_await utils::async_sleep(0.001);
    co_return a + b;
  };
  EXPECT_EQ(_run_coro(sum(2, 3)), 5);
  EXPECT_EQ(_run_coro(sum(4, 5)), 9) << "a second call gets a new loop";
  auto fail = []() -> awaitable<void> {
    co_await utils::async_sleep(0.001);
    throw std::runtime_error("boom");
  };
  // The throw comes after a suspension, so it happens while the loop is running and still has to
  // reach the caller.
  EXPECT_THROW(_run_coro(fail()), std::runtime_error);
}

}  // namespace
}  // namespace mirawen::web_panel

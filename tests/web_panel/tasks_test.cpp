// The task table: a job's record from running to done or failed, the size limit and the expiry
// of finished tasks, and coroutines run on a loop of their own.

#include "web_panel/tasks.hpp"

#include "utils/clock.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace mirawen::web_panel {
namespace {

using ::testing::HasSubstr;
using test::eventually;

struct TaskTableTest : ::testing::Test {
  std::atomic<double> clock{1000.0};
  std::mutex log_mutex;
  std::vector<std::string> logged;
  TaskTable table{[this](std::string_view m) {
                    std::lock_guard lock(log_mutex);
                    logged.emplace_back(m);
                  },
                  [this] { return clock.load(); }};

  bool ended(const std::string& id) { return table.task(id)["status"] != "running"; }
};

TEST_F(TaskTableTest, ARunningTaskShowsItsProgressAndEndsWithItsFinalElapsedTime) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::string id = table._start_task("准备中...", [&, released](const std::string& task_id) {
    released.wait();
    table._update_task(task_id, {{"message", "[1/1] 完成"}});
    clock = 1004.25;
    table._finish_task(task_id, {{"ok", 1}});
  });
  EXPECT_EQ(id.size(), 32u);
  clock = 1002.5;
  Json running = table.task(id);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["message"], "准备中...");
  EXPECT_EQ(running["elapsed"], 2.5);
  EXPECT_FALSE(running.contains("finished_at"));

  release.set_value();
  ASSERT_TRUE(eventually([&] { return ended(id); }));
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
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("后台任务异常 (std::runtime_error): 模型不可用"));
}

TEST_F(TaskTableTest, TheOldestFinishedTasksMakeRoomAndFinishedTasksExpireAfterAnHour) {
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) {
    clock = 1000.0 + i;
    ids.push_back(table._start_task("job", [this](const std::string& id) { table._finish_task(id, Json::object()); }));
    ASSERT_TRUE(eventually([&] { return ended(ids.back()); }));
  }
  std::promise<void> release;
  auto released = release.get_future().share();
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
  clock = 1200.0 + 3600;
  table._start_task("later", blocked);
  EXPECT_EQ(table.task(ids.back())["status"], "notfound");
  EXPECT_EQ(table.size(), 3u) << "running tasks never expire";
  EXPECT_EQ(table.task(running)["status"], "running");
  release.set_value();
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
  EXPECT_THROW(_run_coro(fail()), std::runtime_error);
}

}  // namespace
}  // namespace mirawen::web_panel

#pragma once
// The panel's task table: a long job runs on a thread of its own under a task id that a client
// polls (GET /api/action/task) until the job is done or failed. Kept in memory only. And
// `_run_coro`, which runs one coroutine to its end on an event loop made for that call.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/run_to_end.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mirawen::web_panel {

// A finished task stays this long; beyond this many tasks the oldest finished ones are dropped.
inline constexpr double _TASK_TTL_SECONDS = 3600;
inline constexpr std::size_t _TASK_LIMIT = 200;

class TaskTable {
 public:
  using Work = std::function<void(const std::string& task_id)>;
  using Logger = std::function<void(std::string_view message)>;
  using Clock = std::function<double()>;  // Unix seconds

  explicit TaskTable(Logger log, Clock clock = {});
  // Waits a few seconds for running jobs; jobs still running then go on alone and log nothing.
  ~TaskTable();
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // Records a running task and runs `work` with its id on a thread of its own; returns the id. A
  // job that throws fails its task with the error's text.
  std::string _start_task(const std::string& message, Work work);
  // Merges `fields` (an object) into a known task.
  void _update_task(const std::string& task_id, const Json& fields);
  void _finish_task(const std::string& task_id, const Json& result);
  void _fail_task(const std::string& task_id, const std::string& error);
  // Drops finished tasks older than the time to live, then the oldest finished ones beyond the
  // limit. Runs at each start.
  void _cleanup_tasks();
  // The record as a client sees it (`elapsed` up to now while running), or {status: "notfound"}.
  Json task(const std::string& task_id) const;
  std::size_t size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
// Runs `task` on a new event loop in the calling thread until it ends; rethrows its failure.
void run_on_fresh_loop(awaitable<void> task);
}  // namespace detail

// Runs one coroutine to its end on an event loop made for this call, so no loop or loop-bound
// client outlives the call; its failure passes to the caller.
template <typename T>
T _run_coro(awaitable<T> task) {
  return utils::run_to_end(std::move(task), detail::run_on_fresh_loop);
}

}  // namespace mirawen::web_panel

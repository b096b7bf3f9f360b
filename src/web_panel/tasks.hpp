#pragma once
// The panel's task table: a long job runs on a thread of its own under a task id that a client
// polls (GET /api/action/task) until the job is done or failed. Kept in memory only. And
// `_run_coro`, which runs one coroutine to its end on an event loop made for that call, with the
// stop request through which the owner of a job's thread cancels it.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/run_to_end.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::web_panel {

class JobStop;

namespace detail {
// Runs `task` on a new event loop in the calling thread until it ends; rethrows its failure. A
// coroutine started after the thread's stop was requested fails at once.
void run_on_fresh_loop(awaitable<void> task);
// Called by JobGate::close right before it looks for running jobs, so a test can start a job at
// that moment (nothing: no call).
void set_before_gate_close_for_tests(std::function<void()> hook);
}  // namespace detail

// A stop request for the coroutines that one thread runs through `_run_coro`: the request cancels
// the coroutine running then (its waits end with Asio's operation_aborted), and one started later
// fails the same way at once. Blocking work inside a coroutine runs to its end before the
// cancellation is seen.
class JobStop {
 public:
  // From any thread.
  void request();

  // Makes `_run_coro` on the constructing thread answer to `stop` until the scope ends.
  class Scope {
   public:
    explicit Scope(JobStop& stop);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    JobStop* previous_;
  };

 private:
  friend void detail::run_on_fresh_loop(awaitable<void> task);
  // Called by the thread that runs a loop: `cancel` cancels that loop's coroutine until detach().
  // False when the stop was already requested. Loops run inside a loop's coroutine nest.
  bool attach(std::function<void()> cancel);
  void detach();

  std::mutex mutex_;
  bool requested_ = false;
  std::vector<std::function<void()>> cancels_;
};

class WorkerThreads;

// A job's start refused while a restore or a reset holds the agent lock; the message names it.
struct JobRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The gate every job of the panel passes before it starts (the task table's and the background
// jobs): a restore or a reset closes it for as long as it holds the agent lock, and cannot close it
// while a job runs. One lock covers both sides, so a job and a restore that start at once never
// both go ahead.
class JobGate {
 public:
  // A job let in: it counts as running until it leaves (at the latest when the pass goes).
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    void leave();

   private:
    friend class JobGate;
    Pass(JobGate* gate, std::uint64_t id) : gate_(gate), id_(id) {}
    JobGate* gate_;
    std::uint64_t id_;
  };

  // Lets the job `name` in; throws JobRefused with the refusal the gate is closed with.
  Pass enter(std::string name);
  // Closes the gate with `refusal` (what a job's start is told) unless a job runs: then it stays
  // open and the name of the earliest running job is returned.
  [[nodiscard]] std::optional<std::string> close(std::string refusal);
  void open();
  // The refusal while the gate is closed.
  std::optional<std::string> refusal() const;
  // The name of the earliest running job.
  std::optional<std::string> running() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::map<std::uint64_t, std::string> running_;  // by the order they came in
  std::uint64_t next_id_ = 0;
};

// `work` as the job that `pass` let in (none: `work` as it is): the job counts as running until
// `work` returns.
std::function<void()> as_gated_job(std::optional<JobGate::Pass> pass, std::function<void()> work);

// Runs `work` on a thread of `threads` under a stop of its own, which `threads.join_all()`
// requests: the coroutines that `work` runs through `_run_coro` are cancelled then. False, and
// nothing runs, once the threads are being joined.
[[nodiscard]] bool start_stoppable(WorkerThreads& threads, std::function<void()> work);

// A finished task stays this long; beyond this many tasks the oldest finished ones are dropped.
inline constexpr double _TASK_TTL_SECONDS = 3600;
inline constexpr std::size_t _TASK_LIMIT = 200;

class TaskTable {
 public:
  using Work = std::function<void(const std::string& task_id)>;
  using Logger = std::function<void(std::string_view message)>;
  using Clock = std::function<double()>;  // Unix seconds

  // With `gate`, every job passes it (which must outlive the table).
  explicit TaskTable(Logger log, Clock clock = {}, JobGate* gate = nullptr);
  // close().
  ~TaskTable();
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // Records a running task and runs `work` with its id on a thread of its own; returns the id. A
  // job that throws fails its task with the error's text. Once the table closes, a start throws
  // std::runtime_error and nothing runs; while its gate is closed, JobRefused.
  std::string _start_task(const std::string& message, Work work);
  // Refuses new jobs, stops the running ones (their `_run_coro` calls are cancelled) and waits
  // until every job has ended, so that no job outlives what it uses.
  void close();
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
  // The message of the earliest running task; nothing when none runs.
  std::optional<std::string> running_task() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Runs one coroutine to its end on an event loop made for this call, so no loop or loop-bound
// client outlives the call; its failure passes to the caller.
template <typename T>
T _run_coro(awaitable<T> task) {
  return utils::run_to_end(std::move(task), detail::run_on_fresh_loop);
}

}  // namespace mirawen::web_panel

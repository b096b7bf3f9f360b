/*
 * Runs jobs on worker threads and keeps a JSON record of each under a random id, guarded by one
 * mutex. A start passes the gate, inserts the record, then launches the thread; the job writes its
 * outcome back through the same map that pollers read. A thread-local pointer ties a job's thread
 * to its stop request, so coroutine loops run on that thread can be cancelled from outside.
 * Closing the table joins the threads before the state they use is freed.
 */
#include "web_panel/tasks.hpp"

#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/event_loop_mark.hpp"
#include "utils/net_failure.hpp"
#include "utils/random.hpp"
#include "utils/store_kit.hpp"
#include "web_panel/worker_threads.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

namespace mirawen::web_panel {

namespace {
// Set by JobStop::Scope and read by run_on_fresh_loop. Null on a thread without a scope, where a
// loop runs with no way to stop it.
thread_local JobStop* current_stop = nullptr;

std::mutex g_gate_hook_mutex;
std::function<void()> g_before_gate_close;

// The hook is copied under the lock and called after its release, so a hook may replace itself
// without deadlocking.
void before_gate_close() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_gate_hook_mutex);
    hook = g_before_gate_close;
  }
  if (hook) hook();
}
}  // namespace

// The flag and the callbacks share one lock: a loop attaching at the same time is either in the
// list or sees the flag. detach() needs that lock too, so no callback runs once its loop has
// detached.
void JobStop::request() {
  std::lock_guard lock(mutex_);
  requested_ = true;
  for (const auto& cancel : cancels_) cancel();
}

// On false nothing was stored, so the caller must not call detach().
bool JobStop::attach(std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  if (requested_) return false;
  cancels_.push_back(std::move(cancel));
  return true;
}

// Removes the newest entry, which is the caller's own because nested loops on one thread end in
// reverse order.
void JobStop::detach() {
  std::lock_guard lock(mutex_);
  cancels_.pop_back();
}

JobStop::Scope::Scope(JobStop& stop) : previous_(std::exchange(current_stop, &stop)) {}

JobStop::Scope::~Scope() { current_stop = previous_; }

// The work and the stop callback share ownership of the stop, so a request that arrives after the
// work has ended still finds a live object with an empty list.
bool start_stoppable(WorkerThreads& threads, std::function<void()> work) {
  auto stop = std::make_shared<JobStop>();
  return threads.start(
      [stop, work = std::move(work)] {
        const JobStop::Scope scope(*stop);
        work();
      },
      [stop] { stop->request(); });
}

// The source loses its gate, so its destructor does not end the job that the new pass stands for.
JobGate::Pass::Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), id_(other.id_) {}

JobGate::Pass::~Pass() { leave(); }

// A second call does nothing, which lets the job leave early and the destructor follow.
void JobGate::Pass::leave() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex_);
  gate_->running_.erase(id_);
  gate_ = nullptr;
}

// The refusal check and the insertion happen under one lock, so close() sees either this job or
// none. Ids only grow, which makes the first map entry the earliest job.
JobGate::Pass JobGate::enter(std::string name) {
  std::lock_guard lock(mutex_);
  if (refusal_) throw JobRefused(*refusal_);
  const std::uint64_t id = ++next_id_;
  running_.emplace(id, std::move(name));
  return Pass(this, id);
}

// The hook runs before the lock is taken, since a job it starts needs the same mutex in enter(). A
// returned name means the gate was left as it was; nullopt means it is now closed.
std::optional<std::string> JobGate::close(std::string refusal) {
  before_gate_close();
  std::lock_guard lock(mutex_);
  if (!running_.empty()) return running_.begin()->second;
  refusal_ = std::move(refusal);
  return std::nullopt;
}

void JobGate::open() {
  std::lock_guard lock(mutex_);
  refusal_.reset();
}

std::optional<std::string> JobGate::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

std::optional<std::string> JobGate::running() const {
  std::lock_guard lock(mutex_);
  if (running_.empty()) return std::nullopt;
  return running_.begin()->second;
}

std::function<void()> as_gated_job(std::optional<JobGate::Pass> pass, std::function<void()> work) {
  if (!pass) return work;
  // Shared, since the job is copied on its way to its thread.
  auto shared = std::make_shared<JobGate::Pass>(std::move(*pass));
  return [shared, work = std::move(work)] {
    // Leaves the gate when `work` returns or throws, without waiting for the last copy of the job
    // to be destroyed.
    struct Leave {
      JobGate::Pass& pass;
      ~Leave() { pass.leave(); }
    } leave{*shared};
    work();
  };
}

struct TaskTable::State {
  mutable std::mutex mutex;
  std::map<std::string, Json> tasks;
  Logger log;
  Clock clock;
  JobGate* gate = nullptr;
  // Declared last: its threads use the members above and are joined first.
  WorkerThreads jobs;

  double now() const { return clock(); }

  // An unknown id is ignored. The last call wins: a job that finishes its task and then throws
  // ends up as "error".
  void end(const std::string& id, const char* status, const Json& result, const Json& error) {
    std::lock_guard lock(mutex);
    auto it = tasks.find(id);
    if (it == tasks.end()) return;
    Json& t = it->second;
    double finished = now();
    t["result"] = result;
    // A task's record is read by the page: its failure in the user's words, whoever ended it.
    t["error"] = error.is_string() ? Json(utils::failure_words(error.get_ref<const std::string&>())) : error;
    t["finished_at"] = finished;
    t["status"] = status;
    t["elapsed"] = utils::round_places(finished - t["started_at"].get<double>(), 3);
  }

  // The caller holds the mutex. Running tasks are kept even above the limit: of 205 tasks with 3
  // finished, those 3 go and 202 stay.
  void cleanup() {
    double at = now();
    std::erase_if(tasks, [&](const auto& item) {
      const Json& t = item.second;
      // finished_at is looked for first because _update_task can change the status without setting
      // it.
      return t["status"] != "running" && t.contains("finished_at") && at - t["finished_at"].get<double>() >= _TASK_TTL_SECONDS;
    });
    if (tasks.size() <= _TASK_LIMIT) return;
    std::vector<std::pair<double, std::string>> finished;
    for (const auto& [id, t] : tasks) {
      if (t["status"] != "running" && t.contains("finished_at")) finished.emplace_back(t["finished_at"].get<double>(), id);
    }
    // The map is ordered by random id, so age needs its own sort; equal times fall back to the id.
    std::sort(finished.begin(), finished.end());
    for (const auto& [when, id] : finished) {
      if (tasks.size() <= _TASK_LIMIT) break;
      tasks.erase(id);
    }
  }
};

namespace {

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The demangled name is malloc'ed and must go to free() after copying; when demangling fails, the
// raw name is used.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

}  // namespace

TaskTable::TaskTable(Logger log, Clock clock, JobGate* gate) : state_(std::make_unique<State>()) {
  state_->log = std::move(log);
  state_->clock = clock ? std::move(clock) : Clock(system_seconds);
  state_->gate = gate;
}

TaskTable::~TaskTable() { close(); }

void TaskTable::close() { state_->jobs.join_all(); }

// A gate refusal throws before a record exists. `work` must call _finish_task itself: a plain
// return leaves the record "running".
std::string TaskTable::_start_task(const std::string& message, Work work) {
  std::optional<JobGate::Pass> pass;
  if (state_->gate) pass.emplace(state_->gate->enter(message));
  std::string id;
  {
    std::lock_guard lock(state_->mutex);
    state_->cleanup();
    do {
      id = utils::random_hex(16);
    } while (state_->tasks.contains(id));
    state_->tasks[id] = Json{{"status", "running"}, {"message", message},       {"result", nullptr},
                             {"error", nullptr},    {"started_at", state_->now()}, {"elapsed", 0}};
  }
  // The raw state pointer holds because the destructor joins all jobs before state_ is destroyed.
  auto job = [state = state_.get(), id, message, work = std::move(work)] {
    auto fail = [&](const std::string& text) {
      if (state->log) state->log("后台任务异常: " + text);
      state->end(id, "error", nullptr, text);
    };
    try {
      work(id);
    } catch (const std::exception& e) {
      // A job stopped because the panel closes is no failure of the job: it did not finish.
      if (utils::is_cancellation(e)) {
        if (state->log) state->log("后台任务已停止，未完成: " + message);
        state->end(id, "error", nullptr, "任务已停止，未完成");
        return;
      }
      utils::log_failure_detail("后台任务异常 (" + type_name(typeid(e)) + ")", e.what());
      fail(utils::failure_words(e));
    } catch (...) {
      fail(utils::failure_words(std::current_exception()));
    }
  };
  // The record had to exist before the thread could update it, so a refused start takes it out
  // again.
  if (!start_stoppable(state_->jobs, as_gated_job(std::move(pass), std::move(job)))) {
    std::lock_guard lock(state_->mutex);
    state_->tasks.erase(id);
    throw std::runtime_error("面板正在关闭，任务未启动");
  }
  return id;
}

void TaskTable::_update_task(const std::string& task_id, const Json& fields) {
  if (!fields.is_object()) return;
  std::lock_guard lock(state_->mutex);
  auto it = state_->tasks.find(task_id);
  if (it == state_->tasks.end()) return;
  for (const auto& [key, value] : fields.items()) it->second[key] = value;
}

void TaskTable::_finish_task(const std::string& task_id, const Json& result) {
  state_->end(task_id, "done", result, nullptr);
}

void TaskTable::_fail_task(const std::string& task_id, const std::string& error) {
  state_->end(task_id, "error", nullptr, error);
}

void TaskTable::_cleanup_tasks() {
  std::lock_guard lock(state_->mutex);
  state_->cleanup();
}

Json TaskTable::task(const std::string& task_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->tasks.find(task_id);
  if (it == state_->tasks.end()) return {{"status", "notfound"}};
  Json copy = it->second;
  // Only the copy gets the live elapsed time; the stored value stays until the task ends.
  if (copy["status"] == "running") {
    copy["elapsed"] = utils::round_places(state_->now() - copy["started_at"].get<double>(), 3);
  }
  return copy;
}

std::size_t TaskTable::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

std::optional<std::string> TaskTable::running_task() const {
  std::lock_guard lock(state_->mutex);
  std::optional<std::string> message;
  double earliest = 0;
  for (const auto& [id, t] : state_->tasks) {
    if (t["status"] != "running") continue;
    const double started = t["started_at"].get<double>();
    if (!message || started < earliest) {
      earliest = started;
      message = t["message"].is_string() ? t["message"].get<std::string>() : std::string();
    }
  }
  return message;
}

namespace detail {

void run_on_fresh_loop(awaitable<void> task) {
  namespace asio = boost::asio;
  asio::io_context loop;
  const utils::EventLoopThreadMark mark;
  asio::cancellation_signal cancel;
  JobStop* stop = current_stop;
  // The signal belongs to the loop's thread: a request from elsewhere is posted to the loop. The
  // loop outlives the attachment, so a late post only waits in its queue.
  if (stop && !stop->attach([&] { asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); }); })) {
    // The same error that a cancelled wait ends with, so callers handle both cases alike.
    throw boost::system::system_error(asio::error::operation_aborted, "job stopped");
  }
  // Declared after the loop and the signal, so it detaches before either is destroyed, also when
  // an exception passes through.
  struct Detach {
    JobStop* stop;
    ~Detach() {
      if (stop) stop->detach();
    }
  } detach{stop};
  std::exception_ptr failure;
  // co_spawn takes the cancellation slot from the completion handler. The handler keeps the
  // failure so that it can be rethrown once the loop has run out of work.
  asio::co_spawn(loop, std::move(task), asio::bind_cancellation_slot(cancel.slot(), [&failure](std::exception_ptr e) {
                   failure = e;
                 }));
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

void set_before_gate_close_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_gate_hook_mutex);
  g_before_gate_close = std::move(hook);
}

}  // namespace detail

}  // namespace mirawen::web_panel

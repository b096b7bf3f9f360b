#include "web_panel/tasks.hpp"

#include "utils/event_loop_mark.hpp"
#include "utils/random.hpp"
#include "utils/store_kit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

namespace mirawen::web_panel {

struct TaskTable::State {
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::map<std::string, Json> tasks;
  Logger log;  // cleared when the table goes away before its jobs end
  Clock clock;
  int running_jobs = 0;

  double now() const { return clock(); }

  void end(const std::string& id, const char* status, const Json& result, const Json& error) {
    std::lock_guard lock(mutex);
    auto it = tasks.find(id);
    if (it == tasks.end()) return;
    Json& t = it->second;
    double finished = now();
    t["result"] = result;
    t["error"] = error;
    t["finished_at"] = finished;
    t["status"] = status;
    t["elapsed"] = utils::round_places(finished - t["started_at"].get<double>(), 3);
  }

  void cleanup() {
    double at = now();
    std::erase_if(tasks, [&](const auto& item) {
      const Json& t = item.second;
      return t["status"] != "running" && t.contains("finished_at") && at - t["finished_at"].get<double>() >= _TASK_TTL_SECONDS;
    });
    if (tasks.size() <= _TASK_LIMIT) return;
    std::vector<std::pair<double, std::string>> finished;
    for (const auto& [id, t] : tasks) {
      if (t["status"] != "running" && t.contains("finished_at")) finished.emplace_back(t["finished_at"].get<double>(), id);
    }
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

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

}  // namespace

TaskTable::TaskTable(Logger log, Clock clock) : state_(std::make_shared<State>()) {
  state_->log = std::move(log);
  state_->clock = clock ? std::move(clock) : Clock(system_seconds);
}

TaskTable::~TaskTable() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait_for(lock, std::chrono::seconds(5), [&] { return state_->running_jobs == 0; });
  state_->log = nullptr;
}

std::string TaskTable::_start_task(const std::string& message, Work work) {
  std::string id;
  {
    std::lock_guard lock(state_->mutex);
    state_->cleanup();
    do {
      id = utils::random_hex(16);
    } while (state_->tasks.contains(id));
    state_->tasks[id] = Json{{"status", "running"}, {"message", message},       {"result", nullptr},
                             {"error", nullptr},    {"started_at", state_->now()}, {"elapsed", 0}};
    ++state_->running_jobs;
  }
  std::thread([state = state_, id, work = std::move(work)] {
    auto fail = [&](const std::string& type, const std::string& text) {
      Logger log;
      {
        std::lock_guard lock(state->mutex);
        log = state->log;
      }
      if (log) log("后台任务异常 (" + type + "): " + text);
      state->end(id, "error", nullptr, text);
    };
    try {
      work(id);
    } catch (const std::exception& e) {
      fail(type_name(typeid(e)), e.what());
    } catch (...) {
      fail("unknown", "unknown error");
    }
    std::lock_guard lock(state->mutex);
    --state->running_jobs;
    state->idle.notify_all();
  }).detach();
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
  if (copy["status"] == "running") {
    copy["elapsed"] = utils::round_places(state_->now() - copy["started_at"].get<double>(), 3);
  }
  return copy;
}

std::size_t TaskTable::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

namespace detail {

void run_on_fresh_loop(awaitable<void> task) {
  boost::asio::io_context loop;
  const utils::EventLoopThreadMark mark;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace mirawen::web_panel

/*
 * Runs due queue entries in the background, one run at a time. A looker thread wakes on a timer or
 * a poke, checks the queue and the agent, and hands run_due to the start_job hook; run_due clears
 * the running flag at its end and wakes the looker again. Both sides share one State, whose mutex
 * guards poked, stopping and running. The destructor sets stopping and joins the looker, while a
 * started job keeps the State alive through its own shared pointer.
 */
#include "web_panel/action_queue.hpp"

#include "utils/clock.hpp"
#include "utils/net_failure.hpp"
#include "web_panel/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mirawen::web_panel {

struct PanelActionRunner::State : std::enable_shared_from_this<State> {
  State(const std::filesystem::path& data_dir, brain::WebActionHandlers h, Hooks k)
      : queue(data_dir), handlers(std::move(h)), hooks(std::move(k)) {}

  void look_loop();
  void run_due();

  brain::WebActionQueue queue;
  const brain::WebActionHandlers handlers;
  const Hooks hooks;
  std::mutex mutex;
  std::condition_variable wake;
  bool poked = false;
  bool stopping = false;
  bool running = false;  // a run is on the task table
  std::thread looker;
};

void PanelActionRunner::State::run_due() {
  try {
    _run_coro(brain::run_due_web_actions(queue, handlers, "面板", hooks.log));
  } catch (const std::exception& e) {
    hooks.log(std::string("[ACTION] 面板执行队列异常: ") + utils::failure_words(e));
  }
  // Reached after a failed run too, since a flag left set would block later runs. Setting poked
  // covers entries added during the run, when the looker skips its check.
  std::lock_guard lock(mutex);
  running = false;
  poked = true;
  wake.notify_all();
}

void PanelActionRunner::State::look_loop() {
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(utils::scaled_seconds(3)));
  std::unique_lock lock(mutex);
  while (!stopping) {
    wake.wait_for(lock, interval, [&] { return stopping || poked; });
    poked = false;
    if (stopping || running) continue;
    lock.unlock();
    // Checked without the mutex, so poke() and the destructor need not wait for it; stopping is
    // therefore tested again after relocking.
    const bool start = queue.has_due() && !hooks.agent_running();
    lock.lock();
    if (!start || stopping) continue;
    running = true;
    lock.unlock();
    try {
      // The job holds the state, so a run may outlast the runner; the task table ends it (cancelled,
      // then joined) before the panel's members that the hooks use go.
      hooks.start_job([self = shared_from_this()] { self->run_due(); });
    } catch (const std::exception& e) {
      hooks.log(std::string("[ACTION] 无法启动队列任务: ") + utils::failure_words(e));
      std::lock_guard reset(mutex);
      running = false;
    }
    lock.lock();
  }
}

PanelActionRunner::PanelActionRunner(const std::filesystem::path& data_dir, brain::WebActionHandlers handlers,
                                     Hooks hooks)
    : state_(std::make_shared<State>(data_dir, std::move(handlers), std::move(hooks))) {
  // A raw pointer is enough here, because the destructor joins this thread before state_ is
  // released.
  state_->looker = std::thread([s = state_.get()] { s->look_loop(); });
}

PanelActionRunner::~PanelActionRunner() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->looker.join();
}

brain::WebActionQueue& PanelActionRunner::queue() { return state_->queue; }

void PanelActionRunner::poke() {
  std::lock_guard lock(state_->mutex);
  state_->poked = true;
  state_->wake.notify_all();
}

}  // namespace mirawen::web_panel

#pragma once
// Threads of the panel that may run on after whoever started them stopped waiting (a late tutor
// answer, a child's output reader, a job of the task table). Joined before their owner is gone, so
// that none runs on into the program's exit; a finished thread is joined when the next one starts,
// so a long-lived panel does not collect them.

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace mirawen::web_panel {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { join_all(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `work` on a thread of its own; `wake`, when given, makes it return soon once `join_all`
  // waits for it. False, and `work` never runs, once `join_all` has begun: a thread started while
  // the others are joined would never be joined itself.
  [[nodiscard]] bool start(std::function<void()> work, std::function<void()> wake = {});
  // Refuses new work from now on, wakes every thread, then waits for each.
  void join_all();

 private:
  struct Worker {
    std::atomic<bool> done{false};
    std::thread thread;
    std::function<void()> wake;
  };
  std::mutex mutex_;
  bool closing_ = false;
  std::list<Worker> workers_;
};

}  // namespace mirawen::web_panel

/*
 * Keeps background threads in a list guarded by one mutex: starting a thread first reaps the
 * finished ones, and joining takes the list out so that waking and waiting happen without the
 * lock.
 */
#include "web_panel/worker_threads.hpp"

namespace mirawen::web_panel {

bool WorkerThreads::start(std::function<void()> work, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  workers_.remove_if([](Worker& w) {
    if (!w.done) return false;
    w.thread.join();
    return true;
  });
  Worker& w = workers_.emplace_back();
  w.wake = std::move(wake);
  try {
    w.thread = std::thread([&done = w.done, work = std::move(work)] {
      work();
      done = true;
    });
  } catch (...) {
    // No thread was created, so the entry must go: `join_all` would throw on joining it.
    workers_.pop_back();
    throw;
  }
  return true;
}

void WorkerThreads::join_all() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    all.splice(all.end(), workers_);
  }
  for (Worker& w : all) {
    if (w.wake) w.wake();
  }
  for (Worker& w : all) w.thread.join();
}

}  // namespace mirawen::web_panel

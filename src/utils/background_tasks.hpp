#pragma once
// A set of named background tasks that their owner can cancel and wait for as a whole, so that no
// task of the set goes on writing after the owner has ended. Each task gets the logging completion
// callback of every background task, which logs its failure; a task that the owner cancelled is
// named by the owner (names() before cancel_all), not logged here. The set belongs to one event
// loop; it is not thread-safe.

#include "utils/awaitable.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class any_io_executor;
}

namespace mirawen::utils {

class BackgroundTasks {
 public:
  BackgroundTasks();
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `task` on `executor`; it leaves the set when it ends.
  void spawn(const boost::asio::any_io_executor& executor, awaitable<void> task, std::string name);
  // Starts `task` on the calling coroutine's executor.
  awaitable<void> spawn(awaitable<void> task, std::string name);
  // Asks every running task to stop and waits until all have ended (also tasks started meanwhile).
  // A caller that has itself been cancelled must first allow itself to suspend again
  // (`co_await this_coro::throw_if_cancelled(false)`), or its co_await of this throws at once.
  awaitable<void> cancel_all();

  std::size_t size() const;
  // The names of the running tasks, in start order.
  std::vector<std::string> names() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::utils

#include "utils/background_tasks.hpp"

#include "utils/async.hpp"
#include "utils/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>

#include <list>

namespace mirawen::utils {

namespace {
constexpr auto kRepeat = std::chrono::milliseconds(50);
}  // namespace

struct BackgroundTasks::State {
  struct Entry {
    std::string name;
    asio::cancellation_signal signal;
  };
  std::list<Entry> running;  // stable addresses: each signal stays bound to its task
  std::vector<asio::steady_timer*> waiters;  // cancel_all calls waiting for the set to empty

  void finished(std::list<Entry>::iterator at) {
    running.erase(at);
    if (!running.empty()) return;
    for (auto* waiter : waiters) waiter->cancel();
  }
};

BackgroundTasks::BackgroundTasks() : state_(std::make_shared<State>()) {}
BackgroundTasks::~BackgroundTasks() = default;

void BackgroundTasks::spawn(const asio::any_io_executor& executor, awaitable<void> task, std::string name) {
  auto& entry = state_->running.emplace_back();
  entry.name = name;
  auto at = std::prev(state_->running.end());
  // The handler keeps the state alive, so a task that ends after its set was destroyed is harmless.
  // Only cancel_all cancels a task of the set, and its owner names the stopped tasks in its own
  // stop line: a cancellation is no failure of the task and is not logged again here.
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(entry.signal.slot(),
                                              [state = state_, at, name = std::move(name)](std::exception_ptr error) {
                                                if (error && !is_cancellation(error)) log_task_failure(name, error);
                                                state->finished(at);
                                              }));
}

awaitable<void> BackgroundTasks::spawn(awaitable<void> task, std::string name) {
  spawn(co_await asio::this_coro::executor, std::move(task), std::move(name));
}

awaitable<void> BackgroundTasks::cancel_all() {
  auto state = state_;
  if (state->running.empty()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  state->waiters.push_back(&timer);
  // A task that caught the cancellation as one of its own failures may start a new wait: the
  // request is repeated until every task has ended. The waiter's own cancellation does not end the
  // wait, since the tasks still use the owner's state.
  while (!state->running.empty()) {
    for (auto& entry : state->running) entry.signal.emit(asio::cancellation_type::terminal);
    timer.expires_after(kRepeat);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::erase(state->waiters, &timer);
}

std::size_t BackgroundTasks::size() const { return state_->running.size(); }

std::vector<std::string> BackgroundTasks::names() const {
  std::vector<std::string> out;
  for (const auto& entry : state_->running) out.push_back(entry.name);
  return out;
}

}  // namespace mirawen::utils

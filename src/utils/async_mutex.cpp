#include "utils/async_mutex.hpp"

#include "utils/async.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace mirawen::utils {

namespace {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

}  // namespace

struct AsyncMutex::State {
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Hands the lock to the next waiter, or frees it. Called with `mutex` held.
  void pass_on() {
    if (waiters.empty()) {
      held = false;
      return;
    }
    auto next = waiters.front();
    waiters.pop_front();
    next->granted = true;
    // Waking runs on the waiter's own executor; an expired timer also ends a wait that has not
    // started yet, so the wake-up cannot be lost.
    asio::post(next->timer.get_executor(), [next] { next->timer.expires_at(asio::steady_timer::time_point::min()); });
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->held) {
      state_->held = true;
      co_return Guard(this);
    }
  }
  me = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->held) {
      state_->held = true;
      co_return Guard(this);
    }
    state_->waiters.push_back(me);
  }
  for (;;) {
    boost::system::error_code ec;
    co_await me->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    std::lock_guard lock(state_->mutex);
    if (me->granted) break;
    if (cancelled) {
      auto& q = state_->waiters;
      q.erase(std::remove(q.begin(), q.end(), me), q.end());
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(state_->mutex);
  state_->pass_on();
}

}  // namespace mirawen::utils

/*
 * Implements the coroutine helpers that need no template: failure logging, a cancellation check, a
 * deadline race for void tasks and the shared pool for blocking work.
 */
#include "utils/async.hpp"

#include "utils/helpers.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <thread>

namespace mirawen::utils {

void log_task_failure(const std::string& name, std::exception_ptr error) { _safe_task_callback(name)(error); }

awaitable<void> throw_if_caller_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

awaitable<bool> with_timeout(awaitable<void> task, std::chrono::steady_clock::duration limit) {
  auto settled = [](awaitable<void> t) -> awaitable<std::exception_ptr> {
    try {
      co_await std::move(t);
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  };
  using namespace asio::experimental::awaitable_operators;
  // The task starts only when awaited below, so the deadline is set first.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (settled(std::move(task)) || timer.async_wait(asio::use_awaitable));
  if (r.index() != 0) co_return false;
  // A null pointer means the task finished without an error.
  if (std::get<0>(r)) std::rethrow_exception(std::get<0>(r));
  co_return true;
}

asio::thread_pool& blocking_pool() {
  // hardware_concurrency() may return 0, so at least 4 threads are made, on the first call.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace mirawen::utils

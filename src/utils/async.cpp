#include "utils/async.hpp"

#include "utils/helpers.hpp"

#include <algorithm>
#include <thread>

namespace mirawen::utils {

void log_task_failure(const std::string& name, std::exception_ptr error) { _safe_task_callback(name)(error); }

awaitable<bool> with_timeout(awaitable<void> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace mirawen::utils

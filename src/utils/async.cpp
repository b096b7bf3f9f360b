#include "utils/async.hpp"

#include "utils/display.hpp"

#include <algorithm>
#include <thread>

namespace mirawen::utils {

void log_task_failure(const std::string& name, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log("后台任务 " + name + " 异常: " + e.what(), "ERROR");
  } catch (...) {
    log("后台任务 " + name + " 异常", "ERROR");
  }
}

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

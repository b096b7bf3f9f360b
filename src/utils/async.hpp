#pragma once
// Coroutine helpers on top of Asio. Include only in .cpp files that run coroutines.

#include "utils/awaitable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace mirawen::utils {

namespace asio = boost::asio;

// Logs a background task's failure (the completion callback of every fire-and-forget task).
void log_task_failure(const std::string& name, std::exception_ptr error);

// Starts a fire-and-forget task with the logging completion callback.
template <typename Executor>
void spawn_background(const Executor& ex, awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) log_task_failure(name, e);
  });
}

// Throws operation_aborted when the calling coroutine has been cancelled: a cancelled caller must
// not go on with defaults that stand for failed work.
awaitable<void> throw_if_caller_cancelled();

// Awaits `task`; a failure (other than cancellation of the caller) becomes `fallback`.
template <typename T>
awaitable<T> or_default(awaitable<T> task, T fallback) {
  try {
    co_return co_await std::move(task);
  } catch (const std::exception&) {
  }
  co_await throw_if_caller_cancelled();
  co_return fallback;
}

// Runs all tasks concurrently and waits for every one; a task that fails yields `fallback`.
// A failing task never cancels its siblings.
template <typename T>
awaitable<std::vector<T>> gather(std::vector<awaitable<T>> tasks, T fallback) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, or_default(std::declval<awaitable<T>>(), fallback), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, or_default(std::move(t), fallback), asio::deferred));
  if (ops.empty()) co_return std::vector<T>{};
  auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::vector<T> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out.push_back(errors[i] ? fallback : std::move(values[i]));
  co_await throw_if_caller_cancelled();
  co_return out;
}

// Heterogeneous form: each argument is a task and its default.
template <typename... T>
awaitable<std::tuple<T...>> gather_each(std::pair<awaitable<T>, T>... branches) {
  auto ex = co_await asio::this_coro::executor;
  auto defaults = std::make_tuple(branches.second...);
  auto result = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, or_default(std::move(branches.first), branches.second), asio::deferred)...)
                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_await throw_if_caller_cancelled();
  // result: order, then (exception_ptr, value) per branch.
  co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<T...>{(std::get<1 + 2 * I>(result) ? std::get<I>(defaults)
                                                         : std::move(std::get<2 + 2 * I>(result)))...};
  }(std::index_sequence_for<T...>{});
}

namespace detail {
// The outcome of a raced task as a value: the race operator waits for the first branch that does
// not throw, so a task that failed early would otherwise be reported as a time-out at the deadline.
template <typename T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
awaitable<Settled<T>> settle(awaitable<T> task) {
  Settled<T> out;
  try {
    out.value.emplace(co_await std::move(task));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}
}  // namespace detail

// Races `task` against a deadline: the value, or nullopt when the time ran out (the task is then
// cancelled). A task that fails in time rethrows its error at once.
template <typename T>
awaitable<std::optional<T>> with_timeout(awaitable<T> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (detail::settle(std::move(task)) || timer.async_wait(asio::use_awaitable));
  if (r.index() != 0) co_return std::nullopt;
  auto& settled = std::get<0>(r);
  if (settled.error) std::rethrow_exception(settled.error);
  co_return std::move(settled.value);
}

// Void form: true when the task finished in time; a task that fails in time rethrows its error.
awaitable<bool> with_timeout(awaitable<void> task, std::chrono::steady_clock::duration limit);

// The process-wide pool for blocking work (file walks, image work, recognition, child waits).
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result;
// an exception thrown by `fn` is rethrown in the caller. A blocking call cannot be interrupted:
// a cancelled caller (also one raced by with_timeout) resumes only when `fn` has returned, and
// its next co_await then takes the cancellation.
template <typename F>
auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The pool's coroutine is cut off from the caller's cancellation: cancelled while `fn` runs, it
  // would throw from its own hand-back to the caller, on a pool thread, and end the process.
  co_return co_await asio::co_spawn(
      blocking_pool(), [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace mirawen::utils

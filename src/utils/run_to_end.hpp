#pragma once
// Runs a coroutine to its end through a runner of void coroutines (such as one that makes an event
// loop for the call) and hands back its value.

#include "utils/awaitable.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace mirawen::utils {

namespace detail {
template <typename T>
awaitable<void> store_result(awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// `run` takes an awaitable<void> and returns when it has ended, passing on its failure.
template <typename T, typename Runner>
T run_to_end(awaitable<T> task, Runner&& run) {
  if constexpr (std::is_void_v<T>) {
    run(std::move(task));
  } else {
    std::optional<T> out;
    run(detail::store_result(std::move(task), &out));
    return std::move(*out);
  }
}

}  // namespace mirawen::utils

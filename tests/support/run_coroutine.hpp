#pragma once
// Runs one coroutine to completion on a fresh event loop and returns its value (or rethrows).

#include "utils/awaitable.hpp"
#include "utils/event_loop_mark.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace mirawen::test {

template <typename T>
T run_coroutine(awaitable<T> task) {
  boost::asio::io_context io;
  const utils::EventLoopThreadMark mark;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace mirawen::test

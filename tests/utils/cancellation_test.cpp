// The one test of a stop asked for: every form a stop takes on the way out counts, and nothing
// else does, also a failure whose text merely mentions a cancellation.

#include "utils/cancellation.hpp"

#include "utils/async.hpp"
#include "utils/clock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <system_error>

namespace mirawen::utils {
namespace {

std::exception_ptr thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// What a coroutine cancelled at its next wait throws: "co_await: Operation canceled".
std::exception_ptr cancelled_wait() {
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::exception_ptr seen;
  asio::co_spawn(loop, []() -> awaitable<void> { co_await async_sleep(3600); }(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { seen = e; }));
  loop.poll();
  cancel.emit(asio::cancellation_type::terminal);
  loop.run();
  return seen;
}

// What a race of two waits stopped together throws: both sides failed, the first by the stop.
std::exception_ptr cancelled_race() {
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::exception_ptr seen;
  asio::co_spawn(loop,
                 []() -> awaitable<void> {
                   using namespace asio::experimental::awaitable_operators;
                   co_await (async_sleep(3600) || async_sleep(3600));
                 }(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { seen = e; }));
  loop.poll();
  cancel.emit(asio::cancellation_type::terminal);
  loop.run();
  return seen;
}

TEST(Cancellation, EveryFormOfAStopCountsAndNothingElse) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    bool stop;
  };
  const Row rows[] = {
      {"a cancelled wait", cancelled_wait(), true},
      {"Asio's operation_aborted",
       thrown([] { throw boost::system::system_error(asio::error::operation_aborted, "co_await"); }), true},
      {"the generic operation_canceled",
       thrown([] { throw boost::system::system_error(make_error_code(boost::system::errc::operation_canceled)); }), true},
      {"the standard operation_canceled",
       thrown([] { throw std::system_error(std::make_error_code(std::errc::operation_canceled)); }), true},
      {"the program's own", thrown([] { throw StopRequested("SIGTERM"); }), true},
      {"a race stopped on both sides", cancelled_race(), true},
      {"a race whose first side failed",
       thrown([] { throw asio::multiple_exceptions(std::make_exception_ptr(std::runtime_error("读取失败"))); }), false},
      {"a time-out", thrown([] { throw boost::system::system_error(asio::error::timed_out); }), false},
      {"a failure that names a cancellation", thrown([] { throw std::runtime_error("co_await: Operation canceled [system:125]"); }),
       false},
      {"something that is no exception", thrown([] { throw 125; }), false},
      {"nothing", nullptr, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_cancellation(row.error), row.stop) << row.name;
  }
  ASSERT_TRUE(rows[0].error);
  ASSERT_TRUE(rows[5].error);
}

}  // namespace
}  // namespace mirawen::utils

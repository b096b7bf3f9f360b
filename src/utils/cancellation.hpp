#pragma once
// A stop that was asked for (SIGTERM, Ctrl-C, the panel's stop button, a session or time limit)
// reaches the work under way as cancellation: Asio's operation_aborted (also the "co_await" refusal
// of a cancelled coroutine), std::errc::operation_canceled, or the program's own StopRequested;
// also when a race of coroutines (a || b) ends with all of them failed and the first by a stop.
// None of them is a failure: a catch site asks this one test, logs no failure for it, and lets the
// stop go on; the owner of the stopped work logs the stop once.

#include <exception>
#include <stdexcept>

namespace mirawen::utils {

// The program's own cancellation: a run ended because a stop was asked for.
class StopRequested : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_cancellation(const std::exception& error);
bool is_cancellation(const std::exception_ptr& error);

}  // namespace mirawen::utils

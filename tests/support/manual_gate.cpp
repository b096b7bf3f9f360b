/*
 * Hooks the throttle's clock and sleep to the gate object's fields, so paced calls finish without
 * real delay.
 */
#include "support/manual_gate.hpp"

#include "api/throttle.hpp"

#include <algorithm>

namespace mirawen::test {

ManualGate::ManualGate() {
  // Both lambdas hold this object's address, so the destructor must unhook them before its fields
  // go.
  api::detail::set_throttle_clock_for_tests([this] { return now; }, [this](double seconds) -> awaitable<void> {
    waits.push_back(seconds);
    now += seconds;
    co_return;
  });
}

ManualGate::~ManualGate() { api::detail::set_throttle_clock_for_tests(nullptr, nullptr); }

std::size_t ManualGate::waits_of_at_least(double seconds) const {
  return static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), [&](double w) { return w >= seconds; }));
}

}  // namespace mirawen::test

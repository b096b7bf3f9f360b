#pragma once
// The pacing gate of site calls (api/throttle.hpp) on a clock of the test's own while one lives:
// every wait at the gate is recorded and passes at once, moving that clock by its length.

#include <cstddef>
#include <vector>

namespace mirawen::test {

class ManualGate {
 public:
  ManualGate();
  // The gate's own clock and sleep come back.
  ~ManualGate();
  ManualGate(const ManualGate&) = delete;
  ManualGate& operator=(const ManualGate&) = delete;

  // How many waits lasted `seconds` or longer.
  std::size_t waits_of_at_least(double seconds) const;

  double now = 0;             // seconds on the gate's clock
  std::vector<double> waits;  // in order
};

}  // namespace mirawen::test

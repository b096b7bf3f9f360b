#pragma once
// Test seam of the work-item record (work_items.hpp), which no unit of the program calls: the
// record that every WorkItems made for a data folder uses, in place of the folder's file and this
// machine's processes, so that a simulation gives each of its processes the same simulated disk
// with an owner identity, a clock and a liveness of its own. Set only while no WorkItems is made.

#include "brain/work_items.hpp"

#include <functional>
#include <memory>

namespace mirawen::brain {

struct TestRecord {
  std::shared_ptr<RecordStore> store;
  RecordHost host;
};

// Asked once for every WorkItems made for a data folder; an empty function gives them the file
// and this machine again.
void set_record_for_tests(std::function<TestRecord()> record);

}  // namespace mirawen::brain

// The list of planned operations that the journal replay queues (one entry
// per change the commit will carry out), walked with op_mode/op_next.
#pragma once

#include <cstdint>
#include <vector>

struct DaPlannedOperation {
  std::uint32_t code = 0;      // the property number of the change
  std::uint64_t duration = 0;  // work estimate, at least 1
  std::uint64_t parameter = 0;
  std::uint64_t size = 0;
};

std::vector<DaPlannedOperation>& DaPlannedOperations();
void FreeDaPlannedOperations();

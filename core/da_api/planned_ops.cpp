#include "core/da_api/planned_ops.h"

std::vector<DaPlannedOperation>& DaPlannedOperations() {
  static std::vector<DaPlannedOperation> list;
  return list;
}

void FreeDaPlannedOperations() { DaPlannedOperations().clear(); }

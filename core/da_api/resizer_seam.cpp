#include "core/da_api/resizer_seam.h"

#include "core/da_api/errors.h"

void DaRegisterFsKind(std::uint32_t kind) { (void)kind; }

Common::Error DaResizerQueryPartitionInfo(DaPartitionParameters& record) {
  (void)record;
  return DaMakeError(CORVANE_HERE, DaError::kNoFsDetection);
}

Common::Error DaResizerReadControlStructures(DaPartitionParameters& record, int mode) {
  (void)record, (void)mode;
  return DaMakeError(CORVANE_HERE, DaError::kNoFsDetection);
}

Common::Error DaResizerFormatPartition(DaPartitionParameters& record, const DaTargetParameters& target) {
  (void)record, (void)target;
  return DaMakeError(CORVANE_HERE, DaError::kNoFsDetection);
}

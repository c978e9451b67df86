/*
 * Answers for the resizer without doing any file-system work: detection, formatting, resizing and
 * relabelling all end in kNoFsDetection, and only the two calculations for a raw copy can succeed.
 * The detection entries share NotDetected, which fills in a bare placement before it returns the
 * error, so the record has sizes even after that failure. The calculations check first and write
 * the destination afterwards, so a refused call leaves it as it was.
 */
#include "core/da_api/resizer_seam.h"

#include "core/da_api/errors.h"

void DaRegisterFsKind(std::uint32_t kind) { (void)kind; }

namespace {

// A detection that found nothing leaves the bare placement: the file system
// counts as filling the partition.
Common::Error NotDetected(DaPartitionParameters& record) {
  record.fsSectors = record.partitionSectors;
  record.declaredSectors = record.partitionSectors;
  record.sectorsPerBlock = 1;
  record.informationValid = 0;
  return DaMakeError(CORVANE_HERE, DaError::kNoFsDetection);
}

}  // namespace

Common::Error DaResizerQueryPartitionInfo(DaPartitionParameters& record) { return NotDetected(record); }

Common::Error DaResizerReadControlStructures(DaPartitionParameters& record, int mode) {
  (void)mode;
  return NotDetected(record);
}

Common::Error DaResizerFormatPartition(DaPartitionParameters& record, const DaTargetParameters& target) {
  (void)record, (void)target;
  return DaMakeError(CORVANE_HERE, DaError::kNoFsDetection);
}

// Until the library is linked only the raw copy (kind 0) computes: a blank
// one takes the whole place (one sector when the smallest is asked for), a
// copy keeps the size of what it copies.
Common::Error DaResizerCalculateParameters(DaPartitionParameters& destination, const DaTargetParameters& target) {
  if (target.kind != DaFsKind::kNone) return DaMakeError(CORVANE_HERE, DaError::kNoFsDetection);
  destination.kind = DaFsKind::kNone;
  // With 2048 partition sectors the result is 2048, or 1 when minimalSize is set.
  destination.fsSectors = target.minimalSize ? 1 : destination.partitionSectors;
  destination.sectorsPerBlock = 1;
  destination.blockCount = destination.fsSectors;
  return {};
}

Common::Error DaResizerCalculateCopyParameters(DaPartitionParameters& destination, DaPartitionParameters& source,
                                               const DaTargetParameters& target) {
  // The sector count is taken over below without conversion, so it means the same size only when
  // both sides use equal sectors.
  if (target.kind != DaFsKind::kNone || source.sectorSize != destination.sectorSize) {
    return DaMakeError(CORVANE_HERE, DaError::kNoFsDetection);
  }
  // What must fit is the source's file system, not its whole partition: 1000 file-system sectors
  // fit a destination of 1000 but not one of 999.
  if (destination.partitionSectors < source.fsSectors) return DaMakeError(CORVANE_HERE, DaError::kNoFsDetection);
  destination.kind = DaFsKind::kNone;
  destination.fsSectors = source.fsSectors;
  destination.sectorsPerBlock = 1;
  destination.blockCount = destination.fsSectors;
  return {};
}

Common::Error DaResizerCanceledError(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, kDaResizerCanceledId);
}

Common::Error DaResizerResizePartition(DaPartitionParameters& destination, DaPartitionParameters& source,
                                       const DaTargetParameters& target, bool* dataChanged) {
  (void)destination, (void)source, (void)target;
  // The pointer may be null. The flag is written even though the call fails, so the caller doesn't
  // read a stale value.
  if (dataChanged) *dataChanged = false;
  return DaMakeError(CORVANE_HERE, DaError::kNoFsDetection);
}

Common::Error DaResizerSetVolumeLabel(DaPartitionParameters& record, const DaTargetParameters& target,
                                      bool* dataChanged) {
  (void)record, (void)target;
  if (dataChanged) *dataChanged = false;
  return DaMakeError(CORVANE_HERE, DaError::kNoFsDetection);
}

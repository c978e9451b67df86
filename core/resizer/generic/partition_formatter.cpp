/*
 * Bridges the fdisk layer's create request to the resizer's format operation. The installed
 * callback copies the partition's placement into a fresh record, translates the request's target
 * and returns the format's error.
 */
#include "core/resizer/generic/partition_formatter.h"

#include "core/resizer/generic/operation.h"

namespace resizer {
namespace {

// The record is local, so whatever the format fills in is dropped and the caller gets only the
// error.
Common::Error FormatCreatedPartition(const Fdisk::Operation::PartitionParameters& partition,
                                     const Fdisk::Operation::TargetParameters& request) {
  PartitionParameters record;
  record.disk = partition.disk;
  record.sectorSize = partition.sectorSize;
  record.startSector = partition.start;
  record.partitionSectors = partition.length;
  return FormatPartition(record, TargetFromCreateRequest(request));
}

}  // namespace

// Fields not assigned here keep their defaults: setLabel stays 0 and writeBarrier null.
TargetParameters TargetFromCreateRequest(const Fdisk::Operation::TargetParameters& request) {
  TargetParameters t;
  // The number passes unchanged, so the request's kinds must be numbered like FSKind, for example
  // 15 for FAT32.
  t.kind = static_cast<std::uint32_t>(request.wantedKind);
  t.wantedClusterSectors = request.blockSize;
  t.wantedReservedSectors = request.reservedSectors;
  t.wantedFatCount = request.fatCount;
  t.wantedRootSectors = request.rootSize;
  t.allowLargeClusters = request.enable64KClusters ? 1 : 0;
  t.bytesPerInode = request.bytesPerInode;
  t.fsOptions = request.fsOptions;
  t.fsOptionsMask = request.fsOptionsMask;
  // No fitting: the FAT layout keeps the wanted root size and data start.
  t.strictGeometry = request.disableFitting ? 1 : 0;
  t.minimalSize = request.minimizeSize ? 1 : 0;
  t.newSerial = request.newSerialNumber ? 1 : 0;
  t.hiddenSectorsBase = request.extPartitionStart;
  t.keepBootGeometry = request.noGeometryFixUp ? 1 : 0;
  t.progressReceiver = request.callback;
  t.forceCheck = request.forceCheck ? 1 : 0;
  return t;
}

void InstallPartitionFormatter() { Fdisk::Operation::SetFormatPartition(&FormatCreatedPartition); }

}  // namespace resizer

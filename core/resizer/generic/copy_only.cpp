/*
 * Carries a file system to a new place with its block numbering intact, or refuses.
 * CalculateParameters must run before Resize: it takes the geometry from the source, restates it
 * in this disk's sectors and loads it here, and Resize then copies by that geometry. The second
 * group of methods only throws.
 */
#include "core/resizer/generic/copy_only.h"

#include <algorithm>

#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

void NoResizeFSProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  if (!source) throw FormatImpossible(CORVANE_HERE);
  if (source->GetType() != GetType()) throw ResizeImpossible(CORVANE_HERE);
  PartitionParameters info;
  source->GetInformation(info);
  if (info.sectorSize != sectorSize_) {
    // The blocks keep their bytes; they must still be whole sectors here.
    const std::uint64_t blockBytes = std::uint64_t{info.sectorsPerBlock} * info.sectorSize;
    // 8 sectors of 512 bytes make 4096 and become one 4096-byte sector; a 1024-byte block is
    // refused there, since 1024 % 4096 is not 0.
    if (sectorSize_ == 0 || blockBytes % sectorSize_ != 0) throw ResizeImpossible(CORVANE_HERE);
    info.sectorSize = sectorSize_;
    info.sectorsPerBlock = static_cast<std::uint32_t>(blockBytes / sectorSize_);
    info.fsSectors = info.declaredSectors = info.partitionSectors = std::uint64_t{info.sectorsPerBlock} * info.blockCount;
    info.disk = nullptr;
    info.startSector = 0;
  }
  // All checks before anything is written.
  if ((target.wantedClusterSectors != 0 && target.wantedClusterSectors != info.sectorsPerBlock) ||
      info.fsSectors > fsSectors_)
    throw ResizeImpossible(CORVANE_HERE);
  LoadInformation(info);
}

void NoResizeFSProcessor::Format() { throw FormatImpossible(CORVANE_HERE); }

void NoResizeFSProcessor::GetInformation(PartitionParameters& record) {
  FSProcessor::GetInformation(record);
  // Counts whole blocks only: 125 blocks of 8 sectors give 1000, even in a partition of 1003.
  record.fsSectors = record.declaredSectors = std::uint64_t{blockCount_} * sectorsPerBlock_;
}

void NoResizeFSProcessor::Resize(FSProcessor& source) {
  // Compared in bytes, because the two sides may count in different sector sizes.
  if (SameDisk(disk_, source.Disk()) && DeviceByteOffset() == source.DeviceByteOffset()) return;
  Bitmap used;
  source.GetBitmap(used);
  // A move over itself to a later place goes so that a cut leaves a move the
  // next run finishes.
  if (!ShiftOverItself(source, fsSectors_, {&used, sectorsPerBlock_, 0}, GetType())) CopyUsedBlocks(source, used);
  CheckSectorsCopied();
}

void UnsupportedFSProcessor::ReadControlStructures(std::uint32_t, const PartitionParameters*) {
  throw UnsupportedFS(CORVANE_HERE);
}

void UnsupportedFSProcessor::CalculateParameters(const TargetParameters&, FSProcessor*) {
  throw FormatImpossible(CORVANE_HERE);
}

// CalculateParameters has already thrown for a move, so arriving here means a caller skipped it.
void UnsupportedFSProcessor::Resize(FSProcessor&) { ThrowInternalError(CORVANE_HERE, Msg::ResizerIntUnsupportedResize); }

void UnsupportedFSProcessor::Format() { ThrowInternalError(CORVANE_HERE, Msg::ResizerIntUnsupportedFormat); }

void UnsupportedFSProcessor::GetBitmap(Bitmap&) { ThrowInternalError(CORVANE_HERE, Msg::ResizerIntUnsupportedBitmap); }

}  // namespace resizer

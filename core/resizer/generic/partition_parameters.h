// The records in which the resizer and the rest of the engine describe
// partitions and their file systems: PartitionParametersData (placement,
// geometry, counts, label and the kind-specific words the processors fill),
// PartitionParameters (the same with the error met while gathering it), and
// TargetParameters (what a created, formatted, resized or relabelled file
// system is to become). Pointer fields are pointer-sized; sector numbers and
// sizes are 64-bit.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/include/fdisk/ver2/simpdisk.h"

class ResizerCallback;

namespace resizer {

// File-system kinds: the index of the resizer's factory table.
enum FSKind : std::uint32_t {
  kFSNone = 0,
  kFSReiser4 = 1,
  kFSReiserFS = 2,
  kFSJFS = 3,
  kFSExt4 = 4,
  kFSExt3 = 5,
  kFSExt2 = 6,
  kFSHFSPlus = 7,
  kFSHFSX = 8,
  kFSXFS = 9,
  kFSNTFS = 10,
  kFSReFS = 11,
  kFSReFS1 = 12,
  kFSHPFS = 13,
  kFSFAT16 = 14,  // FAT12 and FAT16
  kFSFAT32 = 15,
  kFSExFAT = 16,
  kFSLinuxSwap = 17,
  kFSGFS2 = 18,
  kFSLVMPhysicalVolume = 19,
  kFSOracleASM = 20,
  kFSVinum = 21,
  kFSBitLocker = 22,
  kFSAPFS = 23,
};
inline constexpr std::uint32_t kFSKindCount = 24;

inline constexpr std::uint32_t kLabelUnits = 256;

// Whether a file system of `fsSectors` leaves more than 1 MiB of its
// partition of `partitionSectors` unused: it did not grow with the partition
// (a growth that wrote the larger table entry first and stopped before the
// file system followed). A file system that fills its partition leaves at
// most a few clusters.
inline bool FileSystemShortOfPartition(std::uint64_t fsSectors, std::uint64_t partitionSectors, std::uint32_t sectorSize) {
  constexpr std::uint64_t kUnusedLimit = std::uint64_t{1} << 20;
  return fsSectors != 0 && fsSectors < partitionSectors && (partitionSectors - fsSectors) * sectorSize > kUnusedLimit;
}

struct PartitionParametersData {
  Fdisk::SimpleDisk* disk = nullptr;
  std::uint32_t sectorSize = 0;
  std::uint64_t startSector = 0;
  std::uint64_t partitionSectors = 0;
  // A sector inside the file system whose new place the caller wants after a
  // resize; processors that move blocks translate it.
  std::uint64_t trackedSector = 0;
  // The caller's cancellation byte, or null for none.
  std::uint8_t* cancelFlag = nullptr;
  std::uint32_t kind = kFSNone;
  // Bit i set: kind i is a candidate for detection.
  std::uint32_t candidateKinds = 0;
  std::uint32_t flags = 0;
  std::uint64_t fsSectors = 0;
  // The size the file system's own header declares.
  std::uint64_t declaredSectors = 0;
  std::uint32_t sectorsPerBlock = 0;
  std::uint64_t blockCount = 0;
  std::uint64_t freeBlocks = 0;

  // Kind-specific words. FAT and exFAT (exFAT keeps its cluster-heap offset in
  // reservedSectors; NTFS keeps its boot-file sectors there).
  std::uint32_t reservedSectors = 0;
  std::uint32_t fatFlags = 0;  // bit 0: 12-bit FAT
  std::uint32_t fatSectors = 0;
  std::uint8_t fatCount = 0;
  std::uint32_t rootDirSectors = 0;
  std::uint32_t rootEntriesNeeded = 0;
  std::uint32_t clustersNeededBySize[8] = {};
  std::uint8_t activeFat = 0;
  // NTFS.
  std::uint32_t fileRecordSize = 0;
  std::uint64_t mftRecordCount = 0;
  // Other kinds: the file-system feature word (ext, XFS, ReiserFS), the JFS
  // pair, inode count, statistics counters, a 64-bit file-system word (journal
  // size), the end of the used area in sectors and the HFS+ words.
  std::uint32_t featureWord = 0;
  std::uint16_t shortWord = 0;
  std::uint32_t longWord = 0;
  std::uint64_t inodeCount = 0;
  std::uint64_t counters[13] = {};
  std::uint64_t fsWord = 0;
  std::uint64_t usedEndSectors = 0;
  std::uint64_t hfsJournalBlocks = 0;
  std::uint32_t hfsWords[10] = {};

  char16_t label[kLabelUnits] = {};
  std::uint8_t volumeId[16] = {};
  // The record was filled by a complete metadata read and may be handed back
  // to ReadControlStructures.
  std::uint8_t informationValid = 0;
  std::uint64_t fileBytes = 0;
  std::uint64_t badBlocks = 0;
  std::uint64_t freeMftRecordCount = 0;  // NTFS
  std::uint64_t fileCount = 0;
  std::uint64_t directoryCount = 0;
  // NTFS words after the counts.
  std::uint64_t extraLinkCount = 0;
  std::uint64_t logFileClusters = 0;
  std::uint64_t reqBlocks[13] = {};
  std::uint64_t smallStructureSectors[12] = {};
  std::uint8_t backupBootInMiddle = 0;
};

// The data and the error met when it was gathered (null for none). Copying
// copies the reference.
struct PartitionParameters : PartitionParametersData {
  Common::Error error;

  // Clears every field and releases the error.
  void Clear() { *this = PartitionParameters{}; }
  PartitionParametersData& Data() { return *this; }
  const PartitionParametersData& Data() const { return *this; }
};

struct TargetParameters {
  std::uint32_t kind = kFSNone;  // 0 = raw copy
  std::uint32_t wantedClusterSectors = 0;  // 0 = the processor chooses
  std::uint32_t wantedReservedSectors = 0;
  std::uint8_t wantedFatCount = 0;
  std::uint16_t wantedRootSectors = 0;
  std::uint32_t wantedMftRecords = 0;
  std::uint8_t allowLargeClusters = 0;
  std::uint8_t allowSmallFat32 = 0;
  std::uint8_t strictGeometry = 0;
  std::uint8_t minimalSize = 0;
  std::uint8_t newSerial = 0;
  std::uint8_t setLabel = 0;
  char16_t label[kLabelUnits] = {};
  // Sector from which a boot sector's hidden-sector count is measured.
  std::uint32_t hiddenSectorsBase = 0;
  // A fix-up after restore leaves a boot sector's geometry and hidden sectors.
  std::uint8_t keepBootGeometry = 0;
  ResizerCallback* progressReceiver = nullptr;
  std::uint64_t* progressCounter = nullptr;
  // Has every write made so far reach the medium (a flush of the drives), so
  // that no later write can land before them; null: the writes are not
  // flushed in between. A resize that writes in stages, each of which leaves
  // a sound volume behind, calls it between the stages.
  Common::Error (*writeBarrier)() = nullptr;
  std::uint8_t forceCheck = 0;
  std::uint32_t alignmentSectors = 0;
  // APFS: the role word and mask of the volume to be recognised.
  std::uint32_t roleWord = 0;
  std::uint32_t roleMask = 0;
  // ext: bytes of volume per inode (0 = the processor's default), and the
  // features a new file system is to have: the bits of `fsOptionsMask` are
  // taken from `fsOptions`, in the ext processors' feature word.
  std::uint32_t bytesPerInode = 0;
  std::uint32_t fsOptions = 0;
  std::uint32_t fsOptionsMask = 0;
};

}  // namespace resizer

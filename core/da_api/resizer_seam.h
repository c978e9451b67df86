// What the façade takes from the resizer library: the record that describes a
// partition's file system, the record that says what a file system is to
// become, the registration of the file-system kinds and the detection and
// format entries. Until the library is linked, the records are the façade's
// own with the library's field names and every entry answers "not available":
// a partition then keeps the kind its type byte suggests and has no label.
#pragma once

#include <cstdint>

#include "core/common/error.h"

namespace Fdisk {
class SimpleDisk;
}

// The receiver of the resizer's progress (on the resizer's report thread)
// and errors.
class ResizerCallback {
 public:
  virtual ~ResizerCallback() = default;
  virtual void OnProgress(std::uint32_t step, std::uint32_t stepCount, std::uint64_t units, std::uint64_t current) = 0;
  virtual void OnError(const Common::Error& error) = 0;
};

// File-system kinds (the resizer's kind numbers 0 to 23).
namespace DaFsKind {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kReiser4 = 1;
inline constexpr std::uint32_t kReiserFs = 2;
inline constexpr std::uint32_t kJfs = 3;
inline constexpr std::uint32_t kExt4 = 4;
inline constexpr std::uint32_t kExt3 = 5;
inline constexpr std::uint32_t kExt2 = 6;
inline constexpr std::uint32_t kHfsPlus = 7;
inline constexpr std::uint32_t kHfsx = 8;
inline constexpr std::uint32_t kXfs = 9;
inline constexpr std::uint32_t kNtfs = 10;
inline constexpr std::uint32_t kRefs = 11;
inline constexpr std::uint32_t kRefs1 = 12;
inline constexpr std::uint32_t kHpfs = 13;
inline constexpr std::uint32_t kFat16 = 14;
inline constexpr std::uint32_t kFat32 = 15;
inline constexpr std::uint32_t kExFat = 16;
inline constexpr std::uint32_t kLinuxSwap = 17;
inline constexpr std::uint32_t kGfs2 = 18;
inline constexpr std::uint32_t kLvmPv = 19;
inline constexpr std::uint32_t kOracleAsm = 20;
inline constexpr std::uint32_t kVinum = 21;
inline constexpr std::uint32_t kBitLocker = 22;
inline constexpr std::uint32_t kApfs = 23;
inline constexpr std::uint32_t kCount = 24;
// Every kind a detection may try (bits 1 to 23).
inline constexpr std::uint32_t kAllCandidates = 0xFFFFFE;
}  // namespace DaFsKind

// Bit 0 of the FAT flag word: the volume has at most 4084 clusters, so its
// FAT has 12-bit entries.
inline constexpr std::uint32_t kFatFlag12Bit = 1;

inline constexpr std::size_t kFsLabelUnits = 256;

// A partition as the file-system layer describes it.
struct DaPartitionParameters {
  Fdisk::SimpleDisk* disk = nullptr;
  std::uint32_t sectorSize = 0;
  std::uint64_t startSector = 0;
  std::uint64_t partitionSectors = 0;
  std::uint64_t trackedSector = 0;
  std::uint8_t* cancelFlag = nullptr;
  std::uint32_t kind = 0;
  std::uint32_t candidateKinds = 0;
  std::uint32_t flags = 0;
  std::uint64_t fsSectors = 0;
  std::uint64_t declaredSectors = 0;
  std::uint32_t sectorsPerBlock = 0;
  std::uint64_t blockCount = 0;
  std::uint64_t freeBlocks = 0;
  std::uint32_t fatFlags = 0;
  char16_t label[kFsLabelUnits] = {};
  std::uint8_t volumeId[16] = {};
  std::uint8_t informationValid = 0;
  std::uint64_t fileBytes = 0;
  std::uint64_t badBlocks = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t directoryCount = 0;
  // The error of the analysis that filled the record.
  Common::Error error;
};

// What a created, formatted, resized or relabelled file system is to become.
struct DaTargetParameters {
  std::uint32_t kind = 0;
  std::uint32_t wantedClusterSectors = 0;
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
  char16_t label[kFsLabelUnits] = {};
  std::uint32_t hiddenSectorsBase = 0;
  std::uint8_t keepBootGeometry = 0;
  ResizerCallback* progressReceiver = nullptr;
  std::uint64_t* progressCounter = nullptr;
  std::uint8_t forceCheck = 0;
  std::uint32_t alignmentSectors = 0;
};

// The resizer's "Operation is canceled." (a cancel of a long operation).
inline constexpr Common::MessageId kDaResizerCanceledId = 0x70022;
Common::Error DaResizerCanceledError(const Common::ErrorLocation& where);

// Registers the factory of every kind (ascending) with the resizer.
void DaRegisterFsKind(std::uint32_t kind);
// Detection only (the resizer's partition query).
Common::Error DaResizerQueryPartitionInfo(DaPartitionParameters& record);
// The control structures read in mode 0 (full) or mode 1 (quick).
Common::Error DaResizerReadControlStructures(DaPartitionParameters& record, int mode);
Common::Error DaResizerFormatPartition(DaPartitionParameters& record, const DaTargetParameters& target);
// The parameters a file system of the target would have at the destination's
// place: a new one, or (Copy) one made from the source.
Common::Error DaResizerCalculateParameters(DaPartitionParameters& destination, const DaTargetParameters& target);
Common::Error DaResizerCalculateCopyParameters(DaPartitionParameters& destination, DaPartitionParameters& source,
                                               const DaTargetParameters& target);
// Moves, copies or resizes the source's file system into the destination;
// `dataChanged` tells whether sectors were written before a failure.
Common::Error DaResizerResizePartition(DaPartitionParameters& destination, DaPartitionParameters& source,
                                       const DaTargetParameters& target, bool* dataChanged);
// Sets the label (and force-check flag) of the record's file system.
Common::Error DaResizerSetVolumeLabel(DaPartitionParameters& record, const DaTargetParameters& target,
                                      bool* dataChanged);

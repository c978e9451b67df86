// Whether a partition is a BitLocker volume. The OS-side model may already
// know the partition's kind; otherwise the first sector of each extent of the
// partition's volume is read and the BitLocker volume identifier looked for at
// byte 0xA0 (a volume may be spread over several extents, or be known only by
// them, as on dynamic disks and software RAID).
//
// The OS-side disk model lives in a higher layer; it implements the small
// views below and installs the function that finds a partition by its façade
// id (InstallOsPartitionFinder). Until it does, no partition is found and
// IsPartitionBitLocker answers false.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/error.h"

namespace Processor {

// A disk of the OS-side model.
class OsDisk {
 public:
  virtual ~OsDisk() = default;
  virtual std::uint32_t GetSectorSize() = 0;
  // Reads whole sectors from `first` into the buffer (a multiple of the sector
  // size, aligned to it).
  virtual Common::Error Read(std::uint64_t first, std::span<std::uint8_t> buffer) = 0;
};

// One extent of a volume: where on which disk it starts.
class OsVolumeExtent {
 public:
  virtual ~OsVolumeExtent() = default;
  virtual std::shared_ptr<OsDisk> GetDisk() = 0;
  virtual std::uint64_t GetStart() = 0;
};

// A partition of the OS-side model.
class OsPartition {
 public:
  virtual ~OsPartition() = default;
  // The file-system kind (the resizer's kind numbers).
  virtual std::int32_t GetKind() = 0;
  virtual std::vector<std::shared_ptr<OsVolumeExtent>> GetVolumeLocations() = 0;
};

// Probe results.
inline constexpr std::int32_t kNotBitLocker = 0;
inline constexpr std::int32_t kBitLockerByKind = 1;
inline constexpr std::int32_t kBitLockerBySignature = 2;

inline constexpr std::int32_t kBitLockerKind = 22;
inline constexpr std::size_t kBitLockerGuidOffset = 0xA0;

// Answers kBitLockerByKind without reading when the model reports kind 22,
// kBitLockerBySignature when an extent's first sector carries one of the two
// identifiers, else kNotBitLocker. A failed read ends the probe with its error
// and leaves `result` unwritten.
Common::Error DetectBitLockerPartition(const std::shared_ptr<OsPartition>& partition, std::int32_t& result);

// Finds the OS-side partition with a façade partition id over a fresh view of
// the live model; null when there is none.
using OsPartitionFinder = std::shared_ptr<OsPartition> (*)(std::uint64_t facadeId);
void InstallOsPartitionFinder(OsPartitionFinder finder);

// True when the probe of the partition succeeds with a non-zero result.
bool IsPartitionBitLocker(std::uint64_t facadeId);

}  // namespace Processor

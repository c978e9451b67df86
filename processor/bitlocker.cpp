/*
 * Decides whether a partition holds BitLocker by asking the cheapest source first: the kind the
 * model already reports, then the first sector of each volume extent until one carries an
 * identifier. The lookup by façade id goes through one process-wide finder pointer, kept atomic so
 * that installing it and probing may happen on different threads. The probe reports errors to its
 * direct callers, while the yes/no query folds them into "no".
 */
#include "processor/bitlocker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

namespace Processor {

namespace {

// The two BitLocker volume identifiers in their on-disk GUID layout (first
// three fields little-endian): 4967D63B-2E29-4AD8-8399-F6A339E3D000 and ...D001.
constexpr std::array<std::uint8_t, 16> kBitLockerGuidA = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                                                          0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x00};
constexpr std::array<std::uint8_t, 16> kBitLockerGuidB = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                                                          0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01};

std::atomic<OsPartitionFinder> gFinder{nullptr};

// One sector, aligned to the sector size as the disk layer wants it.
struct SectorBuffer {
  explicit SectorBuffer(std::size_t size)
      : bytes(static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{Alignment(size)}))), size(size) {}
  ~SectorBuffer() { ::operator delete(bytes, std::align_val_t{Alignment(size)}); }
  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;
  // Allocation and release both compute the alignment here, because aligned delete must be given
  // the same value as the matching new. Sizes 512 and 4096 give themselves; 8192 stops at the cap
  // of 4096.
  static std::size_t Alignment(std::size_t size) {
    // A power of two no larger than the size (sector sizes are powers of two).
    std::size_t a = 1;
    while (a * 2 <= size && a < 4096) a *= 2;
    return a;
  }
  std::uint8_t* bytes;
  std::size_t size;
};

bool CarriesIdentifier(const SectorBuffer& sector) {
  // The identifier ends at byte 0xA0 + 16 = 176, so a shorter sector is refused before the
  // comparison could run past the buffer.
  if (sector.size < kBitLockerGuidOffset + kBitLockerGuidA.size()) return false;
  const std::uint8_t* at = sector.bytes + kBitLockerGuidOffset;
  return std::equal(kBitLockerGuidA.begin(), kBitLockerGuidA.end(), at) ||
         std::equal(kBitLockerGuidB.begin(), kBitLockerGuidB.end(), at);
}

}  // namespace

Common::Error DetectBitLockerPartition(const std::shared_ptr<OsPartition>& partition, std::int32_t& result) {
  if (!partition) {
    result = kNotBitLocker;
    return Common::Error();
  }
  if (partition->GetKind() == kBitLockerKind) {
    result = kBitLockerByKind;
    return Common::Error();
  }
  for (const std::shared_ptr<OsVolumeExtent>& extent : partition->GetVolumeLocations()) {
    // Extents without a disk or a sector size are skipped, not reported, so the remaining ones
    // still get their chance.
    if (!extent) continue;
    std::shared_ptr<OsDisk> disk = extent->GetDisk();
    if (!disk) continue;
    const std::uint32_t sectorSize = disk->GetSectorSize();
    if (sectorSize == 0) continue;
    SectorBuffer sector(sectorSize);
    Common::Error read = disk->Read(extent->GetStart(), std::span<std::uint8_t>(sector.bytes, sector.size));
    if (read.HasError()) return read;
    if (CarriesIdentifier(sector)) {
      result = kBitLockerBySignature;
      return Common::Error();
    }
  }
  result = kNotBitLocker;
  return Common::Error();
}

void InstallOsPartitionFinder(OsPartitionFinder finder) { gFinder.store(finder); }

bool IsPartitionBitLocker(std::uint64_t facadeId) {
  const OsPartitionFinder finder = gFinder.load();
  if (!finder) return false;
  // Set beforehand because a failing probe does not write it.
  std::int32_t result = kNotBitLocker;
  const Common::Error probe = DetectBitLockerPartition(finder(facadeId), result);
  return probe.IsOk() && result != kNotBitLocker;
}

}  // namespace Processor

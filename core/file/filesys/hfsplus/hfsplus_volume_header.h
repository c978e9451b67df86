// One copy of the HFS+ volume header (the primary at byte 1024, or the
// alternate 1024 bytes before the volume's end) as its 512 raw bytes: the
// checks that accept a volume, the read-only conditions it shows, the marks
// of a mounted volume, and its write-back. Also the block and date
// conversions that the driver's objects share.
#pragma once

#include <array>
#include <cstdint>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/hfsplus/hfsplus_journal.h"

namespace hfsplus {

class HFSPlusVolumeHeader : public JournaledFileSystemObject {
 public:
  // Reads and checks the copy; sets the volume read-only when the copy shows
  // a lock or an unclean unmount; on the primary of a writable volume, puts
  // the mount marks into memory (they reach the disk with the first flush
  // after a change). Short read 0x40001; a header the format does not allow
  // 0x4000D.
  HFSPlusVolumeHeader(VolumeContext& volume, bool isAlternate, std::uint64_t volumeSectors);

  // The first sector of a copy; the alternate copy of an empty volume is
  // 0x4000E.
  static std::uint64_t Start(bool isAlternate, std::uint64_t volumeSectors, std::uint32_t sectorSize);

  std::uint64_t Size() override { return Codec::HfsPlus::kVolumeHeaderSize; }
  // The sectors of the copy from `offset` on; an offset at or past 512 or not
  // a multiple of the sector size is 0x4000D.
  SectorArea AreaByOffset(std::uint64_t offset) override;
  // Writes the copy when it was changed and the volume is writable (a short
  // write is 0x40003); the modified flag goes in every case.
  void Flush() override;

  // Takes from `other` what both copies share: modifyDate, the counters,
  // nextAllocation, nextCatalogID, writeCount, encodingsBitmap, finderInfo
  // and the five forks. The copy keeps its identity, geometry, attributes
  // and its other dates.
  void CopyFrom(const HFSPlusVolumeHeader& other);
  // Inconsistent set; unmounted cleared unless finderInfo names a boot
  // folder or startup application (words 0, 1 and 5).
  void MarkMounted();
  void MarkUnmounted();
  // modifyDate becomes the current time (UTC, as every other date).
  void UpdateModifyDate();
  void IncrementWriteCount();

  bool IsAlternate() const { return isAlternate_; }
  // The raw header: readers take fields, writers store them and call
  // MarkModified.
  Codec::HfsPlus::VolumeHeaderView View() { return Codec::HfsPlus::VolumeHeaderView(header_); }
  Codec::HfsPlus::ConstVolumeHeaderView View() const {
    return Codec::HfsPlus::ConstVolumeHeaderView(std::span<const std::uint8_t, 512>(header_));
  }

 private:
  void Check() const;
  void CheckFork(std::uint32_t fileId) const;

  std::array<std::uint8_t, Codec::HfsPlus::kVolumeHeaderSize> header_{};
  bool isAlternate_;
  std::uint64_t volumeSectors_;
};

// The checks of the signature, version and block size that both the first
// raw look at a volume and each copy make: 0x4000D when they fail.
void CheckSignatureAndBlockSize(Codec::HfsPlus::ConstVolumeHeaderView header, std::uint32_t sectorSize);

// Block -> first volume sector (0 for block 0); a block past 64 bits of
// sectors is 0x4000D.
std::uint64_t BlocksToSectors(std::uint64_t block, std::uint32_t blockSize, std::uint32_t sectorSize);

// Dates: HFS+ seconds since 1904-01-01 and milliseconds since 1970 UTC.
inline constexpr std::int64_t kHfsEpochOffsetSeconds = Codec::HfsPlus::kEpochTo1970;
std::uint32_t HfsTimeNow();
std::uint32_t UnixMsToHfsTime(std::int64_t ms);
std::int64_t HfsTimeToUnixMs(std::uint32_t t);

}  // namespace hfsplus

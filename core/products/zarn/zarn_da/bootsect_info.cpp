/*
 * Turns the boot sector of a FAT or NTFS volume into a partition object that can answer questions
 * about cluster geometry and little else. Control runs from the disk overload, which reads one
 * sector, into the buffer overload, which checks size and signature, decodes the fields and builds
 * the object. The constructor copies the numbers it needs, so the object depends on neither the
 * buffer nor the disk afterwards.
 */
#include "core/products/zarn/zarn_da/bootsect_info.h"

#include <vector>

#include "core/codec/fat/fat_codec.h"

namespace zarn {

namespace {

class bootsect_info : public partition_info_base {
 public:
  bootsect_info(std::uint32_t kind, const Codec::Fat::BootSector& boot) : kind_(kind) {
    // NTFS takes this one field, so its reserved sectors, FAT count, FAT size and root entries
    // stay 0. A kind outside these three leaves all five at 0 and is still not an error.
    if (kind == kKindNtfs || kind == kKindFat16 || kind == kKindFat32) sectorsPerCluster_ = boot.sectorsPerCluster;
    if (kind == kKindFat16 || kind == kKindFat32) {
      reservedSectors_ = boot.reservedSectors;
      fatCount_ = boot.fatCount;
    }
    // The FAT size has a separate source field in each FAT layout. Root entries stay 0 for FAT32,
    // whose root directory is an ordinary cluster chain.
    if (kind == kKindFat16) {
      rootEntries_ = boot.rootEntries;
      fatSize_ = boot.fatSectors16;
    }
    if (kind == kKindFat32) fatSize_ = boot.fatSectors32;
  }

  std::uint32_t GetKind() override { return kind_; }
  // Counted in sectors, not bytes: 8 sectors per cluster answers 8, which at the 512 of
  // GetVolumeSectorSize means clusters of 4096 bytes.
  std::uint64_t GetBlockSize() override { return sectorsPerCluster_; }
  std::uint64_t GetFatSize() override { return fatSize_; }
  std::uint64_t GetFatCount() override { return fatCount_; }
  std::uint64_t GetRootEntries() override { return rootEntries_; }
  std::uint64_t GetReservedSectors() override { return reservedSectors_; }
  std::uint32_t GetVolumeSectorSize() override { return 512; }
  Common::Error IoOp(std::uint32_t, std::uint64_t, void*, std::uint64_t) override {
    return UnsupportedError(CORVANE_HERE);
  }

  std::uint64_t GetStart() override { return 0; }
  std::uint64_t GetLength() override { return 0; }
  std::uint64_t GetNumber(std::uint32_t) override { return 0; }
  std::uint8_t GetSortedLetter(std::uint32_t) override { return 0; }
  std::uint8_t GetLetter() override { return 0; }
  std::uint8_t GetTypeByte() override { return 0; }
  std::uint64_t GetIndex() override { return 0; }
  std::uint32_t GetFsOptions() override { return 0; }
  bool IsPrimary() override { return false; }
  bool IsActive() override { return false; }
  bool IsHidden() override { return false; }
  bool IsPartOfComposite() override { return false; }
  std::shared_ptr<disk_info> GetDisk() override { return nullptr; }
  std::shared_ptr<partition_identifier> GetIdentifier() override { return nullptr; }
  std::shared_ptr<partition_identifier> GetRestoredFrom() override { return nullptr; }
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override { return nullptr; }
  std::unique_ptr<i_dir> OpenRootDirectory(bool) override { return nullptr; }
  Guid GetPartitionGuid() override { return {}; }
  Guid GetAuxGuid() override { return {}; }
  Guid GetTypeGuid() override { return {}; }
  Guid GetApfsGroupGuid() override { return {}; }
  std::string GetFsSerial() override { return {}; }
  std::u16string GetLabel() override { return {}; }
  std::u16string GetDeviceName() override { return {}; }
  std::u16string GetAlternativeName() override { return {}; }
  std::u16string GetStrid() override { return {}; }

 private:
  std::uint32_t kind_;
  std::uint32_t sectorsPerCluster_ = 0;
  std::uint32_t fatSize_ = 0;
  std::uint32_t fatCount_ = 0;
  std::uint32_t rootEntries_ = 0;
  std::uint32_t reservedSectors_ = 0;
};

}  // namespace

Common::Error GetBootsectorInfo(std::span<const std::uint8_t> sector, std::uint32_t kind,
                                std::shared_ptr<partition_info>& out) {
  out.reset();
  // Any non-empty multiple of the unit holds at least one unit, which keeps first() below within
  // bounds. A 4096-byte sector passes as 8 units, and its first 512 bytes are decoded.
  if (sector.empty() || sector.size() % Codec::Fat::kBootSectorSize != 0) return InvalidBootsectorError(CORVANE_HERE);
  // NTFS and unlisted kinds are decoded with the FAT16 layout too; the constructor then decides by
  // kind which of the decoded fields count.
  const Codec::Fat::Layout layout = kind == kKindFat32 ? Codec::Fat::Layout::kFat32 : Codec::Fat::Layout::kFat16;
  const Codec::Fat::BootSector boot = Codec::Fat::DecodeBootSector(sector.first(Codec::Fat::kBootSectorSize), layout);
  if (boot.signature != Codec::Fat::kBootSignature) return InvalidBootsectorError(CORVANE_HERE);
  out = std::make_shared<bootsect_info>(kind, boot);
  return {};
}

Common::Error GetBootsectorInfo(disk_info& disk, std::uint64_t sector, std::uint32_t kind,
                                std::shared_ptr<partition_info>& out) {
  out.reset();
  std::vector<std::uint8_t> buffer(disk.GetSectorSize(), 0);
  const Common::Error read = disk.IoOp(kModelRead, sector, buffer.data(), 1);
  if (read.HasError()) return read;
  return GetBootsectorInfo(buffer, kind, out);
}

}  // namespace zarn

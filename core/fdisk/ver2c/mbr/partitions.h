// The MBR scheme's picture of one disk: an image of sector 0 and every record
// of the disk (the whole disk, primary entries, the extended partition and its
// EBRs, logical partitions) in ascending start order. It loads itself, edits
// records in memory and writes back only the tables that changed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "core/fdisk/ver2c/mbr/partition_info.h"
#include "core/fdisk/ver2c/sector_buffer.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "core/include/fdisk/ver2c/advanced_locus.h"

namespace Fdisk::Mbr {

class Partitions {
 public:
  explicit Partitions(SimpleDisk* disk);
  Partitions(const Partitions& other);
  Partitions& operator=(const Partitions& other);
  void Swap(Partitions& other);

  Common::Error Load();
  void Reset();
  // Writes the dirty tables and sector 0 when its image changed, in an order
  // that leaves the tables sound after each write where any order can. The
  // sectors to be written are read first; a failed write puts them back and
  // is thrown (a sector that cannot be read first is thrown, nothing written).
  Common::Error Commit();
  void ReadMbr();
  void WriteMbr();
  Common::Error ReadSectors(std::uint64_t start, void* buffer, std::uint64_t count);
  Common::Error WriteSectors(std::uint64_t start, const void* buffer, std::uint64_t count);

  std::uint32_t GetSectorSize() const { return disk_->GetSectorSize(); }
  AdvancedLocus GetGeometry() const;
  std::uint64_t GetAddressableSize() const;
  std::uint64_t GetChsLimit() const;
  std::uint32_t RoundUpToCylinder(std::uint64_t& sector) const;
  void Renumber();
  std::vector<PartitionInfo> GetRegions() const;
  void ZeroImage() { image_.fill(0); }
  // Clears the table and the signature of sector 0's image (the boot code
  // stays) and marks sector 0 for writing.
  void ClearTableInImage() {
    std::fill(image_.begin() + kTailOffset, image_.end(), std::uint8_t{0});
    mbrDirty_ = true;
  }

  // Editing.
  PartitionInfo Create(std::uint64_t start, std::uint64_t length, bool primary, std::int32_t type, bool alignStart,
                       bool alignEnd);
  PartitionInfo CreatePrimary(std::uint64_t start, std::uint64_t length, std::int32_t type, bool alignStart,
                              bool alignEnd);
  PartitionInfo CreateExtended(std::uint64_t start, std::uint64_t length, std::int32_t type, bool alignStart,
                               bool alignEnd);
  bool Delete(std::uint64_t start);
  PartitionInfo MoveOn(std::uint64_t oldStart, std::uint64_t& newStart, std::uint64_t& newLength);
  bool ChangeType(std::uint64_t start, std::int32_t type);
  PartitionInfo ChangePrimaryFlag(std::uint64_t start, bool primary);
  bool SetStatus(std::uint64_t start, std::uint8_t status);
  PartitionInfo SetHidden(std::uint64_t start, HiddenMode mode);

  // What is wrong with the layout, one entry per fault (its kind and the
  // sectors involved): data partitions that overlap, an EBR on a data sector
  // or outside the extended partition, a logical partition outside it, a
  // primary partition inside it, a second extended partition in sector 0.
  // An edit may leave faults that the disk already had, never add one.
  using Faults = std::set<std::tuple<int, std::uint64_t, std::uint64_t>>;
  Faults FindFaults() const;

  std::vector<PartitionInfo>& Records() { return records_; }
  const std::vector<PartitionInfo>& Records() const { return records_; }
  SimpleDisk* Disk() const { return disk_; }
  // The device the list reads and writes (a copy kept over another view of
  // the same disk takes the current one).
  void SetDisk(SimpleDisk* disk) { disk_ = disk; }
  const std::array<std::uint8_t, 512>& Image() const { return image_; }
  bool IsMbrDirty() const { return mbrDirty_; }

 private:
  using Index = std::size_t;
  static constexpr Index kNone = static_cast<Index>(-1);

  void AdoptRecords();
  Index LowerBound(std::uint64_t sector) const;
  Index FindContainer(const PartitionInfo& record) const;
  Index FindExtendedOf(const PartitionInfo& record) const;
  Index FindByStart(std::uint64_t sector) const;
  Index FindInTable(std::uint64_t tableSector, std::int32_t slot) const;
  std::uint64_t ChainEnd(Index record) const;
  Index InsertSorted(Index at, const PartitionInfo& record);
  void Normalize();
  void MoveContainerStart(Index record, std::uint64_t newStart);
  void RebaseChain(Index record, std::uint64_t base);
  void AssignNumbers();
  bool DeleteRecord(std::uint64_t start);
  PartitionInfo MakeLogical(std::uint64_t start, std::uint64_t length, std::int32_t type, std::uint64_t tableSector,
                            std::uint64_t extendedBase);
  PartitionInfo MakeLinkFrom(std::uint64_t start, std::uint64_t length, Index previous, Index next);
  PartitionInfo CreateFirstLogical(std::uint64_t start, std::uint64_t length, std::int32_t type, Index at);
  bool Align(ChsStep step, std::uint64_t& sector) const;
  void CheckFits(std::uint64_t start, std::uint64_t end) const;
  // Refuses (0x108405) a layout with a fault that `before` did not list.
  void CheckNoNewFaults(const Faults& before) const;
  // Sectors read before a commit overwrites them, in write order.
  using KeptSectors = std::vector<std::pair<std::uint64_t, std::unique_ptr<SectorBuffer>>>;
  // Reads every sector given; throws (0x108403) when one cannot be read.
  KeptSectors KeepSectors(const std::vector<std::uint64_t>& sectors);
  // Writes the kept sectors back, last first; the first failure is returned.
  Common::Error PutBack(const KeptSectors& kept);
  // Whether an EBR's table links to a further EBR.
  static bool HasLink(const TableTail& table);
  // Writes the EBR's table with its links taken out (the chain ends there).
  void WriteWithoutLinks(const PartitionInfo& r);
  // Refuses types that no partition can have: 0 (an empty slot) and the
  // extended types, which only the chain's own entries carry.
  static void CheckPartitionType(std::int32_t type);

  std::array<std::uint8_t, 512> image_{};
  std::vector<PartitionInfo> records_;
  SimpleDisk* disk_;
  bool mbrDirty_ = false;
};

}  // namespace Fdisk::Mbr

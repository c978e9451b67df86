// The MBR scheme's record of one table entry, and the walk over the MBR and
// the chain of EBRs. The record of the whole disk and every extended record
// also hold the table that they point to (bytes 426 to 511 of its sector:
// the hidden-type record, disk signature, four entries and the signature).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>

#include "core/codec/mbr_codec.h"
#include "core/include/fdisk/ver2/fdisk_error.h"

// Defined once, in core/fdisk/ver2c/common/system_info (system_info.h).
namespace Fdisk {
bool IsExtendedPartitionType(std::uint8_t type);
bool IsWindowsPartitionType(std::uint8_t type);
}  // namespace Fdisk

namespace Fdisk::Mbr {

class Partitions;

class Error : public Fdisk::Error {
 public:
  explicit Error(Common::Error e) : Fdisk::Error(std::move(e)) {}
};

// How an entry hides its partition. The engine keeps the real type of a hidden
// entry in a hidden-type record of its own at bytes 426 to 439 of the table.
enum HiddenMode : std::int32_t { NotHidden = 0, Hidden = 1, TypeCleared = 2 };

// Layout of the table tail (sector bytes 426 to 511).
inline constexpr std::size_t kTailOffset = Codec::kBootRecordOffset;
inline constexpr std::size_t kTailSize = Codec::MbrTailView::kSize;
inline constexpr std::size_t kHiddenRecordSize = Codec::kBootRecordSize;
inline constexpr std::size_t kHiddenSlotBytes = 4;    // one real type per slot
inline constexpr std::size_t kTailEntries = Codec::MbrTailView::kEntriesOffset;      // sector offset 446
using TableTail = std::array<std::uint8_t, kTailSize>;

// True when the 14-byte record says it is one and its bytes sum to 0.
bool IsHiddenRecordValid(const std::uint8_t* record);

struct PartitionInfo {
  Partitions* owner = nullptr;
  std::array<std::uint8_t, 16> entry{};
  std::uint64_t start = 0;
  std::uint64_t tableSector = 0;
  bool primary = false;
  std::uint64_t extendedBase = 0;
  std::int32_t slot = -1;
  bool dirty = false;
  std::int32_t tableClass = 0;
  HiddenMode hiddenMode = NotHidden;
  std::int32_t realType = 0;
  bool hiddenRecordValid = false;
  std::optional<TableTail> table;
  std::int32_t numbers[3] = {0, 0, 0};

  PartitionInfo() = default;
  // A record at a position; with an owner the CHS fields and LBA types follow it.
  PartitionInfo(Partitions* owner, std::uint64_t start, std::uint64_t length);
  // A record read from a table slot with that slot's hidden-type byte.
  PartitionInfo(Partitions* owner, const std::uint8_t* entry16, std::uint8_t hiddenByte);

  std::uint8_t TypeByte() const { return entry[4]; }
  std::uint8_t Status() const { return entry[0]; }
  std::uint32_t RelativeStart() const;
  void SetRelativeStart(std::uint32_t value);
  std::uint32_t Length() const;
  bool IsExtended() const { return IsExtendedPartitionType(static_cast<std::uint8_t>(realType)); }
  // A chain record: the primary extended partition or a link EBR.
  bool IsChain() const { return IsExtended() && start != 0; }

  std::int32_t GetType() const { return realType; }
  HiddenMode GetHiddenMode() const { return hiddenMode; }
  void SetType(std::int32_t type);
  void SetHiddenFlag(HiddenMode mode);
  void SetStart(std::uint64_t value);
  void SetLength(std::uint32_t value);
  void SetPrimary(bool value);
  void SetExtendedBase(std::uint64_t base);
  void SetNumber(int k, std::int32_t value) { numbers[k] = value; }
  void TakeNumber(int k, std::int32_t counters[3]) { numbers[k] = counters[k]++; }

  // Operations on the record's own table.
  TableTail& GetTable();
  void SetPartitionTableEntry(PartitionInfo& record, std::int32_t slot);
  void ClearPartitionTableRecord(std::int32_t slot);
  void SetHiddenType(const PartitionInfo& record, std::int32_t slot);
  bool LoadPartitionTableFromDisk();
  void WritePartitionTableToDisk();
  bool ClassifyTable();
  bool ReclassifyTable() { return ClassifyTable(); }
  std::uint8_t HiddenByte(std::int32_t slot) const;

 private:
  void WriteTypeByte();
  void FixLba();
  void UpdateChs();
};

// Walks the MBR and the EBR chain breadth-first, handing out one record after
// the other: the whole disk, sector 0's entries, then each EBR's entries.
class PartitionIterator {
 public:
  PartitionIterator(Partitions* owner, bool withContainers);
  PartitionIterator() = default;  // the end

  void First();
  void Next();
  PartitionInfo& Front() { return queue_.front(); }
  bool AtEnd() const { return queue_.empty(); }
  bool operator==(const PartitionIterator& other) const;

  Common::Error ReadMbr();
  Common::Error ReadPartitionTableEntry(PartitionInfo& container, std::uint64_t rel, std::uint64_t base,
                                        bool primaryFlag);

 private:
  Partitions* owner_ = nullptr;
  std::deque<PartitionInfo> queue_;
  std::set<std::uint64_t> seenStarts_;
  Codec::EbrChainGuard chain_;  // the EBRs read
  bool withContainers_ = true;
};

}  // namespace Fdisk::Mbr

/*
 * Models one 16-byte partition entry together with the table it may point to, and walks the disk's
 * tables to produce such records. The absolute position is kept in start, apart from the relative
 * start inside the entry bytes, so callers set both. Setters change only the record in memory: an
 * edit reaches a table through SetPartitionTableEntry or ClearPartitionTableRecord on the
 * container, and the disk through WritePartitionTableToDisk. The iterator goes the other way,
 * loading an extended record's table when it queues the record and expanding that table once the
 * record reaches the front.
 */
#include "core/fdisk/ver2c/mbr/partition_info.h"

#include <cstring>

#include "core/codec/le.h"
#include "core/fdisk/ver2c/mbr/partitions.h"
#include "core/fdisk/ver2c/sector_buffer.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk::Mbr {

namespace {
[[noreturn]] void Raise(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text) {
  throw Mbr::Error(Common::Error(where, id, text));
}
}  // namespace

// The driver keeps hidden types only in the short form of the boot manager's
// record, the one it writes; the other forms are left as they are.
bool IsHiddenRecordValid(const std::uint8_t* record) { return Codec::IsShortBootRecord({record, kHiddenRecordSize}); }

// The relative start and the type stay 0 here; callers such as CreatePrimary set them next. The
// entry holds the length in 32 bits, which is why GetAddressableSize caps the disk at 0xFFFFFFFF
// sectors.
PartitionInfo::PartitionInfo(Partitions* owner_, std::uint64_t start_, std::uint64_t length) : owner(owner_) {
  start = start_;
  Codec::MbrEntryView(entry).SetSectorCount(static_cast<std::uint32_t>(length));
  if (owner) {
    UpdateChs();
    FixLba();
  }
}

// Reverses WriteTypeByte: the entry's type byte and the slot's hidden byte together give the
// hiding mode and the real type. With no hidden byte, 0x17 reads as hidden 0x07, provided 0x07
// counts as a Windows type. A hidden byte beside any type other than 0xBB or 0 is ignored.
PartitionInfo::PartitionInfo(Partitions* owner_, const std::uint8_t* entry16, std::uint8_t hiddenByte)
    : owner(owner_), slot(0) {
  std::memcpy(entry.data(), entry16, 16);
  const std::uint8_t type = entry[4];
  if (hiddenByte != 0 && type == 0xBB) {
    hiddenMode = Hidden;
    realType = hiddenByte;
  } else if (hiddenByte != 0 && type == 0) {
    hiddenMode = TypeCleared;
    realType = hiddenByte;
  } else if (hiddenByte == 0 && (type & 0x10) && IsWindowsPartitionType(type & ~0x10 & 0xFF)) {
    hiddenMode = Hidden;
    realType = type & ~0x10 & 0xFF;
  } else {
    hiddenMode = NotHidden;
    realType = type;
  }
}

std::uint32_t PartitionInfo::RelativeStart() const { return Codec::ConstMbrEntryView(entry).FirstLba(); }
void PartitionInfo::SetRelativeStart(std::uint32_t value) { Codec::MbrEntryView(entry).SetFirstLba(value); }
std::uint32_t PartitionInfo::Length() const { return Codec::ConstMbrEntryView(entry).SectorCount(); }

void PartitionInfo::WriteTypeByte() {
  const auto real = static_cast<std::uint8_t>(realType);
  switch (hiddenMode) {
    case NotHidden:
      entry[4] = real;
      break;
    case Hidden:
      // A Windows type hides by its 0x10 bit and can be read back from the entry alone. Any other
      // type becomes 0xBB, so its real value survives only in the container's hidden-type record.
      entry[4] = IsWindowsPartitionType(real) ? static_cast<std::uint8_t>(real | 0x10) : 0xBB;
      break;
    case TypeCleared:
      entry[4] = 0;
      break;
  }
}

void PartitionInfo::SetType(std::int32_t type) {
  realType = type;
  if (type < 0 || type > 255) Raise(CORVANE_HERE, Msg::Id::MbrTypeUnsupported, Msg::MbrTypeUnsupported);
  WriteTypeByte();
  FixLba();
}

void PartitionInfo::SetHiddenFlag(HiddenMode mode) {
  // For an entry of sector 0 this tests the record's own flag, which is set only by a table it
  // holds itself, so a plain primary partition is refused.
  if (tableSector == 0 && !hiddenRecordValid) Raise(CORVANE_HERE, Msg::Id::MbrCannotHide, Msg::MbrCannotHide);
  hiddenMode = mode;
  if (mode >= NotHidden && mode <= TypeCleared) WriteTypeByte();
}

// Needs an owner for the geometry. An MBR entry keeps its first CHS address in bytes 1 to 3 and
// its last in bytes 5 to 7, hence the same call four bytes further on.
void PartitionInfo::UpdateChs() {
  SimpleDisk& disk = *owner->Disk();
  const std::uint64_t length = Length();
  AdvancedLocus::SetChsFromSector(entry.data(), start, disk);
  AdvancedLocus::SetChsFromSector(entry.data() + 4, start + length - 1, disk);
}

// The relative start is left alone, since what it counts from depends on the kind of record; the
// caller updates it with SetRelativeStart.
void PartitionInfo::SetStart(std::uint64_t value) {
  start = value;
  if (owner) {
    UpdateChs();
    FixLba();
  }
}

void PartitionInfo::SetLength(std::uint32_t value) {
  Codec::MbrEntryView(entry).SetSectorCount(value);
  if (owner) {
    UpdateChs();
    FixLba();
  }
}

void PartitionInfo::SetPrimary(bool value) {
  primary = value;
  FixLba();
}

// Types with an LBA twin follow the entry's reach: a primary entry that ends
// past what CHS can address takes the LBA type, every other entry the CHS type.
void PartitionInfo::FixLba() {
  if (!owner) return;
  const std::uint64_t end = start + Length() - 1;
  std::int32_t mapped = realType;
  if (primary && end > owner->GetChsLimit()) {
    if (realType == 0x04) mapped = 0x0E;
    if (realType == 0x05) mapped = 0x0F;
    if (realType == 0x0B) mapped = 0x0C;
  } else {
    if (realType == 0x0E) mapped = 0x04;
    if (realType == 0x0F) mapped = 0x05;
    if (realType == 0x0C) mapped = 0x0B;
  }
  // SetType calls back into FixLba, but the recursion ends there: a primary 0x05 past the limit
  // becomes 0x0F, and 0x0F has no mapping in that branch.
  if (mapped != realType) SetType(mapped);
}

void PartitionInfo::SetExtendedBase(std::uint64_t base) {
  const std::uint64_t oldBase = extendedBase;
  extendedBase = base;
  // A data record counts its relative start from its own table's sector, not from the base, so it
  // needs nothing more.
  if (!IsExtendedPartitionType(TypeByte())) return;
  primary = base == start;
  FixLba();
  // The first EBR is named by sector 0 with an absolute start; later ones count from the base.
  SetRelativeStart(static_cast<std::uint32_t>(primary ? base : start - base));
  if (!table) return;
  bool changed = false;
  for (int s = 0; s < 4; ++s) {
    const Codec::MbrEntryView e = Codec::MbrEntryAt(table->data() + kTailEntries, s);
    if (!IsExtendedPartitionType(e.Type())) continue;
    const std::uint32_t rel = e.FirstLba();
    // Keeps each link's absolute target. With the base going from 1000 to 400, a link of 500
    // becomes 1100, and both mean sector 1500.
    const std::uint32_t moved = static_cast<std::uint32_t>(rel + (oldBase - base));
    if (moved != rel) {
      e.SetFirstLba(moved);
      changed = true;
    }
  }
  if (changed) dirty = true;
}

// Makes an empty signed table when there is none and does not read the disk. A record whose table
// exists on disk must be loaded first, or edits would start from a blank one.
TableTail& PartitionInfo::GetTable() {
  if (!table) {
    table.emplace();
    table->fill(0);
    Codec::MbrTailView(*table).SetSignature(Codec::kMbrSignature);
  }
  return *table;
}

std::uint8_t PartitionInfo::HiddenByte(std::int32_t s) const {
  if (!table || !hiddenRecordValid || s < 0 || s > 3) return 0;
  return (*table)[kHiddenSlotBytes + s];
}

// Copies the record's entry into this table and ties the record to it by slot and tableSector. A
// negative slot asks for a free one; otherwise it must be 0 to 3, as it is not checked. Later
// changes to the record need another call to show up here.
void PartitionInfo::SetPartitionTableEntry(PartitionInfo& record, std::int32_t s) {
  TableTail& t = GetTable();
  if (s < 0) {
    const bool data = record.realType != 0 && !IsExtendedPartitionType(static_cast<std::uint8_t>(record.realType));
    static constexpr int kDataOrder[] = {0, 1, 2, 3};
    // Extended entries try slot 1 first, which leaves slot 0 of an EBR for its logical partition.
    static constexpr int kOtherOrder[] = {1, 2, 3, 0};
    const int* order = data ? kDataOrder : kOtherOrder;
    for (int i = 0; i < 4 && s < 0; ++i) {
      if (Codec::MbrEntryAt(t.data() + kTailEntries, order[i]).IsFree()) s = order[i];
    }
    if (s < 0) Raise(CORVANE_HERE, Msg::Id::MbrSlotsInUse, Msg::MbrSlotsInUse);
  }
  std::memcpy(t.data() + kTailEntries + 16 * s, record.entry.data(), 16);
  record.slot = s;
  SetHiddenType(record, s);
  record.tableSector = start;
  ReclassifyTable();
  dirty = true;
}

void PartitionInfo::ClearPartitionTableRecord(std::int32_t s) {
  TableTail& t = GetTable();
  std::memset(t.data() + kTailEntries + 16 * s, 0, 16);
  // A default record has type 0 and is not hidden, so SetHiddenType zeroes the slot's hidden byte.
  PartitionInfo empty;
  SetHiddenType(empty, s);
  ReclassifyTable();
  dirty = true;
}

void PartitionInfo::SetHiddenType(const PartitionInfo& record, std::int32_t s) {
  TableTail& t = GetTable();
  const auto real = static_cast<std::uint8_t>(record.realType);
  // The real type is stored only where the entry byte cannot give it back: when the type is
  // cleared or written as 0xBB.
  const bool keep = record.hiddenMode == TypeCleared || (record.hiddenMode == Hidden && !IsWindowsPartitionType(real));
  t[kHiddenSlotBytes + s] = keep ? real : 0;
  // Sealing comes after the slot byte changes, because validity depends on the sum over the whole
  // record.
  Codec::SealShortBootRecord({t.data(), kHiddenRecordSize});
  hiddenRecordValid = true;
}

// Sets tableClass, which steers Partitions::Normalize: 1 means no data entry and at most one link,
// so the EBR can leave the chain; 2 lets it move closer to its partition; 0 leaves it in place.
bool PartitionInfo::ClassifyTable() {
  if (start == 0) {
    tableClass = 0;
    return false;
  }
  const AdvancedLocus g = owner ? owner->GetGeometry() : AdvancedLocus{};
  std::uint64_t p = start + 1;
  AdvancedLocus::AlignSector(ChsStep::NextCylinderStart, p, g);
  AdvancedLocus::AlignSector(ChsStep::NextTrackStart, p, g);
  // With 63 sectors a track and 255 heads, an EBR at 16065 gives p = 32130, then 32193, and a
  // limit of 16127. A partition 63 sectors behind the EBR is tight; one 20000 behind is not.
  const std::uint64_t limit = p - (start + 1);
  int extended = 0;
  bool data = false, tight = false;
  const TableTail& t = GetTable();
  for (int s = 0; s < 4; ++s) {
    const Codec::ConstMbrEntryView e = Codec::MbrEntryAt(t.data() + kTailEntries, s);
    const std::uint32_t rel = e.FirstLba();
    if (e.IsFree()) continue;
    if (IsExtendedPartitionType(e.Type())) {
      ++extended;
    } else {
      data = true;
      if (rel < limit) tight = true;
    }
  }
  if (!data && extended <= 1)
    tableClass = 1;
  else
    tableClass = tight ? 0 : 2;
  return tableClass != 0;
}

bool PartitionInfo::LoadPartitionTableFromDisk() {
  SectorBuffer sector(owner->GetSectorSize(), 1);
  Common::Error e = owner->ReadSectors(start, sector.data(), 1);
  if (e.HasError()) {
    Common::Error failed(CORVANE_HERE, Msg::Id::MbrTableReadFailed, Msg::MbrTableReadFailed);
    failed.AddError(e);
    throw Mbr::Error(failed);
  }
  // Checked before the table is replaced, so a bad sector leaves the record's table as it was.
  if (!Codec::HasMbrSignature({sector.data(), Codec::kMbrSize})) Raise(CORVANE_HERE, Msg::Id::MbrTableCorrupted, Msg::MbrTableCorrupted);
  table.emplace();
  std::memcpy(table->data(), sector.data() + kTailOffset, kTailSize);
  if (IsHiddenRecordValid(table->data())) hiddenRecordValid = true;
  return ClassifyTable();
}

void PartitionInfo::WritePartitionTableToDisk() {
  SectorBuffer sector(owner->GetSectorSize(), 1);
  std::memcpy(sector.data() + kTailOffset, GetTable().data(), kTailSize);
  Common::Error e = owner->WriteSectors(start, sector.data(), 1);
  // Must follow the write: for sector 0, Partitions::WriteSectors marks the disk record dirty
  // itself, and clearing earlier would leave that mark set.
  dirty = false;
  if (e.HasError()) {
    Common::Error failed(CORVANE_HERE, Msg::Id::MbrTableWriteFailed, Msg::MbrTableWriteFailed);
    failed.AddError(e);
    throw failed;
  }
}

PartitionIterator::PartitionIterator(Partitions* owner, bool withContainers)
    : owner_(owner), withContainers_(withContainers) {
  First();
}

bool PartitionIterator::operator==(const PartitionIterator& other) const {
  if (queue_.empty() || other.queue_.empty()) return queue_.empty() && other.queue_.empty();
  return queue_.front().start == other.queue_.front().start;
}

void PartitionIterator::First() {
  queue_.clear();
  seenStarts_.clear();
  chain_ = Codec::EbrChainGuard();
  Common::Error e = ReadMbr();
  if (e.HasError()) throw Mbr::Error(e);
  if (!queue_.empty() && queue_.front().IsExtended() && queue_.front().start != 0 && !withContainers_) Next();
}

Common::Error PartitionIterator::ReadMbr() {
  try {
    PartitionInfo disk(owner_, 0, owner_->GetAddressableSize());
    // The whole disk poses as a primary extended partition at sector 0, so its entries are read by
    // the same code as an EBR's.
    disk.SetType(0x05);
    disk.SetPrimary(true);
    disk.LoadPartitionTableFromDisk();
    queue_.push_back(disk);
    Common::Error e = ReadPartitionTableEntry(queue_.back(), 0, 0, false);
    if (e.HasError()) throw Mbr::Error(e);
    return Common::Error();
  } catch (const Mbr::Error& caught) {
    // Also covers the first EBR, which is loaded while sector 0's entries are read. Errors from
    // deeper EBRs leave through Next instead.
    if (caught.GetCode() == Msg::Id::MbrTableCorrupted || caught.GetCode() == Msg::Id::MbrTableReadFailed) {
      Common::Error e(CORVANE_HERE, Msg::Id::MbrDriverNotFound, Msg::MbrDriverNotFound);
      e.AddError(caught);
      return e;
    }
    return caught;
  }
}

Common::Error PartitionIterator::ReadPartitionTableEntry(PartitionInfo& container, std::uint64_t rel,
                                                         std::uint64_t base, bool primaryFlag) {
  if (!container.table) return Common::Error(CORVANE_HERE, Msg::Id::MbrTableCorrupted, Msg::MbrTableCorrupted);
  // Starts are summed in 64 bits: a damaged chain must not wrap back onto
  // sectors in front of it.
  const std::uint64_t tableBase = primaryFlag ? rel : rel + base;
  const TableTail tail = *container.table;
  for (int s = 0; s < 4; ++s) {
    const std::uint8_t hidden = container.hiddenRecordValid ? tail[kHiddenSlotBytes + s] : 0;
    PartitionInfo record(owner_, tail.data() + kTailEntries + 16 * s, hidden);
    record.slot = s;
    // Tests the real type, so an entry whose type byte was cleared for hiding is still kept.
    if (record.realType == 0) continue;
    // Fields are set directly, since SetPrimary and SetStart could rewrite the type and CHS bytes
    // just read from disk.
    record.primary = rel == 0;
    if (!record.IsExtended()) {
      record.start = tableBase + record.RelativeStart();
      record.extendedBase = record.primary ? 0 : base;
    } else {
      record.start = base + record.RelativeStart();
      record.extendedBase = record.primary ? record.RelativeStart() : base;
      if (seenStarts_.count(record.start)) continue;  // a link back into the chain: never read twice
      // A chain longer than any reader follows is taken as a damaged table:
      // the driver leaves the disk alone rather than drop the partitions
      // behind the bound at its next write.
      if (chain_.Admit(record.start) == Codec::EbrChainGuard::kTooLong)
        return Common::Error(CORVANE_HERE, Msg::Id::MbrTableCorrupted, Msg::MbrTableCorrupted);
      record.LoadPartitionTableFromDisk();
    }
    record.tableSector = tableBase;
    // Data records that repeat a start are dropped too; the first one found stays.
    if (!seenStarts_.insert(record.start).second) continue;
    // The container may itself sit in this queue. Appending to a deque keeps references to its
    // elements valid, which a vector would not.
    queue_.push_back(record);
  }
  return Common::Error();
}

// Must not be called at the end. A chain record is expanded on reaching the front, before it is
// handed out or dropped, because its table goes with it. If sector 0 holds A and extended E, and E
// holds L1 and link E2, the order is disk, A, E, L1, E2, then E2's entries.
void PartitionIterator::Next() {
  queue_.pop_front();
  while (!queue_.empty() && queue_.front().IsExtended() && queue_.front().start != 0) {
    PartitionInfo& head = queue_.front();
    Common::Error e = ReadPartitionTableEntry(head, head.RelativeStart(), head.extendedBase, head.primary);
    if (e.HasError()) throw Mbr::Error(e);
    if (withContainers_) return;
    queue_.pop_front();
  }
}

}  // namespace Fdisk::Mbr

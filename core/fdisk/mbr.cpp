#include "core/fdisk/mbr.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "core/common/guid.h"
#include "core/fdisk/align.h"
#include "core/fdisk/bootcode/bootcode.h"
#include "core/codec/mbr_codec.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/alignbuf.h"
#include "core/fdisk/volume.h"
#include "messages/core_fdisk.h"

using Codec::ConstMbrEntryView;
using Codec::ConstMbrSectorView;
using Codec::MbrEntryAt;
using Codec::MbrEntryView;
using Codec::MbrSectorView;

namespace {

constexpr std::size_t kEntriesOffset = Codec::kMbrEntriesOffset;

// Types whose hidden form sets bit 4 of the type byte.
bool IsHideableType(std::uint8_t type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
  }
}

std::uint32_t RandomSignature() {
  std::uint32_t value = 0;
  Common::GenerateRandomBytes(&value, sizeof value, false);
  return value;
}

// A random, non-zero signature that no other disk of the computer carries.
std::uint32_t GenerateUniqueNtSignature(stddisk* disk) {
  for (;;) {
    const std::uint32_t candidate = RandomSignature();
    if (candidate == 0) continue;
    bool taken = false;
    if (da_computer* computer = disk ? disk->GetComputer() : nullptr) {
      for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
        if (d != disk && d->GetNtSignature() == candidate) taken = true;
      }
    }
    if (!taken) return candidate;
  }
}

}  // namespace

std::uint32_t MbrEntryRecord::Lba() const { return ConstMbrEntryView(raw).FirstLba(); }
void MbrEntryRecord::SetLba(std::uint32_t lba) { MbrEntryView(raw).SetFirstLba(lba); }
std::uint32_t MbrEntryRecord::Count() const { return ConstMbrEntryView(raw).SectorCount(); }
void MbrEntryRecord::SetCount(std::uint32_t count) { MbrEntryView(raw).SetSectorCount(count); }

// ---------------------------------------------------------------- MbrBaseHolder

MbrTableHolder* MbrBaseHolder::ParentTable() const { return dynamic_cast<MbrTableHolder*>(parent_); }

MbrEntryRecord* MbrBaseHolder::Entry() const {
  MbrTableHolder* table = ParentTable();
  if (!table || entryIndex_ > 3) return nullptr;
  return &table->Entries()[entryIndex_];
}

std::uint8_t MbrBaseHolder::GetMbrType() const {
  if (!disk_) return 0;
  const MbrEntryRecord* entry = Entry();
  return entry ? entry->Type() : 0;
}

bool MbrBaseHolder::IsPrimary() const {
  const MbrTableHolder* table = ParentTable();
  return table && !table->IsEbr();
}

bool MbrBaseHolder::IsActive() const {
  const MbrEntryRecord* entry = Entry();
  return IsPrimary() && entry && (entry->raw[0] & 0x80) != 0;
}

std::uint32_t MbrBaseHolder::GetHiddenState() const {
  const MbrEntryRecord* entry = Entry();
  return entry ? entry->hiddenState : 0;
}

void MbrBaseHolder::Announce(bool notify) {
  if (notify && parent_) parent_->SetModified(true);
  RescanHoldersWithFlags(GetComputer(), notify, disk_, 0, nullptr);
}

bool MbrBaseHolder::SetType(std::uint8_t type, bool notify) {
  MbrEntryRecord* entry = Entry();
  if (type == 0 || !entry || EditsRefused()) return false;
  if (IsExtendedPartitionType(entry->Type())) {
    if (!IsExtendedPartitionType(type)) return false;
  } else if (IsExtendedPartitionType(type) || IsWholeDiskTypeByte(type)) {
    return false;
  }
  // A type byte that is the hidden form of a type (bit 4 added to a type
  // that bit 4 hides) is that type hidden, as a read of the table takes it:
  // the model then holds what the disk will say, and a later retype keeps
  // the partition hidden.
  std::uint32_t hidden = entry->hiddenState;
  if ((type & 0x10) != 0 && IsHideableType(type & 0xEF)) {
    type = static_cast<std::uint8_t>(type & 0xEF);
    if (hidden == 0) hidden = 1;
  }
  // A hidden partition keeps its hidden state through a retype, or the
  // retype is refused: written visible, it would show what the model holds
  // as hidden.
  if (!HidingFits(hidden, type)) return false;
  entry->SetType(type);
  entry->hiddenState = hidden;
  Announce(notify);
  return true;
}

void MbrBaseHolder::SetLbaMode(bool lba, bool notify) {
  MbrEntryRecord* entry = Entry();
  if (!entry || EditsRefused()) return;
  const std::uint8_t type = entry->Type();
  std::uint8_t wanted = type;
  if (IsTableHolder()) {
    wanted = lba ? 0x0F : 0x05;
  } else if (IsFat16TypeByte(type)) {
    wanted = lba ? 0x0E : FdiskHooks::FatType(this);
  } else if (IsFat32TypeByte(type)) {
    wanted = lba ? 0x0C : 0x0B;
  }
  SetType(wanted, notify);
}

// Sector 0 keeps the real type of a hidden entry only in its hidden-type
// area, and has one only when it was read with one (otherwise those bytes are
// boot code); an EBR always keeps it. Without the area only a type that bit 4
// hides can be hidden: anything else would be written as a visible entry.
bool MbrBaseHolder::HidingFits(std::uint32_t state, std::uint8_t type) const {
  const bool needsArea = state == 2 || (state == 1 && !IsHideableType(type));
  if (!needsArea || ParentTable()->IsEbr()) return true;
  PartitionTableRecord* record = disk_ ? disk_->GetTableRecord(kRecordCurrent) : nullptr;
  return record && record->areaPresent;
}

void MbrBaseHolder::SetHiddenState(std::uint32_t state, bool notify) {
  MbrEntryRecord* entry = Entry();
  if (!entry || entry->hiddenState == state || EditsRefused()) return;
  if (!HidingFits(state, entry->Type())) return;
  const std::uint32_t old = entry->hiddenState;
  entry->hiddenState = state;
  Announce(notify);
  da_computer* computer = GetComputer();
  if (!notify || !computer || (computer->Options() & kOptNoHiddenPartitionVolumes) == 0 || !volume_) return;
  // The volume follows the hidden state as a courtesy to the platform: the
  // table entry is changed already, and a volume that fails to follow is
  // found again at the next refresh.
  Common::Error dropped;
  if (state == 2) {
    dropped = volume_->VolDelete();
  } else if (old == 2) {
    VolumeCreateRecord record;
    record.firstSector = first_;
    record.sectorCount = count_;
    dropped = volume_->CreateWith(disk_, GetLetter(), record);
  }
  if (state == 0) dropped = volume_->VolUnhide();
}

// ---------------------------------------------------------------- MbrTableHolder

MbrTableHolder::MbrTableHolder(stddisk* disk, std::uint64_t sector, std::uint32_t entryIndex, holder* parent)
    : holder(disk, sector, 1, entryIndex, parent) {}

MbrTableHolder::~MbrTableHolder() {
  for (MbrEntryRecord& e : entries_) {
    holder* child = e.owned;
    e.owned = nullptr;
    delete child;
  }
  SetTableVolHandler(nullptr);
}

std::uint8_t MbrTableHolder::GetMbrType() const {
  if (!disk_) return 0;
  if (!parent_) {
    auto* plain = dynamic_cast<plain_disk*>(disk_);
    return plain ? plain->LbaFlag() : 0;
  }
  return MbrBaseHolder::GetMbrType();
}

bool MbrTableHolder::IsInternal() const {
  const MbrTableHolder* parent = ParentTable();
  // The first EBR stands for the extended partition itself.
  return !(parent && !parent->IsEbr());
}

std::uint32_t MbrTableHolder::GetNumberInScheme(std::uint32_t numbering) const {
  const MbrTableHolder* parent = ParentTable();
  return numbering == 0 && parent && !parent->IsEbr() ? entryIndex_ + 1 : 0;
}

void MbrTableHolder::SetTableVolHandler(vol_handler* handler) {
  if (tableVolume_ == handler) return;
  if (tableVolume_) tableVolume_->ReleaseRef();
  tableVolume_ = handler;
}

std::uint32_t MbrTableHolder::GetTableVolumeLockState() const {
  return tableVolume_ ? tableVolume_->LockState() : 2;
}

bool MbrTableHolder::LockTableVolume(std::uint32_t flags, bool wait) { return LockHandler(tableVolume_, flags, !wait); }

void MbrTableHolder::UnlockTableVolume(std::uint32_t flags) { UnlockHandler(tableVolume_, flags); }

void MbrTableHolder::UnlockVolume(std::uint32_t flags) {
  UnlockTableVolume(flags);
  holder::UnlockVolume(flags);
}

void MbrBaseHolder::RefreshAlignmentState() {
  if (disk_) RefreshDiskAlignmentState(disk_);
}

void MbrTableHolder::ReleaseVolumes() {
  SetTableVolHandler(nullptr);
  SetVolHandler(nullptr);
}

void MbrTableHolder::MakeRoomAt(std::uint32_t b) {
  if (b > 3 || entries_[b].IsEmpty()) return;
  auto moveEntry = [this](std::uint32_t from, std::uint32_t to) {
    entries_[to] = entries_[from];
    if (entries_[to].owned) entries_[to].owned->SetEntryIndex(to);
    entries_[from].Clear();
  };
  for (int i = static_cast<int>(b) - 1; i >= 0; --i) {
    if (entries_[i].IsEmpty()) {
      for (std::uint32_t k = static_cast<std::uint32_t>(i) + 1; k <= b; ++k) moveEntry(k, k - 1);
      return;
    }
  }
  for (std::uint32_t i = b + 1; i < 4; ++i) {
    if (entries_[i].IsEmpty()) {
      for (std::uint32_t k = i; k > b; --k) moveEntry(k - 1, k);
      return;
    }
  }
}

Common::Error MbrTableHolder::WipeTable(std::uint32_t* oldSignature) {
  if (!disk_) return {};
  if (EditsRefused()) return Common::Error(CORVANE_HERE, Msg::Id::FdiskDriveNotReachable, Msg::FdiskDriveNotReachable);
  if (oldSignature) *oldSignature = disk_->GetNtSignature();
  disk_->SetNtSignature(0);
  Fdisk::AlignedBuffer zero(disk_->GetSectorSize(), disk_->GetSectorSize());
  std::memset(zero.Data(), 0, zero.Length());
  return disk_->IoOp(Fdisk::kIoWrite, 0, zero.Data(), 1);
}

std::uint64_t ExtendedBaseOf(const MbrTableHolder* table) {
  if (!table || !table->ParentTable() || !table->ParentTable()->IsEbr()) return 0;
  const MbrTableHolder* first = table;
  while (first->ParentTable() && first->ParentTable()->IsEbr()) first = first->ParentTable();
  return first->FirstSector();
}

holder* FindHolderWithFreeSlot(stddisk* disk, std::uint64_t sector, std::uint32_t& slot) {
  slot = 4;
  if (!disk) return nullptr;
  holder* lastSeen = nullptr;
  for (holder* h = disk->CurrentHolders().last; h; h = h->Prev()) {
    if (!h->IsTableHolder() || h->FirstSector() >= sector) continue;
    auto* entries = h->GetTableEntries();
    if (!entries) return nullptr;
    lastSeen = h;
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (IsExtendedPartitionType((*entries)[i].Type())) {
        slot = i;
        return h;
      }
    }
    for (std::uint32_t i : {1u, 2u, 3u, 0u}) {
      if ((*entries)[i].IsEmpty()) {
        slot = i;
        return h;
      }
    }
  }
  return lastSeen;
}

namespace {

bool OverlapsAnyPartition(stddisk* disk, std::uint64_t first, std::uint64_t count) {
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace() && !IsExtendedPartitionType(h->GetMbrType()) && ExtentsOverlap(*h, first, count)) {
      return true;
    }
  }
  return false;
}

// A table sector (the MBR or an EBR) inside the range.
bool CoversTable(stddisk* disk, std::uint64_t first, std::uint64_t count, const holder* except) {
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h != except && h->IsTableHolder() && ExtentsOverlap(*h, first, count)) return true;
  }
  return false;
}

// The extended entry of the MBR, none without one.
MbrEntryRecord* ExtendedEntry(MbrTableHolder* mbr) {
  if (!mbr) return nullptr;
  for (MbrEntryRecord& e : mbr->Entries())
    if (IsExtendedPartitionType(e.Type())) return &e;
  return nullptr;
}

// The last sector that the chain of the extended partition uses: its EBRs
// and their logical partitions, placeholders included.
std::uint64_t ChainLast(const MbrEntryRecord& extended) {
  std::uint64_t last = extended.Lba();
  std::vector<const MbrTableHolder*> tables;
  if (auto* first = dynamic_cast<const MbrTableHolder*>(extended.owned)) tables.push_back(first);
  std::set<const holder*> seen;
  while (!tables.empty()) {
    const MbrTableHolder* table = tables.back();
    tables.pop_back();
    if (!seen.insert(table).second) continue;
    last = std::max(last, table->FirstSector());
    for (const MbrEntryRecord& e : const_cast<MbrTableHolder*>(table)->Entries()) {
      if (auto* next = dynamic_cast<const MbrTableHolder*>(e.owned)) {
        tables.push_back(next);
      } else if (e.owned && e.owned->SectorCount() != 0) {
        last = std::max(last, e.owned->LastSector());
      }
    }
  }
  return last;
}

// The entry of a partition made at `first` for `count` sectors (`relative`
// from its table's base): CHS and LBA fields, type, holder, and the boot
// indicator that a partition made again keeps (an extended link has none).
void FillNewEntry(MbrEntryRecord& entry, const Fdisk::SimpleDisk& disk, std::uint64_t first, std::uint64_t relative,
                  std::uint64_t count, const HolderInfoRecord& record, holder* owned) {
  entry.Clear();
  if (!IsExtendedPartitionType(record.mbrType)) entry.raw[0] = record.bootIndicator;
  UpdateEntryChs(entry.raw.data(), first, disk, false);
  UpdateEntryChs(entry.raw.data() + 4, first + count - 1, disk, true);
  entry.SetType(record.mbrType);
  entry.SetCount(static_cast<std::uint32_t>(count));
  entry.SetLba(static_cast<std::uint32_t>(relative));
  entry.savedCount = static_cast<std::uint32_t>(count);
  entry.owned = owned;
}

// Whether a partition of `record`'s type at firstSector..count (its table
// entry counting from relativeStart) may be made on the disk at all, before
// the tables are looked at.
bool CreateRequestFits(stddisk* disk, std::uint64_t firstSector, std::uint64_t relativeStart, std::uint64_t count,
                       const HolderInfoRecord& record) {
  // Type 0 is an empty slot; the whole-disk types would hand the disk to
  // another scheme (as SetType refuses them).
  if (record.mbrType == 0 || IsWholeDiskTypeByte(record.mbrType)) return false;
  // A logical partition of an extended type would be read as a link to a
  // further EBR that was never written.
  if (!record.primary && IsExtendedPartitionType(record.mbrType)) return false;
  // Entries hold 32-bit numbers and the partition must lie on the disk and
  // clear of the partitions that are there.
  if (firstSector + count - 1 > disk->GetSize() || firstSector + count - 1 < firstSector) return false;
  if (count > 0xFFFFFFFFull || relativeStart > firstSector || relativeStart > 0xFFFFFFFFull) return false;
  if (OverlapsAnyPartition(disk, firstSector, count)) return false;
  // The MBR of a disk of another scheme (a GPT's protective MBR, also one
  // whose GPT could not be read) takes no partition: an entry written
  // there would overlap the partitions of that scheme.
  const PartitionTableRecord* current = disk->GetTableRecord(kRecordCurrent);
  return current && current->tableKind == kTableMbr;
}

}  // namespace

holder* MbrTableHolder::CreatePartition(std::uint64_t firstSector, std::uint64_t relativeStart, std::uint64_t count,
                                        HolderInfoRecord& record, bool notify) {
  if (!disk_ || count == 0 || EditsRefused() || !CreateRequestFits(disk_, firstSector, relativeStart, count, record))
    return nullptr;
  PartitionTableRecord* current = disk_->GetTableRecord(kRecordCurrent);
  auto* mbr = dynamic_cast<MbrTableHolder*>(current->mbrHolder);
  MbrEntryRecord* extended = ExtendedEntry(mbr);
  const std::uint64_t last = firstSector + count - 1;

  MbrTableHolder* table = nullptr;
  std::uint32_t slot = 4;
  if (record.primary) {
    table = mbr;
    if (!table || last > 0xFFFFFFFFull || CoversTable(disk_, firstSector, count, nullptr)) return nullptr;
    // One extended partition per disk; a primary partition stays out of the
    // part of the extended partition that its chain uses (the unused end of
    // the extended partition is given up to it).
    if (extended && IsExtendedPartitionType(record.mbrType)) return nullptr;
    if (extended && RangesOverlap(extended->Lba(), ChainLast(*extended) - extended->Lba() + 1, firstSector, count))
      return nullptr;
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (table->entries_[i].IsEmpty()) {
        slot = i;
        break;
      }
    }
    if (slot > 3) return nullptr;
    if (record.wantedMbrSlot < 4) {
      table->MakeRoomAt(record.wantedMbrSlot);
      if (!table->entries_[record.wantedMbrSlot].IsEmpty()) return nullptr;
      slot = record.wantedMbrSlot;
    }
    if (extended && extended->Lba() < firstSector && extended->Lba() + std::uint64_t{extended->Count()} > firstSector) {
      extended->SetCount(static_cast<std::uint32_t>(firstSector - extended->Lba()));
      if (notify) mbr->SetModified(true);
    }
  } else {
    // The EBR goes in front of the partition, on a sector of its own inside
    // the extended partition: never on a partition's data or on another table.
    const std::uint64_t ebrSector = firstSector - relativeStart;
    if (!extended || relativeStart == 0) return nullptr;
    if (OverlapsAnyPartition(disk_, ebrSector, relativeStart + count)) return nullptr;
    // The first EBR of an extended partition that holds nothing (its only
    // logical partition is being placed again) takes the partition itself
    // rather than a second table, wherever the partition goes: the extended
    // partition's start moves with it, so the sectors the partition leaves
    // in front are free for the partition before the extended one. With
    // further EBRs behind it the chain stays as it is (their links count
    // from the first EBR). An entry moved to slot 2 or 3 of the EBR is
    // still a partition (or a link) of the chain: such an EBR is not empty.
    auto* firstEbr = dynamic_cast<MbrTableHolder*>(extended->owned);
    const bool reusesFirstEbr = firstEbr && firstEbr->IsEbr() && extended->Lba() == firstEbr->FirstSector() &&
                                firstEbr->entries_[0].IsEmpty() && firstEbr->entries_[2].IsEmpty() &&
                                firstEbr->entries_[3].IsEmpty() &&
                                (firstEbr->FirstSector() == ebrSector || firstEbr->entries_[1].IsEmpty());
    std::uint32_t foundSlot = 4;
    auto* found = reusesFirstEbr ? firstEbr
                                 : dynamic_cast<MbrTableHolder*>(FindHolderWithFreeSlot(disk_, firstSector, foundSlot));
    if (!found || (!reusesFirstEbr && foundSlot > 3)) return nullptr;
    if (CoversTable(disk_, ebrSector, relativeStart + count, reusesFirstEbr ? found : nullptr)) return nullptr;
    // A partition outside the extended partition makes it grow (in front, a
    // new first EBR), as far as no primary partition lies in the way.
    const std::uint64_t extendedFirst = extended->Lba();
    const std::uint64_t extendedLast =
        extendedFirst + std::uint64_t{std::max<std::uint32_t>(extended->Count(), 1)} - 1;
    const std::uint64_t grownLast = std::max(extendedLast, last);
    if (grownLast > 0xFFFFFFFFull) return nullptr;
    for (holder* h = disk_->CurrentHolders().first; h; h = h->Next()) {
      if (!h->OccupiesSpace() || !h->IsPrimary()) continue;
      if (ebrSector < extendedFirst && ExtentsOverlap(*h, ebrSector, extendedFirst - ebrSector)) return nullptr;
      if (last > extendedLast && ExtentsOverlap(*h, extendedLast + 1, last - extendedLast)) return nullptr;
    }
    if (reusesFirstEbr) {
      if (found->FirstSector() != ebrSector) {
        // The extended partition now spans from the moved EBR to its old end
        // (or the partition's end, when that lies further).
        extended->SetLba(static_cast<std::uint32_t>(ebrSector));
        extended->SetCount(static_cast<std::uint32_t>(grownLast - ebrSector + 1));
        found->SetExtent(ebrSector, found->SectorCount());
        found->SetModified(true);
        mbr->SetModified(true);
      }
      table = found;
      slot = 0;
    } else if (found->IsEbr() || IsExtendedPartitionType(found->entries_[foundSlot].Type())) {
      auto* ebr = new MbrTableHolder(disk_, ebrSector, foundSlot, found);
      ebr->SetModified(true);
      MbrEntryRecord& link = found->entries_[foundSlot];
      if (!link.IsEmpty()) {
        ebr->entries_[1] = link;
        if (ebr->entries_[1].owned) {
          ebr->entries_[1].owned->SetParent(ebr);
          ebr->entries_[1].owned->SetEntryIndex(1);
        }
      }
      link.Clear();
      link.SetType(0x05);
      link.owned = ebr;
      found->SetModified(true);
      const std::uint64_t base = found->IsEbr() ? ExtendedBaseOf(ebr) : 0;
      link.SetLba(static_cast<std::uint32_t>(ebrSector - base));
      table = ebr;
      slot = 0;
    } else {
      return nullptr;  // a logical partition needs an extended partition
    }
    // Sector 0 goes out with the EBRs marked above, even for a trial edit:
    // whichever write-back takes the link to the new EBR must also take the
    // extended partition grown around it.
    if (grownLast != extendedLast || extended->Lba() != extendedFirst) {
      extended->SetCount(static_cast<std::uint32_t>(grownLast - extended->Lba() + 1));
      mbr->SetModified(true);
    }
  }

  // An extended partition is represented, as the walk does, by its first EBR.
  holder* partition = nullptr;
  if (IsExtendedPartitionType(record.mbrType)) {
    partition = new MbrTableHolder(disk_, firstSector, slot, table);
  } else {
    const std::uint32_t id = record.id ? record.id : NewHolderId(kIdsMade);
    partition = new MbrPartitionHolder(disk_, firstSector, count, slot, table, id);
  }
  FillNewEntry(table->entries_[slot], *disk_, firstSector, relativeStart, count, record, partition);

  if (auto* created = dynamic_cast<MbrPartitionHolder*>(partition)) {
    created->FinishCreate(notify, record, table);
  } else {
    // Its first sector must not be read as an EBR left over from an older
    // layout: the new, empty EBR is written at the next write-back, in front
    // of the MBR that links to it. Both are marked, a trial edit's too: a
    // write-back that takes one takes the other, so neither an EBR that
    // nothing links to nor a link to a sector without a table reaches the
    // disk. (A trial edit that is restored drops both.) No collapse here:
    // the EBR is still empty and would be taken away again.
    partition->SetModified(true);
    table->SetModified(true);
    RescanHoldersWithFlags(GetComputer(), notify, disk_, 0, nullptr);
  }
  return partition;
}

// ---------------------------------------------------------------- MbrPartitionHolder

MbrPartitionHolder::MbrPartitionHolder(stddisk* disk, std::uint64_t firstSector, std::uint64_t count,
                                       std::uint32_t entryIndex, holder* parent, std::uint32_t id)
    : holder(disk, firstSector, count, entryIndex, parent), BasePartitionHolder(id) {}

void MbrPartitionHolder::SetActive(bool notify) {
  MbrTableHolder* table = ParentTable();
  if (!table || table->IsEbr() || EditsRefused()) return;
  for (std::uint32_t i = 0; i < 4; ++i) table->Entries()[i].raw[0] = i == entryIndex_ ? 0x80 : 0x00;
  Announce(notify);
}

bool MbrPartitionHolder::DeletePartition(std::uint32_t flags, HolderInfoRecord* out) {
  MbrEntryRecord* entry = Entry();
  if (!entry || EditsRefused()) return false;
  if (out) {
    out->wantedMbrSlot = static_cast<std::uint8_t>(entryIndex_);
    out->primary = IsPrimary();
    out->mbrType = entry->Type();
    out->bootIndicator = entry->raw[0];
  }
  if (flags & 5) ClearAdvBootRecordsFor(this, (flags & 4) != 0);
  MbrTableHolder* table = ParentTable();
  entry->Clear();  // the table no longer owns this holder
  FinishDelete(flags, out, table);
  return true;
}

namespace {

// Marks the tables from `table` upwards that carry nothing but placeholders:
// no partition that occupies space and at most one other holder (the link on).
void MarkPlaceholderTables(MbrTableHolder* table) {
  for (; table && table->Parent() && table->PlaceholderState() == 0; table = table->ParentTable()) {
    int occupying = 0;
    int others = 0;
    for (const MbrEntryRecord& e : table->Entries()) {
      if (!e.owned || e.owned->PlaceholderState() != 0) continue;
      if (e.owned->OccupiesSpace()) {
        ++occupying;
      } else {
        ++others;
      }
    }
    if (occupying > 0 || others > 1) return;
    table->SetPlaceholderState(1);
  }
}

}  // namespace

void MbrPartitionHolder::SetPlaceholder(bool on) {
  MbrTableHolder* table = ParentTable();
  if (!disk_ || !table) return;
  if ((placeholder_ != 0) != on) ToggleLetterBit(this);
  SetPlaceholderState(on ? 2 : 0);
  if (on) {
    MarkPlaceholderTables(table);
  } else {
    // Table marks are recomputed from the placeholders that remain.
    std::vector<holder*> remaining;
    HolderWalker walker(disk_, kWalkReadOnly);
    for (bool more = !walker.AtEnd(); more; more = walker.Next()) {
      holder* h = walker.Current();
      if (!h) continue;
      if (h->IsTableHolder() && h->PlaceholderState() == 1) h->SetPlaceholderState(0);
      if (!h->IsTableHolder() && h->PlaceholderState() == 2) remaining.push_back(h);
    }
    walker.Finish();
    for (holder* h : remaining) {
      if (auto* partition = dynamic_cast<MbrPartitionHolder*>(h)) MarkPlaceholderTables(partition->ParentTable());
    }
  }
  RescanChangedDisks(GetComputer(), false, disk_);
}

// ---------------------------------------------------------------- entry completion

std::uint64_t ExtendedBaseLba(const std::uint8_t* entry, stddisk& disk, std::uint64_t tableLba) {
  const std::uint8_t type = entry[4];
  if (type != 0x05 && type != 0x0F) return tableLba;
  PartitionTableRecord* record = disk.GetTableRecord(kRecordCurrent);
  auto* mbr = record ? dynamic_cast<MbrTableHolder*>(record->mbrHolder) : nullptr;
  std::uint64_t base = 0;
  if (!mbr) return base;
  for (const MbrEntryRecord& e : mbr->Entries()) {
    if ((e.Type() == 0x05 || e.Type() == 0x0F) && e.Lba() <= tableLba) base = std::max<std::uint64_t>(base, e.Lba());
  }
  return base;
}

bool FillEntryChsOrLba(std::uint8_t* entry, stddisk& disk, std::uint64_t tableLba) {
  const DiskGeometry* geometry = disk.GetGeometry();
  if (!entry || !geometry || geometry->sectorsPerTrack == 0) return false;
  const std::uint64_t base = ExtendedBaseLba(entry, disk, tableLba);
  auto isZero = [entry](int from) { return entry[from] == 0 && entry[from + 1] == 0 && entry[from + 2] == 0; };
  // A CHS address (plus `plus`) counted from `from`, when it fits the
  // geometry and gives a 32-bit value above zero: a start of 0 would be the
  // table itself, a count of 0 an end before the start.
  auto decode = [&](int at, std::uint64_t from, std::uint64_t plus, std::uint32_t& out) {
    const ChsAddress chs = DecodeEntryChs(entry + at, *geometry);
    if (!ChsFitsGeometry(chs, *geometry)) return false;
    const std::uint64_t lba = ChsToLba(chs, *geometry) + plus;
    if (lba <= from || lba - from > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(lba - from);
    return true;
  };
  bool changed = false;
  const MbrEntryView view = MbrEntryAt(entry, 0);
  std::uint32_t start = view.FirstLba();
  const std::uint32_t count = view.SectorCount();
  if (isZero(1) && start != 0) {
    changed |= UpdateEntryChs(entry, base + start, disk, false);
  } else if (!isZero(1) && start == 0) {
    std::uint32_t value = 0;
    if (decode(1, base, 0, value)) {
      view.SetFirstLba(value);
      start = value;
      changed = true;
    }
  }
  if (isZero(5) && count != 0) {
    changed |= UpdateEntryChs(entry + 4, base + start + count - 1, disk, true);
  } else if (!isZero(5) && count == 0) {
    std::uint32_t value = 0;
    if (decode(5, base + start, 1, value)) {
      view.SetSectorCount(value);
      changed = true;
    }
  }
  return changed;
}

// ---------------------------------------------------------------- rescans and clearing

Common::Error ClearToMbr(stddisk* disk, std::uint32_t signature, bool write) {
  PartitionTableRecord* record = disk ? disk->GetTableRecord(kRecordCurrent) : nullptr;
  if (!record) return {};
  // A disk whose layout could not be read is not cleared blind: the drive's
  // answer to a read comes first.
  if (disk->LayoutUnread())
    return Common::Error(CORVANE_HERE, Msg::Id::FdiskDriveNotReachable, Msg::FdiskDriveNotReachable);
  disk->ClearHolders();
  plain_disk::DestroyRecordHolders(*record);
  *record = PartitionTableRecord{};
  auto* mbr = new MbrTableHolder(disk, 0, 0, nullptr);
  record->mbrHolder = mbr;
  if (write) {
    mbr->SetModified(true);
    record->area.writeBootCode = 1;
    if (signature) disk->SetNtSignature(signature);
  }
  record->tableKind = kTableMbr;
  record->schemeCode = 0;
  return {};
}

// ---------------------------------------------------------------- MbrHolderIterator

std::unique_ptr<BaseHolderIterator> MakeMbrHolderIterator(HolderWalker& walker) {
  return std::make_unique<MbrHolderIterator>(walker);
}

MbrHolderIterator::MbrHolderIterator(HolderWalker& walker) : BaseHolderIterator(walker) {
  skip_ = !disk_ || !record_ || (record_->schemeHolder && !record_->mbrHolder);
}

void MbrHolderIterator::ReportOnce(Common::MessageId id, const char16_t*) {
  if (!record_->error.IsEmpty()) return;
  switch (id) {
    case Msg::Id::FdiskMbrPastDiskEnd: record_->error = Common::Error(CORVANE_HERE, id, Msg::FdiskMbrPastDiskEnd); break;
    case Msg::Id::FdiskEbrChainLoops: record_->error = Common::Error(CORVANE_HERE, id, Msg::FdiskEbrChainLoops); break;
    case Msg::Id::FdiskMbrOverlap: record_->error = Common::Error(CORVANE_HERE, id, Msg::FdiskMbrOverlap); break;
    default: record_->error = Common::Error(CORVANE_HERE, id, Msg::FdiskEbrChainTooLong); break;
  }
}

bool MbrHolderIterator::ReadTable(MbrTableHolder* table) {
  const std::uint32_t sectorSize = disk_->GetSectorSize();
  Fdisk::AlignedBuffer buffer(sectorSize, sectorSize);
  Common::Error error = disk_->IoOp(Fdisk::kIoRead, table->FirstSector(), buffer.Data(), 1);
  if (error.HasError()) {
    if (record_->error.IsEmpty()) record_->error = error;
    table->SetStateBits(kHolderReadFailed);
    return false;
  }
  const std::uint8_t* s = buffer.Data();
  if (!Codec::HasMbrSignature({s, sectorSize})) {
    table->SetStateBits(kHolderInvalidTable);
    return false;
  }
  if (!table->IsEbr()) {
    for (int i = 0; i < 4; ++i) {
      if ((MbrEntryAt(s + kEntriesOffset, i).Status() & 0x7F) != 0) {
        table->SetStateBits(kHolderInvalidTable);
        return false;
      }
    }
  }

  // The boot manager's record in bytes 424-439 (any of its three forms).
  const Codec::BootRecord boot = Codec::DecodeBootRecord({s, sectorSize});
  const auto& savedTypes = boot.savedTypes;
  const bool areaPresent = boot.form != Codec::BootRecord::kAbsent;
  AdvBootRecord area;
  area.biosDisk = boot.biosDisk;
  area.sector = boot.sector;
  area.flags = boot.flags;
  area.reserved = boot.reserved;
  if (boot.form == Codec::BootRecord::kChs) {
    const DiskGeometry& g = *disk_->GetGeometry();
    ChsAddress chs = DecodeEntryChs(boot.chs.data(), g);
    area.sector = static_cast<std::uint32_t>(ChsToLba(chs, g));
  }
  if (!table->IsEbr()) {
    record_->areaPresent = areaPresent;
    record_->area = areaPresent ? area : AdvBootRecord{};
    walker_.SetDiskSignature(::Codec::ViewOver<ConstMbrSectorView>(s).DiskSignature());
  }

  for (int i = 0; i < 4; ++i) {
    MbrEntryRecord& e = table->Entries()[i];
    holder* keep = e.owned;
    e = MbrEntryRecord{};
    e.owned = keep;
    std::memcpy(e.raw.data(), MbrEntryAt(s + kEntriesOffset, i).Bytes().data(), Codec::kMbrEntrySize);
    const std::uint8_t type = e.Type();
    if (savedTypes[i] != 0 && type == 0xBB) {
      e.hiddenState = 1;
      e.SetType(savedTypes[i]);
    } else if (savedTypes[i] != 0 && type == 0 && e.Lba() != 0 && e.Count() != 0) {
      e.hiddenState = 2;
      e.SetType(savedTypes[i]);
    } else if ((type & 0x10) != 0 && IsHideableType(type & 0xEF)) {
      e.hiddenState = 1;
      e.SetType(type & 0xEF);
    }
    e.savedCount = e.Count();
  }
  table->ClearStateBits(kHolderNotRead);
  return true;
}

bool MbrHolderIterator::Produce() {
  current_ = nullptr;
  if (skip_) {
    type_ = 0;
    return true;
  }
  for (;;) {
    if (type_ == 0) return false;
    holder* h = ProduceAtPosition();
    if (!h) return true;
    if (CollapseEmptyEbr(h)) continue;  // go on with what the parent links to now
    InsertInWalkOrder(h);
    current_ = h;
    return false;
  }
}

holder* MbrHolderIterator::ProduceAtPosition() {
  holder*& slot = table_ ? table_->Entries()[index_].owned : record_->mbrHolder;
  holder* h = slot;
  const bool made = !h;
  bool loops = false;
  if (!h) {
    if (IsExtendedPartitionType(type_)) {
      auto* table = new MbrTableHolder(disk_, lba_, index_, table_);
      table->SetStateBits(kHolderNotRead);
      h = table;
    } else {
      const std::uint32_t id = (mode_ & kWalkZeroIds) ? 0 : NewHolderId(kIdsFound);
      h = new MbrPartitionHolder(disk_, lba_, count_, index_, table_, id);
    }
    slot = h;
  }
  const bool overlapsTable = MarkOverlaps(h);
  if (auto* table = dynamic_cast<MbrTableHolder*>(h); table && (table->StateFlags() & kHolderNotRead) != 0) {
    // A chain that leads back to a table met before ends there: that table
    // is not read again, so the walk cannot go round for ever; nor does it
    // read more tables than the chain bound.
    loops = chain_.Seen(table->FirstSector());
    if (loops) ReportOnce(Msg::Id::FdiskEbrChainLoops, nullptr);
    if (chain_.Count() >= Codec::kMaxEbrChainLength) {
      ReportOnce(Msg::Id::FdiskEbrChainTooLong, nullptr);
      loops = true;
    }
    if (!loops && !overlapsTable && chain_.Admit(table->FirstSector()) == Codec::EbrChainGuard::kFollow) {
      ReadTable(table);
    }
  } else if (auto* t = dynamic_cast<MbrTableHolder*>(h)) {
    if (chain_.Admit(t->FirstSector()) == Codec::EbrChainGuard::kLoop) ReportOnce(Msg::Id::FdiskEbrChainLoops, nullptr);
  }

  // An MBR that this walk could not read is no MBR. One that the model
  // already holds stays: its layout is the model's (with edits not yet
  // written), and the disk's record still points to it.
  if (h == record_->mbrHolder && made) {
    if ((h->StateFlags() & (kHolderReadFailed | kHolderInvalidTable)) != 0) {
      if ((h->StateFlags() & kHolderReadFailed) != 0) record_->schemeCode = kSchemeUnreadable;
      slot = nullptr;
      delete h;
      return nullptr;
    }
  }
  if (h == record_->mbrHolder) {
    record_->tableKind = kTableMbr;
    record_->schemeCode = 0;
    for (const MbrEntryRecord& e : dynamic_cast<MbrTableHolder*>(h)->Entries()) {
      if (IsWholeDiskTypeByte(e.Type())) {
        record_->schemeCode = e.Type();
        break;
      }
    }
  } else if (!h->IsTableHolder()) {
    if (h->LastSector() > disk_->GetSize() || h->SectorCount() == 0) ReportOnce(Msg::Id::FdiskMbrPastDiskEnd, nullptr);
    // The first error found is the one the record keeps: once it holds one,
    // the search for an overlap to report is over.
    if (record_->error.IsEmpty() && (overlapsTable || (h->StateFlags() & kHolderMatched) != 0)) {
      for (holder* other = disk_->CurrentHolders().first; other; other = other->Next()) {
        if (other != h && other->OccupiesSpace() && ExtentsOverlap(*other, h->FirstSector(), h->SectorCount())) {
          ReportOnce(Msg::Id::FdiskMbrOverlap, nullptr);
          break;
        }
      }
    }
  }
  return h;
}

bool MbrHolderIterator::CollapseEmptyEbr(holder* h) {
  if ((mode_ & kWalkCollapseEmptyEbrs) == 0 || !table_) return false;
  auto* ebr = dynamic_cast<MbrTableHolder*>(h);
  // Only an EBR whose entries were really read can be judged empty: one that
  // could not be read, is damaged or was not read (a loop) keeps the chain.
  if (!ebr || !ebr->IsEbr() ||
      (ebr->StateFlags() & (kHolderNotRead | kHolderReadFailed | kHolderInvalidTable)) != 0) {
    return false;
  }
  int links = 0;
  int linkAt = -1;
  for (int i = 0; i < 4; ++i) {
    const MbrEntryRecord& e = ebr->Entries()[i];
    if (e.IsEmpty()) continue;
    if (!IsExtendedPartitionType(e.Type())) return false;  // it holds a partition
    ++links;
    linkAt = i;
  }
  if (links > 1) return false;
  // The first EBR stays, empty, while it links on: links count from it, so
  // taking it out would move the extended partition's start and rewrite
  // every EBR of the chain, which no order of single writes keeps readable
  // should the drive go away half-way.
  if (links == 1 && !table_->IsEbr()) return false;
  MbrEntryRecord& parentEntry = table_->Entries()[index_];
  if (links == 1) {
    MbrEntryRecord moved = ebr->Entries()[linkAt];
    ebr->Entries()[linkAt].owned = nullptr;
    parentEntry = moved;  // the parent's link to the EBR is replaced
    if (moved.owned) {
      moved.owned->SetParent(table_);
      moved.owned->SetEntryIndex(index_);
    }
    type_ = moved.Type();
    // Links inside the chain count from its first EBR.
    lba_ = moved.owned ? static_cast<std::uint32_t>(moved.owned->FirstSector()) : extendedBase_ + moved.Lba();
    if (!table_->IsEbr()) ebrBase_ = lba_;
  } else {
    parentEntry.Clear();
    type_ = 0;
  }
  table_->SetModified(true);
  delete ebr;
  return true;
}

void MbrHolderIterator::Number() {
  if (!current_) return;
  current_->SetWalkSequence(sequence_++);
  if (current_->IsTableHolder() || !table_) return;
  current_->ResetAttributes();
  const std::uint32_t hidden = current_->GetHiddenState();
  if (!table_->IsEbr()) {
    current_->SetNumberInScheme(0, index_ + 1);
    if (hidden != 2) {
      current_->SetNumberInScheme(1, counters_[1]++);
      current_->SetNumberInScheme(2, counters_[2]++);
    }
    return;
  }
  counters_[0] = std::max<std::uint32_t>(counters_[0], 5);
  current_->SetNumberInScheme(0, counters_[0]++);
  if (hidden != 2) {
    if (hiddenFrom1_ == 0) current_->SetNumberInScheme(1, counters_[1]++);
    if (hiddenFrom2_ == 0) current_->SetNumberInScheme(2, counters_[2]++);
  }
  if (current_->PlaceholderState() == 0) ++logicalCount_;
}

void MbrHolderIterator::Position() {
  if (!table_) {
    type_ = 0;
    return;
  }
  const MbrEntryRecord& e = table_->Entries()[index_];
  type_ = e.Type();
  const bool extended = IsExtendedPartitionType(type_);
  if ((pass_ == 0 && extended) || (pass_ == 1 && !extended)) type_ = 0;
  lba_ = e.Lba();
  if (type_ != 0 && extended) {
    if (table_->IsEbr()) {
      lba_ += extendedBase_;
    } else {
      extendedBase_ = ebrBase_ = lba_;
      maxEnd_ = 0;
      logicalCount_ = 0;
    }
    count_ = 1;
  } else if (type_ != 0) {
    if (table_->IsEbr()) lba_ += static_cast<std::uint32_t>(table_->FirstSector());
    count_ = e.Count();
    const std::uint64_t last = std::uint64_t{lba_} + count_ - 1;
    if (count_ != 0 && last > maxEnd_) maxEnd_ = last;
  }
  if (e.owned) lba_ = static_cast<std::uint32_t>(e.owned->FirstSector());
}

bool MbrHolderIterator::Next(ProgressCallback callback, void* data) {
  if (skip_) {
    type_ = 0;
    return false;
  }
  if (IsExtendedPartitionType(type_)) {
    holder* child = table_ ? table_->Entries()[index_].owned : record_->mbrHolder;
    auto* childTable = dynamic_cast<MbrTableHolder*>(child);
    if (table_) {
      const MbrEntryRecord& link = table_->Entries()[index_];
      bool one = false, two = false;
      const bool f = link.Type() == 0x0F;
      if (link.hiddenState != 0) {
        one = two = true;
      } else {
        for (std::uint32_t i = 0; i < index_; ++i) {
          const MbrEntryRecord& earlier = table_->Entries()[i];
          if (earlier.hiddenState != 0 || earlier.IsEmpty()) continue;
          if (earlier.Type() == 0x05) one = true;
          if (IsExtendedPartitionType(earlier.Type())) two = true;
        }
        if (f) one = true;
      }
      hiddenFrom1_ += one;
      hiddenFrom2_ += two;
      inside0F_ += f || link.hiddenState != 0;
      nesting_.push_back({one, two, f || link.hiddenState != 0});
    }
    if (childTable && (table_ || (!record_->schemeHolder && record_->schemeCode == 0))) {
      table_ = childTable;
      pass_ = 0;
      index_ = 0;
      Position();
      return true;
    }
    if (childTable) {
      table_ = childTable;
      pass_ = 1;
      index_ = 4;
    }
  }

  ++index_;
  while (index_ > 3 && table_) {
    if (pass_ == 0) {
      pass_ = 1;
      index_ = 0;
      break;
    }
    MbrTableHolder* done = table_;
    std::uint64_t tableMax = maxEnd_;
    MbrTableHolder* parent = done->ParentTable();
    if (done->IsEbr() && parent && parent->IsEbr()) {
      tableMax = 0;
      for (const MbrEntryRecord& e : done->Entries()) {
        if (!e.IsEmpty() && !IsExtendedPartitionType(e.Type()) && e.owned) {
          tableMax = std::max(tableMax, e.owned->LastSector());
        }
      }
    }
    WriteBack(done);
    index_ = done->EntryIndex();
    table_ = parent;
    if (callback) callback(data);
    if (!parent) break;
    if (!nesting_.empty()) {
      const NestingStep step = nesting_.back();
      nesting_.pop_back();
      hiddenFrom1_ -= step.one;
      hiddenFrom2_ -= step.two;
      inside0F_ -= step.f;
    }
    MbrEntryRecord& link = parent->Entries()[index_];
    const std::uint64_t base = parent->IsEbr() ? ebrBase_ : 0;
    const auto lba = static_cast<std::uint32_t>(done->FirstSector() - base);
    if (link.Lba() != lba) {
      link.SetLba(lba);
      parent->SetModified(true);
    }
    if (UpdateEntryChs(link.raw.data(), done->FirstSector(), *disk_, false)) parent->SetModified(true);
    if (!parent->IsEbr()) {
      link.maxEnd = static_cast<std::uint32_t>(tableMax);
    } else {
      // A link covers its EBR and the logical partition behind it.
      if (tableMax < done->FirstSector()) tableMax = done->FirstSector();
      if (UpdateEntryChs(link.raw.data() + 4, tableMax, *disk_, true)) parent->SetModified(true);
      const auto count = static_cast<std::uint32_t>(tableMax - done->FirstSector() + 1);
      if (link.Count() != count) {
        link.SetCount(count);
        parent->SetModified(true);
      }
    }
    link.logicalCount = logicalCount_;
    ++index_;
  }
  Position();
  return table_ != nullptr;
}

void MbrHolderIterator::WriteBack(MbrTableHolder* table) {
  std::uint8_t* image = table->GetSectorImage();
  if (!image && ((mode_ & kWalkWriteBack) == 0 || !table->IsModified())) {
    // Sector 0 as it stands: the EBRs that waited for it go now.
    if (!table->IsEbr()) WriteLateTables(true);
    return;
  }
  const std::uint32_t sectorSize = disk_->GetSectorSize();
  Fdisk::AlignedBuffer buffer(sectorSize, sectorSize);
  std::uint8_t* s = buffer.Data();
  std::memset(s, 0, buffer.Length());
  const bool isMbr = !table->IsEbr();
  PartitionTableRecord* diskRecord = disk_->GetTableRecord(kRecordCurrent);
  const bool keepsArea = diskRecord && diskRecord->areaPresent;
  const bool writes = !image && table->IsModified();
  if (writes && (writeFailed_ || StopAfterFailedRead())) {
    // A write (put back since) or a read of this walk failed: the rest
    // stays modified for the next write-back.
    table->SetStateBits(kHolderWriteFailed);
    if (isMbr) WriteLateTables(false);
    return;
  }
  if (isMbr) {
    Common::Error error = disk_->IoOp(Fdisk::kIoRead, 0, s, 1);
    if (error.HasError()) {
      // Sector 0 keeps its boot code, so it is not written unread: the table
      // stays modified for the next write-back and the walk reports it.
      if (mode_ & kWalkWriteBack) {
        table->SetStateBits(kHolderWriteFailed);
        walker_.SetFailed();
        PutBackKept();
      }
      WriteLateTables(false);
      return;
    }
    if (writes) Keep(table, {s, sectorSize});
    const bool valid = Codec::HasMbrSignature({s, sectorSize});
    if (!valid) std::memset(s, 0, buffer.Length());
    std::uint32_t signature = disk_->GetNtSignature();
    if (signature == 0) {
      signature = GenerateUniqueNtSignature(disk_);
      disk_->SetNtSignature(signature);
    }
    ::Codec::ViewOver<MbrSectorView>(s).SetDiskSignature(signature);
    if (!valid || (diskRecord && diskRecord->area.writeBootCode)) {
      std::memcpy(s, Fdisk::BuiltinMbrBootCode().data(), Fdisk::kBuiltinMbrBootCodeSize);
      if (diskRecord) diskRecord->area.writeBootCode = 0;
    }
  }
  Codec::SetMbrSignature({s, sectorSize});

  if ((table->StateFlags() & kHolderNotRead) == 0) {
    auto& entries = table->Entries();
    if (isMbr) {
      // The primary extended partition reaches at least to its last logical
      // partition, but never past the disk or into a partition after it.
      for (MbrEntryRecord& e : entries) {
        if (!IsExtendedPartitionType(e.Type())) continue;
        // A link just made in front of the chain has no count yet: its
        // logical partitions alone give the end then.
        std::uint64_t last = e.maxEnd;
        if (e.Count() != 0) {
          std::uint64_t present = std::uint64_t{e.Lba()} + e.Count() - 1;
          present = std::min(present, disk_->GetSize());
          for (const MbrEntryRecord& other : entries) {
            if (&other == &e || other.IsEmpty() || other.Lba() <= e.Lba()) continue;
            present = std::min<std::uint64_t>(present, std::uint64_t{other.Lba()} - 1);
          }
          last = std::max(last, present);
        }
        if (last < e.Lba() || last - e.Lba() >= 0xFFFFFFFFull) continue;
        const auto count = static_cast<std::uint32_t>(last - e.Lba() + 1);
        bool changed = UpdateEntryChs(e.raw.data() + 4, last, *disk_, true);
        if (count != e.Count()) {
          e.SetCount(count);
          changed = true;
        }
        if (changed) table->SetModified(true);
      }
    }
    for (int i = 0; i < 4; ++i) {
      std::memcpy(MbrEntryAt(s + kEntriesOffset, i).Bytes().data(), entries[i].raw.data(), Codec::kMbrEntrySize);
    }

    // The active entry.
    bool someActive = false;
    for (const MbrEntryRecord& e : entries) {
      if (!e.IsEmpty() && !IsExtendedPartitionType(e.Type()) && e.raw[0] >= 0x80) someActive = true;
    }
    // A hybrid MBR's boot flag is the user's choice (SetActiveInHybridMbr):
    // one cleared stays cleared, while a plain MBR gets an active entry.
    const bool hybrid = diskRecord && diskRecord->hybrid;
    if (!someActive && !hybrid) {
      int chosen = -1;
      if (isMbr) {
        auto pick = [&](auto accept) {
          for (int i = 0; i < 4 && chosen < 0; ++i) {
            if (accept(entries[i])) chosen = i;
          }
        };
        pick([](const MbrEntryRecord& e) { return IsFatTypeByte(e.Type()); });
        pick([](const MbrEntryRecord& e) {
          return !e.IsEmpty() && !IsExtendedPartitionType(e.Type()) && e.Type() != 0xEE;
        });
        pick([](const MbrEntryRecord& e) { return !e.IsEmpty() && e.Type() != 0xEE; });
        if (chosen < 0 && !keepsArea && diskRecord && diskRecord->area.sector != 0 &&
            diskRecord->area.biosDisk >= 0x80) {
          chosen = 0;
        }
      }
      for (int i = 0; i < 4; ++i) {
        const std::uint8_t boot = i == chosen ? 0x80 : 0x00;
        entries[i].raw[0] = boot;
        MbrEntryAt(s + kEntriesOffset, i).SetStatus(boot);
      }
    }

    // Hidden types.
    const bool area = !isMbr || keepsArea;
    // The record is written in its short form; an EBR's carries only the types.
    Codec::BootRecord boot;
    for (int i = 0; i < 4; ++i) {
      const MbrEntryRecord& e = entries[i];
      if (e.hiddenState == 0) continue;
      const MbrEntryView slot = MbrEntryAt(s + kEntriesOffset, i);
      if (e.hiddenState == 1 && IsHideableType(e.Type())) {
        slot.SetType(static_cast<std::uint8_t>(e.Type() | 0x10));
      } else if (area) {
        boot.savedTypes[i] = e.Type();
        slot.SetType(e.hiddenState == 2 ? 0x00 : 0xBB);
      }
    }
    if (area) {
      if (isMbr && diskRecord) {
        boot.sector = diskRecord->area.sector;
        boot.biosDisk = diskRecord->area.biosDisk;
        boot.flags = diskRecord->area.flags;
        boot.reserved = diskRecord->area.reserved;
      }
      Codec::EncodeBootRecord(boot, {s, sectorSize});
    }
  }

  if (image) {
    // Rendered for the caller; the table stays modified.
    std::memcpy(image, s, 512);
    table->SetSectorImage(nullptr);
    table->ClearStateBits(kHolderInvalidTable);
    // Sector 0 keeps its entries, so the EBRs that wait for it stay
    // modified, unwritten, for the write-back that takes it.
    late_.clear();
    lateSectors_.clear();
    return;
  }
  table->ClearStateBits(kHolderInvalidTable);
  if (!isMbr) {
    if (!table->IsModified()) return;
    if (MustFollowSectorZero(table, {s, sectorSize})) {
      late_.push_back({table, {s, s + sectorSize}});
      lateSectors_.push_back(table->FirstSector());
      return;
    }
    // What the EBR's sector holds now is kept, to be put back should a
    // later write of this walk fail.
    WriteTableSector(table, {s, sectorSize}, true);
    return;
  }
  if (table->IsModified()) WriteTableSector(table, {s, sectorSize}, false);
  WriteLateTables(!table->IsModified());
}

bool MbrHolderIterator::StopAfterFailedRead() {
  // What a walk whose read failed read is not the whole layout: it writes
  // no table, and what it wrote goes back.
  if (!walker_.ReadFailed()) return false;
  walker_.SetFailed();
  PutBackKept();
  return true;
}

void MbrHolderIterator::WriteTableSector(MbrTableHolder* table, std::span<const std::uint8_t> bytes, bool keepFirst) {
  const std::uint32_t sectorSize = disk_->GetSectorSize();
  Common::Error error;
  if (keepFirst) {
    Fdisk::AlignedBuffer old(sectorSize, sectorSize);
    error = disk_->IoOp(Fdisk::kIoRead, table->FirstSector(), old.Data(), 1);
    if (error.IsOk()) Keep(table, {old.Data(), sectorSize});
  }
  if (error.IsOk() && !FenceBeforeWrite(table)) return;
  if (error.IsOk()) {
    Fdisk::AlignedBuffer buffer(sectorSize, sectorSize);
    std::memcpy(buffer.Data(), bytes.data(), std::min<std::size_t>(bytes.size(), sectorSize));
    error = disk_->IoOp(Fdisk::kIoWrite, table->FirstSector(), buffer.Data(), 1);
  }
  if (error.HasError()) {
    table->SetStateBits(kHolderWriteFailed);
    walker_.SetFailed();
    PutBackKept();
  } else {
    table->SetModified(false);
  }
}

// Every prefix of a walk's writes must leave sound tables, since a drive that
// goes away half-way cannot be put back. EBRs are written deepest first, so a
// link never points at a sector that holds no table yet, and sector 0 goes
// last, so that when the extended partition shrinks the links out of the
// space it gives up are gone first. When it grows, sector 0 must cover the
// new space before any link reaches there: an EBR that points past the
// extended partition as the disk holds it (or links to an EBR that does)
// waits until sector 0 is written. When the extended partition is new, every
// EBR goes first. When its start moves to the front (a logical partition made
// in front of the chain), every link counts from another sector: the EBR at
// the old start is first written without its links (the chain then ends at
// its own logical partition, and the rewritten EBRs are out of reach), the
// other EBRs and sector 0 follow, and that EBR's own table, links included,
// comes last. A failed write still puts back what the walk wrote.
bool MbrHolderIterator::MustFollowSectorZero(MbrTableHolder* table, std::span<const std::uint8_t> bytes) {
  if (!extendedOnDiskRead_) {
    extendedOnDiskRead_ = true;
    const std::uint32_t sectorSize = disk_->GetSectorSize();
    Fdisk::AlignedBuffer buffer(sectorSize, sectorSize);
    if (disk_->IoOp(Fdisk::kIoRead, 0, buffer.Data(), 1).HasError()) {
      extendedOnDiskUnknown_ = true;
    } else if (Codec::HasMbrSignature({buffer.Data(), sectorSize})) {
      for (int i = 0; i < 4; ++i) {
        const ConstMbrEntryView e = MbrEntryAt(static_cast<const std::uint8_t*>(buffer.Data()) + kEntriesOffset, i);
        if (!IsExtendedPartitionType(e.Type())) continue;
        extendedOnDiskFirst_ = e.FirstLba();
        extendedOnDiskEnd_ = extendedOnDiskFirst_ + std::max<std::uint32_t>(e.SectorCount(), 1);
        break;
      }
    }
  }
  // Sector 0 could not be read, so it will not be written either: the EBRs
  // wait, and stay modified, with it.
  if (extendedOnDiskUnknown_) return true;
  // Links count from the first EBR, the one that sector 0 links to.
  const MbrTableHolder* head = table;
  while (head->ParentTable() && head->ParentTable()->IsEbr()) head = head->ParentTable();
  const std::uint64_t base = head->FirstSector();
  if (extendedOnDiskEnd_ != 0 && base < extendedOnDiskFirst_) {
    // A failed cut puts back what it wrote; this table then waits, unwritten.
    if (!CutChainAtOldStart(table)) return true;
    return table->FirstSector() == extendedOnDiskFirst_;
  }
  if (extendedOnDiskEnd_ == 0 || base != extendedOnDiskFirst_) return false;
  for (int i = 0; i < 4; ++i) {
    const ConstMbrEntryView e = MbrEntryAt(bytes.data() + kEntriesOffset, i);
    if (e.IsFree()) continue;
    const bool link = IsExtendedPartitionType(e.Type());
    const std::uint64_t first = (link ? base : table->FirstSector()) + e.FirstLba();
    const std::uint64_t end = first + std::max<std::uint32_t>(e.SectorCount(), 1);
    if (first < extendedOnDiskFirst_ || end > extendedOnDiskEnd_) return true;
    if (link && std::find(lateSectors_.begin(), lateSectors_.end(), first) != lateSectors_.end()) return true;
  }
  return false;
}

bool MbrHolderIterator::CutChainAtOldStart(MbrTableHolder* table) {
  if (chainCut_) return !writeFailed_;
  chainCut_ = true;
  const std::uint32_t sectorSize = disk_->GetSectorSize();
  Fdisk::AlignedBuffer buffer(sectorSize, sectorSize);
  std::uint8_t* s = buffer.Data();
  Common::Error error = disk_->IoOp(Fdisk::kIoRead, extendedOnDiskFirst_, s, 1);
  if (error.IsOk()) {
    if (!Codec::HasMbrSignature({s, sectorSize})) return true;  // no chain to cut
    std::vector<std::uint8_t> old(s, s + sectorSize);
    if (!Codec::ClearLinkEntries(s + kEntriesOffset)) return true;
    // Put back with the rest should a later write fail; a failure to put it
    // back is reported on the table being written.
    kept_.push_back({table, extendedOnDiskFirst_, std::move(old)});
    if (!FenceBeforeWrite(table)) return false;
    error = disk_->IoOp(Fdisk::kIoWrite, extendedOnDiskFirst_, s, 1);
  }
  if (error.HasError()) {
    table->SetStateBits(kHolderWriteFailed);
    walker_.SetFailed();
    PutBackKept();
    return false;
  }
  return true;
}

void MbrHolderIterator::WriteLateTables(bool sectorZeroWritten) {
  for (const LateTable& late : late_) {
    if (!sectorZeroWritten || writeFailed_) {
      // Not written: the table stays modified for the next write-back.
      late.table->SetStateBits(kHolderWriteFailed);
      walker_.SetFailed();
      continue;
    }
    WriteTableSector(late.table, late.bytes, true);
  }
  late_.clear();
  lateSectors_.clear();
}

bool MbrHolderIterator::FenceBeforeWrite(MbrTableHolder* table) {
  if (!std::exchange(wroteTable_, true)) return true;
  if (FdiskHooks::TableWriteBarrier().IsOk()) return true;
  table->SetStateBits(kHolderWriteFailed);
  walker_.SetFailed();
  PutBackKept();
  return false;
}

void MbrHolderIterator::Keep(MbrTableHolder* table, std::span<const std::uint8_t> sector) {
  kept_.push_back({table, table->FirstSector(), {sector.begin(), sector.end()}});
}

// Links of an EBR chain count from the extended partition's start, so an edit
// that moves it rewrites every table, and no order of single writes keeps the
// chain readable should one of them fail. Every sector written by the walk is
// kept first; after a failure they go back, last written first, and their
// tables are modified again, to be written by the next write-back.
void MbrHolderIterator::PutBackKept() {
  writeFailed_ = true;
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    Fdisk::AlignedBuffer buffer(static_cast<std::uint32_t>(it->bytes.size()), disk_->GetSectorSize());
    std::memcpy(buffer.Data(), it->bytes.data(), it->bytes.size());
    Common::Error restored = disk_->IoOp(Fdisk::kIoWrite, it->sector, buffer.Data(), 1);
    // The walk already reports the failure; a sector that cannot be put back
    // leaves its table marked as failed like the one that failed first.
    if (restored.HasError()) it->table->SetStateBits(kHolderWriteFailed);
    it->table->SetModified(true);
  }
  kept_.clear();
}

void MbrHolderIterator::AssignLetters(std::uint8_t& counter0, std::uint8_t& counter5) {
  auto* partition = dynamic_cast<MbrPartitionHolder*>(current_);
  if (!partition) return;
  const MbrEntryRecord* e = partition->Entry();
  if (!e) return;
  const std::uint8_t type = e->Type();
  const bool fatOrLba = type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E;
  if (!fatOrLba) return;
  partition->AssignNextSchemeLetter(0, counter0, 1);
  // Scheme 5 sees only visible FAT12/16 partitions outside any LBA-extended chain.
  const bool smallFat = type == 0x01 || type == 0x04 || type == 0x06;
  if (smallFat && e->hiddenState == 0 && inside0F_ == 0) partition->AssignNextSchemeLetter(5, counter5, 1);
}

bool MbrHolderIterator::SamePosition(BaseHolderIterator& other) {
  auto* that = dynamic_cast<MbrHolderIterator*>(&other);
  if (!that || that->type_ != type_) return false;
  if (type_ == 0) return true;
  if (that->lba_ != lba_ || that->count_ != count_) return false;
  if (!current_ || !that->current_) return !current_ && !that->current_;
  return current_->StateFlags() == that->current_->StateFlags() && current_->IsActive() == that->current_->IsActive();
}

void MbrBaseHolder::MoveToSlot(std::uint32_t index, bool notify) {
  MbrTableHolder* table = ParentTable();
  if (!table || index > 3 || entryIndex_ > 3 || index == entryIndex_ || EditsRefused()) return;
  auto& entries = table->Entries();
  MbrEntryRecord moving = entries[entryIndex_];
  entries[entryIndex_].Clear();
  entryIndex_ = index;
  // The slot just left is empty, so there is always room.
  table->MakeRoomAt(index);
  entries[index] = moving;
  entries[index].owned = this;
  Announce(notify);
}

holder* MbrTableHolder::CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) {
  if (!target) return nullptr;
  auto* parentTable = dynamic_cast<MbrTableHolder*>(targetParent);
  if (!parentTable && !targetRecord) return nullptr;
  if (parentTable && entryIndex_ > 3) return nullptr;
  auto* copy = new MbrTableHolder(target, first_, entryIndex_, parentTable);
  copy->state_ = state_;
  copy->modified_ = modified_;
  copy->entries_ = entries_;
  for (MbrEntryRecord& e : copy->entries_) e.owned = nullptr;
  copy->ShareVolumeOf(*this);
  if (tableVolume_ && target == disk_) {
    tableVolume_->AddRef();
    copy->SetTableVolHandler(tableVolume_);
  }
  if (parentTable) {
    parentTable->entries_[entryIndex_].owned = copy;
  } else {
    targetRecord->mbrHolder = copy;
  }
  return copy;
}

holder* MbrPartitionHolder::CopyToDisk(stddisk* target, PartitionTableRecord*, holder* targetParent) {
  auto* parentTable = dynamic_cast<MbrTableHolder*>(targetParent);
  if (!target || !parentTable || entryIndex_ > 3) return nullptr;
  const std::uint32_t id = target == disk_ ? id_ : NewHolderId(kIdsMade);
  auto* copy = new MbrPartitionHolder(target, first_, count_, entryIndex_, parentTable, id);
  copy->TakeCopyState(*this, target);
  parentTable->Entries()[entryIndex_].owned = copy;
  return copy;
}

/*
 * Reads, edits, writes and creates GPT layouts in the holder model. The leading GptTableHolder
 * owns the GptTableRecord with the entry array and the trailing holder, and partition holders find
 * their entry in it by index, so code that shifts entries must renumber their holders. Edits
 * change the record in memory and, with notify, mark the table modified; the next write-back walk
 * puts it on the disk through RewriteHeaders. GptHolderIterator drives that walk: Check picks a
 * sound header copy, Next steps through the areas and entries, Produce supplies the holder and
 * Number numbers it.
 */
#include "core/fdisk/gpt.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/codec/gpt_codec.h"
#include "core/common/guid.h"
#include "core/fdisk/align.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/alignbuf.h"
#include "core/fdisk/volume.h"
#include "messages/core_fdisk.h"

namespace {

GuidBytes NewGuid() {
  Common::Guid guid;
  Common::GenerateGuid(guid);
  return guid.ToBytes();
}

// Rounds up: 16384 bytes take 32 sectors of 512 bytes, and 16385 bytes take 33. The divisor must
// not be 0.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

MbrTableHolder* MbrOf(stddisk* disk) {
  PartitionTableRecord* record = disk ? disk->GetTableRecord(kRecordCurrent) : nullptr;
  return record ? dynamic_cast<MbrTableHolder*>(record->mbrHolder) : nullptr;
}

bool HasHybridFlag(stddisk* disk) {
  PartitionTableRecord* record = disk ? disk->GetTableRecord(kRecordCurrent) : nullptr;
  return record && record->hybrid;
}

}  // namespace

// ---------------------------------------------------------------- GptBaseHolder

GptTableHolder* GptBaseHolder::Leading() const {
  // The leading area is recognised by having a TableRecord. The trailing area and reserved
  // partitions are GptTableHolders without one, so they go on to the parent and then to the disk's
  // current record. The last step can return null.
  if (auto* self = dynamic_cast<const GptTableHolder*>(this); self && self->TableRecord()) {
    return const_cast<GptTableHolder*>(self);
  }
  if (auto* parent = dynamic_cast<GptTableHolder*>(parent_); parent && parent->TableRecord()) return parent;
  PartitionTableRecord* record = disk_ ? disk_->GetTableRecord(kRecordCurrent) : nullptr;
  return record ? dynamic_cast<GptTableHolder*>(record->schemeHolder) : nullptr;
}

GptTableRecord* GptBaseHolder::Record() const {
  GptTableHolder* leading = Leading();
  return leading ? leading->TableRecord() : nullptr;
}

// A holder without a parent is a table area; its index 0 would otherwise name the first
// partition's entry. The pointer goes into the entry array, so it must not be kept across
// CreatePartition or DeletePartition, which move entries between slots.
GptEntryRecord* GptBaseHolder::EntryRecord() const {
  if (!parent_) return nullptr;
  GptTableRecord* record = Record();
  if (!record || entryIndex_ >= record->entries.size()) return nullptr;
  return &record->entries[entryIndex_];
}

GuidBytes GptBaseHolder::GetGptTypeGuid() const {
  const GptEntryRecord* e = EntryRecord();
  return e ? e->typeGuid : GuidBytes{};
}

std::optional<GuidBytes> GptBaseHolder::GetPartitionGuid() const {
  const GptEntryRecord* e = EntryRecord();
  return e ? std::optional<GuidBytes>(e->uniqueGuid) : std::nullopt;
}

Common::Error GptBaseHolder::GetPartitionName(std::u16string& out) const {
  const GptEntryRecord* e = EntryRecord();
  out = e ? e->name : std::u16string();
  return {};
}

void GptBaseHolder::RefreshAlignmentState() {
  if (disk_) RefreshDiskAlignmentState(disk_);
}

// The mark has to come before the rescan, because the write-back in RewriteHeaders skips a copy
// that is not modified.
void GptBaseHolder::Announce(bool notify) {
  if (notify) {
    if (GptTableHolder* leading = Leading()) leading->SetModified(true);
  }
  RescanHoldersWithFlags(GetComputer(), notify, disk_, 0, nullptr);
}

// The GUIDs of used entries are stored in array order with no gaps for unused ones;
// CopyDiskSignatures relies on that when it compares by position.
bool GptBaseHolder::SaveSignatures(GptDiskSignaturesState& out) const {
  out = GptDiskSignaturesState{};
  const GptTableRecord* record = Record();
  if (!record) return false;
  out.diskGuid = record->diskGuid;
  for (const GptEntryRecord& e : record->entries) {
    if (e.used) out.uniqueGuids.push_back(e.uniqueGuid);
  }
  return true;
}

// Gives new GUIDs to whatever does not match the saved state. Mode 2 keeps all, mode 1 or a
// missing state renews all, and mode 0 also renews all when the disk GUID differs. Otherwise the
// disk GUID stays and entries are judged one by one: with A, B saved and B, A present, mode 0
// finds both and keeps them, while the remaining modes compare positions and renew both.
Common::Error GptBaseHolder::CopyDiskSignatures(int mode, bool notify, const GptDiskSignaturesState* saved) {
  if (mode == 2) return {};
  if (EditsRefused()) return Common::Error(CORVANE_HERE, Msg::Id::FdiskDriveNotReachable, Msg::FdiskDriveNotReachable);
  GptTableRecord* record = Record();
  if (!record || record->entries.empty()) return Common::Error(CORVANE_HERE, Msg::Id::FdiskGptSignaturesNoTable, Msg::FdiskNtSigMbrReadError);
  if (mode == 1 || !saved || (mode == 0 && saved->diskGuid != record->diskGuid)) {
    record->diskGuid = NewGuid();
    for (GptEntryRecord& e : record->entries) {
      if (e.used) e.uniqueGuid = NewGuid();
    }
  } else {
    std::size_t usedIndex = 0;
    for (GptEntryRecord& e : record->entries) {
      if (!e.used) continue;
      bool renew;
      if (mode == 0) {
        renew = std::find(saved->uniqueGuids.begin(), saved->uniqueGuids.end(), e.uniqueGuid) ==
                saved->uniqueGuids.end();
      } else {
        renew = usedIndex >= saved->uniqueGuids.size() || saved->uniqueGuids[usedIndex] != e.uniqueGuid;
      }
      if (renew) e.uniqueGuid = NewGuid();
      // Counts used entries, kept or renewed, to stay in step with the list from SaveSignatures.
      ++usedIndex;
    }
  }
  if (notify) {
    if (GptTableHolder* leading = Leading()) leading->SetModified(true);
  }
  Announce(notify);
  return {};
}

// Brings the four MBR entries in line with the GPT. Without rebuild, entries 1 to 3 are emptied
// and a hybrid disk gets a single 0xEE entry over its whole length. With rebuild, a hybrid disk
// gets its GPT partitions mirrored, and a disk without the hybrid flag is left alone.
void GptBaseHolder::UpdateHybridMbr(bool notify, bool rebuild) {
  if (!disk_) return;
  MbrTableHolder* mbr = MbrOf(disk_);
  GptTableRecord* record = Record();
  if (!mbr) return;
  auto& current = mbr->Entries();
  if (!rebuild) {
    for (int i = 1; i < 4; ++i) current[i].Clear();
    if (HasHybridFlag(disk_)) {
      MbrEntryRecord& p = current[0];
      // The holder pointer is saved around Clear so that the entry still owns its holder
      // afterwards.
      holder* keep = p.owned;
      p.Clear();
      p.owned = keep;
      p.SetType(0xEE);
      p.SetLba(1);
      // GetSize is used as the number of the last sector, so it is also the count from sector 1: a
      // last sector of 999 gives sectors 1 to 999. Larger values are capped at what the 32-bit
      // field can hold.
      const std::uint64_t last = disk_->GetSize();
      p.SetCount(static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFull)));
      UpdateEntryChs(p.raw.data(), 1, *disk_, false);
      UpdateEntryChs(p.raw.data() + 4, std::min<std::uint64_t>(last, 0xFFFFFFFFull), *disk_, true);
    }
    if (notify) mbr->SetModified(true);
    return;
  }
  if (!HasHybridFlag(disk_) || !record) return;
  std::array<MbrEntryRecord, 4> fresh{};
  for (const GptEntryRecord& e : record->entries) {
    if (!e.used) continue;
    // The EFI system partition is not mirrored in an entry of its own. It stretches the 0xEE entry
    // from sector 1 to its own end: with a last sector of 206847 the count is 206847. ReadHeader
    // looks for this same count.
    if (e.typeGuid == PartitionTypeGuid(kGuidEfiSystem)) {
      fresh[0].SetType(0xEE);
      fresh[0].SetLba(1);
      fresh[0].SetCount(static_cast<std::uint32_t>(std::min<std::uint64_t>(e.lastLba, 0xFFFFFFFFull)));
      UpdateEntryChs(fresh[0].raw.data(), 1, *disk_, false);
      UpdateEntryChs(fresh[0].raw.data() + 4, fresh[0].Count(), *disk_, true);
      continue;
    }
    // An MBR entry holds a 32-bit start sector, so a partition beginning beyond that cannot be
    // mirrored.
    if (e.firstLba > 0xFFFFFFFFull) continue;
    for (int i = 1; i < 4; ++i) {
      // A start of 0 marks a slot still free. Once entries 1 to 3 are filled, further partitions
      // find none and stay out of the MBR.
      if (fresh[i].Lba() != 0) continue;
      const std::uint64_t count = std::min<std::uint64_t>(e.lastLba - e.firstLba + 1, 0xFFFFFFFFull);
      fresh[i].SetType(GptTypeToMbrType(e.typeGuid));
      fresh[i].SetLba(static_cast<std::uint32_t>(e.firstLba));
      fresh[i].SetCount(static_cast<std::uint32_t>(count));
      UpdateEntryChs(fresh[i].raw.data(), e.firstLba, *disk_, false);
      UpdateEntryChs(fresh[i].raw.data() + 4, e.firstLba + count - 1, *disk_, true);
      break;
    }
  }
  // Carries the active mark over to the new entry with the same start sector. The search ends at
  // the first active entry, and the mark is lost if that partition is no longer mirrored.
  for (const MbrEntryRecord& old : current) {
    if (old.raw[0] != 0x80) continue;
    for (MbrEntryRecord& n : fresh) {
      if (n.Lba() == old.Lba() && !n.IsEmpty()) n.raw[0] = 0x80;
    }
    break;
  }
  // Just the raw bytes are compared. When they agree the function leaves without marking the MBR
  // modified, so an edit that does not touch the mirrored data causes no rewrite of it.
  bool differs = false;
  for (int i = 0; i < 4; ++i) differs |= fresh[i].raw != current[i].raw;
  if (!differs) return;
  for (int i = 0; i < 4; ++i) {
    // The fresh entries own nothing; without this the holders of the current entries would lose
    // their owner.
    holder* keep = current[i].owned;
    current[i] = fresh[i];
    current[i].owned = keep;
  }
  if (notify) {
    if (PartitionTableRecord* rec = disk_->GetTableRecord(kRecordCurrent)) rec->area.writeBootCode = 1;
    mbr->SetModified(true);
  }
}

// Checks everything before the first change, so a null result leaves the table as it was. The new
// entry is put where its start sector belongs, not simply in the first unused slot.
holder* GptBaseHolder::CreatePartition(std::uint64_t firstSector, std::uint64_t, std::uint64_t count,
                                       HolderInfoRecord& info, bool notify) {
  GptTableHolder* leading = Leading();
  GptTableRecord* record = Record();
  if (IsZeroGuid(info.typeGuid) || !disk_ || !leading || !record || record->entries.empty() ||
      !disk_->CurrentHolders().first || count == 0 || EditsRefused()) {
    return nullptr;
  }
  // The count is at least 1 here. A sum that wraps past 64 bits makes last smaller than
  // firstSector, which the next test refuses.
  const std::uint64_t last = firstSector + count - 1;
  // Inside the usable area and clear of every used entry.
  if (last < firstSector || firstSector < record->firstUsableLba || last > record->lastUsableLba) return nullptr;
  for (const GptEntryRecord& e : record->entries) {
    if (e.used && RangesOverlap(e.firstLba, e.lastLba - e.firstLba + 1, firstSector, count)) return nullptr;
  }
  // Finds the last holder in the walk order that starts at or before the new partition, free space
  // aside. A table area has no parent and leads to index 0; a partition in entry 2 leads to index
  // 3.
  holder* before = nullptr;
  for (holder* h = disk_->CurrentHolders().first; h; h = h->Next()) {
    if (!h->IsFreeSpace() && h->FirstSector() <= firstSector) before = h;
  }
  if (!before) return nullptr;
  std::uint32_t index = before->Parent() ? before->EntryIndex() + 1 : 0;
  if (index >= record->entries.size()) return nullptr;
  // The first unused entry from index on absorbs the shift. With index 1, entries 1 and 2 used and
  // 3 unused, entry 2 moves to 3 and entry 1 to 2, which frees slot 1.
  std::uint32_t unused = index;
  while (unused < record->entries.size() && record->entries[unused].used) ++unused;
  if (unused >= record->entries.size()) return nullptr;
  // Keep the array in disk order.
  for (std::uint32_t k = unused; k > index; --k) {
    record->entries[k] = std::move(record->entries[k - 1]);
    // A holder finds its entry through its index, so the two must change together.
    if (record->entries[k].owned) record->entries[k].owned->SetEntryIndex(k);
  }
  GptEntryRecord& e = record->entries[index];
  e = GptEntryRecord{};
  // The new GUID is written into info, so the caller learns it too.
  if (IsZeroGuid(info.uniqueGuid)) info.uniqueGuid = NewGuid();
  e.used = true;
  e.typeGuid = info.typeGuid;
  e.uniqueGuid = info.uniqueGuid;
  e.firstLba = firstSector;
  e.lastLba = last;
  e.attributes = info.gptAttributes;
  e.name = info.name.substr(0, 36);
  const std::uint32_t id = info.id ? info.id : NewHolderId(kIdsMade);
  auto* partition = new GptPartitionHolder(disk_, firstSector, count, index, leading, id);
  e.owned = partition;

  UpdateHybridMbr(notify, true);
  partition->FinishCreate(notify, info, leading);
  return partition;
}

// ---------------------------------------------------------------- GptTableHolder

GptTableHolder::GptTableHolder(stddisk* disk, std::uint64_t first, std::uint64_t count, std::uint32_t entryIndex,
                               holder* parent)
    : holder(disk, first, count, entryIndex, parent) {}

// The leading holder owns the holders of its entries and the trailing area. Each pointer is
// cleared before its holder is deleted, so the table no longer refers to a holder that is being
// destroyed.
GptTableHolder::~GptTableHolder() {
  if (record_) {
    for (GptEntryRecord& e : record_->entries) {
      holder* child = e.owned;
      e.owned = nullptr;
      delete child;
    }
  }
  delete trailing_;
}

// Marking the leading area marks both copies, as an edit needs. Code that means a single copy
// calls BaseMetaHolder::SetModified directly.
void GptTableHolder::SetModified(bool on) {
  BaseMetaHolder::SetModified(on);
  if (on && trailing_) trailing_->SetModified(true);
}

// Zeroes the header sectors and leaves the entry arrays, which mean nothing without a header. A
// failed write does not stop the others: all are tried and the first error is returned. The MBR is
// wiped last and supplies oldSignature.
Common::Error GptTableHolder::WipeTable(std::uint32_t* oldSignature) {
  if (!disk_) return {};
  if (EditsRefused()) return Common::Error(CORVANE_HERE, Msg::Id::FdiskDriveNotReachable, Msg::FdiskDriveNotReachable);
  const std::uint32_t sectorSize = disk_->GetSectorSize();
  Fdisk::AlignedBuffer zero(sectorSize, sectorSize);
  std::memset(zero.Data(), 0, zero.Length());
  Common::Error first = disk_->IoOp(Fdisk::kIoWrite, 1, zero.Data(), 1);
  Common::Error e = disk_->IoOp(Fdisk::kIoWrite, disk_->GetSize(), zero.Data(), 1);
  if (first.IsOk()) first = e;
  // Reaches a backup that does not stand in the last sector, as on a disk that has grown. The
  // lower bound keeps this write off the MBR and the primary header.
  if (record_ && record_->backupLba < disk_->GetSize() && record_->backupLba > 1) {
    e = disk_->IoOp(Fdisk::kIoWrite, record_->backupLba, zero.Data(), 1);
    if (first.IsOk()) first = e;
  }
  if (record_) record_->diskGuid = GuidBytes{};
  if (MbrTableHolder* mbr = MbrOf(disk_)) {
    e = mbr->WipeTable(oldSignature);
    if (first.IsOk()) first = e;
  }
  return first;
}

// ---------------------------------------------------------------- GptPartitionHolder

GptPartitionHolder::GptPartitionHolder(stddisk* disk, std::uint64_t first, std::uint64_t count,
                                       std::uint32_t entryIndex, holder* parent, std::uint32_t id)
    : holder(disk, first, count, entryIndex, parent), BasePartitionHolder(id) {}

std::uint64_t GptPartitionHolder::GetGptAttributes() const {
  const GptEntryRecord* e = EntryRecord();
  return e ? e->attributes : 0;
}

bool GptPartitionHolder::FillDescriptor(PartitionDescriptor& out) {
  const GptEntryRecord* e = EntryRecord();
  out.area.gpt.attributes = e ? e->attributes : 0;
  out.area.gpt.typeGuid = e ? e->typeGuid : GuidBytes{};
  return out.area.gpt.typeGuid != GuidBytes{};
}

// Mirrored partitions are matched by start sector alone, and the first matching entry decides. A
// start beyond 32 bits cannot be in the MBR.
bool GptPartitionHolder::IsActiveInHybridMbr() const {
  MbrTableHolder* mbr = MbrOf(disk_);
  if (!mbr || !HasHybridFlag(disk_) || first_ > 0xFFFFFFFFull) return false;
  for (const MbrEntryRecord& e : mbr->Entries())
    if (e.Lba() == first_) return (e.raw[0] & 0x80) != 0;
  return false;
}

void GptPartitionHolder::SetActiveInHybridMbr(bool notify) {
  MbrTableHolder* mbr = MbrOf(disk_);
  if (!mbr || !HasHybridFlag(disk_) || EditsRefused()) return;
  // Sets the boot byte of the matching entry and clears the others in one pass. If this partition
  // is not mirrored, no entry stays active.
  for (MbrEntryRecord& e : mbr->Entries()) e.raw[0] = first_ <= 0xFFFFFFFFull && e.Lba() == first_ ? 0x80 : 0x00;
  if (notify) mbr->SetModified(true);
  RescanHoldersWithFlags(GetComputer(), notify, disk_, 0, nullptr);
}

bool GptPartitionHolder::IsActive() const { return (GetGptAttributes() & kGptAttrLegacyBootable) != 0; }

// The hidden bit counts just for used basic data partitions; on other types it is ignored, and
// SetHiddenState refuses to change it there.
std::uint32_t GptPartitionHolder::GetHiddenState() const {
  const GptEntryRecord* e = EntryRecord();
  return e && e->used && IsBasicDataTypeGuid(e->typeGuid) && (e->attributes & kGptAttrHidden) != 0 ? 1 : 0;
}

// A holder without an entry reads as a zero type and so counts as internal.
bool GptPartitionHolder::IsInternal() const {
  const GuidBytes type = GetGptTypeGuid();
  return IsZeroGuid(type) || type == PartitionTypeGuid(kGuidLdmMetadata) || IsMsReservedTypeGuid(type);
}

void GptPartitionHolder::SetActive(bool notify) {
  GptTableRecord* record = Record();
  GptEntryRecord* mine = EntryRecord();
  if (!record || !mine || EditsRefused()) return;
  // The attribute is cleared throughout the table first, so that at most one partition carries it.
  for (GptEntryRecord& e : record->entries) e.attributes &= ~kGptAttrLegacyBootable;
  mine->attributes |= kGptAttrLegacyBootable;
  Announce(notify);
}

void GptPartitionHolder::SetHiddenState(std::uint32_t state, bool notify) {
  GptEntryRecord* e = EntryRecord();
  if (!e || !IsBasicDataTypeGuid(e->typeGuid) || GetHiddenState() == (state ? 1u : 0u) || EditsRefused()) return;
  if (state) {
    e->attributes |= kGptAttrHidden;
  } else {
    e->attributes &= ~kGptAttrHidden;
  }
  Announce(notify);
  // The table's attribute is cleared either way; the volume only follows it.
  if (notify && state == 0 && volume_) Common::Error dropped = volume_->VolUnhide();
}

bool GptPartitionHolder::SetGptType(const GuidBytes& type, bool notify) {
  GptEntryRecord* e = EntryRecord();
  // A zero type GUID marks an unused entry when the table is read, so setting one here would make
  // the partition vanish.
  if (!e || IsZeroGuid(type) || EditsRefused()) return false;
  e->typeGuid = type;
  Announce(notify);
  UpdateHybridMbr(notify, true);
  return true;
}

// Bit 0 of flags asks for the change to be written, and bit 2 limits the clearing of advanced-boot
// records to the record. The entry is copied to out before the shift, because afterwards e refers
// to the slot's next occupant.
bool GptPartitionHolder::DeletePartition(std::uint32_t flags, HolderInfoRecord* out) {
  GptTableRecord* record = Record();
  GptEntryRecord* e = EntryRecord();
  GptTableHolder* leading = Leading();
  if (!record || !e || !leading || EditsRefused()) return false;
  if (out) {
    out->uniqueGuid = e->uniqueGuid;
    out->name = e->name;
    out->typeGuid = e->typeGuid;
    out->gptAttributes = e->attributes;
  }
  if (flags & 5) ClearAdvBootRecordsFor(this, (flags & 4) != 0);
  // Closes the gap so that the array stays in disk order: deleting entry 1 of 4 moves 2 to 1 and 3
  // to 2. The first move overwrites this partition's own entry, and with it the table's pointer to
  // this holder.
  for (std::size_t k = entryIndex_; k + 1 < record->entries.size(); ++k) {
    record->entries[k] = std::move(record->entries[k + 1]);
    if (record->entries[k].owned) record->entries[k].owned->SetEntryIndex(static_cast<std::uint32_t>(k));
  }
  // Moving an entry copies its raw holder pointer, so the last slot still names the holder that
  // now belongs to the slot before it. Without the reset the destructor would delete that holder
  // twice.
  record->entries.back() = GptEntryRecord{};
  UpdateHybridMbr((flags & 1) != 0, true);
  FinishDelete(flags, out, leading);
  return true;
}

// ---------------------------------------------------------------- GptHolderIterator

std::unique_ptr<BaseHolderIterator> MakeGptHolderIterator(HolderWalker& walker) {
  return std::make_unique<GptHolderIterator>(walker);
}

GptHolderIterator::GptHolderIterator(HolderWalker& walker) : BaseHolderIterator(walker) {}

// Reads one header copy with its entry array and returns kGptOk or the reason for refusing it. The
// out record is filled on success alone, and error is set when a read fails. A successful call
// also overwrites hybridFound_, which Check must therefore save between two calls.
std::uint32_t GptHolderIterator::ReadHeader(std::uint64_t lba, GptTableRecord& out, Common::Error& error) {
  const std::uint64_t diskLast = disk_->GetSize();
  const std::uint32_t sectorSize = disk_->GetSectorSize();
  // GetSize is the number of the last sector, so lba equal to it is still on the disk.
  if (lba > diskLast) return kGptInvalid;
  Fdisk::AlignedBuffer buffer(sectorSize, sectorSize);
  std::uint8_t* s = buffer.Data();
  Common::Error readError = disk_->IoOp(Fdisk::kIoRead, lba, s, 1);
  if (readError.HasError()) {
    error = readError;
    return kGptUnreadable;
  }
  const bool primary = lba == 1;
  using namespace Codec;
  // The array area counts at least the 16 KiB that partitioning tools reserve.
  const GptHeaderCheck check = CheckGptHeader({s, sectorSize}, primary ? GptCopy::kPrimary : GptCopy::kBackup, lba,
                                              diskLast, kGptMinArrayAreaBytes);
  // The first broken rule in the order the header is read gives the code: a
  // later format (revision, reserved word, larger entries) is unsupported,
  // anything else invalid.
  static constexpr struct {
    std::uint32_t faults;
    std::uint32_t code;
  } kOrder[] = {
      {kGptBadSignature, kGptInvalid},
      {kGptOtherRevision, kGptUnsupported},
      {kGptBadHeaderSize | kGptHeaderTail, kGptInvalid},
      {kGptBadHeaderCrc, kGptInvalid},
      {kGptReservedSet, kGptUnsupported},
      {kGptWrongMyLba, kGptInvalid},
      {kGptBadEntrySize, kGptInvalid},
      {kGptLargeEntrySize, kGptUnsupported},
  };
  for (const auto& rule : kOrder) {
    if (check.Has(rule.faults)) return rule.code;
  }
  const GptHeader& h = check.header;
  // A backup names the primary at sector 1, where this model writes it.
  if (!primary && h.alternateLba != 1) return kGptInvalid;
  if (check.Has(kGptBadEntryCount | kGptBadUsableRange | kGptBadArrayPlace)) return kGptInvalid;
  if (!primary && check.Has(kGptBadAlternate)) return kGptInvalid;
  const std::uint32_t count = h.entryCount;
  const std::uint64_t arraySectors = check.arraySectors;
  const std::uint64_t entriesLba = h.entriesLba;
  const std::uint64_t firstUsable = h.firstUsableLba;
  const std::uint64_t lastUsable = h.lastUsableLba;
  const std::uint64_t alternate = h.alternateLba;
  std::uint64_t relocated = 0;
  // Leaves room for the array and the header at the end: with a last sector of 1999999 and 32
  // array sectors the new last usable sector is 1999966, the array takes 1999967 to 1999998 and
  // the header 1999999. A value of 0 means that nothing has to move.
  if (primary && (check.Has(kGptBadAlternate) || alternate != diskLast)) {
    // The backup is not at the disk's end (a disk that grew, or a bad field):
    // the next rewrite puts it there.
    relocated = diskLast - arraySectors - 1;
  }

  Fdisk::AlignedBuffer array(static_cast<std::uint32_t>(arraySectors * sectorSize), sectorSize);
  readError = disk_->IoOp(Fdisk::kIoRead, entriesLba, array.Data(), arraySectors);
  if (readError.HasError()) {
    error = readError;
    return kGptUnreadable;
  }
  if (!GptArrayMatches({array.Data(), static_cast<std::size_t>(arraySectors * sectorSize)}, check)) return kGptInvalid;

  // Dynamic disk data and Storage Spaces are not read as plain GPT partitions. One such entry is
  // enough to give the copy up: the disk GUID is kept in the walk's record and the matching MBR
  // type becomes the code that Check stores in schemeCode.
  for (std::uint32_t i = 0; i < count; ++i) {
    GuidBytes type;
    std::memcpy(type.data(), array.Data() + 128ull * i, 16);
    if (type == PartitionTypeGuid(kGuidLdmData) || type == PartitionTypeGuid(kGuidStorageSpaces)) {
      std::memcpy(record_->diskGuid.data(), h.diskGuid.data(), 16);
      return GptTypeToMbrType(type);
    }
  }

  out = GptTableRecord{};
  out.backupLba = primary ? alternate : lba;
  out.firstUsableLba = firstUsable;
  out.lastUsableLba = lastUsable;
  out.relocatedLastUsableLba = relocated;
  std::memcpy(out.diskGuid.data(), h.diskGuid.data(), 16);
  out.entryCount = count;
  out.arraySectors = static_cast<std::uint32_t>(arraySectors);
  out.entries.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Codec::GptEntry raw = Codec::DecodeGptEntry(array.Data() + 128ull * i);
    GptEntryRecord& e = out.entries[i];
    e.typeGuid = raw.typeGuid;
    e.uniqueGuid = raw.uniqueGuid;
    // Unused entries stay in the array, so an index here is the entry's position on the disk.
    e.used = !IsZeroGuid(e.typeGuid);
    e.firstLba = raw.firstLba;
    e.lastLba = raw.lastLba;
    e.attributes = raw.attributes;
    for (char16_t c : raw.name) {
      if (c == 0) break;
      e.name += c;
    }
  }

  // Hybrid MBR: a partition that the MBR mirrors in entries 1 to 3.
  hybridFound_ = false;
  if (MbrTableHolder* mbr = dynamic_cast<MbrTableHolder*>(record_->mbrHolder)) {
    const auto& m = mbr->Entries();
    for (const GptEntryRecord& e : out.entries) {
      if (!e.used) continue;
      if (e.typeGuid == PartitionTypeGuid(kGuidEfiSystem)) {
        // UpdateHybridMbr gives entry 0 a count equal to the last sector of the EFI system
        // partition. Any other count ends the search with what was found so far.
        if (e.lastLba > 0xFFFFFFFFull || m[0].Count() != e.lastLba) break;
        continue;
      }
      if (e.firstLba > 0xFFFFFFFFull) continue;
      for (int k = 1; k < 4; ++k) {
        if (!m[k].IsEmpty() && m[k].Lba() == e.firstLba) hybridFound_ = true;
      }
    }
  }
  return kGptOk;
}

// Decides whether a GPT stands behind the MBR and builds the leading and trailing holders from a
// sound copy, preferring the primary. A copy found damaged is marked modified, so that a
// write-back walk repairs it from the other.
bool GptHolderIterator::Check() {
  if (record_->schemeHolder) {
    if (!dynamic_cast<GptTableHolder*>(record_->schemeHolder)) return false;
    // A walk over a layout the model already holds: the MBR part of the walk
    // has just called the disk an MBR disk; the GPT behind it says otherwise.
    record_->tableKind = kTableGpt;
    return true;
  }
  // A first read needs an MBR whose walk has met a 0xEE entry.
  if (!record_->mbrHolder || record_->tableKind != kTableMbr || record_->schemeCode != 0xEE) return false;
  record_->tableKind = kTableGpt;
  GptTableRecord primary, backup;
  Common::Error primaryError, backupError;
  const std::uint32_t primaryCode = ReadHeader(1, primary, primaryError);
  // Saved here because reading the backup may overwrite hybridFound_.
  const bool hybridPrimary = hybridFound_;
  std::uint32_t backupCode = kGptInvalid;
  bool backupRead = false;
  // Bit 7 of the mode skips the backup. A copy that was not read counts as damaged below, and
  // without it there is nothing to fall back on when the primary fails.
  if ((mode_ & (1u << 7)) == 0) {
    // A sound primary says where the backup is; otherwise the last sector is tried.
    const std::uint64_t at = primaryCode == kGptOk ? primary.backupLba : disk_->GetSize();
    backupCode = ReadHeader(at, backup, backupError);
    backupRead = true;
  }
  GptTableRecord chosen;
  bool leadingDamaged = false;
  bool trailingDamaged = false;
  bool hybrid = false;
  if (primaryCode == kGptOk) {
    chosen = std::move(primary);
    hybrid = hybridPrimary;
    // A backup that must move is rewritten like a damaged one.
    trailingDamaged = !backupRead || backupCode != kGptOk || chosen.relocatedLastUsableLba != 0;
  } else if (backupCode == kGptOk) {
    chosen = std::move(backup);
    hybrid = hybridFound_;
    leadingDamaged = true;
  } else {
    // With both copies refused, the primary's code and error explain why, and an error already in
    // the record is not replaced.
    record_->schemeCode = primaryCode;
    if (!primaryError.IsEmpty() && record_->error.IsEmpty()) record_->error = primaryError;
    return false;
  }
  PartitionTableRecord* diskRecord = disk_->GetTableRecord(kRecordCurrent);
  // The hybrid flag sticks: once the disk's current record has it, a new walk keeps it even when
  // no mirrored partition was found.
  if (hybrid || (diskRecord && diskRecord->hybrid)) record_->hybrid = true;

  const std::uint64_t diskLast = disk_->GetSize();
  // Covers the header and array before the usable area: a first usable sector of 34 gives sectors
  // 1 to 33. The trailing holder runs from behind the last usable sector to the end of the disk,
  // at its new place if the backup has to move.
  auto* leading = new GptTableHolder(disk_, 1, chosen.firstUsableLba - 1, 0, nullptr);
  const std::uint64_t trailingStart =
      (chosen.relocatedLastUsableLba ? chosen.relocatedLastUsableLba : chosen.lastUsableLba) + 1;
  auto* trailing = new GptTableHolder(disk_, trailingStart, diskLast - trailingStart + 1, 0, nullptr);
  leading->SetTableRecord(std::make_unique<GptTableRecord>(std::move(chosen)));
  leading->SetTrailing(trailing);
  // The override in GptTableHolder would mark the trailing copy as well, and that one was just
  // read as sound.
  if (leadingDamaged) leading->BaseMetaHolder::SetModified(true);
  if (trailingDamaged) trailing->SetModified(true);
  record_->schemeHolder = leading;
  record_->schemeCode = 0;
  return true;
}

// Supplies the holder for the current state: 5 the leading area, 15 the trailing area, otherwise
// the entry at index_. True means that there is nothing to go through; false with current_ null
// means that this step holds no holder.
bool GptHolderIterator::Produce() {
  current_ = nullptr;
  if (!disk_ || !record_ || state_ == 0xBB) return true;
  if (state_ == 0xEE) return false;
  auto* leading = dynamic_cast<GptTableHolder*>(record_->schemeHolder);
  if (!leading) return true;
  holder* h = nullptr;
  if (state_ == 5) {
    h = leading;
  } else if (state_ == 15) {
    h = leading->Trailing();
  } else {
    GptTableRecord* record = leading->TableRecord();
    if (index_ >= record->entries.size()) return true;
    GptEntryRecord& e = record->entries[index_];
    // State 7 tells Number that this step is a used entry, 0 that it is empty.
    state_ = e.used ? 7 : 0;
    if (!e.used) return false;
    // A holder made by an earlier walk is reused, so its id and volume survive a rescan.
    if (!e.owned) {
      if (e.lastLba < e.firstLba) return false;  // an entry that ends before it starts holds nothing
      // A reserved partition becomes a GptTableHolder with a parent but no TableRecord, which is
      // how CopyToDisk tells it from the two table areas.
      if (IsMsReservedTypeGuid(e.typeGuid)) {
        auto* reserved = new GptTableHolder(disk_, e.firstLba, e.lastLba - e.firstLba + 1, index_, leading);
        reserved->SetVolHandler(new vol_handler(0));
        e.owned = reserved;
      } else {
        const std::uint32_t id = (mode_ & kWalkZeroIds) ? 0 : NewHolderId(kIdsFound);
        e.owned = new GptPartitionHolder(disk_, e.firstLba, e.lastLba - e.firstLba + 1, index_, leading, id);
      }
    }
    h = e.owned;
  }
  if (!h) return false;
  MarkOverlaps(h);
  InsertInWalkOrder(h);
  current_ = h;
  return false;
}

// Areas and partitions share one walk sequence, but just entries get a number in the scheme, which
// is the entry index plus 1.
void GptHolderIterator::Number() {
  if (!current_) return;
  current_->SetWalkSequence(sequence_++);
  if (state_ != 7) return;
  current_->ResetAttributes();
  current_->SetNumberInScheme(0, index_ + 1);
}

// Runs 0xEE, 5, 15, then 7 or 0 for the entries, and ends in 0xBB. Produce sets 7 or 0 again for
// the entry it meets, so both mean "go to the next index" here. The write-back happens once, right
// after Check and before a holder is produced.
bool GptHolderIterator::Next(ProgressCallback, void*) {
  switch (state_) {
    case 0xEE:
      if (!Check()) {
        state_ = 0xBB;
        return false;
      }
      // A walk whose reads failed writes nothing: what it read is not the
      // whole layout.
      if ((mode_ & kWalkWriteBack) && !walker_.ReadFailed())
        RewriteHeaders(dynamic_cast<GptTableHolder*>(record_->schemeHolder));
      state_ = 5;
      return true;
    case 5:
      state_ = 15;
      return true;
    case 15:
      index_ = 0;
      state_ = 7;
      break;
    case 0:
    case 7:
      ++index_;
      state_ = 0;
      break;
    default:
      return false;
  }
  auto* leading = dynamic_cast<GptTableHolder*>(record_->schemeHolder);
  if (!leading || index_ >= leading->TableRecord()->entries.size()) {
    state_ = 0xBB;
    return false;
  }
  return true;
}

// A rewrite keeps every sector it is about to overwrite. When a write fails,
// the kept sectors go back (last written first): the disk holds the table of
// before, the failure is reported on the copy that failed, and both copies
// stay modified for the next write-back. Without that, a rewrite cut off
// between the copies would leave one copy old and one new, and readers would
// take whichever is sound, the change the model reports as failed included.
// A sector that cannot be read first is not written.
void GptHolderIterator::RewriteHeaders(GptTableHolder* leading) {
  if (!leading || !leading->TableRecord()) return;
  GptTableHolder* trailing = leading->Trailing();
  kept_.clear();
  wroteSector_ = false;
  bool wrote = false;
  GptTableHolder* failed = nullptr;
  // The trailing copy goes first. Writing it may move the backup, which changes the record and
  // marks the leading copy modified, so the primary has to be written afterwards with the new
  // values. Until then the old primary is still in place.
  if (trailing && trailing->IsModified()) {
    wrote = true;
    if (!WriteHeader(leading, false)) failed = trailing;
  }
  if (!failed && leading->IsModified()) {
    wrote = true;
    if (!WriteHeader(leading, true)) failed = leading;
  }
  // Sector 0 is read and written back unchanged so that the platform sees
  // the table change; a write there that fails is a failed write like any
  // other (a drive may leave a sector it failed to write unreadable, and the
  // protective MBR with it).
  if (wrote && !failed) {
    const std::uint32_t sectorSize = disk_->GetSectorSize();
    Fdisk::AlignedBuffer mbr(sectorSize, sectorSize);
    // If sector 0 cannot be read, nothing is written and the rewrite still counts as done.
    if (disk_->IoOp(Fdisk::kIoRead, 0, mbr.Data(), 1).IsOk() &&
        (FdiskHooks::TableWriteBarrier().HasError() || disk_->IoOp(Fdisk::kIoWrite, 0, mbr.Data(), 1).HasError())) {
      failed = leading;
    }
  }
  if (failed) {
    failed->SetStateBits(kHolderWriteFailed);
    walker_.SetFailed();
    // Going backwards, a sector that was kept twice gets its oldest content last, which is the one
    // from before the rewrite.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      // The failure is reported already; a sector that cannot be put back
      // leaves the copy it belongs to damaged, and the other one holds.
      Common::Error dropped = disk_->IoOp(Fdisk::kIoWrite, it->sector, it->bytes.Data(), it->count);
    }
    // A copy that was written before the failure has lost its modified mark, so both are set
    // again.
    leading->BaseMetaHolder::SetModified(true);
    if (trailing) trailing->BaseMetaHolder::SetModified(true);
  }
  kept_.clear();
}

// Writes sectors after saving what they held. False means that the read, the barrier or the write
// failed.
bool GptHolderIterator::WriteKeeping(std::uint64_t lba, std::uint8_t* data, std::uint64_t count) {
  const std::uint32_t sectorSize = disk_->GetSectorSize();
  Kept old{lba, count, Fdisk::AlignedBuffer(static_cast<std::uint32_t>(count * sectorSize), sectorSize)};
  if (disk_->IoOp(Fdisk::kIoRead, lba, old.bytes.Data(), count).HasError()) return false;
  // Kept before the write is tried, so that a write that fails halfway is undone as well.
  kept_.push_back(std::move(old));
  // The exchange returns the old value, so the first write of a rewrite goes out without a barrier
  // and each later one waits for those before it. If the barrier fails, the sector is not written.
  if (std::exchange(wroteSector_, true) && FdiskHooks::TableWriteBarrier().HasError()) return false;
  return disk_->IoOp(Fdisk::kIoWrite, lba, data, count).IsOk();
}

// Writes one copy, array and header, from the shared record. The backup call also settles a
// pending move, so the record may change here.
bool GptHolderIterator::WriteHeader(GptTableHolder* leading, bool primary) {
  GptTableRecord& r = *leading->TableRecord();
  GptTableHolder* area = primary ? leading : leading->Trailing();
  const std::uint64_t diskLast = disk_->GetSize();
  const std::uint32_t sectorSize = disk_->GetSectorSize();
  // Stays 0 when no entry is used, so an empty table can be moved freely.
  std::uint64_t highestUsed = 0;
  for (const GptEntryRecord& e : r.entries) {
    if (e.used) highestUsed = std::max(highestUsed, e.lastLba);
  }
  Fdisk::AlignedBuffer zero(sectorSize, sectorSize);
  std::memset(zero.Data(), 0, zero.Length());
  if (r.relocatedLastUsableLba) {
    if (r.relocatedLastUsableLba < highestUsed) {
      // The moved backup would overlap partitions: no backup is written, and
      // stale copies that no partition covers are wiped.
      if (!primary) {
        // A stale copy left in place would name an old table to any reader
        // that falls back on it: a wipe that fails fails the rewrite.
        if (highestUsed < diskLast && !WriteKeeping(diskLast, zero.Data(), 1)) return false;
        if (r.backupLba > highestUsed && r.backupLba < diskLast && !WriteKeeping(r.backupLba, zero.Data(), 1))
          return false;
        area->BaseMetaHolder::SetModified(false);
        return true;
      }
    } else {
      // Adopts the new place: with a last sector of 1999999 and a last usable sector of 1999966
      // the trailing area becomes 33 sectors from 1999967. Clearing the relocated value keeps the
      // move from being done again.
      r.backupLba = diskLast;
      r.lastUsableLba = r.relocatedLastUsableLba;
      r.relocatedLastUsableLba = 0;
      // The primary names the backup and the usable area: it follows.
      leading->BaseMetaHolder::SetModified(true);
      if (GptTableHolder* trailing = leading->Trailing()) {
        trailing->SetExtent(r.lastUsableLba + 1, diskLast - r.lastUsableLba);
      }
    }
  }
  // Never write outside the disk or over the usable area.
  const std::uint64_t arraySectors = CeilDiv(std::uint64_t{r.entryCount} * 128, sectorSize);
  const std::uint64_t myLba = primary ? 1 : r.backupLba;
  const std::uint64_t arrayLba = primary ? 2 : r.lastUsableLba + 1;
  // Touching is allowed, overlapping is not: a primary array in sectors 2 to 33 fits a first
  // usable sector of 34, and a backup array from 1999967 to 1999998 fits a header at 1999999.
  if (myLba > diskLast || arrayLba + arraySectors - 1 > diskLast || (!primary && arrayLba + arraySectors > myLba) ||
      (primary && arrayLba + arraySectors > r.firstUsableLba)) {
    return false;
  }

  Fdisk::AlignedBuffer array(static_cast<std::uint32_t>(arraySectors * sectorSize), sectorSize);
  std::memset(array.Data(), 0, array.Length());
  for (std::uint32_t i = 0; i < r.entryCount && i < r.entries.size(); ++i) {
    const GptEntryRecord& e = r.entries[i];
    Codec::GptEntry raw;
    raw.typeGuid = e.typeGuid;
    raw.uniqueGuid = e.uniqueGuid;
    raw.firstLba = e.firstLba;
    raw.lastLba = e.lastLba;
    raw.attributes = e.attributes;
    // At most 35 characters are copied, which leaves the last of the 36 in a GPT name field for
    // the closing zero.
    for (std::size_t k = 0; k < e.name.size() && k < 35; ++k) raw.name[k] = e.name[k];
    // Whatever an unused entry still holds in memory goes to the disk as an empty entry.
    if (!e.used) raw = Codec::GptEntry{};
    Codec::EncodeGptEntry(raw, array.Data() + 128ull * i);
  }
  Codec::GptHeader h;
  h.myLba = myLba;
  h.alternateLba = primary ? r.backupLba : 1;
  h.firstUsableLba = r.firstUsableLba;
  h.lastUsableLba = r.lastUsableLba;
  h.diskGuid = r.diskGuid;
  h.entriesLba = arrayLba;
  h.entryCount = r.entryCount;
  h.entrySize = 128;
  // Covers the entries alone, not the zero filling behind them in the last array sector.
  h.entriesCrc32 = Codec::Crc32(array.Data(), std::size_t{r.entryCount} * 128);
  Fdisk::AlignedBuffer header(sectorSize, sectorSize);
  std::memset(header.Data(), 0, header.Length());
  Codec::EncodeGptHeader(h, header.Data(), sectorSize);

  // The array first, then the header that vouches for it.
  if (!WriteKeeping(arrayLba, array.Data(), arraySectors) || !WriteKeeping(myLba, header.Data(), 1)) return false;
  // Clears the mark of this copy alone; the other one is judged by its own.
  area->BaseMetaHolder::SetModified(false);
  return true;
}

// ---------------------------------------------------------------- clearing to GPT

Common::Error ClearToGpt(stddisk* disk, const GuidBytes* diskGuid, bool write, bool noReserved) {
  PartitionTableRecord* record = disk ? disk->GetTableRecord(kRecordCurrent) : nullptr;
  if (!record) return {};
  // The GPT layout is built on an empty MBR layout, whose first entry becomes the protective 0xEE
  // entry over the disk.
  Common::Error error = ClearToMbr(disk, 0, write);
  if (error.HasError()) return error;
  auto* mbr = dynamic_cast<MbrTableHolder*>(record->mbrHolder);
  const std::uint64_t last = disk->GetSize();
  MbrEntryRecord& p = mbr->Entries()[0];
  p.SetType(0xEE);
  p.SetLba(1);
  p.SetCount(static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFull)));
  UpdateEntryChs(p.raw.data(), 1, *disk, false);
  UpdateEntryChs(p.raw.data() + 4, last, *disk, true);

  const std::uint32_t sectorSize = disk->GetSectorSize();
  // The array takes 16 KiB: 32 sectors of 512 bytes put the first usable sector at 34, and 4
  // sectors of 4096 bytes put it at 6. Both hold 128 entries.
  const std::uint64_t j = CeilDiv(16384, sectorSize);
  auto gpt = std::make_unique<GptTableRecord>();
  gpt->backupLba = last;
  gpt->firstUsableLba = j + 2;
  gpt->lastUsableLba = last - (j + 1);
  gpt->diskGuid = diskGuid && !IsZeroGuid(*diskGuid) ? *diskGuid : NewGuid();
  gpt->entryCount = static_cast<std::uint32_t>(j * sectorSize / 128);
  gpt->arraySectors = static_cast<std::uint32_t>(j);
  gpt->entries.resize(gpt->entryCount);
  // One header sector plus the array on either side: with 512-byte sectors 33 each, the trailing
  // area ending exactly at the last sector.
  auto* leading = new GptTableHolder(disk, 1, j + 1, 0, nullptr);
  auto* trailing = new GptTableHolder(disk, gpt->lastUsableLba + 1, j + 1, 0, nullptr);
  GptTableRecord* raw = gpt.get();
  leading->SetTableRecord(std::move(gpt));
  leading->SetTrailing(trailing);
  if (write) leading->SetModified(true);
  const std::uint64_t sixteenGiB = (16ull << 30) / sectorSize;
  // The reserved partition gets 128 MiB on disks of 16 GiB or more and 32 MiB below. With 512-byte
  // sectors the larger one is 262144 sectors, from 34 to 262177.
  const std::uint64_t bytes = last >= sixteenGiB ? (128ull << 20) : (32ull << 20);
  // A disk too small for the reserved partition gets none: it would run over
  // the backup table.
  if (!noReserved && raw->firstUsableLba + bytes / sectorSize - 1 <= raw->lastUsableLba) {
    GptEntryRecord& e = raw->entries[0];
    e.used = true;
    e.typeGuid = PartitionTypeGuid(kGuidMsReserved);
    e.uniqueGuid = NewGuid();
    e.firstLba = raw->firstUsableLba;
    e.lastLba = raw->firstUsableLba + bytes / sectorSize - 1;
    e.name = u"Microsoft reserved partition";
    // Built in the same form as Produce gives a reserved partition, so later walks find the holder
    // in the entry and reuse it.
    auto* reserved = new GptTableHolder(disk, e.firstLba, bytes / sectorSize, 0, leading);
    reserved->SetVolHandler(new vol_handler(0));
    e.owned = reserved;
  }
  record->schemeHolder = leading;
  record->tableKind = kTableGpt;
  record->schemeCode = 0;
  return {};
}

// Letters go out in entry order, and the counter is passed by reference so that it continues
// across tables. Hidden partitions, placeholders and types other than basic data are passed over.
void GptTableHolder::AssignSchemeLetters(std::uint32_t scheme, std::uint8_t& counter) {
  if (scheme != 7 || !record_) return;
  for (const GptEntryRecord& e : record_->entries) {
    if (!e.used || !e.owned || !IsBasicDataTypeGuid(e.typeGuid)) continue;
    if ((e.attributes & kGptAttrHidden) != 0 || e.owned->PlaceholderState() != 0) continue;
    e.owned->AssignNextSchemeLetter(7, counter, 0);
  }
}

void GptPartitionHolder::SetPlaceholder(bool on) {
  SetPlaceholderState(on ? 2 : 0);
  // Rescans without writing, because the placeholder state is not part of the table.
  RescanChangedDisks(GetComputer(), false, disk_);
}

// Two walks agree when they stand on the same state and index and either both have no holder there
// or have holders alike in flags and extent.
bool GptHolderIterator::SamePosition(BaseHolderIterator& other) {
  auto* that = dynamic_cast<GptHolderIterator*>(&other);
  if (!that || that->state_ != state_ || that->index_ != index_) return false;
  if (!current_ || !that->current_) return !current_ && !that->current_;
  // The position of an area or an entry includes the sectors it covers.
  return current_->StateFlags() == that->current_->StateFlags() &&
         current_->FirstSector() == that->current_->FirstSector() &&
         current_->SectorCount() == that->current_->SectorCount();
}

// Copies one of three kinds: a holder with a record is the leading area, one with just a parent is
// a reserved partition, one with neither is the trailing area. The leading area has to be copied
// first, since the others attach to its copy. Null means that the place to attach to is missing
// or, for the trailing area, already taken.
holder* GptTableHolder::CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) {
  if (!target) return nullptr;
  auto* parentTable = dynamic_cast<GptTableHolder*>(targetParent);
  GptTableHolder* targetLeading = targetRecord ? dynamic_cast<GptTableHolder*>(targetRecord->schemeHolder) : nullptr;
  const bool leading = record_ != nullptr;
  const bool reserved = !leading && parent_ != nullptr;
  if (reserved && (!parentTable || !parentTable->TableRecord() ||
                   entryIndex_ >= parentTable->TableRecord()->entries.size())) {
    return nullptr;
  }
  if (!leading && !reserved && (!targetLeading || targetLeading->Trailing())) return nullptr;
  if (leading && !targetRecord) return nullptr;
  auto* copy = new GptTableHolder(target, first_, count_, entryIndex_, reserved ? parentTable : nullptr);
  copy->state_ = state_;
  copy->modified_ = modified_;
  // On the same disk the copy shares the volume of the original; on another disk a reserved
  // partition starts with a new handler of its own.
  if (target == disk_) {
    copy->ShareVolumeOf(*this);
  } else if (reserved) {
    copy->SetVolHandler(new vol_handler(0));
  }
  if (leading) {
    auto record = std::make_unique<GptTableRecord>(*record_);
    // The copied pointers still name the source's holders. Left in place, both tables would delete
    // them; the entries are filled again as the children copy themselves.
    for (GptEntryRecord& e : record->entries) e.owned = nullptr;
    copy->SetTableRecord(std::move(record));
    targetRecord->schemeHolder = copy;
  } else if (reserved) {
    parentTable->TableRecord()->entries[entryIndex_].owned = copy;
  } else {
    targetLeading->SetTrailing(copy);
  }
  return copy;
}

holder* GptPartitionHolder::CopyToDisk(stddisk* target, PartitionTableRecord*, holder* targetParent) {
  auto* parentTable = dynamic_cast<GptTableHolder*>(targetParent);
  if (!target || !parentTable || !parentTable->TableRecord() ||
      entryIndex_ >= parentTable->TableRecord()->entries.size()) {
    return nullptr;
  }
  // On the same disk the copy stands for the same partition and keeps its id; on another disk it
  // is a new partition and needs an id of its own.
  const std::uint32_t id = target == disk_ ? id_ : NewHolderId(kIdsMade);
  auto* copy = new GptPartitionHolder(target, first_, count_, entryIndex_, parentTable, id);
  copy->TakeCopyState(*this, target);
  parentTable->TableRecord()->entries[entryIndex_].owned = copy;
  return copy;
}

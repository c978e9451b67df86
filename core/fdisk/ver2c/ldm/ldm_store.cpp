// Writing a disk group's database: the records packed into the primary
// member's VBLK slots, its VMDB, PRIVHEAD copies, TOCBLOCKs and KLOG, then
// the primary's configuration area copied to every other dynamic member.
//
// Each member's database is left either as it was or as the new one, never
// a mix a reader would trust: the VMDB is marked in progress (status 2)
// before the first slot changes and consistent (status 1) after the last,
// and the PRIVHEAD and TOCBLOCK sequences advance only once the records and
// the VMDB are written. A failure stops the store of that member and is
// returned; nothing is replicated from a primary whose store failed.
#include <algorithm>
#include <cstring>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/platform/system/os_info.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

using namespace Codec::Ldm;
using Codec::ViewOver;

namespace {

Common::Error TransferFailed(const Common::ErrorLocation& where, const Common::Error& cause) {
  Common::Error e(where, Msg::Id::LdmSectorTransferFailed, Msg::LdmSectorTransferFailed);
  e.AddError(cause);
  return e;
}
Common::Error NoRoom(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::LdmDatabaseFull, Msg::LdmDatabaseFull);
}
Common::Error FirstOf(const Common::Error& first, const Common::Error& next) { return first.HasError() ? first : next; }

constexpr std::uint16_t kVmdbConsistent = 1;
constexpr std::uint16_t kVmdbInProgress = 2;

void SetChecksum(std::array<std::uint8_t, kSectorSize>& sector) {
  const auto view = ViewOver<PrivHeadView>(sector.data());
  view.SetChecksumHigh(0);
  view.SetChecksum(HeaderChecksum(sector));
}

}  // namespace

bool LdmDisk::IsDatabaseSector(std::uint64_t sector) const {
  if (sector >= privateStart_ && sector - privateStart_ < privateLength_) return true;
  return firstPrivHead_ != 0 && sector == firstPrivHead_;
}

Common::Error LdmDisk::Write(std::uint64_t sector, const void* buffer, std::uint64_t count) {
  if (!device_ || count == 0 || count > SectorCount() || sector > SectorCount() - count)
    return Common::Error(CORVANE_HERE, Msg::Id::LdmSectorTransferFailed, Msg::LdmSectorTransferFailed);
  // A write of database sectors either lies wholly in the private region or
  // is the single first PRIVHEAD copy.
  const bool inside = count == 1 ? IsDatabaseSector(sector)
                                 : sector >= privateStart_ && sector - privateStart_ + count <= privateLength_;
  if (!inside) {
    LdmTraceF("Write outside the database refused at %llx", static_cast<unsigned long long>(sector));
    return Common::Error(CORVANE_HERE, Msg::Id::LdmSectorTransferFailed, Msg::LdmSectorTransferFailed);
  }
  return device_->IoOp(kIoWrite, sector, const_cast<void*>(buffer), count);
}

void LdmDisk::Lock() {
  if (lower_) static_cast<void>(lower_->Lock());
}
void LdmDisk::Unlock() {
  if (lower_) static_cast<void>(lower_->Unlock());
}

std::uint64_t LdmDisk::GetUpdateSequence() const {
  return ViewOver<ConstPrivHeadView>(privHead_.data()).UpdateSequence();
}

void LdmDisk::NoteStored(std::uint64_t sequence, std::uint64_t vmdbTimestamp) {
  ViewOver<PrivHeadView>(privHead_.data()).SetUpdateSequence(sequence);
  vmdbTimestamp_ = vmdbTimestamp;
}

Common::Error LdmDisk::UpdateTocSequence(std::uint64_t n) {
  Common::Error first;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t rel = kTocRelativeSectors[static_cast<std::size_t>(i)];
    if (rel >= privateLength_) continue;
    std::array<std::uint8_t, kSectorSize> toc{};
    if (Common::Error e = ReadSector(privateStart_ + rel, toc); e.HasError()) {
      LdmTraceF("Error read TOC %d", i);
      first = FirstOf(first, e);
      continue;
    }
    if (!HasMagic(toc, "TOCBLOCK")) continue;  // not a copy: left as it is
    ViewOver<TocBlockView>(toc.data()).SetSequence(n);
    SetChecksum(toc);
    if (Common::Error e = Write(privateStart_ + rel, toc.data(), 1); e.HasError()) {
      LdmTraceF("Error write TOC %d", i);
      first = FirstOf(first, e);
    }
  }
  return first;
}

Common::Error LdmDisk::RewriteKlog(std::uint8_t state, std::uint64_t previous, std::uint64_t current) {
  Common::Error first;
  for (std::uint64_t i = 0; i < 2 && i < logSize_; ++i) {
    std::array<std::uint8_t, kSectorSize> klog{};
    if (Common::Error e = ReadSector(logStart_ + i, klog); e.HasError()) {
      LdmTraceF("Error read KLOG");
      first = FirstOf(first, e);
      continue;
    }
    if (!HasMagic(klog, "KLOG")) continue;
    // Kept: the magic (0x00-0x03) and the two words at 0x10-0x17.
    std::array<std::uint8_t, kSectorSize> out{};
    std::memcpy(out.data(), klog.data(), 4);
    std::memcpy(out.data() + 0x10, klog.data() + 0x10, 8);
    const auto view = ViewOver<KlogView>(out.data());
    view.SetState(state);
    view.SetPreviousCommit(previous);
    view.SetCurrentCommit(current);
    if (Common::Error e = Write(logStart_ + i, out.data(), 1); e.HasError()) {
      LdmTraceF("Error write KLOG");
      first = FirstOf(first, e);
    }
  }
  return first;
}

Common::Error LdmDisk::WriteKlog(std::uint64_t commit) { return RewriteKlog(3, commit == 0 ? 0 : commit - 1, commit); }
Common::Error LdmDisk::ClearKlog() { return RewriteKlog(0, 0, 0); }

std::uint64_t LdmDgAccess::GetMaxCommitId() const {
  std::uint64_t highest = 0;
  for (const auto& r : records_) highest = std::max(highest, r.fields.commit_id);
  return highest;
}

std::uint64_t LdmDgAccess::GetMaxRid() const {
  std::uint64_t highest = 0;
  for (const auto& r : records_) highest = std::max(highest, r.fields.rid);
  return highest;
}

Common::Error LdmDgAccess::WriteVblk(std::uint64_t slot, std::span<const std::uint8_t> image, LdmDisk& disk) {
  const std::uint64_t count = ViewOver<ConstVmdbView>(vmdb_.data()).SlotCount();
  if (slot < kFirstRecordSlot || slot >= count || slot / 4 >= disk.GetConfigSize() || image.size() != kSlotSize) {
    LdmTraceF(slot < kFirstRecordSlot ? "WriteVBLK: Invalid VBLK index (less 4)"
                                      : "WriteVBLK: Invalid VBLK index (out of range)");
    return NoRoom(CORVANE_HERE);
  }
  std::array<std::uint8_t, kSectorSize> sector{};
  const std::uint64_t at = disk.GetConfigStart() + slot / 4;
  if (Common::Error e = disk.Read(at, sector.data(), 1); e.HasError()) {
    LdmTraceF("WriteVBLK: Error read VBLK");
    return TransferFailed(CORVANE_HERE, e);
  }
  std::memcpy(sector.data() + (slot % 4) * kSlotSize, image.data(), kSlotSize);
  if (Common::Error e = disk.Write(at, sector.data(), 1); e.HasError()) {
    LdmTraceF("WriteVBLK: Error write VBLK");
    return TransferFailed(CORVANE_HERE, e);
  }
  return Common::Error();
}

Common::Error LdmDgAccess::UpdatePrivHeadTimestamp(LdmDisk& disk, std::uint64_t timestamp, std::uint64_t sequence) {
  if (timestamp == 0) timestamp = Platform::GetSystemTimeAsFileTime();
  Common::Error first;
  std::vector<std::uint64_t> sectors = {disk.GetPrivHeadSector(0), disk.GetPrivHeadSector(1)};
  if (!disk.IsGpt()) sectors.push_back(disk.GetPrivHeadSector(2));
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  for (std::uint64_t at : sectors) {
    std::array<std::uint8_t, kSectorSize> head{};
    if (Common::Error e = disk.Read(at, head.data(), 1); e.HasError()) {
      LdmTraceF("Error read PRIVHEAD for update timestamp");
      first = FirstOf(first, TransferFailed(CORVANE_HERE, e));
      continue;
    }
    if (!HasMagic(head, "PRIVHEAD")) continue;  // not a copy: left as it is
    const auto view = ViewOver<PrivHeadView>(head.data());
    view.SetTimestamp(timestamp);
    view.SetUpdateSequence(sequence);
    SetChecksum(head);
    if (Common::Error e = disk.Write(at, head.data(), 1); e.HasError()) {
      LdmTraceF("Error write PRIVHEAD for update timestamp");
      first = FirstOf(first, TransferFailed(CORVANE_HERE, e));
    }
  }
  return first;
}

Common::Error LdmDgAccess::PackAndStoreDB() {
  bool committed = false;
  return StorePrimary(committed);
}

Common::Error LdmDgAccess::StorePrimary(bool& committed) {
  committed = false;
  LdmTraceF("PackAndStoreDB: Lock primary disk");
  if (!primary_) {
    LdmTraceF("PackAndStoreDB: No primary disk in this dg, pack cancelled");
    return Common::Error();
  }
  LdmDisk& disk = *primary_;
  if (!HasMagic(vmdb_, "VMDB")) {
    // The scan could not read the primary's VMDB: there is nothing to store over.
    LdmTraceF("PackAndStoreDB: no VMDB read from the primary disk");
    return Common::Error(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged);
  }
  const std::uint64_t slotCount =
      std::min<std::uint64_t>(ViewOver<ConstVmdbView>(vmdb_.data()).SlotCount(), 4 * disk.GetConfigSize());

  // Pack every record first, so that a set that does not fit is refused
  // before anything is written.
  LdmTraceF("PackAndStoreDB: Pack database");
  std::vector<std::uint8_t> slots;
  std::uint32_t counts[4] = {0, 0, 0, 0};
  std::uint64_t next = kFirstRecordSlot;
  std::uint32_t ordinal = 1;
  for (LdmVblkRecord& r : records_) {
    if (r.fields.kind == Kind::kVolume || r.fields.kind == Kind::kPlex) r.fields.num_children = r.children.size();
    const std::vector<std::uint8_t> data = EncodeRecord(r.fields);
    const std::uint32_t n = SlotsForData(data.size());
    if (n > 0xFFFF || next + n > slotCount) {
      LdmTraceF("PackAndStoreDB: records do not fit the VBLK area");
      return NoRoom(CORVANE_HERE);
    }
    const auto laid = LayOutSlots(r.fields, data, ordinal++, static_cast<std::uint32_t>(next));
    slots.insert(slots.end(), laid.begin(), laid.end());
    next += n;
    const auto kind = static_cast<std::size_t>(r.fields.kind);
    if (kind >= 1 && kind <= 4) ++counts[kind - 1];
  }
  // Empty slots up to the last one the scan found in use.
  LdmTraceF("PackAndStoreDB: Zero Unused DB Area");
  for (std::uint64_t s = next; s <= lastSlotInUse_ && s < slotCount; ++s) {
    std::vector<std::uint8_t> empty(kSlotSize, 0);
    const auto view = ViewOver<SlotView>(empty.data());
    SetFieldText(view.Magic(), "VBLK");
    view.SetSequence(static_cast<std::uint32_t>(s));
    slots.insert(slots.end(), empty.begin(), empty.end());
  }
  const std::uint64_t endSlot = kFirstRecordSlot + slots.size() / kSlotSize;

  disk.Lock();
  auto done = [&](Common::Error e) {
    LdmTraceF("PackAndStoreDB: Unlock Primary disk");
    disk.Unlock();
    return e;
  };

  // The VMDB first says "in progress".
  std::array<std::uint8_t, kSectorSize> vmdb = vmdb_;
  ViewOver<VmdbView>(vmdb.data()).SetUpdateStatus(kVmdbInProgress);
  if (Common::Error e = disk.Write(disk.GetConfigStart(), vmdb.data(), 1); e.HasError()) {
    LdmTraceF("PackAndStoreDB: Update VMDB failed");
    return done(TransferFailed(CORVANE_HERE, e));
  }

  // The slots, in one transfer over the sectors that hold them; slots of
  // those sectors past the written ones keep their bytes.
  const std::uint64_t firstSector = kFirstRecordSlot / 4;
  const std::uint64_t sectorCount = (endSlot + 3) / 4 - firstSector;
  if (sectorCount != 0) {
    // From here on the slots up to endSlot may hold these records, whether
    // or not the store gets to commit: a store cut short and retried with
    // fewer records empties them, or a reader would find records beside
    // the retried set (and take a later slot's record for an earlier one
    // of the same RID).
    lastSlotInUse_ = std::max(lastSlotInUse_, static_cast<std::uint32_t>(endSlot - 1));
    std::vector<std::uint8_t> area(sectorCount * kSectorSize, 0);
    if (Common::Error e = disk.Read(disk.GetConfigStart() + firstSector, area.data(), sectorCount); e.HasError()) {
      LdmTraceF("PackAndStoreDB: Error read VBLK");
      return done(TransferFailed(CORVANE_HERE, e));
    }
    std::memcpy(area.data() + (kFirstRecordSlot % 4) * kSlotSize, slots.data(), slots.size());
    if (Common::Error e = disk.Write(disk.GetConfigStart() + firstSector, area.data(), sectorCount); e.HasError()) {
      LdmTraceF("PackAndStoreDB: Error write VBLK");
      return done(TransferFailed(CORVANE_HERE, e));
    }
  }

  // The VMDB last says "consistent", with the new counts and commit id; the
  // group's copy takes the new values only once they are on the disk.
  const std::uint64_t commit = GetMaxCommitId();
  // The next scan takes the newest database: the stamp is later than every
  // member's, whatever the clock says, or a clock running behind the disks
  // would let a stalled member's older records win.
  std::uint64_t now = Platform::GetSystemTimeAsFileTime();
  for (const LdmDisk* member : members_)
    if (member->GetVmdbTimestamp() != ~std::uint64_t{0}) now = std::max(now, member->GetVmdbTimestamp() + 1);
  std::array<std::uint8_t, kSectorSize> consistent = vmdb_;
  const auto vmdbView = ViewOver<VmdbView>(consistent.data());
  vmdbView.SetUpdateStatus(kVmdbConsistent);
  vmdbView.SetCommittedSequence(commit);
  vmdbView.SetPendingSequence(commit);
  for (std::size_t i = 0; i < 4; ++i) {
    vmdbView.SetCommittedCounts(i, counts[i]);
    vmdbView.SetPendingCounts(i, counts[i]);
  }
  vmdbView.SetTimestamp(now);
  if (Common::Error e = disk.Write(disk.GetConfigStart(), consistent.data(), 1); e.HasError()) {
    LdmTraceF("PackAndStoreDB: Update VMDB failed");
    return done(TransferFailed(CORVANE_HERE, e));
  }
  // From here on the new records are the group's database: a header that
  // cannot be written is reported, but the other members still get the copy.
  vmdb_ = consistent;
  committed = true;

  const std::uint64_t sequence = disk.GetUpdateSequence() + 1;
  Common::Error e = UpdatePrivHeadTimestamp(disk, now, sequence);
  e = FirstOf(e, disk.UpdateTocSequence(sequence));
  e = FirstOf(e, disk.WriteKlog(commit));
  disk.NoteStored(sequence, now);
  timestamp_ = now;
  lastSlotInUse_ = next > kFirstRecordSlot ? static_cast<std::uint32_t>(next - 1) : 0;
  LdmTraceF("PackAndStoreDB: Complete");
  return done(e);
}

Common::Error LdmDgAccess::ReplicateDB(LdmDisk& target) {
  if (target.GetState() != LdmDiskState::kDynamic)
    return Common::Error(CORVANE_HERE, Msg::Id::LdmNotDynamicMember, Msg::LdmNotDynamicMember);
  if (&target == primary_) return Common::Error();
  if (!primary_) return Common::Error(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged);
  LdmDisk& source = *primary_;
  // The copied VMDB names the slot count of the primary; a target area too
  // small for it would read as damaged, so it is not written at all.
  if (ViewOver<ConstVmdbView>(vmdb_.data()).SlotCount() > 4 * target.GetConfigSize()) {
    LdmTraceF("ReplicateDB: target configuration area too small");
    return NoRoom(CORVANE_HERE);
  }
  LdmTraceF("ReplicateDB: Lock Target ldisk");
  target.Lock();
  LdmTraceF("ReplicateDB: Lock Primary ldisk");
  source.Lock();
  auto done = [&](Common::Error e) {
    LdmTraceF("ReplicateDB: Unlock Primary Disk");
    source.Unlock();
    LdmTraceF("ReplicateDB: Unlock Target Disk");
    target.Unlock();
    return e;
  };
  const std::uint64_t length = std::min(source.GetConfigSize(), target.GetConfigSize());
  LdmTraceF("ReplicateDB: TransferLen = %llx", static_cast<unsigned long long>(length));

  // The target's own VMDB first says "in progress".
  std::array<std::uint8_t, kSectorSize> vmdb{};
  if (Common::Error e = target.Read(target.GetConfigStart(), vmdb.data(), 1); e.HasError())
    return done(TransferFailed(CORVANE_HERE, e));
  if (HasMagic(vmdb, "VMDB")) {
    ViewOver<VmdbView>(vmdb.data()).SetUpdateStatus(kVmdbInProgress);
    if (Common::Error e = target.Write(target.GetConfigStart(), vmdb.data(), 1); e.HasError())
      return done(TransferFailed(CORVANE_HERE, e));
  }
  // Sectors after the VMDB, a chunk at a time; then empty slots over the
  // rest of a larger target area.
  constexpr std::uint64_t kChunk = 256;
  std::vector<std::uint8_t> buffer(kChunk * kSectorSize);
  for (std::uint64_t i = 1; i < length; i += kChunk) {
    const std::uint64_t n = std::min(kChunk, length - i);
    if (Common::Error e = source.Read(source.GetConfigStart() + i, buffer.data(), n); e.HasError()) {
      LdmTraceF("ReplicateDB: Error read primary disk sector");
      return done(TransferFailed(CORVANE_HERE, e));
    }
    if (Common::Error e = target.Write(target.GetConfigStart() + i, buffer.data(), n); e.HasError()) {
      LdmTraceF("ReplicateDB: Error write target disk sector");
      return done(TransferFailed(CORVANE_HERE, e));
    }
  }
  const std::uint64_t slotCount = ViewOver<ConstVmdbView>(vmdb_.data()).SlotCount();
  if (target.GetConfigSize() > source.GetConfigSize()) {
    LdmTraceF("ReplicateDB: Zero rest of unused area");
    for (std::uint64_t s = 4 * source.GetConfigSize(); s < 4 * target.GetConfigSize() && s < slotCount; ++s) {
      std::array<std::uint8_t, kSlotSize> empty{};
      const auto view = ViewOver<SlotView>(empty.data());
      SetFieldText(view.Magic(), "VBLK");
      view.SetSequence(static_cast<std::uint32_t>(s));
      if (Common::Error e = WriteVblk(s, empty, target); e.HasError()) {
        LdmTraceF("ReplicateDB: Error write empty VBLK on target disk");
        return done(e);
      }
    }
  }
  // The primary's VMDB (consistent) last.
  if (Common::Error e = source.Read(source.GetConfigStart(), vmdb.data(), 1); e.HasError())
    return done(TransferFailed(CORVANE_HERE, e));
  if (Common::Error e = target.Write(target.GetConfigStart(), vmdb.data(), 1); e.HasError())
    return done(TransferFailed(CORVANE_HERE, e));

  LdmTraceF("ReplicateDB: Update Disk Timestamp");
  const std::uint64_t sequence = source.GetUpdateSequence();  // the primary's, already advanced
  const std::uint64_t now = ViewOver<ConstVmdbView>(vmdb.data()).Timestamp();
  Common::Error e = UpdatePrivHeadTimestamp(target, now, sequence);
  e = FirstOf(e, target.UpdateTocSequence(sequence));
  e = FirstOf(e, target.WriteKlog(GetMaxCommitId()));
  target.NoteStored(sequence, now);
  return done(e);
}

Common::Error LdmDgAccess::StoreDatabase() {
  bool committed = false;
  return StoreDatabase(committed);
}

Common::Error LdmDgAccess::StoreDatabase(bool& committed) {
  committed = false;
  // Without a primary no member can take the records: nothing is stored.
  if (!primary_) {
    LdmTraceF("StoreDatabase: the group has no primary disk");
    return Common::Error(CORVANE_HERE, Msg::Id::LdmRecordMissing, Msg::LdmRecordMissing);
  }
  // A volume whose parity was never written would reach the disks with
  // columns that rebuild to garbage once one of them fails.
  if (!ParityOwed().empty()) {
    LdmTraceF("StoreDatabase: a volume's parity is owed");
    return Common::Error(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmParityOwed);
  }
  Common::Error first = StorePrimary(committed);
  if (!committed) return first;
  for (LdmDisk* disk : members_) {
    if (disk == primary_ || disk->GetState() != LdmDiskState::kDynamic) continue;
    first = FirstOf(first, ReplicateDB(*disk));
  }
  return first;
}

std::set<std::uint64_t> LdmDgAccess::ParityOwed() const {
  std::set<std::uint64_t> out;
  for (std::uint64_t rid : parityOwed_) {
    const LdmVblkRecord* volume = FindRecord(rid);
    if (volume && volume->fields.kind == Codec::Ldm::Kind::kVolume && IsParityKind(GetVolumeKind(*volume)))
      out.insert(rid);
  }
  return out;
}

std::list<LdmVblkRecord> LdmDgAccess::SnapshotRecords() const {
  // The copy of the group links its records among themselves, in the order
  // of every child list; its records are what is kept.
  LdmDgAccess copy(*this, {});
  return std::move(copy.records_);
}

void LdmDgAccess::RestoreRecords(std::list<LdmVblkRecord> snapshot) {
  LdmTraceF("RestoreRecords: the change is taken back");
  // Moving the list keeps its nodes where they are: the links stay valid.
  records_ = std::move(snapshot);
  backup_.clear();
  for (LdmDisk* disk : members_) RecomputeFreeSpace(*disk);
  RebuildVolumeObjects();
}

Common::Error LdmDgAccess::ReselectPrimaryDisk() {
  LdmDisk* previous = primary_;
  primary_ = nullptr;
  for (LdmDisk* disk : members_) {
    if (disk == previous || disk->GetState() != LdmDiskState::kDynamic) continue;
    // The next store writes over the new primary's own VMDB.
    std::array<std::uint8_t, kSectorSize> vmdb{};
    if (disk->Read(disk->GetConfigStart(), vmdb.data(), 1).HasError() || !HasMagic(vmdb, "VMDB")) continue;
    primary_ = disk;
    vmdb_ = vmdb;
    return Common::Error();
  }
  primary_ = previous;
  return Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
}

}  // namespace Fdisk

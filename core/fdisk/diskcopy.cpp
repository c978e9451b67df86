/*
 * Clears disks, carries a volume across the clearing, compares and copies holder trees, and edits
 * the boot record area in sector 0. These operations work on a disk's table records, the current
 * and the saved one, and mostly change the record before they write or rescan. ClearDiskHolders
 * and ClearDiskData share a DiskClearKeeping, which takes the volume and old signature from the
 * first call to the second. An adv_boot_ext must capture before it writes, since capturing picks
 * the target disk.
 */
#include "core/fdisk/diskcopy.h"

#include <cstring>
#include <map>

#include "core/codec/mbr_codec.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/rawdisk.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/alignbuf.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/walker.h"

// Sector 7 is written only when it starts with the eight marker bytes, and only those are zeroed;
// the rest goes back as read. A null disk or a missing marker is a success.
Common::Error ClearPartitionMarkerSector(stddisk* disk) {
  if (!disk) return {};
  const std::uint32_t sectorSize = disk->GetSectorSize();
  Fdisk::AlignedBuffer buffer(sectorSize, sectorSize);
  Common::Error error = disk->IoOp(Fdisk::kIoRead, 7, buffer.Data(), 1);
  if (error.HasError()) return error;
  if (std::memcmp(buffer.Data(), "GATEPART", 8) != 0) return {};
  std::memset(buffer.Data(), 0, 8);
  return disk->IoOp(Fdisk::kIoWrite, 7, buffer.Data(), 1);
}

// Mode 1 looks on the disk itself for a record naming 0x80; otherwise the search is on disk 0x80
// for a record naming this disk. For a partition on 0x81, that means 0x80 in its own record or
// 0x81 in the first disk's. When nothing matches, record_ stays empty but target_ stays set, so
// Write still has a disk to work on.
void adv_boot_ext::Capture(stddisk* disk, std::uint64_t start, std::uint64_t length, bool skipFirstBiosDisk) {
  record_ = AdvBootRecord{};
  target_ = nullptr;
  if (!disk) return;
  std::uint8_t expected = 0x80;
  if (mode_ == 1) {
    if (!(skipFirstBiosDisk && disk->IsBiosDisk() && disk->BiosNumber() == 0x80)) target_ = disk;
  } else {
    if (disk->IsBiosDisk()) target_ = FindDiskByBiosNumber(disk->GetComputer(), 0x80);
    expected = disk->BiosNumber();
  }
  if (!target_) return;
  const PartitionTableRecord* record = target_->GetTableRecord(kRecordCurrent);
  if (!record || !record->areaPresent || record->area.biosDisk != expected) return;
  // Testing the lower bound first lets the subtraction replace start + length, which could
  // overflow. With start 2048 and length 100, sector 2147 matches and 2148 does not; a length of 0
  // matches nothing.
  if (record->area.sector < start || record->area.sector - start >= length) return;
  record_ = record->area;
}

void adv_boot_ext::CaptureForHolder(holder* h, bool skipFirstBiosDisk) {
  if (!h) return;
  Capture(h->Disk(), h->FirstSector(), h->SectorCount(), skipFirstBiosDisk);
}

// Updates the table record first. It then stops there for recordOnly, fills sectorCopy if one is
// given, or writes sector 0.
Common::Error adv_boot_ext::Write(bool recordOnly, std::uint8_t* sectorCopy) {
  if (!target_) return {};
  PartitionTableRecord* record = target_->GetTableRecord(kRecordCurrent);
  if (!record) return {};
  record_.writeBootCode = 1;
  record->areaPresent = true;
  record->area = record_;
  if (recordOnly) return {};
  auto* table = dynamic_cast<BaseMetaHolder*>(record->mbrHolder);
  if (!table || !target_->GetComputer()) return {};
  const std::uint32_t sectorSize = target_->GetSectorSize();
  // The first half receives the rendered sector, the second half the sector now on disk.
  Fdisk::AlignedBuffer buffer(2 * sectorSize, sectorSize);
  std::memset(buffer.Data(), 0, buffer.Length());
  std::uint8_t* image = buffer.Data();
  std::uint8_t* current = buffer.Data() + sectorSize;
  // The walk renders sector 0 into the image instead of the disk; the
  // entries on disk are kept as they are.
  table->SetSectorImage(image);
  RescanHoldersWithFlags(target_->GetComputer(), false, target_, 0, nullptr);
  // The image pointer must be taken back before the buffer goes, or a later walk would render into
  // freed memory.
  table->SetSectorImage(nullptr);
  Common::Error error = target_->IoOp(Fdisk::kIoRead, 0, current, 1);
  if (error.HasError()) return error;
  const auto entries = ::Codec::ViewOver<Codec::ConstMbrSectorView>(current).Entries();
  std::copy(entries.begin(), entries.end(), ::Codec::ViewOver<Codec::MbrSectorView>(image).Entries().begin());
  // Copies 512 bytes whatever the sector size, so the caller's buffer needs at least that much.
  if (sectorCopy) {
    std::memcpy(sectorCopy, image, 512);
    return {};
  }
  return target_->IoOp(Fdisk::kIoWrite, 0, image, 1);
}

Common::Error adv_boot_ext::ClearAndWrite(bool recordOnly, bool flagsTwo) {
  // Without a captured record there is nothing to clear, so the disk is left alone.
  if (record_.sector == 0 || record_.biosDisk == 0) return {};
  record_ = AdvBootRecord{};
  if (flagsTwo) record_.flags = 2;
  return Write(recordOnly);
}

void ClearAdvBootRecordsFor(holder* h, bool recordOnly) {
  if (!h) return;
  adv_boot_ext first(0);
  first.CaptureForHolder(h, false);
  // The partition goes whether or not its records could be cleared.
  if (first.Record().biosDisk != 0) Common::Error dropped = first.ClearAndWrite(recordOnly, false);
  // The second pass skips disk 0x80, because the first pass has already looked at that disk for a
  // record naming 0x80.
  adv_boot_ext own(1);
  own.CaptureForHolder(h, true);
  // Likewise for the record of the partition's own disk.
  if (own.Record().biosDisk != 0) Common::Error dropped = own.ClearAndWrite(recordOnly, false);
}

// The volume is still here only if ClearDiskData did not hand it to a new holder.
DiskClearKeeping::~DiskClearKeeping() {
  if (volume) volume->ReleaseRef();
}

Common::Error ClearDiskHolders(stddisk* disk, DiskClearKeeping* keeping, bool runTableClear) {
  if (!disk) return {};
  holder* first = disk->GetFirstHolder(kRecordCurrent);
  if (keeping && first && first->VolHandler()) {
    vol_handler* volume = first->VolHandler();
    // The reference is taken before the holder lets go, so the volume survives the detaching and
    // the clearing of the table.
    volume->AddRef();
    first->SetVolHandler(nullptr);
    if (keeping->volume) keeping->volume->ReleaseRef();
    keeping->volume = volume;
  }
  Common::Error result;
  if (runTableClear && first) {
    result = first->WipeTable(keeping ? &keeping->oldSignature : nullptr);
    disk->SetInvalidatePending(true);
  }
  // The rescan runs even after a failed wipe, so the model follows what is on the disk; the wipe's
  // error is returned afterwards.
  disk->RescanHolders();
  return result;
}

// Bit 1 of `flags` makes the change reach the disk, and bit 2 matters only for GPT. The old
// signature is reused only for MBR. On an error the volume stays in `keeping`.
Common::Error ClearDiskData(std::uint32_t style, stddisk* disk, DiskClearKeeping* keeping, std::uint32_t flags) {
  if (!disk) return {};
  const bool write = (flags & 1) != 0;
  Common::Error error;
  switch (style) {
    case kTableRaw: error = ClearToRaw(disk); break;
    case kTableMbr: error = ClearToMbr(disk, keeping ? keeping->oldSignature : 0, write); break;
    case kTableGpt: error = ClearToGpt(disk, nullptr, write, (flags & 2) != 0); break;
    default: error = ClearToUnsupported(disk); break;
  }
  if (error.HasError()) return error;
  if (keeping && keeping->volume) {
    if (holder* first = disk->GetFirstHolder(kRecordCurrent)) {
      first->SetVolHandler(keeping->volume);
      // Emptying the pointer hands the kept reference on, so the destructor of `keeping` does not
      // release it.
      keeping->volume = nullptr;
    }
  }
  RescanHoldersWithFlags(disk->GetComputer(), write, disk, 0, nullptr);
  if (write) disk->SetInvalidatePending(true);
  return {};
}

void WalkDiskOnce(stddisk* disk) { WalkDisk(disk, kWalkReadOnly | kWalkUpdateRecord); }

// Walks both records in step and compares positions pair by pair, then the table schemes.
bool DiskLayoutUnchanged(stddisk* disk) {
  if (!disk) return false;
  PartitionTableRecord* current = disk->GetTableRecord(kRecordCurrent);
  PartitionTableRecord* saved = disk->GetTableRecord(kRecordSaved);
  if (!current || !saved) return false;
  HolderWalker now(disk, kWalkReadOnly, current);
  HolderWalker before(disk, kWalkReadOnly, saved);
  bool nowMore = !now.AtEnd();
  bool beforeMore = !before.AtEnd();
  bool same = true;
  while (nowMore && beforeMore) {
    BaseHolderIterator* a = now.Iterator();
    BaseHolderIterator* b = before.Iterator();
    if (!a || !b || !a->SamePosition(*b)) {
      same = false;
      break;
    }
    nowMore = now.Next();
    beforeMore = before.Next();
  }
  // Unequal ends mean one layout has more holders: with 3 now and 4 saved, all three pairs match
  // but only beforeMore is still true.
  same = same && nowMore == beforeMore && now.Table().SameScheme(before.Table());
  now.Finish();
  before.Finish();
  return same;
}

bool CopyHolderTree(da_computer*, PartitionTableRecord* targetRecord, stddisk* disk,
                    PartitionTableRecord* startRecord, stddisk* targetDisk) {
  if (!disk || !targetRecord) return false;
  stddisk* target = targetDisk ? targetDisk : disk;
  if (!startRecord) startRecord = disk->GetTableRecord(kRecordCurrent);
  // Replacing a record by its own copy is refused, since the holders being read are the ones that
  // get destroyed.
  if (targetRecord == startRecord) return false;
  // A layout is only copied to a disk that can hold it: the same sector size
  // and room for every holder.
  if (target->GetSectorSize() != disk->GetSectorSize()) return false;
  PartitionTableRecord copy;
  HolderWalker walker(disk, kWalkReadOnly, startRecord);
  // Copies by source holder, so that each copy finds its parent's copy.
  std::map<const holder*, holder*> copies;
  bool fits = true;
  for (bool more = !walker.AtEnd(); more && fits; more = walker.Next()) {
    holder* h = walker.Current();
    if (!h) continue;
    if (target != disk && h->SectorCount() != 0 && h->LastSector() > target->GetSize()) {
      fits = false;
      break;
    }
    // A parent's copy is found only if the walk has already passed the parent; otherwise the copy
    // is made without one.
    auto parent = copies.find(h->Parent());
    holder* targetParent = h->Parent() && parent != copies.end() ? parent->second : nullptr;
    if (holder* made = h->CopyToDisk(target, &copy, targetParent)) copies[h] = made;
  }
  copy.CopyFrom(walker.Table());
  walker.Finish();
  // targetRecord has not been touched yet, so a layout that does not fit costs only the partial
  // copy.
  if (!fits) {
    plain_disk::DestroyRecordHolders(copy);
    return false;
  }
  // The record owns its holder tree: the old one goes, the copy moves in.
  plain_disk::DestroyRecordHolders(*targetRecord);
  *targetRecord = copy;
  return true;
}

KeyedCounterTable& FacadeCounterTable(int which) {
  static KeyedCounterTable tables[2] = {{1, 0, {}}, {1, 0, {}}};
  return tables[which == 0 ? 0 : 1];
}

void SaveGlobalCounters() {
  for (int i = 0; i < 2; ++i) FacadeCounterTable(i).saved[u"Global"] = FacadeCounterTable(i).counter;
  // Calls the overload that takes a key, which saves the other counters under the same name.
  SaveGlobalCounters(u"Global");
}

void RestoreGlobalCounters() {
  for (int i = 0; i < 2; ++i) {
    KeyedCounterTable& table = FacadeCounterTable(i);
    auto it = table.saved.find(u"Global");
    // Without an earlier save the counter keeps its value. The saved entry stays, so it can be
    // restored again.
    if (it != table.saved.end()) table.counter = it->second;
  }
  RestoreGlobalCounters(u"Global");
}

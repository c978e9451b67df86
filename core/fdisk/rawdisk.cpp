/*
 * Models disks without a partition table the program handles, in two forms: a raw disk, whose
 * RawMetaHolder owns at most one partition over the whole disk, and an unsupported one, with a
 * lone UnsupHolder. The table record's schemeHolder is the root of either tree. During a walk the
 * matching iterator reuses that root or, if the record has none, creates and stores it, so later
 * walks find the same holders. ClearToRaw and ClearToUnsupported replace a disk's current layout
 * with an empty tree of the chosen form, and the CopyToDisk methods rebuild a tree in another
 * record, top holder first.
 */
#include "core/fdisk/rawdisk.h"

#include <algorithm>

#include "core/codec/mbr_codec.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/alignbuf.h"
#include "core/fdisk/volume.h"
#include "messages/core_fdisk.h"

void RawBaseHolder::RefreshAlignmentState() {
  if (disk_) RefreshDiskAlignmentState(disk_);
}

RawMetaHolder::RawMetaHolder(stddisk* disk) : holder(disk, 0, 0, 0, nullptr) {}

RawMetaHolder::~RawMetaHolder() {
  RawPartitionHolder* partition = partition_;
  // The member is emptied before the delete, so this holder no longer points to the partition
  // while that is being destroyed.
  partition_ = nullptr;
  delete partition;
}

// With GetSize() 999 the one accepted request is first sector 0 and count 1000. The unnamed second
// sector argument is ignored. Null is returned for any other extent, when a partition already
// exists or when edits are refused.
holder* RawMetaHolder::CreatePartition(std::uint64_t firstSector, std::uint64_t, std::uint64_t count,
                                       HolderInfoRecord& record, bool notify) {
  // Only the one partition that covers the whole disk.
  if (!disk_ || partition_ || firstSector != 0 || count != disk_->GetSize() + 1 || EditsRefused()) return nullptr;
  // An id in the record is kept, so a partition can be made again under its former id; 0 asks for
  // a new one.
  partition_ = new RawPartitionHolder(disk_, this, record.id ? record.id : NewHolderId(kIdsMade));
  partition_->FinishCreate(notify, record, this);
  return partition_;
}

Common::Error RawMetaHolder::WipeTable(std::uint32_t*) {
  if (EditsRefused()) return Common::Error(CORVANE_HERE, Msg::Id::FdiskDriveNotReachable, Msg::FdiskDriveNotReachable);
  // Without a partition the hook gets a null volume handler.
  return FdiskHooks::RawWipe(partition_ ? partition_->VolHandler() : nullptr);
}

RawPartitionHolder::RawPartitionHolder(stddisk* disk, holder* meta, std::uint32_t id)
    : holder(disk, 0, disk ? disk->GetSize() + 1 : 0, 0, meta), BasePartitionHolder(id) {}

bool RawPartitionHolder::DeletePartition(std::uint32_t flags, HolderInfoRecord* out) {
  auto* meta = dynamic_cast<RawMetaHolder*>(parent_);
  if (!meta || meta->Partition() != this || EditsRefused()) return false;
  // Bit 0 or bit 2 of the flags asks for the boot records to be cleared, and bit 2 is also passed
  // on as the second argument. This happens while the partition is still attached to its parent.
  if (flags & 5) ClearAdvBootRecordsFor(this, (flags & 4) != 0);
  // The parent lets go before FinishDelete, so its destructor will not delete this partition as
  // well.
  meta->SetPartition(nullptr);
  FinishDelete(flags, out, meta);
  return true;
}

// Covers sector 0 alone, unlike the raw partition, which spans the disk.
UnsupHolder::UnsupHolder(stddisk* disk) : holder(disk, 0, 1, 0, nullptr) {}

namespace {

// Yields the meta holder in state 5 and then its partition in state 6. State 0 means that the meta
// holder had no partition; 0xBB means that the walk is over or never applied, as when the record
// has an MBR holder. Produce returns true when it has nothing to offer for the state or the disk
// is not raw.
class RawHolderIterator : public BaseHolderIterator {
 public:
  explicit RawHolderIterator(HolderWalker& walker) : BaseHolderIterator(walker) {
    state_ = disk_ && record_ && !record_->mbrHolder ? 5 : 0xBB;
  }
  bool Produce() override {
    current_ = nullptr;
    if (state_ == 5) {
      if (record_->schemeHolder) {
        current_ = dynamic_cast<RawMetaHolder*>(record_->schemeHolder);
        // A scheme holder of another type means that the record already belongs to a different
        // scheme, so it is left alone.
        if (!current_) return true;
      } else {
        // Bit 6 of the mode forbids making a new raw tree; it is tested first, which also saves
        // the disk read in LooksRaw.
        if ((mode_ & (1u << 6)) != 0 || !LooksRaw()) return true;
        auto* meta = new RawMetaHolder(disk_);
        const std::uint32_t id = (mode_ & kWalkZeroIds) ? 0 : NewHolderId(kIdsMade);
        meta->SetPartition(new RawPartitionHolder(disk_, meta, id));
        // From here the record owns the meta holder, and through it the partition;
        // DestroyRecordHolders frees both.
        record_->schemeHolder = meta;
        record_->tableKind = kTableRaw;
        record_->schemeCode = 0;
        current_ = meta;
      }
    } else if (state_ == 6) {
      auto* meta = dynamic_cast<RawMetaHolder*>(record_->schemeHolder);
      current_ = meta ? meta->Partition() : nullptr;
      // A raw disk without a partition is a valid layout, so this returns false with no current
      // holder instead of reporting a mismatch.
      if (!current_) {
        state_ = 0;
        return false;
      }
    } else {
      return true;
    }
    MarkOverlaps(current_);
    InsertInWalkOrder(current_);
    return false;
  }
  bool SamePosition(BaseHolderIterator& other) override {
    auto* that = dynamic_cast<RawHolderIterator*>(&other);
    if (!that || that->state_ != state_) return false;
    // Two iterators without a holder match, but one with and one without do not. Holders are
    // compared by flags and size, not by address, because the two walks may run over different
    // records.
    if (!current_ || !that->current_) return !current_ && !that->current_;
    return current_->StateFlags() == that->current_->StateFlags() &&
           current_->SectorCount() == that->current_->SectorCount();
  }
  void Number() override {
    if (!current_) return;
    // The meta holder takes a sequence number too, but only the partition has its attributes reset
    // and gets a number in the scheme.
    current_->SetWalkSequence(sequence_++);
    if (!current_->IsTableHolder()) {
      current_->ResetAttributes();
      current_->SetNumberInScheme(0, 1);
    }
  }
  holder* Current() override { return current_; }
  std::uint32_t State() override { return state_; }
  bool Next(ProgressCallback, void*) override {
    if (state_ == 5) {
      state_ = 6;
      return true;
    }
    state_ = 0xBB;
    return false;
  }

 private:
  // Sector 0 is not an MBR (some boot indicator is neither 0 nor 0x80) and
  // the probe accepts the disk.
  bool LooksRaw() {
    Fdisk::AlignedBuffer buffer(disk_->GetSectorSize(), disk_->GetSectorSize());
    // An unreadable sector 0 cannot show that the disk is raw, so the answer is no.
    if (disk_->IoOp(Fdisk::kIoRead, 0, buffer.Data(), 1).HasError()) return false;
    bool mbrLike = true;
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t boot = Codec::MbrEntryAt(buffer.Data() + Codec::kMbrEntriesOffset, i).Status();
      // One odd status byte is enough: 80 00 00 00 still looks like an MBR, while 80 00 41 00 does
      // not and goes on to the probe. A sector of zeros counts as MBR-like, so such a disk is not
      // taken as raw.
      if (boot != 0x00 && boot != 0x80) mbrLike = false;
    }
    return !mbrLike && FdiskHooks::RawFsProbe(disk_);
  }

  std::uint32_t state_;
  holder* current_ = nullptr;
};

// Yields a single holder in state 5, then drops to state 0. It applies when the record has no MBR
// holder and its scheme holder is either absent or already an UnsupHolder.
class UnsupHolderIterator : public BaseHolderIterator {
 public:
  explicit UnsupHolderIterator(HolderWalker& walker) : BaseHolderIterator(walker) {
    state_ = disk_ && record_ && !record_->mbrHolder ? 5 : 0;
  }
  bool Produce() override {
    current_ = nullptr;
    if (state_ != 5) return true;
    if (record_->schemeHolder) {
      current_ = dynamic_cast<UnsupHolder*>(record_->schemeHolder);
      if (!current_) return true;
    } else {
      current_ = new UnsupHolder(disk_);
      record_->schemeHolder = current_;
      record_->tableKind = kTableUnsupported;
      // The label is looked for just when the holder is first made, with mode bit 5 set, and while
      // the code is still unrecognised, so a code set earlier is not overwritten.
      if ((mode_ & (1u << 5)) != 0 && record_->schemeCode == kSchemeUnrecognised) IdentifyLabel();
    }
    MarkOverlaps(current_);
    InsertInWalkOrder(current_);
    return false;
  }
  bool SamePosition(BaseHolderIterator& other) override {
    auto* that = dynamic_cast<UnsupHolderIterator*>(&other);
    if (!that || that->state_ != state_) return false;
    holder* mine = Current();
    holder* theirs = that->Current();
    if (!mine || !theirs) return !mine && !theirs;
    return mine->StateFlags() == theirs->StateFlags();
  }
  holder* Current() override { return state_ == 5 ? current_ : nullptr; }
  std::uint32_t State() override { return state_; }
  bool Next(ProgressCallback, void*) override {
    state_ = 0;
    return false;
  }

 private:
  void IdentifyLabel() {
    Fdisk::AlignedBuffer buffer(disk_->GetSectorSize(), disk_->GetSectorSize());
    if (disk_->IoOp(Fdisk::kIoRead, 0, buffer.Data(), 1).HasError()) {
      // A failed read gets its own code, which keeps it apart from a sector that was read but
      // matched nothing.
      record_->schemeCode = kSchemeUnreadable;
      return;
    }
    const std::uint8_t* s = buffer.Data();
    const std::uint8_t ibm1[4] = {0xC9, 0xC2, 0xD4, 0xC1};
    const std::uint8_t ibm2[4] = {0xC1, 0xD4, 0xC2, 0xC9};
    // The tests run in order and the first match wins; with no match the code stays
    // kSchemeUnrecognised. The last test reads bytes 508 and 509, so it counts on sectors of at
    // least 510 bytes.
    if (std::equal(s, s + 4, ibm1) || std::equal(s, s + 4, ibm2)) {
      record_->schemeCode = kSchemeIbmLabel;
    } else if (s[0] == 0x45 && s[1] == 0x52) {
      record_->schemeCode = kSchemeAppleMap;
    } else if (s[508] == 0xDA && s[509] == 0xBE) {
      record_->schemeCode = kSchemeSunLabel;
    }
  }

  std::uint32_t state_;
  holder* current_ = nullptr;
};

}  // namespace

std::unique_ptr<BaseHolderIterator> MakeRawHolderIterator(HolderWalker& walker) {
  return std::make_unique<RawHolderIterator>(walker);
}

std::unique_ptr<BaseHolderIterator> MakeUnsupHolderIterator(HolderWalker& walker) {
  return std::make_unique<UnsupHolderIterator>(walker);
}

namespace {
PartitionTableRecord* FreshRecord(stddisk* disk) {
  PartitionTableRecord* record = disk ? disk->GetTableRecord(kRecordCurrent) : nullptr;
  if (!record) return nullptr;
  // The list is cleared while its holders still exist; deleting them first would leave it pointing
  // at freed holders.
  disk->ClearHolders();
  plain_disk::DestroyRecordHolders(*record);
  *record = PartitionTableRecord{};
  return record;
}
}  // namespace

// Leaves a meta holder without a partition, the state in which CreatePartition accepts a new one.
// A disk without a current record is left as it is, and the same default result is returned.
Common::Error ClearToRaw(stddisk* disk) {
  if (PartitionTableRecord* record = FreshRecord(disk)) {
    record->schemeHolder = new RawMetaHolder(disk);
    record->tableKind = kTableRaw;
    record->schemeCode = 0;
  }
  return {};
}

Common::Error ClearToUnsupported(stddisk* disk) {
  if (PartitionTableRecord* record = FreshRecord(disk)) {
    record->schemeHolder = new UnsupHolder(disk);
    record->tableKind = kTableUnsupported;
    // As the scheme holder is already in place, the next walk reuses it and does not run
    // IdentifyLabel, so this code stands until the record is emptied.
    record->schemeCode = kSchemeUnrecognised;
  }
  return {};
}

void RawPartitionHolder::SetPlaceholder(bool on) {
  SetPlaceholderState(on ? 2 : 0);
  // The rescan comes after the state change, so it sees the new placeholder state.
  RescanChangedDisks(GetComputer(), false, disk_);
}

namespace {
// A top holder of the scheme copied for the target: it becomes the target
// record's scheme holder.
template <typename Top>
holder* CopyTopHolder(const Top& source, stddisk* target, PartitionTableRecord* targetRecord) {
  if (!target || !targetRecord) return nullptr;
  auto* copy = new Top(target);
  copy->ShareVolumeOf(source);
  // The old pointer is overwritten, not deleted, so the target record must arrive without a scheme
  // holder of its own.
  targetRecord->schemeHolder = copy;
  return copy;
}
}  // namespace

// Copies the top holder alone; the partition follows through its own CopyToDisk, which needs this
// copy as its parent.
holder* RawMetaHolder::CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder*) {
  return CopyTopHolder(*this, target, targetRecord);
}

holder* RawPartitionHolder::CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) {
  auto* meta = dynamic_cast<RawMetaHolder*>(targetParent);
  // Without a usable parent the target record's scheme holder is tried, so the meta holder must
  // have been copied first.
  if (!meta && targetRecord) meta = dynamic_cast<RawMetaHolder*>(targetRecord->schemeHolder);
  if (!target || !meta || meta->Partition()) return nullptr;
  // A copy for the same disk, such as one into another of its records, keeps the id; on a
  // different disk it gets a new one, so the two partitions can be told apart.
  auto* copy = new RawPartitionHolder(target, meta, target == disk_ ? id_ : NewHolderId(kIdsMade));
  copy->TakeCopyState(*this, target);
  meta->SetPartition(copy);
  return copy;
}

holder* UnsupHolder::CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder*) {
  return CopyTopHolder(*this, target, targetRecord);
}

/*
 * Visits the holders of one disk in one of two ways. Without a partition-table record it follows
 * the disk's current list; with one it runs stage iterators over a private copy of the record,
 * which Finish either writes back or discards. AtEnd must be called first, since it starts the
 * walk, and Next then moves on, passing from MBR to GPT when the MBR iterator does not end the
 * walk. The iterators reach that copy and the overlap index through the walker.
 */
#include "core/fdisk/walker.h"

#include "core/fdisk/computer.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/rawdisk.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"

namespace {

// Raw, MBR, GPT and unsupported stages.
StageIteratorFactory g_factories[4] = {MakeRawHolderIterator, MakeMbrHolderIterator, MakeGptHolderIterator,
                                      MakeUnsupHolderIterator};

// Stage values are sparse (1, 2, 8, 0x8000), so they need this mapping; -1 covers kStageDone and
// unknown values, and both callers test for it.
int FactorySlot(std::uint32_t stage) {
  switch (stage) {
    case kStageRaw: return 0;
    case kStageMbr: return 1;
    case kStageGpt: return 2;
    case kStageUnsupported: return 3;
    default: return -1;
  }
}

}  // namespace

void SetStageIteratorFactory(WalkStage stage, StageIteratorFactory factory) {
  const int slot = FactorySlot(stage);
  if (slot >= 0) g_factories[slot] = factory;
}

BaseHolderIterator::BaseHolderIterator(HolderWalker& walker)
    : disk_(walker.Disk()), record_(&walker.Table()), mode_(walker.Mode()), walker_(walker) {}

// With first set, the current position is tried before any Next, so the iterator's opening
// position is not skipped. Positions without a holder are passed over, and Number runs only where
// there is one.
bool BaseHolderIterator::AdvanceToHolder(ProgressCallback callback, void* data, bool first) {
  if (first) {
    if (Produce()) return false;
    if (Current()) {
      Number();
      return true;
    }
  }
  while (Next(callback, data)) {
    if (Produce()) return false;
    if (Current()) {
      Number();
      return true;
    }
  }
  return false;
}

bool BaseHolderIterator::MarkOverlaps(holder* h) {
  if ((mode_ & kWalkReadOnly) != 0 || !h || !disk_) return false;
  return walker_.Overlaps().Mark(disk_->CurrentHolders(), disk_->GetDiskNumber(), h);
}

void BaseHolderIterator::InsertInWalkOrder(holder* h) {
  if (!h || !disk_) return;
  const bool build = (mode_ & kWalkBuildList) != 0;
  // Without the build bit a holder still enters the list, unless the walk is read-only or the
  // holder has a placeholder state; with the bit, neither matters.
  if (!build && ((mode_ & kWalkReadOnly) != 0 || h->PlaceholderState() != 0)) return;
  HolderList& list = disk_->CurrentHolders();
  if (list.Contains(h)) return;
  // After the last holder that does not start later, so equal starts keep
  // their order of arrival. A walk meets holders mostly in ascending order,
  // so the search starts from the end.
  holder* after = list.last;
  while (after && after->FirstSector() > h->FirstSector()) after = after->Prev();
  // A null after means the list is empty or each holder in it starts later. With starts 0, 63 and
  // 2048, a new 63 goes behind the old 63.
  list.InsertAfter(after, h);
  walker_.Overlaps().Added(list, h);
}

HolderWalker::HolderWalker(stddisk* disk, std::uint32_t mode, PartitionTableRecord* record)
    : disk_(disk), mode_(mode) {
  if (!disk_) return;
  failedReadsAtStart_ = disk_->FailedReads();
  record_ = record ? record : disk_->GetTableRecord(kRecordCurrent);
  if (!record_) return;
  copy_ = std::make_unique<PartitionTableRecord>(*record_);
  // A record that already has holders is walked but not rewritten, so the update bit is dropped.
  // An empty one starts from a cleared copy marked unsupported.
  if (record_->HasHolder()) {
    mode_ &= ~std::uint32_t{kWalkUpdateRecord};
  } else {
    *copy_ = PartitionTableRecord{};
    copy_->tableKind = kTableUnsupported;
    copy_->schemeCode = kSchemeUnrecognised;
  }
}

HolderWalker::~HolderWalker() { Finish(); }

bool HolderWalker::ReadFailed() const { return disk_ && disk_->FailedReads() != failedReadsAtStart_; }

bool HolderWalker::StartStage(std::uint32_t stage) {
  iterator_.reset();
  const int slot = FactorySlot(stage);
  if (slot < 0 || !g_factories[slot]) return false;
  iterator_ = g_factories[slot](*this);
  return iterator_ != nullptr;
}

// Not a plain query: in a list walk each call moves one holder on, which Next relies on; in a
// table walk the first call starts the stages and later ones only report.
bool HolderWalker::AtEnd() {
  if (!disk_) return true;
  if (!copy_) {
    // The simple walk over the disk's current list.
    simpleCurrent_ = simpleStarted_ ? (simpleCurrent_ ? simpleCurrent_->Next() : nullptr)
                                    : disk_->CurrentHolders().first;
    simpleStarted_ = true;
    return simpleCurrent_ == nullptr;
  }
  if (started_) return iterator_ == nullptr;
  started_ = true;
  if (disk_->IsSecurityLocked()) {
    copy_->schemeCode = kSchemeSecurityLocked;
    stage_ = kStageUnsupported;
  }
  for (;;) {
    if (stage_ == kStageDone) return true;
    if (StartStage(stage_) && iterator_->AdvanceToHolder(nullptr, nullptr, true)) return false;
    iterator_.reset();
    // GPT is absent from this chain: an MBR stage without holders leads to the unsupported stage,
    // and only Next enters GPT, once the MBR holders are used up.
    stage_ = stage_ == kStageRaw ? kStageMbr : stage_ == kStageMbr ? kStageUnsupported : kStageDone;
  }
}

holder* HolderWalker::Current() {
  if (!copy_) return simpleCurrent_;
  return iterator_ ? iterator_->Current() : nullptr;
}

std::uint32_t HolderWalker::CurrentKind() {
  if (!copy_) {
    if (!simpleCurrent_ || simpleCurrent_->IsFreeSpace()) return 0;
    const std::uint8_t type = simpleCurrent_->GetMbrType();
    return type ? type : 7;
  }
  return iterator_ ? iterator_->State() : 0;
}

bool HolderWalker::Next(ProgressCallback callback, void* data) {
  if (!disk_) return false;
  if (!copy_) return !AtEnd();
  if (!iterator_) return false;
  if (iterator_->AdvanceToHolder(callback, data, false)) return true;
  for (;;) {
    // A missing iterator, as after a stage that could not start, counts as the end, so a failed
    // GPT start leaves the loop here.
    const bool ends = iterator_ ? iterator_->EndsWalk() : true;
    iterator_.reset();
    if (ends) break;
    if (stage_ == kStageMbr) {
      stage_ = kStageGpt;
      if (StartStage(stage_) && iterator_->AdvanceToHolder(callback, data, true)) return true;
      continue;
    }
    if (stage_ == kStageGpt) stage_ = kStageUnsupported;
    break;
  }
  FinishTableHolder();
  return false;
}

void HolderWalker::FinishTableHolder() {
  holder* table = copy_->schemeHolder ? copy_->schemeHolder : copy_->mbrHolder;
  if (!table || !table->IsTableHolder()) return;
  if (!table->VolHandler()) {
    da_computer* computer = disk_->GetComputer();
    const std::uint32_t options = computer ? computer->Options() : 0;
    const bool protective = (copy_->schemeCode == 0x42 && (options & kOptDynamicProtectiveTable) != 0) ||
                            (copy_->schemeCode == 0xEE && (options & kOptGptProtectiveTable) != 0);
    table->SetVolHandler(protective ? new ProtectiveVolHandler(0) : new vol_handler(0));
  }
  if (table->WantsTableVolume() && !table->GetTableVolHandler()) table->SetTableVolHandler(new vol_handler(0));
}

void HolderWalker::Finish() {
  if (finished_) return;
  finished_ = true;
  iterator_.reset();
  if (!disk_ || !copy_) return;
  if (record_ && (mode_ & kWalkUpdateRecord) != 0) {
    *record_ = *copy_;
    disk_->SetNtSignature(diskSignature_);
  } else if (record_) {
    // A walk that read a layout nobody keeps deletes what it made: all of
    // it over an empty record, the top holders the record does not hold
    // over a layout the model holds.
    holder* mbr = copy_->mbrHolder != record_->mbrHolder ? copy_->mbrHolder : nullptr;
    // One holder can be both MBR and scheme holder, so the scheme pointer is also compared with
    // the record's MBR holder, and with mbr before the delete; otherwise a kept holder could be
    // freed, or one holder freed twice.
    holder* scheme = copy_->schemeHolder != record_->schemeHolder && copy_->schemeHolder != record_->mbrHolder
                         ? copy_->schemeHolder
                         : nullptr;
    delete mbr;
    if (scheme != mbr) delete scheme;
  }
}

bool WalkDisk(stddisk* disk, std::uint32_t mode, PartitionTableRecord* record) {
  HolderWalker walker(disk, mode, record);
  for (bool more = !walker.AtEnd(); more; more = walker.Next()) {
  }
  walker.Finish();
  return walker.Failed();
}

/*
 * Keeps a disk's current, saved and last-known partition-table records and moves holder ownership
 * between them. A rescan sets the current layout aside and empties the current record; once the
 * disk has been read again, SettleFreshRead either drops the kept layout or puts it back with its
 * NT signature. The current list is cleared before the current record's holders are deleted.
 */
#include "core/fdisk/plaindisk.h"

plain_disk::~plain_disk() {
  ClearHolders();
  SavedHolders().Clear();
  DestroyRecordHolders(current_);
  DestroyRecordHolders(saved_);
  DestroyRecordHolders(lastKnown_);
}

PartitionTableRecord* plain_disk::GetTableRecord(int which) {
  switch (which) {
    case kRecordCurrent: return &current_;
    case kRecordSaved: return &saved_;
    case kRecordSavedIfTable: return saved_.HasHolder() ? &saved_ : &current_;
    default: return nullptr;
  }
}

bool plain_disk::IsAlignmentCheckOn(int mode, int kind) {
  if (mode < 0 || mode > 2 || kind < 0 || kind > 4) return false;
  // Three modes of five kinds fill 15 slots: mode 2, kind 4 gives 2 * 5 + 4 = 14, the last one.
  return alignmentChecks_[static_cast<std::size_t>(mode * 5 + kind)];
}

void plain_disk::SetAlignmentCheck(int mode, int kind, bool on) {
  if (mode < 0 || mode > 2 || kind < 0 || kind > 4) return;
  alignmentChecks_[static_cast<std::size_t>(mode * 5 + kind)] = on;
}

void plain_disk::ClearHolders() { CurrentHolders().Clear(); }

void plain_disk::RescanHolders() {
  ClearHolders();
  if (current_.HasHolder()) {
    DestroyRecordHolders(lastKnown_);
    lastKnown_ = current_;
    lastKnownSignature_ = ntSignature_;
  }
  // The holders now belong to lastKnown_, so the record is reset without deleting them.
  current_ = PartitionTableRecord{};
}

void plain_disk::DropLastKnown() {
  DestroyRecordHolders(lastKnown_);
  lastKnown_ = PartitionTableRecord{};
}

bool plain_disk::SettleFreshRead(bool readFailed) {
  SetLayoutUnread(readFailed);
  if (!readFailed || !lastKnown_.HasHolder()) {
    // Without a layout known before, what could be read is shown (and
    // refused for edits while the disk stays unread).
    DropLastKnown();
    return false;
  }
  ClearHolders();
  DestroyRecordHolders(current_);
  current_ = lastKnown_;
  ntSignature_ = lastKnownSignature_;
  lastKnown_ = PartitionTableRecord{};
  return true;
}

void plain_disk::DestroyRecordHolders(PartitionTableRecord& record) {
  holder* mbr = record.mbrHolder;
  holder* scheme = record.schemeHolder;
  record.mbrHolder = nullptr;
  record.schemeHolder = nullptr;
  delete mbr;
  // Both pointers may name the same holder, which must be deleted just once.
  if (scheme != mbr) delete scheme;
}

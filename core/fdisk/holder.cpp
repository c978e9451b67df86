/*
 * Keeps a disk's layout nodes, the lists that link them and the ids, letters and volumes that
 * partitions carry. Nodes link through their own fields and point back to their list, so
 * membership tests and removal need no search, while the list's version tells an index that it is
 * stale. A volume pointer stands for one owned reference, which moves between holders and the
 * record of a deleted partition. Creating or deleting a partition ends in a rescan of its disk,
 * after which the volume is attached, or is deleted or handed over.
 */
#include "core/fdisk/holder.h"

#include <map>
#include <string>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"

namespace {

struct IdSource {
  // Ids are advanced before they are handed out, so the first found id is 219 and the first made
  // id is 220. The step of 2 keeps the two sequences from ever meeting.
  std::uint32_t counters[2] = {217, 218};
  std::map<std::u16string, std::uint32_t> saved;
};

// The source is built on first use, so it is ready even for a call made during static
// initialization.
IdSource& Ids() {
  static IdSource source;
  return source;
}

}  // namespace

std::uint32_t NewHolderId(HolderIdCounter counter) { return Ids().counters[counter] += 2; }

std::uint32_t HolderIdCounterValue(HolderIdCounter counter) { return Ids().counters[counter]; }

void SetHolderIdCounter(HolderIdCounter counter, std::uint32_t value) { Ids().counters[counter] = value; }

// Only the counter of made ids is kept; a second save under the same key replaces the first.
void SaveGlobalCounters(const std::u16string& key) { Ids().saved[key] = Ids().counters[kIdsMade]; }

// After a restore the same ids are given again: with 230 saved, the next made id is 232. An
// unknown key changes nothing and returns false.
bool RestoreGlobalCounters(const std::u16string& key) {
  auto it = Ids().saved.find(key);
  if (it == Ids().saved.end()) return false;
  Ids().counters[kIdsMade] = it->second;
  return true;
}

holder::holder(stddisk* disk, std::uint64_t firstSector, std::uint64_t count, std::uint32_t entryIndex,
               holder* parent)
    : first_(firstSector), count_(count), entryIndex_(entryIndex), parent_(parent), disk_(disk) {}

holder::~holder() {
  // A holder never stays linked into a list after it is gone.
  if (list_) list_->Remove(this);
  // Derived parts are already destroyed here, so this runs the base version, which releases the
  // reference the holder owns.
  SetVolHandler(nullptr);
}

da_computer* holder::GetComputer() const { return disk_ ? disk_->GetComputer() : nullptr; }

bool holder::EditsRefused() const { return disk_ && disk_->LayoutUnread(); }

smart_op_disk* holder::GetDevice() const { return disk_; }

// Takes over the caller's reference without adding one, and releases the reference to the volume
// it replaces. A caller that wants to keep its own must call AddRef first, as ShareVolumeOf does.
void holder::SetVolHandler(vol_handler* handler) {
  if (volume_ == handler) return;
  if (volume_) volume_->ReleaseRef();
  volume_ = handler;
  // The volume only mirrors the holder's id; the holder keeps it either way.
  if (volume_) Common::Error ignored = volume_->SetHolderId(GetId());
}

Common::Error holder::GetVolumePaths(std::vector<std::u16string>& out) const {
  return volume_ ? volume_->VolGetPaths(out) : Common::Error();
}

std::optional<std::u16string> holder::GetVolumeAltName() const {
  if (!volume_) return std::nullopt;
  const char16_t* name = nullptr;
  // A failed call and a missing name both read as no name. The text is copied, so the result does
  // not depend on the volume's buffer.
  if (volume_->GetAltName(name).HasError() || !name) return std::nullopt;
  return std::u16string(name);
}

Common::Error holder::MountVolume(std::uint32_t argument) {
  (void)argument;  // the volume's mount takes no argument of its own
  return volume_ ? volume_->VolMount() : Common::Error();
}

Common::Error holder::UnmountVolume() { return volume_ ? volume_->VolUmount() : Common::Error(); }

void BasePartitionHolder::SetDriveLetter(std::uint8_t letter, bool apply) {
  da_computer* computer = GetComputer();
  // A computer is reached only through the disk, so passing this test also proves disk_ is set for
  // the call further down.
  if (!computer || !volume_) return;
  if (letter < 'A' || letter > 'Z') letter = 0;
  if (letter == GetLetter()) return;
  SetLetter(letter);
  RescanHoldersWithFlags(computer, false, nullptr, 0, nullptr);
  if (!apply) return;
  std::uint8_t done = 0;
  // A volume the platform knows takes the letter itself; otherwise the disk
  // gives it to the volume over the partition's extent.
  Common::Error error = volume_->GetLibraryHandle() != 0
                            ? volume_->VolSetLetter(letter, done)
                            : disk_->VolSetLetter(first_, count_, letter, done);
  // The letter stays on the holder even when the platform refused it; the
  // next refresh shows the volume's own letter again.
  if (error.HasError()) return;
  if (done) computer->SetPendingChange();
}

void holder::SetTableVolHandler(vol_handler* handler) {
  if (handler) handler->ReleaseRef();
}

// The holder is not moved within its list, so the caller must keep the position order. The version
// changes because an index over extents is now stale.
void holder::SetExtent(std::uint64_t first, std::uint64_t count) {
  first_ = first;
  count_ = count;
  if (list_) ++list_->version;
}

// The holder must not be linked elsewhere: its links are overwritten without being taken out of
// another list.
void HolderList::Append(holder* h) {
  if (!h) return;
  ++version;
  h->list_ = this;
  h->prev_ = last;
  h->next_ = nullptr;
  (last ? last->next_ : first) = h;
  // Updated last, because the line above still needs the old tail to link from, or its absence to
  // set first.
  last = h;
}

void HolderList::PushFront(holder* h) {
  if (!h) return;
  ++version;
  h->list_ = this;
  h->next_ = first;
  h->prev_ = nullptr;
  (first ? first->prev_ : last) = h;
  first = h;
}

// A null `after` means the front of the list. Otherwise `after` must already be in this list,
// which is not checked.
void HolderList::InsertAfter(holder* after, holder* h) {
  if (!h) return;
  if (!after) {
    PushFront(h);
    return;
  }
  ++version;
  h->list_ = this;
  h->prev_ = after;
  h->next_ = after->next_;
  (after->next_ ? after->next_->prev_ : last) = h;
  after->next_ = h;
}

HolderList::~HolderList() {
  // The members outlive the list (their tables own them): none keeps a link into it.
  for (holder* p = first; p;) {
    holder* next = p->next_;
    p->next_ = p->prev_ = nullptr;
    p->list_ = nullptr;
    p = next;
  }
}

bool HolderList::Contains(const holder* h) const { return h && h->list_ == this; }

// Each neighbour, or the list's end where there is none, is joined past the holder. Clearing the
// links then lets the holder be appended again or deleted without a second unlink.
void HolderList::Remove(holder* h) {
  if (!Contains(h)) return;
  ++version;
  (h->prev_ ? h->prev_->next_ : first) = h->next_;
  (h->next_ ? h->next_->prev_ : last) = h->prev_;
  h->next_ = h->prev_ = nullptr;
  h->list_ = nullptr;
}

std::size_t HolderList::Count() const {
  std::size_t n = 0;
  for (holder* p = first; p; p = p->next_) ++n;
  return n;
}

holder* HolderList::FindById(std::uint32_t id) const {
  for (holder* p = first; p; p = p->next_) {
    // Free space answers id 0, so a search for 0 stops at the first such holder.
    if (p->GetId() == id) return p;
  }
  return nullptr;
}

void HolderList::Clear() {
  // Emptied from the tail; Remove moves `last` back each time, which ends the loop.
  while (holder* h = last) {
    Remove(h);
    if (h->IsFreeSpace()) delete h;
  }
}

void HolderList::DeleteFreeSpace() {
  for (holder* p = first; p;) {
    holder* next = p->next_;
    if (p->IsFreeSpace()) {
      Remove(p);
      delete p;
    }
    p = next;
  }
}

// Ends are inclusive, so both counts must be at least 1. Sectors 10 to 14 (10, 5) and 15 to 19
// (15, 5) only touch: 10 <= 19 holds but 15 <= 14 does not, so the result is false.
bool RangesOverlap(std::uint64_t first1, std::uint64_t count1, std::uint64_t first2, std::uint64_t count2) {
  return first1 <= first2 + count2 - 1 && first2 <= first1 + count1 - 1;
}

bool ExtentsOverlap(const holder& h, std::uint64_t first, std::uint64_t count) {
  return RangesOverlap(h.FirstSector(), h.SectorCount(), first, count);
}

// The virtual `holder` base is constructed first, so an extent given by a derived class is already
// in place when the location is reset.
BasePartitionHolder::BasePartitionHolder(std::uint32_t id) : locations_(1), id_(id) { ResetLocation(); }

void BasePartitionHolder::SetId(std::uint32_t id) {
  id_ = id;
  // The volume only mirrors the holder's id; the holder keeps it either way.
  if (volume_) Common::Error ignored = volume_->SetHolderId(id);
}

// Schemes 0 to 7 read their own slot. A higher number asks for the letter in force: the computer's
// chosen scheme, or slot 8 when the option is set or there is no computer. In slot 8 a pending
// letter goes before the current one.
std::uint8_t BasePartitionHolder::GetSchemeLetter(std::uint32_t scheme) const {
  if (scheme > 7) {
    da_computer* computer = GetComputer();
    if (computer && (computer->Options() & kOptCurrentLetterAnyScheme) == 0) {
      scheme = computer->LetterScheme();
    } else {
      scheme = 8;
    }
  }
  if (scheme >= 8) return pendingLetter_ ? pendingLetter_ : letters_[8];
  return letters_[scheme];
}

void BasePartitionHolder::AssignNextSchemeLetter(std::uint32_t scheme, std::uint8_t& counter, std::uint32_t flags) {
  const std::uint8_t limit = scheme == 0 ? 'X' : 'Z';
  std::uint8_t letter = kNoLetter;
  // Past the limit the counter stays put and the partition gets kNoLetter. In scheme 0 a counter
  // at 'X' gives 'X' and becomes 'Y', so the next partition gets none.
  if (counter <= limit) letter = counter++;
  SetSchemeLetter(scheme, letter, flags);
}

void BasePartitionHolder::ResetAttributes() {
  // Slot 8, the current letter, is left alone; ResetLocation clears it separately.
  for (int i = 0; i < 8; ++i) {
    letters_[i] = kNoLetter;
    letterFlags_[i] = 0;
  }
  numbering_ = {kNotNumbered, kNotNumbered, kNotNumbered};
}

void BasePartitionHolder::ResetLocation() {
  if (!locations_.empty()) {
    locations_[0] = {disk_ ? disk_->GetDiskNumber() : 0, 0, first_, count_};
  }
  ResetAttributes();
  letters_[8] = kNoLetter;
  letterFlags_[8] = 0;
  // Must follow ResetAttributes, which sets this numbering to kNotNumbered.
  numbering_[0] = 0;
}

void BasePartitionHolder::AttachVolume(bool create, vol_handler* handler, std::uint8_t letter) {
  if (!handler) {
    da_computer* computer = GetComputer();
    if (computer) handler = computer->CreateVolumeHandler();
  }
  // Without a handler nothing changes, not even the letter.
  if (!handler) return;
  SetVolHandler(handler);
  SetLetter(letter);
  if (!create) return;
  // A partition hidden by a cleared type gets no volume where the computer
  // keeps volumes of hidden partitions away.
  da_computer* computer = GetComputer();
  if (computer && (computer->Options() & kOptNoHiddenPartitionVolumes) != 0 && GetHiddenState() == 2) return;
  // A partition without a volume is still a partition: the next refresh makes one.
  Common::Error dropped = handler->VolCreate(this);
}

void BasePartitionHolder::FinishCreate(bool written, HolderInfoRecord& record, holder* table) {
  if (!disk_) return;
  bool failed = false;
  if (written) {
    // Marked before the rescan, since that is the pass that writes the changed table.
    if (table) table->SetModified(true);
    RescanHoldersWithFlags(GetComputer(), true, disk_, 1, &failed);
    disk_->SetInvalidatePending(true);
  } else {
    RescanHoldersWithFlags(GetComputer(), false, disk_, 1, nullptr);
  }
  SetNumber(record.number);
  vol_handler* volume = record.volume;
  // The reference now belongs to AttachVolume; left in the record, it would be released again by
  // the record's destructor.
  record.volume = nullptr;
  // The platform volume is created only for a partition really written, without failure, and not
  // when the record keeps an existing volume.
  AttachVolume(written && !record.keepVolume && !failed, volume, record.letter);
}

// Bit 0 writes the disk, and bit 0 or 1 also deletes the volume unless the record keeps it. With
// flags 9 (1 + 8) the table is written, empty EBRs stay in the chain and the volume is deleted;
// with flags 0 the volume is left.
void BasePartitionHolder::FinishDelete(std::uint32_t flags, HolderInfoRecord* out, holder* table) {
  const int collapse = (flags & kDeleteToPlaceAgain) != 0 ? 0 : 1;
  if (flags & 1) {
    if (table) table->SetModified(true);
    RescanHoldersWithFlags(GetComputer(), true, disk_, collapse, nullptr);
    if (disk_) disk_->SetInvalidatePending(true);
  } else {
    RescanHoldersWithFlags(GetComputer(), false, disk_, collapse, nullptr);
  }
  if ((flags & 3) != 0 && volume_ && !(out && out->keepVolume)) {
    // The partition is gone: its volume goes with whatever lock it could take.
    Common::Error dropped = volume_->SmartLock(2, id_, false);
    dropped = volume_->VolDelete();
  }
  if (out) {
    out->id = id_;
    out->number = number_;
    out->volume = volume_;
    volume_ = nullptr;  // handed over with its reference
  }
  // The caller must not use the holder afterwards. The destructor unlinks it and releases the
  // volume if no record took it.
  delete this;
}

void holder::ShareVolumeOf(const holder& source) {
  if (!source.volume_ || source.disk_ != disk_) return;
  source.volume_->AddRef();
  SetVolHandler(source.volume_);
}

// The copy has no volume, state flags, pending letter or user data.
holder* BasePartitionHolder::Clone() {
  auto* copy = new BasePartitionHolder(id_);
  copy->disk_ = disk_;
  copy->first_ = first_;
  copy->count_ = count_;
  copy->ResetLocation();
  copy->locations_ = locations_;
  copy->letters_ = letters_;
  copy->letterFlags_ = letterFlags_;
  copy->numbering_ = numbering_;
  copy->number_ = number_;
  return copy;
}

void BasePartitionHolder::TakeCopyState(const holder& source, stddisk* target) {
  state_ = source.StateFlags();
  if (source.Disk() == target) {
    ShareVolumeOf(source);
    SetNumber(source.GetNumber());
  }
  SetLetter(source.GetLetter());
}

HolderInfoRecord::~HolderInfoRecord() {
  if (volume) volume->ReleaseRef();
}

holder* CopyFreeSpaceHolder(holder* h) {
  // Plain free space has no Clone of its own and gets null here, so it falls through to a new
  // holder without a parent.
  if (holder* copy = h->Clone()) return copy;
  return new holder(h->Disk(), h->FirstSector(), h->SectorCount());
}

// `other` must be a different list, since this one is emptied first. Tables and partitions are
// deleted here too, unlike in Clear, and a holder that is not free space and whose Clone gives
// null is left out.
void HolderList::AssignFrom(const HolderList& other) {
  while (holder* h = last) {
    Remove(h);
    delete h;
  }
  for (holder* h = other.first; h; h = h->next_) {
    holder* copy = h->IsFreeSpace() ? CopyFreeSpaceHolder(h) : h->Clone();
    if (copy) Append(copy);
  }
}

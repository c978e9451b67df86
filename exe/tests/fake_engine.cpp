/*
 * Stands in for the engine with plain vectors, so that a test can choose what each step answers
 * and afterwards read what was asked of it. A disk index and an entry index form the current
 * selection: property writes move it, while property reads and holder creation answer from it.
 * Holders carry a partition id from the selection to the operation, which records the ids in call
 * order. Reads with nothing selected answer 0, but some writes throw without a current disk.
 */
#include "exe/tests/fake_engine.h"

#include <csignal>

namespace OmbrikSize::testing {

namespace {

struct FakeHolder {
  std::uint64_t partitionId;
};

constexpr Common::MessageId kFakeEngineError = 0x2160001;

void MaybeThrow(const std::string& throwIn, const char* step) {
  if (throwIn == step) throw Common::Error(CORVANE_HERE, kFakeEngineError, u"Engine failure.");
}

// A null holder becomes 0, so the operation's lists still gain one element for a failed call.
std::uint64_t IdOf(Holder* holder) { return holder ? reinterpret_cast<FakeHolder*>(holder)->partitionId : 0; }

}  // namespace

bool FakeOperation::LoadDisks() {
  MaybeThrow(throwIn, "load");
  return loadResult;
}
bool FakeOperation::SetTarget(Holder* holder) {
  targets.push_back(IdOf(holder));
  return holder != nullptr;
}
bool FakeOperation::AddSource(Holder* holder) {
  sources.push_back(IdOf(holder));
  return holder != nullptr;
}
bool FakeOperation::SetSize(std::uint64_t bytes) {
  sizes.push_back(bytes);
  return true;
}
bool FakeOperation::Prepare(int) {
  MaybeThrow(throwIn, "prepare");
  // Set before the result is returned, so it says that the step was reached without a throw, even
  // when prepareResult is false.
  prepared = true;
  return prepareResult;
}
int FakeOperation::Run(int) {
  MaybeThrow(throwIn, "run");
  // std::raise returns only after a handler has run, so its effects are in place before ran is set
  // and the result returned.
  for (int signal : raiseInRun) std::raise(signal);
  ran = true;
  return runResult;
}
void FakeOperation::Finish() { finished = true; }

const FakeDisk* FakeEngine::Disk() const {
  // Both -1 and disks.size() are valid resting places of the index, before the first and past the
  // last disk; either gives null.
  return disk_ >= 0 && disk_ < static_cast<int>(disks.size()) ? &disks[static_cast<std::size_t>(disk_)] : nullptr;
}

const FakeEntry* FakeEngine::Entry() const {
  const FakeDisk* d = Disk();
  return d && entry_ >= 0 && entry_ < static_cast<int>(d->entries.size()) ? &d->entries[static_cast<std::size_t>(entry_)]
                                                                           : nullptr;
}

std::uint64_t FakeEngine::DaGetProperty(std::uint32_t number) {
  const FakeDisk* d = Disk();
  const FakeEntry* e = Entry();
  switch (number) {
    case Prop::kDiskNumber: return d ? d->number : 0;
    case Prop::kBusType:
      if (d) busQueried.push_back(d->number);
      return d ? d->bus : 0;
    // Counted from 1, so that 0 can mean no entry: index 0 answers 1.
    case Prop::kEntry: return e ? static_cast<std::uint64_t>(entry_) + 1 : 0;
    case Prop::kIsPartition: return e && e->partition;
    case Prop::kLabel:
      // The pointer borrows the string's buffer, so it holds only while the disks and their labels
      // stay unchanged. An empty label still gives a non-zero pointer; only an absent one gives 0.
      return e && e->label ? reinterpret_cast<std::uintptr_t>(e->label->c_str()) : 0;
    case Prop::kPartitionId: return e && e->partition ? e->id : 0;
    case Prop::kSectorSize: return d ? d->sectorSize : 0;
    case Prop::kLengthSectors: return e ? e->sectors : 0;
    case Prop::kFsSectors: return e ? e->fsSectors : 0;
    case Prop::kDiskName:
      return d && !d->path.empty() ? reinterpret_cast<std::uintptr_t>(d->path.c_str()) : 0;
    case Prop::kDiskModel:
      return d && !d->model.empty() ? reinterpret_cast<std::uintptr_t>(d->model.c_str()) : 0;
    default: throw std::logic_error("property not modelled: " + std::to_string(number));
  }
}

std::uint64_t FakeEngine::DaSetProperty(std::uint32_t number, std::uint64_t value) {
  bool selection = number == Prop::kDiskNumber || number == Prop::kNextDisk || number == Prop::kEntry ||
                   number == Prop::kNextEntry;
  if (selection && !journalOff) ++journalledSelections;
  switch (number) {
    case Prop::kPushSetting:
      // Saves the journal switch without changing it. With false saved, then kJournalOff set to 1,
      // the pop brings back false and selections count again.
      settingStack.push_back(journalOff);
      return 0;
    case Prop::kPopSetting:
      if (settingStack.empty()) throw Common::Error(CORVANE_HERE, kFakeEngineError, u"Setting stack is empty.");
      journalOff = settingStack.back();
      settingStack.pop_back();
      return 0;
    case Prop::kJournalOff: journalOff = value != 0; return 0;
    case Prop::kDiskNumber:
      // A number that matches no disk, or 0, leaves nothing selected instead of keeping the former
      // disk.
      disk_ = -1;
      for (std::size_t i = 0; i < disks.size(); ++i)
        if (value != 0 && disks[i].number == value) disk_ = static_cast<int>(i);
      entry_ = -1;
      return 0;
    case Prop::kNextDisk:
      // Stops one past the end: with two disks the index goes -1, 0, 1, 2 and then stays at 2.
      disk_ = disk_ + 1 < static_cast<int>(disks.size()) ? disk_ + 1 : static_cast<int>(disks.size());
      entry_ = -1;
      return 0;
    // Any value written rewinds to before the first entry; the next kNextEntry selects index 0.
    case Prop::kEntry: entry_ = -1; return 0;
    case Prop::kNextEntry:
      if (!Disk()) throw Common::Error(CORVANE_HERE, kFakeEngineError, u"No current disk.");
      if (entry_ < static_cast<int>(Disk()->entries.size())) ++entry_;
      return 0;
    // Searches every disk and sets both indexes together. An unknown id leaves the selection as it
    // was, and free space is never matched.
    case Prop::kPartitionId:
      for (std::size_t i = 0; i < disks.size(); ++i)
        for (std::size_t k = 0; k < disks[i].entries.size(); ++k)
          if (disks[i].entries[k].partition && disks[i].entries[k].id == value) {
            disk_ = static_cast<int>(i);
            entry_ = static_cast<int>(k);
          }
      return 0;
    case Prop::kLockVolumes:
      if (!Disk()) throw Common::Error(CORVANE_HERE, kFakeEngineError, u"No current disk.");
      locked = value == 1 && lockResult;
      return locked ? 1 : 0;
    default: throw std::logic_error("property not modelled: " + std::to_string(number));
  }
}

SizeOperation* FakeEngine::CreateIncreaseOperation() { return createFails ? nullptr : &operation; }

Holder* FakeEngine::CreateHolderForSelection() {
  const FakeEntry* e = Entry();
  if (!e) return nullptr;
  ++liveHolders;
  // The id is copied now, so moving the selection later does not alter the holder. Release must
  // get it back to free it and to bring liveHolders down.
  return reinterpret_cast<Holder*>(new FakeHolder{e->id});
}

void FakeEngine::Release(SizeOperation* op) {
  // Only counts: the operation is a member of the engine, so it must not be deleted. refs starts
  // at 1, and one release brings it to 0.
  if (op) --static_cast<FakeOperation*>(op)->refs;
}

void FakeEngine::Release(Holder* holder) {
  if (!holder) return;
  --liveHolders;
  delete reinterpret_cast<FakeHolder*>(holder);
}

}  // namespace OmbrikSize::testing

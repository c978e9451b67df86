#include "processor/boot_restore.h"

#include <atomic>
#include <map>
#include <set>

#include "processor/facade_link.h"
#include "processor/ref/ref.h"
#include "properties/property_ids.h"

namespace Processor {

namespace {

std::atomic<BootRestorerFactory> gFactory{nullptr};

std::uint64_t Get(std::uint32_t property) { return Facade().get(property); }
// Set calls answer a journal entry id or a command's result; the step reads
// what it needs back through Get.
void Set(std::uint32_t property, std::uint64_t value) { (void)Facade().set(property, value); }
void MoveCursor(bool forward) { Facade().moveCursor(forward, true, 0); }

// Codes of the queued operations the walk reads.
bool IsDiskCopy(std::uint64_t code) {
  switch (code) {
    case DaProp::kCopyDisk:
    case DaProp::kCopyDiskDangerous:
    case DaProp::kCopyDiskLite:
    case DaProp::kCopyDiskNewSign:
    case DaProp::kCopyMbr:
    case DaProp::kCopyMbrDangerous:
    case DaProp::kCopyMbrLite:
    case DaProp::kCopyMbrNewSign:
      return true;
    default:
      return false;
  }
}

// What the walk over the queue collects. Id 0 names no object and is never
// collected: selecting it would leave the previous selection in place and
// pull an unrelated disk into the lists.
struct QueueWalk {
  std::set<std::uint64_t> sourcePartitions, targetPartitions, sourceDisks, targetDisks;
  // Only one replacement is pending at a time: a delete whose parameter names
  // the object that will take the deleted partition's place.
  struct {
    std::uint64_t key = 0;
    std::uint64_t replaced = 0;
  } pending;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> replaced;

  static void Add(std::set<std::uint64_t>& set, std::uint64_t id) {
    if (id != 0) set.insert(id);
  }
  std::uint64_t PartOf(std::uint64_t part, std::uint32_t property) {
    Set(DaProp::kOpPart, part);
    return Get(property);
  }
  // The pending replacement is completed by the object that takes its key's place.
  void Complete(std::uint64_t key, std::uint64_t newId) {
    if (pending.key == 0 || pending.key != key) return;
    replaced.emplace_back(newId, pending.replaced);
    pending = {};
  }

  void Visit(std::uint64_t code) {
    constexpr std::uint64_t kFirst = 0, kSecond = 1;
    if (code == DaProp::kContext) {
      const std::uint64_t id = PartOf(kFirst, DaProp::kId);
      Add(sourcePartitions, id);
      Add(targetPartitions, id);
    } else if (code == DaProp::kCopy || code == DaProp::kCopyEx) {
      const std::uint64_t source = PartOf(kFirst, DaProp::kId);
      Add(sourcePartitions, source);
      const std::uint64_t destination = PartOf(kSecond, DaProp::kId);
      Add(targetPartitions, destination);
      Complete(source, destination);
    } else if (code == DaProp::kCreate) {
      const std::uint64_t created = PartOf(kSecond, DaProp::kId);
      Add(targetPartitions, created);
      const std::uint64_t p = Get(DaProp::kParameter);
      if (p != 0) {
        Add(sourcePartitions, p);
        Complete(p, created);
      }
    } else if (code == DaProp::kDelete) {
      const std::uint64_t p = Get(DaProp::kParameter);
      const std::uint64_t deleted = PartOf(kFirst, DaProp::kId);
      if (deleted != 0) {
        Add(sourcePartitions, deleted);
        // The delete writes its disk as well: the partitions behind it may
        // be renumbered, so the computer's stores, registries and recovery
        // configuration are repaired like those of any changed disk. The
        // disk is the operation's own: the layout the walk sees has the
        // partition gone already, so its id selects nothing there.
        const std::uint64_t disk = PartOf(kFirst, DaProp::kDisk);
        Add(sourceDisks, disk);
        Add(targetDisks, disk);
        if (p != 0) pending = {p, deleted};
      }
    } else if (IsDiskCopy(code)) {
      Add(sourceDisks, PartOf(kFirst, DaProp::kDisk));
      Add(targetDisks, PartOf(kSecond, DaProp::kDisk));
    } else if (code == DaProp::kFormat) {
      Add(targetPartitions, PartOf(kSecond, DaProp::kId));
      const std::uint64_t p = Get(DaProp::kParameter);
      Add(sourcePartitions, p);
    }
  }

  void Run() {
    Set(DaProp::kOpMode, 1);
    Set(DaProp::kOpNext, 0);
    while (Get(DaProp::kOpNext) != 0) {
      Visit(Get(DaProp::kOpCode));
      Set(DaProp::kOpNext, 1);
    }
    Set(DaProp::kOpMode, 0);
  }
};

// A partition that the layout no longer holds (one the queue deletes) is not
// selected, and the disk selected before it is not taken for its disk.
std::set<std::uint64_t> DisksOf(const std::set<std::uint64_t>& partitions) {
  std::set<std::uint64_t> disks;
  for (std::uint64_t id : partitions) {
    Set(DaProp::kId, id);
    if (Facade().lastError().HasError()) continue;
    QueueWalk::Add(disks, Get(DaProp::kCurDisk));
  }
  return disks;
}

std::vector<std::uint64_t> ComputersOf(const std::set<std::uint64_t>& disks) {
  std::set<std::uint64_t> computers;
  for (std::uint64_t disk : disks) {
    Set(DaProp::kCurDisk, disk);
    QueueWalk::Add(computers, Get(DaProp::kComputer));
  }
  return {computers.begin(), computers.end()};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ArchivePitsOf(const std::set<std::uint64_t>& disks) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> pits;
  for (std::uint64_t disk : disks) {
    Set(DaProp::kCurDisk, disk);
    if (Get(DaProp::kComputerArchive) != 0) pits.emplace(Get(DaProp::kComputer), Get(DaProp::kDiskArchivePit));
  }
  return {pits.begin(), pits.end()};
}

// The selection the step changes, saved on the façade's stack and given back
// in reverse: computer, then disk, then the holder found by its first sector
// on that disk, so that the partition is looked for on the disk it was on.
// The first sector can be saved only while a holder is selected; without one
// it is neither saved nor given back, so that every pop meets its own push.
constexpr std::uint32_t kSavedAfterBegin[] = {DaProp::kCurDisk, DaProp::kComputer, DaProp::kSortNumbers,
                                              DaProp::kSortLetters};
constexpr std::uint32_t kRestoredBeforeHolder[] = {DaProp::kSortLetters, DaProp::kSortNumbers, DaProp::kComputer,
                                                   DaProp::kCurDisk};

}  // namespace

void InstallBootRestorerFactory(BootRestorerFactory factory) { gFactory.store(factory); }

}  // namespace Processor

da_api_boot_restore_impl::da_api_boot_restore_impl() {
  if (const Processor::BootRestorerFactory factory = Processor::gFactory.load()) restorer_ = factory();
}

da_api_boot_restore_impl::~da_api_boot_restore_impl() = default;

void da_api_boot_restore_impl::PrepareRestore() {
  using namespace Processor;
  // Save the selection; "tmp" is raised after its own value is saved, so
  // that the selection changes below are not journalled.
  Set(DaProp::kPush, DaProp::kTmp);
  Set(DaProp::kTmp, 1);
  const bool holderSaved = Get(DaProp::kHolder) != 0;
  if (holderSaved) Set(DaProp::kPush, DaProp::kBegin);
  for (std::uint32_t property : kSavedAfterBegin) Set(DaProp::kPush, property);

  QueueWalk walk;
  walk.Run();

  std::set<std::uint64_t> sourceDisks = walk.sourceDisks;
  const std::set<std::uint64_t> fromPartitions = DisksOf(walk.sourcePartitions);
  sourceDisks.insert(fromPartitions.begin(), fromPartitions.end());
  lists_.sourceComputers = ComputersOf(sourceDisks);
  lists_.archivePits = ArchivePitsOf(sourceDisks);
  std::set<std::uint64_t> targetDisks = walk.targetDisks;
  const std::set<std::uint64_t> toPartitions = DisksOf(walk.targetPartitions);
  targetDisks.insert(toPartitions.begin(), toPartitions.end());
  lists_.targetComputers = ComputersOf(targetDisks);
  lists_.replacedPartitions = walk.replaced;

  // The restorer reads the disks as they are before the queued operations.
  Set(DaProp::kDiscardRedo, 0);
  MoveCursor(false);
  Set(DaProp::kTmp, 1);
  // The cursor goes back to the end and the selection comes back also when
  // the restorer throws.
  struct Back {
    bool holderSaved;
    ~Back() {
      Processor::MoveCursor(true);
      Set(DaProp::kTmp, 1);
      for (std::uint32_t property : kRestoredBeforeHolder) Set(DaProp::kPop, property);
      if (holderSaved) Set(DaProp::kPop, DaProp::kFindInterior);
      Set(DaProp::kPop, DaProp::kTmp);
    }
  } back{holderSaved};
  if (restorer_) restorer_->PrepareRestore(lists_);
}

void da_api_boot_restore_impl::RestoreBootability() {
  if (restorer_) restorer_->RestoreBootability(lists_);
}

void da_api_boot_restore_impl::Finish() {
  if (restorer_) restorer_->Finish(lists_);
}

Common::Error DaCommitWithBootRestore() {
  const Processor::FacadeCalls& facade = Processor::Facade();
  if (!facade.commit) Processor::RaiseNullReferenceException();
  da_api_boot_restore_impl step;
  facade.commit(&step);
  return facade.lastError();
}

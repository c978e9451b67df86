/*
 * Walks the disk model depth first, from computers through disks to partitions, and hands each
 * partition to a visitor. The three entry points put Reset before the walk and Finish after it,
 * and pass one stop value down by reference, so that an answer of 1 from Visit ends the outer
 * loops too. A missing object ends the walk with an error instead of being skipped. The searches
 * filter in Visit, clear result_ when a partition passes and then call OnFound; the EFI search
 * also holds weaker matches back until Finish.
 */
#include "core/products/zarn/zarn_da/partition_visitor.h"

#include "messages/core_products_zarn.h"

namespace zarn {

// The GUID's text read the usual way: the first three fields little-endian.
const Guid kBiosBootPartitionType = {0x48, 0x61, 0x68, 0x21, 0x49, 0x64, 0x6F, 0x6E,
                                     0x74, 0x4E, 0x65, 0x65, 0x64, 0x45, 0x46, 0x49};

namespace {

// The stop value is looked at before each computer, disk and partition, so a
// visitor that answered 1 sees nothing more anywhere in the walk.
Common::Error WalkDisk(const std::shared_ptr<disk_info>& disk, PartitionVisitor& visitor, std::uint32_t& stop) {
  if (!disk) return WalkError(CORVANE_HERE);
  std::shared_ptr<partition_iterator> it = disk->GetPartitions();
  if (!it) return WalkError(CORVANE_HERE);
  for (; it->IsValid(); it->Next()) {
    if (stop == kVisitStop) return {};
    std::shared_ptr<partition_info> partition = it->Get();
    // The searches' Visit methods use the partition without a test, so an empty one has to be
    // turned away here.
    if (!partition) return WalkError(CORVANE_HERE);
    // Each answer replaces the one before: a 2 followed by a 0 goes on, while a 1 is still in stop
    // when the callers' loops test it.
    stop = visitor.Visit(partition);
  }
  return {};
}

Common::Error WalkComputer(const ComputerRef& computer, PartitionVisitor& visitor, std::uint32_t& stop) {
  if (!computer.computer) return WalkError(CORVANE_HERE);
  std::shared_ptr<disk_iterator> disks = computer.GetDisks();
  if (!disks) return WalkError(CORVANE_HERE);
  for (; disks->IsValid() && stop != kVisitStop; disks->Next()) {
    if (Common::Error error = WalkDisk(disks->Get(), visitor, stop); error.HasError()) return error;
  }
  return {};
}

}  // namespace

Common::Error Iterate(const std::shared_ptr<computers_workspace>& workspace, PartitionVisitor& visitor,
                      const std::shared_ptr<pit_identifier>& filter) {
  if (!workspace) return WalkError(CORVANE_HERE);
  std::shared_ptr<computer_iterator> computers = workspace->GetComputers();
  if (!computers) return WalkError(CORVANE_HERE);
  visitor.Reset();
  std::uint32_t stop = 0;
  Common::Error result;
  for (; computers->IsValid() && stop != kVisitStop; computers->Next()) {
    std::shared_ptr<computer_info> computer = computers->Get();
    // An empty computer is let through here without a filter; WalkComputer turns it into the
    // error.
    const ComputerRef ref{computer, computer && computer->IsArchive() ? filter : nullptr};
    if (Common::Error error = WalkComputer(ref, visitor, stop); error.HasError()) {
      result = error;
      // Leaves the loop instead of returning, so that Finish also runs after a failed walk; the
      // EFI search then still offers the candidates gathered before the failure.
      break;
    }
  }
  visitor.Finish();
  return result;
}

Common::Error IterateComputer(const std::shared_ptr<computer_info>& computer, PartitionVisitor& visitor) {
  visitor.Reset();
  std::uint32_t stop = 0;
  Common::Error result = WalkComputer(ComputerRef{computer, nullptr}, visitor, stop);
  visitor.Finish();
  return result;
}

Common::Error IterateDisk(const std::shared_ptr<disk_info>& disk, PartitionVisitor& visitor) {
  visitor.Reset();
  std::uint32_t stop = 0;
  Common::Error result = WalkDisk(disk, visitor, stop);
  visitor.Finish();
  return result;
}

// ---------------------------------------------------------------- searches

FindActiveFatOrNtfsPartition::FindActiveFatOrNtfsPartition(bool requireFirstBiosDisk)
    : PartitionVisitor(NotFoundError(CORVANE_HERE)), requireFirstBiosDisk_(requireFirstBiosDisk) {}

std::uint32_t FindActiveFatOrNtfsPartition::Visit(const std::shared_ptr<partition_info>& partition) {
  if (!partition->IsActive()) return 0;
  const std::uint32_t kind = partition->GetKind();
  if (kind != kKindFat16 && kind != kKindFat32 && kind != kKindNtfs) return 0;
  std::shared_ptr<disk_info> disk = partition->GetDisk();
  if (!disk || disk->GetPartitionStyle() != kStyleMbr) return 0;
  if (requireFirstBiosDisk_ && disk->GetBiosNumber() != 0x80) return 0;
  // The not-found error is cleared before OnFound runs, so an error that a derived class puts into
  // result_ there is kept.
  result_ = {};
  return OnFound(partition);
}

FindBiosBootPartitionFunctor::FindBiosBootPartitionFunctor()
    : PartitionVisitor(Common::Error(CORVANE_HERE, Msg::Id::ZarnBiosBootPartitionNotFound, Msg::ZarnBiosBootPartitionNotFound)) {}

std::uint32_t FindBiosBootPartitionFunctor::Visit(const std::shared_ptr<partition_info>& partition) {
  if (partition->GetTypeGuid() != kBiosBootPartitionType) return 0;
  result_ = {};
  return OnFound(partition);
}

FindEfiSystemPartitionFunctor::FindEfiSystemPartitionFunctor()
    : PartitionVisitor(Common::Error(CORVANE_HERE, Msg::Id::ZarnEspNotFound, Msg::ZarnEspNotFound)) {}

std::uint32_t FindEfiSystemPartitionFunctor::Visit(const std::shared_ptr<partition_info>& partition) {
  const std::uint8_t type = partition->GetTypeByte();
  if (type == 0xBC) return 0;
  const std::uint32_t kind = partition->GetKind();
  if (!partition->IsPrimary() || (kind != kKindFat16 && kind != kKindFat32) ||
      IsZeroGuid(partition->GetPartitionGuid()))
    return 0;
  if (type == 0xEF) {
    result_ = {};
    found_ = OnFound(partition);
    return found_;
  }
  // A FAT32 partition of type 0x0C met before one of type 0xEF waits here while the other is
  // offered, and gets its turn in Finish only if OnFound did not answer 1.
  candidates_.push_back(partition);
  return 0;
}

// Lets one visitor serve several walks: a 1 left in found_ would make the next Finish skip its
// candidates, and old candidates would be offered again.
void FindEfiSystemPartitionFunctor::Reset() {
  found_ = 0;
  candidates_.clear();
}

void FindEfiSystemPartitionFunctor::Finish() {
  if (candidates_.empty() || found_ == kVisitStop) return;
  for (const std::shared_ptr<partition_info>& candidate : candidates_) {
    result_ = {};
    if (OnFound(candidate) == kVisitStop) break;
  }
}

}  // namespace zarn

/*
 * Gives the processor a boot restorer whose three calls, prepare, restore and finish, write down
 * their arguments and change no disk. InstallIntoProcessor registers a factory and a partition
 * finder; the factory makes a ProcessorLink, which turns the step's plain ids into identifier
 * objects and passes them to a boot_restore. The implementation here turns those objects back into
 * ids and appends them to one process-wide list, which outlives the restorers and grows until it
 * is cleared.
 */
#include "core/products/zarn/boot_restore.h"

#include <mutex>

#include "processor/boot_restore.h"

namespace zarn {

namespace {

std::mutex gRecordLock;
// Entries stand in the order in which their calls took gRecordLock, so calls of restorers on
// different threads can interleave.
std::vector<RestoreCall> gCalls;

// A null entry becomes 0 instead of being skipped, so positions still match the input: computers
// 7, null, 9 give 7, 0, 9.
std::vector<std::uint64_t> Ids(const ComputerList& computers) {
  std::vector<std::uint64_t> out;
  for (const auto& c : computers) out.push_back(c ? c->ComputerId() : 0);
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Ids(const PitList& pits) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& p : pits) out.emplace_back(p ? p->ComputerId() : 0, p ? p->Pit() : 0);
  return out;
}

// Each side is checked for null on its own: a new partition 12 that replaces nothing is recorded
// as (12, 0).
std::vector<std::pair<std::uint64_t, std::uint64_t>> Ids(const ReplacedPartitions& pairs) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [made, replaced] : pairs)
    out.emplace_back(made ? made->PartitionId() : 0, replaced ? replaced->PartitionId() : 0);
  return out;
}

// Takes the call by value and moves it in, so the callers' id lists are built before the lock is
// taken and only the append runs under it.
void Record(RestoreCall call) {
  std::lock_guard<std::mutex> hold(gRecordLock);
  gCalls.push_back(std::move(call));
}

// The processor's view of the boot restorer: one restorer per step, made
// with the step; identifiers made from the step's ids and a fresh workspace
// for each of the three calls, so that each sees the live model of its moment.
class ProcessorLink : public Processor::BootRestorer {
 public:
  ProcessorLink() : restorer_(CreateBootRestore()) {}

  void PrepareRestore(const Processor::BootRestoreLists& lists) override {
    ComputerList sources = Computers(lists.sourceComputers);
    PitList pits;
    for (const auto& [computer, pit] : lists.archivePits)
      pits.push_back(da1_object_creator::CreatePitIdentifier(computer, pit));
    // The restorer's result is not the step's concern: boot repair never
    // turns a commit into a failure.
    (void)restorer_->PrepareRestore(CreateDa1ComputersWorkspace(), sources, pits, Computers(lists.targetComputers));
  }
  void RestoreBootability(const Processor::BootRestoreLists& lists) override {
    (void)restorer_->RestoreBootability(CreateDa1ComputersWorkspace(), Computers(lists.targetComputers),
                                        Replaced(lists));
  }
  void Finish(const Processor::BootRestoreLists& lists) override {
    (void)restorer_->Finish(CreateDa1ComputersWorkspace(), Computers(lists.targetComputers), Replaced(lists));
  }

 private:
  static ComputerList Computers(const std::vector<std::uint64_t>& ids) {
    ComputerList out;
    for (std::uint64_t id : ids) out.push_back(da1_object_creator::CreateComputerIdentifier(id));
    return out;
  }
  // The order within a pair matters, as both sides have the same type: the new partition comes
  // first, the one it replaces second.
  static ReplacedPartitions Replaced(const Processor::BootRestoreLists& lists) {
    ReplacedPartitions out;
    for (const auto& [made, replaced] : lists.replacedPartitions)
      out.emplace_back(da1_object_creator::CreatePartitionIdentifier(made),
                       da1_object_creator::CreatePartitionIdentifier(replaced));
    return out;
  }

  // Held for the link's whole life, so all three calls of a step reach the same restorer.
  std::shared_ptr<boot_restore> restorer_;
};

std::shared_ptr<Processor::OsPartition> FindOsPartition(std::uint64_t facadeId) {
  return CreateDa1ComputersWorkspace()->FindPartition(facadeId);
}

}  // namespace

Common::Error boot_restore_impl::PrepareRestore(const std::shared_ptr<computers_workspace>& workspace,
                                                const ComputerList& sourceComputers, const PitList& archivePits,
                                                const ComputerList& targetComputers) {
  Record({RestoreCall::kPrepare, Ids(sourceComputers), Ids(archivePits), Ids(targetComputers), {}, workspace != nullptr});
  return Common::Error();
}

Common::Error boot_restore_impl::RestoreBootability(const std::shared_ptr<computers_workspace>& workspace,
                                                    const ComputerList& targetComputers,
                                                    const ReplacedPartitions& replacedPartitions) {
  // The fields are filled by position: the two empty braces stand for source computers and archive
  // pits, which only the prepare call receives.
  Record({RestoreCall::kRestore, {}, {}, Ids(targetComputers), Ids(replacedPartitions), workspace != nullptr});
  return Common::Error();
}

Common::Error boot_restore_impl::Finish(const std::shared_ptr<computers_workspace>& workspace,
                                        const ComputerList& targetComputers,
                                        const ReplacedPartitions& replacedPartitions) {
  Record({RestoreCall::kFinish, {}, {}, Ids(targetComputers), Ids(replacedPartitions), workspace != nullptr});
  return Common::Error();
}

std::shared_ptr<boot_restore> CreateBootRestore() { return std::make_shared<boot_restore_impl>(); }

const std::vector<RestoreCall>& RecordedRestoreCalls() { return gCalls; }

void ClearRecordedRestoreCalls() {
  std::lock_guard<std::mutex> hold(gRecordLock);
  gCalls.clear();
}

void InstallIntoProcessor() {
  // Runs at each request of the processor, so no two steps share a link; the caller owns the
  // result.
  Processor::InstallBootRestorerFactory([] { return std::unique_ptr<Processor::BootRestorer>(new ProcessorLink); });
  Processor::InstallOsPartitionFinder(FindOsPartition);
}

}  // namespace zarn

/*
 * Gives the operations processor a boot restorer and a partition lookup for the BitLocker probe,
 * both through installed callbacks. A restorer turns the processor's plain ids into the model's
 * identifier objects and passes them to one driver kept across its three calls. The lookup copies
 * a partition's kind and extents into probe objects; their disk reads go back to the live model
 * later, each between saving and restoring the façade's selection.
 */
#include "core/products/zarn/processor_link.h"

#include <span>

#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "processor/bitlocker.h"
#include "processor/boot_restore.h"

namespace zarn {

namespace {

// The processor's view of the boot restorer: one driver per step, made with
// the step; identifiers made from the step's ids, and a fresh live workspace
// for each of the three calls, so that each sees the live model of its moment.
class ProcessorLink : public Processor::BootRestorer {
 public:
  ProcessorLink() : restorer_(CreateBootRestore()) {}

  void PrepareRestore(const Processor::BootRestoreLists& lists) override {
    PitList pits;
    for (const auto& [computer, pit] : lists.archivePits)
      pits.push_back(da1_object_creator::Instance().CreatePitIdentifier(computer, pit));
    restorer_->PrepareRestore(CreateDa1ComputersWorkspace(), Computers(lists.sourceComputers), pits,
                              Computers(lists.targetComputers));
  }
  void RestoreBootability(const Processor::BootRestoreLists& lists) override {
    // Source computers and archive pits go to the preparation alone; this call and Finish get the
    // targets and the pairs of made and replaced partitions, in that order.
    restorer_->RestoreBootability(CreateDa1ComputersWorkspace(), Computers(lists.targetComputers), Replaced(lists));
  }
  void Finish(const Processor::BootRestoreLists& lists) override {
    restorer_->Finish(CreateDa1ComputersWorkspace(), Computers(lists.targetComputers), Replaced(lists));
  }

 private:
  static ComputerList Computers(const std::vector<std::uint64_t>& ids) {
    ComputerList out;
    for (std::uint64_t id : ids) out.push_back(da1_object_creator::Instance().CreateComputerIdentifier(id));
    return out;
  }
  static RestoredPartitions Replaced(const Processor::BootRestoreLists& lists) {
    RestoredPartitions out;
    for (const auto& [made, replaced] : lists.replacedPartitions)
      out.emplace_back(da1_object_creator::Instance().CreatePartitionIdentifier(made),
                       da1_object_creator::Instance().CreatePartitionIdentifier(replaced));
    return out;
  }

  std::shared_ptr<boot_restore> restorer_;
};

// The BitLocker probe's views over the live model. Each read keeps the
// façade's selection as the probe found it.
class ProbeDisk : public Processor::OsDisk {
 public:
  explicit ProbeDisk(std::shared_ptr<disk_info> disk) : disk_(std::move(disk)) {}
  std::uint32_t GetSectorSize() override {
    Keep keep;
    return disk_->GetSectorSize();
  }
  Common::Error Read(std::uint64_t first, std::span<std::uint8_t> buffer) override {
    Keep keep;
    const std::uint32_t sectorSize = disk_->GetSectorSize();
    // Guards the division below: with a zero sector size nothing is read and the buffer stays as
    // it was.
    if (sectorSize == 0) return {};
    return disk_->IoOp(kModelRead, first, buffer.data(), buffer.size() / sectorSize);
  }

 private:
  // Saves on construction and restores on destruction through the same workspace object, so the
  // selection also comes back on an early return, and a read is finished before it does.
  struct Keep {
    Keep() : workspace(CreateDa1ComputersWorkspace()) { workspace->SaveSelection(); }
    ~Keep() { workspace->RestoreSelection(); }
    std::shared_ptr<computers_workspace> workspace;
  };
  std::shared_ptr<disk_info> disk_;
};

class ProbeExtent : public Processor::OsVolumeExtent {
 public:
  ProbeExtent(std::shared_ptr<disk_info> disk, std::uint64_t start) : disk_(std::move(disk)), start_(start) {}
  // Hands out a wrapper over the shared disk, so that reads made through it keep the selection;
  // giving out disk_ itself would bypass that.
  std::shared_ptr<Processor::OsDisk> GetDisk() override { return std::make_shared<ProbeDisk>(disk_); }
  std::uint64_t GetStart() override { return start_; }

 private:
  std::shared_ptr<disk_info> disk_;
  std::uint64_t start_;
};

// Holds what FindOsPartition copied, so asking for the kind or the extents later does not touch
// the façade, and a later change of the partition does not show here.
class ProbePartition : public Processor::OsPartition {
 public:
  ProbePartition(std::int32_t kind, std::vector<std::shared_ptr<Processor::OsVolumeExtent>> extents)
      : kind_(kind), extents_(std::move(extents)) {}
  std::int32_t GetKind() override { return kind_; }
  std::vector<std::shared_ptr<Processor::OsVolumeExtent>> GetVolumeLocations() override { return extents_; }

 private:
  std::int32_t kind_;
  std::vector<std::shared_ptr<Processor::OsVolumeExtent>> extents_;
};

// The partition's kind and extents as the live model shows them now; the
// façade's selection is given back.
std::shared_ptr<Processor::OsPartition> FindOsPartition(std::uint64_t facadeId) {
  if (facadeId == 0) return nullptr;
  std::shared_ptr<computers_workspace> workspace = CreateDa1ComputersWorkspace();
  workspace->SaveSelection();
  std::shared_ptr<Processor::OsPartition> found;
  std::shared_ptr<partition_info> partition = da1_object_creator::Instance().CreatePartitionInfo(facadeId);
  // Having an object is not enough: the live type must also say that the partition is present. A
  // null pointer or another type ends as not found too.
  if (auto* live = dynamic_cast<da1_partition_info*>(partition.get()); live && live->IsPresent()) {
    std::vector<std::shared_ptr<Processor::OsVolumeExtent>> extents;
    for (const std::shared_ptr<volume_location>& location : partition->GetLocations()) {
      std::shared_ptr<disk_info> disk = location ? location->GetDisk() : nullptr;
      // Locations without a disk are dropped, so the list may be shorter than the model's, or
      // empty, while the partition still counts as found.
      if (disk) extents.push_back(std::make_shared<ProbeExtent>(std::move(disk), location->GetStart()));
    }
    found = std::make_shared<ProbePartition>(static_cast<std::int32_t>(partition->GetKind()), std::move(extents));
  }
  // Reached whether or not the partition was found; an early return added between the save and
  // this line would leave the façade's selection moved.
  workspace->RestoreSelection();
  return found;
}

}  // namespace

void InstallIntoProcessor() {
  Processor::InstallBootRestorerFactory([] { return std::unique_ptr<Processor::BootRestorer>(new ProcessorLink); });
  Processor::InstallOsPartitionFinder(FindOsPartition);
}

}  // namespace zarn

// Partition visitors: searches over the OS-side disk model written as an
// object whose Visit the walks call for every partition of a workspace, a
// computer or a disk, in model order, until a Visit answers 1.
//
// Three ready-made searches: the active FAT or NTFS partition of an MBR disk,
// the BIOS boot partition of a GPT disk and the EFI system partition. A
// derived class supplies OnFound, which gets each partition the search
// accepts; what OnFound answers is what Visit answers (1 ends the walk).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/include/zarn/disk_model.h"

namespace zarn {

class PartitionVisitor {
 public:
  PartitionVisitor() = default;
  explicit PartitionVisitor(Common::Error initial) : result_(std::move(initial)) {}
  virtual ~PartitionVisitor() = default;
  // 1 ends the walk everywhere; any other answer goes on.
  virtual std::uint32_t Visit(const std::shared_ptr<partition_info>& partition) = 0;
  // Called once before a walk and once after a walk that started.
  virtual void Reset() {}
  virtual void Finish() {}
  // The search's result: success once something was accepted.
  Common::Error GetResult() const { return result_; }

 protected:
  Common::Error result_;
};

inline constexpr std::uint32_t kVisitStop = 1;

// One computer as a walk sees it: its disks under an optional point-in-time
// filter.
struct ComputerRef {
  std::shared_ptr<computer_info> computer;
  std::shared_ptr<pit_identifier> filter;
  std::shared_ptr<disk_iterator> GetDisks() const { return computer ? computer->GetDisks(filter) : nullptr; }
};

// Every partition of every disk of every computer; the filter applies to
// archive computers only. 0x600002 (no text) when the workspace, an iterator
// or an element is missing; the visitor is not called then.
Common::Error Iterate(const std::shared_ptr<computers_workspace>& workspace, PartitionVisitor& visitor,
                      const std::shared_ptr<pit_identifier>& filter);
Common::Error IterateComputer(const std::shared_ptr<computer_info>& computer, PartitionVisitor& visitor);
Common::Error IterateDisk(const std::shared_ptr<disk_info>& disk, PartitionVisitor& visitor);

// The active FAT or NTFS partition of an MBR disk (of the first BIOS disk,
// when asked).
class FindActiveFatOrNtfsPartition : public PartitionVisitor {
 public:
  explicit FindActiveFatOrNtfsPartition(bool requireFirstBiosDisk);
  std::uint32_t Visit(const std::shared_ptr<partition_info>& partition) override;
  virtual std::uint32_t OnFound(const std::shared_ptr<partition_info>& partition) = 0;

 private:
  bool requireFirstBiosDisk_;
};

// The partition whose GPT type is the BIOS boot partition's.
class FindBiosBootPartitionFunctor : public PartitionVisitor {
 public:
  FindBiosBootPartitionFunctor();
  std::uint32_t Visit(const std::shared_ptr<partition_info>& partition) override;
  virtual std::uint32_t OnFound(const std::shared_ptr<partition_info>& partition) = 0;
};

// The EFI system partition: a primary FAT partition with a partition GUID.
// One of type 0xEF wins at once in disk order; the others (GPT partitions
// report other type bytes) are offered in Finish, in the order met, when no
// type-0xEF partition was taken. Type 0xBC is never one.
class FindEfiSystemPartitionFunctor : public PartitionVisitor {
 public:
  FindEfiSystemPartitionFunctor();
  std::uint32_t Visit(const std::shared_ptr<partition_info>& partition) override;
  void Reset() override;
  void Finish() override;
  virtual std::uint32_t OnFound(const std::shared_ptr<partition_info>& partition) = 0;

 private:
  std::uint32_t found_ = 0;
  std::vector<std::shared_ptr<partition_info>> candidates_;
};

// GPT type of the BIOS boot partition, 21686148-6449-6E6F-744E-656564454649.
extern const Guid kBiosBootPartitionType;

}  // namespace zarn

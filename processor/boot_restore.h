// The boot-restore step: the object the processor hands to the façade's
// commit so that the boot restorer sees the commit before the queued
// operations run (with the disks shown as they were), after a commit without
// error, and at the end of every commit. The step's own work is the
// translation in between: it walks the façade's queue of operations into the
// lists the restorer works on.
//
// The boot restorer belongs to the boot-repair layer, above the processor; it
// installs its factory here (InstallBootRestorerFactory). Without one, the
// step still walks the queue and shows the restorer nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/da_api/boot_restore_step.h"

namespace Processor {

// What the step hands the restorer; every id is a façade object id.
struct BootRestoreLists {
  // Computers that own a disk read or changed by the queued operations.
  std::vector<std::uint64_t> sourceComputers;
  // (computer id, archive pit) of each source disk of an archive computer.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> archivePits;
  // Computers that own a disk written by the queued operations (a delete
  // writes the disk it deletes from).
  std::vector<std::uint64_t> targetComputers;
  // (new partition, the deleted partition it takes the place of).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> replacedPartitions;
};

// The boot restorer as the step sees it. Each call looks at the live model of
// its moment; the step never looks at what the calls achieve.
class BootRestorer {
 public:
  virtual ~BootRestorer() = default;
  // Called while the façade shows the disks as before the queued operations.
  virtual void PrepareRestore(const BootRestoreLists& lists) = 0;
  // Called only after a commit that ended without an error.
  virtual void RestoreBootability(const BootRestoreLists& lists) = 0;
  // The closing pass of every commit.
  virtual void Finish(const BootRestoreLists& lists) = 0;
};

using BootRestorerFactory = std::unique_ptr<BootRestorer> (*)();
void InstallBootRestorerFactory(BootRestorerFactory factory);

}  // namespace Processor

class da_api_boot_restore_impl : public da_api_boot_restore {
 public:
  // Makes the boot restorer through the installed factory (none without one).
  da_api_boot_restore_impl();
  ~da_api_boot_restore_impl() override;

  void PrepareRestore() override;
  void RestoreBootability() override;
  void Finish() override;

  const Processor::BootRestoreLists& Lists() const { return lists_; }

 private:
  std::unique_ptr<Processor::BootRestorer> restorer_;
  Processor::BootRestoreLists lists_;
};

// Runs the façade's commit with a boot-restore step around it and answers the
// façade's last error after the commit (null: the commit succeeded).
[[nodiscard]] Common::Error DaCommitWithBootRestore();

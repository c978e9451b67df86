// The boot restorer as the boot-restore step reaches it, and the stand-in
// that takes its place in this program: it records its three calls and the
// lists it was given, and touches nothing on disk or on the host. Boot repair
// itself is not part of the program.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/products/zarn/os_model.h"

namespace zarn {

using ComputerList = std::vector<std::shared_ptr<da1_computer_identifier>>;
using PitList = std::vector<std::shared_ptr<da1_pit_identifier>>;
using ReplacedPartitions =
    std::vector<std::pair<std::shared_ptr<da1_partition_identifier>, std::shared_ptr<da1_partition_identifier>>>;

class boot_restore {
 public:
  virtual ~boot_restore() = default;
  // Called while the façade shows the disks as before the queued operations.
  virtual Common::Error PrepareRestore(const std::shared_ptr<computers_workspace>& workspace,
                                       const ComputerList& sourceComputers, const PitList& archivePits,
                                       const ComputerList& targetComputers) = 0;
  virtual Common::Error RestoreBootability(const std::shared_ptr<computers_workspace>& workspace,
                                           const ComputerList& targetComputers,
                                           const ReplacedPartitions& replacedPartitions) = 0;
  virtual Common::Error Finish(const std::shared_ptr<computers_workspace>& workspace,
                               const ComputerList& targetComputers, const ReplacedPartitions& replacedPartitions) = 0;
};

// What the stand-in was called with, in call order.
struct RestoreCall {
  enum Kind { kPrepare, kRestore, kFinish } kind;
  std::vector<std::uint64_t> sourceComputers;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> archivePits;
  std::vector<std::uint64_t> targetComputers;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> replacedPartitions;
  bool hadWorkspace = false;
};

class boot_restore_impl : public boot_restore {
 public:
  Common::Error PrepareRestore(const std::shared_ptr<computers_workspace>& workspace,
                               const ComputerList& sourceComputers, const PitList& archivePits,
                               const ComputerList& targetComputers) override;
  Common::Error RestoreBootability(const std::shared_ptr<computers_workspace>& workspace,
                                   const ComputerList& targetComputers,
                                   const ReplacedPartitions& replacedPartitions) override;
  Common::Error Finish(const std::shared_ptr<computers_workspace>& workspace, const ComputerList& targetComputers,
                       const ReplacedPartitions& replacedPartitions) override;
};

// The factory of the boot restorer.
std::shared_ptr<boot_restore> CreateBootRestore();

// Every call any stand-in restorer received since the last clear.
const std::vector<RestoreCall>& RecordedRestoreCalls();
void ClearRecordedRestoreCalls();

// Installs the boot restorer and the OS-side partition lookup into the
// processor's boot-restore step and BitLocker probe.
void InstallIntoProcessor();

}  // namespace zarn

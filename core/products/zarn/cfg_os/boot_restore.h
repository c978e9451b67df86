// The boot restore around a commit of partition changes: the driver that
// makes the systems on the changed disks bootable again.
//
// The commit's boot-restore step (processor/boot_restore.h) makes one
// restorer per commit and calls it three times: PrepareRestore before the
// first queued operation runs (the façade then shows the disks as they
// were), RestoreBootability after all operations succeeded, Finish at the
// end of every commit. Between the first and the second call the disks
// change, so the restorer keeps an offline snapshot of the computers as they
// were (the source model) and relates the live model after the commit (the
// current model) to it, always through identifiers, never by pointer.
//
// The driver decides nothing about boot code or loader files: it orders the
// repair passes, picks the partitions and computers that take part, keeps
// the mapping between the two models, and keeps every failure inside. No
// call reports one; a failed repair never fails the commit and earlier
// repairs are not rolled back. Each failure is traced (level 3) and recorded
// (cfg_os/failed_repairs.h) so that the program can name it.
//
// The repairs themselves are the passes of RepairPasses, each a function the
// driver calls at its place in the order; see there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/include/zarn/disk_model.h"
#include "messages/core_grub_parser_ids.h"
#include "messages/core_products_zarn_ids.h"

namespace zarn {

using ComputerList = std::vector<std::shared_ptr<computer_identifier>>;
using PitList = std::vector<std::shared_ptr<pit_identifier>>;
// (current partition, the partition it was before the operation): a new
// partition that took the place of a deleted one, or a copy.
using RestoredPartition = std::pair<std::shared_ptr<partition_identifier>, std::shared_ptr<partition_identifier>>;
using RestoredPartitions = std::vector<RestoredPartition>;

class boot_restore {
 public:
  virtual ~boot_restore() = default;
  // Takes the source model and the loader activations of the computers.
  virtual void PrepareRestore(const std::shared_ptr<computers_workspace>& workspace, const ComputerList& sources,
                              const PitList& pits, const ComputerList& furtherSources) = 0;
  // PrepareRestore of every computer of the workspace (computers without an
  // identifier left out), as both source lists.
  virtual void PrepareRestoreAllComputers(const std::shared_ptr<computers_workspace>& workspace,
                                          const PitList& pits) = 0;
  virtual void PrepareRestoreDefault(const std::shared_ptr<computers_workspace>& workspace) = 0;
  // All repairs after a commit without error.
  virtual void RestoreBootability(const std::shared_ptr<computers_workspace>& workspace,
                                  const ComputerList& computers, const RestoredPartitions& restored) = 0;
  virtual void RestoreBootabilityAllComputers(const std::shared_ptr<computers_workspace>& workspace) = 0;
  // The closing pass of every commit: the Mac hand-off and the product mark.
  virtual void Finish(const std::shared_ptr<computers_workspace>& workspace, const ComputerList& computers,
                      const RestoredPartitions& restored) = 0;
};

// The activation record of the maker's recovery loader found on a computer
// before the operation (defined with the loader's activation scan).
struct WakgActivation;
using Activations = std::vector<std::pair<std::shared_ptr<computer_identifier>, std::shared_ptr<WakgActivation>>>;

// The disks of the current model whose layout the operation changed: a
// partition on it is new or restored, moved or resized, or one it had is gone.
class ChangedDisks {
 public:
  void Add(const std::shared_ptr<disk_identifier>& disk);
  bool Contains(const std::shared_ptr<disk_info>& disk) const;
  bool Empty() const { return disks_.empty(); }
  std::size_t Size() const { return disks_.size(); }

 private:
  std::vector<std::shared_ptr<disk_identifier>> disks_;
};

class boot_restore_impl;

// The repair passes, in the order RestoreBootability runs them:
//   obtainBootEntries, updateBootVariables   firmware boot entries
//   restoreWindows (each affected partition), markProduct   Windows pass,
//                                            per computer that is not an archive
//   fixBootStores, (Linux hand-off), restoreActivation (only with an
//   activation recorded), fixWinRE (UEFI computers only)   per listed computer
//   fixRegistries                            offline registries, last
// scanActivations runs in PrepareRestore; Finish runs the Mac hand-off and
// markProduct for the listed computers.
//
// A pass answers its failure as its error, or throws it; either way the
// driver traces and records it and goes on with the next pass. An answer
// whose outermost record has one of the outcome codes (kRepairOutcomes) is
// not a failure; the same code further down the chain is the cause of one.
// An empty function does nothing.
struct RepairPasses {
  std::function<Activations(boot_restore_impl&, const std::shared_ptr<computers_workspace>&)> scanActivations;
  std::function<Common::Error(boot_restore_impl&)> obtainBootEntries;
  std::function<Common::Error(boot_restore_impl&)> updateBootVariables;
  std::function<Common::Error(boot_restore_impl&, const std::shared_ptr<partition_info>&)> restoreWindows;
  std::function<Common::Error(boot_restore_impl&, const std::shared_ptr<computer_info>&)> markProduct;
  std::function<Common::Error(boot_restore_impl&, const std::shared_ptr<computer_info>&, const ChangedDisks&)>
      fixBootStores;
  std::function<Common::Error(boot_restore_impl&, const std::shared_ptr<computer_info>&)> restoreActivation;
  std::function<Common::Error(boot_restore_impl&, const std::shared_ptr<computer_info>&)> fixWinRE;
  std::function<Common::Error(boot_restore_impl&, const ComputerList&, const ChangedDisks&)> fixRegistries;
};

// Codes that are outcomes, not failures, when a pass answers them as its
// outermost record: nothing to change and no partition named (boot stores),
// no such firmware entry and no file path (boot variables).
inline constexpr Common::MessageId kRepairOutcomes[] = {Msg::Id::ZarnStoreFixNothingToChange, Msg::Id::ZarnStoreFixNoPartition,
                                                        Msg::Id::UefiEntryNotFound, Msg::Id::UefiIncorrectBootPath};
bool IsRepairOutcome(const Common::Error& error);

// The passes of this program. The driver made by CreateBootRestore uses the
// installed ones (these unless replaced).
RepairPasses DefaultRepairPasses();
void InstallRepairPasses(RepairPasses passes);
const RepairPasses& InstalledRepairPasses();

class boot_restore_impl : public boot_restore {
 public:
  explicit boot_restore_impl(RepairPasses passes);
  ~boot_restore_impl() override;

  void PrepareRestore(const std::shared_ptr<computers_workspace>& workspace, const ComputerList& sources,
                      const PitList& pits, const ComputerList& furtherSources) override;
  void PrepareRestoreAllComputers(const std::shared_ptr<computers_workspace>& workspace,
                                  const PitList& pits) override;
  void PrepareRestoreDefault(const std::shared_ptr<computers_workspace>& workspace) override;
  void RestoreBootability(const std::shared_ptr<computers_workspace>& workspace, const ComputerList& computers,
                          const RestoredPartitions& restored) override;
  void RestoreBootabilityAllComputers(const std::shared_ptr<computers_workspace>& workspace) override;
  void Finish(const std::shared_ptr<computers_workspace>& workspace, const ComputerList& computers,
              const RestoredPartitions& restored) override;

  // ---- the mapping between the two models, for the passes
  // The partition this one was copied or restored from, in the source model.
  std::shared_ptr<partition_info> FindSourcePartition(const std::shared_ptr<partition_info>& current);
  // The same partition before the operation: by its own identifier, else by
  // the restored pair whose current side it is.
  std::shared_ptr<partition_info> FindPreviousPartition(const std::shared_ptr<partition_info>& current);
  // A source partition in the current model: by its identifier, else by the
  // restored pair whose source side it is.
  std::shared_ptr<partition_info> FindCurrentPartition(const std::shared_ptr<partition_info>& source);
  // Every current partition restored from the source partition.
  std::vector<std::shared_ptr<partition_info>> FindCurrentPartitions(const std::shared_ptr<partition_info>& source);
  // The partition's source identifier looked up in the current model.
  std::shared_ptr<partition_info> FindSourceInCurrentModel(const std::shared_ptr<partition_info>& current);
  std::shared_ptr<disk_info> FindSourceDisk(const std::shared_ptr<disk_info>& current);
  std::shared_ptr<disk_info> FindPreviousDisk(const std::shared_ptr<disk_info>& current);
  // Restored from somewhere, or not there before.
  bool IsNewPartition(const std::shared_ptr<partition_info>& current);
  // Taken by the Windows repairs: restored from somewhere or the current side
  // of a restored pair.
  bool IsAffectedPartition(const std::shared_ptr<partition_info>& current);

  const std::shared_ptr<computers_workspace>& SourceModel() const { return source_; }
  const std::shared_ptr<computers_workspace>& CurrentModel() const { return current_; }
  const std::shared_ptr<pit_identifier>& PitFilter() const { return pit_; }
  const RestoredPartitions& Restored() const { return restored_; }
  // The recovery loader's activation recorded for the computer; none when
  // there is none.
  std::shared_ptr<WakgActivation> FindActivation(const std::shared_ptr<computer_info>& computer) const;
  const Activations& GetActivations() const { return activations_; }
  // Firmware boot option numbers, kept by the boot-variable passes.
  std::set<std::uint16_t>& BootEntriesBeforeRestore() { return bootEntriesBefore_; }
  // The disks the last RestoreBootability found changed.
  const ChangedDisks& GetChangedDisks() const { return changed_; }

  // The per-computer hand-off: Linux (flag 0) or Mac (any other flag) to the
  // installed restorer of other systems, then, for Linux and with an
  // activation recorded, the loader re-activation.
  void RestoreOtherSystems(const std::shared_ptr<computer_info>& computer, std::uint32_t flag);
  void HandOffToLinuxAndMac(const std::shared_ptr<computer_info>& computer, std::uint32_t flag);

  // Runs one pass under a catch of Common::Error: a failure (an answer that
  // is neither success nor an outcome, or an error thrown) is traced and
  // recorded. True when the pass did not fail.
  bool RunPass(const char* name, const std::function<Common::Error()>& pass);

 private:
  void TakeCurrentModel(const std::shared_ptr<computers_workspace>& workspace, const RestoredPartitions& restored);
  void ComputeChangedDisks();
  void WindowsPass();
  void PerComputerPass(const ComputerList& computers);
  // The computers of the current model that are not archives and that the
  // list accepts.
  std::vector<std::shared_ptr<computer_info>> ListedComputers(const ComputerList& computers);

  RepairPasses passes_;
  std::shared_ptr<computers_workspace> source_;
  std::shared_ptr<computers_workspace> current_;
  std::shared_ptr<pit_identifier> pit_;
  RestoredPartitions restored_;
  Activations activations_;
  std::set<std::uint16_t> bootEntriesBefore_;
  ChangedDisks changed_;
};

// A new driver with the installed passes.
std::shared_ptr<boot_restore> CreateBootRestore();

}  // namespace zarn

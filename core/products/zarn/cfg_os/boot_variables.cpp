/*
 * Brings the machine's UEFI boot entries in line with its partitions after a commit.
 * ObtainBootEntriesBeforeRestore has to run before the repair, because DeleteBootVariables deletes
 * nothing outside the set of numbers it leaves in the driver. UpdateBootVariables then walks the
 * current model with one visitor and the source model with another, and both share one
 * HandledBootEntries set, which keeps the second walk from undoing the first. Failed puts firmware
 * errors under one code, a visitor stops its walk at the first error, and DoneUnlessFailed turns a
 * firmware refusal into success.
 */
#include "core/products/zarn/cfg_os/boot_variables.h"

#include <string>
#include <vector>

#include "core/common/trace.h"
#include "core/grub_parser/uefi_bootvars/boot_entries.h"
#include "core/grub_parser/uefi_bootvars/load_options.h"
#include "core/grub_parser/uefi_bootvars/utils.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/esp_fixer.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "messages/core_grub_parser_ids.h"
#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"

namespace zarn {

namespace {

// The firmware refused the call outright (0x12F000E for NT status
// 0xC0000454, 0x12F000B): nothing more can be done with its entries.
constexpr Common::MessageId kFirmwareRefused[] = {Msg::Id::UefiStatusC0000454, Msg::Id::UefiStatusRefused};
// GetPath's answer for an option without a loader path; ModifyBootVariables takes it as a normal
// case, not a failure.
constexpr Common::MessageId kNoFilePath = Msg::Id::UefiIncorrectBootPath;

// Keeps the original error as the cause, which FirmwareRefused depends on: it must still find the
// firmware's code below the wrapping one.
Common::Error Failed(const Common::ErrorLocation& where, const Common::Error& cause) {
  return RepairError::WithCause(where, RepairError::kBootVariablesFailed, cause);
}

// Searches with FindCode instead of comparing GetCode, since errors arrive here already wrapped by
// Failed. FindCode gives an OK error when the code is absent, so a result that is not OK means a
// refusal.
bool FirmwareRefused(const Common::Error& error) {
  for (Common::MessageId code : kFirmwareRefused) {
    if (!error.FindCode(code).IsOk()) return true;
  }
  return false;
}

// A refusal of the firmware is traced and ends the step as done.
Common::Error DoneUnlessFailed(Common::Error error) {
  if (error.HasError() && FirmwareRefused(error)) {
    Common::Trace::LogA(RepairError::kFailureLevel, RepairError::kTraceCategory, 0, "The firmware refused its boot entries.");
    Common::Trace::LogError(RepairError::kFailureLevel, error);
    return {};
  }
  return error;
}

// A partition without a disk, or a disk without a computer, counts as not on the running machine,
// so the visitors pass over it.
bool OnRunningMachine(const std::shared_ptr<partition_info>& partition) {
  std::shared_ptr<disk_info> disk = partition ? partition->GetDisk() : nullptr;
  std::shared_ptr<computer_info> computer = disk ? disk->GetComputer() : nullptr;
  return computer && computer->IsLocal() && !computer->IsArchive();
}

// Returning 0 goes on to the next partition; kVisitStop ends the walk, with the reason left in
// result_ for WalkResult.
class ModifyBootVariablesOnChangedPartitionsVisitor : public PartitionVisitor {
 public:
  ModifyBootVariablesOnChangedPartitionsVisitor(boot_restore_impl& driver, HandledBootEntries& handled)
      : driver_(driver), handled_(handled) {}
  std::uint32_t Visit(const std::shared_ptr<partition_info>& current) override {
    if (!OnRunningMachine(current)) return 0;
    // The partition's own earlier state is preferred; the source it was copied or restored from is
    // used only when there is none. With neither, the partition is new and no entry can have named
    // it.
    std::shared_ptr<partition_info> source = driver_.FindPreviousPartition(current);
    if (!source) source = driver_.FindSourcePartition(current);
    if (!source) return 0;
    if (Common::Error e = ModifyBootVariables(driver_, source, current, &handled_); e.HasError()) {
      result_ = e;
      return kVisitStop;
    }
    return 0;
  }

 private:
  boot_restore_impl& driver_;
  HandledBootEntries& handled_;
};

class FindDeletedPartitionsVisitor : public PartitionVisitor {
 public:
  FindDeletedPartitionsVisitor(boot_restore_impl& driver, HandledBootEntries& handled)
      : driver_(driver), handled_(handled) {}
  std::uint32_t Visit(const std::shared_ptr<partition_info>& source) override {
    // A source partition that still has a current counterpart belongs to the first walk, so only
    // those without one lose their entries.
    if (!OnRunningMachine(source) || driver_.FindCurrentPartition(source)) return 0;
    if (Common::Error e = DeleteBootVariables(driver_, source, &handled_); e.HasError()) {
      result_ = e;
      return kVisitStop;
    }
    return 0;
  }

 private:
  boot_restore_impl& driver_;
  HandledBootEntries& handled_;
};

// The walk's own failure, else the visitor's.
Common::Error WalkResult(const Common::Error& walk, const PartitionVisitor& visitor) {
  if (visitor.GetResult().HasError()) return visitor.GetResult();
  return walk;
}

// Why an entry's loader could not be checked on its partition, for the
// record of failed repairs; the entry is kept as it was.
void RecordUncheckedEntry(const std::shared_ptr<Uefi::BootEntry>& entry, const Common::Error& failure) {
  Common::Error error = Failed(CORVANE_HERE, failure);
  const std::string line = "Boot entry " + std::to_string(entry->GetNumber()) +
                           " is kept: its loader file cannot be read on its partition.";
  Common::Trace::LogA(RepairError::kFailureLevel, RepairError::kTraceCategory, 0, line.c_str());
  Common::Trace::LogError(RepairError::kFailureLevel, error);
  RecordFailedRepair(error);
}

// The current partition's root, mounted at the first file check and
// released (flushed) on every way out.
class LazyRoot {
 public:
  explicit LazyRoot(std::shared_ptr<partition_info> partition) : partition_(std::move(partition)) {}
  LazyRoot(const LazyRoot&) = delete;
  LazyRoot& operator=(const LazyRoot&) = delete;
  ~LazyRoot() { static_cast<void>(ReleaseMountedRoot(root_)); }  // read only
  i_dir* Get() {
    // A failed mount leaves root_ null, so a later call would try again; ModifyBootVariables gives
    // up on the first null.
    if (!root_) root_ = partition_->OpenRootDirectory(false);
    return root_.get();
  }

 private:
  std::shared_ptr<partition_info> partition_;
  std::unique_ptr<i_dir> root_;
};

}  // namespace

Common::Error ObtainBootEntriesBeforeRestore(boot_restore_impl& driver) {
  std::set<std::uint16_t>& recorded = driver.BootEntriesBeforeRestore();
  // Cleared before the checks below, so that no early return leaves numbers of a previous run
  // behind. An empty set is the cautious result: DeleteBootVariables then deletes nothing.
  recorded.clear();
  // A machine without firmware boot variables has no entries to record.
  if (!Uefi::IsUefiBootAvailable()) return {};
  std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
  if (Common::Error e = Uefi::CreateBootEntriesEnumerator(enumerator); e.HasError())
    return DoneUnlessFailed(Failed(CORVANE_HERE, e));
  for (auto it = enumerator->Begin(); it != enumerator->End(); ++it) recorded.insert((*it)->GetNumber());
  return {};
}

// Finds the entries by the load option built from `source`, then gives each the hard-drive node
// built from `current`. Entries handled before an error keep their new state, as nothing is rolled
// back.
Common::Error ModifyBootVariables(boot_restore_impl&, const std::shared_ptr<partition_info>& source,
                                  const std::shared_ptr<partition_info>& current, HandledBootEntries* handled) {
  std::shared_ptr<Uefi::LoadOptions> before;
  if (Common::Error e = CreateLoadOptionFromPartition(source, before); e.HasError()) return Failed(CORVANE_HERE, e);
  std::vector<std::shared_ptr<Uefi::BootEntry>> entries;
  if (Common::Error e = Uefi::FindBootEntriesByLoadOptionsTemplate(before, entries); e.HasError())
    return Failed(CORVANE_HERE, e);
  // Leaves before `current` is looked at, so a partition that no entry names cannot fail the pass
  // through its own load option.
  if (entries.empty()) return {};
  std::shared_ptr<Uefi::LoadOptions> now;
  if (Common::Error e = CreateLoadOptionFromPartition(current, now); e.HasError()) return Failed(CORVANE_HERE, e);
  // The firmware matches on the MBR signature and number or the GPT
  // partition GUID only: when those stayed, its entries still find the
  // partition, whatever start and size they carry.
  if (Uefi::MatchLoadOptions(now, before)) return {};

  LazyRoot root(current);
  for (const std::shared_ptr<Uefi::BootEntry>& entry : entries) {
    // The number is marked before the outcome is known, so an entry kept as unreadable below is
    // also spared by the deletion walk. Example: old partitions 3 and 4 become 2 and 3. If 4 is
    // handled first, its entry now says 3 and would match again when old partition 3 is looked up;
    // the failed insert skips it.
    if (handled && !handled->insert(entry->GetNumber()).second) continue;  // names the layout after already
    std::shared_ptr<Uefi::LoadOptions> options;
    if (Common::Error e = entry->GetLoadOptions(options); e.HasError()) return Failed(CORVANE_HERE, e);
    std::u16string path;
    Common::Error pathRead = options->GetPath(path);
    // An entry without a file path has no loader to check; it skips the file test and only gets
    // its new hard-drive node.
    if (pathRead.HasError() && pathRead.GetCode() != kNoFilePath) return Failed(CORVANE_HERE, pathRead);
    if (pathRead.IsOk() && !path.empty()) {
      i_dir* dir = root.Get();
      if (!dir) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kCannotOpen);
      Common::Error failure;
      // Only the success of the open matters; the returned file is a temporary and is closed again
      // before the branch is entered.
      if (!OpenFileBelow(*dir, path, failure)) {
        // Only a loader that is surely gone takes its entry with it; one that
        // cannot be read (a failing sector) may still start.
        if (!IsNotFoundFailure(failure)) {
          RecordUncheckedEntry(entry, failure);
          continue;
        }
        if (Common::Error e = Uefi::DeleteBootEntry(entry); e.HasError()) return Failed(CORVANE_HERE, e);
        continue;
      }
    }
    // Changes the copy of the options held here; the entry gets it through SetLoadOptions, and
    // Commit has to come last.
    if (Common::Error e = options->FixHardDriveDevicePathFromTemplate(now); e.HasError())
      return Failed(CORVANE_HERE, e);
    if (Common::Error e = entry->SetLoadOptions(options); e.HasError()) return Failed(CORVANE_HERE, e);
    if (Common::Error e = entry->Commit(); e.HasError()) return Failed(CORVANE_HERE, e);
  }
  return {};
}

Common::Error DeleteBootVariables(boot_restore_impl& driver, const std::shared_ptr<partition_info>& source,
                                  HandledBootEntries* handled) {
  std::shared_ptr<Uefi::LoadOptions> before;
  if (Common::Error e = CreateLoadOptionFromPartition(source, before); e.HasError()) return Failed(CORVANE_HERE, e);
  std::vector<std::shared_ptr<Uefi::BootEntry>> entries;
  if (Common::Error e = Uefi::FindBootEntriesByLoadOptionsTemplate(before, entries); e.HasError())
    return Failed(CORVANE_HERE, e);
  // Filled by ObtainBootEntriesBeforeRestore; if that did not run or was refused, the set is empty
  // and every entry is kept.
  const std::set<std::uint16_t>& recorded = driver.BootEntriesBeforeRestore();
  for (const std::shared_ptr<Uefi::BootEntry>& entry : entries) {
    if (!recorded.count(entry->GetNumber())) continue;  // made after the recording
    // Example: old partition 2 is deleted and 3 becomes 2. The first walk rewrote the entry of 3
    // to say 2, so it matches the deleted partition here, and only its number in `handled` saves
    // it.
    if (handled && !handled->insert(entry->GetNumber()).second) continue;
    if (Common::Error e = Uefi::DeleteBootEntry(entry); e.HasError()) return Failed(CORVANE_HERE, e);
  }
  return {};
}

Common::Error UpdateBootVariables(boot_restore_impl& driver) {
  if (!Uefi::IsUefiBootAvailable()) return {};
  // One set for both walks; a set for each would let the second delete entries that the first has
  // just re-pointed.
  HandledBootEntries handled;
  ModifyBootVariablesOnChangedPartitionsVisitor changed(driver, handled);
  Common::Error walk = Iterate(driver.CurrentModel(), changed, driver.PitFilter());
  // Any error of the first walk, a refusal included, returns here, so the deletion walk runs only
  // after a complete first one.
  if (Common::Error e = WalkResult(walk, changed); e.HasError()) return DoneUnlessFailed(e);
  FindDeletedPartitionsVisitor deleted(driver, handled);
  // Deleted partitions exist only in the source model, and this walk takes no filter.
  walk = Iterate(driver.SourceModel(), deleted, nullptr);
  return DoneUnlessFailed(WalkResult(walk, deleted));
}

}  // namespace zarn

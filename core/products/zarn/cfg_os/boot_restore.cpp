/*
 * Runs the boot repair around a commit: PrepareRestore saves the old layout and the loader
 * activations, RestoreBootability compares the live model with them and calls the repair passes in
 * a fixed order, and Finish does the closing hand-off. TakeCurrentModel has to set the live model
 * and the restored pairs before the mapping methods, the changed-disk search or a pass can use
 * them. The mapping methods relate both models by identifier and answer null where nothing
 * matches. The passes run through RunPass, which turns a Common::Error into a trace and a record,
 * so the next step still gets its turn.
 */
#include "core/products/zarn/cfg_os/boot_restore.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/common/format_message.h"
#include "core/common/trace.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/cfg_os/other_systems.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "core/products/zarn/zarn_da/offline_model.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"

namespace zarn {

namespace {

// Trace category and levels of the boot repair.
constexpr std::uint32_t kBootRepairCategory = 0x39;
constexpr int kMappingLevel = 1;
constexpr int kFailureLevel = 3;

std::mutex gPassesLock;
RepairPasses& Passes() {
  // Built from the defaults on first use, which avoids any dependence on the order in which
  // globals of different source files are initialised. Both users of this function take
  // gPassesLock first.
  static RepairPasses passes = DefaultRepairPasses();
  return passes;
}

// Null means that no restorer is installed; HandOffToLinuxAndMac then traces that and hands
// nothing on.
std::atomic<OtherSystemsRestorer> gOtherSystems{nullptr};

// Gives the workspace's selection back on every way out.
class SelectionKeeper {
 public:
  // The workspace is used without a null check, so it has to be tested before a keeper is made, as
  // RestoreBootability and Finish do.
  explicit SelectionKeeper(const std::shared_ptr<computers_workspace>& workspace) : workspace_(workspace) {
    workspace_->SaveSelection();
  }
  ~SelectionKeeper() { workspace_->RestoreSelection(); }
  SelectionKeeper(const SelectionKeeper&) = delete;
  SelectionKeeper& operator=(const SelectionKeeper&) = delete;

 private:
  // A reference of its own keeps the workspace alive until the destructor has restored the
  // selection.
  std::shared_ptr<computers_workspace> workspace_;
};

// The Windows pass's visitor: the per-Windows restore on every affected
// partition; the walk always goes on.
class RestoreBootabilityFunctor : public PartitionVisitor {
 public:
  explicit RestoreBootabilityFunctor(boot_restore_impl& driver, const RepairPasses& passes)
      : driver_(driver), passes_(passes) {}
  std::uint32_t Visit(const std::shared_ptr<partition_info>& partition) override {
    // A partition that was only moved or resized is not affected and gets no Windows restore,
    // although its disk counts as changed for the later passes.
    if (passes_.restoreWindows && driver_.IsAffectedPartition(partition))
      driver_.RunPass("Windows restore", [&] { return passes_.restoreWindows(driver_, partition); });
    // The result of RunPass is dropped on purpose: a failed restore on one partition must not end
    // the walk over the others.
    return 0;
  }

 private:
  boot_restore_impl& driver_;
  const RepairPasses& passes_;
};

// A disk as the mapping trace names it.
std::u16string DescribeDiskForTrace(const std::shared_ptr<disk_info>& disk) {
  const std::string text = "disk " + std::to_string(disk->GetNumber()) + " (" + std::to_string(disk->GetSize()) +
                           " sectors of " + std::to_string(disk->GetSectorSize()) + " bytes)";
  // Copying byte by byte into UTF-16 is correct only because the text is plain ASCII; a disk name
  // in another encoding would need a real conversion.
  return std::u16string(text.begin(), text.end());
}

}  // namespace

// ---------------------------------------------------------------- passes

bool IsRepairOutcome(const Common::Error& error) {
  // Only the outermost record says what became of the pass: an outcome code
  // further down is the cause of a failure, which must not pass for done.
  for (Common::MessageId code : kRepairOutcomes) {
    if (error.GetCode() == code) return true;
  }
  return false;
}

void InstallRepairPasses(RepairPasses passes) {
  std::lock_guard<std::mutex> hold(gPassesLock);
  Passes() = std::move(passes);
}

const RepairPasses& InstalledRepairPasses() {
  std::lock_guard<std::mutex> hold(gPassesLock);
  return Passes();
}

void InstallOtherSystemsRestorer(OtherSystemsRestorer restorer) { gOtherSystems.store(restorer); }
OtherSystemsRestorer InstalledOtherSystemsRestorer() { return gOtherSystems.load(); }

void ChangedDisks::Add(const std::shared_ptr<disk_identifier>& disk) {
  // Null identifiers are dropped but duplicates are not filtered: a disk added twice counts twice
  // in Size().
  if (disk) disks_.push_back(disk);
}

bool ChangedDisks::Contains(const std::shared_ptr<disk_info>& disk) const {
  if (!disk) return false;
  const std::shared_ptr<disk_identifier> id = disk->GetIdentifier();
  for (const auto& changed : disks_) {
    // The recorded identifier goes first, as the filter, and the one being tested second. The
    // other lookups in this code keep the same order.
    if (IdentifierAccepts(changed, id)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- the driver

boot_restore_impl::boot_restore_impl(RepairPasses passes) : passes_(std::move(passes)) {}

boot_restore_impl::~boot_restore_impl() = default;

std::shared_ptr<boot_restore> CreateBootRestore() {
  // The driver keeps its own copy of the passes, so a later InstallRepairPasses affects only
  // drivers made after it.
  return std::make_shared<boot_restore_impl>(InstalledRepairPasses());
}

// The answer and a thrown error end up in the same variable, so both kinds of failure are judged,
// traced and recorded alike. Only Common::Error is caught; an exception of another type leaves
// this method.
bool boot_restore_impl::RunPass(const char* name, const std::function<Common::Error()>& pass) {
  Common::Error failure;
  try {
    failure = pass();
  } catch (const Common::Error& thrown) {
    // A pass that throws is stopped where it was; the others still run.
    failure = thrown;
  }
  if (failure.IsOk() || IsRepairOutcome(failure)) return true;
  Common::Trace::LogA(kFailureLevel, kBootRepairCategory, 0, name);
  Common::Trace::LogError(kFailureLevel, failure);
  RecordFailedRepair(failure);
  return false;
}

void boot_restore_impl::PrepareRestore(const std::shared_ptr<computers_workspace>& workspace,
                                       const ComputerList& sources, const PitList& pits,
                                       const ComputerList& furtherSources) {
  ComputerList joined = sources;
  joined.insert(joined.end(), furtherSources.begin(), furtherSources.end());
  if (workspace && passes_.scanActivations) {
    try {
      // Runs before source_ is filled below, so this pass has to work from the live workspace it
      // is given and cannot use the mapping to the source model.
      activations_ = passes_.scanActivations(*this, workspace);
    } catch (const Common::Error& thrown) {
      Common::Trace::LogError(kFailureLevel, thrown);
      // On a new driver activations_ then stays empty, and RestoreOtherSystems skips the
      // re-activation.
      RecordFailedRepair(thrown);
    }
  }
  try {
    source_ = CreateOfflineWorkspace(workspace, joined, pits);
  } catch (const Common::Error& thrown) {
    // Without the layout from before, no repair finds what it would repair;
    // the commit goes on all the same.
    Common::Trace::LogError(kFailureLevel, thrown);
    RecordFailedRepair(thrown);
    source_ = CreateOfflineWorkspace(nullptr, {}, {});
  }
  // Only the first entry is kept as the filter for later lookups in the current model, while the
  // snapshot above was made with the whole list.
  pit_ = pits.empty() ? nullptr : pits.front();
}

void boot_restore_impl::PrepareRestoreAllComputers(const std::shared_ptr<computers_workspace>& workspace,
                                                   const PitList& pits) {
  // The same list is passed twice below, so computers A and B reach the snapshot as A, B, A, B.
  // Without a workspace the list is empty and the activation scan is skipped.
  ComputerList all;
  std::shared_ptr<computer_iterator> it = workspace ? workspace->GetComputers() : nullptr;
  for (; it && it->IsValid(); it->Next()) {
    std::shared_ptr<computer_info> computer = it->Get();
    if (std::shared_ptr<computer_identifier> id = computer ? computer->GetIdentifier() : nullptr) all.push_back(id);
  }
  PrepareRestore(workspace, all, pits, all);
}

void boot_restore_impl::PrepareRestoreDefault(const std::shared_ptr<computers_workspace>& workspace) {
  PrepareRestoreAllComputers(workspace, {});
}

void boot_restore_impl::TakeCurrentModel(const std::shared_ptr<computers_workspace>& workspace,
                                         const RestoredPartitions& restored) {
  current_ = workspace;
  current_->SetTmpMode();
  // A caller may pass Restored(), which is this very member; there is nothing to copy then. Any
  // other list replaces the pairs of the earlier call, so Finish needs them passed again: an empty
  // list there would drop them.
  if (&restored != &restored_) restored_ = restored;
}

void boot_restore_impl::RestoreBootability(const std::shared_ptr<computers_workspace>& workspace,
                                           const ComputerList& computers, const RestoredPartitions& restored) {
  if (!workspace) return;
  SelectionKeeper keep(workspace);
  TakeCurrentModel(workspace, restored);
  // Needs the model and the pairs taken just above, and has to come before the passes because the
  // boot store and registry fixes are given its result.
  ComputeChangedDisks();
  if (passes_.obtainBootEntries) RunPass("boot entries before restore", [&] { return passes_.obtainBootEntries(*this); });
  if (passes_.updateBootVariables) RunPass("firmware boot entries", [&] { return passes_.updateBootVariables(*this); });
  WindowsPass();
  PerComputerPass(computers);
  if (passes_.fixRegistries)
    RunPass("offline registries", [&] { return passes_.fixRegistries(*this, computers, changed_); });
}

void boot_restore_impl::RestoreBootabilityAllComputers(const std::shared_ptr<computers_workspace>& workspace) {
  ComputerList all;
  std::shared_ptr<computer_iterator> it = workspace ? workspace->GetComputers() : nullptr;
  for (; it && it->IsValid(); it->Next()) {
    std::shared_ptr<computer_info> computer = it->Get();
    if (std::shared_ptr<computer_identifier> id = computer ? computer->GetIdentifier() : nullptr) all.push_back(id);
  }
  // With no pairs given, only partitions that carry a restored-from identifier count as affected.
  RestoreBootability(workspace, all, {});
}

void boot_restore_impl::Finish(const std::shared_ptr<computers_workspace>& workspace, const ComputerList& computers,
                               const RestoredPartitions& restored) {
  if (!workspace) return;
  SelectionKeeper keep(workspace);
  // Taken again rather than relied on, since Finish also closes commits for which
  // RestoreBootability did not run. The changed disks are not computed again here.
  TakeCurrentModel(workspace, restored);
  for (const std::shared_ptr<computer_info>& computer : ListedComputers(computers)) {
    // The Mac flag also keeps RestoreOtherSystems from running the loader re-activation a second
    // time.
    RestoreOtherSystems(computer, kRestoreMac);
    if (passes_.markProduct) RunPass("product mark", [&] { return passes_.markProduct(*this, computer); });
  }
}

void boot_restore_impl::WindowsPass() {
  // Walks all computers of the current model, not the list the caller gave to RestoreBootability;
  // the affected partitions decide where work is done.
  std::shared_ptr<computer_iterator> it = current_->GetComputers();
  for (; it && it->IsValid(); it->Next()) {
    std::shared_ptr<computer_info> computer = it->Get();
    if (!computer) return;
    if (computer->IsArchive()) continue;
    RestoreBootabilityFunctor functor(*this, passes_);
    // This outer run catches a failure of the walk itself. A failure on one partition was already
    // recorded inside Visit and does not come up again here.
    RunPass("Windows pass", [&] { return IterateComputer(computer, functor); });
    if (passes_.markProduct) RunPass("product mark", [&] { return passes_.markProduct(*this, computer); });
  }
}

void boot_restore_impl::PerComputerPass(const ComputerList& computers) {
  for (const std::shared_ptr<computer_info>& computer : ListedComputers(computers)) {
    if (passes_.fixBootStores)
      RunPass("boot stores", [&] { return passes_.fixBootStores(*this, computer, changed_); });
    // Also runs the loader re-activation, which thus comes after the boot stores are fixed and
    // before the WinRE configuration.
    RestoreOtherSystems(computer, kRestoreLinux);
    if (passes_.fixWinRE && computer->IsUefi())
      RunPass("WinRE configuration", [&] { return passes_.fixWinRE(*this, computer); });
  }
}

std::vector<std::shared_ptr<computer_info>> boot_restore_impl::ListedComputers(const ComputerList& computers) {
  // The matches are collected first, so the passes run after the walk over the computers has
  // ended.
  std::vector<std::shared_ptr<computer_info>> listed;
  std::shared_ptr<computer_iterator> it = current_->GetComputers();
  for (; it && it->IsValid(); it->Next()) {
    std::shared_ptr<computer_info> computer = it->Get();
    if (!computer || computer->IsArchive() || !MatchesAnyIdentifierFilter(computer, computers)) continue;
    listed.push_back(computer);
  }
  return listed;
}

void boot_restore_impl::ComputeChangedDisks() {
  // Starts afresh, so disks found by an earlier call do not stay in the list.
  changed_ = ChangedDisks();
  std::shared_ptr<computer_iterator> computers = current_->GetComputers();
  for (; computers && computers->IsValid(); computers->Next()) {
    std::shared_ptr<computer_info> computer = computers->Get();
    if (!computer || computer->IsArchive()) continue;
    std::shared_ptr<disk_iterator> disks = computer->GetDisks();
    for (; disks && disks->IsValid(); disks->Next()) {
      std::shared_ptr<disk_info> disk = disks->Get();
      if (!disk) continue;
      bool changed = false;
      std::shared_ptr<partition_iterator> parts = disk->GetPartitions();
      for (; !changed && parts && parts->IsValid(); parts->Next()) {
        std::shared_ptr<partition_info> partition = parts->Get();
        if (!partition) continue;
        if (IsNewPartition(partition) || IsAffectedPartition(partition)) {
          changed = true;
        } else if (std::shared_ptr<partition_info> before = FindPreviousPartition(partition)) {
          // A partition that started at 2048 and now starts at 4096 marks the disk even if its
          // length is the same. One such partition is enough, and the loop stops there.
          changed = before->GetStart() != partition->GetStart() || before->GetLength() != partition->GetLength();
        }
      }
      // A partition the disk had and that is gone changes the numbers of
      // those behind it.
      if (std::shared_ptr<disk_info> before = changed ? nullptr : FindPreviousDisk(disk)) {
        // Example: a disk had partitions 1, 2 and 3, and 1 was deleted. The other two kept start
        // and length and are not new, so only this look at the old layout finds the change.
        std::shared_ptr<partition_iterator> old = before->GetPartitions();
        for (; !changed && old && old->IsValid(); old->Next()) {
          std::shared_ptr<partition_info> partition = old->Get();
          changed = partition && !FindCurrentPartition(partition);
        }
      }
      if (changed) changed_.Add(disk->GetIdentifier());
    }
  }
}

// ---------------------------------------------------------------- mapping

std::shared_ptr<partition_info> boot_restore_impl::FindSourcePartition(const std::shared_ptr<partition_info>& current) {
  if (!current) return nullptr;
  // This link is stored in the partition itself and does not depend on the restored pairs.
  const std::shared_ptr<partition_identifier> from = current->GetRestoredFrom();
  if (!from) return nullptr;
  return FindPartitionInWorkspace(source_, from);
}

std::shared_ptr<partition_info> boot_restore_impl::FindPreviousPartition(
    const std::shared_ptr<partition_info>& current) {
  if (!current) return nullptr;
  const std::shared_ptr<partition_identifier> id = current->GetIdentifier();
  if (std::shared_ptr<partition_info> same = FindPartitionInWorkspace(source_, id)) return same;
  for (const auto& [now, before] : restored_) {
    // The first pair that accepts the identifier decides: if its old side is not in the source
    // model, the answer is null and later pairs are not tried.
    if (IdentifierAccepts(now, id)) return FindPartitionInWorkspace(source_, before);
  }
  return nullptr;
}

std::shared_ptr<partition_info> boot_restore_impl::FindCurrentPartition(const std::shared_ptr<partition_info>& source) {
  if (!source) return nullptr;
  const std::shared_ptr<partition_identifier> id = source->GetIdentifier();
  // The identifier wins over the pairs, so a partition that survived under its own identifier is
  // found as itself, even when it was also copied elsewhere.
  if (std::shared_ptr<partition_info> same = FindPartitionInWorkspace(current_, id, pit_)) return same;
  for (const auto& [now, before] : restored_) {
    if (IdentifierAccepts(before, id)) return FindPartitionInWorkspace(current_, now, pit_);
  }
  return nullptr;
}

std::vector<std::shared_ptr<partition_info>> boot_restore_impl::FindCurrentPartitions(
    const std::shared_ptr<partition_info>& source) {
  std::vector<std::shared_ptr<partition_info>> found;
  const std::shared_ptr<partition_identifier> id = source ? source->GetIdentifier() : nullptr;
  // Answers an empty list before the current model has been taken.
  if (!id || !current_) return found;
  std::shared_ptr<computer_iterator> computers = current_->GetComputers();
  for (; computers && computers->IsValid(); computers->Next()) {
    std::shared_ptr<computer_info> computer = computers->Get();
    if (!computer) continue;
    // The pit filter applies to archives only; live computers are searched without one.
    const PartitionList restored =
        FindRestoredPartitions(ComputerRef{computer, computer->IsArchive() ? pit_ : nullptr}, id);
    found.insert(found.end(), restored.begin(), restored.end());
  }
  return found;
}

std::shared_ptr<partition_info> boot_restore_impl::FindSourceInCurrentModel(
    const std::shared_ptr<partition_info>& current) {
  const std::shared_ptr<partition_identifier> from = current ? current->GetRestoredFrom() : nullptr;
  if (!from) return nullptr;
  // Finds the original as it is now, for instance beside its copy after a clone, where
  // FindSourcePartition gives its state before the operation.
  return FindPartitionInWorkspace(current_, from, pit_);
}

std::shared_ptr<disk_info> boot_restore_impl::FindSourceDisk(const std::shared_ptr<disk_info>& current) {
  const std::shared_ptr<disk_identifier> from = current ? current->GetRestoredFrom() : nullptr;
  if (!from) return nullptr;
  return FindDiskInWorkspace(source_, from);
}

std::shared_ptr<disk_info> boot_restore_impl::FindPreviousDisk(const std::shared_ptr<disk_info>& current) {
  if (!current) return nullptr;
  return FindDiskInWorkspace(source_, current->GetIdentifier());
}

bool boot_restore_impl::IsNewPartition(const std::shared_ptr<partition_info>& current) {
  if (!current) return false;
  // A copy is new even if it took a place that existed before. A partition known only through a
  // restored pair is not new when its old side is found, yet IsAffectedPartition still accepts it.
  return current->GetRestoredFrom() != nullptr || FindPreviousPartition(current) == nullptr;
}

bool boot_restore_impl::IsAffectedPartition(const std::shared_ptr<partition_info>& current) {
  if (!current) return false;
  if (current->GetRestoredFrom()) return true;
  const std::shared_ptr<partition_identifier> id = current->GetIdentifier();
  for (const auto& pair : restored_) {
    // Only the current side of the pair is tested; being the source of a restore does not make a
    // partition affected.
    if (IdentifierAccepts(pair.first, id)) return true;
  }
  return false;
}

std::shared_ptr<WakgActivation> boot_restore_impl::FindActivation(
    const std::shared_ptr<computer_info>& computer) const {
  const std::shared_ptr<computer_identifier> id = computer ? computer->GetIdentifier() : nullptr;
  for (const auto& [owner, activation] : activations_) {
    if (IdentifierAccepts(owner, id)) return activation;
  }
  return nullptr;
}

// ---------------------------------------------------------------- hand-off

void boot_restore_impl::RestoreOtherSystems(const std::shared_ptr<computer_info>& computer, std::uint32_t flag) {
  HandOffToLinuxAndMac(computer, flag);
  // The test asks whether any computer had an activation, not this one; the pass can look up the
  // computer's own with FindActivation.
  if (flag == kRestoreLinux && !activations_.empty() && passes_.restoreActivation)
    RunPass("loader re-activation", [&] { return passes_.restoreActivation(*this, computer); });
}

void boot_restore_impl::HandOffToLinuxAndMac(const std::shared_ptr<computer_info>& computer, std::uint32_t flag) {
  DiskMap disks;
  PartitionMap partitions;
  std::shared_ptr<disk_iterator> it = computer ? computer->GetDisks() : nullptr;
  for (; it && it->IsValid(); it->Next()) {
    std::shared_ptr<disk_info> disk = it->Get();
    if (!disk) continue;
    std::shared_ptr<disk_info> before = FindSourceDisk(disk);
    // The source is preferred: if disk 0 was cloned onto disk 1, disk 1 maps to the old disk 0 and
    // not to its own former content.
    if (!before) before = FindPreviousDisk(disk);
    if (before) {
      // The pair holds the current disk first and the old one second, while the trace line below
      // names them the other way round.
      disks.emplace_back(disk, before);
      Fdisk::FormatMessage line(u"Mapping from {0} to {1}");
      line.AddArgumentW(DescribeDiskForTrace(before));
      line.AddArgumentW(DescribeDiskForTrace(disk));
      Common::Trace::Log(kMappingLevel, kBootRepairCategory, 0, line.Text().c_str());
    }
    std::shared_ptr<partition_iterator> parts = disk->GetPartitions();
    for (; parts && parts->IsValid(); parts->Next()) {
      std::shared_ptr<partition_info> partition = parts->Get();
      if (!partition) continue;
      std::shared_ptr<partition_info> was = FindSourcePartition(partition);
      if (!was) was = FindPreviousPartition(partition);
      // A partition with neither a source nor a former state, such as one just created, is left
      // out of the map.
      if (was) partitions.emplace_back(partition, was);
    }
  }
  // Mapped disks alone are not enough: without a mapped partition nothing is handed on, and no
  // notice of a missing restorer is traced.
  if (partitions.empty()) return;
  const std::uint32_t kind = flag == 0 ? kRestoreLinux : kRestoreMac;
  // Read once into a local, so the null test and the call use the same restorer even if another is
  // installed meanwhile.
  const OtherSystemsRestorer restorer = InstalledOtherSystemsRestorer();
  if (!restorer) {
    Common::Trace::LogA(kMappingLevel, kBootRepairCategory, 0,
                        kind == kRestoreLinux ? "No Linux bootability restore is installed; nothing is handed on."
                                              : "No Mac bootability restore is installed; nothing is handed on.");
    return;
  }
  RunPass(kind == kRestoreLinux ? "Linux bootability" : "Mac bootability",
          [&] { return restorer(disks, partitions, computer, kind); });
}

}  // namespace zarn

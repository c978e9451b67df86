#include "core/products/zarn/cfg_os/wakg_activation.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/common/trace.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_products_zarn.h"

namespace zarn {

namespace {

constexpr std::uint32_t kCategory = 0x39;
constexpr int kLineLevel = 1;
constexpr char16_t kLoaderDirectory[] = u"bramble";
constexpr char16_t kActivationFile[] = u"wakg.bin";

std::mutex gActivatorLock;
std::shared_ptr<WakgActivator>& Activator() {
  static std::shared_ptr<WakgActivator> activator;
  return activator;
}

Common::Error NotReactivated(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::ZarnLoaderNotReactivated, Msg::ZarnLoaderNotReactivated);
}

}  // namespace

void InstallWakgActivator(std::shared_ptr<WakgActivator> activator) {
  std::lock_guard<std::mutex> hold(gActivatorLock);
  Activator() = std::move(activator);
}

std::shared_ptr<WakgActivator> InstalledWakgActivator() {
  std::lock_guard<std::mutex> hold(gActivatorLock);
  return Activator();
}

bool CheckWakgActivation(const std::shared_ptr<computer_info>& computer, std::uint32_t kind) {
  const std::shared_ptr<WakgActivator> activator = InstalledWakgActivator();
  return activator && activator->CheckActivation(computer, kind);
}

bool IsWakgActivationValid(const std::shared_ptr<computer_info>& computer) {
  try {
    return CheckWakgActivation(computer, 0);
  } catch (const Common::Error&) {
    return false;
  }
}

WakgActivation FindWakgActivation(const std::shared_ptr<computer_info>& computer) {
  const std::shared_ptr<WakgActivator> activator = InstalledWakgActivator();
  if (!activator || !IsWakgActivationValid(computer)) return {};
  std::shared_ptr<partition_info> partition;
  std::shared_ptr<disk_info> mbrDisk;
  try {
    activator->FindBootPartition(computer, partition, mbrDisk);
  } catch (const Common::Error&) {
    return {};
  }
  if (!partition || !mbrDisk) return {};
  std::shared_ptr<partition_identifier> id = partition->GetIdentifier();
  if (!id) return {};
  MountedRootHolder root(partition->OpenRootDirectory(false));
  if (!root) return {};
  std::unique_ptr<i_dir> dir = OpenSubdirectory(root.get(), kLoaderDirectory);
  if (!dir) return {};
  std::unique_ptr<i_dir::iterator> file(dir->GetIterator(kActivationFile));
  if (!file || file->Failed()) return {};
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  if (!self || self->Failed()) return {};
  WakgActivation record;
  record.partition = std::move(id);
  record.directory = self->FileName();
  record.file = kActivationFile;
  record.mbrDisk = mbrDisk->GetIdentifier();
  return record;
}

Common::Error FixWakgActivation(const std::shared_ptr<computer_info>& computer,
                                const std::shared_ptr<partition_info>& partition, const WakgActivation& record) {
  const std::shared_ptr<WakgActivator> activator = InstalledWakgActivator();
  if (!activator) {
    Common::Trace::LogA(kLineLevel, kCategory, 0, "No recovery loader activator is installed; nothing is repaired.");
    return NotReactivated(CORVANE_HERE);
  }
  // The loader's own check is not asked first: a loader that still reaches
  // its files may read them from where they were, since a move leaves the
  // old sectors as they were until something else is written there. The
  // maps are rebuilt from where the file lies now in any case; blocks that
  // did not change are not written, so an unmoved loader is left as it is.
  // The MBR to re-point is the one that named the loader before, on a disk
  // the BIOS numbers; no other disk's sector 0 is ever written.
  const std::shared_ptr<disk_info> mbrDisk = FindDiskOnComputer(computer, record.mbrDisk);
  if (!mbrDisk || mbrDisk->GetBiosNumber() == 0) return NotReactivated(CORVANE_HERE);
  if (!partition) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
  MountedRootHolder root(partition->OpenRootDirectory(true));
  if (!root) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
  std::unique_ptr<i_dir> opened(root.get()->OpenDir(record.directory.c_str()));
  auto* dir = dynamic_cast<rio_dir*>(opened.get());
  if (!dir) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
  std::unique_ptr<rio_file> file(dir->OpenIO(record.file.c_str(), false));
  if (!file) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnLoaderFileNotOpened);
  if (Common::Error e = activator->RecoverActivation(computer, *dir, std::move(file), mbrDisk); e.HasError())
    return e;
  opened.reset();
  // What the recovery wrote in the folder is in the volume's cache until the
  // root's flush.
  return root.Release();
}

Activations ScanWakgActivations(const std::shared_ptr<computers_workspace>& workspace) {
  Activations found;
  std::shared_ptr<computer_iterator> it = workspace ? workspace->GetComputers() : nullptr;
  for (; it && it->IsValid(); it->Next()) {
    const std::shared_ptr<computer_info> computer = it->Get();
    if (!computer) continue;
    try {
      auto record = std::make_shared<WakgActivation>(FindWakgActivation(computer));
      if (!record->partition) continue;
      const std::shared_ptr<computer_identifier> id = computer->GetIdentifier();
      if (!id) break;
      bool replaced = false;
      for (auto& [owner, activation] : found) {
        if (IdentifierAccepts(owner, id)) {
          activation = record;
          replaced = true;
          break;
        }
      }
      if (!replaced) found.emplace_back(id, std::move(record));
    } catch (const Common::Error&) {
      // This computer has no record; the others keep theirs.
    }
  }
  return found;
}

Common::Error RestoreWakgActivation(boot_restore_impl& driver, const std::shared_ptr<computer_info>& computer) {
  // An activation that still reaches its files is not taken as proof that
  // they did not move (FixWakgActivation rebuilds the maps where they lie).
  if (!computer || computer->IsUefi()) return {};
  std::shared_ptr<disk_iterator> disks = computer->GetDisks();
  if (!disks) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnLoaderNoDisks);
  // Each activation is re-activated once, and each one's failure is a
  // failed repair of its own: the next disk's success never hides it.
  std::vector<std::shared_ptr<partition_identifier>> done;
  for (; disks->IsValid(); disks->Next()) {
    const std::shared_ptr<disk_info> disk = disks->Get();
    if (!disk) continue;
    std::shared_ptr<disk_info> before = driver.FindSourceDisk(disk);
    if (!before) before = driver.FindPreviousDisk(disk);
    if (!before) continue;
    const std::shared_ptr<computer_info> sourceComputer = before->GetComputer();
    if (!sourceComputer) continue;
    const std::shared_ptr<computer_identifier> sourceId = sourceComputer->GetIdentifier();
    std::shared_ptr<WakgActivation> record;
    for (const auto& [owner, activation] : driver.GetActivations()) {
      if (IdentifierAccepts(owner, sourceId)) {
        record = activation;
        break;
      }
    }
    if (!record) continue;
    const std::shared_ptr<partition_info> was = FindPartitionOnComputer(ComputerRef{sourceComputer, nullptr}, record->partition);
    if (!was) continue;
    std::vector<std::shared_ptr<partition_info>> candidates = driver.FindCurrentPartitions(was);
    if (candidates.empty()) {
      // A partition that only moved is found through its previous self.
      std::shared_ptr<partition_iterator> parts = disk->GetPartitions();
      for (; parts && parts->IsValid() && candidates.empty(); parts->Next()) {
        const std::shared_ptr<partition_info> x = parts->Get();
        if (!x) continue;
        std::shared_ptr<partition_info> source = driver.FindSourcePartition(x);
        if (!source) source = driver.FindPreviousPartition(x);
        if (!source) continue;
        const std::shared_ptr<partition_identifier> sourcePartition = source->GetIdentifier();
        for (const auto& [owner, activation] : driver.GetActivations()) {
          if (activation && IdentifierAccepts(activation->partition, sourcePartition)) {
            candidates.push_back(x);
            record = activation;
            break;
          }
        }
      }
    }
    for (const std::shared_ptr<partition_info>& candidate : candidates) {
      const std::shared_ptr<disk_info> candidateDisk = candidate->GetDisk();
      const std::shared_ptr<computer_info> owner = candidateDisk ? candidateDisk->GetComputer() : nullptr;
      if (!owner || !ComputerMatchesIdentifierFilter(owner, computer)) continue;
      const std::shared_ptr<partition_identifier> id = candidate->GetIdentifier();
      bool again = false;
      for (const auto& handled : done) again = again || IdentifierAccepts(handled, id);
      if (again) break;
      done.push_back(id);
      driver.RunPass("recovery loader", [&]() -> Common::Error {
        Common::Error fixed;
        try {
          fixed = FixWakgActivation(computer, candidate, *record);
        } catch (const Common::Error& thrown) {
          fixed = thrown;
        }
        if (fixed.IsOk()) return {};
        Common::Error error(CORVANE_HERE, Msg::Id::ZarnLoaderNotReactivated, Msg::ZarnLoaderNotReactivated);
        error.AddError(fixed);
        return error;
      });
      break;
    }
  }
  return {};
}

}  // namespace zarn

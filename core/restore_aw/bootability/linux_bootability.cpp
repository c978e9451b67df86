/*
 * Walks the disks and partitions of a computer, finds its Linux boot loaders and repairs what they
 * need to start. VisitDiskSubsystem drives a visitor; LoaderWalker turns what it is shown into
 * OnBootSector and OnUefiLoaderDirectory calls. GrubActivator repairs inside those calls, while
 * OSActivator only gathers loaders and partitions. FixFstabOfLoader therefore belongs after the
 * walk: it resolves root partitions against the set the walk has filled. Loader code and patchers
 * are reached through the shared table gServices, read at each call, so a newly installed table
 * takes effect at once.
 */
#include "core/restore_aw/bootability/linux_bootability.h"

#include <cstring>
#include <utility>

#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/cfg_os/grub_supp/uefi_common_loader.h"
#include "core/products/zarn/os_enum/partition_helper.h"
#include "core/common/text_convert.h"
#include "core/restore_aw/bootability/bootability.h"
#include "core/restore_aw/bootability/fstab_patcher.h"
#include "core/restore_aw/bootability/grub_conf_patcher.h"
#include "core/restore_aw/bootability/linux_boot.h"
#include "core/restore_aw/bootability/partitions_dispatcher.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

// The loader code of the GRUB and ELILO support, the systems a loader
// starts and the two patchers.
LoaderServices RealLoaders() {
  LoaderServices s;
  // The lambdas capture nothing, which is what lets them convert to the plain function pointers of
  // LoaderServices; one with a capture would not compile.
  s.createActivator = [](const std::shared_ptr<zarn::GrubLayout>& layout) {
    return zarn::GrubActivator::Create(layout);
  };
  s.createUefiActivator = [](const std::shared_ptr<zarn::GrubLayout>& layout,
                             const std::shared_ptr<zarn::partition_info>& esp, i_dir& directory,
                             std::shared_ptr<zarn::ESPFixer>& fixer) {
    return zarn::CommonUefiActivator::Create(layout, esp, directory, fixer);
  };
  s.createLoader = [](const std::shared_ptr<zarn::GrubLayout>& layout, Common::Error& error) {
    return zarn::GrubLoader::Create(layout, &error);
  };
  s.createUefiLoader = [](const std::shared_ptr<zarn::GrubLayout>& layout,
                          const std::shared_ptr<zarn::partition_info>& esp, i_dir& directory, Common::Error& error) {
    return zarn::GrubLoader::Create(layout, esp, directory, &error);
  };
  s.listSystems = ListLoaderSystems;
  s.fixGrub = FixGrubConfiguration;
  s.fixFstab = FixFstabFile;
  return s;
}

// Set by an initialiser that runs at program start. Static initialisers of other source files may
// run earlier and see null entries, which the callers treat as nothing to do.
LoaderServices gServices = RealLoaders();

// A repair that failed: traced, and kept for the program to name once the
// run is over (the walk itself goes on).
void LogFailedRepair(const Common::Error& error) {
  Common::Trace::LogError(3, error);
  zarn::RecordFailedRepair(error);
}

// Other kinds of volume get no search for an EFI folder and go straight to the boot record check.
bool IsFatKind(std::uint32_t kind) { return kind == zarn::kKindFat16 || kind == zarn::kKindFat32; }

// Decides only whether a missing or unreadable EFI folder is worth a trace. It does not choose the
// volumes to search, so a FAT volume with another type byte is searched too.
constexpr std::uint8_t kEfiSystemTypeByte = 0xEF;

// An error of the walk with its text and, when there is one, its cause.
Common::Error WalkError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                        const Common::Error& cause = {}) {
  Common::Error error(where, id, text);
  // An empty cause is left out, so callers can pass a folder's error without testing it first.
  if (!cause.IsEmpty()) error.AddError(cause);
  return error;
}

constexpr char kByUuid[] = "/dev/disk/by-uuid/";

bool IsLinuxSystem(std::int32_t type) {
  // ListLoaderSystems builds its systems with kOsLinux; the other three types matter when a
  // different listSystems entry is installed.
  return type == kOsLinux || type == kOsLinuxMbr || type == kOsAspLinuxMbr || type == kOsKernel;
}

}  // namespace

// Replaces the whole table and merges nothing: an entry left null switches that step off. To
// change one entry, start from DefaultLoaderServices, set the entry and install the result.
void InstallLoaderServices(const LoaderServices& services) { gServices = services; }
LoaderServices DefaultLoaderServices() { return RealLoaders(); }
// Refers to the live table, so a caller who wants to put the old services back must copy it before
// installing new ones.
const LoaderServices& InstalledLoaderServices() { return gServices; }

Common::Error FixGrubBootability(const std::shared_ptr<zarn::GrubLoader>& loader, PartitionMapping& mapping) {
  return gServices.fixGrub ? gServices.fixGrub(loader, mapping) : Common::Error();
}

Common::Error FixFstabBootability(i_dir* root, PartitionMapping& mapping,
                                  const std::shared_ptr<zarn::partition_info>& systemRoot, bool restoredRoot) {
  return gServices.fixFstab ? gServices.fixFstab(root, mapping, systemRoot, restoredRoot) : Common::Error();
}

// Works in two steps: collect root partitions from the boot entries, then build one system for
// each. Roots are not made unique here: two entries with the same "root=" give two systems, and
// FixFstabOfLoader drops the repeat.
std::vector<std::shared_ptr<zarn::os_info>> ListLoaderSystems(const std::shared_ptr<zarn::GrubLoader>& loader,
                                                              const std::shared_ptr<zarn::PartitionSet>& partitions) {
  std::vector<std::shared_ptr<zarn::os_info>> systems;
  if (!loader || !partitions) return systems;
  const std::shared_ptr<zarn::partition_info> boot = loader->GetBootPartition();
  const std::string path = loader->GetConfigPath();
  if (!boot || path.empty()) return systems;
  try {
    // Kept outside the inner block because the roots outlive it, while the mount helper and the
    // parsed configuration are gone before the partition set is searched below.
    std::vector<std::shared_ptr<zarn::partition_info>> roots;
    {
      // Only read: the root is opened without the write flag.
      zarn::GrubPartitionHelper bootRoot(boot, zarn::ROPartitionMounter::Instance());
      std::unique_ptr<i_dir> folder;
      if (!bootRoot.OpenFileInDir(path, folder) || !folder) {
        // Caught at the end of this function, so a missing configuration gives an empty list. The
        // etc/issue fallback is only for a configuration that was read but named no known root.
        throw MakeBootabilityError(CORVANE_HERE, Msg::Id::Grub2FileNotFound,
                                   Common::LocalizeText(Msg::Grub2FileNotFound), {Common::WidenBytesToString(path.data(), path.size())});
      }
      // For "/boot/grub/grub.cfg" the last slash is at index 10 and the leaf is "grub.cfg"; a path
      // without a slash is its own leaf.
      const std::size_t slash = path.find_last_of('/');
      const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
      // Ownership of the folder passes to the configuration. Locals are destroyed in reverse
      // order, so the configuration goes before bootRoot, the helper that opened the folder.
      std::unique_ptr<LinuxBoot> config =
          LinuxBoot::Create(std::shared_ptr<i_dir>(folder.release()), Common::WidenBytesToString(leaf.data(), leaf.size()));
      for (auto it = config->GetBootEntries(); it && it->IsValid(); it->Next()) {
        // An entry whose value has none of the prefixes below, or names a partition outside the
        // set, adds no root and raises no error.
        const std::string root = it->Get()->GetRootParameter();
        std::shared_ptr<zarn::partition_info> found;
        if (root.starts_with(linux_keys::kLabel)) {
          found = partitions->FindByLabel(root.substr(std::strlen(linux_keys::kLabel)));
        } else if (root.starts_with(linux_keys::kUuid)) {
          found = partitions->FindByUuid(root.substr(std::strlen(linux_keys::kUuid)));
        } else if (root.starts_with(kByUuid)) {
          // The prefix has 18 characters, so "/dev/disk/by-uuid/1234-ABCD" is looked up as
          // "1234-ABCD". This test stands before the device name test so that a path matching both
          // prefixes is read as a UUID.
          found = partitions->FindByUuid(root.substr(std::strlen(kByUuid)));
        } else if (root.starts_with(linux_keys::kDev)) {
          found = partitions->FindByDeviceName(root.substr(std::strlen(linux_keys::kDev)));
        }
        if (found) roots.push_back(found);
      }
    }
    // One resolved entry is enough to prevent this fallback, even when other entries could not be
    // resolved.
    if (roots.empty()) roots = partitions->GetEtcIssuePartitions();
    const std::vector<std::shared_ptr<zarn::partition_info>> swaps = partitions->GetSwapPartitions();
    for (const std::shared_ptr<zarn::partition_info>& root : roots) {
      auto system = std::make_shared<zarn::os_info_impl>(kOsLinux);
      system->SetDisk(loader->GetDisk());
      system->SetBootPartition(boot);
      system->SetSystemPartition(root);
      system->SetBootConfigPath(Common::WidenBytesToString(path.data(), path.size()));
      // Each system gets the same list, all swap partitions of the set, and not just those its own
      // fstab names.
      if (!swaps.empty()) system->SetSwapPartitions(swaps);
      systems.push_back(std::move(system));
    }
  } catch (const Common::Error& error) {
    Common::Trace::LogError(3, error);
    // All or nothing: if building the third system throws, the two already in the list are dropped
    // as well.
    systems.clear();
  }
  return systems;
}

void VisitDiskSubsystem(const std::shared_ptr<zarn::computer_info>& computer, DiskSubsystemVisitor& visitor) {
  if (!computer || !visitor.VisitComputer(computer)) return;
  // Shows a disk before its partitions, so the visitor can prepare for them or refuse them by
  // returning false.
  auto handle = [&](const std::shared_ptr<zarn::disk_info>& disk) {
    if (!visitor.VisitDisk(computer, disk)) return;
    for (auto parts = disk->GetPartitions(); parts && parts->IsValid(); parts->Next()) {
      if (std::shared_ptr<zarn::partition_info> partition = parts->Get()) visitor.VisitPartition(computer, disk, partition);
    }
  };
  constexpr std::uint32_t kFirstBiosDisk = 0x80;
  if (computer->IsUefi()) {
    for (auto disks = computer->GetDisks(); disks && disks->IsValid(); disks->Next()) {
      if (std::shared_ptr<zarn::disk_info> disk = disks->Get()) handle(disk);
    }
    return;
  }
  // GRUB's first drive is the one the BIOS boots: its loader goes first.
  for (bool first : {true, false}) {
    for (auto disks = computer->GetDisks(); disks && disks->IsValid(); disks->Next()) {
      std::shared_ptr<zarn::disk_info> disk = disks->Get();
      // The two passes split the disks between them. With disks numbered 0x81, 0x80 and 0x82, the
      // first pass handles 0x80 and the second 0x81 and 0x82. If no disk has number 0x80, the
      // first pass does nothing.
      if (disk && (disk->GetBiosNumber() == kFirstBiosDisk) == first) handle(disk);
    }
  }
}

bool LoaderWalker::VisitDisk(const std::shared_ptr<zarn::computer_info>&, const std::shared_ptr<zarn::disk_info>& disk) {
  const std::uint32_t style = disk->GetPartitionStyle();
  if (style != zarn::kStyleMbr && style != zarn::kStyleGpt) return false;
  // A skipped disk loses only its own boot sector check. The result is still true, so its
  // partitions are visited and each is tested for skipping by itself.
  if (!finder_->IsSkippedDisk(disk)) CheckDisk(disk);
  return true;
}

void LoaderWalker::VisitPartition(const std::shared_ptr<zarn::computer_info>&,
                                  const std::shared_ptr<zarn::disk_info>& disk,
                                  const std::shared_ptr<zarn::partition_info>& partition) {
  if (!finder_->IsSkippedPartition(partition)) CheckForLoaderInPBR(disk, partition);
}

void LoaderWalker::CheckDisk(const std::shared_ptr<zarn::disk_info>& disk) { OnBootSector(disk, disk->GetSimpleDisk()); }

void LoaderWalker::CheckForLoaderInPBR(const std::shared_ptr<zarn::disk_info>& disk,
                                       const std::shared_ptr<zarn::partition_info>& partition) {
  if (partition->IsPrimary() && IsFatKind(partition->GetKind())) {
    // Looking only: the root is opened without the write flag.
    std::unique_ptr<i_dir> root = partition->OpenRootDirectory(false);
    if (!root) {
      Common::Trace::LogError(3, WalkError(CORVANE_HERE, Msg::Id::BootabEspNotMounted, Msg::BootabEspNotMounted));
      return;
    }
    std::unique_ptr<i_dir> efi(root->OpenDir(u"EFI"));
    if (!efi) {
      // A FAT volume without an EFI folder is common, so its absence is traced only when the type
      // byte marks an EFI system partition.
      if (partition->GetTypeByte() == kEfiSystemTypeByte) {
        Common::Trace::LogError(3, WalkError(CORVANE_HERE, Msg::Id::BootabEfiDirNotOpened, Msg::BootabEfiDirNotOpened,
                                             root->error));
      }
      static_cast<void>(zarn::ReleaseMountedRoot(root));  // looked only
      return;
    }
    CheckForUefiLoadersInESP(disk, partition, *efi);
    // The folder was opened from this root, so it is closed before the root is released.
    efi.reset();
    static_cast<void>(zarn::ReleaseMountedRoot(root));  // looked only
  }
  // Reached also after the EFI folders were searched, so one volume can yield both UEFI loaders
  // and a boot record loader.
  OnBootSector(disk, partition->GetSimpleDisk());
}

void LoaderWalker::CheckForUefiLoadersInESP(const std::shared_ptr<zarn::disk_info>& disk,
                                            const std::shared_ptr<zarn::partition_info>& partition, i_dir& efi) {
  std::unique_ptr<i_dir::iterator> it(efi.GetIterator());
  if (!it) {
    if (partition->GetTypeByte() == kEfiSystemTypeByte) {
      Common::Trace::LogError(3, WalkError(CORVANE_HERE, Msg::Id::BootabEfiDirNotOpened, Msg::BootabEfiDirNotOpened,
                                           efi.error));
    }
    return;
  }
  // Failed() is the only end condition, so it must turn true after the last entry too; a read
  // error halfway ends the search in the same way, without a trace.
  for (; !it->Failed(); it->Next()) {
    if (it->FileType() != FileType::kDirectory) continue;
    std::unique_ptr<i_dir> directory(efi.OpenDir(it.get()));
    if (directory) OnUefiLoaderDirectory(disk, partition, *directory);
    // Keeps an error from one folder, such as a failed open, from being taken for an error of the
    // next.
    efi.ClearError();
  }
}

std::shared_ptr<MappedLayout> LoaderWalker::CreateMappedLayout(const std::shared_ptr<zarn::disk_info>& disk,
                                                               Fdisk::SimpleDisk* device) {
  return std::make_shared<MappedLayout>(finder_, disk, device);
}

void GrubActivator::OnBootSector(const std::shared_ptr<zarn::disk_info>& disk,
                                 const std::shared_ptr<Fdisk::SimpleDisk>& device) {
  if (!gServices.createActivator) return;
  // Two layouts describe the same device: the activator works on the mapped one, which carries the
  // finder, and the loader opened afterwards gets the plain one. The two null arguments mark a
  // boot sector loader.
  std::shared_ptr<zarn::GrubActivator> activator = gServices.createActivator(CreateMappedLayout(disk, device.get()));
  if (activator) ReactivateGrub(*activator, zarn::CreateGrubLayout(disk, device), nullptr, nullptr);
}

void GrubActivator::OnUefiLoaderDirectory(const std::shared_ptr<zarn::disk_info>& disk,
                                          const std::shared_ptr<zarn::partition_info>& partition, i_dir& directory) {
  if (!gServices.createUefiActivator) return;
  // Held in a local declared before the activator, and so destroyed after it, because the mapped
  // layout gets only a raw pointer to the device.
  std::shared_ptr<Fdisk::SimpleDisk> device = partition->GetSimpleDisk();
  std::shared_ptr<zarn::ESPFixer> fixer;
  std::shared_ptr<zarn::GrubActivator> activator =
      gServices.createUefiActivator(CreateMappedLayout(disk, device.get()), partition, directory, fixer);
  if (activator) {
    ReactivateGrub(*activator, zarn::CreateGrubLayout(disk, device), partition, &directory);
  } else if (fixer) {
    // The default loader repaired as far as it goes; its failure is not the walk's.
    (void)fixer->Fix();
  }
}

void GrubActivator::ReactivateGrub(zarn::GrubActivator& activator, const std::shared_ptr<zarn::GrubLayout>& layout,
                                   const std::shared_ptr<zarn::partition_info>& partition, i_dir* directory) {
  std::shared_ptr<zarn::partition_info> boot = activator.GetBootPartition();
  // Without a boot partition there is nothing to point the loader at, so its configuration is left
  // alone too.
  if (!boot) {
    Common::Trace::Log(1, kBootabilityTraceCategory, 0, Common::LocalizeText(Msg::BootabLoaderNotResolved));
    return;
  }
  Common::Error activated = activator.Activate(boot);
  // A failed activation is recorded but does not end the work: the configuration is still patched
  // below.
  if (activated.HasError()) LogFailedRepair(activated);

  Common::Error error;
  // Opened only after Activate has run, so the loader is read in the state that call left behind.
  std::shared_ptr<zarn::GrubLoader> loader;
  if (!partition && !directory) {
    if (gServices.createLoader) loader = gServices.createLoader(layout, error);
  } else if (partition && directory) {
    if (gServices.createUefiLoader) loader = gServices.createUefiLoader(layout, partition, *directory, error);
  } else {
    Common::Trace::LogError(2, WalkError(CORVANE_HERE, Msg::Id::BootabLoaderHalfGiven, Msg::BootabLoaderHalfGiven));
    return;
  }
  if (!loader) {
    // Failing to open the loader is traced but not recorded as a failed repair. A null loader
    // without an error just means there is no configuration to patch.
    if (error.HasError()) Common::Trace::LogError(2, error);
    return;
  }
  Common::Error fixed = FixGrubBootability(loader, *mapping_);
  if (fixed.HasError()) LogFailedRepair(fixed);
}

bool OSActivator::VisitDisk(const std::shared_ptr<zarn::computer_info>& computer,
                            const std::shared_ptr<zarn::disk_info>& disk) {
  // Runs before the partition style is tested, so partitions of a disk the base class then refuses
  // are still in the set and can be found as a Linux root.
  for (auto parts = disk->GetPartitions(); parts && parts->IsValid(); parts->Next()) {
    std::shared_ptr<zarn::partition_info> partition = parts->Get();
    if (partition && !finder_->IsSkippedPartition(partition)) partitions_->AddPartition(partition);
  }
  return LoaderWalker::VisitDisk(computer, disk);
}

void OSActivator::CheckForLoaderInPBR(const std::shared_ptr<zarn::disk_info>& disk,
                                      const std::shared_ptr<zarn::partition_info>& partition) {
  // During a walk VisitDisk has already offered this partition to the set; adding it here covers
  // calls made directly to this method.
  partitions_->AddPartition(partition);
  LoaderWalker::CheckForLoaderInPBR(disk, partition);
}

void OSActivator::OnBootSector(const std::shared_ptr<zarn::disk_info>& disk,
                               const std::shared_ptr<Fdisk::SimpleDisk>& device) {
  if (!gServices.createLoader) return;
  Common::Error error;
  std::shared_ptr<zarn::GrubLoader> loader = gServices.createLoader(zarn::CreateGrubLayout(disk, device), error);
  // Loader and error are handled separately: a loader that comes back together with an error is
  // kept, and the error is traced.
  if (loader) loaders_.push_back(std::move(loader));
  if (error.HasError()) Common::Trace::LogError(2, error);
}

void OSActivator::OnUefiLoaderDirectory(const std::shared_ptr<zarn::disk_info>& disk,
                                        const std::shared_ptr<zarn::partition_info>& partition, i_dir& directory) {
  if (!gServices.createUefiLoader) return;
  Common::Error error;
  // The folder is closed soon after this call returns, while the loader stays in loaders_. A
  // createUefiLoader entry must therefore read what it needs now and not keep the reference.
  std::shared_ptr<zarn::GrubLoader> loader =
      gServices.createUefiLoader(zarn::CreateGrubLayout(disk, partition->GetSimpleDisk()), partition, directory, error);
  if (loader) loaders_.push_back(std::move(loader));
  if (error.HasError()) Common::Trace::LogError(2, error);
}

void OSActivator::FixFstabOfLoader(const std::shared_ptr<zarn::GrubLoader>& loader) {
  if (!gServices.listSystems) return;
  // New for each call, so the once-per-root rule holds within one loader.
  UniquePartitionList fixed;
  for (const std::shared_ptr<zarn::os_info>& system : gServices.listSystems(loader, partitions_)) {
    if (!system || !IsLinuxSystem(system->GetType())) continue;
    // A root that several entries of one loader start is fixed once.
    std::shared_ptr<zarn::partition_info> root = system->GetSystemPartition();
    // Insert answers whether the root was new. For roots A, B, A the third call returns false and
    // A is not patched again.
    if (root && fixed.Insert(root)) FixSystemFstab(root);
  }
}

void OSActivator::FixSystemFstab(const std::shared_ptr<zarn::partition_info>& root) {
  // The fstab patcher writes: its root is opened for writing.
  std::unique_ptr<zarn::PartitionHelper> helper =
      zarn::CreatePartitionHelper(root, zarn::RWPartitionMounter::Instance());
  i_dir* directory = nullptr;
  try {
    // Nothing here frees the returned pointer; the helper must stay alive until the patcher is
    // done. Failure to open arrives as an exception and is turned into a recorded repair failure,
    // so the loader's remaining roots still get their turn.
    directory = helper->GetRootDirectory();
  } catch (const Common::Error& error) {
    LogFailedRepair(error);
    return;
  }
  // The last argument tells the patcher whether this root was itself moved, which it cannot see
  // from the folder alone.
  Common::Error error = FixFstabBootability(directory, *mapping_, root, mapping_->IsMovedPartition(root));
  if (error.HasError()) LogFailedRepair(error);
}

}  // namespace RestoreAnywhere

// The walk over a restored computer that finds the installed Linux boot
// loaders: the boot sector of every MBR and GPT disk (the disk with BIOS
// number 0x80 first on a BIOS computer), the boot record of every
// partition, and every folder under EFI on a primary FAT volume.
// GrubActivator re-points each loader it finds at its boot partition's new
// place and patches its configuration; OSActivator only collects the
// loaders, and afterwards repairs the fstab of every Linux system a
// collected loader starts, once per root.
//
// The loader code, the list of systems a loader starts and the
// configuration and fstab patchers are reached through LoaderServices; an
// entry left empty answers "no loader" or success and touches nothing. A loader whose re-activation, configuration
// or fstab patch fails is traced and recorded as a failed repair, and the
// walk goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/esp_fixer.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/products/zarn/os_enum/os_info.h"
#include "core/products/zarn/os_enum/partition_set.h"
#include "core/restore_aw/bootability/mapped_objects_finder.h"
#include "core/restore_aw/bootability/part_map.h"

namespace RestoreAnywhere {

// Operating-system types of a loader's entries that have an fstab.
inline constexpr std::int32_t kOsLinux = 34;
inline constexpr std::int32_t kOsLinuxMbr = 53;
inline constexpr std::int32_t kOsAspLinuxMbr = 54;
inline constexpr std::int32_t kOsKernel = 55;

struct LoaderServices {
  // The installed boot code of a disk or partition device, as an activator.
  std::shared_ptr<zarn::GrubActivator> (*createActivator)(const std::shared_ptr<zarn::GrubLayout>& layout) = nullptr;
  // A loader folder of an EFI system partition; when its loader cannot be
  // read, a fixer of its kind may come back instead.
  std::shared_ptr<zarn::GrubActivator> (*createUefiActivator)(const std::shared_ptr<zarn::GrubLayout>& layout,
                                                              const std::shared_ptr<zarn::partition_info>& esp,
                                                              i_dir& directory,
                                                              std::shared_ptr<zarn::ESPFixer>& fixer) = nullptr;
  std::shared_ptr<zarn::GrubLoader> (*createLoader)(const std::shared_ptr<zarn::GrubLayout>& layout,
                                                    Common::Error& error) = nullptr;
  std::shared_ptr<zarn::GrubLoader> (*createUefiLoader)(const std::shared_ptr<zarn::GrubLayout>& layout,
                                                        const std::shared_ptr<zarn::partition_info>& esp,
                                                        i_dir& directory, Common::Error& error) = nullptr;
  // The systems a loader's configuration starts, over the partitions seen.
  std::vector<std::shared_ptr<zarn::os_info>> (*listSystems)(const std::shared_ptr<zarn::GrubLoader>& loader,
                                                             const std::shared_ptr<zarn::PartitionSet>& partitions) =
      nullptr;
  Common::Error (*fixGrub)(const std::shared_ptr<zarn::GrubLoader>& loader, PartitionMapping& mapping) = nullptr;
  // `root` is the file system of the Linux root `systemRoot`; `restoredRoot`
  // tells whether the operation moved that root.
  Common::Error (*fixFstab)(i_dir* root, PartitionMapping& mapping,
                            const std::shared_ptr<zarn::partition_info>& systemRoot, bool restoredRoot) = nullptr;
};

// The Linux systems a loader's configuration starts: one for each entry's
// "root=" that names a partition of the set, else one for each partition of
// the set that holds etc/issue. Failures are traced and give none.
std::vector<std::shared_ptr<zarn::os_info>> ListLoaderSystems(const std::shared_ptr<zarn::GrubLoader>& loader,
                                                              const std::shared_ptr<zarn::PartitionSet>& partitions);

// The services the walk uses from now on (all empty: none). Until one is
// installed, the walk uses DefaultLoaderServices: the GRUB and ELILO loader
// code, ListLoaderSystems and the GRUB configuration and fstab patchers.
void InstallLoaderServices(const LoaderServices& services);
LoaderServices DefaultLoaderServices();
const LoaderServices& InstalledLoaderServices();

Common::Error FixGrubBootability(const std::shared_ptr<zarn::GrubLoader>& loader, PartitionMapping& mapping);
Common::Error FixFstabBootability(i_dir* root, PartitionMapping& mapping,
                                  const std::shared_ptr<zarn::partition_info>& systemRoot, bool restoredRoot);

class DiskSubsystemVisitor {
 public:
  virtual ~DiskSubsystemVisitor() = default;
  // False skips the computer's disks.
  virtual bool VisitComputer(const std::shared_ptr<zarn::computer_info>& computer) = 0;
  // False skips the disk's partitions.
  virtual bool VisitDisk(const std::shared_ptr<zarn::computer_info>& computer,
                         const std::shared_ptr<zarn::disk_info>& disk) = 0;
  virtual void VisitPartition(const std::shared_ptr<zarn::computer_info>& computer,
                              const std::shared_ptr<zarn::disk_info>& disk,
                              const std::shared_ptr<zarn::partition_info>& partition) = 0;
};

// On a BIOS computer the disk numbered 0x80 first, then the others in the
// computer's order; on a UEFI computer the computer's order.
void VisitDiskSubsystem(const std::shared_ptr<zarn::computer_info>& computer, DiskSubsystemVisitor& visitor);

class LoaderWalker : public DiskSubsystemVisitor {
 public:
  // Neither is owned; both outlive the walker.
  LoaderWalker(MappedObjectsFinder* finder, PartitionMapping* mapping) : finder_(finder), mapping_(mapping) {}

  bool VisitComputer(const std::shared_ptr<zarn::computer_info>&) override { return true; }
  // MBR and GPT disks only.
  bool VisitDisk(const std::shared_ptr<zarn::computer_info>& computer,
                 const std::shared_ptr<zarn::disk_info>& disk) override;
  void VisitPartition(const std::shared_ptr<zarn::computer_info>& computer, const std::shared_ptr<zarn::disk_info>& disk,
                      const std::shared_ptr<zarn::partition_info>& partition) override;

  virtual void CheckDisk(const std::shared_ptr<zarn::disk_info>& disk);
  // A primary FAT volume's EFI folders first; then the boot record, unless
  // the volume does not open or has no EFI folder.
  virtual void CheckForLoaderInPBR(const std::shared_ptr<zarn::disk_info>& disk,
                                   const std::shared_ptr<zarn::partition_info>& partition);
  // Every folder (not file) under EFI.
  virtual void CheckForUefiLoadersInESP(const std::shared_ptr<zarn::disk_info>& disk,
                                        const std::shared_ptr<zarn::partition_info>& partition, i_dir& efi);
  virtual void OnUefiLoaderDirectory(const std::shared_ptr<zarn::disk_info>& disk,
                                     const std::shared_ptr<zarn::partition_info>& partition, i_dir& directory) = 0;
  virtual void OnBootSector(const std::shared_ptr<zarn::disk_info>& disk,
                            const std::shared_ptr<Fdisk::SimpleDisk>& device) = 0;

  // The device must outlive the layout.
  std::shared_ptr<MappedLayout> CreateMappedLayout(const std::shared_ptr<zarn::disk_info>& disk,
                                                   Fdisk::SimpleDisk* device);

 protected:
  MappedObjectsFinder* finder_;
  PartitionMapping* mapping_;
};

// Re-activates every loader found and patches its configuration.
class GrubActivator : public LoaderWalker {
 public:
  using LoaderWalker::LoaderWalker;
  void OnUefiLoaderDirectory(const std::shared_ptr<zarn::disk_info>& disk,
                             const std::shared_ptr<zarn::partition_info>& partition, i_dir& directory) override;
  void OnBootSector(const std::shared_ptr<zarn::disk_info>& disk,
                    const std::shared_ptr<Fdisk::SimpleDisk>& device) override;
  // `partition` and `directory` both given (a UEFI loader) or both empty.
  void ReactivateGrub(zarn::GrubActivator& activator, const std::shared_ptr<zarn::GrubLayout>& layout,
                      const std::shared_ptr<zarn::partition_info>& partition, i_dir* directory);
};

// Collects the loaders and the partitions seen.
class OSActivator : public LoaderWalker {
 public:
  OSActivator(MappedObjectsFinder* finder, PartitionMapping* mapping,
              std::shared_ptr<zarn::PartitionSet> partitions)
      : LoaderWalker(finder, mapping), partitions_(std::move(partitions)) {}

  bool VisitDisk(const std::shared_ptr<zarn::computer_info>& computer,
                 const std::shared_ptr<zarn::disk_info>& disk) override;
  void CheckForLoaderInPBR(const std::shared_ptr<zarn::disk_info>& disk,
                           const std::shared_ptr<zarn::partition_info>& partition) override;
  void OnUefiLoaderDirectory(const std::shared_ptr<zarn::disk_info>& disk,
                             const std::shared_ptr<zarn::partition_info>& partition, i_dir& directory) override;
  void OnBootSector(const std::shared_ptr<zarn::disk_info>& disk,
                    const std::shared_ptr<Fdisk::SimpleDisk>& device) override;

  const std::vector<std::shared_ptr<zarn::GrubLoader>>& Loaders() const { return loaders_; }
  // The fstab of every Linux system the loader starts, once per root.
  void FixFstabOfLoader(const std::shared_ptr<zarn::GrubLoader>& loader);

 private:
  void FixSystemFstab(const std::shared_ptr<zarn::partition_info>& root);

  std::vector<std::shared_ptr<zarn::GrubLoader>> loaders_;
  std::shared_ptr<zarn::PartitionSet> partitions_;
};

}  // namespace RestoreAnywhere

// Which operating systems are installed on a computer's disks: detection
// over the OS-side disk model, disk by disk (EFI system partitions, the BIOS
// boot path, then each partition's own boot sector), handing each system
// found to one list that keeps the first description of every installation.
//
// Windows NT systems are found through their boot stores (boot.ini beside
// NTLDR, the BCD beside BOOTMGR, the BCD of an EFI system partition's
// Microsoft folder), each loader entry typed by its kernel's version;
// Windows 95/98/ME through their loader and MSDOS.SYS; Linux systems
// through the menus of GRUB and ELILO loaders installed in an MBR, in a
// partition's boot sector, after a GPT disk's BIOS boot partition or in a
// folder of an EFI system partition; VMware ESX boot partitions by their
// label and syslinux.cfg. Detectors only read and never fail the
// enumeration: what they cannot use ends with a trace line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/include/fdisk/ver2/simpdisk.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/nt_boot.h"
#include "core/products/zarn/os_enum/nt_entry_location.h"
#include "core/products/zarn/os_enum/os_info.h"
#include "core/products/zarn/os_enum/partition_set.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"

namespace zarn {

class GrubLoader;

// What the GRUB detectors use of the GRUB loader code, which builds on this
// unit and is installed from above (InstallGrubOsDetection, grub_os.h).
// Entries may throw Common::Error; an entry left empty finds nothing.
struct GrubDetection {
  // The BIOS loader whose boot code is in sector 0 of `device` (the disk's
  // own or one of its partitions'); none when no known loader is there.
  std::shared_ptr<GrubLoader> (*biosLoader)(const std::shared_ptr<disk_info>& disk,
                                             const std::shared_ptr<Fdisk::SimpleDisk>& device) = nullptr;
  // The UEFI loader in `directory`, a folder below EFI of the EFI system
  // partition `esp`; none when it holds no known loader file.
  std::shared_ptr<GrubLoader> (*uefiLoader)(const std::shared_ptr<disk_info>& disk,
                                             const std::shared_ptr<partition_info>& esp, i_dir& directory) = nullptr;
  // The Linux systems of the loader's menu, their partitions resolved in
  // `partitions`.
  std::vector<std::shared_ptr<os_info>> (*listSystems)(const std::shared_ptr<GrubLoader>& loader,
                                                       const std::shared_ptr<PartitionSet>& partitions) = nullptr;
};
void InstallGrubDetection(const GrubDetection& services);
const GrubDetection& InstalledGrubDetection();

// Every system of the computer (and of the point in time, when a filter is
// given), complete when it returns.
std::shared_ptr<os_iterator> CreateOsIterator(const std::shared_ptr<computer_info>& computer,
                                              const std::shared_ptr<pit_identifier>& filter = nullptr);

// Same boot partition, same system partition (by identifier) and the same
// system root, exactly.
bool IsSameOs(os_info& a, os_info& b);

class DetectOsIteratorImpl : public OsIteratorImpl {
 public:
  DetectOsIteratorImpl(const std::shared_ptr<computer_info>& computer, const std::shared_ptr<pit_identifier>& filter);

  // Appends the description unless an equal one is listed.
  void AddOs(const std::shared_ptr<os_info>& os);

  void DetectEspOses(const std::shared_ptr<disk_info>& disk);
  void DetectBiosLoaders(const std::shared_ptr<disk_info>& disk);
  void DetectPartitions(const std::shared_ptr<disk_info>& disk);
  void DetectPartition(const std::shared_ptr<disk_info>& disk, const std::shared_ptr<partition_info>& partition);

  void DetectNtldr(const std::shared_ptr<disk_info>& disk, const std::shared_ptr<partition_info>& partition);
  void DetectBootmgr(const std::shared_ptr<disk_info>& disk, const std::shared_ptr<partition_info>& partition);
  void DetectNtldrOses(const std::shared_ptr<disk_info>& disk, const std::shared_ptr<partition_info>& partition,
                       i_dir* directory, const std::u16string& loader);
  void DetectBootmgrOses(const std::shared_ptr<disk_info>& disk, const std::shared_ptr<partition_info>& partition,
                         i_dir* directory);
  void DetectEfiMicrosoftOses(const std::shared_ptr<disk_info>& disk,
                              const std::shared_ptr<partition_info>& partition, i_dir* efi);
  void DetectNtFromBootStore(const std::shared_ptr<disk_info>& disk, const std::shared_ptr<partition_info>& partition,
                             nt_boot_parser& parser, i_dir* directory);
  void DetectWin9x(const std::shared_ptr<partition_info>& partition);

  // The GRUB detectors: a loader in the disk's MBR (systems typed 53), in
  // the partition's boot sector (34, as the menu gives them), in a folder of
  // the EFI directory of an EFI system partition (55). Each catches every
  // Common::Error raised inside and traces it at level 3 below 0x390008
  // "Failed to detect OS."; the enumeration goes on.
  void DetectGrubOsesOnDisk(const std::shared_ptr<disk_info>& disk);
  void DetectGrubOsesOnPartition(const std::shared_ptr<disk_info>& disk,
                                 const std::shared_ptr<partition_info>& partition);
  void DetectEfiGrubOses(const std::shared_ptr<disk_info>& disk, const std::shared_ptr<partition_info>& partition,
                         i_dir* efi);
  void DetectEfiGrubOsesInDirectory(const std::shared_ptr<disk_info>& disk,
                                    const std::shared_ptr<partition_info>& partition, i_dir& directory);
  // An ESX boot partition (type 40): 0x390024 only when the partition cannot
  // be inspected; everything else ends with success.
  Common::Error DetectEsxBootPartition(const std::shared_ptr<disk_info>& disk,
                                       const std::shared_ptr<partition_info>& partition);

  const ComputerRef& Computer() const { return computer_; }
  const std::shared_ptr<PartitionSet>& Partitions() const { return partitionSet_; }

 private:
  // The systems of a loader's menu handed to AddOs, each copy retyped to
  // `type` unless it is OsTypeNone.
  void AddGrubSystems(const std::shared_ptr<GrubLoader>& loader, std::int32_t type);
  void AddVisitedWindows(const std::shared_ptr<partition_info>& system, const std::u16string& root);

  ComputerRef computer_;
  std::shared_ptr<PartitionSet> partitionSet_;
  FoundWindowsList windowsFound_;
};

// The EFI pass of one disk: every partition the EFI-partition search hands
// over is examined for an "EFI" folder (OnFound never ends the walk).
class EspOsDetector : public FindEfiSystemPartitionFunctor {
 public:
  explicit EspOsDetector(DetectOsIteratorImpl& owner) : owner_(owner) {}
  std::uint32_t OnFound(const std::shared_ptr<partition_info>& partition) override;

 private:
  DetectOsIteratorImpl& owner_;
};

// The GPT pass of a disk on a BIOS computer: the first BIOS boot partition
// leads to GRUB in the disk's MBR and in each partition's boot sector.
class BiosBootPartitionDetector : public FindBiosBootPartitionFunctor {
 public:
  explicit BiosBootPartitionDetector(DetectOsIteratorImpl& owner) : owner_(owner) {}
  std::uint32_t OnFound(const std::shared_ptr<partition_info>& partition) override;

 private:
  DetectOsIteratorImpl& owner_;
};

// GRUB in the boot sector of every partition of one disk.
class PartitionGrubDetector : public PartitionVisitor {
 public:
  PartitionGrubDetector(DetectOsIteratorImpl& owner, std::shared_ptr<disk_info> disk)
      : owner_(owner), disk_(std::move(disk)) {}
  std::uint32_t Visit(const std::shared_ptr<partition_info>& partition) override;

 private:
  DetectOsIteratorImpl& owner_;
  std::shared_ptr<disk_info> disk_;
};

// An MBR disk's active partition or a GPT disk's EFI system partition, of
// kind 14 (FAT12/16), whose label holds "Hypervisor" or "ESXi".
bool IsEsxBootPartitionCandidate(const std::shared_ptr<disk_info>& disk,
                                 const std::shared_ptr<partition_info>& partition);

// Windows 95 (5), 95 OSR2 (8), 98 (9) or Millennium (11) from the loader
// file's bytes.
std::int32_t DetectWin9xVersion(i_dir* root, const char16_t* loader);

}  // namespace zarn

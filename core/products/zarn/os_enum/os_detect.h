// Which operating systems are installed on a computer's disks: detection
// over the OS-side disk model, disk by disk (EFI system partitions, the BIOS
// boot path, then each partition's own boot sector), handing each system
// found to one list that keeps the first description of every installation.
//
// Windows NT systems are found through their boot stores (boot.ini beside
// NTLDR, the BCD beside BOOTMGR, the BCD of an EFI system partition's
// Microsoft folder), each loader entry typed by its kernel's version;
// Windows 95/98/ME through their loader and MSDOS.SYS. Detectors only read
// and never fail the enumeration: what they cannot use ends with a trace line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/nt_boot.h"
#include "core/products/zarn/os_enum/nt_entry_location.h"
#include "core/products/zarn/os_enum/os_info.h"
#include "core/products/zarn/os_enum/partition_set.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"

namespace zarn {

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

  // The Linux and ESX detectors: nothing is found by them in this program yet.
  void DetectGrubOsesOnDisk(const std::shared_ptr<disk_info>& disk);
  void DetectGrubOsesOnPartition(const std::shared_ptr<disk_info>& disk,
                                 const std::shared_ptr<partition_info>& partition);
  void DetectEfiGrubOses(const std::shared_ptr<disk_info>& disk, const std::shared_ptr<partition_info>& partition,
                         i_dir* efi);
  Common::Error DetectEsxBootPartition(const std::shared_ptr<disk_info>& disk,
                                       const std::shared_ptr<partition_info>& partition);

  const ComputerRef& Computer() const { return computer_; }
  const std::shared_ptr<PartitionSet>& Partitions() const { return partitionSet_; }

 private:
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

// Windows 95 (5), 95 OSR2 (8), 98 (9) or Millennium (11) from the loader
// file's bytes.
std::int32_t DetectWin9xVersion(i_dir* root, const char16_t* loader);

}  // namespace zarn

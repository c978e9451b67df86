// Lookups over the OS-side disk model by the identities that operating
// systems and boot configurations use (BIOS number, disk GUID and signature,
// engine numbers, device names, labels, partition GUIDs, the model's
// identifiers), the same-object tests, and the Linux device names of disks
// and partitions. They work through the interfaces only, so they answer alike
// over the live model, the snapshot and the wrappers.
//
// Computers, then disks, then partitions are looked at in iterator order and
// the first match wins. GetDiskBy... and GetPartitionBy... clear their output
// first and answer 0x600005 (no text) when nothing matches or the computer
// has no disk iterator; Find... answer an empty pointer and never fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"

namespace zarn {

using PartitionList = std::vector<std::shared_ptr<partition_info>>;
using ComputerIdentifiers = std::vector<std::shared_ptr<computer_identifier>>;

Common::Error GetDiskByBiosNumber(const ComputerRef& computer, std::uint32_t biosNumber,
                                  std::shared_ptr<disk_info>& disk);
// Compared in all 16 bytes: a zero GUID finds the first disk without one.
Common::Error GetDiskByGuid(const ComputerRef& computer, const Guid& guid, std::shared_ptr<disk_info>& disk);
Common::Error GetDiskByNtSerial(const ComputerRef& computer, std::uint32_t signature,
                                std::shared_ptr<disk_info>& disk);
// By GetPartitionDeviceName, byte for byte ("sdb1", not "/dev/sdb1").
Common::Error GetPartitionByDeviceName(const ComputerRef& computer, const std::string& name,
                                       std::shared_ptr<partition_info>& partition);
// The file-system label, case and length exactly.
Common::Error GetPartitionByFSLabel(const ComputerRef& computer, const std::u16string& label,
                                    std::shared_ptr<partition_info>& partition);
// A partition without a GUID never matches, even a zero GUID.
Common::Error GetPartitionByGuid(const ComputerRef& computer, const Guid& guid,
                                 std::shared_ptr<partition_info>& partition);

// By the engine number cut to 32 bits (the numbers of a serialized OS list).
std::shared_ptr<disk_info> FindDiskByNumber(const ComputerRef& computer, std::uint32_t number);
// By GetNumber under scheme 0, cut to 32 bits.
std::shared_ptr<partition_info> FindPartitionByNumber(const std::shared_ptr<disk_info>& disk, std::uint32_t number);
std::shared_ptr<disk_info> FindDiskOnComputer(const std::shared_ptr<computer_info>& computer,
                                              const std::shared_ptr<disk_identifier>& id);
std::shared_ptr<disk_info> FindDiskInWorkspace(const std::shared_ptr<computers_workspace>& workspace,
                                               const std::shared_ptr<disk_identifier>& id);
std::shared_ptr<partition_info> FindPartitionOnDisk(const std::shared_ptr<disk_info>& disk,
                                                    const std::shared_ptr<partition_identifier>& id);
std::shared_ptr<partition_info> FindPartitionOnComputer(const ComputerRef& computer,
                                                        const std::shared_ptr<partition_identifier>& id);
// The point-in-time filter applies to archive computers only.
std::shared_ptr<partition_info> FindPartitionInWorkspace(const std::shared_ptr<computers_workspace>& workspace,
                                                         const std::shared_ptr<partition_identifier>& id,
                                                         const std::shared_ptr<pit_identifier>& pit = nullptr);
// The file-system serial's bytes, exactly.
std::shared_ptr<partition_info> FindPartitionBySerial(const std::shared_ptr<computer_info>& computer,
                                                      const std::string& serial);

// Every partition once: one whose identifier names a partition already
// listed is left out (one without identifier is always taken).
PartitionList CollectUniquePartitions(const std::shared_ptr<computer_info>& computer);
// The partitions restored from `id`, disk by disk, each identifier once.
PartitionList FindRestoredPartitions(const ComputerRef& computer, const std::shared_ptr<partition_identifier>& id);

// Same-object tests: B's identifier accepts A's. An absent identifier on
// either side never matches; an empty list matches nothing.
bool MatchesAnyIdentifierFilter(const std::shared_ptr<computer_info>& computer, const ComputerIdentifiers& filters);
bool ComputerMatchesIdentifierFilter(const std::shared_ptr<computer_info>& a, const std::shared_ptr<computer_info>& b);
bool DiskMatchesIdentifierFilter(const std::shared_ptr<disk_info>& a, const std::shared_ptr<disk_info>& b);
bool PartitionMatchesIdentifierFilter(const std::shared_ptr<partition_info>& a,
                                      const std::shared_ptr<partition_info>& b);

// The name partitions are found and keyed by: the device name after "/dev/",
// else the system name.
std::string GetPartitionDeviceName(const std::shared_ptr<partition_info>& partition);
// The alternative name, else the Linux name.
std::string GetPartitionSystemName(const std::shared_ptr<partition_info>& partition);
// "hd" + letter on ATA (from the interface address), "sd" + letter on the
// other buses (the rank of the disk's address among the computer's disks),
// empty from bus type 19 on.
std::string GetLinuxDiskName(const std::shared_ptr<disk_info>& disk);
// The disk's name and the partition number under scheme 0 ("sdb3"); empty
// without a disk name or for number 0.
std::string GetLinuxPartitionName(const std::shared_ptr<partition_info>& partition);

}  // namespace zarn

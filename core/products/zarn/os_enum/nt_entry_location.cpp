/*
 * Turns the indirect device description of an NT boot entry into a partition of the disk model.
 * The search form first copies the entry's parameters into a record, then picks candidate disks
 * from it, then looks on those disks in order for the partition; the first hit decides, and a
 * Windows already in the found list yields nothing. The single-disk form reuses the same record
 * but chooses one disk itself and passes the boot-device and locate cases back. The two forms rank
 * the identifying parameters differently, so their rule chains are not interchangeable.
 */
#include "core/products/zarn/os_enum/nt_entry_location.h"

#include <algorithm>
#include <limits>

#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/zarn_da/lookups.h"

namespace zarn {

namespace {

// The BIOS number of the first hard disk. Both forms take it to mean the disk they were given and
// do not look the number up.
constexpr std::uint32_t kFirstBiosDisk = 0x80;
// The locate walk skips missing numbers below this one (the four primary
// slots of an MBR); from it on, the first missing number ends the disk.
constexpr std::uint32_t kFirstLogicalNumber = 5;
constexpr std::uint8_t kNtfsTypeByte = 0x07;
// Windows Vista has kernel version 6.0 and was the first to start through the boot manager;
// Windows XP, at 5.1, falls below the limit.
constexpr std::uint16_t kFirstBootManagerKernel = 6;

// A null disk gives a reference with a null computer, which the search form tests before going on.
ComputerRef ComputerOf(const std::shared_ptr<disk_info>& disk) {
  return ComputerRef{disk ? disk->GetComputer() : nullptr, disk ? disk->GetPit() : nullptr};
}

std::shared_ptr<disk_info> DiskByBiosNumber(const ComputerRef& computer, std::uint32_t number) {
  std::shared_ptr<disk_info> disk;
  // No disk with that number: no result, the lookup's error says no more.
  (void)GetDiskByBiosNumber(computer, number, disk);
  return disk;
}

std::shared_ptr<disk_info> DiskByGuid(const ComputerRef& computer, const Guid& guid) {
  std::shared_ptr<disk_info> disk;
  (void)GetDiskByGuid(computer, guid, disk);
  return disk;
}

std::shared_ptr<partition_info> PartitionByGuid(const ComputerRef& computer, const Guid& guid) {
  std::shared_ptr<partition_info> partition;
  (void)GetPartitionByGuid(computer, guid, partition);
  return partition;
}

}  // namespace

std::shared_ptr<partition_info> PartitionAtEntryStart(const std::shared_ptr<disk_info>& disk, std::uint64_t start512) {
  std::uint64_t sector = 0;
  if (!disk || !EntryStartToDiskSector(start512, disk->GetSectorSize(), sector)) return nullptr;
  return disk->GetPartitionByStart(sector);
}

bool EntryStartToDiskSector(std::uint64_t start512, std::uint32_t sectorSize, std::uint64_t& sector) {
  // The limit keeps the multiplication by 512 from wrapping round to a small, plausible sector.
  if (sectorSize == 0 || start512 > std::numeric_limits<std::uint64_t>::max() / 512) return false;
  const std::uint64_t bytes = start512 * 512;
  // On 4096-byte sectors, start 2048 is byte 1048576 and gives sector 256, while start 63 is byte
  // 32256, leaves a remainder of 3584 and is refused.
  if (bytes % sectorSize != 0) return false;
  sector = bytes / sectorSize;
  return true;
}

// ---------------------------------------------------------------- NtEntryLocation

void NtEntryLocation::FromEntry(nt_boot_entry& entry, std::uint32_t numberingScheme, std::uint32_t selector) {
  // The found list is the one member that must survive the reset. It is moved out, the object is
  // replaced by a fresh one holding it, and flags of an earlier entry cannot leak into this one.
  FoundWindowsList found = std::move(found_);
  *this = NtEntryLocation(std::move(found));
  nt_boot_device_kinds kinds;
  entry.GetDeviceKinds(selector, kinds);
  bootDevice = kinds.bootDevice;
  locate = kinds.shortLocate;
  nt_boot_parameters p;
  entry.GetParameters(selector, p);
  if (p.hasBiosDisk) {
    hasBiosNumber = true;
    biosNumber = static_cast<std::uint32_t>(p.biosDisk);
  }
  if (p.hasNtSignature) {
    hasSignature = true;
    signature = p.ntSignature;
  }
  if (p.hasStartSector) {
    hasStart = true;
    start = p.startSector;
  }
  // Both GUIDs are required: the disk GUID selects the candidate disk and the partition GUID the
  // partition on it, so half a pair is ignored.
  if (p.hasDiskGuid && p.hasPartitionGuid) {
    hasGptIdentity = true;
    diskGuid = p.diskGuid.ToBytes();
    partitionGuid = p.partitionGuid.ToBytes();
  }
  if (p.hasPartitionNumber) {
    hasPartitionNumber = true;
    partitionNumber = static_cast<std::uint32_t>(p.partitionNumber);
    // The scheme is stored with the number because the later lookup needs both to pick a
    // partition.
    scheme = numberingScheme;
  }
  systemRoot = entry.GetSystemRoot();
}

std::shared_ptr<partition_info> NtEntryLocation::Resolve(const std::shared_ptr<disk_info>& disk,
                                                         const std::shared_ptr<partition_info>& partition) {
  // A boot-device entry means the partition that holds the store, so no search is made and the
  // found list is not consulted.
  if (bootDevice) return partition;
  return FindSystemPartition(FindCandidateDisks(disk));
}

std::vector<std::shared_ptr<disk_info>> NtEntryLocation::FindCandidateDisks(
    const std::shared_ptr<disk_info>& storeDisk) {
  std::vector<std::shared_ptr<disk_info>> disks;
  const ComputerRef computer = ComputerOf(storeDisk);
  if (!computer.computer) return disks;
  // Appends the disks accepted by the filter in the computer's own order; a missing iterator adds
  // nothing.
  auto everyDisk = [&](auto keep) {
    std::shared_ptr<disk_iterator> it = computer.GetDisks();
    for (; it && it->IsValid(); it->Next()) {
      std::shared_ptr<disk_info> disk = it->Get();
      if (disk && keep(disk)) disks.push_back(disk);
    }
  };
  if (locate) {
    // A disk with BIOS number 0 is left out of the locate search.
    everyDisk([](const std::shared_ptr<disk_info>& disk) { return disk->GetBiosNumber() != 0; });
    // Ascending BIOS numbers; disks of equal number keep the computer's order.
    std::stable_sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) {
      return a->GetBiosNumber() < b->GetBiosNumber();
    });
  } else if (hasGptIdentity) {
    if (std::shared_ptr<disk_info> disk = DiskByGuid(computer, diskGuid)) disks.push_back(disk);
  } else if (hasBiosNumber) {
    std::shared_ptr<disk_info> disk =
        biosNumber == kFirstBiosDisk ? storeDisk : DiskByBiosNumber(computer, biosNumber);
    if (disk) disks.push_back(disk);
  } else if (hasSignature) {
    // The store's disk goes first, so that among disks sharing a signature, such as clones, it is
    // searched before the others.
    if (storeDisk && storeDisk->GetNtSignature() == signature) disks.push_back(storeDisk);
    everyDisk([&](const std::shared_ptr<disk_info>& disk) {
      // The store's disk is excluded here because it was already added above; without this test it
      // would be listed twice.
      return disk->GetNtSignature() == signature && !DiskMatchesIdentifierFilter(disk, storeDisk);
    });
  }
  return disks;
}

std::shared_ptr<partition_info> NtEntryLocation::SearchByKernel(const std::shared_ptr<disk_info>& disk) {
  // The only exits are a matching kernel and a missing number from 5 on. With partitions 1, 3, 5
  // and 6, the gaps at 2 and 4 are skipped and the walk ends at 7.
  for (std::uint32_t n = 1;; ++n) {
    std::shared_ptr<partition_info> partition = disk->GetPartitionByNumber(0, n);
    if (!partition) {
      if (n < kFirstLogicalNumber) continue;
      return nullptr;
    }
    if (partition->GetTypeByte() != kNtfsTypeByte) continue;
    // Opened for the test only and dropped after it: nothing was written.
    std::unique_ptr<i_dir> root = partition->OpenRootDirectory(false);
    if (!root) continue;
    std::uint16_t major = 0, minor = 0;
    // An unreadable kernel version is no error; the walk goes on with the next partition number.
    const bool read = GetNtoskrnlVersion(root.get(), systemRoot, major, minor);
    root.reset();
    if (read && major >= kFirstBootManagerKernel) return partition;
  }
}

bool NtEntryLocation::AlreadyFound(const std::shared_ptr<partition_info>& candidate) const {
  for (const FoundWindows& windows : found_) {
    // Both parts must agree, so a second Windows in another folder of the same partition still
    // counts as new. The folder is compared without regard to case.
    if (PartitionMatchesIdentifierFilter(windows.partition, candidate) &&
        WideEqualsNoCase(windows.systemRoot, systemRoot))
      return true;
  }
  return false;
}

std::shared_ptr<partition_info> NtEntryLocation::FindSystemPartition(
    const std::vector<std::shared_ptr<disk_info>>& disks) {
  for (const std::shared_ptr<disk_info>& disk : disks) {
    if (!disk) continue;
    const ComputerRef computer = ComputerOf(disk);
    if (!computer.computer) return nullptr;
    std::shared_ptr<partition_info> candidate;
    if (locate) {
      // The kernel is looked for below the system root, so a locate entry without one cannot be
      // searched on any disk.
      if (systemRoot.empty()) return nullptr;
      candidate = SearchByKernel(disk);
    } else if (hasGptIdentity) {
      // The GUID is looked up on the whole computer, not just on this disk. It also goes before
      // start and number here, unlike in the single-disk form.
      candidate = PartitionByGuid(computer, partitionGuid);
    } else if (hasStart) {
      candidate = PartitionAtEntryStart(disk, start);
    } else if (hasPartitionNumber) {
      candidate = disk->GetPartitionByNumber(scheme, partitionNumber);
    }
    // Later disks are tried only while no candidate turns up. A candidate that is already known
    // ends the search with no result instead of moving on to the next disk.
    if (candidate) return AlreadyFound(candidate) ? nullptr : candidate;
  }
  return nullptr;
}

// ---------------------------------------------------------------- LocateOsPartition

void LocateOsPartition(LocatedOsPartition& result, nt_boot_entry& entry, const std::shared_ptr<disk_info>& disk,
                       std::uint32_t scheme, std::uint32_t selector) {
  // Emptied first, so each early return below leaves no partition from a previous call.
  result = {};
  NtEntryLocation location;
  location.FromEntry(entry, scheme, selector);
  // Neither form names a fixed partition, so only the flags are reported and the disk lookups are
  // skipped.
  if (location.bootDevice || location.locate) {
    result.bootDevice = location.bootDevice;
    result.locate = location.locate;
    return;
  }
  const ComputerRef computer = ComputerOf(disk);
  std::shared_ptr<disk_info> on;
  if (location.hasBiosNumber) {
    // The BIOS number outranks the signature, and the signature outranks the disk GUID. The chain
    // does not fall back: if the chosen lookup finds no disk, the remaining identifiers are not
    // tried.
    on = location.biosNumber == kFirstBiosDisk ? disk : DiskByBiosNumber(computer, location.biosNumber);
  } else if (location.hasSignature) {
    (void)GetDiskByNtSerial(computer, location.signature, on);  // none: no partition
  } else if (location.hasGptIdentity) {
    on = DiskByGuid(computer, location.diskGuid);
  }
  if (!on) return;
  // The start is preferred to the number when the entry has both, and the partition GUID is used
  // only when it has neither. As with the disk, a failed lookup does not move on to the next rule.
  if (location.hasStart) {
    result.partition = PartitionAtEntryStart(on, location.start);
  } else if (location.hasPartitionNumber) {
    result.partition = on->GetPartitionByNumber(location.scheme, location.partitionNumber);
  } else if (location.hasGptIdentity) {
    result.partition = PartitionByGuid(ComputerOf(on), location.partitionGuid);
  }
}

}  // namespace zarn

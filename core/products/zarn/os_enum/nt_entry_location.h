// Where the Windows of an NT boot entry lives: a boot.ini line or a BCD
// loader object names its system partition only indirectly (an ARC path with
// a BIOS disk number, a disk signature and a partition number; a BCD device
// element with disk and partition GUIDs, or a signature and a start, or the
// boot device, or "search for it"). These turn such a description into a
// partition of the OS-side disk model.
//
// Two forms: NtEntryLocation is the detector's search over every candidate
// disk, which leaves out a Windows already found; LocateOsPartition is the
// single-disk form the boot-store repair uses, which hands the boot-device
// and locate cases back to its caller.
//
// The start of an entry counts 512-byte units whatever the disk's sector
// size; a start that is no whole number of the disk's sectors matches no
// partition. Lookups that find nothing only give no result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/nt_boot.h"

namespace zarn {

// A Windows already found: its system partition and its system root.
struct FoundWindows {
  std::shared_ptr<partition_info> partition;
  std::u16string systemRoot;
};
using FoundWindowsList = std::vector<FoundWindows>;

// The disk sector where an entry's start (512-byte units) lies on a disk of
// `sectorSize`-byte sectors; false when it is not a whole sector there.
bool EntryStartToDiskSector(std::uint64_t start512, std::uint32_t sectorSize, std::uint64_t& sector);
// The partition of the disk that starts there; none when there is none or
// the start is no whole sector of the disk.
std::shared_ptr<partition_info> PartitionAtEntryStart(const std::shared_ptr<disk_info>& disk, std::uint64_t start512);

class NtEntryLocation {
 public:
  explicit NtEntryLocation(FoundWindowsList found = {}) : found_(std::move(found)) {}

  // Clears the record and takes the device kinds, the parameters of the
  // selector and the system root from the entry; the partition number goes
  // with the numbering scheme (the store's loader generation).
  void FromEntry(nt_boot_entry& entry, std::uint32_t scheme, std::uint32_t selector);
  // The partition of the system; `disk` and `partition` hold the store.
  std::shared_ptr<partition_info> Resolve(const std::shared_ptr<disk_info>& disk,
                                          const std::shared_ptr<partition_info>& partition);
  // The disks to search, in order (first rule that applies: locate, GPT
  // identity, BIOS number, signature).
  std::vector<std::shared_ptr<disk_info>> FindCandidateDisks(const std::shared_ptr<disk_info>& storeDisk);
  // The first disk on which a partition is found ends the search; a
  // Windows already in the list found gives none.
  std::shared_ptr<partition_info> FindSystemPartition(const std::vector<std::shared_ptr<disk_info>>& disks);

  bool bootDevice = false;
  bool locate = false;
  bool hasBiosNumber = false;
  std::uint32_t biosNumber = 0;
  bool hasSignature = false;
  std::uint32_t signature = 0;
  bool hasStart = false;
  std::uint64_t start = 0;  // 512-byte units
  bool hasGptIdentity = false;
  Guid diskGuid{};
  Guid partitionGuid{};
  bool hasPartitionNumber = false;
  std::uint32_t partitionNumber = 0;
  std::uint32_t scheme = 0;
  std::u16string systemRoot;

 private:
  // The locate walk over partition numbers 1, 2, ... of one disk.
  std::shared_ptr<partition_info> SearchByKernel(const std::shared_ptr<disk_info>& disk);
  bool AlreadyFound(const std::shared_ptr<partition_info>& candidate) const;

  FoundWindowsList found_;
};

// What LocateOsPartition found: the partition (or none), and the two device
// forms that name no fixed partition, which the caller handles.
struct LocatedOsPartition {
  std::shared_ptr<partition_info> partition;
  bool bootDevice = false;
  bool locate = false;
};

// The single-disk form: one disk (BIOS number, 0x80 being `disk` itself;
// then signature; then GPT disk GUID), then on it the partition by start,
// else by number, else by partition GUID on the whole computer.
void LocateOsPartition(LocatedOsPartition& result, nt_boot_entry& entry, const std::shared_ptr<disk_info>& disk,
                       std::uint32_t scheme, std::uint32_t selector);

}  // namespace zarn

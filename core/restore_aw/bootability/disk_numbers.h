// One BIOS number for every disk a partition map names, so that GRUB's
// "(hdN,M)" names of the layouts before and after an operation can be
// compared: the number the disk library gives the disk, or one made up (the
// lowest number from 0x80 up that no disk of the computer holds, named by
// the map or not) for disks without one, in the order the disks were first
// met. On a UEFI computer every
// disk's number is made up, and the disk also keeps the UEFI hard-drive
// nodes of its partitions.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/other_systems.h"
#include "core/restore_aw/bootability/location_parser.h"

namespace RestoreAnywhere {

inline constexpr std::uint32_t kFirstBiosNumber = 0x80;

class DiskNumbersMapper {
 public:
  virtual ~DiskNumbersMapper() = default;
  // The disk's BIOS number and whether it was made up here; 0 (and
  // `assigned` untouched) for a disk the mapper does not know.
  virtual std::uint32_t GetBiosNumber(const std::shared_ptr<zarn::disk_info>& disk, bool& assigned) = 0;
  // The UEFI nodes of the disk's partitions (shared); empty off UEFI, for a
  // disk without partitions and for an unknown disk.
  virtual UefiLocationSet GetUefiLocations(const std::shared_ptr<zarn::disk_info>& disk) = 0;
};

// The disks of both sides of every pair, current first, in map order. A
// partition without a disk, or a disk without a computer, is left out.
std::shared_ptr<DiskNumbersMapper> CreateDiskNumbersMapper(const zarn::PartitionMap& partitions);

}  // namespace RestoreAnywhere

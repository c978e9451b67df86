// GRUB 2 device names beyond the BIOS "(hdN,M)" forms: the names of
// device-mapper volumes ("(lvm/VG-LV)", "(VG-LV)"), software RAID arrays
// ("(md/N)", "(md0)", "(mduuid/<32 hex digits>)") and logical volumes by
// UUID ("(lvmid/<VG UUID>/<LV UUID>)"); from a partition to the name a core
// image understands, from a GRUB name to a Linux device name, and from a
// prefix's device to a partition of a GRUB layout. Nothing here fails on a
// bad name: the answers are empty, zero or false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"

namespace zarn::Grub2 {

// Which names a core image understands.
inline constexpr int kDeviceMapperNames = 1;
inline constexpr int kRaidNames = 2;
inline constexpr int kNewNameForms = 4;
inline constexpr int kMdUuidNames = 8;

// The name a core image with these flags gives the partition; empty when no
// special name applies.
std::string MakeGrubDeviceName(const std::shared_ptr<partition_info>& partition, int flags);
bool TryMakeGrubDeviceName(const std::shared_ptr<partition_info>& partition, std::string& name, int flags);

// "(md/0)" -> "md0", "(lvm/vg-lv)" and "(vg-lv)" -> "mapper/vg-lv"; empty
// for BIOS disks and names it does not know.
std::string GrubDeviceToLinuxName(const std::string& device);

// The partition a prefix's device names in the layout; empty when none.
std::shared_ptr<partition_info> FindPartitionByGrubDevice(const std::string& prefix, GrubLayout& layout);

// "mduuid/" and 32 hex digits -> the array's identifier; zero otherwise.
Guid ParseMdUuidName(const std::string& diskName);
// "lvmid/" VG-UUID "/" LV-UUID (83 characters) -> the two digests.
bool ParseLvmIdName(const std::string& diskName, Guid& volumeGroup, Guid& logicalVolume);

std::string MakeLvmGrubName(const std::string& name);
std::string MakeMdGrubName(std::uint64_t number);
std::string MakeMdGrubPartitionName(std::uint64_t number, std::uint64_t partition);
std::string MakeMdUuidGrubName(const Guid& identifier);
std::string MakeMdUuidGrubPartitionName(const Guid& identifier, std::uint64_t partition);

// The GUID text without dashes, in lower case.
std::string GuidToGrubHex(const Guid& identifier);
// MD5 of the UUID text with its dashes removed.
Guid LvmUuidDigest(const std::string& uuid);

// Where `component` starts in `name` (at 0 or after a "/", with something
// after it); npos when it does not.
std::size_t StartsWithDeviceComponent(const std::string& name, const std::string& component);
// "0p2" -> 2 with the text cut to "0"; kGrubNotGiven without such a suffix.
std::uint64_t SplitMdPartitionSuffix(std::string& rest);
// The text after the first ":" (the array's host), or all of it.
std::string StripArrayHostName(const std::string& arrayName);
// "({0}{1})", or "({0}{1},{2})" when the partition is given.
std::string FormatGrubName(const std::string& kind, const std::string& name, std::uint64_t partition = kGrubNotGiven);

}  // namespace zarn::Grub2

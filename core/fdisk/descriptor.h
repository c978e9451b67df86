// The flat record in which the disk model describes a partition or an
// operating-system volume to the layers above it. Plain data copied as a
// whole; the member table's block and the path list are owned and deep-copied
// by CopyPartitionDescriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/fdisk/parttypes.h"

// Style words of descriptors.
enum DescriptorStyle : std::uint32_t {
  kStyleRaw = 1,
  kStyleMbr = 2,
  kStyleGpt = 8,
  kStyleDynamic = 0x10,
  kStyleSoftRaid = 0x20,
  kStyleLvm = 0x40,
  kStyleTwoName = 0x80,
  kStyleGuidVolume = 0x100,
  kStyleUnsupported = 0x8000,
  kStylesWithMembers = 0x170,
};

// Bytes of a dynamic volume's descriptor head (`reserved`).
inline constexpr std::size_t kUnderBoot = 0;
inline constexpr std::size_t kUnderNotPrimary = 1;

// Bits of the dynamic area's volume flags.
enum DynamicVolumeFlags : std::uint32_t {
  kDynamicVolumeFlag21 = 0x200000,
  kDynamicVolumeFlag22 = 0x400000,
};

struct DescriptorExtent {
  std::uint64_t firstSector;
  std::uint64_t sectorCount;
  std::uint32_t diskId;  // the disk's list position
};

struct DescriptorMember {
  std::uint32_t kind;  // 1
  std::uint32_t extentCount;
  DescriptorExtent* extents;  // inside the table's block; null without extents
};

struct DescriptorMemberTable {
  std::uint32_t layoutCode;
  std::uint32_t memberCount;
  DescriptorMember* members;  // one block: members, then the extents of each in order
};

struct PartitionDescriptor {
  std::uint8_t styleFlag;  // 1 when the holder's partition style is 2
  // Left 0 by the holders of partitions; for a dynamic volume the layer
  // copies the MBR partition under it here: [kUnderBoot] its boot flag,
  // [kUnderNotPrimary] 1 when it is a logical (not primary) partition.
  std::uint8_t reserved[2];
  std::uint8_t primary;
  std::uint8_t active;
  std::uint32_t hiddenState;  // 0 visible, 1 hidden, 2 hidden by a cleared type
  std::uint8_t partitionType;
  std::uint8_t letters[9];  // under letter schemes 0 to 8
  // Numbers under numberings 0, 1 and 2; for a dynamic volume the numbers
  // of the MBR partition under it.
  std::uint32_t numbers[3];
  GuidBytes partitionGuid;
  char16_t altName[256];
  std::uint32_t styleWord;
  union {
    struct {
      std::uint32_t layoutCode;  // 5: mirrored
      // kDynamicVolumeFlag21 and kDynamicVolumeFlag22: bits 21 and 22 of
      // the volume record's flags.
      std::uint32_t volumeFlags;
      // The unique GUID of the GPT partition under the volume's first
      // extent (zero on MBR disks).
      GuidBytes underGuid;
      std::uint8_t rest[488];
    } dynamic;
    struct {
      char groupName[33];
      char volumeName[256];
    } named;
    GuidBytes storedVolumeGuid;
    struct {
      std::uint8_t reserved[74];
      GuidBytes typeGuid;
      std::uint64_t attributes;
    } gpt;
  } area;
  DescriptorMemberTable memberTable;
  std::vector<std::u16string>* paths;  // owned; null when there is none
};
static_assert(std::is_trivially_copyable_v<PartitionDescriptor>);

// A zero-filled descriptor.
PartitionDescriptor MakeEmptyDescriptor();
// Allocates the member table of `d` (one block) for the given extent counts;
// the extents are zeroed.
void AllocateMemberTable(PartitionDescriptor& d, std::uint32_t layoutCode, const std::vector<std::uint32_t>& extentCounts);
void CopyPartitionDescriptor(PartitionDescriptor& target, const PartitionDescriptor& source);
// Gives a freshly copied record a member-table block of its own.
void CopyMemberTable(DescriptorMemberTable& table);
// Releases the member table's block, whatever the style, and the path list.
void FreePartitionDescriptor(PartitionDescriptor& d);

// Byte layout of the records in which the façade and a host component (an
// archive reader, a backup image builder) describe disks, volume groups,
// partitions and file-system parameters to each other: the disk record, the
// volume-group record, the partition descriptor and the parameter record.
// All little-endian; texts are fixed fields (narrow, or UTF-16 units) that
// end with a zero inside the field. What to trust stays with the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::HostRecord {

inline constexpr std::size_t kModelUnits = 64;
inline constexpr std::size_t kDeviceNameUnits = 256;

CODEC_RECORD(Disk, 1208, Little)
  CODEC_FIELD(DriveNumber, std::uint32_t, 0)
  CODEC_FIELD(Sectors, std::uint64_t, 8)
  CODEC_FIELD(SectorsPerTrack, std::uint8_t, 16)
  CODEC_FIELD(HighestHead, std::uint8_t, 17)
  CODEC_FIELD(Cylinders, std::uint64_t, 24)
  CODEC_FIELD(SectorSize, std::uint32_t, 32)
  CODEC_FIELD(BiosNumberPresent, std::uint8_t, 36)
  CODEC_FIELD(BiosNumber, std::uint8_t, 37)
  CODEC_FIELD(BusType, std::uint32_t, 40)
  CODEC_ARRAY(Address, std::uint32_t, 44, 3)
  CODEC_BYTES(Model, 56, kModelUnits)
  CODEC_FIELD(ComputerOs, std::uint32_t, 120)
  CODEC_BYTES(FirstDeviceName, 124, 2 * kDeviceNameUnits)
  CODEC_FIELD(NtSignature, std::uint32_t, 636)
  CODEC_BYTES(GptDiskGuid, 640, 16)
  CODEC_FIELD(TableBytes, std::uint64_t, 656)
  CODEC_FIELD(NoTable, std::uint8_t, 664)
  CODEC_FIELD(FirmwareType, std::uint32_t, 668)
  CODEC_FIELD(PlainSectorsMissing, std::uint8_t, 672)
  CODEC_FIELD(DeviceNamePresent, std::uint8_t, 673)
  CODEC_BYTES(DeviceName, 674, 2 * kDeviceNameUnits)
  CODEC_BYTES(SecondGuid, 1186, 16)
CODEC_END(Disk)
static_assert(DiskView::kAddressOffset + 4 * DiskView::kAddressCount == DiskView::kModelOffset);
static_assert(DiskView::kModelOffset + DiskView::kModelSize <= DiskView::kComputerOsOffset);
static_assert(DiskView::kFirstDeviceNameOffset + DiskView::kFirstDeviceNameSize == DiskView::kNtSignatureOffset);
static_assert(DiskView::kDeviceNameOffset + DiskView::kDeviceNameSize == DiskView::kSecondGuidOffset);
static_assert(DiskView::kSecondGuidOffset + DiskView::kSecondGuidSize <= DiskView::kSize);

// A volume group: the kind decides which of the two overlaid forms holds
// (a GUID and a wide name, or a narrow id and a narrow name).
inline constexpr std::size_t kGroupIdUnits = 32;
inline constexpr std::size_t kGroupWideNameUnits = 32;
inline constexpr std::size_t kGroupNarrowNameUnits = 255;
CODEC_RECORD(Group, 308, Little)
  CODEC_FIELD(ComputerOs, std::uint32_t, 0)
  CODEC_FIELD(DriveCount, std::uint32_t, 4)
  CODEC_FIELD(TableKind, std::uint32_t, 12)
  CODEC_BYTES(Guid, 16, 16)
  CODEC_BYTES(WideName, 32, 2 * kGroupWideNameUnits)
  CODEC_BYTES(GroupId, 16, kGroupIdUnits)
  CODEC_BYTES(NarrowName, 49, kGroupNarrowNameUnits)
CODEC_END(Group)
static_assert(GroupView::kWideNameOffset + GroupView::kWideNameSize <= GroupView::kSize);
static_assert(GroupView::kNarrowNameOffset + GroupView::kNarrowNameSize <= GroupView::kSize);

// A partition descriptor. The area from 568 holds what the style word
// names: LVM names, a stored volume GUID, the GPT type and attributes, or a
// dynamic layout code. The member table's address and the path list's
// follow the member count; they are addresses of the writing process.
inline constexpr std::size_t kAltNameUnits = 256;
inline constexpr std::size_t kLvmGroupNameUnits = 33;
inline constexpr std::size_t kLvmVolumeNameUnits = 256;
CODEC_RECORD(Descriptor, 880, Little)
  CODEC_FIELD(StyleFlag, std::uint8_t, 0)
  CODEC_FIELD(Primary, std::uint8_t, 3)
  CODEC_FIELD(Active, std::uint8_t, 4)
  CODEC_FIELD(HiddenState, std::uint32_t, 8)
  CODEC_FIELD(PartitionType, std::uint8_t, 12)
  CODEC_BYTES(Letters, 13, 9)
  CODEC_ARRAY(Number, std::uint32_t, 24, 3)
  CODEC_BYTES(PartitionGuid, 36, 16)
  CODEC_BYTES(AltName, 52, 2 * kAltNameUnits)
  CODEC_FIELD(StyleWord, std::uint32_t, 564)
  CODEC_BYTES(LvmGroupName, 568, kLvmGroupNameUnits)
  CODEC_BYTES(LvmVolumeName, 601, kLvmVolumeNameUnits)
  CODEC_BYTES(StoredVolumeGuid, 568, 16)
  CODEC_BYTES(GptTypeGuid, 642, 16)
  CODEC_FIELD(GptAttributes, std::uint64_t, 658)
  CODEC_FIELD(DynamicLayoutCode, std::uint32_t, 568)
  CODEC_FIELD(LayoutCode, std::uint32_t, 864)
  CODEC_FIELD(MemberCount, std::uint32_t, 868)
CODEC_END(Descriptor)
static_assert(DescriptorView::kAltNameOffset + DescriptorView::kAltNameSize == DescriptorView::kStyleWordOffset);
static_assert(DescriptorView::kLvmVolumeNameOffset + DescriptorView::kLvmVolumeNameSize <= DescriptorView::kLayoutCodeOffset);
static_assert(DescriptorView::kGptAttributesOffset + 8 <= DescriptorView::kLayoutCodeOffset);
static_assert(DescriptorView::kMemberCountOffset + 12 == DescriptorView::kSize);

// A partition's file-system parameters.
inline constexpr std::size_t kLabelUnits = 256;
CODEC_RECORD(Parameters, 976, Little)
  CODEC_FIELD(SectorSize, std::uint32_t, 4)
  CODEC_FIELD(StartSector, std::uint64_t, 8)
  CODEC_FIELD(PartitionSectors, std::uint64_t, 16)
  CODEC_FIELD(TrackedSector, std::uint64_t, 24)
  CODEC_FIELD(Kind, std::uint32_t, 36)
  CODEC_FIELD(CandidateKinds, std::uint32_t, 40)
  CODEC_FIELD(Flags, std::uint32_t, 44)
  CODEC_FIELD(FsSectors, std::uint64_t, 48)
  CODEC_FIELD(DeclaredSectors, std::uint64_t, 56)
  CODEC_FIELD(SectorsPerBlock, std::uint32_t, 64)
  CODEC_FIELD(BlockCount, std::uint64_t, 72)
  CODEC_FIELD(FreeBlocks, std::uint64_t, 80)
  CODEC_FIELD(ReservedSectors, std::uint32_t, 88)
  CODEC_FIELD(FatFlags, std::uint32_t, 92)
  CODEC_FIELD(FatSectors, std::uint32_t, 96)
  CODEC_FIELD(FatCount, std::uint8_t, 100)
  CODEC_FIELD(RootDirSectors, std::uint32_t, 104)
  CODEC_FIELD(RootEntriesNeeded, std::uint32_t, 108)
  CODEC_ARRAY(ClustersNeededBySize, std::uint32_t, 112, 8)
  CODEC_FIELD(ActiveFat, std::uint8_t, 144)
  CODEC_FIELD(FileRecordSize, std::uint32_t, 148)
  CODEC_FIELD(MftRecordCount, std::uint64_t, 152)
  CODEC_FIELD(FeatureWord, std::uint32_t, 160)
  CODEC_FIELD(ShortWord, std::uint16_t, 164)
  CODEC_FIELD(LongWord, std::uint32_t, 168)
  CODEC_FIELD(InodeCount, std::uint64_t, 176)
  CODEC_ARRAY(Counter, std::uint64_t, 184, 13)
  CODEC_FIELD(FsWord, std::uint64_t, 288)
  CODEC_FIELD(UsedEndSectors, std::uint64_t, 296)
  CODEC_FIELD(HfsJournalBlocks, std::uint64_t, 304)
  CODEC_ARRAY(HfsWord, std::uint32_t, 312, 10)
  CODEC_BYTES(Label, 352, 2 * kLabelUnits)
  CODEC_BYTES(VolumeId, 864, 16)
  CODEC_FIELD(InformationValid, std::uint8_t, 880)
  CODEC_FIELD(FileBytes, std::uint64_t, 888)
  CODEC_FIELD(BadBlocks, std::uint64_t, 896)
  CODEC_FIELD(FreeMftRecordCount, std::uint64_t, 904)
  CODEC_FIELD(FileCount, std::uint64_t, 912)
  CODEC_FIELD(DirectoryCount, std::uint64_t, 920)
  CODEC_FIELD(ExtraLinkCount, std::uint64_t, 928)
  CODEC_FIELD(LogFileClusters, std::uint64_t, 936)
  CODEC_FIELD(BackupBootInMiddle, std::uint8_t, 944)
CODEC_END(Parameters)
static_assert(ParametersView::kClustersNeededBySizeOffset + 4 * 8 <= ParametersView::kActiveFatOffset);
static_assert(ParametersView::kCounterOffset + 8 * ParametersView::kCounterCount == ParametersView::kFsWordOffset);
static_assert(ParametersView::kHfsWordOffset + 4 * ParametersView::kHfsWordCount == ParametersView::kLabelOffset);
static_assert(ParametersView::kLabelOffset + ParametersView::kLabelSize == ParametersView::kVolumeIdOffset);

// The 16-byte volume identifier of a file system whose identifier is a
// 32-bit serial number (FAT, exFAT): the serial, little-endian as the boot
// sector holds it, then zeros.
CODEC_RECORD(SerialVolumeId, 16, Little)
  CODEC_FIELD(Serial, std::uint32_t, 0)
  CODEC_BYTES(Unused, 4, 12)
CODEC_END(SerialVolumeId)
static_assert(SerialVolumeIdView::kUnusedOffset + SerialVolumeIdView::kUnusedSize == SerialVolumeIdView::kSize);

// A block a client passes by address: its total length (these 4 bytes
// included), then its contents.
CODEC_RECORD(BlockHead, 4, Little)
  CODEC_FIELD(Length, std::uint32_t, 0)
CODEC_END(BlockHead)

// A client's list of partition-table identifiers: a count, then that many
// 32-bit identifiers.
CODEC_RECORD(PitListHead, 4, Little)
  CODEC_FIELD(Count, std::uint32_t, 0)
CODEC_END(PitListHead)
CODEC_RECORD(PitListEntry, 4, Little)
  CODEC_FIELD(Pit, std::uint32_t, 0)
CODEC_END(PitListEntry)

// The bytes a pit list of `count` identifiers takes, its head included.
constexpr std::size_t PitListBytes(std::uint32_t count) {
  return PitListHeadView::kSize + PitListEntryView::kSize * std::size_t{count};
}

}  // namespace Codec::HostRecord

// The records in which the façade and a host component (an archive reader,
// a backup image builder) describe disks and volume groups to each other,
// with their fixed byte layouts. The bytes may come from outside the
// process: decoding checks every length, text and size before trusting it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/parttypes.h"
#include "core/resizer/generic/partition_parameters.h"

inline constexpr std::size_t kDaDiskRecordBytes = 1208;
inline constexpr std::size_t kDaGroupRecordBytes = 308;
inline constexpr std::size_t kDaDescriptorBytes = 880;
inline constexpr std::size_t kDaParametersBytes = 976;
// Texts of the records, in characters including the terminating NUL.
inline constexpr std::size_t kDaModelTextUnits = 64;
inline constexpr std::size_t kDaDeviceNameUnits = 256;
inline constexpr std::size_t kDaGroupIdUnits = 32;
inline constexpr std::size_t kDaGroupWideNameUnits = 32;
inline constexpr std::size_t kDaGroupNarrowNameUnits = 255;
// Table kind of a volume group whose identifier is a GUID.
inline constexpr std::uint32_t kDaGroupKindGuid = 16;

// A disk as a host component sees it.
struct DaDiskRecord {
  std::uint32_t driveNumber = 0;
  std::uint64_t sectors = 0;
  std::uint8_t sectorsPerTrack = 0;
  std::uint8_t highestHead = 0;
  std::uint64_t cylinders = 0;
  std::uint32_t sectorSize = 0;
  bool biosNumberPresent = false;
  std::uint8_t biosNumber = 0;  // bit 7: the disk has a BIOS number
  std::uint32_t busType = 0;
  std::array<std::uint32_t, 3> address{};
  std::string model;  // at most 63 bytes
  std::uint32_t computerOs = 0;
  std::u16string firstDeviceName;  // at most 255 characters
  std::uint32_t ntSignature = 0;
  GuidBytes gptDiskGuid{};  // all zero for none
  std::uint64_t tableBytes = 0;  // 0: no recorded partition table
  bool noTable = false;
  std::uint32_t firmwareType = 0;
  bool plainSectorsMissing = false;
  bool deviceNamePresent = false;
  std::u16string deviceName;  // at most 255 characters
  GuidBytes secondGuid{};
};

// A volume group (dynamic disks); the drive numbers of its member disks
// travel beside the fixed part.
struct DaGroupRecord {
  std::uint32_t computerOs = 0;
  std::uint32_t tableKind = 0;  // 16, 32, 64, 128 or 256
  GuidBytes groupGuid{};        // kind 16
  std::string groupId;          // other kinds, at most 31 bytes
  std::u16string wideName;      // kind 16, at most 31 characters
  std::string narrowName;       // kinds 32, 64 and 128, at most 254 bytes
  std::vector<std::uint32_t> driveNumbers;
};

// Writes the record into its fixed layout; texts that do not fit are cut so
// that the terminating NUL stays inside the field.
void EncodeDaDiskRecord(const DaDiskRecord& record, std::span<std::uint8_t, kDaDiskRecordBytes> out);
// Reads a record: the buffer must hold the whole layout, every text must end
// inside its field, the sector size must be a non-zero power of two and the
// disk's size in bytes must fit 64 bits.
Common::Error DecodeDaDiskRecord(std::span<const std::uint8_t> in, DaDiskRecord& out);

// The fixed part; the drive-number count is written, the address field (an
// address of the writing process, meaningless elsewhere) stays 0.
void EncodeDaGroupRecord(const DaGroupRecord& record, std::span<std::uint8_t, kDaGroupRecordBytes> out);
// Reads the fixed part (the drive numbers are not part of the bytes).
Common::Error DecodeDaGroupRecord(std::span<const std::uint8_t> in, DaGroupRecord& out);

// A partition descriptor in its fixed layout. The member table and the path
// list are addresses of the writing process: their fields are written as 0
// and a decoded descriptor has neither.
void EncodeDaPartitionDescriptor(const PartitionDescriptor& d, std::span<std::uint8_t, kDaDescriptorBytes> out);
// Reads a descriptor into a zeroed one: every text must end inside its field.
Common::Error DecodeDaPartitionDescriptor(std::span<const std::uint8_t> in, PartitionDescriptor& out);

// A partition's file-system parameters in their fixed layout. The device and
// the cancel flag are addresses of the writing process (written as 0, read
// as null); the resizer's working figures (required blocks, small-structure
// sectors) are not part of the record.
void EncodeDaPartitionParameters(const resizer::PartitionParametersData& p,
                                 std::span<std::uint8_t, kDaParametersBytes> out);
// Reads the record: the sector size must be a non-zero power of two, the
// kind one the resizer knows, the extent's end in bytes must fit 64 bits,
// the block count times the block size too, and the label must end inside
// its field.
Common::Error DecodeDaPartitionParameters(std::span<const std::uint8_t> in, resizer::PartitionParametersData& out);

// Byte layout of exFAT: the main boot sector and its checks, the boot
// checksum over sectors 0 to 10, the 32-byte directory entries (allocation
// bitmap, up-case table, volume label, file, stream extension and name
// entries), the entry-set checksum and the name hash. The boot sector and the
// entries the resizer writes are field tables (in-place views); the decoded
// boot sector is read through the same table. What to refuse is the callers'
// decision.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/codec/record_view.h"

namespace Codec::ExFat {

inline constexpr std::size_t kBootSectorSize = 512;
inline constexpr std::size_t kEntrySize = 32;
inline constexpr std::uint16_t kBootSignature = 0xAA55;
inline constexpr std::array<char, 8> kFileSystemName = {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
inline constexpr std::uint16_t kRevision = 0x0100;
// Sectors of one boot region (boot sector, 8 extended boot sectors, OEM
// parameters, a reserved sector, the checksum sector); the backup follows.
inline constexpr std::uint32_t kBootRegionSectors = 12;
inline constexpr std::uint32_t kChecksumSector = 11;
inline constexpr std::uint32_t kMaxClusterCount = 0xFFFFFFF5;
// Clusters above 32 MiB are refused (2^25 bytes).
inline constexpr std::uint32_t kMaxClusterShift = 25;
// FAT entries.
inline constexpr std::uint32_t kFatMedia = 0xFFFFFFF8;
inline constexpr std::uint32_t kFatEnd = 0xFFFFFFFF;
inline constexpr std::uint32_t kFatBad = 0xFFFFFFF7;

// The main boot sector's field table. Bytes 11 to 63 are where a FAT
// parameter block would be and stay zero.
CODEC_RECORD(BootRecord, kBootSectorSize, Little)
  CODEC_BYTES(Jump, 0x00, 3)
  CODEC_BYTES(FileSystemName, 0x03, 8)
  CODEC_BYTES(MustBeZero, 0x0B, 0x40 - 0x0B)
  CODEC_FIELD(PartitionOffset, std::uint64_t, 0x40)
  CODEC_FIELD(VolumeLength, std::uint64_t, 0x48)
  CODEC_FIELD(FatOffset, std::uint32_t, 0x50)
  CODEC_FIELD(FatLength, std::uint32_t, 0x54)
  CODEC_FIELD(ClusterHeapOffset, std::uint32_t, 0x58)
  CODEC_FIELD(ClusterCount, std::uint32_t, 0x5C)
  CODEC_FIELD(RootCluster, std::uint32_t, 0x60)
  CODEC_FIELD(SerialNumber, std::uint32_t, 0x64)
  CODEC_FIELD(Revision, std::uint16_t, 0x68)
  CODEC_FIELD(VolumeFlags, std::uint16_t, 0x6A)
  CODEC_FIELD(BytesPerSectorShift, std::uint8_t, 0x6C)
  CODEC_FIELD(SectorsPerClusterShift, std::uint8_t, 0x6D)
  CODEC_FIELD(FatCount, std::uint8_t, 0x6E)
  CODEC_FIELD(DriveSelect, std::uint8_t, 0x6F)
  CODEC_FIELD(PercentInUse, std::uint8_t, 0x70)
  CODEC_BYTES(BootCode, 0x78, 390)
  CODEC_FIELD(Signature, std::uint16_t, 0x1FE)
CODEC_END(BootRecord)
static_assert(BootRecordView::kMustBeZeroOffset + BootRecordView::kMustBeZeroSize == BootRecordView::kPartitionOffsetOffset);
static_assert(BootRecordView::kBootCodeOffset + BootRecordView::kBootCodeSize == BootRecordView::kSignatureOffset);
static_assert(BootRecordView::kSignatureOffset + 2 == BootRecordView::kSize);

// Boot sector fields that the boot checksum leaves out.
inline constexpr std::size_t kVolumeFlagsAt = BootRecordView::kVolumeFlagsOffset;
inline constexpr std::size_t kPercentInUseAt = BootRecordView::kPercentInUseOffset;

struct BootSector {
  std::array<std::uint8_t, 3> jump{};
  std::array<char, 8> fileSystemName{};
  std::uint64_t partitionOffset = 0;      // 0x40
  std::uint64_t volumeLength = 0;         // 0x48
  std::uint32_t fatOffset = 0;            // 0x50
  std::uint32_t fatLength = 0;            // 0x54
  std::uint32_t clusterHeapOffset = 0;    // 0x58
  std::uint32_t clusterCount = 0;         // 0x5C
  std::uint32_t rootCluster = 0;          // 0x60
  std::uint32_t serialNumber = 0;         // 0x64
  std::uint16_t revision = 0;             // 0x68
  std::uint16_t volumeFlags = 0;          // 0x6A
  std::uint8_t bytesPerSectorShift = 0;   // 0x6C
  std::uint8_t sectorsPerClusterShift = 0;  // 0x6D
  std::uint8_t fatCount = 0;              // 0x6E
  std::uint8_t driveSelect = 0;           // 0x6F
  std::uint8_t percentInUse = 0;          // 0x70
  std::uint16_t signature = 0;            // 0x1FE

  bool operator==(const BootSector&) const = default;
};

// `sector` holds kBootSectorSize bytes (a shorter one decodes as zeros).
BootSector DecodeBootSector(std::span<const std::uint8_t> sector);
// Writes the fields over the first kBootSectorSize bytes; the boot code area
// stays as it is.
void EncodeBootSector(const BootSector& boot, std::span<std::uint8_t> sector);

// What is wrong with a boot sector, in the order the checks run.
enum class BootProblem {
  kNone,
  kNotExfat,          // jump byte, signature or file-system name
  kClusterShift,      // sectors-per-cluster shift of 32 or more
  kClusterTooLarge,   // clusters above 32 MiB
  kFatOffset,         // FAT inside the boot regions
  kNoFat,             // FAT count or FAT length 0
  kFatPastHeap,       // the FATs overflow or reach into the cluster heap
  kClusterCount,      // 0 or above 0xFFFFFFF5
  kVolumeLength,      // shorter than the cluster heap's end
  kFatTooShort,       // fewer FAT entries than clusters + 2
  kRootCluster,       // root directory outside the clusters
  kActiveFat,         // active FAT not below the FAT count
  kRevision,          // revision other than 1.00
  kTwoFats,           // a second FAT (TexFAT), which is not supported
};
// Checks a decoded boot sector read from a disk of `sectorSize` bytes per sector.
BootProblem CheckBootSector(const BootSector& boot, std::uint32_t sectorSize);
// Sectors of the file system the boot sector describes (cluster heap end).
std::uint64_t FileSystemSectors(const BootSector& boot);

// The rotate-right-and-add checksum used by the boot region and the up-case
// table, continued from `sum`.
std::uint32_t RotateAddChecksum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);
// The boot checksum over sectors 0 to 10 of a boot region image (at least 11
// sectors), without the volume flags and percent-in-use bytes of sector 0.
std::uint32_t BootChecksum(std::span<const std::uint8_t> region, std::uint32_t sectorSize);
// Fills the checksum sector (`sectorSize` bytes) with `checksum`, repeated
// once per four bytes.
void FillChecksumSector(std::span<std::uint8_t> sector, std::uint32_t checksum);
// Ends each of the eight extended boot sectors of a boot region image (at
// least nine sectors of `sectorSize` bytes) with the boot signature.
void SignExtendedBootSectors(std::span<std::uint8_t> region, std::uint32_t sectorSize);

// Directory entry types.
inline constexpr std::uint8_t kEntryEndOfDirectory = 0x00;
inline constexpr std::uint8_t kEntryInUse = 0x80;
inline constexpr std::uint8_t kEntryBitmap = 0x81;
inline constexpr std::uint8_t kEntryUpcase = 0x82;
inline constexpr std::uint8_t kEntryLabel = 0x83;
inline constexpr std::uint8_t kEntryLabelEmpty = 0x03;
inline constexpr std::uint8_t kEntryFile = 0x85;
inline constexpr std::uint8_t kEntryStream = 0xC0;
inline constexpr std::uint8_t kEntryName = 0xC1;
inline constexpr std::uint32_t kMaxLabelUnits = 15;
inline constexpr std::uint32_t kNameUnitsPerEntry = 15;
// Stream extension flags.
inline constexpr std::uint8_t kStreamAllocationPossible = 0x01;
inline constexpr std::uint8_t kStreamNoFatChain = 0x02;
// File attributes.
inline constexpr std::uint16_t kAttrDirectory = 0x10;
inline constexpr std::uint16_t kAttrArchive = 0x20;

// The volume label entry: up to kMaxLabelUnits UTF-16 units after the count.
CODEC_RECORD(LabelEntry, kEntrySize, Little)
  CODEC_FIELD(Type, std::uint8_t, 0)
  CODEC_FIELD(CharacterCount, std::uint8_t, 1)
  CODEC_ARRAY(Unit, std::uint16_t, 2, kMaxLabelUnits)
CODEC_END(LabelEntry)
static_assert(LabelEntryView::kUnitOffset + 2 * LabelEntryView::kUnitCount == LabelEntryView::kSize);

// The fields an allocation bitmap, up-case table and stream extension entry
// share: the type, the flags, the first cluster and the data length; the
// up-case table entry holds its table's checksum at 4.
CODEC_RECORD(DataEntry, kEntrySize, Little)
  CODEC_FIELD(Type, std::uint8_t, 0)
  CODEC_FIELD(Flags, std::uint8_t, 1)
  CODEC_FIELD(TableChecksum, std::uint32_t, 4)
  CODEC_FIELD(FirstCluster, std::uint32_t, 20)
  CODEC_FIELD(DataLength, std::uint64_t, 24)
CODEC_END(DataEntry)
static_assert(DataEntryView::kDataLengthOffset + 8 == DataEntryView::kSize);

// A file entry, the first of its entry set: how many entries follow, the
// set's checksum, the attributes and the creation, modification and access
// timestamps (date and time words, DOS style).
CODEC_RECORD(FileEntry, kEntrySize, Little)
  CODEC_FIELD(Type, std::uint8_t, 0)
  CODEC_FIELD(SecondaryCount, std::uint8_t, 1)
  CODEC_FIELD(SetChecksum, std::uint16_t, 2)
  CODEC_FIELD(Attributes, std::uint16_t, 4)
  CODEC_FIELD(CreateTimestamp, std::uint32_t, 8)
  CODEC_FIELD(ModifyTimestamp, std::uint32_t, 12)
  CODEC_FIELD(AccessTimestamp, std::uint32_t, 16)
CODEC_END(FileEntry)
// A file's stream extension entry: the DataEntry fields with the name's
// length and hash and the valid data length.
CODEC_RECORD(StreamEntry, kEntrySize, Little)
  CODEC_FIELD(Type, std::uint8_t, 0)
  CODEC_FIELD(Flags, std::uint8_t, 1)
  CODEC_FIELD(NameLength, std::uint8_t, 3)
  CODEC_FIELD(NameHash, std::uint16_t, 4)
  CODEC_FIELD(ValidDataLength, std::uint64_t, 8)
  CODEC_FIELD(FirstCluster, std::uint32_t, 20)
  CODEC_FIELD(DataLength, std::uint64_t, 24)
CODEC_END(StreamEntry)
static_assert(StreamEntryView::kFirstClusterOffset == DataEntryView::kFirstClusterOffset &&
              StreamEntryView::kDataLengthOffset == DataEntryView::kDataLengthOffset);
// A file name entry: up to kNameUnitsPerEntry UTF-16 units of the name.
CODEC_RECORD(NameEntry, kEntrySize, Little)
  CODEC_FIELD(Type, std::uint8_t, 0)
  CODEC_FIELD(Flags, std::uint8_t, 1)
  CODEC_ARRAY(Unit, std::uint16_t, 2, kNameUnitsPerEntry)
CODEC_END(NameEntry)
static_assert(NameEntryView::kUnitOffset + 2 * NameEntryView::kUnitCount == NameEntryView::kSize);

// One 32-bit entry of the FAT (a cluster's next cluster, or a marker).
CODEC_RECORD(FatEntry, 4, Little)
  CODEC_FIELD(Value, std::uint32_t, 0)
CODEC_END(FatEntry)

// The first cluster (offset 20) and data length (offset 24) of an allocation
// bitmap, up-case table or stream extension entry.
struct ClusterEntry {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t firstCluster = 0;
  std::uint64_t dataLength = 0;
};
ClusterEntry DecodeClusterEntry(std::span<const std::uint8_t> entry);

// The checksum of a file's entry set (the file entry and its secondaries),
// without bytes 2 and 3 of the first entry, where it is stored.
std::uint16_t EntrySetChecksum(std::span<const std::uint8_t> entries);
// The hash of a name from its up-cased UTF-16 units (stream extension offset 4).
std::uint16_t NameHash(std::span<const char16_t> upcasedName);

}  // namespace Codec::ExFat

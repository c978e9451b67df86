// Byte layout of FAT12, FAT16 and FAT32: the boot sector (BIOS parameter
// block and its extended part at offset 36 or 64), the FSInfo sector, FAT
// entries of 12, 16 and 32 bits, 32-byte directory entries, long-name entry
// sets and their checksum. Pure functions on bytes with explicit little-endian
// reads: every offset read from the bytes is checked against the buffer before
// it is used. The FAT type follows the cluster count as the kernels and the
// checkers decide it (FAT12 below 4085 clusters, FAT16 up to 65524). What to
// refuse or repair is the callers' decision.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/codec/record_view.h"

namespace Codec::Fat {

inline constexpr std::size_t kBootSectorSize = 512;
inline constexpr std::size_t kDirEntrySize = 32;
inline constexpr std::uint16_t kBootSignature = 0xAA55;  // bytes 55 AA at 510

// Cluster counts: a FAT12/16 volume is FAT12 below kFat16MinClusters, and a
// FAT16 holds at most kMaxFat16Clusters (entries 0xFFF5 and up are reserved).
inline constexpr std::uint32_t kFat16MinClusters = 4085;
inline constexpr std::uint32_t kMaxFat12Clusters = kFat16MinClusters - 1;
inline constexpr std::uint32_t kMaxFat16Clusters = 65524;
inline constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFEE;

// FAT entry values on the 28-bit scale that all three widths are read into.
inline constexpr std::uint32_t kFatFree = 0;
inline constexpr std::uint32_t kFatBad = 0x0FFFFFF7;
inline constexpr std::uint32_t kFatEndMin = 0x0FFFFFF8;
inline constexpr std::uint32_t kFatEnd = 0x0FFFFFFF;
inline constexpr std::uint32_t kFatValueMask = 0x0FFFFFFF;
inline constexpr std::uint8_t kMediaFixedDisk = 0xF8;

// Directory entry attributes and marks.
inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;
inline constexpr std::uint8_t kAttrLongName = 0x0F;  // all four low bits: a long-name entry
inline constexpr std::uint8_t kLongNameAttributeMask = 0x3F;  // the bits compared with kAttrLongName
inline constexpr std::uint8_t kEntryEnd = 0x00;      // first byte: no entry here or after
inline constexpr std::uint8_t kEntryDeleted = 0xE5;  // first byte: a deleted entry
inline constexpr std::uint8_t kEntryE5Stand = 0x05;  // first byte standing for a name starting with 0xE5
inline constexpr std::uint8_t kCaseLowerBase = 0x08;
inline constexpr std::uint8_t kCaseLowerExtension = 0x10;
inline constexpr std::uint8_t kLongNameLast = 0x40;  // sequence byte of the first long-name entry on disk
inline constexpr std::uint32_t kMaxLongNameEntries = 20;
inline constexpr std::size_t kShortNameBytes = 11;

// Offsets of the directory entry fields that callers patch in place.
inline constexpr std::size_t kEntryAttributesAt = 11;
inline constexpr std::size_t kEntryCaseAt = 12;
inline constexpr std::size_t kEntryCreateTimeAt = 14;
inline constexpr std::size_t kEntryCreateDateAt = 16;
inline constexpr std::size_t kEntryAccessDateAt = 18;
inline constexpr std::size_t kEntryClusterHighAt = 20;
inline constexpr std::size_t kEntryWriteTimeAt = 22;
inline constexpr std::size_t kEntryWriteDateAt = 24;
inline constexpr std::size_t kEntryClusterLowAt = 26;
inline constexpr std::size_t kEntrySizeAt = 28;

// Where the extended parameter block lies.
enum class Layout { kFat16, kFat32 };
inline constexpr std::size_t kFat16BootCodeAt = 62;
inline constexpr std::size_t kFat32BootCodeAt = 90;
inline constexpr std::size_t kBootCodeEnd = 510;
// The check-requested bit in the extended block's reserved byte.
inline constexpr std::uint8_t kDirtyBit = 0x01;
inline constexpr std::uint8_t kExtendedBootSignature = 0x29;
// FAT32 extended flags: the active copy in bits 0 to 3, copies not mirrored.
inline constexpr std::uint16_t kActiveFatMask = 0x000F;
inline constexpr std::uint16_t kFatNotMirrored = 0x0080;

// The parameter fields of a boot sector. The FAT32 fields (offsets 36 to 63)
// are decoded only for the FAT32 layout; the extended block is at 36 or 64.
struct BootSector {
  std::array<std::uint8_t, 3> jump{};
  std::array<char, 8> oemName{};
  std::uint16_t bytesPerSector = 0;     // 11
  std::uint8_t sectorsPerCluster = 0;   // 13
  std::uint16_t reservedSectors = 0;    // 14
  std::uint8_t fatCount = 0;            // 16
  std::uint16_t rootEntries = 0;        // 17
  std::uint16_t totalSectors16 = 0;     // 19
  std::uint8_t media = 0;               // 21
  std::uint16_t fatSectors16 = 0;       // 22
  std::uint16_t sectorsPerTrack = 0;    // 24
  std::uint16_t heads = 0;              // 26
  std::uint32_t hiddenSectors = 0;      // 28
  std::uint32_t totalSectors32 = 0;     // 32
  // FAT32 layout only.
  std::uint32_t fatSectors32 = 0;       // 36
  std::uint16_t extendedFlags = 0;      // 40
  std::uint16_t version = 0;            // 42
  std::uint32_t rootCluster = 0;        // 44
  std::uint16_t fsInfoSector = 0;       // 48
  std::uint16_t backupBootSector = 0;   // 50
  // Extended block (36 or 64 and on).
  std::uint8_t driveNumber = 0;
  std::uint8_t reservedFlags = 0;       // bit 0: a check is requested
  std::uint8_t extendedSignature = 0;
  std::uint32_t serialNumber = 0;
  std::array<std::uint8_t, kShortNameBytes> label{};
  std::array<char, 8> fsType{};
  std::uint16_t signature = 0;          // 510

  bool operator==(const BootSector&) const = default;
};

// The disk-geometry fields that FAT and NTFS boot sectors share, in place:
// the code that loads the volume reads its first sector from them.
CODEC_RECORD(BootGeometry, 32, Little)
  CODEC_FIELD(SectorsPerTrack, std::uint16_t, 24)
  CODEC_FIELD(Heads, std::uint16_t, 26)
  CODEC_FIELD(HiddenSectors, std::uint32_t, 28)
CODEC_END(BootGeometry)
// Stores a geometry word as the resizers keep it (sectors per track in the
// low half, the head count in the high half).
inline void StoreGeometryWord(BootGeometryView view, std::uint32_t word) {
  view.SetSectorsPerTrack(static_cast<std::uint16_t>(word));
  view.SetHeads(static_cast<std::uint16_t>(word >> 16));
}
// The signature that ends a boot sector (FAT, NTFS, HPFS alike).
CODEC_RECORD(BootSectorEnd, kBootSectorSize, Little)
  CODEC_FIELD(Signature, std::uint16_t, 510)
CODEC_END(BootSectorEnd)

// The layout a boot sector uses: FAT32 when its 16-bit FAT size is 0.
Layout LayoutOf(std::span<const std::uint8_t> sector);
// `sector` must hold kBootSectorSize bytes (a shorter one decodes as zeros).
BootSector DecodeBootSector(std::span<const std::uint8_t> sector, Layout layout);
// Writes the fields over the first kBootSectorSize bytes; the boot code and the
// bytes between the fields (FAT32's reserved 52 to 63) stay as they are.
void EncodeBootSector(const BootSector& boot, std::span<std::uint8_t> sector, Layout layout);
// Offset of the extended block's reserved byte (37 or 65).
std::size_t DirtyByteOffset(Layout layout);
// Offset of the 11 label bytes (43 or 71).
std::size_t LabelOffset(Layout layout);

// Bits per FAT entry of a FAT12/16 volume with `clusters` clusters.
std::uint32_t FatBitsForClusters(std::uint32_t clusters);
// Sectors one FAT copy needs for `clusters` clusters (entries 0 and 1 too).
std::uint64_t FatSectorsNeeded(std::uint64_t clusters, std::uint32_t fatBits, std::uint32_t sectorSize);

// Entry `n` of a FAT of `fatBits` bits as stored (12, 16 or 28 significant
// bits); 0 when the entry does not lie inside `fat`.
std::uint32_t ReadFatEntry(std::span<const std::uint8_t> fat, std::uint32_t fatBits, std::uint32_t n);
// A stored value on the 28-bit scale: reserved, bad and end values of FAT12
// and FAT16 get the high bits of their FAT32 counterparts.
std::uint32_t WidenFatValue(std::uint32_t value, std::uint32_t fatBits);
// Stores the low `fatBits` bits of `value` (FAT32: the whole 32-bit entry, so
// its top four bits become 0). Nothing when the entry lies outside `fat`.
void WriteFatEntry(std::span<std::uint8_t> fat, std::uint32_t fatBits, std::uint32_t n, std::uint32_t value);

// FSInfo sector of FAT32.
inline constexpr std::uint32_t kFsInfoLeadSignature = 0x41615252;    // "RRaA"
inline constexpr std::uint32_t kFsInfoStructSignature = 0x61417272;  // "rrAa"
inline constexpr std::uint32_t kFsInfoUnknown = 0xFFFFFFFF;
struct FsInfo {
  std::uint32_t leadSignature = 0;
  std::uint32_t structSignature = 0;
  std::uint32_t freeClusters = 0;
  std::uint32_t nextFree = 0;
  std::uint16_t signature = 0;
};
// The FSInfo sector in place: both signatures, the free count and where the
// next free cluster is looked for.
CODEC_RECORD(FsInfoSector, kBootSectorSize, Little)
  CODEC_FIELD(LeadSignature, std::uint32_t, 0)
  CODEC_FIELD(StructSignature, std::uint32_t, 484)
  CODEC_FIELD(FreeClusters, std::uint32_t, 488)
  CODEC_FIELD(NextFree, std::uint32_t, 492)
  CODEC_FIELD(Signature, std::uint16_t, 510)
CODEC_END(FsInfoSector)
static_assert(FsInfoSectorView::kSignatureOffset + 2 == FsInfoSectorView::kSize);

// One stored FAT entry of FAT16 and of FAT32 (FAT12's entries share bytes:
// ReadFatEntry and WriteFatEntry).
CODEC_RECORD(Fat16Entry, 2, Little)
  CODEC_FIELD(Value, std::uint16_t, 0)
CODEC_END(Fat16Entry)
CODEC_RECORD(Fat32Entry, 4, Little)
  CODEC_FIELD(Value, std::uint32_t, 0)
CODEC_END(Fat32Entry)

FsInfo DecodeFsInfo(std::span<const std::uint8_t> sector);
// Zeroes the first kBootSectorSize bytes and writes both signatures, the counts
// and 55 AA.
void EncodeFsInfo(std::span<std::uint8_t> sector, std::uint32_t freeClusters, std::uint32_t nextFree);

// One 32-byte directory entry.
struct DirEntry {
  std::array<std::uint8_t, kShortNameBytes> name{};
  std::uint8_t attributes = 0;
  std::uint8_t caseFlags = 0;
  std::uint16_t clusterHigh = 0;
  std::uint16_t clusterLow = 0;
  std::uint32_t size = 0;

  bool IsLongName() const { return (attributes & kLongNameAttributeMask) == kAttrLongName; }
  bool IsDirectory() const { return (attributes & kAttrDirectory) != 0; }
  bool IsVolumeLabel() const { return (attributes & kAttrVolumeLabel) != 0; }
  // The cluster number (high half only with FAT32).
  std::uint32_t FirstCluster(bool fat32) const {
    return (fat32 ? std::uint32_t{clusterHigh} << 16 : 0) | clusterLow;
  }
};
// `entry` holds kDirEntrySize bytes (a shorter one decodes as zeros).
DirEntry DecodeDirEntry(std::span<const std::uint8_t> entry);
// Stores a cluster number: the low half at 26 and, with `high`, the high half
// at 20.
void StoreEntryFirstCluster(std::span<std::uint8_t> entry, std::uint32_t cluster, bool high);

// A short directory entry, read and written in place.
CODEC_RECORD(DirEntry, kDirEntrySize, Little)
  CODEC_BYTES(Name, 0, kShortNameBytes)
  CODEC_FIELD(Attributes, std::uint8_t, kEntryAttributesAt)
  CODEC_FIELD(CaseFlags, std::uint8_t, kEntryCaseAt)
  CODEC_FIELD(CreateTenths, std::uint8_t, 13)  // hundredths of the creation time's two seconds
  CODEC_FIELD(CreateTime, std::uint16_t, kEntryCreateTimeAt)
  CODEC_FIELD(CreateDate, std::uint16_t, kEntryCreateDateAt)
  CODEC_FIELD(AccessDate, std::uint16_t, kEntryAccessDateAt)
  CODEC_FIELD(ClusterHigh, std::uint16_t, kEntryClusterHighAt)
  CODEC_FIELD(WriteTime, std::uint16_t, kEntryWriteTimeAt)
  CODEC_FIELD(WriteDate, std::uint16_t, kEntryWriteDateAt)
  CODEC_FIELD(ClusterLow, std::uint16_t, kEntryClusterLowAt)
  CODEC_FIELD(Size, std::uint32_t, kEntrySizeAt)
  // The cluster number (high half only with FAT32).
  std::uint32_t FirstCluster(bool fat32) const {
    return (fat32 ? std::uint32_t{ClusterHigh()} << 16 : 0) | ClusterLow();
  }
CODEC_END(DirEntry)
static_assert(DirEntryView::kAttributesOffset == DirEntryView::kNameSize);
static_assert(DirEntryView::kSizeOffset + 4 == DirEntryView::kSize);

// A long-name entry: its sequence byte, 13 UTF-16 units in three runs, the
// long-name attributes, the short name's checksum and a zero cluster word.
inline constexpr std::size_t kLongNameUnits = 13;
CODEC_RECORD(LongNameEntry, kDirEntrySize, Little)
  CODEC_FIELD(Sequence, std::uint8_t, 0)
  CODEC_ARRAY(Units1, std::uint16_t, 1, 5)
  CODEC_FIELD(Attributes, std::uint8_t, kEntryAttributesAt)
  CODEC_FIELD(Kind, std::uint8_t, 12)
  CODEC_FIELD(Checksum, std::uint8_t, 13)
  CODEC_ARRAY(Units2, std::uint16_t, 14, 6)
  CODEC_FIELD(ClusterLow, std::uint16_t, kEntryClusterLowAt)
  CODEC_ARRAY(Units3, std::uint16_t, 28, 2)
  // Unit `j` (0 to 12) of the entry's part of the name.
  std::uint16_t Unit(std::size_t j) const {
    return j < kUnits1Count ? Units1(j) : j < kUnits1Count + kUnits2Count ? Units2(j - kUnits1Count)
                                                                          : Units3(j - kUnits1Count - kUnits2Count);
  }
  void SetUnit(std::size_t j, std::uint16_t unit) const {
    if (j < kUnits1Count) {
      SetUnits1(j, unit);
    } else if (j < kUnits1Count + kUnits2Count) {
      SetUnits2(j - kUnits1Count, unit);
    } else {
      SetUnits3(j - kUnits1Count - kUnits2Count, unit);
    }
  }
CODEC_END(LongNameEntry)
static_assert(LongNameEntryView::kUnits1Count + LongNameEntryView::kUnits2Count + LongNameEntryView::kUnits3Count ==
              kLongNameUnits);
static_assert(LongNameEntryView::kAttributesOffset ==
              LongNameEntryView::kUnits1Offset + 2 * LongNameEntryView::kUnits1Count);
static_assert(LongNameEntryView::kClusterLowOffset ==
              LongNameEntryView::kUnits2Offset + 2 * LongNameEntryView::kUnits2Count);
static_assert(LongNameEntryView::kUnits3Offset + 2 * LongNameEntryView::kUnits3Count == LongNameEntryView::kSize);

// The long-name checksum of an 11-byte short name.
std::uint8_t ShortNameChecksum(std::span<const std::uint8_t, kShortNameBytes> name);
// The number k of long-name entries of a valid set starting at entry `index`
// of `entries` (32 bytes each), whose short entry is k entries later; 0 when
// the set is not valid (wrong sequence, marks, cluster words or checksum, or
// it runs past the entries left).
std::uint32_t LongNameSetLength(std::span<const std::uint8_t> entries, std::size_t index);
// The name held by the k long-name entries starting at `index` (read from the
// entry next to the short entry backwards), cut at its first zero unit.
std::u16string LongName(std::span<const std::uint8_t> entries, std::size_t index, std::uint32_t k);
// The 8-byte base and 3-byte extension of a short entry without trailing
// blanks; a first byte 0x05 comes back as 0xE5.
struct ShortNameParts {
  std::string base;
  std::string extension;
};
ShortNameParts SplitShortName(std::span<const std::uint8_t, kShortNameBytes> name);

// DOS time (low 16 bits) and date (high 16 bits) of a broken-down local time.
std::uint32_t DosTimestamp(int year, int month, int day, int hour, int minute, int second);

}  // namespace Codec::Fat

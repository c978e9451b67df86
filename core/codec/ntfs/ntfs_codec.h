// Byte layout of NTFS: the boot sector, file records and their update
// sequence, attribute headers, attribute lists, mapping pairs (run lists),
// $FILE_NAME and $VOLUME_INFORMATION values, and the directory index
// structures. Pure functions on bytes with explicit little-endian reads: every
// offset and length read from the bytes is checked against the buffer before
// it is used. What to refuse or repair is the callers' decision; the resizer
// and the file-system driver read and write NTFS through this one codec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/record_view.h"

namespace Codec::Ntfs {

// ---------------------------------------------------------------------------
// Boot sector

inline constexpr std::size_t kBootSectorSize = 512;
inline constexpr std::array<char, 8> kOemId = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
inline constexpr std::uint16_t kBootSignature = 0xAA55;  // bytes 55 AA at 0x1FE
// Clusters are at most 2 MiB.
inline constexpr std::uint64_t kMaxClusterBytes = 2 * 1024 * 1024;

// The parameter fields of the boot sector.
struct BootSector {
  std::array<std::uint8_t, 3> jump{};
  std::array<char, 8> oemId{};
  std::uint16_t bytesPerSector = 0;        // 0x0B
  std::uint8_t sectorsPerClusterCode = 0;  // 0x0D, see DecodeClusterFactor
  std::uint8_t mediaDescriptor = 0;        // 0x15
  std::uint16_t sectorsPerTrack = 0;       // 0x18
  std::uint16_t heads = 0;                 // 0x1A
  std::uint32_t hiddenSectors = 0;         // 0x1C
  std::uint8_t driveNumber = 0;            // 0x24
  std::uint8_t extendedSignature = 0;      // 0x26
  std::uint64_t totalSectors = 0;          // 0x28
  std::uint64_t mftLcn = 0;                // 0x30
  std::uint64_t mftMirrLcn = 0;            // 0x38
  std::uint8_t fileRecordCode = 0;         // 0x40, see DecodeStructSize
  std::uint8_t indexBlockCode = 0;         // 0x44
  std::uint64_t serialNumber = 0;          // 0x48
  std::uint16_t signature = 0;             // 0x1FE

  bool HasNtfsOemId() const { return oemId == kOemId; }
  bool operator==(const BootSector&) const = default;
};

// The boot sector's field table; the boot program fills the bytes between
// the fields.
CODEC_RECORD(BootSector, kBootSectorSize, Little)
  CODEC_BYTES(Jump, 0x00, 3)
  CODEC_BYTES(OemId, 0x03, 8)
  CODEC_FIELD(BytesPerSector, std::uint16_t, 0x0B)
  CODEC_FIELD(SectorsPerClusterCode, std::uint8_t, 0x0D)
  CODEC_FIELD(MediaDescriptor, std::uint8_t, 0x15)
  CODEC_FIELD(SectorsPerTrack, std::uint16_t, 0x18)
  CODEC_FIELD(Heads, std::uint16_t, 0x1A)
  CODEC_FIELD(HiddenSectors, std::uint32_t, 0x1C)
  CODEC_FIELD(DriveNumber, std::uint8_t, 0x24)
  CODEC_FIELD(ExtendedSignature, std::uint8_t, 0x26)
  CODEC_FIELD(TotalSectors, std::uint64_t, 0x28)
  CODEC_FIELD(MftLcn, std::uint64_t, 0x30)
  CODEC_FIELD(MftMirrLcn, std::uint64_t, 0x38)
  CODEC_FIELD(FileRecordCode, std::uint8_t, 0x40)
  CODEC_FIELD(IndexBlockCode, std::uint8_t, 0x44)
  CODEC_FIELD(SerialNumber, std::uint64_t, 0x48)
  CODEC_FIELD(Signature, std::uint16_t, 0x1FE)
CODEC_END(BootSector)
static_assert(BootSectorView::kOemIdOffset == BootSectorView::kJumpSize);
static_assert(BootSectorView::kSignatureOffset + 2 == BootSectorView::kSize);

// The volume serial alone, eight bytes in the boot sector's order: what the
// engine carries as an NTFS volume's id.
CODEC_RECORD(VolumeSerial, 8, Little)
  CODEC_FIELD(Value, std::uint64_t, 0)
CODEC_END(VolumeSerial)

// `sector` holds at least kBootSectorSize bytes.
BootSector DecodeBootSector(std::span<const std::uint8_t> sector);
// Writes the fields over the first kBootSectorSize bytes, leaving the boot
// program bytes between the fields as they are.
void EncodeBootSector(const BootSector& boot, std::span<std::uint8_t> sector);

// The sectors-per-cluster byte: a value above 0xE0 means 2^(256 - value),
// anything else the value itself.
std::uint32_t DecodeClusterFactor(std::uint8_t code);
// The inverse for a power of two: the value itself up to 128, else 256 - log2.
std::uint8_t EncodeClusterFactor(std::uint32_t sectorsPerCluster);
// A non-zero power of two with clusters of at most 2 MiB.
bool IsValidClusterFactor(std::uint32_t sectorsPerCluster, std::uint32_t sectorSize);

// Encoded structure sizes (file records, index blocks), read as a signed byte:
// 1..64 a power of two of clusters; -31..-9 means 2^-code bytes, at most 128
// clusters. Empty for anything else.
std::optional<std::uint32_t> DecodeStructSize(std::uint8_t code, std::uint32_t clusterBytes);
// The cluster count when bytes / clusterBytes has a non-zero low byte, else the
// negated base-2 logarithm of `bytes`.
std::uint8_t EncodeStructSize(std::uint32_t bytes, std::uint32_t clusterBytes);

// What the boot sector says of the volume, once it passed CheckBootSector.
struct BootGeometry {
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t clusterBytes = 0;
  std::uint64_t clusterCount = 0;  // total sectors / sectors per cluster
  std::uint32_t fileRecordSize = 0;
  std::uint32_t indexBlockSize = 0;
};

enum class BootProblem {
  None,
  NotNtfs,             // OEM identifier
  SectorSizeMismatch,  // bytes per sector differ from the device's
  BadMftLocation,      // an MFT cluster number is zero, or both are equal
  BadClusterFactor,
  BadRecordSize,       // invalid code, or below 1024 bytes
  BadIndexBlockSize,   // invalid code, or not a whole number of valid sectors
  MftOutside,          // record 0 does not lie inside the volume
  MirrorOutside,
};

// The one structural check of an NTFS boot sector against the device's sector
// size (at least 512). Fills `geometry` when the answer is None.
BootProblem CheckBootSector(const BootSector& boot, std::uint32_t sectorSize, BootGeometry& geometry);

// ---------------------------------------------------------------------------
// Reparse data of a file whose content lies in a WIM archive (WOF, WIM
// provider): the tag, the data source (the archive, as the volume's
// WimOverlay.dat registers it) and where the file's resource lies in it.

inline constexpr std::uint32_t kWofReparseTag = 0x80000017;

CODEC_RECORD(WofWimReparse, 96, Little)
  CODEC_FIELD(Tag, std::uint32_t, 0)
  CODEC_FIELD(DataSourceId, std::uint64_t, 24)
  CODEC_FIELD(UncompressedSize, std::uint64_t, 72)
  CODEC_FIELD(StoredSize, std::uint64_t, 80)
  CODEC_FIELD(ResourceOffset, std::uint64_t, 88)
CODEC_END(WofWimReparse)

// The reparse data of a file the WOF file provider compresses: its version,
// the provider and its version, and the compression.
CODEC_RECORD(WofFileReparse, 24, Little)
  CODEC_FIELD(Tag, std::uint32_t, 0)
  CODEC_FIELD(DataLength, std::uint16_t, 4)
  CODEC_FIELD(Reserved, std::uint16_t, 6)
  CODEC_FIELD(WofVersion, std::uint32_t, 8)
  CODEC_FIELD(Provider, std::uint32_t, 12)
  CODEC_FIELD(ProviderVersion, std::uint32_t, 16)
  CODEC_FIELD(Algorithm, std::uint32_t, 20)
CODEC_END(WofFileReparse)
static_assert(WofFileReparseView::kAlgorithmOffset + 4 == WofFileReparseView::kSize);

// A compressed resource starts with its chunk table: where each chunk after
// the first starts, counted from the table's end; 32-bit entries, 64-bit
// ones for a resource whose uncompressed size reaches kWofWideTableSize.
inline constexpr std::uint64_t kWofWideTableSize = std::uint64_t{1} << 32;
CODEC_RECORD(WofChunkEntry, 4, Little)
  CODEC_FIELD(Start, std::uint32_t, 0)
CODEC_END(WofChunkEntry)
CODEC_RECORD(WofWideChunkEntry, 8, Little)
  CODEC_FIELD(Start, std::uint64_t, 0)
CODEC_END(WofWideChunkEntry)
// The size of a table entry of a resource of `uncompressedSize` bytes.
constexpr std::size_t WofChunkEntrySize(std::uint64_t uncompressedSize) {
  return uncompressedSize >= kWofWideTableSize ? WofWideChunkEntryView::kSize : WofChunkEntryView::kSize;
}
// Entry `i` of a table of `entrySize`-byte entries; the caller has checked
// that it lies inside `table`.
inline std::uint64_t WofChunkStart(std::span<const std::uint8_t> table, std::size_t i, std::size_t entrySize) {
  return entrySize == WofWideChunkEntryView::kSize
             ? ViewOver<ConstWofWideChunkEntryView>(table.data() + i * entrySize).Start()
             : ViewOver<ConstWofChunkEntryView>(table.data() + i * entrySize).Start();
}

// ---------------------------------------------------------------------------
// Update sequence (fix-ups). The stride is 512 bytes whatever the sector size.

inline constexpr std::uint32_t kFixupStride = 512;
inline constexpr std::uint16_t kRecordUsaMinimum = 42;  // file records
inline constexpr std::uint16_t kIndexUsaMinimum = 40;   // index blocks

// The head of every record with an update sequence ("FILE", "INDX", "RSTR",
// "RCRD"): its magic and where the update sequence array lies.
CODEC_RECORD(MultiSectorHeader, 8, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(UsaOffset, std::uint16_t, 4)
  CODEC_FIELD(UsaCount, std::uint16_t, 6)
CODEC_END(MultiSectorHeader)

// The update sequence number: the first unit of the update sequence array,
// where the record's own header puts it. The record's bytes must hold the
// header and the array's first unit.
inline std::uint16_t UpdateSequenceNumber(std::span<const std::uint8_t> block) {
  const std::size_t at = ViewOver<ConstMultiSectorHeaderView>(block.data()).UsaOffset();
  return at + 2 <= block.size() ? LoadField<std::uint16_t, ByteOrder::kLittle>(block.data() + at) : 0;
}
inline void SetUpdateSequenceNumber(std::span<std::uint8_t> block, std::uint16_t value) {
  const std::size_t at = ViewOver<ConstMultiSectorHeaderView>(block.data()).UsaOffset();
  if (at + 2 <= block.size()) StoreField<std::uint16_t, ByteOrder::kLittle>(block.data() + at, value);
}

// After a read: checks the update sequence header (count = size / 512 + 1,
// offset between `minimumOffset` and 508 - 2n) and the last two bytes of every
// stride, and puts the saved bytes back. False on any mismatch (strides
// already restored stay restored). `block` is a multiple of 512 bytes.
bool RemoveFixups(std::span<std::uint8_t> block, std::uint16_t minimumOffset);
// Before a write: increments the update sequence number (0xFFFF wraps to 1)
// and saves the last two bytes of every stride into the array. False, with
// nothing changed, when the header does not fit the block (count = size / 512
// + 1, the array inside the first stride).
[[nodiscard]] bool ApplyFixups(std::span<std::uint8_t> block);

// ---------------------------------------------------------------------------
// File records

inline constexpr std::uint32_t kFileMagic = 0x454C4946;  // "FILE"
inline constexpr std::uint32_t kIndexMagic = 0x58444E49;  // "INDX"
// What a reader writes over the magic of a record whose update sequence failed.
inline constexpr std::uint32_t kBaadMagic = 0x44414142;  // "BAAD"
inline constexpr std::uint16_t kRecordInUse = 0x0001;
inline constexpr std::uint16_t kRecordIsDirectory = 0x0002;
inline constexpr std::size_t kFileRecordHeaderSize = 0x30;
inline constexpr std::uint32_t kMinimumFileRecordSize = 1024;

// Records 0..15 are the system files.
enum SystemRecord : std::uint32_t {
  kMftRecord = 0,
  kMftMirrRecord = 1,
  kLogFileRecord = 2,
  kVolumeRecord = 3,
  kAttrDefRecord = 4,
  kRootRecord = 5,
  kBitmapRecord = 6,
  kBootRecord = 7,
  kBadClusRecord = 8,
  kSecureRecord = 9,
  kUpCaseRecord = 10,
  kExtendRecord = 11,
  kFirstUserRecord = 16,
};

// The head of a file record, read and written in place. The record number
// at 0x2C is the record's only in the layout whose update sequence array
// starts at 0x30 or later; in the older one (array at 42) those bytes belong
// to the array.
CODEC_RECORD(FileRecordHead, kFileRecordHeaderSize, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0x00)
  CODEC_FIELD(UsaOffset, std::uint16_t, 0x04)
  CODEC_FIELD(UsaCount, std::uint16_t, 0x06)
  CODEC_FIELD(Lsn, std::uint64_t, 0x08)
  CODEC_FIELD(SequenceNumber, std::uint16_t, 0x10)
  CODEC_FIELD(LinkCount, std::uint16_t, 0x12)
  CODEC_FIELD(FirstAttributeOffset, std::uint16_t, 0x14)
  CODEC_FIELD(Flags, std::uint16_t, 0x16)
  CODEC_FIELD(BytesInUse, std::uint32_t, 0x18)
  CODEC_FIELD(BytesAllocated, std::uint32_t, 0x1C)
  CODEC_FIELD(BaseReference, std::uint64_t, 0x20)
  CODEC_FIELD(NextAttributeId, std::uint16_t, 0x28)
  CODEC_FIELD(RecordNumber, std::uint32_t, 0x2C)
CODEC_END(FileRecordHead)
static_assert(FileRecordHeadView::kUsaOffsetOffset == MultiSectorHeaderView::kUsaOffsetOffset);
static_assert(FileRecordHeadView::kRecordNumberOffset + 4 == FileRecordHeadView::kSize);

struct FileRecordHeader {
  std::uint32_t magic = 0;
  std::uint16_t usaOffset = 0;
  std::uint16_t usaCount = 0;
  std::uint64_t lsn = 0;
  std::uint16_t sequenceNumber = 0;       // 0x10
  std::uint16_t linkCount = 0;            // 0x12
  std::uint16_t firstAttributeOffset = 0; // 0x14
  std::uint16_t flags = 0;                // 0x16
  std::uint32_t bytesInUse = 0;           // 0x18
  std::uint32_t bytesAllocated = 0;       // 0x1C
  std::uint64_t baseReference = 0;        // 0x20, zero for a base record
  std::uint16_t nextAttributeId = 0;      // 0x28
  std::uint32_t recordNumber = 0;         // 0x2C, only with the first attribute and the update sequence at 0x30 or later

  bool operator==(const FileRecordHeader&) const = default;
};

// `record` holds at least kFileRecordHeaderSize bytes.
FileRecordHeader DecodeFileRecordHeader(std::span<const std::uint8_t> record);
// Writes the header fields; the record number only when the first attribute
// and the update sequence array both start at 0x30 or later (in the older
// layout 0x2C lies inside the array).
void EncodeFileRecordHeader(const FileRecordHeader& header, std::span<std::uint8_t> record);

// File references: record number in the low 48 bits, sequence number above.
constexpr std::uint64_t RecordOf(std::uint64_t reference) { return reference & 0xFFFFFFFFFFFFull; }
constexpr std::uint16_t SequenceOf(std::uint64_t reference) { return static_cast<std::uint16_t>(reference >> 48); }
constexpr std::uint64_t MakeReference(std::uint64_t record, std::uint16_t sequence) {
  return (record & 0xFFFFFFFFFFFFull) | (std::uint64_t{sequence} << 48);
}

// ---------------------------------------------------------------------------
// $AttrDef: one 160-byte entry per attribute type, its name (64 UTF-16 units,
// zero-padded) first.
CODEC_RECORD(AttrDefEntry, 160, Little)
  CODEC_ARRAY(NameUnit, std::uint16_t, 0x00, 64)
  CODEC_FIELD(Type, std::uint32_t, 0x80)
  CODEC_FIELD(DisplayRule, std::uint32_t, 0x84)
  CODEC_FIELD(CollationRule, std::uint32_t, 0x88)
  CODEC_FIELD(Flags, std::uint32_t, 0x8C)
  CODEC_FIELD(MinimumSize, std::uint64_t, 0x90)
  CODEC_FIELD(MaximumSize, std::uint64_t, 0x98)
CODEC_END(AttrDefEntry)
static_assert(AttrDefEntryView::kTypeOffset == 2 * AttrDefEntryView::kNameUnitCount);
static_assert(AttrDefEntryView::kMaximumSizeOffset + 8 == AttrDefEntryView::kSize);

// ---------------------------------------------------------------------------
// Attributes

enum AttributeType : std::uint32_t {
  kStandardInformation = 0x10,
  kAttributeList = 0x20,
  kFileName = 0x30,
  kObjectId = 0x40,
  kSecurityDescriptor = 0x50,
  kVolumeName = 0x60,
  kVolumeInformation = 0x70,
  kData = 0x80,
  kIndexRoot = 0x90,
  kIndexAllocation = 0xA0,
  kBitmap = 0xB0,
  kReparsePoint = 0xC0,
  kEndOfAttributes = 0xFFFFFFFF,
};

inline constexpr std::uint16_t kAttributeCompressionMask = 0x00FF;
inline constexpr std::uint16_t kAttributeEncrypted = 0x4000;
inline constexpr std::uint16_t kAttributeSparse = 0x8000;
// Flags that make a non-resident header carry the compressed size (72 bytes).
inline constexpr std::uint16_t kAttributeCompressedSizeFlags = 0x80FF;
inline constexpr std::size_t kResidentHeaderSize = 24;
inline constexpr std::size_t kNonResidentHeaderSize = 64;
inline constexpr std::size_t kCompressedHeaderSize = 72;
inline constexpr std::uint8_t kResidentIndexed = 0x01;  // resident flag byte at 0x16

// The end of a record's attributes: the end type, then 4 bytes that no
// reader looks at (zero, or what the formatter left there).
CODEC_RECORD(AttributesEnd, 8, Little)
  CODEC_FIELD(Type, std::uint32_t, 0)
  CODEC_FIELD(Tail, std::uint32_t, 4)
CODEC_END(AttributesEnd)

// The end of a record's attributes: the end type and a zero tail, 8 bytes
// at the start of `at`; nothing when fewer bytes are left.
inline void EncodeAttributesEnd(std::span<std::uint8_t> at) {
  const auto end = ViewAt<AttributesEndView>(at);
  if (!end) return;
  end->SetType(kEndOfAttributes);
  end->SetTail(0);
}

// The attribute header: 16 bytes every attribute starts with, then the
// resident form's value fields or the non-resident form's run fields; the
// compressed size follows only with compression or sparse flags.
CODEC_RECORD(AttributeHead, 16, Little)
  CODEC_FIELD(Type, std::uint32_t, 0x00)
  CODEC_FIELD(Length, std::uint32_t, 0x04)
  CODEC_FIELD(NonResident, std::uint8_t, 0x08)
  CODEC_FIELD(NameLength, std::uint8_t, 0x09)  // UTF-16 units
  CODEC_FIELD(NameOffset, std::uint16_t, 0x0A)
  CODEC_FIELD(Flags, std::uint16_t, 0x0C)
  CODEC_FIELD(Id, std::uint16_t, 0x0E)
CODEC_END(AttributeHead)
CODEC_RECORD(ResidentAttribute, kResidentHeaderSize, Little)
  CODEC_FIELD(ValueLength, std::uint32_t, 0x10)
  CODEC_FIELD(ValueOffset, std::uint16_t, 0x14)
  CODEC_FIELD(ResidentFlags, std::uint8_t, 0x16)
  CODEC_FIELD(Reserved, std::uint8_t, 0x17)
CODEC_END(ResidentAttribute)
CODEC_RECORD(NonResidentAttribute, kNonResidentHeaderSize, Little)
  CODEC_FIELD(StartVcn, std::uint64_t, 0x10)
  CODEC_FIELD(LastVcn, std::uint64_t, 0x18)
  CODEC_FIELD(MappingPairsOffset, std::uint16_t, 0x20)
  CODEC_FIELD(CompressionUnit, std::uint8_t, 0x22)
  CODEC_BYTES(Reserved, 0x23, 5)
  CODEC_FIELD(AllocatedSize, std::uint64_t, 0x28)
  CODEC_FIELD(DataSize, std::uint64_t, 0x30)
  CODEC_FIELD(InitializedSize, std::uint64_t, 0x38)
CODEC_END(NonResidentAttribute)
CODEC_RECORD(CompressedAttribute, kCompressedHeaderSize, Little)
  CODEC_FIELD(CompressedSize, std::uint64_t, 0x40)
CODEC_END(CompressedAttribute)
static_assert(ResidentAttributeView::kValueLengthOffset == AttributeHeadView::kSize);
static_assert(ResidentAttributeView::kReservedOffset + 1 == ResidentAttributeView::kSize);
static_assert(NonResidentAttributeView::kStartVcnOffset == AttributeHeadView::kSize);
static_assert(NonResidentAttributeView::kReservedOffset + NonResidentAttributeView::kReservedSize ==
              NonResidentAttributeView::kAllocatedSizeOffset);
static_assert(NonResidentAttributeView::kInitializedSizeOffset + 8 == NonResidentAttributeView::kSize);
static_assert(CompressedAttributeView::kCompressedSizeOffset == NonResidentAttributeView::kSize);

struct AttributeHeader {
  std::uint32_t type = 0;
  std::uint32_t length = 0;
  std::uint8_t nonResident = 0;
  std::uint8_t nameLength = 0;  // UTF-16 units
  std::uint16_t nameOffset = 0;
  std::uint16_t flags = 0;
  std::uint16_t id = 0;
  // resident
  std::uint32_t valueLength = 0;
  std::uint16_t valueOffset = 0;
  std::uint8_t residentFlags = 0;
  // non-resident
  std::uint64_t startVcn = 0;
  std::uint64_t lastVcn = 0;
  std::uint16_t mappingPairsOffset = 0;
  std::uint8_t compressionUnit = 0;
  std::uint64_t allocatedSize = 0;
  std::uint64_t dataSize = 0;
  std::uint64_t initializedSize = 0;
  std::uint64_t compressedSize = 0;

  bool operator==(const AttributeHeader&) const = default;
};

// Decodes the header at the start of `attribute`; fields that would lie past
// the end of the span are left zero.
AttributeHeader DecodeAttributeHeader(std::span<const std::uint8_t> attribute);
// Writes the header fields of its form (resident: up to 0x18; non-resident: up
// to 0x40, 0x48 with compression or sparse flags) into `attribute`, which must
// hold that many bytes.
void EncodeAttributeHeader(const AttributeHeader& header, std::span<std::uint8_t> attribute);
// The header is consistent in itself and within its own length: value or
// mapping pairs inside the attribute, the name before them, sizes ordered.
// `attribute` is the attribute's bytes (its length as the record gives it).
bool CheckAttributeHeader(std::span<const std::uint8_t> attribute);

// The attribute's name (empty when unnamed). The attribute passed the check.
std::u16string AttributeName(std::span<const std::uint8_t> attribute);
// The resident value (empty span when not resident).
std::span<const std::uint8_t> ResidentValue(std::span<const std::uint8_t> attribute);
std::span<std::uint8_t> ResidentValue(std::span<std::uint8_t> attribute);
// The mapping pairs of a non-resident attribute (to the end of the attribute).
std::span<const std::uint8_t> MappingPairs(std::span<const std::uint8_t> attribute);

// Equal names: equal lengths and every unit equal, or differing only in the
// letter-case bit of an ASCII letter.
bool NamesEqual(std::u16string_view a, std::u16string_view b);

enum class RecordProblem {
  None,
  BadHeader,     // bytes in use, update sequence or first attribute out of place
  BadAttribute,  // an attribute header, its length or the type order
};

// The attribute walk of a record whose update sequence was removed: bytes in
// use within the allocation, the first attribute behind the update sequence
// array, every attribute whole, checked and in ascending type order, the end
// marker inside the bytes in use.
RecordProblem CheckFileRecordLayout(std::span<const std::uint8_t> record);

// Walks the attributes of a record that passed CheckFileRecordLayout.
class AttributeWalker {
 public:
  explicit AttributeWalker(std::span<const std::uint8_t> record);
  // The next attribute's offset in the record, or empty at the end marker.
  std::optional<std::size_t> Next();

 private:
  std::span<const std::uint8_t> record_;
  std::size_t offset_ = 0;
  std::size_t end_ = 0;
  bool started_ = false;
};

// ---------------------------------------------------------------------------
// Attribute lists

inline constexpr std::size_t kAttributeListEntryMinimum = 26;

struct AttributeListEntry {
  std::uint32_t type = 0;
  std::uint16_t length = 0;
  std::uint8_t nameLength = 0;
  std::uint8_t nameOffset = 0;
  std::uint64_t startVcn = 0;
  std::uint64_t reference = 0;
  std::uint16_t id = 0;
};

// `entry` holds at least kAttributeListEntryMinimum bytes.
AttributeListEntry DecodeAttributeListEntry(std::span<const std::uint8_t> entry);
void EncodeAttributeListEntry(const AttributeListEntry& entry, std::span<std::uint8_t> bytes);
// The entry's name; the entry passed CheckAttributeListLayout.
std::u16string AttributeListEntryName(std::span<const std::uint8_t> entry);

// The structural walk of a list: every entry whole (length within the list,
// name offset at least 26, the name inside the entry), types ascending, and
// the last entry ending exactly at the end. An empty list is malformed. Calls
// `visit` for each entry's offset; a false answer ends the walk as malformed.
template <typename Visit>
bool WalkAttributeList(std::span<const std::uint8_t> list, Visit&& visit);

// ---------------------------------------------------------------------------
// Mapping pairs (run lists)

inline constexpr std::uint64_t kSparseLcn = ~std::uint64_t{0};

struct Run {
  std::uint64_t lcn = kSparseLcn;  // kSparseLcn for a hole
  std::uint64_t length = 0;
  bool IsSparse() const { return lcn == kSparseLcn; }
};

// Decodes mapping pairs one run at a time. A run must leave room for the
// terminating zero byte and, unless sparse, lie inside [0, clusterCount). A
// cluster delta that lands on -1 is a hole, as old writers mark them.
// NTFS itself takes a run of length 0 (it maps no cluster, but its delta still
// moves the cluster base); with `EmptyRuns::kSkip` such runs are passed over
// and never returned, with `EmptyRuns::kRefuse` they are corrupt.
class MappingPairsDecoder {
 public:
  enum class Step { Run, End, Corrupt };
  enum class EmptyRuns { kRefuse, kSkip };
  MappingPairsDecoder(std::span<const std::uint8_t> pairs, std::uint64_t clusterCount,
                      EmptyRuns emptyRuns = EmptyRuns::kRefuse);
  Step Next(Run& run);
  // Bytes consumed so far (the terminator not counted).
  std::size_t Consumed() const { return cursor_; }

 private:
  std::span<const std::uint8_t> pairs_;
  std::uint64_t clusterCount_;
  EmptyRuns emptyRuns_;
  std::size_t cursor_ = 0;
  std::int64_t currentLcn_ = 0;
};

// A little-endian two's-complement number of 1..8 bytes, sign-extended.
std::int64_t DecodeSigned(std::span<const std::uint8_t> bytes);
// Bytes that hold `value` as a signed number: the fewest of 1..6, else 8.
std::uint32_t SignedByteCount(std::int64_t value);
// Encodes one run entry (header, length, delta; no delta for a hole) into
// `out`; returns its size, or 0 when it does not fit.
std::size_t EncodeRun(std::span<std::uint8_t> out, std::uint64_t length, std::int64_t delta, bool sparse);

// ---------------------------------------------------------------------------
// Values

inline constexpr std::size_t kFileNameValueMinimum = 66;
inline constexpr std::uint8_t kDosNamespace = 2;
inline constexpr std::uint8_t kWin32AndDosNamespace = 3;
inline constexpr std::size_t kStandardInformationMinimum = 48;
inline constexpr std::size_t kStandardInformationAccessTime = 0x18;
// The $STANDARD_INFORMATION value in its short form: four times and the
// file attributes, then the version fields.
CODEC_RECORD(StandardInformation, kStandardInformationMinimum, Little)
  CODEC_FIELD(CreationTime, std::uint64_t, 0x00)
  CODEC_FIELD(ModificationTime, std::uint64_t, 0x08)
  CODEC_FIELD(RecordChangeTime, std::uint64_t, 0x10)
  CODEC_FIELD(AccessTime, std::uint64_t, 0x18)
  CODEC_FIELD(FileAttributes, std::uint32_t, 0x20)
  CODEC_FIELD(MaximumVersions, std::uint32_t, 0x24)
  CODEC_FIELD(VersionNumber, std::uint32_t, 0x28)
  CODEC_FIELD(ClassId, std::uint32_t, 0x2C)
CODEC_END(StandardInformation)
// The long form (NTFS 3.x) adds the owner and security ids, the quota
// charged and the change journal's number behind the short form.
inline constexpr std::size_t kStandardInformationLong = 72;
CODEC_RECORD(StandardInformationLong, kStandardInformationLong, Little)
  CODEC_FIELD(OwnerId, std::uint32_t, 0x30)
  CODEC_FIELD(SecurityId, std::uint32_t, 0x34)
  CODEC_FIELD(QuotaCharged, std::uint64_t, 0x38)
  CODEC_FIELD(Usn, std::uint64_t, 0x40)
CODEC_END(StandardInformationLong)
static_assert(StandardInformationLongView::kOwnerIdOffset == kStandardInformationMinimum);
static_assert(StandardInformationLongView::kUsnOffset + 8 == StandardInformationLongView::kSize);
static_assert(StandardInformationView::kAccessTimeOffset == kStandardInformationAccessTime);
static_assert(StandardInformationView::kClassIdOffset + 4 == StandardInformationView::kSize);
inline constexpr std::size_t kFileNameAccessTime = 0x20;
inline constexpr std::size_t kFileNameAllocatedSize = 0x28;
inline constexpr std::size_t kFileNameDataSize = 0x30;

// A $FILE_NAME value (also the key of a directory index entry) up to its
// name, which follows at 66 in UTF-16 units.
CODEC_RECORD(FileNameHead, kFileNameValueMinimum, Little)
  CODEC_FIELD(Parent, std::uint64_t, 0x00)
  CODEC_FIELD(CreationTime, std::uint64_t, 0x08)
  CODEC_FIELD(ModificationTime, std::uint64_t, 0x10)
  CODEC_FIELD(RecordChangeTime, std::uint64_t, 0x18)
  CODEC_FIELD(AccessTime, std::uint64_t, 0x20)
  CODEC_FIELD(AllocatedSize, std::uint64_t, 0x28)
  CODEC_FIELD(DataSize, std::uint64_t, 0x30)
  CODEC_FIELD(FileAttributes, std::uint32_t, 0x38)
  CODEC_FIELD(ReparseTag, std::uint32_t, 0x3C)
  CODEC_FIELD(NameLength, std::uint8_t, 0x40)
  CODEC_FIELD(NameSpace, std::uint8_t, 0x41)
CODEC_END(FileNameHead)
// Unit `i` of the name that follows a $FILE_NAME head; the caller has
// checked that the value holds it.
inline char16_t FileNameUnit(std::span<const std::uint8_t> value, std::size_t i) {
  return static_cast<char16_t>(
      LoadField<std::uint16_t, ByteOrder::kLittle>(value.data() + kFileNameValueMinimum + 2 * i));
}
static_assert(FileNameHeadView::kAccessTimeOffset == kFileNameAccessTime);
static_assert(FileNameHeadView::kAllocatedSizeOffset == kFileNameAllocatedSize);
static_assert(FileNameHeadView::kDataSizeOffset == kFileNameDataSize);
static_assert(FileNameHeadView::kNameSpaceOffset + 1 == FileNameHeadView::kSize);

struct FileNameValue {
  std::uint64_t parent = 0;
  std::uint64_t creationTime = 0;
  std::uint64_t modificationTime = 0;
  std::uint64_t recordChangeTime = 0;
  std::uint64_t accessTime = 0;
  std::uint64_t allocatedSize = 0;
  std::uint64_t dataSize = 0;
  std::uint32_t fileAttributes = 0;
  std::uint32_t reparseTag = 0;
  std::uint8_t nameSpace = 0;
  std::u16string name;
};

// Empty when the value is shorter than 66 bytes plus the name.
std::optional<FileNameValue> DecodeFileName(std::span<const std::uint8_t> value);
// The encoded length, 66 + 2 × name length (the name is at most 255 units).
std::size_t FileNameValueLength(const FileNameValue& value);
void EncodeFileName(const FileNameValue& value, std::span<std::uint8_t> out);

inline constexpr std::size_t kVolumeInformationLength = 12;
inline constexpr std::size_t kVolumeFlagsOffset = 10;
inline constexpr std::uint16_t kVolumeDirty = 0x0001;

// The $VOLUME_INFORMATION value: the format's version and the volume flags.
CODEC_RECORD(VolumeInformation, kVolumeInformationLength, Little)
  CODEC_FIELD(MajorVersion, std::uint8_t, 8)
  CODEC_FIELD(MinorVersion, std::uint8_t, 9)
  CODEC_FIELD(Flags, std::uint16_t, 10)
CODEC_END(VolumeInformation)
static_assert(VolumeInformationView::kFlagsOffset == kVolumeFlagsOffset);
static_assert(VolumeInformationView::kFlagsOffset + 2 == VolumeInformationView::kSize);

// ---------------------------------------------------------------------------
// Directory indexes

inline constexpr std::size_t kIndexRootHeaderOffset = 0x10;
inline constexpr std::size_t kIndexRootMinimum = 32;
inline constexpr std::size_t kIndexBlockHeaderOffset = 0x18;
inline constexpr std::size_t kIndexEntryHeaderSize = 16;
inline constexpr std::uint8_t kIndexNodeHasChildren = 0x01;
inline constexpr std::uint16_t kIndexEntrySubnode = 0x0001;
inline constexpr std::uint16_t kIndexEntryLast = 0x0002;
inline constexpr std::uint32_t kCollationFileName = 1;

// The header of an index node (in the root's value at 0x10 and in an index
// block at 0x18); offsets count from its start.
CODEC_RECORD(IndexNodeHeader, 16, Little)
  CODEC_FIELD(FirstEntryOffset, std::uint32_t, 0)
  CODEC_FIELD(BytesInUse, std::uint32_t, 4)
  CODEC_FIELD(BytesAllocated, std::uint32_t, 8)
  CODEC_FIELD(Flags, std::uint8_t, 12)
  CODEC_BYTES(Reserved, 13, 3)
CODEC_END(IndexNodeHeader)
// The $INDEX_ROOT value up to its node header.
CODEC_RECORD(IndexRoot, kIndexRootHeaderOffset, Little)
  CODEC_FIELD(IndexedType, std::uint32_t, 0)
  CODEC_FIELD(CollationRule, std::uint32_t, 4)
  CODEC_FIELD(BlockSize, std::uint32_t, 8)
  CODEC_FIELD(ClustersPerBlock, std::uint8_t, 0x0C)
CODEC_END(IndexRoot)
// An index block ("INDX") up to its node header.
CODEC_RECORD(IndexBlockHead, kIndexBlockHeaderOffset, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(UsaOffset, std::uint16_t, 4)
  CODEC_FIELD(UsaCount, std::uint16_t, 6)
  CODEC_FIELD(Lsn, std::uint64_t, 8)
  CODEC_FIELD(Vcn, std::uint64_t, 0x10)
CODEC_END(IndexBlockHead)
// An index entry's header; the key follows, and with a sub-node the entry's
// last 8 bytes hold the child's VCN. A view index ($R, $O, $Q) keeps the
// offset and length of its data where a file index keeps the reference.
CODEC_RECORD(IndexEntryHeader, kIndexEntryHeaderSize, Little)
  CODEC_FIELD(Reference, std::uint64_t, 0)
  CODEC_FIELD(DataOffset, std::uint16_t, 0)
  CODEC_FIELD(DataLength, std::uint16_t, 2)
  CODEC_FIELD(Length, std::uint16_t, 8)
  CODEC_FIELD(KeyLength, std::uint16_t, 10)
  CODEC_FIELD(Flags, std::uint16_t, 12)
  CODEC_FIELD(Reserved, std::uint16_t, 14)
CODEC_END(IndexEntryHeader)
static_assert(IndexNodeHeaderView::kReservedOffset + IndexNodeHeaderView::kReservedSize == IndexNodeHeaderView::kSize);
static_assert(IndexRootView::kSize + IndexNodeHeaderView::kSize == kIndexRootMinimum);
static_assert(IndexBlockHeadView::kVcnOffset + 8 == IndexBlockHeadView::kSize);
static_assert(IndexEntryHeaderView::kReservedOffset + 2 == IndexEntryHeaderView::kSize);
// The sub-node VCN in the last 8 bytes of a whole entry (`entry` spans its
// length); 0 and no write for a span shorter than the pointer.
inline std::uint64_t SubnodeVcn(std::span<const std::uint8_t> entry) {
  return entry.size() < 8 ? 0 : LoadField<std::uint64_t, ByteOrder::kLittle>(entry.data() + entry.size() - 8);
}
inline void SetSubnodeVcn(std::span<std::uint8_t> entry, std::uint64_t vcn) {
  if (entry.size() >= 8) StoreField<std::uint64_t, ByteOrder::kLittle>(entry.data() + entry.size() - 8, vcn);
}

// ---------------------------------------------------------------------------
// The record filter a caller may hand the driver to hide records: a magic
// word, then the file references it hides, in ascending order (otherwise
// the filter is a bitmap of record numbers).

inline constexpr std::uint32_t kRecordFilterMagic = 0x86416b00;
CODEC_RECORD(RecordFilterHead, 4, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
CODEC_END(RecordFilterHead)
CODEC_RECORD(RecordFilterEntry, 8, Little)
  CODEC_FIELD(Reference, std::uint64_t, 0)
CODEC_END(RecordFilterEntry)
// Where entry `i` of a filter's reference list starts.
constexpr std::size_t RecordFilterEntryOffset(std::size_t i) {
  return RecordFilterHeadView::kSize + RecordFilterEntryView::kSize * i;
}

// ---------------------------------------------------------------------------
// Reparse data and the $Reparse index's key

// Every reparse value starts with its tag and the length of what follows
// this 8-byte head.
CODEC_RECORD(ReparseHead, 8, Little)
  CODEC_FIELD(Tag, std::uint32_t, 0)
  CODEC_FIELD(DataLength, std::uint16_t, 4)
  CODEC_FIELD(Reserved, std::uint16_t, 6)
CODEC_END(ReparseHead)
// The tag alone, for a reader that takes no more of the value than that.
CODEC_RECORD(ReparseTag, 4, Little)
  CODEC_FIELD(Tag, std::uint32_t, 0)
CODEC_END(ReparseTag)
static_assert(ReparseTagView::kTagOffset == ReparseHeadView::kTagOffset);
// Junctions and symbolic links: the substitute and print names, as byte
// offsets and lengths into the path buffer, which starts behind the record
// (at 16 for a junction, at 20 behind a symbolic link's flags).
CODEC_RECORD(NameReparse, 16, Little)
  CODEC_FIELD(SubstituteOffset, std::uint16_t, 8)
  CODEC_FIELD(SubstituteLength, std::uint16_t, 10)
  CODEC_FIELD(PrintOffset, std::uint16_t, 12)
  CODEC_FIELD(PrintLength, std::uint16_t, 14)
CODEC_END(NameReparse)
CODEC_RECORD(SymbolicLinkReparse, 20, Little)
  CODEC_FIELD(Flags, std::uint32_t, 16)
CODEC_END(SymbolicLinkReparse)
// The $R index's key: tag, then the file's reference. The index collates
// it as three 32-bit words in order (the reference's low word first).
CODEC_RECORD(ReparseKey, 12, Little)
  CODEC_FIELD(Tag, std::uint32_t, 0)
  CODEC_FIELD(Reference, std::uint64_t, 4)
  CODEC_ARRAY(Word, std::uint32_t, 0, 3)
CODEC_END(ReparseKey)
// The $O index's key, the object's GUID, collated as four 32-bit words.
CODEC_RECORD(ObjectIdKey, 16, Little)
  CODEC_ARRAY(Word, std::uint32_t, 0, 4)
CODEC_END(ObjectIdKey)
static_assert(NameReparseView::kSubstituteOffsetOffset == ReparseHeadView::kSize);
static_assert(SymbolicLinkReparseView::kFlagsOffset == NameReparseView::kSize);
static_assert(ReparseKeyView::kReferenceOffset + 8 == ReparseKeyView::kSize);
// The data of an $O entry (of $ObjId) starts with the file's reference; the
// object's GUIDs follow.
CODEC_RECORD(ObjectIdData, 8, Little)
  CODEC_FIELD(Reference, std::uint64_t, 0)
CODEC_END(ObjectIdData)

// ---------------------------------------------------------------------------
// Security: $Secure's stream and index keys, self-relative descriptors

// The head every $SDS record starts with, also the data of both $Secure
// indexes' entries: the descriptor's hash, its id, where the record lies in
// the stream and its length with this head.
CODEC_RECORD(SecurityRecordHead, 20, Little)
  CODEC_FIELD(Hash, std::uint32_t, 0)
  CODEC_FIELD(Id, std::uint32_t, 4)
  CODEC_FIELD(Offset, std::uint64_t, 8)
  CODEC_FIELD(Length, std::uint32_t, 16)
CODEC_END(SecurityRecordHead)
// The key of $SII (the id) and of $SDH (hash, then id).
CODEC_RECORD(SecurityIdKey, 4, Little)
  CODEC_FIELD(Id, std::uint32_t, 0)
CODEC_END(SecurityIdKey)
CODEC_RECORD(SecurityHashKey, 8, Little)
  CODEC_FIELD(Hash, std::uint32_t, 0)
  CODEC_FIELD(Id, std::uint32_t, 4)
CODEC_END(SecurityHashKey)

// A self-relative security descriptor's head: the control bits and where
// the owner, group, SACL and DACL lie (0 for none), from its start.
CODEC_RECORD(SecurityDescriptorHead, 20, Little)
  CODEC_FIELD(Revision, std::uint8_t, 0)
  CODEC_FIELD(Sbz1, std::uint8_t, 1)
  CODEC_FIELD(Control, std::uint16_t, 2)
  CODEC_FIELD(OwnerOffset, std::uint32_t, 4)
  CODEC_FIELD(GroupOffset, std::uint32_t, 8)
  CODEC_FIELD(SaclOffset, std::uint32_t, 12)
  CODEC_FIELD(DaclOffset, std::uint32_t, 16)
CODEC_END(SecurityDescriptorHead)
// An ACL's head; its entries follow.
CODEC_RECORD(AclHead, 8, Little)
  CODEC_FIELD(Revision, std::uint8_t, 0)
  CODEC_FIELD(Sbz1, std::uint8_t, 1)
  CODEC_FIELD(Size, std::uint16_t, 2)
  CODEC_FIELD(AceCount, std::uint16_t, 4)
  CODEC_FIELD(Sbz2, std::uint16_t, 6)
CODEC_END(AclHead)
// An access entry's head: type, inheritance flags, its whole size, then
// (for the access-allowed and -denied kinds) the mask; the SID follows.
CODEC_RECORD(AceHead, 4, Little)
  CODEC_FIELD(Type, std::uint8_t, 0)
  CODEC_FIELD(Flags, std::uint8_t, 1)
  CODEC_FIELD(Size, std::uint16_t, 2)
CODEC_END(AceHead)
CODEC_RECORD(AccessAce, 8, Little)
  CODEC_FIELD(Mask, std::uint32_t, 4)
CODEC_END(AccessAce)
// A SID's head: revision, the count of 32-bit sub-authorities that follow it,
// and the 48-bit authority (most significant byte first).
CODEC_RECORD(SidHead, 8, Little)
  CODEC_FIELD(Revision, std::uint8_t, 0)
  CODEC_FIELD(SubAuthorityCount, std::uint8_t, 1)
  CODEC_BYTES(Authority, 2, 6)
CODEC_END(SidHead)
static_assert(SecurityRecordHeadView::kLengthOffset + 4 == SecurityRecordHeadView::kSize);
static_assert(SecurityDescriptorHeadView::kDaclOffsetOffset + 4 == SecurityDescriptorHeadView::kSize);
static_assert(AclHeadView::kSbz2Offset + 2 == AclHeadView::kSize);
static_assert(AccessAceView::kMaskOffset == AceHeadView::kSize);
static_assert(SidHeadView::kAuthorityOffset + SidHeadView::kAuthoritySize == SidHeadView::kSize);

// The hash $Secure files a descriptor under: over its whole 32-bit words
// (a tail of 1 to 3 bytes is left out), each added to the sum rotated left by 3.
std::uint32_t SecurityDescriptorHash(std::span<const std::uint8_t> descriptor);

// The bytes of a SID with the given authority's low byte (the higher five
// are zero, as every authority in use has them) and sub-authorities.
std::vector<std::uint8_t> EncodeSid(std::uint8_t authority, std::span<const std::uint32_t> subAuthorities);

struct IndexNodeHeader {
  std::uint32_t firstEntryOffset = 0;  // from the start of this header
  std::uint32_t bytesInUse = 0;
  std::uint32_t bytesAllocated = 0;
  std::uint8_t flags = 0;
};

struct IndexRootValue {
  std::uint32_t indexedType = 0;
  std::uint32_t collationRule = 0;
  std::uint32_t blockSize = 0;
  std::uint8_t clustersPerBlock = 0;  // 512-byte units when the block is smaller than a cluster
  IndexNodeHeader node;
};

struct IndexBlockHeader {
  std::uint32_t magic = 0;
  std::uint16_t usaOffset = 0;
  std::uint16_t usaCount = 0;
  std::uint64_t lsn = 0;
  std::uint64_t vcn = 0;
  IndexNodeHeader node;
};

struct IndexEntry {
  std::uint64_t reference = 0;
  std::uint16_t length = 0;
  std::uint16_t keyLength = 0;
  std::uint16_t flags = 0;
  std::uint64_t subnodeVcn = 0;  // the entry's last 8 bytes when it has a sub-node
};

// `node` holds at least 16 bytes.
IndexNodeHeader DecodeIndexNodeHeader(std::span<const std::uint8_t> node);
void EncodeIndexNodeHeader(const IndexNodeHeader& header, std::span<std::uint8_t> node);
// `value` holds at least kIndexRootMinimum bytes.
IndexRootValue DecodeIndexRoot(std::span<const std::uint8_t> value);
// `block` holds at least 0x28 bytes.
IndexBlockHeader DecodeIndexBlockHeader(std::span<const std::uint8_t> block);
// `entry` holds at least 16 bytes (and its length when it has a sub-node).
IndexEntry DecodeIndexEntry(std::span<const std::uint8_t> entry);

// The entries of one index node, checked as a whole. `node` starts at the node
// header and is `size` bytes long (the root's value minus 16, or a block minus
// 24). The header's allocation must equal `size`, the entries lie in the bytes
// in use, each entry's sub-node bit agrees with the node's children flag, each
// is at least its key plus 16 bytes (plus 8 for a sub-node), each sub-node VCN
// is a multiple of `vcnPerBlock`, and the last entry ends at the bytes in use.
// Calls `entry(offset in node, decoded entry)` for every entry in order; a
// false answer stops the walk as malformed. Returns the number of sub-node
// pointers, or empty when malformed.
template <typename Visit>
std::optional<std::uint32_t> WalkIndexNode(std::span<const std::uint8_t> node, std::uint32_t size,
                                           std::uint32_t vcnPerBlock, Visit&& entry);

// The VCN unit of an index of `blockSize` bytes: one cluster, or 512 bytes
// when the block is smaller than a cluster. Returns the VCNs of one block.
std::uint32_t IndexVcnsPerBlock(std::uint32_t blockSize, std::uint32_t clusterBytes);

// ---------------------------------------------------------------------------
// Template bodies

template <typename Visit>
bool WalkAttributeList(std::span<const std::uint8_t> list, Visit&& visit) {
  std::size_t at = 0;
  std::uint32_t previousType = 0;
  while (list.size() - at >= kAttributeListEntryMinimum) {
    const std::size_t left = list.size() - at;
    const AttributeListEntry entry = DecodeAttributeListEntry(list.subspan(at));
    if (entry.length > left || entry.nameOffset < kAttributeListEntryMinimum ||
        entry.length < entry.nameOffset + 2u * entry.nameLength ||
        entry.type < previousType) {
      return false;
    }
    previousType = entry.type;
    if (!visit(at)) return false;
    at += entry.length;
    if (at == list.size()) return true;
  }
  return false;  // empty, or 1..25 bytes left over
}

template <typename Visit>
std::optional<std::uint32_t> WalkIndexNode(std::span<const std::uint8_t> node, std::uint32_t size,
                                           std::uint32_t vcnPerBlock, Visit&& entry) {
  if (node.size() < 16 || size > node.size() || vcnPerBlock == 0) return std::nullopt;
  const IndexNodeHeader header = DecodeIndexNodeHeader(node);
  if (header.bytesAllocated != size || header.bytesInUse > size || header.firstEntryOffset <= 15 ||
      header.firstEntryOffset >= header.bytesInUse) {
    return std::nullopt;
  }
  const bool hasChildren = (header.flags & kIndexNodeHasChildren) != 0;
  std::uint32_t subnodes = 0;
  std::size_t at = header.firstEntryOffset;
  while (true) {
    const std::size_t left = header.bytesInUse - at;
    if (left < kIndexEntryHeaderSize) return std::nullopt;
    const auto head = ViewOver<ConstIndexEntryHeaderView>(node.data() + at);
    const std::uint16_t length = head.Length();
    const std::uint16_t keyLength = head.KeyLength();
    const std::uint16_t flags = head.Flags();
    const bool sub = (flags & kIndexEntrySubnode) != 0;
    if (sub != hasChildren) return std::nullopt;
    if (length > left || length < std::size_t{keyLength} + kIndexEntryHeaderSize + (sub ? 8u : 0u)) {
      return std::nullopt;
    }
    const IndexEntry decoded = DecodeIndexEntry(node.subspan(at, length));
    if (sub) {
      if (decoded.subnodeVcn % vcnPerBlock != 0) return std::nullopt;
      ++subnodes;
    }
    if (!entry(at, decoded)) return std::nullopt;
    at += length;
    if (flags & kIndexEntryLast) {
      if (at != header.bytesInUse) return std::nullopt;
      return subnodes;
    }
    if (at == header.bytesInUse) return std::nullopt;  // no last entry
  }
}

}  // namespace Codec::Ntfs

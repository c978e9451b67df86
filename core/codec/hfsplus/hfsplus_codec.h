// Byte layout of HFS+ and HFSX: the volume header with its fork data and
// extent descriptors, B-tree node descriptors and header records (big-endian),
// and the journal: the journal info block (big-endian), the journal header,
// block list headers and block entries (little-endian). Each record is a view
// over its bytes, read and written in place; the file-system driver and the
// HFS+ resizer both go through it. Which copy to trust, and what to refuse,
// stays with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/codec/allocation_map.h"
#include "core/codec/record_view.h"

namespace Codec::HfsPlus {

// ---------------------------------------------------------------------------
// Volume header

inline constexpr std::uint16_t kSignatureHfsPlus = 0x482B;  // "H+"
inline constexpr std::uint16_t kVersionHfsPlus = 4;
inline constexpr std::uint16_t kSignatureHfsx = 0x4858;  // "HX"
inline constexpr std::uint16_t kVersionHfsx = 5;
// The primary copy lies this many bytes into the volume; the alternate copy
// as many bytes before its end.
inline constexpr std::uint64_t kVolumeHeaderOffset = 1024;
inline constexpr std::size_t kVolumeHeaderSize = 512;
// "CRVN": what this engine writes into lastMountedVersion.
inline constexpr std::uint32_t kMountedVersionOurs = 0x4352564E;
// Seconds from 1904-01-01 (the format's epoch) to 1970-01-01.
inline constexpr std::uint32_t kEpochTo1970 = 2082844800;

namespace VolumeAttribute {
inline constexpr std::uint32_t kHardwareLock = 0x80;
inline constexpr std::uint32_t kUnmounted = 0x100;
inline constexpr std::uint32_t kInconsistent = 0x800;
inline constexpr std::uint32_t kJournaled = 0x2000;
inline constexpr std::uint32_t kSoftwareLock = 0x8000;
}  // namespace VolumeAttribute

// Catalog node ids of the root folder and the special files.
namespace FileId {
inline constexpr std::uint32_t kRootFolder = 2;
inline constexpr std::uint32_t kExtentsFile = 3;
inline constexpr std::uint32_t kCatalogFile = 4;
inline constexpr std::uint32_t kBadBlocksFile = 5;
inline constexpr std::uint32_t kAllocationFile = 6;
inline constexpr std::uint32_t kStartupFile = 7;
inline constexpr std::uint32_t kAttributesFile = 8;
}  // namespace FileId

// Signature and version belong together: "H+" with 4, "HX" with 5.
constexpr bool IsKnownVersion(std::uint16_t signature, std::uint16_t version) {
  return (signature == kSignatureHfsPlus && version == kVersionHfsPlus) ||
         (signature == kSignatureHfsx && version == kVersionHfsx);
}
// A power of two that holds whole sectors (0 fails).
constexpr bool IsValidBlockSize(std::uint32_t blockSize, std::uint32_t sectorSize) {
  return blockSize != 0 && (blockSize & (blockSize - 1)) == 0 && blockSize >= sectorSize;
}

// One extent: `blockCount` allocation blocks from `startBlock`. Both 0 end an
// extent record.
CODEC_RECORD(ExtentDescriptor, 8, Big)
  CODEC_FIELD(StartBlock, std::uint32_t, 0)
  CODEC_FIELD(BlockCount, std::uint32_t, 4)
CODEC_END(ExtentDescriptor)
inline constexpr std::size_t kExtentRecordCount = 8;  // descriptors per extent record
inline constexpr std::size_t kExtentRecordSize = 64;

// The fork data of a file: its size, clump and block count and the first
// eight extents.
CODEC_RECORD(ForkData, 80, Big)
  CODEC_FIELD(LogicalSize, std::uint64_t, 0)
  CODEC_FIELD(ClumpSize, std::uint32_t, 8)
  CODEC_FIELD(TotalBlocks, std::uint32_t, 12)
  static constexpr std::size_t kExtentsOffset = 16;
  std::span<Byte, kExtentRecordSize> ExtentRecord() const { return this->template Part<kExtentsOffset, 64>(); }
  // Descriptor i (0..7) of the inline extent record.
  ExtentDescriptorViewT<Byte> Extent(std::size_t i) const {
    return ExtentDescriptorViewT<Byte>(std::span<Byte, 8>(this->data_ + kExtentsOffset + 8 * i, 8));
  }
CODEC_END(ForkData)

CODEC_RECORD(VolumeHeader, kVolumeHeaderSize, Big)
  CODEC_FIELD(Signature, std::uint16_t, 0)
  CODEC_FIELD(Version, std::uint16_t, 2)
  CODEC_FIELD(Attributes, std::uint32_t, 4)
  CODEC_FIELD(LastMountedVersion, std::uint32_t, 8)
  CODEC_FIELD(JournalInfoBlock, std::uint32_t, 12)
  CODEC_FIELD(CreateDate, std::uint32_t, 16)
  CODEC_FIELD(ModifyDate, std::uint32_t, 20)
  CODEC_FIELD(BackupDate, std::uint32_t, 24)
  CODEC_FIELD(CheckedDate, std::uint32_t, 28)
  CODEC_FIELD(FileCount, std::uint32_t, 32)
  CODEC_FIELD(FolderCount, std::uint32_t, 36)
  CODEC_FIELD(BlockSize, std::uint32_t, 40)
  CODEC_FIELD(TotalBlocks, std::uint32_t, 44)
  CODEC_FIELD(FreeBlocks, std::uint32_t, 48)
  CODEC_FIELD(NextAllocation, std::uint32_t, 52)
  CODEC_FIELD(RsrcClumpSize, std::uint32_t, 56)
  CODEC_FIELD(DataClumpSize, std::uint32_t, 60)
  CODEC_FIELD(NextCatalogId, std::uint32_t, 64)
  CODEC_FIELD(WriteCount, std::uint32_t, 68)
  CODEC_FIELD(EncodingsBitmap, std::uint64_t, 72)
  CODEC_ARRAY(FinderInfo, std::uint32_t, 80, 8)
  static constexpr std::size_t kAllocationFileOffset = 112;
  static constexpr std::size_t kExtentsFileOffset = 192;
  static constexpr std::size_t kCatalogFileOffset = 272;
  static constexpr std::size_t kAttributesFileOffset = 352;
  static constexpr std::size_t kStartupFileOffset = 432;

  ForkDataViewT<Byte> AllocationFile() const { return ForkAt(kAllocationFileOffset); }
  ForkDataViewT<Byte> ExtentsFile() const { return ForkAt(kExtentsFileOffset); }
  ForkDataViewT<Byte> CatalogFile() const { return ForkAt(kCatalogFileOffset); }
  ForkDataViewT<Byte> AttributesFile() const { return ForkAt(kAttributesFileOffset); }
  ForkDataViewT<Byte> StartupFile() const { return ForkAt(kStartupFileOffset); }
  // The byte offset of a special file's fork data by its catalog node id
  // (3, 4, 6, 7, 8); 0 for any other id.
  static constexpr std::size_t ForkOffsetOf(std::uint32_t fileId) {
    switch (fileId) {
      case FileId::kAllocationFile: return kAllocationFileOffset;
      case FileId::kExtentsFile: return kExtentsFileOffset;
      case FileId::kCatalogFile: return kCatalogFileOffset;
      case FileId::kAttributesFile: return kAttributesFileOffset;
      case FileId::kStartupFile: return kStartupFileOffset;
      default: return 0;
    }
  }
  ForkDataViewT<Byte> ForkAt(std::size_t offset) const {
    return ForkDataViewT<Byte>(std::span<Byte, 80>(this->data_ + offset, 80));
  }
CODEC_END(VolumeHeader)

// A name as the format stores it (HFSUniStr255): a length of at most 255
// units, then the units.
CODEC_RECORD(UniStr255, 512, Big)
  CODEC_FIELD(Length, std::uint16_t, 0)
  CODEC_ARRAY(Unit, std::uint16_t, 2, 255)
CODEC_END(UniStr255)
static_assert(UniStr255View::kUnitOffset + 2 * UniStr255View::kUnitCount == UniStr255View::kSize);

// ---------------------------------------------------------------------------
// B-tree nodes

namespace NodeKind {
inline constexpr std::int8_t kLeaf = -1;
inline constexpr std::int8_t kIndex = 0;
inline constexpr std::int8_t kHeader = 1;
inline constexpr std::int8_t kMap = 2;
}  // namespace NodeKind

// The 14 bytes at the start of every node.
CODEC_RECORD(NodeDescriptor, 14, Big)
  CODEC_FIELD(FLink, std::uint32_t, 0)
  CODEC_FIELD(BLink, std::uint32_t, 4)
  CODEC_FIELD(Kind, std::int8_t, 8)
  CODEC_FIELD(Height, std::uint8_t, 9)
  CODEC_FIELD(NumRecords, std::uint16_t, 10)
  CODEC_FIELD(Reserved, std::uint16_t, 12)
CODEC_END(NodeDescriptor)

// The header node's first record, right behind its node descriptor.
inline constexpr std::size_t kHeaderRecordOffset = 14;
CODEC_RECORD(HeaderRecord, 106, Big)
  CODEC_FIELD(TreeDepth, std::uint16_t, 0)
  CODEC_FIELD(RootNode, std::uint32_t, 2)
  CODEC_FIELD(LeafRecords, std::uint32_t, 6)
  CODEC_FIELD(FirstLeafNode, std::uint32_t, 10)
  CODEC_FIELD(LastLeafNode, std::uint32_t, 14)
  CODEC_FIELD(NodeSize, std::uint16_t, 18)
  CODEC_FIELD(MaxKeyLength, std::uint16_t, 20)
  CODEC_FIELD(TotalNodes, std::uint32_t, 22)
  CODEC_FIELD(FreeNodes, std::uint32_t, 26)
  CODEC_FIELD(Reserved1, std::uint16_t, 30)
  CODEC_FIELD(ClumpSize, std::uint32_t, 32)
  CODEC_FIELD(BtreeType, std::uint8_t, 36)
  CODEC_FIELD(KeyCompareType, std::uint8_t, 37)
  CODEC_FIELD(Attributes, std::uint32_t, 38)
  static constexpr std::size_t kReserved3Offset = 42;  // 16 words up to the end
CODEC_END(HeaderRecord)

// A node of `nodeSize` bytes: the descriptor, the records from byte 14 on,
// and the table of record offsets growing down from the node's end: entry i
// (16 bits) lies 2 (i + 1) bytes before the end; entry numRecords is where
// the free space begins. Indexes are the caller's to bound.
template <typename Byte>
class NodeViewT {
 public:
  explicit NodeViewT(std::span<Byte> bytes) : bytes_(bytes) {}
  std::span<Byte> Bytes() const { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }
  NodeDescriptorViewT<Byte> Descriptor() const {
    return NodeDescriptorViewT<Byte>(std::span<Byte, 14>(bytes_.data(), 14));
  }
  std::uint16_t RecordOffset(std::size_t i) const {
    return LoadField<std::uint16_t, ByteOrder::kBig>(bytes_.data() + OffsetEntryAt(i));
  }
  void SetRecordOffset(std::size_t i, std::uint16_t value) const {
    static_assert(!std::is_const_v<Byte>, "a reading view has no setters");
    StoreField<std::uint16_t, ByteOrder::kBig>(bytes_.data() + OffsetEntryAt(i), value);
  }
  // Where entry i of the offset table lies in the node.
  std::size_t OffsetEntryAt(std::size_t i) const { return bytes_.size() - 2 * (i + 1); }

 private:
  std::span<Byte> bytes_;
};
using NodeView = NodeViewT<std::uint8_t>;
using ConstNodeView = NodeViewT<const std::uint8_t>;

// The smallest and largest node sizes the format allows.
inline constexpr std::uint32_t kMinNodeSize = 512;
inline constexpr std::uint32_t kMaxNodeSize = 32768;
// The header node: the header record, the 128-byte user data record, then
// the map record up to the offset table's four entries.
inline constexpr std::size_t kHeaderUserDataOffset = 120;
inline constexpr std::size_t kHeaderMapOffset = 248;
inline constexpr std::size_t kHeaderNodeTableBytes = 8;
// A map node: one map record from byte 14, two offset entries and two spare
// bytes behind it.
inline constexpr std::size_t kMapNodeSpare = 6;
// Header record attributes: index keys as long as their key (else every
// index key is maxKeyLength long).
inline constexpr std::uint32_t kBigKeys = 0x2;
inline constexpr std::uint32_t kVariableIndexKeys = 0x4;
// keyCompareType of an HFSX catalog ordered by binary code units.
inline constexpr std::uint8_t kBinaryCompare = 0xBC;

// Keys: each begins with its length, which does not count itself.
CODEC_RECORD(KeyHead, 2, Big)
  CODEC_FIELD(KeyLength, std::uint16_t, 0)
CODEC_END(KeyHead)
// Catalog key: the parent folder's id and the node's name (up to 255 units
// from byte 8).
CODEC_RECORD(CatalogKey, 8, Big)
  CODEC_FIELD(KeyLength, std::uint16_t, 0)
  CODEC_FIELD(ParentId, std::uint32_t, 2)
  CODEC_FIELD(NameLength, std::uint16_t, 6)
  static constexpr std::size_t kNameOffset = 8;
  static constexpr std::size_t kMinKeyLength = 6;
  static constexpr std::size_t kMaxKeyLength = 516;
  static constexpr std::size_t kMaxNameUnits = 255;
CODEC_END(CatalogKey)
// Extents overflow key: a fixed 12 bytes.
CODEC_RECORD(ExtentKey, 12, Big)
  CODEC_FIELD(KeyLength, std::uint16_t, 0)
  CODEC_FIELD(ForkType, std::uint8_t, 2)
  CODEC_FIELD(Pad, std::uint8_t, 3)
  CODEC_FIELD(FileId, std::uint32_t, 4)
  CODEC_FIELD(StartBlock, std::uint32_t, 8)
  static constexpr std::uint16_t kKeyLength = 10;
CODEC_END(ExtentKey)
namespace ForkType {
inline constexpr std::uint8_t kData = 0x00;
inline constexpr std::uint8_t kResource = 0xFF;
}  // namespace ForkType
// Attributes key: the file, the block of the fork where the record's
// extents begin, and the attribute's name (up to 127 units from byte 14).
CODEC_RECORD(AttributeKey, 14, Big)
  CODEC_FIELD(KeyLength, std::uint16_t, 0)
  CODEC_FIELD(Pad, std::uint16_t, 2)
  CODEC_FIELD(FileId, std::uint32_t, 4)
  CODEC_FIELD(StartBlock, std::uint32_t, 8)
  CODEC_FIELD(NameLength, std::uint16_t, 12)
  static constexpr std::size_t kNameOffset = 14;
  static constexpr std::size_t kMinKeyLength = 12;
  static constexpr std::size_t kMaxKeyLength = 266;
  static constexpr std::size_t kMaxNameUnits = 127;
CODEC_END(AttributeKey)

// The UTF-16 code units of a stored name (big-endian), as many as `bytes`
// holds whole; a unit past them is the caller's to refuse.
class NameUnits {
 public:
  explicit NameUnits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t Count() const { return bytes_.size() / 2; }
  std::uint16_t operator[](std::size_t i) const {
    return LoadField<std::uint16_t, ByteOrder::kBig>(bytes_.data() + 2 * i);
  }
  static void Store(std::span<std::uint8_t> bytes, std::size_t i, std::uint16_t unit) {
    StoreField<std::uint16_t, ByteOrder::kBig>(bytes.data() + 2 * i, unit);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// An index record's data: the child node's number.
CODEC_RECORD(IndexPointer, 4, Big)
  CODEC_FIELD(Child, std::uint32_t, 0)
CODEC_END(IndexPointer)

// Attribute records by their first word.
namespace AttributeRecordType {
inline constexpr std::uint32_t kInlineData = 0x10;
inline constexpr std::uint32_t kForkData = 0x20;
inline constexpr std::uint32_t kExtents = 0x30;
}  // namespace AttributeRecordType
CODEC_RECORD(AttributeRecordHead, 4, Big)
  CODEC_FIELD(RecordType, std::uint32_t, 0)
CODEC_END(AttributeRecordHead)
// Inline data: the type, 8 reserved bytes, the size and the data from 16.
CODEC_RECORD(AttributeInline, 16, Big)
  CODEC_FIELD(RecordType, std::uint32_t, 0)
  CODEC_FIELD(AttrSize, std::uint32_t, 12)
  static constexpr std::size_t kDataOffset = 16;
CODEC_END(AttributeInline)
// An attribute kept in a fork: its fork data from byte 8.
CODEC_RECORD(AttributeFork, 88, Big)
  CODEC_FIELD(RecordType, std::uint32_t, 0)
  static constexpr std::size_t kForkOffset = 8;
  ForkDataViewT<Byte> Fork() const { return ForkDataViewT<Byte>(this->template Part<kForkOffset, 80>()); }
CODEC_END(AttributeFork)
// More extents of an attribute's fork: eight descriptors from byte 8.
CODEC_RECORD(AttributeExtents, 72, Big)
  CODEC_FIELD(RecordType, std::uint32_t, 0)
  static constexpr std::size_t kExtentsOffset = 8;
  std::span<Byte, kExtentRecordSize> ExtentRecord() const { return this->template Part<kExtentsOffset, 64>(); }
CODEC_END(AttributeExtents)

// ---------------------------------------------------------------------------
// Compressed files

// The compression header that opens a compressed file's "com.apple.decmpfs"
// attribute. Unlike the rest of the volume it is little-endian: the magic
// reads "fpmc" byte by byte.
inline constexpr std::uint32_t kDecmpfsMagic = 0x636D7066;
CODEC_RECORD(DecmpfsHeader, 16, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(CompressionType, std::uint32_t, 4)
  CODEC_FIELD(UncompressedSize, std::uint64_t, 8)
CODEC_END(DecmpfsHeader)
static_assert(DecmpfsHeaderView::kUncompressedSizeOffset + 8 == DecmpfsHeaderView::kSize);

// The head of a resource fork (big-endian): where the resource data and the
// resource map lie and how long they are. The resource data starts with a
// 4-byte length of its own.
CODEC_RECORD(ResourceForkHeader, 16, Big)
  CODEC_FIELD(DataOffset, std::uint32_t, 0)
  CODEC_FIELD(MapOffset, std::uint32_t, 4)
  CODEC_FIELD(DataLength, std::uint32_t, 8)
  CODEC_FIELD(MapLength, std::uint32_t, 12)
CODEC_END(ResourceForkHeader)

CODEC_RECORD(ResourceDataHead, 4, Big)
  CODEC_FIELD(Length, std::uint32_t, 0)
CODEC_END(ResourceDataHead)

// The chunk table of a file compressed into its resource fork, behind the
// resource data's length (little-endian): a count, then per chunk its
// offset from the table's start and its compressed size.
CODEC_RECORD(DecmpfsChunkTableHead, 4, Little)
  CODEC_FIELD(Count, std::uint32_t, 0)
CODEC_END(DecmpfsChunkTableHead)
CODEC_RECORD(DecmpfsChunkEntry, 8, Little)
  CODEC_FIELD(Offset, std::uint32_t, 0)
  CODEC_FIELD(Size, std::uint32_t, 4)
CODEC_END(DecmpfsChunkEntry)

// ---------------------------------------------------------------------------
// Catalog records

namespace CatalogRecordType {
inline constexpr std::uint16_t kFolder = 1;
inline constexpr std::uint16_t kFile = 2;
inline constexpr std::uint16_t kFolderThread = 3;
inline constexpr std::uint16_t kFileThread = 4;
}  // namespace CatalogRecordType
inline constexpr std::size_t kCatalogFolderSize = 88;
inline constexpr std::size_t kCatalogFileSize = 248;
inline constexpr std::size_t kBsdInfoBytes = 16;
// A file record's flags: the file may not be changed; a thread record exists.
inline constexpr std::uint16_t kFileLocked = 0x0001;
inline constexpr std::uint16_t kThreadExists = 0x0002;
// The Finder's flags of a record's user information.
inline constexpr std::uint16_t kFinderHasBeenInited = 0x0100;
inline constexpr std::uint16_t kFinderInvisible = 0x4000;
// Four-character codes of the file information.
inline constexpr std::uint32_t kTypeHardLink = 0x686C6E6B;     // 'hlnk'
inline constexpr std::uint32_t kCreatorHfsPlus = 0x6866732B;   // 'hfs+'
inline constexpr std::uint32_t kTypeSymLink = 0x736C6E6B;      // 'slnk'
inline constexpr std::uint32_t kCreatorSymLink = 0x72686170;   // 'rhap'
// The file-type bits of a BSD mode.
inline constexpr std::uint16_t kModeTypeMask = 0xF000;
inline constexpr std::uint16_t kModeFifo = 0x1000;
inline constexpr std::uint16_t kModeCharDevice = 0x2000;
inline constexpr std::uint16_t kModeDirectory = 0x4000;
inline constexpr std::uint16_t kModeBlockDevice = 0x6000;
inline constexpr std::uint16_t kModeRegular = 0x8000;
inline constexpr std::uint16_t kModeSymLink = 0xA000;
inline constexpr std::uint16_t kModeSocket = 0xC000;

// The fields that folder and file records share, at the same offsets: the
// type, the id, the dates, the BSD information (owner, group, flags, mode,
// special) and the Finder's flags.
#define HFSPLUS_CATALOG_COMMON_FIELDS                  \
  CODEC_FIELD(RecordType, std::uint16_t, 0)            \
  CODEC_FIELD(Flags, std::uint16_t, 2)                 \
  CODEC_FIELD(CatalogId, std::uint32_t, 8)             \
  CODEC_FIELD(CreateDate, std::uint32_t, 12)           \
  CODEC_FIELD(ContentModDate, std::uint32_t, 16)       \
  CODEC_FIELD(AttributeModDate, std::uint32_t, 20)     \
  CODEC_FIELD(AccessDate, std::uint32_t, 24)           \
  CODEC_FIELD(BackupDate, std::uint32_t, 28)           \
  CODEC_FIELD(OwnerId, std::uint32_t, 32)              \
  CODEC_FIELD(GroupId, std::uint32_t, 36)              \
  CODEC_FIELD(AdminFlags, std::uint8_t, 40)            \
  CODEC_FIELD(OwnerFlags, std::uint8_t, 41)            \
  CODEC_FIELD(FileMode, std::uint16_t, 42)             \
  CODEC_FIELD(Special, std::uint32_t, 44)              \
  CODEC_BYTES(BsdInfo, 32, kBsdInfoBytes)               \
  CODEC_FIELD(FinderFlags, std::uint16_t, 56)          \
  CODEC_FIELD(TextEncoding, std::uint32_t, 80)

// A folder record (HFSPlusCatalogFolder): the common fields and the number
// of children.
CODEC_RECORD(CatalogFolder, kCatalogFolderSize, Big)
  HFSPLUS_CATALOG_COMMON_FIELDS
  CODEC_FIELD(Valence, std::uint32_t, 4)
  CODEC_FIELD(FolderCount, std::uint32_t, 84)
CODEC_END(CatalogFolder)

// A file record (HFSPlusCatalogFile): the common fields, the file's type and
// creator, and its two forks.
CODEC_RECORD(CatalogFile, kCatalogFileSize, Big)
  HFSPLUS_CATALOG_COMMON_FIELDS
  CODEC_FIELD(FileType, std::uint32_t, 48)
  CODEC_FIELD(FileCreator, std::uint32_t, 52)
  static constexpr std::size_t kDataForkOffset = 88;
  static constexpr std::size_t kResourceForkOffset = 168;
  ForkDataViewT<Byte> DataFork() const { return ForkDataViewT<Byte>(this->template Part<kDataForkOffset, 80>()); }
  ForkDataViewT<Byte> ResourceFork() const {
    return ForkDataViewT<Byte>(this->template Part<kResourceForkOffset, 80>());
  }
CODEC_END(CatalogFile)
#undef HFSPLUS_CATALOG_COMMON_FIELDS

// The head of a thread record (HFSPlusCatalogThread): the type, the parent
// and the name's length; the name's units follow from byte 10.
CODEC_RECORD(CatalogThread, 10, Big)
  CODEC_FIELD(RecordType, std::uint16_t, 0)
  CODEC_FIELD(Reserved, std::uint16_t, 2)
  CODEC_FIELD(ParentId, std::uint32_t, 4)
  CODEC_FIELD(NameLength, std::uint16_t, 8)
  static constexpr std::size_t kNameOffset = 10;
CODEC_END(CatalogThread)
// The first field of every catalog record.
CODEC_RECORD(CatalogRecordHead, 2, Big)
  CODEC_FIELD(RecordType, std::uint16_t, 0)
CODEC_END(CatalogRecordHead)
static_assert(CatalogFileView::kResourceForkOffset + ForkDataView::kSize == CatalogFileView::kSize);
static_assert(CatalogFolderView::kFolderCountOffset + 4 == CatalogFolderView::kSize);
static_assert(CatalogFolderView::kBsdInfoOffset + kBsdInfoBytes == 48);

// The allocation map a file object hands out is every driver's
// (core/codec/allocation_map.h).
using Codec::AllocationMapEntryView;
using Codec::AllocationMapHeadView;
using Codec::ConstAllocationMapEntryView;
using Codec::ConstAllocationMapHeadView;

// ---------------------------------------------------------------------------
// Journal

// The journal info block: where the journal lies and what it needs.
namespace JournalFlag {
inline constexpr std::uint32_t kInFileSystem = 0x1;
inline constexpr std::uint32_t kOnOtherDevice = 0x2;
inline constexpr std::uint32_t kNeedsInit = 0x4;
}  // namespace JournalFlag
CODEC_RECORD(JournalInfoBlock, 180, Big)
  CODEC_FIELD(Flags, std::uint32_t, 0)
  static constexpr std::size_t kDeviceSignatureOffset = 4;  // eight words
  CODEC_FIELD(Offset, std::uint64_t, 36)  // bytes from the volume's start
  CODEC_FIELD(Size, std::uint64_t, 44)
  static constexpr std::size_t kReservedOffset = 52;  // 32 words up to the end
CODEC_END(JournalInfoBlock)

// The journal's own records are read little-endian only: a journal written
// big-endian reads magic and endian swapped and is refused.
inline constexpr std::uint32_t kJournalMagic = 0x4A4E4C78;
inline constexpr std::uint32_t kJournalEndian = 0x12345678;
inline constexpr std::uint64_t kJournalMinSize = 0x800000;     // 8 MiB
inline constexpr std::uint64_t kJournalMaxSize = 0x20000000;   // 512 MiB
inline constexpr std::uint32_t kBlockListMinSize = 4096;
inline constexpr std::uint32_t kBlockListMaxSize = 0x20000;    // 128 KiB

CODEC_RECORD(JournalHeader, 44, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Endian, std::uint32_t, 4)
  CODEC_FIELD(Start, std::uint64_t, 8)  // byte offsets inside the journal
  CODEC_FIELD(End, std::uint64_t, 16)
  CODEC_FIELD(Size, std::uint64_t, 24)
  CODEC_FIELD(BlhdrSize, std::uint32_t, 32)
  CODEC_FIELD(Checksum, std::uint32_t, 36)
  CODEC_FIELD(JhdrSize, std::uint32_t, 40)
CODEC_END(JournalHeader)

// A transaction's block list header: 16 bytes, then block_info entries of 16
// bytes, entry 0 reserved. The header checksum covers the first 32 bytes.
inline constexpr std::size_t kBlockInfoSize = 16;
inline constexpr std::size_t kBlockListChecksumBytes = 32;
// Bit 0 of the flags word: every block carries a checksum in its `next`.
inline constexpr std::uint32_t kBlockListChecksums = 0x1;
// A block entry whose bnum is all ones is passed over.
inline constexpr std::uint64_t kSkippedBlock = ~std::uint64_t{0};
CODEC_RECORD(BlockListHeader, 32, Little)
  CODEC_FIELD(MaxBlocks, std::uint16_t, 0)
  CODEC_FIELD(NumBlocks, std::uint16_t, 2)  // entries including the reserved one
  CODEC_FIELD(BytesUsed, std::uint32_t, 4)
  CODEC_FIELD(Checksum, std::uint32_t, 8)
  CODEC_FIELD(Flags, std::uint32_t, 12)
CODEC_END(BlockListHeader)

CODEC_RECORD(BlockInfo, kBlockInfoSize, Little)
  CODEC_FIELD(Bnum, std::uint64_t, 0)  // home sector, from the volume's first sector
  CODEC_FIELD(Bsize, std::uint32_t, 8)
  CODEC_FIELD(Next, std::uint32_t, 12)  // the block's checksum with kBlockListChecksums
CODEC_END(BlockInfo)

// Every table reaches exactly to the end of its record.
static_assert(ExtentDescriptorView::kBlockCountOffset + 4 == ExtentDescriptorView::kSize);
static_assert(ForkDataView::kExtentsOffset + kExtentRecordSize == ForkDataView::kSize);
static_assert(kExtentRecordCount * ExtentDescriptorView::kSize == kExtentRecordSize);
static_assert(VolumeHeaderView::kEncodingsBitmapOffset + 8 == VolumeHeaderView::kFinderInfoOffset);
static_assert(VolumeHeaderView::kFinderInfoOffset + 8 * 4 == VolumeHeaderView::kAllocationFileOffset);
static_assert(VolumeHeaderView::kStartupFileOffset + ForkDataView::kSize == VolumeHeaderView::kSize);
static_assert(VolumeHeaderView::kSize == 512);
static_assert(NodeDescriptorView::kReservedOffset + 2 == NodeDescriptorView::kSize && NodeDescriptorView::kSize == 14);
static_assert(HeaderRecordView::kReserved3Offset + 16 * 4 == HeaderRecordView::kSize && HeaderRecordView::kSize == 106);
static_assert(JournalInfoBlockView::kReservedOffset + 32 * 4 == JournalInfoBlockView::kSize);
static_assert(JournalInfoBlockView::kSize == 180);
static_assert(JournalHeaderView::kJhdrSizeOffset + 4 == JournalHeaderView::kSize && JournalHeaderView::kSize == 44);
static_assert(BlockListHeaderView::kFlagsOffset + 4 + kBlockInfoSize == BlockListHeaderView::kSize);
static_assert(BlockListHeaderView::kSize == kBlockListChecksumBytes);
static_assert(BlockInfoView::kNextOffset + 4 == BlockInfoView::kSize);

// The journal's checksum: for each byte b, sum = (sum << 8) ^ (sum + b), and
// the complement of the sum at the end.
std::uint32_t JournalChecksum(std::span<const std::uint8_t> bytes);
// The checksum a journal header carries: over its 44 bytes with the checksum
// field taken as 0.
std::uint32_t JournalHeaderChecksum(ConstJournalHeaderView header);
// The checksum a block list header carries: over its first 32 bytes with the
// checksum field taken as 0.
std::uint32_t BlockListHeaderChecksum(ConstBlockListHeaderView header);

}  // namespace Codec::HfsPlus

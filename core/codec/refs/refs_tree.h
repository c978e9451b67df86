// Byte layout of ReFS metadata past the boot sector, as the ReFS drivers read
// it: the version-3 block header, superblock, checkpoint and block
// reference, the locator of a block's self reference, the tree node's body
// and index header (both versions), the row header and the extent record of
// extent leaves, and the keys the drivers search by. All little-endian; views
// only, every bound the caller checks stays with the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::Refs {

// The head of a version-3 metadata block ("SUPB", "CHKP", "MSB+"): its
// signature and its own block number; a node's body follows the head.
CODEC_RECORD(BlockHeader, 0x50, Little)
  CODEC_BYTES(Signature, 0x00, 4)
  CODEC_FIELD(BlockNumber, std::uint64_t, 0x20)
CODEC_END(BlockHeader)

// Where a block keeps a record of its own: the record's offset and length.
CODEC_RECORD(Locator, 8, Little)
  CODEC_FIELD(Offset, std::uint32_t, 0)
  CODEC_FIELD(Length, std::uint32_t, 4)
CODEC_END(Locator)

// The version-3 superblock past its block header: the list of checkpoint
// block numbers (offset and count) and the locator of its self reference.
CODEC_RECORD(SuperBlock, 0x80, Little)
  CODEC_FIELD(CheckpointListOffset, std::uint32_t, 0x70)
  CODEC_FIELD(CheckpointCount, std::uint32_t, 0x74)
  CODEC_BYTES(SelfReference, 0x78, LocatorView::kSize)
CODEC_END(SuperBlock)
static_assert(SuperBlockView::kSelfReferenceOffset + SuperBlockView::kSelfReferenceSize == SuperBlockView::kSize);
// The checkpoint list and the self reference lie past this many bytes.
inline constexpr std::uint32_t kSuperBlockRecordsFrom = 0xC0;

// The version-3 checkpoint: the locator of its self reference, its sequence
// number and the offsets of the 13 tree references it holds.
inline constexpr std::uint32_t kCheckpointTreeCount = 13;
CODEC_RECORD(Checkpoint, 0xC8, Little)
  CODEC_BYTES(SelfReference, 0x58, LocatorView::kSize)
  CODEC_FIELD(Sequence, std::uint64_t, 0x60)
  CODEC_FIELD(TreeReferenceCount, std::uint32_t, 0x90)
  CODEC_ARRAY(TreeReferenceOffset, std::uint32_t, 0x94, kCheckpointTreeCount)
CODEC_END(Checkpoint)
static_assert(CheckpointView::kTreeReferenceOffsetOffset + 4 * kCheckpointTreeCount == CheckpointView::kSize);

// A version-3 block reference: up to four block numbers, the checksum's
// descriptor and length, and the checksum.
CODEC_RECORD(Reference, 0x30, Little)
  CODEC_ARRAY(Block, std::uint64_t, 0x00, 4)
  CODEC_FIELD(Descriptor, std::uint32_t, 0x20)
  CODEC_FIELD(Length, std::uint32_t, 0x24)
  CODEC_FIELD(Checksum, std::uint64_t, 0x28)
CODEC_END(Reference)
static_assert(ReferenceView::kChecksumOffset + 8 == ReferenceView::kSize);
// A reference as a block holds it for itself (self references) takes this
// many bytes, zeroed while its block's checksum is computed.
inline constexpr std::uint32_t kSelfReferenceBytes = 104;

// Version 1 (16 KiB metadata blocks). A block's head: its own number and the
// tree it belongs to (a zero between); a node's body follows at 48.
CODEC_RECORD(BlockHeaderV1, 48, Little)
  CODEC_FIELD(BlockNumber, std::uint64_t, 0)
  CODEC_FIELD(Reserved, std::uint64_t, 16)
  CODEC_FIELD(TreeId, std::uint64_t, 24)
CODEC_END(BlockHeaderV1)

// The version-1 superblock: the checkpoint list (offset and count) and the
// locator of its self reference; both lie past kSuperBlockV1RecordsFrom.
CODEC_RECORD(SuperBlockV1, 0x60, Little)
  CODEC_FIELD(CheckpointListOffset, std::uint32_t, 0x50)
  CODEC_FIELD(CheckpointCount, std::uint32_t, 0x54)
  CODEC_BYTES(SelfReference, 0x58, LocatorView::kSize)
CODEC_END(SuperBlockV1)
static_assert(SuperBlockV1View::kSelfReferenceOffset + SuperBlockV1View::kSelfReferenceSize == SuperBlockV1View::kSize);
inline constexpr std::uint32_t kSuperBlockV1RecordsFrom = 160;

// The version-1 checkpoint: the locator of its self reference, its sequence
// number and the offsets of its six tree references (the object table's
// first).
inline constexpr std::uint32_t kCheckpointV1TreeCount = 6;
CODEC_RECORD(CheckpointV1, 0x74, Little)
  CODEC_BYTES(SelfReference, 0x38, LocatorView::kSize)
  CODEC_FIELD(Sequence, std::uint64_t, 0x40)
  CODEC_FIELD(TreeReferenceCount, std::uint32_t, 0x58)
  CODEC_ARRAY(TreeReferenceOffset, std::uint32_t, 0x5C, kCheckpointV1TreeCount)
CODEC_END(CheckpointV1)
static_assert(CheckpointV1View::kTreeReferenceOffsetOffset + 4 * kCheckpointV1TreeCount == CheckpointV1View::kSize);

// The head of a version-1 extent row's value: the file blocks it maps
// (first and count), where they lie on the volume, the checksum kind and the
// bytes of block checksums (one 64-bit checksum per block) that follow.
CODEC_RECORD(ExtentV1, 32, Little)
  CODEC_FIELD(FirstBlock, std::uint64_t, 0)
  CODEC_FIELD(BlockCount, std::uint64_t, 8)
  CODEC_FIELD(VolumeBlock, std::uint64_t, 16)
  CODEC_FIELD(Kind, std::uint32_t, 24)
  CODEC_FIELD(ChecksumBytes, std::uint32_t, 28)
CODEC_END(ExtentV1)
static_assert(ExtentV1View::kChecksumBytesOffset + 4 == ExtentV1View::kSize);
// Block `i`'s checksum in an extent value (`value` holds it: the caller
// checked ChecksumBytes against the value's size).
inline std::uint64_t ExtentV1BlockChecksum(const std::uint8_t* value, std::size_t i) {
  return LoadLe64(value + ExtentV1View::kSize + 8 * i);
}

// A version-1 block reference (the value of a branch row, and a block's
// self reference): one block
// number, the checksum's descriptor and length, the checksum.
CODEC_RECORD(ReferenceV1, 24, Little)
  CODEC_FIELD(Block, std::uint64_t, 0)
  CODEC_FIELD(Descriptor, std::uint32_t, 8)
  CODEC_FIELD(Length, std::uint32_t, 12)
  CODEC_FIELD(Checksum, std::uint64_t, 16)
CODEC_END(ReferenceV1)
static_assert(ReferenceV1View::kChecksumOffset + 8 == ReferenceV1View::kSize);

// A tree node's body (and an embedded root's value) starts with the offset
// of its index header.
CODEC_RECORD(NodeBody, 4, Little)
  CODEC_FIELD(IndexHeaderOffset, std::uint32_t, 0)
CODEC_END(NodeBody)

// A node's index header: the rows' area, the key index (offsets of the rows
// in key order) and its end. Version 1 has a shorter header with the key
// index's end at 24.
CODEC_RECORD(IndexHeader, 36, Little)
  CODEC_FIELD(RowStart, std::uint32_t, 0)
  CODEC_FIELD(RowEnd, std::uint32_t, 4)
  CODEC_FIELD(KeyStart, std::uint32_t, 16)
  CODEC_FIELD(KeyCount, std::uint32_t, 20)
  CODEC_FIELD(KeyEnd, std::uint32_t, 32)
CODEC_END(IndexHeader)
static_assert(IndexHeaderView::kKeyEndOffset + 4 == IndexHeaderView::kSize);
CODEC_RECORD(IndexHeaderV1, 28, Little)
  CODEC_FIELD(RowStart, std::uint32_t, 0)
  CODEC_FIELD(RowEnd, std::uint32_t, 4)
  CODEC_FIELD(KeyStart, std::uint32_t, 16)
  CODEC_FIELD(KeyCount, std::uint32_t, 20)
  CODEC_FIELD(KeyEnd, std::uint32_t, 24)
CODEC_END(IndexHeaderV1)
static_assert(IndexHeaderV1View::kKeyEndOffset + 4 == IndexHeaderV1View::kSize);
static_assert(IndexHeaderV1View::kKeyCountOffset == IndexHeaderView::kKeyCountOffset);

// An entry of the key index: the row's offset from the index header (the
// low 16 bits in version 3, whose high bits carry flags).
CODEC_RECORD(KeyIndexEntry, 4, Little)
  CODEC_FIELD(RowOffset, std::uint32_t, 0)
CODEC_END(KeyIndexEntry)

// A row's header: its size, where its key and value lie inside the row, and
// its flags.
CODEC_RECORD(RowHeader, 16, Little)
  CODEC_FIELD(Size, std::uint32_t, 0)
  CODEC_FIELD(KeyOffset, std::uint16_t, 4)
  CODEC_FIELD(KeySize, std::uint16_t, 6)
  CODEC_FIELD(Flags, std::uint16_t, 8)
  CODEC_FIELD(ValueOffset, std::uint16_t, 10)
  CODEC_FIELD(ValueSize, std::uint32_t, 12)
CODEC_END(RowHeader)
static_assert(RowHeaderView::kValueSizeOffset + 4 == RowHeaderView::kSize);
// RowHeader flags: the row points at a child node.
inline constexpr std::uint16_t kBranchRow = 0x2;

// A record of an extent leaf: where the run lies (a virtual cluster), its
// flags and length, and the file clusters it maps (first and count); the
// chunk checksums follow the head.
CODEC_RECORD(ExtentRecord, 24, Little)
  CODEC_FIELD(VirtualCluster, std::uint64_t, 0)
  CODEC_FIELD(Flags, std::uint16_t, 8)
  CODEC_FIELD(Length, std::uint16_t, 10)
  CODEC_FIELD(FirstCluster, std::uint64_t, 12)
  CODEC_FIELD(ClusterCount, std::uint32_t, 20)
CODEC_END(ExtentRecord)
static_assert(ExtentRecordView::kClusterCountOffset + 4 == ExtentRecordView::kSize);
// Chunk `k`'s checksum of `width` bytes (4: CRC-32C, 8: CRC-64) after an
// extent record's head (the caller checked it lies inside the record).
inline std::uint64_t ExtentChunkChecksum(const std::uint8_t* record, std::uint64_t k, std::uint32_t width) {
  const std::uint8_t* at = record + ExtentRecordView::kSize + k * width;
  return width == 4 ? LoadLe32(at) : LoadLe64(at);
}

// Keys: a pair of numbers (object table ids, container numbers, a branch
// row's run of an extent tree, a version-1 extent's first block and count),
// a single number, and the 32-bit row number of the up-case table.
CODEC_RECORD(PairKey, 16, Little)
  CODEC_FIELD(First, std::uint64_t, 0)
  CODEC_FIELD(Second, std::uint64_t, 8)
CODEC_END(PairKey)
CODEC_RECORD(NumberKey, 8, Little)
  CODEC_FIELD(Value, std::uint64_t, 0)
CODEC_END(NumberKey)
CODEC_RECORD(RowNumberKey, 4, Little)
  CODEC_FIELD(Value, std::uint32_t, 0)
CODEC_END(RowNumberKey)

// Version 3 directories. A directory tree row's key: the entry type
// (a name, the directory's own row), the kind of object it names, then the
// name's UTF-16 units.
CODEC_RECORD(EntryKey, 4, Little)
  CODEC_FIELD(EntryType, std::uint16_t, 0)
  CODEC_FIELD(Kind, std::uint16_t, 2)
CODEC_END(EntryKey)
inline constexpr std::size_t kEntryKeyNameOffset = EntryKeyView::kSize;
// Unit `i` of the name in a directory row's key (the caller checked the key
// holds it).
inline char16_t EntryKeyNameUnit(const std::uint8_t* key, std::size_t i) {
  return static_cast<char16_t>(LoadLe16(key + kEntryKeyNameOffset + 2 * i));
}

// An attribute table key (14 bytes): a word, the attribute's type.
CODEC_RECORD(AttributeKey, 14, Little)
  CODEC_FIELD(Word, std::uint32_t, 0)
  CODEC_FIELD(Type, std::uint32_t, 8)
CODEC_END(AttributeKey)

// The head of a value that carries a record inside it (a file entry's
// value, a data stream's value): the value's size and where the record lies.
CODEC_RECORD(ValueHead, 8, Little)
  CODEC_FIELD(TotalSize, std::uint32_t, 0)
  CODEC_FIELD(RecordOffset, std::uint16_t, 4)
CODEC_END(ValueHead)

// A directory entry's value (72 bytes): the object id (at 0 in version 1,
// at 8 in version 3), the four times, the attributes and the reparse tag.
CODEC_RECORD(DirectoryValue, 72, Little)
  CODEC_FIELD(ObjectIdV1, std::uint64_t, 0)
  CODEC_FIELD(ObjectId, std::uint64_t, 8)
  CODEC_ARRAY(Time, std::uint64_t, 16, 4)
  CODEC_FIELD(Attributes, std::uint32_t, 64)
  CODEC_FIELD(ReparseTag, std::uint32_t, 68)
CODEC_END(DirectoryValue)
static_assert(DirectoryValueView::kReparseTagOffset + 4 == DirectoryValueView::kSize);

// A file entry's standard information (at the value head's record offset):
// the four times, the attributes, the two halves of the file's id, the
// version-1 sizes and the reparse tag (version 3 at 84, version 1 at 100).
CODEC_RECORD(FileInformation, 104, Little)
  CODEC_ARRAY(Time, std::uint64_t, 0, 4)
  CODEC_FIELD(Attributes, std::uint32_t, 32)
  CODEC_FIELD(IdHigh, std::uint64_t, 40)
  CODEC_FIELD(IdLow, std::uint64_t, 48)
  CODEC_FIELD(SizeV1, std::uint64_t, 64)
  CODEC_FIELD(SizeOnDiskV1, std::uint64_t, 72)
  CODEC_FIELD(ReparseTag, std::uint32_t, 84)
  CODEC_FIELD(ReparseTagV1, std::uint32_t, 100)
CODEC_END(FileInformation)
static_assert(FileInformationView::kReparseTagV1Offset + 4 == FileInformationView::kSize);

// A data stream's information (at the value head's record offset): the bytes
// allocated, the size and the valid data length.
CODEC_RECORD(StreamInformation, 36, Little)
  CODEC_FIELD(SizeOnDisk, std::uint64_t, 12)
  CODEC_FIELD(Size, std::uint64_t, 20)
  CODEC_FIELD(ValidDataLength, std::uint64_t, 28)
CODEC_END(StreamInformation)
static_assert(StreamInformationView::kValidDataLengthOffset + 8 == StreamInformationView::kSize);

// A reparse row's value: the reparse data's length and where it lies.
CODEC_RECORD(ReparseValue, 12, Little)
  CODEC_FIELD(DataLength, std::uint32_t, 4)
  CODEC_FIELD(DataOffset, std::uint32_t, 8)
CODEC_END(ReparseValue)

// Reparse data of a link: the tag, the substitute name's offset and length
// in the path buffer, and (symbolic links only) the flags; the path buffer
// starts at kLinkPathOffset (symbolic link) or kJunctionPathOffset.
CODEC_RECORD(ReparseLink, 20, Little)
  CODEC_FIELD(Tag, std::uint32_t, 0)
  CODEC_FIELD(NameOffset, std::uint16_t, 8)
  CODEC_FIELD(NameBytes, std::uint16_t, 10)
  CODEC_FIELD(SymlinkFlags, std::uint32_t, 16)
CODEC_END(ReparseLink)
inline constexpr std::uint32_t kJunctionPathOffset = 16;
inline constexpr std::uint32_t kLinkPathOffset = 20;

// The last 16 bytes of a container table row: the container's first cluster
// and a second run start.
CODEC_RECORD(ContainerTail, 16, Little)
  CODEC_FIELD(Start, std::uint64_t, 0)
  CODEC_FIELD(Second, std::uint64_t, 8)
CODEC_END(ContainerTail)

// Where a version-3 tree node names its table (at 64 in the node): a zero,
// the table number, a zero.
CODEC_RECORD(TableIdentifier, 16, Little)
  CODEC_FIELD(High, std::uint64_t, 0)
  CODEC_FIELD(Table, std::uint32_t, 8)
  CODEC_FIELD(Reserved, std::uint32_t, 12)
CODEC_END(TableIdentifier)
inline constexpr std::size_t kTableIdentifierOffset = 64;

// A record of the cluster allocator's table (key and value start together):
// the first cluster and count of its range, the free clusters in it (0xFFFF:
// all), then from kAllocatorBitsOffset one bit per cluster, set = used.
CODEC_RECORD(AllocatorRecord, 24, Little)
  CODEC_FIELD(FirstCluster, std::uint64_t, 0)
  CODEC_FIELD(ClusterCount, std::uint64_t, 8)
  CODEC_FIELD(FreeCount, std::uint16_t, 16)
CODEC_END(AllocatorRecord)
inline constexpr std::size_t kAllocatorBitsOffset = AllocatorRecordView::kSize;
inline constexpr std::uint16_t kAllocatorAllFree = 0xFFFF;

// A version-1 allocator record (key and value start together): its first
// unit and unit count in quarter clusters, a word that is 2, and where its
// bits lie in the value (one bit per cluster, set = used).
CODEC_RECORD(AllocatorRecordV1, 56, Little)
  CODEC_FIELD(FirstUnit, std::uint64_t, 0)
  CODEC_FIELD(UnitCount, std::uint64_t, 8)
  CODEC_FIELD(Kind, std::uint32_t, 24)
  CODEC_FIELD(BitsOffset, std::uint32_t, 48)
  CODEC_FIELD(BitsLength, std::uint32_t, 52)
CODEC_END(AllocatorRecordV1)
inline constexpr std::uint32_t kAllocatorV1Kind = 2;
// A version-1 node names its table at 16.
inline constexpr std::size_t kTableIdentifierOffsetV1 = 16;

// A superblock's checkpoint list entry: a cluster number.
CODEC_RECORD(ClusterNumber, 8, Little)
  CODEC_FIELD(Value, std::uint64_t, 0)
CODEC_END(ClusterNumber)

// UTF-16 unit `i` of a stored text (a volume label) at `text`; the caller
// checked the text holds it.
inline char16_t TextUnit(const std::uint8_t* text, std::size_t i) { return static_cast<char16_t>(LoadLe16(text + 2 * i)); }

}  // namespace Codec::Refs

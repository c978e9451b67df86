// Byte layout of XFS metadata: the superblock, the allocation-group free-space
// header (AGF) and free list (AGFL), the short-form B+tree block header of the
// free-space trees, and the log's record and operation headers. Every number
// is big-endian except the CRC-32C fields of version 5 metadata, which are
// stored little-endian; the CRC helpers below read and write those. What to
// accept and what to refuse stays with the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/codec/record_view.h"

namespace Codec::Xfs {

inline constexpr std::uint32_t kSuperMagic = 0x58465342;   // "XFSB"
inline constexpr std::uint32_t kAgfMagic = 0x58414746;     // "XAGF"
inline constexpr std::uint32_t kAgflMagic = 0x5841464C;    // "XAFL"
inline constexpr std::uint32_t kBnoMagicV4 = 0x41425442;   // "ABTB"
inline constexpr std::uint32_t kBnoMagicV5 = 0x41423342;   // "AB3B"
inline constexpr std::uint32_t kLogMagic = 0xFEEDBABE;     // log record header
inline constexpr std::uint32_t kAgfVersion = 1;

// The superblock's first 264 bytes.
inline constexpr std::size_t kSuperblockSize = 264;
CODEC_RECORD(Superblock, kSuperblockSize, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(BlockSize, std::uint32_t, 4)
  CODEC_FIELD(DataBlocks, std::uint64_t, 8)
  CODEC_BYTES(Uuid, 32, 16)
  CODEC_FIELD(LogStart, std::uint64_t, 48)
  CODEC_FIELD(RootInode, std::uint64_t, 56)
  CODEC_FIELD(RtExtentSize, std::uint32_t, 80)
  CODEC_FIELD(AgBlocks, std::uint32_t, 84)
  CODEC_FIELD(AgCount, std::uint32_t, 88)
  CODEC_FIELD(LogBlocks, std::uint32_t, 96)
  CODEC_FIELD(VersionNum, std::uint16_t, 100)
  CODEC_FIELD(SectorSize, std::uint16_t, 102)
  CODEC_FIELD(InodeSize, std::uint16_t, 104)
  CODEC_FIELD(InodesPerBlock, std::uint16_t, 106)
  CODEC_BYTES(Name, 108, 12)
  CODEC_FIELD(BlockLog, std::uint8_t, 120)
  CODEC_FIELD(SectorLog, std::uint8_t, 121)
  CODEC_FIELD(InodeLog, std::uint8_t, 122)
  CODEC_FIELD(InodesPerBlockLog, std::uint8_t, 123)
  CODEC_FIELD(AgBlockLog, std::uint8_t, 124)
  CODEC_FIELD(MaxInodePercent, std::uint8_t, 127)
  CODEC_FIELD(FreeBlocks, std::uint64_t, 144)
  CODEC_FIELD(SharedVersion, std::uint8_t, 179)
  CODEC_FIELD(InodeAlign, std::uint32_t, 180)
  CODEC_FIELD(DirBlockLog, std::uint8_t, 192)
  CODEC_FIELD(LogStripeUnit, std::uint32_t, 196)
  CODEC_FIELD(Features2, std::uint32_t, 200)
  CODEC_FIELD(CompatFeatures, std::uint32_t, 208)
  CODEC_FIELD(RoCompatFeatures, std::uint32_t, 212)
  CODEC_FIELD(IncompatFeatures, std::uint32_t, 216)
  CODEC_FIELD(LogIncompatFeatures, std::uint32_t, 220)
  static constexpr std::size_t kCrcOffset = 224;
  CODEC_FIELD(SparseInodeAlign, std::uint32_t, 228)
  CODEC_BYTES(MetaUuid, 248, 16)
CODEC_END(Superblock)

// Version-word bits.
namespace Version {
inline constexpr std::uint16_t kNumberMask = 0x000F;
inline constexpr std::uint16_t kShared = 0x0200;
inline constexpr std::uint16_t kDir2 = 0x2000;
inline constexpr std::uint16_t kMoreBits = 0x8000;  // features2 is valid
}  // namespace Version

// Incompatible-feature bits of version 5.
namespace Incompat {
inline constexpr std::uint32_t kFileType = 0x1;
inline constexpr std::uint32_t kSparseInodes = 0x2;
inline constexpr std::uint32_t kMetaUuid = 0x4;
inline constexpr std::uint32_t kBigTime = 0x8;
inline constexpr std::uint32_t kNeedsRepair = 0x10;
inline constexpr std::uint32_t kLargeExtentCounts = 0x20;
}  // namespace Incompat

// The free-space header of an allocation group (its second sector).
inline constexpr std::size_t kAgfSize = 224;
CODEC_RECORD(Agf, kAgfSize, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Version, std::uint32_t, 4)
  CODEC_FIELD(SeqNo, std::uint32_t, 8)
  CODEC_FIELD(Length, std::uint32_t, 12)
  CODEC_FIELD(BnoRoot, std::uint32_t, 16)
  CODEC_FIELD(CntRoot, std::uint32_t, 20)
  CODEC_FIELD(BnoLevel, std::uint32_t, 28)
  CODEC_FIELD(CntLevel, std::uint32_t, 32)
  CODEC_FIELD(FreeListFirst, std::uint32_t, 40)
  CODEC_FIELD(FreeListLast, std::uint32_t, 44)
  CODEC_FIELD(FreeListCount, std::uint32_t, 48)
  CODEC_FIELD(FreeBlocks, std::uint32_t, 52)
  CODEC_BYTES(Uuid, 64, 16)
  static constexpr std::size_t kCrcOffset = 216;
CODEC_END(Agf)

// The head of the free list (its fourth sector) in version 5; version 4 has
// no head and its slots start at byte 0. Each slot is a 32-bit block number.
inline constexpr std::size_t kAgflHeadSize = 36;
CODEC_RECORD(AgflHead, kAgflHeadSize, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(SeqNo, std::uint32_t, 4)
  CODEC_BYTES(Uuid, 8, 16)
  static constexpr std::size_t kCrcOffset = 32;
CODEC_END(AgflHead)

// The short-form B+tree block header of the free-space trees: 16 bytes in
// version 4, 56 in version 5 (which adds the block's own address, owner UUID
// and CRC). Keys (8 bytes) and then child pointers (4 bytes) follow in
// interior nodes; records (start block, block count) in leaves.
inline constexpr std::size_t kShortBlockHeadV4 = 16;
inline constexpr std::size_t kShortBlockHeadV5 = 56;
CODEC_RECORD(ShortBlock, kShortBlockHeadV5, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Level, std::uint16_t, 4)
  CODEC_FIELD(RecordCount, std::uint16_t, 6)
  CODEC_FIELD(DiskAddress, std::uint64_t, 16)
  CODEC_BYTES(Uuid, 32, 16)
  static constexpr std::size_t kCrcOffset = 52;
CODEC_END(ShortBlock)
inline constexpr std::size_t kAllocKeySize = 8;
inline constexpr std::size_t kAllocPointerSize = 4;
CODEC_RECORD(AllocRecord, 8, Big)
  CODEC_FIELD(StartBlock, std::uint32_t, 0)
  CODEC_FIELD(BlockCount, std::uint32_t, 4)
CODEC_END(AllocRecord)

// A 32-bit block number at `offset` of `bytes` (a free-list slot or a child
// pointer of a B+tree node); the caller keeps `offset` inside the bytes.
std::uint32_t BlockNumberAt(std::span<const std::uint8_t> bytes, std::size_t offset);

// The log: 512-byte basic blocks. A block that starts a record holds the
// record header; every other block of the log starts with the cycle number
// of its last write (its own first word is saved in the header).
inline constexpr std::uint32_t kLogBlock = 512;
inline constexpr std::size_t kLogRecordHeadSize = 324;
CODEC_RECORD(LogRecordHead, kLogRecordHeadSize, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Cycle, std::uint32_t, 4)
  CODEC_FIELD(Version, std::uint32_t, 8)
  CODEC_FIELD(Length, std::uint32_t, 12)
  CODEC_FIELD(NumOps, std::uint32_t, 40)
  CODEC_FIELD(Size, std::uint32_t, 320)
CODEC_END(LogRecordHead)
// The first log operation header after a record header.
CODEC_RECORD(LogOpHead, 12, Big)
  CODEC_FIELD(TransactionId, std::uint32_t, 0)
  CODEC_FIELD(Length, std::uint32_t, 4)
  CODEC_FIELD(ClientId, std::uint8_t, 8)
  CODEC_FIELD(Flags, std::uint8_t, 9)
CODEC_END(LogOpHead)
inline constexpr std::uint8_t kLogOpUnmount = 0x20;
// A version-2 log record's header spans one basic block per 32 KiB of
// record size.
inline constexpr std::uint32_t kLogHeaderCycleSize = 32768;
inline constexpr std::uint32_t kLogVersion2 = 2;

// The cycle number of a log basic block: from the header of a block that
// starts a record, else its first word.
std::uint32_t LogBlockCycle(std::span<const std::uint8_t, kLogBlock> block);

// CRC-32C of `bytes` with the four bytes at `crcOffset` counted as zero.
std::uint32_t MetadataCrc(std::span<const std::uint8_t> bytes, std::size_t crcOffset);
// Whether the little-endian value at `crcOffset` is the CRC of `bytes`.
bool CrcMatches(std::span<const std::uint8_t> bytes, std::size_t crcOffset);
// Computes and stores the CRC at `crcOffset`.
void StoreCrc(std::span<std::uint8_t> bytes, std::size_t crcOffset);

}  // namespace Codec::Xfs

// Byte layout of Reiser4 volumes of the format40 layout: the master
// superblock at 64 KiB, the format superblock, the status block, the
// journal header and footer that name the last committed and the last
// flushed transaction, and the wandered-block log (transaction heads and log
// records). All numbers are little-endian; 64-bit block numbers are used
// through their low 32 bits (BlockNumber gives all ones when the high word
// is set, which every later range check refuses). Bitmap blocks begin with
// an Adler-32 of the rest of the block; the caller computes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/codec/record_view.h"

namespace Codec::Reiser4 {

inline constexpr std::uint64_t kMasterOffset = 65536;
inline constexpr std::uint32_t kBlockSize = 4096;
inline constexpr std::uint32_t kMasterBlock = kMasterOffset / kBlockSize;  // 16
// Fixed blocks after the master: format superblock, first bitmap block,
// journal header, journal footer, status block.
inline constexpr std::uint32_t kFormatBlock = kMasterBlock + 1;
inline constexpr std::uint32_t kFirstBitmapBlock = kMasterBlock + 2;
inline constexpr std::uint32_t kJournalHeaderBlock = kMasterBlock + 3;
inline constexpr std::uint32_t kJournalFooterBlock = kMasterBlock + 4;
inline constexpr std::uint32_t kStatusBlock = kMasterBlock + 5;
inline constexpr std::uint32_t kFirstFreeStandingBlock = kMasterBlock + 6;
// Blocks one bitmap block covers: its bits after the 32-bit checksum.
inline constexpr std::uint32_t kBitsPerBitmapBlock = 8 * kBlockSize - 32;

inline constexpr std::string_view kMasterMagic = "ReIsEr4";
inline constexpr std::string_view kFormatMagic = "ReIsEr40FoRmAt";
inline constexpr std::string_view kStatusMagic = "ReiSeR4StATusBl";
inline constexpr std::string_view kTxMagic = "TxMagic4";
inline constexpr std::string_view kLogMagic = "LogMagc4";

constexpr std::uint32_t BlockNumber(std::uint64_t value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

CODEC_RECORD(Master, 52, Little)
  CODEC_BYTES(Magic, 0, 16)
  CODEC_FIELD(DiskPlugin, std::uint16_t, 16)
  CODEC_FIELD(BlockSize, std::uint16_t, 18)
  CODEC_BYTES(Uuid, 20, 16)
  CODEC_BYTES(Label, 36, 16)
CODEC_END(Master)

CODEC_RECORD(FormatSuperblock, 68, Little)
  CODEC_FIELD(BlockCount, std::uint64_t, 0)
  CODEC_FIELD(FreeBlocks, std::uint64_t, 8)
  CODEC_FIELD(RootBlock, std::uint64_t, 16)
  CODEC_FIELD(NextObjectId, std::uint64_t, 24)
  CODEC_FIELD(FileCount, std::uint64_t, 32)
  CODEC_FIELD(Flushes, std::uint64_t, 40)
  CODEC_FIELD(MkfsId, std::uint32_t, 48)
  CODEC_BYTES(Magic, 52, 16)
CODEC_END(FormatSuperblock)

CODEC_RECORD(StatusBlock, 16, Little)
  CODEC_BYTES(Magic, 0, 16)
CODEC_END(StatusBlock)

CODEC_RECORD(JournalHeader, 8, Little)
  CODEC_FIELD(LastCommitted, std::uint64_t, 0)
CODEC_END(JournalHeader)

CODEC_RECORD(JournalFooter, 32, Little)
  CODEC_FIELD(LastFlushed, std::uint64_t, 0)
  CODEC_FIELD(FreeBlocks, std::uint64_t, 8)
  CODEC_FIELD(FileCount, std::uint64_t, 16)
  CODEC_FIELD(NextObjectId, std::uint64_t, 24)
CODEC_END(JournalFooter)

CODEC_RECORD(TxHead, 64, Little)
  CODEC_BYTES(Magic, 0, 8)
  CODEC_FIELD(Id, std::uint64_t, 8)
  CODEC_FIELD(RecordCount, std::uint32_t, 16)
  CODEC_FIELD(Previous, std::uint64_t, 24)
  CODEC_FIELD(FirstRecord, std::uint64_t, 32)
  CODEC_FIELD(FreeBlocks, std::uint64_t, 40)
  CODEC_FIELD(FileCount, std::uint64_t, 48)
  CODEC_FIELD(NextObjectId, std::uint64_t, 56)
CODEC_END(TxHead)

CODEC_RECORD(LogRecordHead, 32, Little)
  CODEC_BYTES(Magic, 0, 8)
  CODEC_FIELD(Id, std::uint64_t, 8)
  CODEC_FIELD(Total, std::uint32_t, 16)
  CODEC_FIELD(Serial, std::uint32_t, 20)
  CODEC_FIELD(Next, std::uint64_t, 24)
CODEC_END(LogRecordHead)

// One entry of a log record: the home block and its wandered copy.
CODEC_RECORD(LogEntry, 16, Little)
  CODEC_FIELD(Home, std::uint64_t, 0)
  CODEC_FIELD(Wandered, std::uint64_t, 8)
CODEC_END(LogEntry)

inline constexpr std::size_t kLogEntriesAt = 32;
inline constexpr std::uint32_t kEntriesPerRecord = (kBlockSize - 32) / 16;

// True when `field` begins with `magic` and, when it is longer, the magic is
// NUL-terminated inside it.
bool MagicIs(std::span<const std::uint8_t> field, std::string_view magic);
// Writes `magic` into `field` and zero-fills the rest.
void SetMagic(std::span<std::uint8_t> field, std::string_view magic);

// Entry `i` of the log record in `block` (a whole block).
LogEntryViewT<const std::uint8_t> EntryOf(std::span<const std::uint8_t> block, std::uint32_t i);
LogEntryViewT<std::uint8_t> EntryOf(std::span<std::uint8_t> block, std::uint32_t i);

// The bitmap block that holds block `b`'s bit, and the bit's index after
// the checksum.
constexpr std::uint32_t BitmapBlockOf(std::uint32_t b) {
  return b < kBitsPerBitmapBlock ? kFirstBitmapBlock : b / kBitsPerBitmapBlock * kBitsPerBitmapBlock;
}
inline constexpr std::size_t kBitmapBitsAt = 4;

// The stored checksum of a bitmap block and its setter.
std::uint32_t StoredChecksum(std::span<const std::uint8_t> block);
void SetStoredChecksum(std::span<std::uint8_t> block, std::uint32_t value);

}  // namespace Codec::Reiser4

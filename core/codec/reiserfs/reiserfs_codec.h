// Byte layout of ReiserFS volumes of formats 3.5 and 3.6: the superblock at
// 64 KiB (and the early layout's at 8 KiB), the journal header that follows
// the journal, and the description and commit blocks that open and close
// each logged transaction. All numbers are little-endian. Which copy to
// trust and what to refuse stays with the caller (the ReiserFS processor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/codec/record_view.h"

namespace Codec::Reiserfs {

inline constexpr std::uint64_t kSuperblockOffset = 65536;
// The early layout kept its superblock at 8 KiB; it is only recognised.
inline constexpr std::uint64_t kOldSuperblockOffset = 8192;

inline constexpr std::size_t kSuperblockSize35 = 76;
inline constexpr std::size_t kSuperblockSize36 = 204;

inline constexpr std::string_view kMagic35 = "ReIsErFs";
inline constexpr std::string_view kMagic36 = "ReIsEr2Fs";
inline constexpr std::string_view kMagicRelocatedJournal = "ReIsEr3Fs";
inline constexpr std::string_view kDescriptionMagic = "ReIsErLB";

CODEC_RECORD(Superblock, kSuperblockSize36, Little)
  CODEC_FIELD(BlockCount, std::uint32_t, 0)
  CODEC_FIELD(FreeBlocks, std::uint32_t, 4)
  CODEC_FIELD(RootBlock, std::uint32_t, 8)
  CODEC_FIELD(JournalFirstBlock, std::uint32_t, 12)
  CODEC_FIELD(JournalDevice, std::uint32_t, 16)
  CODEC_FIELD(JournalSize, std::uint32_t, 20)
  CODEC_FIELD(JournalMaxTransaction, std::uint32_t, 24)
  CODEC_FIELD(BlockSize, std::uint16_t, 44)
  CODEC_FIELD(ObjectIdMaxSize, std::uint16_t, 46)
  CODEC_FIELD(ObjectIdCurrentSize, std::uint16_t, 48)
  CODEC_FIELD(UmountState, std::uint16_t, 50)
  CODEC_BYTES(Magic, 52, 10)
  CODEC_FIELD(TreeHeight, std::uint16_t, 68)
  CODEC_FIELD(BitmapCount, std::uint16_t, 70)
  CODEC_FIELD(Version, std::uint16_t, 72)
  CODEC_BYTES(Uuid, 84, 16)
  CODEC_BYTES(Label, 100, 16)
CODEC_END(Superblock)

// The fields of the early layout's superblock that its recognition checks.
CODEC_RECORD(OldSuperblock, kSuperblockSize35, Little)
  CODEC_FIELD(BlockCount, std::uint32_t, 0)
  CODEC_FIELD(FreeBlocks, std::uint32_t, 4)
  CODEC_FIELD(RootBlock, std::uint32_t, 8)
  CODEC_BYTES(EarlyMagic, 20, 10)
  CODEC_FIELD(BlockSize, std::uint16_t, 44)
  CODEC_BYTES(Magic, 52, 10)
CODEC_END(OldSuperblock)

// The journal header: the block right after the journal.
CODEC_RECORD(JournalHeader, 28, Little)
  CODEC_FIELD(LastFlushedId, std::uint32_t, 0)
  CODEC_FIELD(FirstUnflushedOffset, std::uint32_t, 4)
  CODEC_FIELD(MountId, std::uint32_t, 8)
  CODEC_FIELD(FirstBlock, std::uint32_t, 12)
  CODEC_FIELD(Device, std::uint32_t, 16)
  CODEC_FIELD(Size, std::uint32_t, 20)
  CODEC_FIELD(MaxTransaction, std::uint32_t, 24)
CODEC_END(JournalHeader)

// The fixed head of a description block; home block numbers follow from
// byte 12 and the magic stands 12 bytes before the block's end.
CODEC_RECORD(DescriptionHead, 12, Little)
  CODEC_FIELD(TransactionId, std::uint32_t, 0)
  CODEC_FIELD(Length, std::uint32_t, 4)
  CODEC_FIELD(MountId, std::uint32_t, 8)
CODEC_END(DescriptionHead)

// The fixed head of a commit block; the home block numbers that did not fit
// the description follow from byte 8.
CODEC_RECORD(CommitHead, 8, Little)
  CODEC_FIELD(TransactionId, std::uint32_t, 0)
  CODEC_FIELD(Length, std::uint32_t, 4)
CODEC_END(CommitHead)

inline constexpr std::size_t kDescriptionEntriesAt = 12;
inline constexpr std::size_t kCommitEntriesAt = 8;

// True when the 10 magic bytes begin with `magic` (what follows the magic
// in the field is not looked at, as Linux does not look at it).
bool MagicIs(std::span<const std::uint8_t, 10> field, std::string_view magic);

// Home block numbers a description (or commit) block holds per block:
// (block size - 24) / 4.
constexpr std::uint32_t EntriesPerHalf(std::uint32_t blockSize) { return (blockSize - 24) / 4; }

// True when `block` (of `blockSize` bytes) carries the description magic.
bool HasDescriptionMagic(std::span<const std::uint8_t> block);

// Home block number `i` of a transaction whose description is `description`
// and commit is `commit` (both whole blocks of the same size): the first
// EntriesPerHalf numbers sit in the description, the rest in the commit.
std::uint32_t HomeBlock(std::span<const std::uint8_t> description, std::span<const std::uint8_t> commit,
                        std::uint32_t i);
// Writes home block number `i` the same way (for building journals).
void SetHomeBlock(std::span<std::uint8_t> description, std::span<std::uint8_t> commit, std::uint32_t i,
                  std::uint32_t home);
// Puts the description magic into a block.
void SetDescriptionMagic(std::span<std::uint8_t> block);

}  // namespace Codec::Reiserfs

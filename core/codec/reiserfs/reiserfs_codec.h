// Byte layout of ReiserFS volumes of formats 3.5 and 3.6: the superblock at
// 64 KiB (and the early layout's at 8 KiB), the journal header that follows
// the journal, and the description and commit blocks that open and close
// each logged transaction. All numbers are little-endian. Which copy to
// trust and what to refuse stays with the caller (the ReiserFS processor).
#pragma once

#include <compare>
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
  CODEC_FIELD(HashCode, std::uint32_t, 64)
  CODEC_FIELD(TreeHeight, std::uint16_t, 68)
  CODEC_FIELD(BitmapCount, std::uint16_t, 70)
  CODEC_FIELD(Version, std::uint16_t, 72)
  CODEC_BYTES(Uuid, 84, 16)
  CODEC_BYTES(Label, 100, 16)
CODEC_END(Superblock)

// The journal's parameters, kept twice: in the superblock from byte 12 and
// in the journal header from byte 12.
inline constexpr std::size_t kJournalParamsAt = 12;
CODEC_RECORD(JournalParams, 32, Little)
  CODEC_FIELD(FirstBlock, std::uint32_t, 0)
  CODEC_FIELD(Device, std::uint32_t, 4)
  CODEC_FIELD(Size, std::uint32_t, 8)
  CODEC_FIELD(MaxTransaction, std::uint32_t, 12)
  CODEC_FIELD(Magic, std::uint32_t, 16)
CODEC_END(JournalParams)
static_assert(SuperblockView::kJournalFirstBlockOffset == kJournalParamsAt + JournalParamsView::kFirstBlockOffset);
static_assert(SuperblockView::kJournalSizeOffset == kJournalParamsAt + JournalParamsView::kSizeOffset);

// The object-id map follows the 3.6 superblock: ranges of ids in use, each
// a first id and the first id past it.
inline constexpr std::size_t kObjectIdMapAt = kSuperblockSize36;
CODEC_RECORD(ObjectIdRange, 8, Little)
  CODEC_FIELD(First, std::uint32_t, 0)
  CODEC_FIELD(End, std::uint32_t, 4)
CODEC_END(ObjectIdRange)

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
static_assert(JournalHeaderView::kFirstBlockOffset == kJournalParamsAt + JournalParamsView::kFirstBlockOffset);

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

// The tree: every node opens with a block head; a leaf then holds item heads
// (growing up) and item bodies (growing down from the block's end), an
// internal node its keys followed by one more child entry than keys.
CODEC_RECORD(BlockHead, 24, Little)
  CODEC_FIELD(Level, std::uint16_t, 0)
  CODEC_FIELD(ItemCount, std::uint16_t, 2)
  CODEC_FIELD(FreeSpace, std::uint16_t, 4)
CODEC_END(BlockHead)

inline constexpr std::size_t kBlockHeadSize = 24;
inline constexpr std::size_t kItemHeadSize = 24;
inline constexpr std::size_t kKeySize = 16;
inline constexpr std::size_t kChildSize = 8;
inline constexpr std::uint16_t kLeafLevel = 1;
inline constexpr std::uint16_t kMaxLevel = 5;

CODEC_RECORD(ItemHead, kItemHeadSize, Little)
  CODEC_FIELD(DirId, std::uint32_t, 0)
  CODEC_FIELD(ObjectId, std::uint32_t, 4)
  CODEC_FIELD(Offset, std::uint64_t, 8)
  CODEC_FIELD(EntryCount, std::uint16_t, 16)
  CODEC_FIELD(Length, std::uint16_t, 18)
  CODEC_FIELD(Location, std::uint16_t, 20)
  CODEC_FIELD(Version, std::uint16_t, 22)
CODEC_END(ItemHead)

// A child entry of an internal node: the child's block number first.
CODEC_RECORD(Child, kChildSize, Little)
  CODEC_FIELD(Block, std::uint32_t, 0)
  CODEC_FIELD(Size, std::uint16_t, 4)
CODEC_END(Child)

// An indirect item's body: the block numbers of the file's blocks, 0 for a
// hole.
inline constexpr std::size_t kIndirectPointerSize = 4;
CODEC_RECORD(IndirectPointer, kIndirectPointerSize, Little)
  CODEC_FIELD(Block, std::uint32_t, 0)
CODEC_END(IndirectPointer)

// The two stat-data layouts: 32 bytes for keys of format 3.5, 44 bytes for
// keys of format 3.6.
CODEC_RECORD(StatData1, 32, Little)
  CODEC_FIELD(Mode, std::uint16_t, 0)
  CODEC_FIELD(LinkCount, std::uint16_t, 2)
  CODEC_FIELD(Size, std::uint32_t, 8)
CODEC_END(StatData1)

CODEC_RECORD(StatData2, 44, Little)
  CODEC_FIELD(Mode, std::uint16_t, 0)
  CODEC_FIELD(LinkCount, std::uint32_t, 4)
  CODEC_FIELD(Size, std::uint64_t, 8)
  CODEC_FIELD(AccessTime, std::uint32_t, 24)
  CODEC_FIELD(ModifyTime, std::uint32_t, 28)
  CODEC_FIELD(ChangeTime, std::uint32_t, 32)
  CODEC_FIELD(Blocks, std::uint32_t, 36)
CODEC_END(StatData2)

// A folder entry's head inside a directory item; names are stored from the
// item's end downwards at their locations.
CODEC_RECORD(DirectoryEntry, 16, Little)
  CODEC_FIELD(Offset, std::uint32_t, 0)
  CODEC_FIELD(DirId, std::uint32_t, 4)
  CODEC_FIELD(ObjectId, std::uint32_t, 8)
  CODEC_FIELD(Location, std::uint16_t, 12)
  CODEC_FIELD(State, std::uint16_t, 14)
CODEC_END(DirectoryEntry)

// Item types in the order keys sort them.
enum class ItemType : std::uint8_t { kStatData = 0, kIndirect = 1, kDirect = 2, kDirectory = 3, kAny = 15 };

// A key as the tree orders it: directory id, object id, offset, type.
struct Key {
  std::uint32_t dirId = 0;
  std::uint32_t objectId = 0;
  std::uint64_t offset = 0;
  ItemType type = ItemType::kStatData;
  auto operator<=>(const Key&) const = default;
};

// Format 3.5 keys carry a 32-bit offset and a 32-bit uniqueness that names
// the type; format 3.6 keys a 60-bit offset under a 4-bit type.
Key DecodeKey(std::span<const std::uint8_t, kKeySize> bytes, bool format36);
// The format of a key stored without an item head (internal nodes): 3.6
// exactly when its top four bits name an indirect, direct or directory item.
bool KeyIsFormat36(std::span<const std::uint8_t, kKeySize> bytes);

}  // namespace Codec::Reiserfs

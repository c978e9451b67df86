// A new, empty ReiserFS 3.6 volume: its geometry from the partition and the
// blocks that make it (boot area, superblock, bitmap, empty journal and a
// root folder holding "." and "..").
#include <algorithm>
#include <cstring>

#include "core/codec/reiserfs/reiserfs_codec.h"
#include "core/common/guid.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "core/resizer/library/memory.h"
#include "core/resizer/reiserfs/fs_reis.h"

namespace resizer {

namespace {
namespace R = Codec::Reiserfs;

// Sizes are refused, not rounded: three sectors of 512 bytes make 1536 and end in
// FormatImpossible.
constexpr bool IsFormatBlockSize(std::uint32_t v) {
  return v == 512 || v == 1024 || v == 2048 || v == 4096 || v == 8192;
}

// Bits count from the lowest of each byte: block 10 is bit 2 of byte 1, mask 0x04. The index is
// not checked against the span.
void SetBit(std::span<std::uint8_t> bits, std::uint32_t i, bool value) {
  const auto mask = static_cast<std::uint8_t>(1u << (i % 8));
  bits[i / 8] = static_cast<std::uint8_t>(value ? bits[i / 8] | mask : bits[i / 8] & ~mask);
}
}  // namespace

// Works out the layout in the members and writes nothing to the disk; Format relies on it having
// run before.
void ReiserFSProcessor::CalculateFormatGeometry(const TargetParameters& target) {
  const std::uint32_t ss = sectorSize_;
  if (ss == 0) throw FormatImpossible(CORVANE_HERE);
  // Without a wanted size, a block is 4096 bytes, or 512 for a minimal volume, but at least one
  // sector: 8 sectors of 512 bytes, or 1 of 4096.
  std::uint32_t spb = target.wantedClusterSectors != 0 ? target.wantedClusterSectors
                                                       : std::max<std::uint32_t>(ss, target.minimalSize ? 512 : 4096) / ss;
  std::uint32_t capacity = 0;
  for (;;) {
    const std::uint32_t bs = spb * ss;
    if (spb == 0 || !IsFormatBlockSize(bs)) throw FormatImpossible(CORVANE_HERE);
    sectorsPerBlock_ = spb;
    const std::uint32_t sb = 65536 / bs;
    const std::uint32_t bpb = 8 * bs;
    blockCount_ = AlignBlockCount(partitionSectors_ / spb);
    const std::uint32_t bitmaps = (blockCount_ + bpb - 1) / bpb;
    capacity = blockCount_ >= bitmaps ? blockCount_ - bitmaps : 0;
    // The 515 leaves room for a journal of at least 512 blocks and the three blocks beside it. The
    // bitmap count must fit the superblock's 16-bit field.
    if (capacity >= sb + 515 && bitmaps <= 0xFFFF) {
      // The standard journal for the block size, also for the smallest
      // volume: reiserfsck refuses any other size under the standard magic.
      journalSize_ = std::min(std::min(capacity, bpb) - sb - 3, 8192u);
      // Ahead of the data lie the boot area, superblock, first bitmap block, journal and journal
      // header. With 4096-byte blocks and the full journal that is 16 + 3 + 8192 = 8211.
      firstDataBlock_ = sb + 3 + journalSize_;
      usedEnd_ = firstDataBlock_ + 1;
      break;
    }
    // Too small for a journal: smaller blocks, down to 512 bytes.
    if (spb < 2 || bs < 1024) throw FormatImpossible(CORVANE_HERE);
    spb /= 2;
  }
  format35_ = false;
  if (target.setLabel) std::memcpy(label_, target.label, sizeof label_);
  const std::uint32_t bpb = BitsPerBitmapBlock();
  const auto bitmaps = [bpb](std::uint32_t n) { return (n + bpb - 1) / bpb; };
  // capacity already leaves out the bitmap blocks, so the first one drops out of this sum and the
  // root leaf takes its place; the number stays the same.
  const std::uint32_t need = firstDataBlock_;
  if (target.minimalSize) {
    // Cutting blocks can also save bitmap blocks, which leaves a new surplus, hence the loop. With
    // 512-byte blocks and need 4096, 20000 blocks shrink to 4101 and then to 4098, where capacity
    // is exactly 4096. It cannot undershoot, as fewer blocks never need more bitmaps.
    while (capacity > need) {
      blockCount_ -= capacity - need;
      capacity = blockCount_ - bitmaps(blockCount_);
    }
  }
  freeBlocks_ = capacity - need;
  fsSectors_ = std::uint64_t{blockCount_} * sectorsPerBlock_;
  // Block bpb holds the second bitmap, so the root steps over it. This happens with 1024-byte
  // blocks: 64 + 3 + 8125 = 8192 = bpb, and the root goes to 8193.
  root_ = firstDataBlock_ == bpb ? firstDataBlock_ + 1 : firstDataBlock_;
  plan_ = Plan::kNothing;
}

// The root folder's leaf: its stat data and its two entries.
void ReiserFSProcessor::BuildRootLeaf(std::span<std::uint8_t> leaf) const {
  const std::uint32_t bs = BlockSize();
  std::fill(leaf.begin(), leaf.end(), std::uint8_t{0});
  const auto head = Codec::ViewOver<R::BlockHeadView>(leaf.data());
  head.SetLevel(R::kLeafLevel);
  head.SetItemCount(2);
  // 164 bytes are taken: 24 for the block head, 2 * 24 for the item heads, 44 for the stat data
  // and 48 for the entries.
  head.SetFreeSpace(static_cast<std::uint16_t>(bs - 164));
  const auto stat = Codec::ViewOver<R::ItemHeadView>(leaf.data() + R::kBlockHeadSize);
  stat.SetDirId(1);
  stat.SetObjectId(2);
  stat.SetOffset(0);
  stat.SetLength(44);
  stat.SetLocation(static_cast<std::uint16_t>(bs - 44));
  stat.SetVersion(1);
  const auto dir = Codec::ViewOver<R::ItemHeadView>(leaf.data() + R::kBlockHeadSize + R::kItemHeadSize);
  dir.SetDirId(1);
  dir.SetObjectId(2);
  // The top four bits hold the item type and the rest the offset, here 1. The stat data has 0 in
  // this field and so sorts first, as CheckLeaf demands.
  dir.SetOffset((std::uint64_t{3} << 60) | 1);
  dir.SetEntryCount(2);
  dir.SetLength(48);
  dir.SetLocation(static_cast<std::uint16_t>(bs - 92));
  dir.SetVersion(1);
  const std::uint32_t now = CurrentUnixTime();
  const auto sd = Codec::ViewOver<R::StatData2View>(leaf.data() + bs - 44);
  sd.SetMode(0x41ED);
  sd.SetLinkCount(3);
  sd.SetSize(48);
  sd.SetAccessTime(now);
  sd.SetModifyTime(now);
  sd.SetChangeTime(now);
  sd.SetBlocks(1);
  std::uint8_t* entries = leaf.data() + bs - 92;
  // The names lie behind the two 16-byte entry heads and fill from the end: "." at 40, ".." at 32.
  // The zero fill above pads each to 8 bytes.
  const struct {
    std::uint32_t offset, dirId, objectId;
    std::uint16_t location;
  } made[] = {{1, 1, 2, 40}, {2, 0, 1, 32}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto e = Codec::ViewOver<R::DirectoryEntryView>(entries + i * R::DirectoryEntryView::kSize);
    e.SetOffset(made[i].offset);
    e.SetDirId(made[i].dirId);
    e.SetObjectId(made[i].objectId);
    e.SetLocation(made[i].location);
    e.SetState(4);
  }
  std::memcpy(entries + 32, "..", 2);
  std::memcpy(entries + 40, ".", 1);
}

void ReiserFSProcessor::Format() {
  if (blockCount_ == 0 || firstDataBlock_ == 0) throw FormatImpossible(CORVANE_HERE);
  const std::uint32_t bs = BlockSize();
  const std::uint32_t spb = sectorsPerBlock_;
  const std::uint32_t bpb = BitsPerBitmapBlock();
  const std::uint32_t n = blockCount_;
  const std::uint32_t sb = SuperblockBlock();
  const std::uint32_t chunk = 65536 / bs;
  // The blocks that are not free are exactly those written below, each once. A volume of 100000
  // blocks of 4096 bytes has 91785 free, so 8215 blocks are expected.
  expectedSectors_ += std::uint64_t{n - freeBlocks_} * spb;
  progress_.Start(expectedSectors_, sectorSize_);
  AlignedBuffer buffer(std::size_t{chunk} * bs, sectorSize_);
  std::fill(buffer.Data(), buffer.Data() + buffer.Size(), std::uint8_t{0});
  Write(0, std::uint64_t{sb} * spb, buffer.Span());

  // The journal's parameters, kept in the superblock and its header.
  std::uint8_t params[R::JournalParamsView::kSize] = {};
  const auto journal = Codec::ViewOver<R::JournalParamsView>(params);
  journal.SetFirstBlock(sb + 2);
  journal.SetSize(journalSize_);
  // Drawn once and copied from params to both places, so that the superblock and the journal
  // header carry the same value.
  Common::GenerateRandomBytes(params + R::JournalParamsView::kMagicOffset, 4, false);

  std::span<std::uint8_t> block = buffer.Span().first(bs);
  const auto super = Codec::ViewOver<R::SuperblockView>(block.data());
  super.SetBlockCount(n);
  super.SetFreeBlocks(freeBlocks_);
  super.SetRootBlock(root_);
  std::memcpy(block.data() + R::kJournalParamsAt, params, sizeof params);
  super.SetBlockSize(static_cast<std::uint16_t>(bs));
  // The map holds pairs of 4-byte numbers, so the space is rounded down to whole pairs: (4096 -
  // 204) / 8 * 2 = 972.
  super.SetObjectIdMaxSize(static_cast<std::uint16_t>((bs - R::kSuperblockSize36) / 8 * 2));
  super.SetObjectIdCurrentSize(2);
  super.SetUmountState(1);
  std::memcpy(super.Magic().data(), R::kMagic36.data(), R::kMagic36.size());
  super.SetHashCode(3);
  super.SetTreeHeight(2);
  super.SetBitmapCount(static_cast<std::uint16_t>((n - 1) / bpb + 1));
  super.SetVersion(2);
  std::memcpy(super.Uuid().data(), volumeId_, super.Uuid().size());
  EncodeVolumeLabel(super.Label(), label_);
  // Ids 1 and 2 are taken by the root's parent and the root folder.
  const auto ids = Codec::ViewOver<R::ObjectIdRangeView>(block.data() + R::kObjectIdMapAt);
  // The end is exclusive, so this one pair covers ids 1 and 2.
  ids.SetFirst(1);
  ids.SetEnd(3);

  std::span<std::uint8_t> bitmap = buffer.Span().subspan(bs, bs);
  // Starting from all ones keeps everything up to the root marked, and also the bits past the end
  // of a volume smaller than one bitmap. If the root lies beyond bpb, the loop clears nothing.
  std::fill(bitmap.begin(), bitmap.end(), std::uint8_t{0xFF});
  for (std::uint32_t b = root_ + 1; b < std::min(n, bpb); ++b) SetBit(bitmap, b, false);
  const std::uint32_t header = firstDataBlock_ - 1;
  // Superblock, bitmap and the first journal blocks go out in one write that stops before the
  // header: blocks 16 to 31 for 4096-byte blocks.
  const std::uint32_t firstEnd = std::min(sb + chunk, header);
  Write(std::uint64_t{sb} * spb, std::uint64_t{firstEnd - sb} * spb, buffer.Span().first(std::size_t{firstEnd - sb} * bs));

  // The buffer still holds the superblock and bitmap. The journal must be zero so that
  // RecoverJournal finds no description in it.
  std::fill(buffer.Data(), buffer.Data() + buffer.Size(), std::uint8_t{0});
  for (std::uint32_t b = firstEnd; b < header;) {
    const std::uint32_t count = std::min(chunk, header - b);
    Write(std::uint64_t{b} * spb, std::uint64_t{count} * spb, buffer.Span().first(std::size_t{count} * bs));
    b += count;
  }

  // The journal header, then the root (and bitmap block 1 between them when
  // the data area starts on it).
  std::memcpy(buffer.Data() + R::kJournalParamsAt, params, sizeof params);
  std::uint32_t next = bpb;
  if (root_ < bpb) {
    BuildRootLeaf(buffer.Span().subspan(bs, bs));
    Write(std::uint64_t{header} * spb, 2ull * spb, buffer.Span().first(2 * std::size_t{bs}));
  } else {
    std::span<std::uint8_t> second = buffer.Span().subspan(bs, bs);
    // Bit 0 is this bitmap block itself, bit 1 the root right after it.
    SetBit(second, 0, true);
    SetBit(second, 1, true);
    if (n - bpb < bpb)
      for (std::uint32_t b = n - bpb; b < bpb; ++b) SetBit(second, b, true);
    BuildRootLeaf(buffer.Span().subspan(2 * std::size_t{bs}, bs));
    Write(std::uint64_t{header} * spb, 3ull * spb, buffer.Span().first(3 * std::size_t{bs}));
    next = 2 * bpb;
  }
  // The position is 64 bits wide so that adding bpb near the top of the 32-bit range cannot wrap
  // and loop forever.
  for (std::uint64_t at = next; at < n; at += bpb) {
    std::fill(block.begin(), block.end(), std::uint8_t{0});
    SetBit(block, 0, true);
    if (n - at < bpb)
      for (std::uint64_t b = n - at; b < bpb; ++b) SetBit(block, static_cast<std::uint32_t>(b), true);
    Write(at * spb, spb, block);
  }
  AdvanceProgress();
  CheckSectorsCopied();
}

}  // namespace resizer

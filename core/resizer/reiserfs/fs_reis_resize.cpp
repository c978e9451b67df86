// The packed resize of a ReiserFS volume: its movable blocks go, in their
// order, to the lowest free places of the destination, and every pointer of
// the tree is rewritten to match.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/codec/reiserfs/reiserfs_codec.h"
#include "core/resizer/library/copy_pipeline.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "core/resizer/library/memory.h"
#include "core/resizer/reiserfs/fs_reis.h"
#include "messages/core_resizer_reiserfs.h"

namespace resizer {

namespace {
namespace R = Codec::Reiserfs;
}  // namespace

std::uint32_t ReiserFSProcessor::CompactPosition(std::uint32_t ordinal) const {
  // Ordinals fill the data area upwards and skip every bitmap position
  // (the multiples of bpb).
  const std::uint64_t x = std::uint64_t{ordinal} + firstDataBlock_;
  return static_cast<std::uint32_t>(x + (x - 1) / (BitsPerBitmapBlock() - 1));
}

void ReiserFSProcessor::PlanStayRegion(const ReiserFSProcessor& destination) {
  region_ = StayRegion{};
  const std::uint32_t ss = sectorSize_;
  const std::uint32_t spb = sectorsPerBlock_;
  const std::uint64_t from = DeviceByteOffset() / ss;
  const std::uint64_t to = destination.DeviceByteOffset() / ss;
  // Blocks keep their sectors only when both block grids line up.
  if (destination.sectorsPerBlock_ != spb || destination.sectorSize_ != ss || (from > to ? from - to : to - from) % spb != 0)
    return;
  const std::uint64_t lo = std::max(from, to) + std::uint64_t{firstDataBlock_} * spb;
  const std::uint64_t hi = std::min(from + fsSectors_, to + std::uint64_t{destination.blockCount_} * spb);
  if (lo >= hi) return;
  // A damaged tree is refused here already, before the first write.
  PerformFullCheck();
  StayRegion r;
  r.sourceStart = static_cast<std::uint32_t>((lo - from) / spb);
  r.sourceEnd = static_cast<std::uint32_t>((hi - from) / spb);
  r.destinationStart = static_cast<std::uint32_t>((lo - to) / spb);
  r.destinationEnd = static_cast<std::uint32_t>((hi - to) / spb);
  const std::uint32_t bpb = BitsPerBitmapBlock();
  r.rankStart = Rank(r.sourceStart);
  const std::uint32_t inside = Rank(r.sourceEnd) - r.rankStart;
  std::uint32_t plain = inside - pointerNodes_.CountUsed(r.rankStart, r.rankStart + inside);
  r.freeSlots = (r.sourceEnd - r.sourceStart) - inside;
  const std::uint64_t firstBitmap =
      std::min<std::uint64_t>(r.destinationEnd, (std::uint64_t{r.destinationStart} + bpb - 1) / bpb * bpb);
  r.firstBitmap = static_cast<std::uint32_t>(firstBitmap - r.destinationStart + r.sourceStart);
  for (std::uint64_t p = r.firstBitmap; p < r.sourceEnd; p += bpb) {
    const auto b = static_cast<std::uint32_t>(p);
    if (bitmap_.IsSet(b)) {
      ++r.displaced;
      if (!pointerNodes_.IsSet(Rank(b))) --plain;
    } else {
      --r.freeSlots;
    }
  }
  // Nothing would keep its place: the plain packing is as good.
  if (plain == 0) return;
  r.compactStart = r.destinationStart - r.destinationStart / bpb - firstDataBlock_;
  r.compactEnd = r.destinationEnd - r.destinationEnd / bpb - firstDataBlock_;
  r.on = true;
  region_ = r;
}

std::uint32_t ReiserFSProcessor::FindRegionSlot(std::uint32_t e) const {
  std::uint32_t slot = index_->FindNthFree(region_.sourceStart, e);
  // Free blocks on the destination's bitmap positions are no slots.
  for (std::uint64_t p = region_.firstBitmap; p <= slot; p += BitsPerBitmapBlock())
    if (!bitmap_.IsSet(static_cast<std::uint32_t>(p))) slot = index_->FindNthFree(slot + 1, 0);
  return slot;
}

std::uint32_t ReiserFSProcessor::MapOrdinal(std::uint32_t c) const {
  if (region_.on && c >= region_.compactStart) {
    const std::uint32_t e = c - region_.compactStart;
    if (e < region_.freeSlots) return FindRegionSlot(e) - region_.sourceStart + region_.destinationStart;
    c = region_.compactEnd + (e - region_.freeSlots);
  }
  return CompactPosition(c);
}

bool ReiserFSProcessor::BlockIsCopied(std::uint32_t block) const {
  if (!region_.on || block < region_.sourceStart || block >= region_.sourceEnd) return true;
  return (block - region_.sourceStart + region_.destinationStart) % BitsPerBitmapBlock() == 0;
}

std::uint32_t ReiserFSProcessor::RemapBlock(std::uint32_t block) const {
  if (block >= blockCount_) ThrowInternalError(CORVANE_HERE, Msg::ReisIntRemapInvalid);
  if (!bitmap_.IsSet(block)) ThrowInternalError(CORVANE_HERE, Msg::ReisIntRemapFree);
  if (!region_.on || block < region_.sourceStart) return MapOrdinal(Rank(block));
  const std::uint32_t bpb = BitsPerBitmapBlock();
  if (block < region_.sourceEnd) {
    const std::uint32_t g = block - region_.sourceStart + region_.destinationStart;
    if (g % bpb != 0) return g;
    // Displaced from a destination bitmap position: in their order, right
    // after the blocks below the region.
    std::uint32_t before = 0;
    for (std::uint64_t p = region_.firstBitmap; p < block; p += bpb)
      if (bitmap_.IsSet(static_cast<std::uint32_t>(p))) ++before;
    return MapOrdinal(region_.rankStart + before);
  }
  return MapOrdinal(region_.rankStart + region_.displaced + index_->CountUsed(region_.sourceEnd, block));
}

void ReiserFSProcessor::RemapNode(std::span<std::uint8_t> node) const {
  const std::uint32_t bs = BlockSize();
  const auto head = Codec::ViewOver<R::ConstBlockHeadView>(node.data());
  const std::uint32_t count = head.ItemCount();
  if (head.Level() == R::kLeafLevel) {
    if (count > (bs - R::kBlockHeadSize) / R::kItemHeadSize) throw CorruptNode(CORVANE_HERE);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t* at = node.data() + R::kBlockHeadSize + std::size_t{i} * R::kItemHeadSize;
      const auto ih = Codec::ViewOver<R::ConstItemHeadView>(at);
      const R::Key key = R::DecodeKey(std::span<const std::uint8_t, R::kKeySize>(at, R::kKeySize), ih.Version() == 1);
      if (key.type != R::ItemType::kIndirect) continue;
      if (std::uint32_t{ih.Location()} + ih.Length() > bs) throw CorruptNode(CORVANE_HERE);
      for (std::size_t k = 0; k < ih.Length() / R::kIndirectPointerSize; ++k) {
        const auto pointer =
            Codec::ViewOver<R::IndirectPointerView>(node.data() + ih.Location() + k * R::kIndirectPointerSize);
        if (const std::uint32_t b = pointer.Block(); b != 0) pointer.SetBlock(RemapBlock(b));
      }
    }
    return;
  }
  if (head.Level() > R::kMaxLevel || count > (bs - R::kBlockHeadSize - R::kChildSize) / (R::kKeySize + R::kChildSize))
    throw CorruptNode(CORVANE_HERE);
  const std::size_t children = R::kBlockHeadSize + std::size_t{count} * R::kKeySize;
  for (std::uint32_t c = 0; c <= count; ++c) {
    const auto child = Codec::ViewOver<R::ChildView>(node.data() + children + std::size_t{c} * R::kChildSize);
    child.SetBlock(RemapBlock(child.Block()));
  }
}

void ReiserFSProcessor::ReadAndUpdateBlocks(std::span<std::uint32_t> blocks, std::span<std::uint8_t> buffer) {
  const std::uint32_t bs = BlockSize();
  ReadBlockListRemapped(blocks, buffer);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (pointerNodes_.IsSet(Rank(blocks[i]))) {
      try {
        RemapNode(buffer.subspan(i * bs, bs));
      } catch (const CorruptNode&) {
        // The node passed the full check: it changed since.
        ThrowInternalError(CORVANE_HERE, Msg::ReisIntNodeChanged);
      }
    }
    blocks[i] = RemapBlock(blocks[i]);
  }
}

void ReiserFSProcessor::UpdateSuperblock(std::span<std::uint8_t> block, const ReiserFSProcessor& destination) const {
  auto sb = Codec::ViewOver<R::SuperblockView>(block.data());
  const std::uint32_t n = destination.blockCount_;
  sb.SetBlockCount(n);
  sb.SetBitmapCount(static_cast<std::uint16_t>((n - 1) / BitsPerBitmapBlock() + 1));
  sb.SetFreeBlocks(destination.freeBlocks_);
  sb.SetRootBlock(destination.root_);
  if (!format35_) {
    std::memcpy(sb.Uuid().data(), destination.volumeId_, sb.Uuid().size());
    EncodeVolumeLabel(sb.Label(), destination.label_);
  }
}

void ReiserFSProcessor::PackTo(ReiserFSProcessor& destination) {
  // A damaged tree is refused before the first write.
  PerformFullCheck();
  const std::uint32_t bs = BlockSize();
  const std::uint32_t spb = sectorsPerBlock_;
  const std::uint32_t dspb = destination.sectorsPerBlock_;
  if (destination.BlockSize() != bs || destination.firstDataBlock_ != firstDataBlock_)
    ThrowInternalError(CORVANE_HERE, Msg::ReisIntGrowGeometry);
  const std::uint32_t u = index_->CountUsed(0, blockCount_);
  const std::uint64_t from = DeviceByteOffset();
  const std::uint64_t to = destination.DeviceByteOffset();
  const bool overlap = SameDisk(disk_, destination.Disk()) && from < to + destination.FsSectors() * destination.SectorSize() &&
                       to < from + fsSectors_ * sectorSize_;
  // Where every block goes, and whether the destination holds them all, is
  // settled before the first write: the mapping reads only the replayed
  // bitmap, never a block the journal's write home changes.
  destination.root_ = RemapBlock(root_);
  // One past the last ordinal placed; blocks that stay may lie above it.
  const std::uint32_t ordinals = region_.on ? region_.rankStart + region_.displaced + index_->CountUsed(region_.sourceEnd, blockCount_) : u;
  packedEnd_ = ordinals == 0 ? firstDataBlock_ : MapOrdinal(ordinals - 1) + 1;
  destination.usedEnd_ = packedEnd_;
  std::uint32_t used = destination.blockCount_ - destination.freeBlocks_;
  if (region_.on) {
    // Blocks that stay are not written, but nodes among them are rewritten
    // where they are.
    for (std::uint32_t r = region_.rankStart; r < u; ++r) {
      const std::uint32_t b = index_->FindNthUsed(0, r, blockCount_);
      if (b >= region_.sourceEnd) break;
      if (BlockIsCopied(b)) continue;
      if (!pointerNodes_.IsSet(r)) --used;
      destination.usedEnd_ = std::max(destination.usedEnd_, b - region_.sourceStart + region_.destinationStart + 1);
    }
  }
  if (destination.usedEnd_ > destination.blockCount_) ThrowInternalError(CORVANE_HERE, Msg::ReisIntGrowGeometry);
  // Over itself without a stay region: the first rank that moves down by a
  // whole block or more; every later one moves down too (packing only ever
  // closes gaps).
  std::vector<std::uint32_t> blocks;
  std::uint32_t a = u;
  if (overlap && !region_.on) {
    const auto sourceSector = [&](std::uint32_t b) { return from / sectorSize_ + std::uint64_t{b} * spb; };
    const auto destinationSector = [&](std::uint32_t b) { return to / sectorSize_ + std::uint64_t{b} * spb; };
    blocks.reserve(u);
    for (std::uint32_t next = 0, r = 0; r < u; ++r) {
      blocks.push_back(bitmap_.FindNthUsed(next, 0, blockCount_));
      next = blocks.back() + 1;
    }
    for (std::uint32_t r = 0; r < u; ++r) {
      const std::uint64_t d = destinationSector(destination.CompactPosition(r));
      const std::uint64_t s = sourceSector(blocks[r]);
      if (a == u && d + spb <= s) a = r;
      if (a != u && d >= s) ThrowInternalError(CORVANE_HERE, Msg::ReisIntRemapOrder);
    }
  }
  if (overlap) {
    // Cut off halfway, the volume would be neither the old nor the new one.
    DisableCancel();
    destination.DisableCancel();
    // What the journal holds goes home first: the blocks are then read from
    // one place, and the old journal may be overwritten.
    expectedSectors_ = sectorsWritten_;
    WriteJournalHome(*this);
    CheckSectorsCopied();
  }
  destination.expectedSectors_ += std::uint64_t{used} * dspb;
  destination.progress_.Start(destination.expectedSectors_, destination.sectorSize_);

  // Q blocks and their numbers; the last slot keeps the superblock on one
  // disk, where it must be read before its sectors may be overwritten.
  const std::uint32_t q = std::max<std::uint32_t>(64, 16777216 / (bs + 4));
  const std::uint32_t alignment = std::max(sectorSize_, destination.SectorSize());
  AlignedBuffer buffer(std::size_t{q} * bs, alignment);
  std::vector<std::uint32_t> list(q);
  const std::uint32_t superBlock = SuperblockBlock();
  AlignedBuffer boot(std::size_t{superBlock + 1} * bs, alignment);
  Read(0, std::uint64_t{superBlock} * spb, boot.Span().first(std::size_t{superBlock} * bs));
  const std::span<std::uint8_t> super = boot.Span().subspan(std::size_t{superBlock} * bs, bs);
  ReadBlocksRemapped(superBlock, 1, super);

  if (!overlap) {
    CopyPipeline pipeline(list.data(), q, buffer.Data(), destination, disk_, 1);
    std::uint32_t next = 0;
    std::uint32_t taken = 0;
    while (taken < u) {
      pipeline.WaitForRegion();
      CopyPipeline::Region& region = pipeline.Current();
      std::uint32_t n = 0;
      while (n < region.capacity && taken < u) {
        const std::uint32_t b = bitmap_.FindNthUsed(next, 0, blockCount_);
        region.list[n++] = b;
        next = b + 1;
        ++taken;
      }
      ReadAndUpdateBlocks({region.list, n}, {region.data, std::size_t{n} * bs});
      pipeline.Submit(n);
    }
    pipeline.Flush();
  } else if (region_.on) {
    // Only free blocks of the region and places outside it that hold no
    // unread block are written: any order will do.
    const std::uint32_t slots = q - 1;
    std::uint32_t n = 0;
    for (std::uint32_t next = 0, r = 0; r < u; ++r) {
      const std::uint32_t b = bitmap_.FindNthUsed(next, 0, blockCount_);
      next = b + 1;
      if (!BlockIsCopied(b)) continue;
      list[n++] = b;
      if (n == slots || r + 1 == u) {
        ReadAndUpdateBlocks({list.data(), n}, buffer.Span().first(std::size_t{n} * bs));
        destination.WriteBlockList({list.data(), n}, buffer.Span().first(std::size_t{n} * bs));
        n = 0;
      }
    }
    if (n != 0) {
      ReadAndUpdateBlocks({list.data(), n}, buffer.Span().first(std::size_t{n} * bs));
      destination.WriteBlockList({list.data(), n}, buffer.Span().first(std::size_t{n} * bs));
    }
    UpdateStayingNodes(destination, buffer.Span(), {list.data(), slots});
  } else {
    // Ranks below a, highest first, a batch filled from the end of the
    // list. The lowest block of a batch may still lie over the source of the
    // next rank down: it is kept (read and rewritten) in the last slot and
    // written with the next batch.
    const std::uint32_t slots = q - 1;
    bool carry = false;
    std::uint32_t high = a;
    while (high > 0) {
      const std::uint32_t room = carry ? slots - 1 : slots;
      const std::uint32_t n = std::min(high, room);
      const std::uint32_t low = room - n;
      std::copy(blocks.begin() + (high - n), blocks.begin() + high, list.begin() + low);
      ReadAndUpdateBlocks({list.data() + low, n}, buffer.Span().subspan(std::size_t{low} * bs, std::size_t{n} * bs));
      high -= n;
      const std::uint32_t first = high == 0 ? low : low + 1;
      destination.WriteBlockList({list.data() + first, slots - first},
                                 buffer.Span().subspan(std::size_t{first} * bs, std::size_t{slots - first} * bs));
      if (high != 0 && first != low) {
        list[slots - 1] = list[low];
        std::memmove(buffer.Data() + std::size_t{slots - 1} * bs, buffer.Data() + std::size_t{low} * bs, bs);
        carry = true;
      }
    }
    // Ranks from a on, lowest first.
    for (std::uint32_t r = a; r < u;) {
      const std::uint32_t n = std::min(u - r, slots);
      std::copy(blocks.begin() + r, blocks.begin() + r + n, list.begin());
      ReadAndUpdateBlocks({list.data(), n}, buffer.Span().first(std::size_t{n} * bs));
      destination.WriteBlockList({list.data(), n}, buffer.Span().first(std::size_t{n} * bs));
      r += n;
    }
  }
  UpdateSuperblock(super, destination);
  // The boot area and the superblock right after it.
  destination.Write(0, std::uint64_t{superBlock + 1} * dspb, boot.Span());
  FinishPacked(destination, buffer.Span());
}

void ReiserFSProcessor::UpdateStayingNodes(ReiserFSProcessor& destination, std::span<std::uint8_t> buffer,
                                           std::span<std::uint32_t> list) {
  const std::uint32_t bs = BlockSize();
  const std::uint32_t u = pointerNodes_.BitCount();
  std::uint32_t n = 0;
  const auto flush = [&] {
    ReadAndUpdateBlocks(list.first(n), buffer.first(std::size_t{n} * bs));
    destination.WriteBlockList(list.first(n), buffer.first(std::size_t{n} * bs));
    n = 0;
  };
  for (std::uint32_t r = region_.rankStart; r < u; ++r) {
    r = pointerNodes_.FindNthUsed(r, 0, u);
    if (r == kNone32) break;
    const std::uint32_t b = index_->FindNthUsed(0, r, blockCount_);
    if (b >= region_.sourceEnd) break;
    if (BlockIsCopied(b)) continue;
    list[n++] = b;
    if (n == list.size()) flush();
  }
  if (n != 0) flush();
}

void ReiserFSProcessor::FinishPacked(ReiserFSProcessor& destination, std::span<std::uint8_t> buffer) {
  const std::uint32_t bs = BlockSize();
  const std::uint32_t bpb = BitsPerBitmapBlock();
  const std::uint32_t dspb = destination.sectorsPerBlock_;
  const std::uint32_t n = destination.blockCount_;
  const std::uint32_t usedEnd = packedEnd_;
  const std::span<std::uint8_t> block = buffer.first(bs);
  // Every block below the packed end is used, bitmap positions included;
  // above it the bitmap blocks, the blocks that stay in the region and the
  // positions past the end.
  for (std::uint64_t w = 0; w < n; w += bpb) {
    std::fill(block.begin(), block.end(), std::uint8_t{0xFF});
    const std::uint64_t clearFrom = std::max<std::uint64_t>(w + 1, usedEnd);
    const std::uint64_t clearTo = std::min<std::uint64_t>(n, w + bpb);
    for (std::uint64_t p = clearFrom; p < clearTo; ++p) {
      if (region_.on && p >= region_.destinationStart && p < region_.destinationEnd &&
          bitmap_.IsSet(static_cast<std::uint32_t>(p - region_.destinationStart + region_.sourceStart)))
        continue;
      const auto bit = static_cast<std::uint32_t>(p - w);
      block[bit / 8] = static_cast<std::uint8_t>(block[bit / 8] & ~(1u << (bit % 8)));
    }
    const std::uint64_t at = w == 0 ? SuperblockBlock() + 1 : w;
    destination.Write(at * dspb, dspb, block);
  }
  // The journal and its header, empty: nothing to replay on the copy.
  const std::uint64_t journalFirst = SuperblockBlock() + 2;
  const std::uint64_t journalEnd = firstDataBlock_;
  const std::uint64_t chunk = buffer.size() / bs;
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  for (std::uint64_t b = journalFirst; b < journalEnd;) {
    const std::uint64_t count = std::min(chunk, journalEnd - b);
    destination.Write(b * dspb, count * dspb, buffer.first(count * bs));
    b += count;
  }
  destination.AdvanceProgress();
  destination.CheckSectorsCopied();
}

}  // namespace resizer

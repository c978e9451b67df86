// Cutting the front off an ext volume whose start moves up over itself while
// its end stays (or moves down: the blocks past the new end move too). The blocks past the cut keep their place on the disk and take
// numbers lowered by the cut, so only what cannot stay is written: the blocks
// of the groups cut off and those where the new layout puts its superblock
// copies and group metadata move to free blocks; every map, extent tree and
// attribute block that holds block numbers is rewritten (in place where it
// stays), and so are the inodes that reach blocks, the bitmaps, the
// descriptors and the superblock copies.
//
// Inodes keep their numbers: group g's inodes stay in the new group g, whose
// table lies where the old one lay when that is past the cut (flex_bg), else
// in free blocks (flex_bg) or in the group's own blocks: the places of the
// old group that began there, or those after its superblock copy. The
// inodes of the last groups, which go when the volume has fewer groups, take
// free numbers as in a shrink.
// Everything is read and decided before the first write; a cut the plan
// cannot make raises ResizeImpossible untouched, and the caller then takes
// the way of a shrink followed by a copy.
//
// A plan that spares the old volume puts everything it writes but the
// superblock and descriptor copies (moved blocks, new tree blocks, inode
// tables, bitmaps) on blocks the old volume does not use, and
// OrderFrontCutWrites puts the writes over blocks it uses last: stopped
// before those, the old volume is whole where it lies. Of those, the
// copies the new volume is read through come first, the primary
// superblock next, the backup copies after it: once the primary superblock
// is written, the new volume is whole. With meta block groups the first
// descriptor block of each meta group must be in place before the primary
// superblock: where one lies over a block of a file of the old volume,
// PlanFreeingCopyPlaces moves that block first, inside the old volume, and
// the cut is planned again from the volume as that leaves it. Where one
// lies over the old volume's own group metadata, nothing can move it, and
// a stop between that write and the primary superblock leaves neither
// volume whole.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "core/resizer/ext/ext_journal_layout.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/ext/ext_shrink_plan.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext = Codec::Ext;
using namespace ext_layout;

namespace ext_front_cut {
inline constexpr std::uint32_t kCutResizeInode = 7;
inline constexpr std::size_t kCutDindSlot = 13;

[[noreturn]] void CannotCut(const Common::ErrorLocation& where) {
  throw ResizeImpossible(where, Common::Error(where, Msg::Id::ExtShrinkUnsupported, Msg::ExtShrinkUnsupported));
}

using ext_shrink::FreeRun;

// Marks `count` blocks from `first` (new numbers) as taken by the new layout.
void TakePlaces(Bitmap& taken, Bitmap& avoid, std::uint64_t first, std::uint64_t count) {
  taken.SetRange(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(first + count), true);
  avoid.SetRange(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(first + count), true);
}

// Whether `count` blocks at old number `old` may keep their place: inside
// [low, high) in new numbers and nothing there to avoid.
bool KeepablePlace(const Bitmap& avoid, std::uint64_t shift, std::uint64_t low, std::uint64_t high, std::uint64_t old,
                   std::uint32_t count) {
  return old >= shift + low && old + count <= shift + high &&
         avoid.CountUsed(static_cast<std::uint32_t>(old - shift), static_cast<std::uint32_t>(old - shift + count)) == 0;
}

// The run of `length` blocks (new numbers) that holds the fewest blocks that
// stay and nothing else `taken` (new metadata, blocks placed already), or the
// bit count of `taken` when there is none. Blocks that stay lie at their new
// number plus `shift` in `staying`.
std::uint32_t VacatableRun(const Bitmap& taken, const Bitmap& staying, std::uint64_t shift, std::uint32_t length) {
  const std::uint32_t end = taken.BitCount();
  std::uint32_t best = end, fewest = ~0u, start = 0, count = 0;
  const auto stays = [&](std::uint32_t b) { return staying.IsSet(static_cast<std::uint32_t>(b + shift)); };
  for (std::uint32_t b = 0; b < end; ++b) {
    const bool stay = taken.IsSet(b) && stays(b);
    if (taken.IsSet(b) && !stay) {
      start = b + 1;
      count = 0;
      continue;
    }
    if (stay) ++count;
    if (b + 1 - start > length) {
      if (taken.IsSet(start) && stays(start)) --count;
      ++start;
    }
    if (b + 1 - start == length && count < fewest) {
      best = start;
      fewest = count;
      if (count == 0) break;
    }
  }
  return best;
}
}  // namespace ext_front_cut
using namespace ext_front_cut;

bool Ext2fsProcessor::IsFrontCutOf(const Ext2fsProcessor& source) const {
  if (!disk_ || !SameDisk(disk_, source.Disk()) || !source.controlRead_ || blockSize_ == 0) return false;
  const std::uint64_t from = source.DeviceByteOffset(), to = DeviceByteOffset();
  if (to <= from || (to - from) % blockSize_ != 0) return false;
  const std::uint64_t shift = (to - from) / blockSize_;
  if (shift >= source.blockCount_ || blockCount_ > source.blockCount_ - shift) return false;
  // A journal to replay is no obstacle: the plan reads the replayed volume,
  // and the replay goes home before the first move. Neither are blocks
  // marked used that nothing reaches (what a stopped run claimed): the new
  // volume leaves them free. With multi-mount protection such a block may
  // be its own.
  if (source.badBlocks_ != 0) return false;
  if (super_.featureIncompat & ext::Incompat::kMmp) return false;
  // A resize inode must have its lists to be rebuilt in the new places.
  if ((super_.featureCompat & ext::Compat::kResizeInode) && (reservedGdt_ == 0 || source.resizeDind_ == 0))
    return false;
  return true;
}

void Ext2fsProcessor::PlaceGroupMetadata(Ext2fsProcessor& source, const ShrinkPlan& plan, bool spareOld, Bitmap& taken,
                                         Bitmap& avoid, CutPlaces& places) {
  const std::uint64_t shift = plan.shift;
  const std::uint32_t oldGroups = source.groupCount_;
  // Without flex_bg, the first old group that begins in new group g is
  // g + firstWhole.
  const auto firstWhole = static_cast<std::uint32_t>((shift + blocksPerGroup_ - 1) / blocksPerGroup_);
  const auto end = static_cast<std::uint32_t>(plan.newCount);
  const bool flex = (super_.featureIncompat & ext::Incompat::kFlexBg) != 0;
  // Group g's bitmaps and table (new numbers). An old place past the cut that
  // the new copies leave alone is kept (without flex_bg: inside the group)
  // unless the old volume is spared.
  std::vector<std::uint64_t>& blockBitmap = places.blockBitmap;
  std::vector<std::uint64_t>& inodeBitmap = places.inodeBitmap;
  std::vector<std::uint64_t>& inodeTable = places.inodeTable;
  std::vector<bool>& placed = places.placed;
  blockBitmap.assign(plan.newGroups, 0);
  inodeBitmap.assign(plan.newGroups, 0);
  inodeTable.assign(plan.newGroups, 0);
  placed.assign(plan.newGroups, false);
  std::uint64_t low = 0, high = end;  // where kept places may lie (new numbers)
  const auto keepable = [&](std::uint64_t old, std::uint32_t count) {
    return KeepablePlace(avoid, shift, low, high, old, count);
  };
  const auto take = [&](std::uint64_t first, std::uint64_t count) { TakePlaces(taken, avoid, first, count); };
  for (std::uint32_t g = 0; g < plan.newGroups; ++g) {
    // Without flex_bg a group's metadata lies in the group itself.
    const std::uint32_t from = flex ? g : g + firstWhole;
    if (!flex) {
      low = GroupFirstBlock(g);
      high = low + GroupBlocks(g, end);
    }
    const bool old = from < oldGroups;
    const std::uint64_t bb = old ? source.GroupBlockBitmap(from) : 0, ib = old ? source.GroupInodeBitmap(from) : 0,
                        it = old ? source.GroupInodeTable(from) : 0;
    if (old && keepable(bb, 1) && keepable(ib, 1) && keepable(it, itableBlocks_)) {
      blockBitmap[g] = bb - shift;
      inodeBitmap[g] = ib - shift;
      inodeTable[g] = it - shift;
    } else if (!flex) {
      // The standard places after the group's copies, or a run of the group
      // the old volume leaves free.
      std::uint64_t first = GroupFirstBlock(g) + GroupSuperblockOverhead(g);
      const std::uint64_t groupEnd = GroupFirstBlock(g) + GroupBlocks(g, end);
      if (first + 2 + itableBlocks_ > groupEnd) CannotCut(CORVANE_HERE);
      if (spareOld) {
        const std::uint32_t run = FreeRun(avoid, static_cast<std::uint32_t>(first), itableBlocks_ + 2);
        if (std::uint64_t{run} + 2 + itableBlocks_ > groupEnd) CannotCut(CORVANE_HERE);
        first = run;
      }
      blockBitmap[g] = first;
      inodeBitmap[g] = first + 1;
      inodeTable[g] = first + 2;
    } else {
      continue;  // placed in free blocks below
    }
    placed[g] = true;
    take(blockBitmap[g], 1);
    take(inodeBitmap[g], 1);
    take(inodeTable[g], itableBlocks_);
  }
}

void Ext2fsProcessor::MarkRewrittenInPlace(Ext2fsProcessor& source, const std::vector<LiveInode>& inodes,
                                           std::uint32_t newGroups, Bitmap& rewritten) {
  bool renumbers = false;
  for (const LiveInode& live : inodes) renumbers = renumbers || live.number > newGroups * inodesPerGroup_;
  const auto read = [&source](std::uint64_t block, std::uint8_t* out) { source.ReadBlocks(block, 1, out); };
  const auto mark = [&](std::uint64_t first, std::uint64_t count) {
    const std::uint64_t end = std::min<std::uint64_t>(first + count, rewritten.BitCount());
    if (first < end) rewritten.SetRange(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end), true);
  };
  for (const LiveInode& live : inodes) {
    const std::uint8_t* inode = live.bytes.data();
    if (HasMetadataChecksums())
      if (const std::uint64_t acl = source.InodeAttributeBlock(inode); acl != 0) mark(acl, 1);
    const std::uint32_t flags = ext::InodeAt(inode).Flags();
    if ((flags & ext::Inode::kFlagInlineData) || !source.InodeMapsBlocks(live.number, inode)) continue;
    const bool extents = (flags & ext::Inode::kFlagExtents) != 0;
    const bool directory = (ext::InodeAt(inode).Mode() & ext::Inode::kTypeMask) == ext::Inode::kDir;
    if (extents && !(directory && renumbers)) continue;
    source.ForEachInodeBlock(
        inode, read,
        [&](std::uint64_t, std::uint64_t physical, std::uint64_t count) {
          if (directory && renumbers) mark(physical, count);
        },
        [&](std::uint64_t block) {
          if (!extents) mark(block, 1);
        });
  }
}

void Ext2fsProcessor::PlaceFlexGroupMetadata(const ShrinkPlan& plan, bool spareOld, Bitmap& taken, Bitmap& avoid,
                                             Bitmap& staying, CutPlaces& places) const {
  const std::uint64_t shift = plan.shift;
  const auto end = static_cast<std::uint32_t>(plan.newCount);
  // With flex_bg the groups whose metadata lay in the part cut off (or under
  // new copies) get free blocks: the tables a free run each. When no free run
  // is left, the run with the fewest blocks that stay is vacated: its blocks
  // move to free blocks like those of the part cut off (not when the old
  // volume is spared: the tables would be written over its blocks).
  std::uint32_t cursor = 0;
  for (std::uint32_t g = 0; g < plan.newGroups; ++g) {
    if (places.placed[g]) continue;
    std::uint32_t run = FreeRun(avoid, cursor, itableBlocks_ + 2);
    if (run >= end) {
      if (spareOld) CannotCut(CORVANE_HERE);
      run = VacatableRun(taken, staying, shift, itableBlocks_ + 2);
      if (run >= end) CannotCut(CORVANE_HERE);
      for (std::uint32_t b = run; b < run + itableBlocks_ + 2; ++b)
        staying.Set(static_cast<std::uint32_t>(b + shift), false);
    }
    places.blockBitmap[g] = run;
    places.inodeBitmap[g] = run + 1;
    places.inodeTable[g] = run + 2;
    TakePlaces(taken, avoid, run, itableBlocks_ + 2);
    cursor = run + itableBlocks_ + 2;
  }
}

void Ext2fsProcessor::PlanCutResizeInode(Ext2fsProcessor& source, ShrinkPlan& plan, std::uint64_t dind) {
  const std::uint32_t apb = blockSize_ / 4;
  std::uint32_t backups = 0;
  for (std::uint32_t g = 1; g < plan.newGroups; ++g)
    if (GroupHasSuperblock(g)) ++backups;
  if (backups > apb) CannotCut(CORVANE_HERE);
  std::vector<std::uint8_t> dindBytes(blockSize_, 0);
  for (std::uint32_t j = 0; j < reservedGdt_; ++j) {
    const std::uint64_t primary = firstDataBlock_ + 1 + descBlocks_ + j;
    ext::SetBlockPointerAt(dindBytes.data(), (descBlocks_ + j) % apb, static_cast<std::uint32_t>(primary));
    std::vector<std::uint8_t> list(blockSize_, 0);
    std::uint32_t slot = 0;
    for (std::uint32_t g = 1; g < plan.newGroups; ++g)
      if (GroupHasSuperblock(g))
        ext::SetBlockPointerAt(list.data(), slot++,
                               static_cast<std::uint32_t>(primary + std::uint64_t{g} * blocksPerGroup_));
    plan.blocks.push_back(PlannedWrite{primary, 1, std::move(list)});
  }
  plan.blocks.push_back(PlannedWrite{dind, 1, std::move(dindBytes)});
  std::vector<std::uint8_t> inode;
  source.ReadInode(kCutResizeInode, inode);
  ext::SetBlockPointerAt(inode.data() + ext::Inode::kBlock, kCutDindSlot, static_cast<std::uint32_t>(dind));
  const std::uint64_t blocks512 = (1 + std::uint64_t{reservedGdt_} * (1 + backups)) * (blockSize_ / 512);
  ext::InodeAt(inode.data()).SetBlocksLo(static_cast<std::uint32_t>(blocks512));
  ext::InodeAt(inode.data()).SetBlocksHigh(static_cast<std::uint16_t>(blocks512 >> 32));
  SetInodeChecksum(kCutResizeInode, inode.data());
  plan.inodes[kCutResizeInode] = std::move(inode);
}

void Ext2fsProcessor::PlanCutInodeTables(Ext2fsProcessor& source, const ShrinkPlan& plan,
                                         const InodeRenumbering& renumber, const CutPlaces& places,
                                         std::map<std::uint64_t, std::vector<std::uint8_t>>& tableBlocks,
                                         std::vector<PlannedWrite>& bitmaps, std::vector<PlannedWrite>& writes) {
  const std::uint64_t shift = plan.shift;
  const std::vector<std::uint64_t>& inodeBitmap = places.inodeBitmap;
  const std::vector<std::uint64_t>& inodeTable = places.inodeTable;
  // Inode tables and inode bitmaps. A table that stays where it lay is
  // rewritten only in the blocks whose inodes changed; one that moves gets
  // the blocks that hold inodes in use (zeros for the other blocks up to the
  // last inode the group used), and, when the descriptors say how far that
  // is, a table no longer counted as zeroed past it.
  const std::uint32_t ipg = inodesPerGroup_;
  for (std::uint32_t g = 0; g < plan.newGroups; ++g) {
    std::uint8_t* gd = Descriptor(g);
    const std::uint16_t flags = GroupFlags(g);
    const bool uninit = HasGroupChecksums() && (flags & kBgInodeUninit) != 0;
    std::vector<std::uint8_t> bits(blockSize_, 0xFF);
    if (const std::vector<std::uint8_t>* touched = renumber.TouchedBitmap(g))
      bits = *touched;
    else if (uninit)
      std::memset(bits.data(), 0, ipg / 8);
    else
      source.ReadBlocks(source.GroupInodeBitmap(g), 1, bits.data());
    const bool bitmapStays = source.GroupInodeBitmap(g) == inodeBitmap[g] + shift;
    if (!bitmapStays || renumber.TouchedBitmap(g)) {
      SetInodeBitmapChecksum(gd, bits.data());
      bitmaps.push_back(PlannedWrite{inodeBitmap[g], 1, bits});
    }
    if (source.GroupInodeTable(g) == inodeTable[g] + shift) continue;
    const std::uint32_t live = uninit ? 0 : ipg - std::min(GroupUnusedInodes(g), ipg);
    const std::uint32_t liveBlocks = (live + inodesPerBlock_ - 1) / inodesPerBlock_;
    for (std::uint32_t k = 0; k < liveBlocks; ++k) {
      bool inUse = false;
      for (std::uint32_t i = k * inodesPerBlock_; i < (k + 1) * inodesPerBlock_ && !inUse; ++i)
        inUse = (bits[i / 8] >> (i % 8)) & 1;
      if (!inUse) {
        // Zeros, in one run with the block before when that is zeros too.
        if (!writes.empty() && writes.back().bytes.empty() && writes.back().block + writes.back().count == inodeTable[g] + k)
          ++writes.back().count;
        else
          writes.push_back(PlannedWrite{inodeTable[g] + k, 1, {}});
        continue;
      }
      std::vector<std::uint8_t> block(blockSize_);
      source.ReadBlocks(source.GroupInodeTable(g) + k, 1, block.data());
      tableBlocks.emplace(inodeTable[g] + k, std::move(block));
    }
    if (HasGroupChecksums() && liveBlocks < itableBlocks_ && (flags & kBgItableZeroed))
      SetGroupFlags(gd, flags & ~kBgItableZeroed);
  }
  for (const auto& [number, bytes] : plan.inodes) {
    const std::uint32_t index = number - 1;
    const std::uint32_t g = index / ipg;
    const std::uint64_t at = inodeTable[g] + (index % ipg) / inodesPerBlock_;
    auto it = tableBlocks.find(at);
    if (it == tableBlocks.end()) {
      std::vector<std::uint8_t> block(blockSize_);
      source.ReadBlocks(source.GroupInodeTable(g) + (index % ipg) / inodesPerBlock_, 1, block.data());
      it = tableBlocks.emplace(at, std::move(block)).first;
    }
    std::memcpy(it->second.data() + std::size_t{index % inodesPerBlock_} * inodeSize_, bytes.data(), inodeSize_);
  }
}

bool Ext2fsProcessor::CutWritesOverOld(const Ext2fsProcessor& source, std::uint64_t shift, const Bitmap& copyPlaces,
                                       const std::vector<PlannedWrite>& writes,
                                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves) const {
  const auto overOld = [&](std::uint64_t block) {
    const std::uint64_t old = block + shift;
    return old < source.used_.BitCount() && source.used_.IsSet(static_cast<std::uint32_t>(old)) &&
           !(block < copyPlaces.BitCount() && copyPlaces.IsSet(static_cast<std::uint32_t>(block)));
  };
  for (const PlannedWrite& w : writes)
    for (std::uint64_t b = w.block; b < w.block + w.count; ++b)
      if (overOld(b)) CannotCut(CORVANE_HERE);
  for (const auto& [from, to] : moves)
    if (overOld(to)) CannotCut(CORVANE_HERE);
  return false;
}

void Ext2fsProcessor::PlanCutBlockBitmaps(Ext2fsProcessor& source, const ShrinkPlan& plan, ShrinkAllocator& alloc,
                                          const Bitmap& oldOnly, const CutPlaces& places,
                                          std::vector<PlannedWrite>& bitmaps) {
  const auto end = static_cast<std::uint32_t>(plan.newCount);
  const std::vector<std::uint64_t>& blockBitmap = places.blockBitmap;
  const std::vector<std::uint64_t>& inodeBitmap = places.inodeBitmap;
  const std::vector<std::uint64_t>& inodeTable = places.inodeTable;
  Bitmap used;
  used.Assign(alloc.Taken());
  for (std::uint64_t b : plan.freed) used.Set(static_cast<std::uint32_t>(b), false);
  for (std::uint32_t b = 0; b < end; ++b)
    if (oldOnly.IsSet(b)) used.Set(b, false);
  gdt_.resize(std::size_t{plan.newGroups} * descSize_);
  blockBitmaps_.resize(plan.newGroups);
  std::uint64_t freeTotal = 0;
  for (std::uint32_t g = 0; g < plan.newGroups; ++g) {
    std::vector<std::uint8_t> bits;
    const std::uint32_t free = BuildCutBlockBitmap(g, end, used, bits);
    std::uint8_t* gd = Descriptor(g);
    SetGroupField(gd, ext::Gd::kBlockBitmapLo, ext::Gd::kBlockBitmapHi, blockBitmap[g], 32);
    SetGroupField(gd, ext::Gd::kInodeBitmapLo, ext::Gd::kInodeBitmapHi, inodeBitmap[g], 32);
    SetGroupField(gd, ext::Gd::kInodeTableLo, ext::Gd::kInodeTableHi, inodeTable[g], 32);
    SetGroupField(gd, ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi, free, 16);
    if (HasGroupChecksums()) SetGroupFlags(gd, GroupFlags(g) & ~kBgBlockUninit);
    SetBlockBitmapChecksum(gd, bits.data());
    bitmaps.push_back(PlannedWrite{blockBitmap[g], 1, bits});
    blockBitmaps_[g] = std::move(bits);
    freeTotal += free;
    if (HasGroupChecksums()) SealDescriptor(g, gd);
  }

  SetCutCounts(source, end, plan.newGroups, freeTotal, used);
}

void Ext2fsProcessor::PlanFrontCut(Ext2fsProcessor& source, std::vector<PlannedWrite>& writes,
                                   std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves, bool spareOld) {
  const std::uint64_t shift = (DeviceByteOffset() - source.DeviceByteOffset()) / blockSize_;
  const std::uint32_t oldGroups = source.groupCount_;
  ShrinkPlan plan;
  plan.newCount = blockCount_;
  if (plan.newCount <= firstDataBlock_) CannotCut(CORVANE_HERE);
  plan.newGroups = static_cast<std::uint32_t>((plan.newCount - firstDataBlock_ - 1) / blocksPerGroup_ + 1);
  if (plan.newGroups > oldGroups) CannotCut(CORVANE_HERE);
  plan.shift = shift;
  const auto end = static_cast<std::uint32_t>(plan.newCount);
  const bool resizeInode = (super_.featureCompat & ext::Compat::kResizeInode) != 0;

  // The new layout's fixed places: the blocks before the first group, the
  // superblock copies with their descriptor and reserved descriptor blocks.
  groupCount_ = plan.newGroups;
  const std::uint32_t neededDesc = (plan.newGroups - 1) / (blockSize_ / descSize_) + 1;
  if (super_.featureIncompat & ext::Incompat::kMetaBg) {
    // Meta block groups: the groups past the classic table keep their
    // descriptors in their meta group's first, second and last group, and
    // the renumbered groups fall into new meta groups. A classic table
    // longer than the fewer groups need shrinks to what they need.
    descBlocks_ = std::min(descBlocks_, neededDesc);
    Sb(sb_.data()).SetFirstMetaBg(descBlocks_);
    super_ = ext::DecodeSuperBlock(sb_);
  } else {
    descBlocks_ = neededDesc;
  }
  Bitmap taken;
  taken.Create(end);
  taken.SetRange(0, firstDataBlock_, true);
  // (With meta block groups a group may hold a descriptor block without a
  // superblock copy.)
  for (std::uint32_t g = 0; g < plan.newGroups; ++g)
    if (const std::uint32_t overhead = GroupSuperblockOverhead(g); overhead != 0) {
      const auto first = static_cast<std::uint32_t>(GroupFirstBlock(g));
      taken.SetRange(first, first + overhead, true);
    }
  // The superblock and descriptor copies' places (with the reserved
  // descriptor blocks): the only ones a plan that spares the old volume may
  // write over its blocks, and those last.
  Bitmap copyPlaces;
  copyPlaces.Assign(taken);
  // `avoid`: what `taken` holds and, when the old volume is spared, every
  // block it uses; new places are sought there. A block set in `avoid` only
  // for the old volume's sake is free in the new one.
  Bitmap avoid;
  avoid.Assign(taken);
  if (spareOld)
    for (std::uint32_t b = 0; b < end; ++b)
      if (b + shift < source.used_.BitCount() && source.used_.IsSet(static_cast<std::uint32_t>(b + shift)))
        avoid.Set(b, true);
  const auto take = [&](std::uint64_t first, std::uint64_t count) { TakePlaces(taken, avoid, first, count); };
  CutPlaces places;
  PlaceGroupMetadata(source, plan, spareOld, taken, avoid, places);
  // What stays: the blocks inodes reach past the cut, off the new fixed
  // places. The resize inode's blocks (its double-indirect block and the
  // reserved descriptor blocks in the old superblock copies) are laid out anew.
  // Sparing the old volume, the blocks the plan rewrites rather than copies
  // do not stay either: the map blocks of block-mapped files (every entry is
  // renumbered), attribute blocks under metadata checksums (the checksum
  // covers the number) and, when inodes take new numbers, directory blocks.
  // They move to free blocks like those of the part cut off, and their old
  // places are free in the new volume.
  std::vector<LiveInode> inodes = ReadLiveInodes(source);
  Bitmap rewritten;
  rewritten.Create(source.blockCount_);
  if (spareOld) MarkRewrittenInPlace(source, inodes, plan.newGroups, rewritten);
  Bitmap staying;
  staying.Create(source.blockCount_);
  const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>(source.blockCount_, shift + end));
  for (std::uint32_t b = static_cast<std::uint32_t>(shift); b < last; ++b) {
    if (!source.inodeBlocks_.IsSet(b) || b == source.resizeDind_ ||
        taken.IsSet(static_cast<std::uint32_t>(b - shift)) || rewritten.IsSet(b))
      continue;
    const std::uint32_t group = (b - firstDataBlock_) / blocksPerGroup_;
    if ((b - firstDataBlock_) % blocksPerGroup_ < source.GroupSuperblockOverhead(group)) continue;
    staying.Set(b, true);
  }
  for (std::uint32_t b = static_cast<std::uint32_t>(shift); b < last; ++b)
    if (staying.IsSet(b)) take(b - shift, 1);
  plan.staying = &staying;
  PlaceFlexGroupMetadata(plan, spareOld, taken, avoid, staying, places);
  // The resize inode's double-indirect block stays where it can.
  std::uint64_t dind = 0;
  if (resizeInode) {
    const std::uint64_t old = source.resizeDind_;
    if (KeepablePlace(avoid, shift, 0, end, old, 1)) {
      dind = old - shift;
    } else {
      const std::uint32_t one = FreeRun(avoid, 0, 1);
      if (one >= end) CannotCut(CORVANE_HERE);
      dind = one;
    }
    take(dind, 1);
  }
  // Blocks only the old volume uses: never handed out, free in the new one.
  Bitmap oldOnly;
  oldOnly.Create(end);
  for (std::uint32_t b = 0; b < end; ++b)
    if (avoid.IsSet(b) && !taken.IsSet(b)) oldOnly.Set(b, true);
  ShrinkAllocator alloc(std::move(avoid));

  // Inodes: the ones of the groups that go take free numbers; every inode
  // that reaches blocks is remapped.
  InodeRenumbering renumber(*this, source, plan.newGroups);
  for (const LiveInode& live : inodes)
    if (live.number > plan.newGroups * inodesPerGroup_)
      renumber.Move(live.number, (ext::InodeAt(live.bytes.data()).Mode() & ext::Inode::kTypeMask) == ext::Inode::kDir);
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint8_t>>> directories;
  RemapLiveInodes(source, inodes, renumber, plan, alloc, directories);
  if (!renumber.Empty()) RewriteDirectories(directories, renumber, plan, source);

  // The resize inode, built for the new layout: each reserved descriptor
  // block lists its copies in the groups with a superblock copy.
  if (resizeInode) PlanCutResizeInode(source, plan, dind);

  std::map<std::uint64_t, std::vector<std::uint8_t>> tableBlocks;  // new number -> bytes
  std::vector<PlannedWrite> bitmaps;
  PlanCutInodeTables(source, plan, renumber, places, tableBlocks, bitmaps, writes);

  // Block bitmaps and descriptors of the new groups.
  PlanCutBlockBitmaps(source, plan, alloc, oldOnly, places, bitmaps);

  // Order: the moved blocks first, then the blocks that point at them, the
  // inodes, the bitmaps; the caller adds the superblock and descriptor
  // copies last. With 1 KiB blocks the block before the superblock takes
  // the boot bytes of the volume.
  EmitCutPlan(plan, tableBlocks, bitmaps, writes, moves);
  // The plan spares the old volume only when nothing else lands on a block
  // it uses. Blocks rewritten where they lie (the indirect blocks of a
  // block-mapped file, directory blocks naming renumbered inodes, an
  // attribute block whose checksum follows its number) would change the old
  // volume before the copies; such a volume is cut by the plan that makes
  // no such promise.
  if (spareOld && CutWritesOverOld(source, shift, copyPlaces, writes, moves)) CannotCut(CORVANE_HERE);
  if (firstDataBlock_ != 0) {
    std::vector<std::uint8_t> head(blockSize_, 0);
    std::memcpy(head.data(), boot_.data(), std::min<std::size_t>(boot_.size(), head.size()));
    writes.push_back(PlannedWrite{0, 1, std::move(head)});
  }
}

bool Ext2fsProcessor::PlanJournalSwap(const std::vector<std::uint32_t>& journal, const std::vector<std::uint8_t>& jsb,
                                      const Bitmap& avoid, std::vector<PlannedWrite>& writes) {
  const std::size_t n = journal.size();
  if (n < 3 || avoid.IsSet(journal[n - 1])) return false;
  std::vector<std::uint8_t> inode;
  ReadInode(journalInode_, inode);
  std::uint8_t* iblock = inode.data() + ext::Inode::kBlock;
  if (!(ext::InodeAt(inode.data()).Flags() & ext::Inode::kFlagExtents) || ext::DecodeExtentHeader(iblock).depth != 0)
    return false;
  // The map with the first and the last block exchanged, in runs.
  std::vector<std::uint32_t> map = journal;
  std::swap(map.front(), map.back());
  struct Run {
    std::uint32_t logical, length;
    std::uint64_t physical;
  };
  std::vector<Run> runs;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!runs.empty() && runs.back().physical + runs.back().length == map[i] &&
        runs.back().length < ext::Extent::kMaxInitialized)
      ++runs.back().length;
    else
      runs.push_back({i, 1, map[i]});
  }
  constexpr std::size_t kInodeExtents =
      (ext::Inode::kBlockBytes - ext::Extent::kHeaderBytes) / ext::Extent::kEntryBytes;
  if (runs.size() > kInodeExtents) return false;
  auto header = Codec::ViewOver<ext::ExtentHeaderView>(iblock);
  header.SetEntries(static_cast<std::uint16_t>(runs.size()));
  std::memset(iblock + ext::Extent::kHeaderBytes, 0, ext::Inode::kBlockBytes - ext::Extent::kHeaderBytes);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto e =
        Codec::ViewOver<ext::ExtentLeafView>(iblock + ext::Extent::kHeaderBytes + i * ext::Extent::kEntryBytes);
    e.SetLogical(runs[i].logical);
    e.SetLength(static_cast<std::uint16_t>(runs[i].length));
    e.SetStartHi(static_cast<std::uint16_t>(runs[i].physical >> 32));
    e.SetStartLo(static_cast<std::uint32_t>(runs[i].physical));
  }
  SetInodeChecksum(journalInode_, inode.data());
  // The superblock's copy at its new place (over a block of the empty log),
  // then the inode that names it there (one write: the inode lies in one
  // sector). The volume's superblock keeps its copy of the journal's old
  // map: only a checker that finds the inode damaged reads it, and a write
  // of the superblock torn between its sectors would lose the volume.
  writes.clear();
  writes.push_back(PlannedWrite{journal[n - 1], 1, jsb});
  writes.push_back(WriteBarrierEntry());
  std::uint32_t offset = 0;
  const std::uint64_t at = InodeBlock(journalInode_, offset);
  std::vector<std::uint8_t> table(blockSize_);
  ReadBlocks(at, 1, table.data());
  std::memcpy(table.data() + offset, inode.data(), inodeSize_);
  writes.push_back(PlannedWrite{at, 1, std::move(table)});
  writes.push_back(WriteBarrierEntry());
  return true;
}

bool Ext2fsProcessor::FileBlocksUnderCopies(const Ext2fsProcessor& cut, std::uint64_t shift, Bitmap& places,
                                            std::vector<PlannedWrite>& swap) {
  // The blocks (numbers of this volume) under the cut's superblock and
  // descriptor copies (with the reserved descriptor blocks, and with meta
  // block groups each meta group's descriptor blocks) and under the blocks
  // before its first group.
  Bitmap underCopies;
  underCopies.Create(blockCount_);
  for (std::uint32_t g = 0; g < cut.groupCount_; ++g) {
    const std::uint32_t overhead = cut.GroupSuperblockOverhead(g);
    if (overhead == 0) continue;
    const std::uint64_t first = (g == 0 ? 0 : cut.GroupFirstBlock(g)) + shift;
    const std::uint64_t end = std::min<std::uint64_t>(cut.GroupFirstBlock(g) + overhead + shift, blockCount_);
    if (first < end) underCopies.SetRange(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end), true);
  }
  // A journal whose log holds nothing to replay is read only through its
  // superblock: its other blocks may go under the copies. Its superblock
  // changes places with the journal's last block when its map allows that
  // in one write of its inode (no block changes owner, no bitmap changes).
  Bitmap logBlocks;
  logBlocks.Create(blockCount_);
  if (journalInode_ != 0 && !recoverOnDisk_) {
    std::vector<std::uint32_t> journal;
    GetJournalLocation(journal);
    std::vector<std::uint8_t> jsb(blockSize_);
    ReadJournalBlock(journal[0], jsb.data());
    const auto head = jbd::Jsb(jsb.data());
    if (head.Magic() == jbd::kMagic && head.Start() == 0) {
      for (std::size_t i = 1; i < journal.size(); ++i) logBlocks.Set(journal[i], true);
      if (underCopies.IsSet(journal[0]) && PlanJournalSwap(journal, jsb, underCopies, swap)) return true;
    }
  }
  // The places where they lie on blocks of files here. Group metadata keeps
  // its place: superblock and descriptor copies past group 0 (with the
  // reserved descriptor blocks the resize inode holds), which this volume
  // reads only when its primary ones fail, and what nothing can move
  // (bitmaps, inode tables, the resize inode's own block).
  const auto groupCopy = [&](std::uint64_t q) {
    const std::uint32_t g = static_cast<std::uint32_t>((q - firstDataBlock_) / blocksPerGroup_);
    return q >= firstDataBlock_ && (q - firstDataBlock_) % blocksPerGroup_ < GroupSuperblockOverhead(g);
  };
  places.Create(blockCount_);
  for (std::uint32_t q = underCopies.FindNthUsed(0, 0, blockCount_); q != kNone32;
       q = underCopies.FindNthUsed(q + 1, 0, blockCount_))
    if (used_.IsSet(q) && inodeBlocks_.IsSet(q) && q != resizeDind_ && !groupCopy(q) && !logBlocks.IsSet(q))
      places.Set(q, true);
  return false;
}

void Ext2fsProcessor::PlanBitmapsAndDescriptors(const Bitmap& marks, std::vector<PlannedWrite>& out) {
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const auto first = static_cast<std::uint32_t>(GroupFirstBlock(g));
    const std::uint32_t count = GroupBlocks(g, blockCount_);
    std::vector<std::uint8_t> bits = blockBitmaps_[g];
    std::uint32_t free = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t bit = static_cast<std::uint8_t>(1u << (i % 8));
      if (marks.IsSet(first + i)) {
        bits[i / 8] |= bit;
      } else {
        bits[i / 8] &= static_cast<std::uint8_t>(~bit);
        ++free;
      }
    }
    if (bits == blockBitmaps_[g]) continue;
    std::uint8_t* gd = Descriptor(g);
    SetGroupField(gd, ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi, free, 16);
    SetBlockBitmapChecksum(gd, bits.data());
    if (HasGroupChecksums()) SealDescriptor(g, gd);
    out.push_back(PlannedWrite{GroupBlockBitmap(g), 1, bits});
    blockBitmaps_[g] = std::move(bits);
  }
  // The descriptor blocks alone: the superblock's counts may stay behind (no
  // checker takes that for damage), and a write of the superblock torn
  // between its sectors would lose the volume.
  std::vector<PlannedWrite> copies;
  PlanGroupCopies(*this, copies, true);
  for (PlannedWrite& w : copies) {
    if (w.block == GroupFirstBlock(0)) {
      if (w.count == 1) continue;
      w.bytes.erase(w.bytes.begin(), w.bytes.begin() + blockSize_);
      ++w.block;
      --w.count;
    }
    out.push_back(std::move(w));
  }
}

bool Ext2fsProcessor::PlanFreeingCopyPlaces(const Ext2fsProcessor& cut, std::vector<PlannedWrite>& claims,
                                            std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves,
                                            std::vector<PlannedWrite>& writes) {
  const std::uint64_t shift = (cut.DeviceByteOffset() - DeviceByteOffset()) / blockSize_;
  const std::uint64_t newEnd = cut.blockCount_;
  if (shift + newEnd > blockCount_ || cut.used_.BitCount() < newEnd) return false;
  Bitmap placeBits;
  if (FileBlocksUnderCopies(cut, shift, placeBits, writes)) {
    claims.clear();
    moves.clear();
    return true;
  }
  const std::uint32_t placeCount = placeBits.CountUsed(0, blockCount_);
  if (placeCount == 0) return false;
  Bitmap staying;
  staying.Create(blockCount_);
  staying.SetRange(0, blockCount_, true);
  for (std::uint32_t q = placeBits.FindNthUsed(0, 0, blockCount_); q != kNone32;
       q = placeBits.FindNthUsed(q + 1, 0, blockCount_))
    staying.Set(q, false);
  const auto isPlace = [&](std::uint64_t first, std::uint64_t count) {
    const std::uint64_t end = std::min<std::uint64_t>(first + count, blockCount_);
    return first < end && placeBits.CountUsed(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)) != 0;
  };
  // The inodes that reach a place (data, map, tree or attribute block);
  // every place must have one.
  std::vector<LiveInode> inodes = ReadLiveInodes(*this);
  const auto read = [this](std::uint64_t b, std::uint8_t* out) { ReadBlocks(b, 1, out); };
  std::set<std::uint32_t> owners;
  std::set<std::uint64_t> owned;
  std::vector<std::uint8_t> block(blockSize_);
  for (const LiveInode& live : inodes) {
    const auto reach = [&](std::uint64_t first, std::uint64_t count) {
      if (!isPlace(first, count)) return;
      owners.insert(live.number);
      for (std::uint64_t q = first; q < first + count && q < blockCount_; ++q)
        if (placeBits.IsSet(static_cast<std::uint32_t>(q))) owned.insert(q);
    };
    const std::uint64_t acl = InodeAttributeBlock(live.bytes.data());
    if (acl != 0 && isPlace(acl, 1)) {
      // An attribute block that several inodes name cannot be switched in one write.
      ReadBlocks(acl, 1, block.data());
      if (Codec::ViewOver<ext::XattrBlockHeadView>(block.data()).RefCount() > 1) return false;
      reach(acl, 1);
    }
    if (InodeMapsBlocks(live.number, live.bytes.data()))
      ForEachInodeBlock(
          live.bytes.data(), read, [&](std::uint64_t, std::uint64_t physical, std::uint64_t count) { reach(physical, count); },
          [&](std::uint64_t b) { reach(b, 1); });
  }
  if (owned.size() != placeCount) return false;

  // The copies take blocks free here and in the cut's plan, inside the part
  // the cut keeps where it lies, in groups whose bitmap is written.
  Bitmap taken;
  taken.Assign(used_);
  taken.SetRange(0, static_cast<std::uint32_t>(shift), true);
  taken.SetRange(static_cast<std::uint32_t>(shift + newEnd), blockCount_, true);
  for (std::uint32_t b = 0; b < newEnd; ++b)
    if (cut.used_.IsSet(b)) taken.Set(static_cast<std::uint32_t>(b + shift), true);
  for (std::uint32_t g = 0; g < groupCount_; ++g)
    if (GroupFlags(g) & kBgBlockUninit) {
      const auto first = static_cast<std::uint32_t>(GroupFirstBlock(g));
      taken.SetRange(first, first + GroupBlocks(g, blockCount_), true);
    }
  ShrinkAllocator alloc(std::move(taken));
  ShrinkPlan plan;
  plan.newCount = blockCount_;
  plan.newGroups = groupCount_;
  plan.staying = &staying;
  const std::vector<std::uint8_t> oldSb = sb_;
  try {
    InodeRenumbering renumber(*this, *this, groupCount_);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint8_t>>> directories;
    RemapLiveInodes(*this, inodes, renumber, plan, alloc, directories);
  } catch (const ResizeImpossible&) {
    sb_ = oldSb;
    return false;
  }
  // No inode as planned reaches a place any more (new map and tree blocks
  // read as planned).
  std::map<std::uint64_t, const std::vector<std::uint8_t>*> planned;
  for (const PlannedWrite& w : plan.blocks) planned[w.block] = &w.bytes;
  const auto readPlanned = [&](std::uint64_t b, std::uint8_t* out) {
    const auto it = planned.find(b);
    if (it != planned.end())
      std::memcpy(out, it->second->data(), blockSize_);
    else
      ReadBlocks(b, 1, out);
  };
  bool left = false;
  for (const std::uint32_t number : owners) left = left || plan.inodes.count(number) == 0;
  for (const auto& [number, bytes] : plan.inodes) {
    left = left || isPlace(InodeAttributeBlock(bytes.data()), 1);
    if (InodeMapsBlocks(number, bytes.data()))
      ForEachInodeBlock(
          bytes.data(), readPlanned,
          [&](std::uint64_t, std::uint64_t physical, std::uint64_t count) { left = left || isPlace(physical, count); },
          [&](std::uint64_t b) { left = left || isPlace(b, 1); });
  }
  if (left) {
    sb_ = oldSb;
    return false;
  }

  // The blocks in use once the copies are claimed, and at the end.
  Bitmap claimed;
  claimed.Assign(used_);
  std::vector<PlannedWrite> fresh, inPlace;
  for (const auto& [from, to] : plan.dataMoves) claimed.Set(static_cast<std::uint32_t>(to), true);
  for (PlannedWrite& w : plan.blocks) {
    const bool there = used_.IsSet(static_cast<std::uint32_t>(w.block));
    if (!there) claimed.Set(static_cast<std::uint32_t>(w.block), true);
    (there ? inPlace : fresh).push_back(std::move(w));
  }
  Bitmap final;
  final.Assign(claimed);
  for (std::uint32_t q = placeBits.FindNthUsed(0, 0, blockCount_); q != kNone32;
       q = placeBits.FindNthUsed(q + 1, 0, blockCount_))
    final.Set(q, false);
  for (const std::uint64_t b : plan.freed) final.Set(static_cast<std::uint32_t>(b), false);
  PlanBitmapsAndDescriptors(claimed, claims);
  moves = std::move(plan.dataMoves);
  // The copies' new blocks, then the pointers: map blocks rewritten where
  // they lie and the inodes (one write each switches its file to the
  // copies), then the old places freed. The superblock keeps its counts and
  // its copy of the journal's map (see PlanBitmapsAndDescriptors).
  writes = std::move(fresh);
  writes.push_back(WriteBarrierEntry());
  for (PlannedWrite& w : inPlace) writes.push_back(std::move(w));
  std::map<std::uint64_t, std::vector<std::uint8_t>> tables;
  for (const auto& [number, bytes] : plan.inodes) {
    std::uint32_t offset = 0;
    const std::uint64_t at = InodeBlock(number, offset);
    auto it = tables.find(at);
    if (it == tables.end()) {
      it = tables.emplace(at, std::vector<std::uint8_t>(blockSize_)).first;
      ReadBlocks(at, 1, it->second.data());
    }
    std::memcpy(it->second.data() + offset, bytes.data(), inodeSize_);
  }
  for (auto& [at, bytes] : tables) writes.push_back(PlannedWrite{at, 1, std::move(bytes)});
  writes.push_back(WriteBarrierEntry());
  PlanBitmapsAndDescriptors(final, writes);
  writes.push_back(WriteBarrierEntry());
  used_.Assign(final);
  return true;
}

void Ext2fsProcessor::OrderFrontCutWrites(const Ext2fsProcessor& source, std::vector<PlannedWrite>& writes,
                                          std::vector<PlannedWrite>& copies) const {
  const std::uint64_t shift = (DeviceByteOffset() - source.DeviceByteOffset()) / blockSize_;
  const auto oldUses = [&](std::uint64_t block) {
    const std::uint64_t old = block + shift;
    return old < source.used_.BitCount() && source.used_.IsSet(static_cast<std::uint32_t>(old));
  };
  const auto overOld = [&](const PlannedWrite& w) {
    for (std::uint64_t b = w.block; b < w.block + w.count; ++b)
      if (oldUses(b)) return true;
    return false;
  };
  // A write goes late when it covers a block the old volume uses, or a block
  // an earlier late write covers (the later bytes must stay the last ones).
  Bitmap lateBlocks;
  lateBlocks.Create(static_cast<std::uint32_t>(blockCount_));
  std::vector<PlannedWrite> early, late, backups;
  std::vector<PlannedWrite> head;  // the block before a superblock at block 1
  for (PlannedWrite& w : writes) {
    if (firstDataBlock_ != 0 && w.block == 0 && w.count == 1) {
      head.push_back(std::move(w));
      continue;
    }
    bool isLate = overOld(w);
    for (std::uint64_t b = w.block; b < w.block + w.count && !isLate; ++b)
      isLate = b < lateBlocks.BitCount() && lateBlocks.IsSet(static_cast<std::uint32_t>(b));
    if (!isLate) {
      early.push_back(std::move(w));
      continue;
    }
    for (std::uint64_t b = w.block; b < w.block + w.count && b < lateBlocks.BitCount(); ++b)
      lateBlocks.Set(static_cast<std::uint32_t>(b), true);
    late.push_back(std::move(w));
  }
  // The copies the new volume is read through: group 0's superblock and
  // table, and with meta block groups each meta group's first descriptor
  // block. The others (backups) are only read when those fail: once the
  // primary superblock is written over the old volume's blocks, the new
  // volume is whole without them, so those over the old volume go after it.
  const std::uint32_t perBlock = blockSize_ / descSize_;
  const std::uint64_t classicGroups = (super_.featureIncompat & ext::Incompat::kMetaBg)
                                          ? std::uint64_t{descBlocks_} * perBlock
                                          : ~std::uint64_t{0};
  std::vector<PlannedWrite> primary;
  for (PlannedWrite& w : copies) {
    const auto g = static_cast<std::uint32_t>((w.block - firstDataBlock_) / blocksPerGroup_);
    const bool metaDescriptor =
        g >= classicGroups && w.block == GroupFirstBlock(g) + (GroupHasSuperblock(g) ? 1 : 0) && w.count == 1;
    if (g == 0 && w.block == GroupFirstBlock(0))
      primary.push_back(std::move(w));
    else if (!overOld(w))
      early.push_back(std::move(w));
    else if (metaDescriptor && g % perBlock == 0)
      late.push_back(std::move(w));
    else
      backups.push_back(std::move(w));
  }
  // With 1 KiB blocks the block before the superblock (the new volume's
  // boot bytes, over whatever the old volume keeps there) goes in the
  // primary superblock's transfer, not before it.
  if (!head.empty() && !primary.empty() && head.back().block + head.back().count == primary.front().block) {
    primary.insert(primary.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
    head.clear();
  }
  // Late writes that continue the primary superblock's run on the disk (the
  // resize inode's lists after the table) follow it, so that they go in
  // the same transfer.
  std::uint64_t next = primary.empty() ? 0 : primary.back().block + primary.back().count;
  for (bool found = !primary.empty(); found;) {
    found = false;
    for (auto it = late.begin(); it != late.end(); ++it)
      if (it->block == next && !it->bytes.empty()) {
        next += it->count;
        primary.push_back(std::move(*it));
        late.erase(it);
        found = true;
        break;
      }
  }
  // The run is laid out as one write: the writer joins neighbouring writes
  // only up to a bound and never splits one, and with 4 KiB blocks and a
  // full set of reserved descriptor blocks the run is over 4 MiB. Stopped
  // before it, the old volume is whole; stopped after it, the new one.
  if (primary.size() > 1) {
    PlannedWrite run{primary.front().block, 0, {}};
    for (PlannedWrite& w : primary) {
      run.count += w.count;
      run.bytes.insert(run.bytes.end(), w.bytes.begin(), w.bytes.end());
    }
    primary.assign(1, std::move(run));
  }
  // A write barrier after each stage: the new volume's own blocks, the
  // copies over the old volume it is read through, the primary superblock
  // (the switch), the backup copies. A drive that puts its buffered writes
  // on the disk in its own order then keeps this one.
  writes = std::move(early);
  const auto stage = [&](std::vector<PlannedWrite>& list) {
    for (PlannedWrite& w : list) writes.push_back(std::move(w));
  };
  writes.push_back(WriteBarrierEntry());
  if (!late.empty()) {
    stage(late);
    writes.push_back(WriteBarrierEntry());
  }
  stage(head);
  stage(primary);
  writes.push_back(WriteBarrierEntry());
  if (!backups.empty()) {
    stage(backups);
    writes.push_back(WriteBarrierEntry());
  }
}

}  // namespace resizer

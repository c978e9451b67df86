// Shrinking ext volumes in place. The plan gives every block of an inode that
// lies past the new end a free place below it (runs of an extent move to one
// run where the free space allows), rebuilds the extent trees and rewrites
// the block maps of the inodes that change, moves extended-attribute blocks,
// drops the groups past the end (and the resize inode's copies in them) and
// recounts the bitmaps. On meta block groups the descriptor block of each
// meta group that stays is written anew to its copies that remain; a cut
// back into the groups of the classic table leaves no meta group, and the
// first meta group number follows the table's new length. The bitmaps and
// inode table of a group that stays but keeps them past the end are copied
// to a free run below it (without flex_bg, in the group's own part that
// stays, where the kernel and e2fsck look for them). Everything is read and
// decided before the first write; a volume that cannot be shrunk so (inodes
// in use in a dropped group, the resize inode's list past the end, too little
// free space) is refused untouched.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "core/codec/le.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/ext/ext_shrink_plan.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext = Codec::Ext;
using namespace ext_layout;

namespace ext_shrink {
inline constexpr std::uint32_t kResizeInodeNo = 7;
inline constexpr std::size_t kDindSlot = 13;
inline constexpr std::uint32_t kRootEntries = 4;

[[noreturn]] void RefuseShrink(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text) {
  throw ResizeImpossible(where, Common::Error(where, id, text));
}

// One extent after the remapping.
struct Piece {
  std::uint32_t logical;
  std::uint64_t physical;
  std::uint32_t length;
  bool uninitialized;
};

void StoreExtent(std::uint8_t* p, const Piece& e) {
  const auto v = Codec::ViewOver<ext::ExtentLeafView>(p);
  v.SetLogical(e.logical);
  v.SetLength(static_cast<std::uint16_t>(e.length + (e.uninitialized ? ext::Extent::kMaxInitialized : 0)));
  v.SetStartHi(static_cast<std::uint16_t>(e.physical >> 32));
  v.SetStartLo(static_cast<std::uint32_t>(e.physical));
}

void StoreIndex(std::uint8_t* p, std::uint32_t logical, std::uint64_t child) {
  const auto v = Codec::ViewOver<ext::ExtentIndexView>(p);
  v.SetLogical(logical);
  v.SetLeafLo(static_cast<std::uint32_t>(child));
  v.SetLeafHi(static_cast<std::uint16_t>(child >> 32));
  v.SetUnused(0);
}

void StoreHeader(std::uint8_t* p, std::uint16_t entries, std::uint16_t max, std::uint16_t depth) {
  const auto v = Codec::ViewOver<ext::ExtentHeaderView>(p);
  v.SetMagic(ext::Extent::kMagic);
  v.SetEntries(entries);
  v.SetMax(max);
  v.SetDepth(depth);
  v.SetGeneration(0);
}
}  // namespace ext_shrink
using namespace ext_shrink;


void Ext2fsProcessor::RemapBlockMap(std::uint8_t* inode, ShrinkPlan& plan, ShrinkAllocator& alloc,
                                    Ext2fsProcessor& source) {
  const auto remap = [&](std::uint64_t block) -> std::uint64_t {
    if (!plan.Moves(block)) return plan.Renumbered(block);
    const std::uint64_t to = alloc.One();
    plan.dataMoves.emplace_back(block, to);
    return to;
  };
  // An indirect block: its entries are remapped, and the block itself moves
  // when it lies past the end.
  std::function<std::uint64_t(std::uint64_t, int)> indirect = [&](std::uint64_t block, int level) -> std::uint64_t {
    std::vector<std::uint8_t> bytes(blockSize_);
    source.ReadBlocks(block, 1, bytes.data());
    bool changed = false;
    for (std::uint32_t i = 0; i < blockSize_ / 4; ++i) {
      const std::uint32_t child = ext::BlockPointerAt(bytes.data(), i);
      if (child == 0) continue;
      const std::uint64_t moved = level == 1 ? remap(child) : indirect(child, level - 1);
      if (moved != child) {
        ext::SetBlockPointerAt(bytes.data(), i, static_cast<std::uint32_t>(moved));
        changed = true;
      }
    }
    std::uint64_t at = plan.Renumbered(block);
    if (plan.Moves(block)) {
      // A map block below the end moves only with all of its file's blocks.
      if (!plan.staying && block < plan.newCount) plan.freed.push_back(block);
      at = alloc.One();
      changed = true;
    }
    if (changed) plan.blocks.push_back(PlannedWrite{at, 1, std::move(bytes)});
    return at;
  };
  std::uint8_t* iblock = inode + ext::Inode::kBlock;
  for (int i = 0; i < 12; ++i) {
    const std::uint32_t b = ext::BlockPointerAt(iblock, i);
    if (b != 0) ext::SetBlockPointerAt(iblock, i, static_cast<std::uint32_t>(remap(b)));
  }
  for (int level = 1; level <= 3; ++level) {
    const std::uint32_t b = ext::BlockPointerAt(iblock, 11 + level);
    if (b != 0) ext::SetBlockPointerAt(iblock, 11 + level, static_cast<std::uint32_t>(indirect(b, level)));
  }
}

void Ext2fsProcessor::RebuildExtents(std::uint32_t number, std::uint8_t* inode, ShrinkPlan& plan,
                                     ShrinkAllocator& alloc, Ext2fsProcessor& source) {
  std::vector<Piece> pieces;
  std::vector<std::uint64_t> oldNodes;
  std::function<void(const std::uint8_t*)> collect = [&](const std::uint8_t* node) {
    const ext::ExtentHeader h = ext::DecodeExtentHeader(node);
    for (std::uint32_t i = 0; i < h.entries; ++i) {
      const std::uint8_t* e = node + ext::Extent::kHeaderBytes + std::size_t{i} * ext::Extent::kEntryBytes;
      if (h.depth == 0) {
        const ext::ExtentRecord r = ext::DecodeExtent(e);
        pieces.push_back({r.logical, r.physical, r.length, r.uninitialized});
      } else {
        const std::uint64_t child = ext::IndexChild(e);
        oldNodes.push_back(child);
        std::vector<std::uint8_t> bytes(blockSize_);
        source.ReadBlocks(child, 1, bytes.data());
        collect(bytes.data());
      }
    }
  };
  collect(inode + ext::Inode::kBlock);

  // The remapped extents: the parts of a run that move take free runs.
  std::vector<Piece> out;
  for (const Piece& p : pieces) {
    std::uint32_t done = 0;
    while (done < p.length) {
      const std::uint64_t at = p.physical + done;
      const bool moves = plan.Moves(at);
      std::uint32_t span = 1;
      while (done + span < p.length && plan.Moves(at + span) == moves) ++span;
      if (!moves) {
        out.push_back({p.logical + done, plan.Renumbered(at), span, p.uninitialized});
        done += span;
        continue;
      }
      const auto [to, got] = alloc.Run(span);
      if (got == 0) RefuseShrink(CORVANE_HERE, Msg::Id::ExtBelowMinimum, Msg::ExtBelowMinimum);
      for (std::uint32_t i = 0; i < got; ++i) plan.dataMoves.emplace_back(at + i, to + i);
      out.push_back({p.logical + done, to, got, p.uninitialized});
      done += got;
    }
  }
  // Neighbours that became contiguous are joined again.
  std::vector<Piece> merged;
  for (const Piece& p : out) {
    if (!merged.empty()) {
      Piece& last = merged.back();
      const std::uint32_t limit = last.uninitialized ? ext::Extent::kMaxInitialized - 1 : ext::Extent::kMaxInitialized;
      if (last.uninitialized == p.uninitialized && last.logical + last.length == p.logical &&
          last.physical + last.length == p.physical && last.length + p.length <= limit) {
        last.length += p.length;
        continue;
      }
    }
    merged.push_back(p);
  }

  // The tree: leaves of full blocks, index levels above them, and a root of
  // at most four entries in the inode.
  for (std::uint64_t b : oldNodes)
    if (plan.staying ? !plan.Moves(b) : b < plan.newCount) plan.freed.push_back(plan.Renumbered(b));
  const std::uint32_t perNode = (blockSize_ - ext::Extent::kHeaderBytes) / ext::Extent::kEntryBytes;
  const std::uint32_t seed = ext::InodeChecksumSeed(checksumSeed_, number, ext::InodeAt(inode).Generation());
  const auto finishNode = [&](std::vector<std::uint8_t>& bytes) {
    if (!HasMetadataChecksums()) return;
    const std::size_t tail = ext::Extent::kHeaderBytes + std::size_t{perNode} * ext::Extent::kEntryBytes;
    Codec::ViewOver<ext::ExtentTailView>(bytes.data() + tail)
        .SetChecksum(ext::ChecksumUpdate(seed, bytes.data(), static_cast<std::int32_t>(tail)));
  };
  // Entries of the current level: (first logical block, child block) for
  // index levels; the leaf level is the extents themselves.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> level;
  std::uint16_t depth = 0;
  std::uint32_t newNodes = 0;
  if (merged.size() > kRootEntries) {
    for (std::size_t i = 0; i < merged.size(); i += perNode) {
      const std::size_t n = std::min<std::size_t>(perNode, merged.size() - i);
      std::vector<std::uint8_t> bytes(blockSize_, 0);
      StoreHeader(bytes.data(), static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(perNode), 0);
      for (std::size_t k = 0; k < n; ++k)
        StoreExtent(bytes.data() + ext::Extent::kHeaderBytes + k * ext::Extent::kEntryBytes, merged[i + k]);
      finishNode(bytes);
      const std::uint64_t at = alloc.One();
      ++newNodes;
      level.emplace_back(merged[i].logical, at);
      plan.blocks.push_back(PlannedWrite{at, 1, std::move(bytes)});
    }
    depth = 1;
    while (level.size() > kRootEntries) {
      std::vector<std::pair<std::uint32_t, std::uint64_t>> up;
      for (std::size_t i = 0; i < level.size(); i += perNode) {
        const std::size_t n = std::min<std::size_t>(perNode, level.size() - i);
        std::vector<std::uint8_t> bytes(blockSize_, 0);
        StoreHeader(bytes.data(), static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(perNode), depth);
        for (std::size_t k = 0; k < n; ++k)
          StoreIndex(bytes.data() + ext::Extent::kHeaderBytes + k * ext::Extent::kEntryBytes, level[i + k].first,
                     level[i + k].second);
        finishNode(bytes);
        const std::uint64_t at = alloc.One();
        ++newNodes;
        up.emplace_back(level[i].first, at);
        plan.blocks.push_back(PlannedWrite{at, 1, std::move(bytes)});
      }
      level.swap(up);
      ++depth;
    }
  }
  std::uint8_t* root = inode + ext::Inode::kBlock;
  std::memset(root, 0, ext::Inode::kBlockBytes);
  if (depth == 0) {
    StoreHeader(root, static_cast<std::uint16_t>(merged.size()), kRootEntries, 0);
    for (std::size_t k = 0; k < merged.size(); ++k)
      StoreExtent(root + ext::Extent::kHeaderBytes + k * ext::Extent::kEntryBytes, merged[k]);
  } else {
    StoreHeader(root, static_cast<std::uint16_t>(level.size()), kRootEntries, depth);
    for (std::size_t k = 0; k < level.size(); ++k)
      StoreIndex(root + ext::Extent::kHeaderBytes + k * ext::Extent::kEntryBytes, level[k].first, level[k].second);
  }
  // The inode's block count follows the number of tree blocks.
  const bool hugeUnits = (ext::InodeAt(inode).Flags() & ext::Inode::kFlagHugeFile) != 0;
  const std::int64_t delta = (static_cast<std::int64_t>(newNodes) - static_cast<std::int64_t>(oldNodes.size())) *
                             (hugeUnits ? 1 : blockSize_ / 512);
  std::uint64_t count = ext::InodeAt(inode).BlocksLo() |
                        (std::uint64_t{ext::InodeAt(inode).BlocksHigh()} << 32);
  count = static_cast<std::uint64_t>(static_cast<std::int64_t>(count) + delta);
  ext::InodeAt(inode).SetBlocksLo(static_cast<std::uint32_t>(count));
  ext::InodeAt(inode).SetBlocksHigh(static_cast<std::uint16_t>(count >> 32));
}

namespace {
// Whether any block an inode reaches (data, map or tree) lies in a run of
// blocks for which `moves` (first, count) holds.
bool Reaches(const std::uint8_t* inode, std::uint32_t blockSize,
             const std::function<void(std::uint64_t, std::uint8_t*)>& read,
             const std::function<bool(std::uint64_t, std::uint64_t)>& moves) {
  const std::uint8_t* iblock = inode + ext::Inode::kBlock;
  if (ext::InodeAt(inode).Flags() & ext::Inode::kFlagExtents) {
    std::function<bool(const std::uint8_t*)> node = [&](const std::uint8_t* n) {
      const ext::ExtentHeader h = ext::DecodeExtentHeader(n);
      for (std::uint32_t i = 0; i < h.entries; ++i) {
        const std::uint8_t* e = n + ext::Extent::kHeaderBytes + std::size_t{i} * ext::Extent::kEntryBytes;
        if (h.depth == 0) {
          const ext::ExtentRecord r = ext::DecodeExtent(e);
          if (moves(r.physical, r.length)) return true;
        } else {
          const std::uint64_t child = ext::IndexChild(e);
          if (moves(child, 1)) return true;
          std::vector<std::uint8_t> bytes(blockSize);
          read(child, bytes.data());
          if (node(bytes.data())) return true;
        }
      }
      return false;
    };
    return node(iblock);
  }
  std::function<bool(std::uint64_t, int)> indirect = [&](std::uint64_t block, int level) {
    if (moves(block, 1)) return true;
    std::vector<std::uint8_t> bytes(blockSize);
    read(block, bytes.data());
    for (std::uint32_t i = 0; i < blockSize / 4; ++i) {
      const std::uint32_t child = ext::BlockPointerAt(bytes.data(), i);
      if (child == 0) continue;
      if (level == 1 ? moves(child, 1) : indirect(child, level - 1)) return true;
    }
    return false;
  };
  for (int i = 0; i < 12; ++i)
    if (const std::uint32_t b = ext::BlockPointerAt(iblock, i); b != 0 && moves(b, 1)) return true;
  for (int level = 1; level <= 3; ++level) {
    const std::uint32_t b = ext::BlockPointerAt(iblock, 11 + level);
    if (b != 0 && indirect(b, level)) return true;
  }
  return false;
}
}  // namespace

Common::MessageId Ext2fsProcessor::ShrinkProblem(std::uint64_t newCount, Common::WideMessage& text) const {
  if (newCount >= blockCount_) return 0;
  text = Msg::ExtBelowMinimum;
  if (newCount <= std::uint64_t{firstDataBlock_} + lastGroupMinimum_) return Msg::Id::ExtBelowMinimum;
  const auto newGroups = static_cast<std::uint32_t>((newCount - firstDataBlock_ - 1) / blocksPerGroup_ + 1);
  text = Msg::ExtShrinkUnsupported;
  // The resize inode's double-indirect block stays where it is.
  if ((super_.featureCompat & ext::Compat::kResizeInode) && resizeDind_ >= newCount)
    return Msg::Id::ExtShrinkUnsupported;
  // A group that stays with its bitmaps or inode table past the end has them
  // moved below it; without flex_bg they must stay in the group itself, so
  // the part of the group that stays needs a free run for them.
  std::uint64_t relocated = 0;
  for (std::uint32_t g = 0; g < newGroups; ++g)
    if (MetadataPast(g, newCount)) {
      if (!(super_.featureIncompat & ext::Incompat::kFlexBg) && !RoomInGroup(g, newCount)) {
        text = Msg::ExtBelowMinimum;
        return Msg::Id::ExtBelowMinimum;
      }
      relocated += itableBlocks_ + 2;
    }
  // Inodes in use in the groups that go need free numbers in those that stay.
  text = Msg::ExtShrinkInodes;
  std::uint64_t leaving = 0, room = 0;
  for (std::uint32_t g = newGroups; g < groupCount_; ++g) leaving += inodesPerGroup_ - GroupFreeInodes(g);
  for (std::uint32_t g = 0; g < newGroups; ++g) room += GroupFreeInodes(g);
  if (leaving > room) return Msg::Id::ExtShrinkUnsupported;
  // The blocks past the end that stay in use must fit in the free space
  // below it, with room for the extent-tree blocks a rebuild may add. A file
  // whose inode lies in a group that goes takes a new number, and its new
  // inode reaches copies of all of its blocks: those below the end take
  // free places too (the old ones are freed only with the last bitmaps).
  const auto end = static_cast<std::uint32_t>(newCount);
  const std::uint64_t moving =
      inodeBlocks_.CountUsed(end, blockCount_) + relocated + BlocksOfGroupsFrom(newGroups, end);
  const std::uint64_t freeBelow = end - used_.CountUsed(0, end);
  text = Msg::ExtBelowMinimum;
  if (moving + moving / 64 + (moving != 0 ? 16 : 0) > freeBelow) return Msg::Id::ExtBelowMinimum;
  return 0;
}

std::uint64_t Ext2fsProcessor::BlocksOfGroupsFrom(std::uint32_t from, std::uint64_t end) const {
  // The runs are in group order: those of `from` and later are at the back.
  const auto first = std::lower_bound(laterGroupBlocks_.begin(), laterGroupBlocks_.end(), from,
                                      [](const ExtGroupRun& r, std::uint32_t g) { return r.group < g; });
  std::uint64_t n = 0;
  for (auto it = first; it != laterGroupBlocks_.end(); ++it)
    if (it->first < end) n += std::min<std::uint64_t>(it->count, end - it->first);
  return n;
}

bool Ext2fsProcessor::RoomInGroup(std::uint32_t g, std::uint64_t newCount) const {
  const std::uint64_t first = GroupFirstBlock(g);
  const std::uint64_t end = std::min<std::uint64_t>(newCount, first + blocksPerGroup_);
  if (end <= first) return false;
  // The group's own metadata past the end is given up, so it does not count
  // as taken; what lies below the end stays taken until the new run is used.
  // In 64 bits: "no run" is the bitmap's bit count, which near 2^32 blocks
  // would wrap to a small number in 32 and pass for room.
  const std::uint64_t run = ext_shrink::FreeRun(used_, static_cast<std::uint32_t>(first), itableBlocks_ + 2);
  return run + std::uint64_t{itableBlocks_} + 2 <= end;
}

bool Ext2fsProcessor::MetadataPast(std::uint32_t g, std::uint64_t newCount) const {
  return GroupBlockBitmap(g) >= newCount || GroupInodeBitmap(g) >= newCount ||
         GroupInodeTable(g) + itableBlocks_ > newCount;
}

void Ext2fsProcessor::CheckShrink(std::uint64_t newCount) const {
  Common::WideMessage text = Msg::ExtShrinkUnsupported;
  const Common::MessageId id = ShrinkProblem(newCount, text);
  if (id != 0) RefuseShrink(CORVANE_HERE, id, text);
}

std::uint64_t Ext2fsProcessor::ShrinkMinimum() const {
  // The smallest count that fits; what fits grows with the count.
  Common::WideMessage text = Msg::ExtShrinkUnsupported;
  std::uint64_t low = firstDataBlock_ + lastGroupMinimum_, high = blockCount_;
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (ShrinkProblem(TrimLastGroup(mid, blockCount_), text) == 0)
      high = mid;
    else
      low = mid + 1;
  }
  return std::max<std::uint64_t>(TrimLastGroup(high, blockCount_), 1);
}


std::vector<std::pair<std::uint64_t, std::uint64_t>> Ext2fsProcessor::MapLogical(
    const std::uint8_t* inode, const std::function<void(std::uint64_t, std::uint8_t*)>& read) const {
  // The blocks of a volume being cut may lie past either block count.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  ForEachInodeBlock(
      inode, read,
      [&](std::uint64_t logical, std::uint64_t physical, std::uint64_t count) {
        for (std::uint64_t k = 0; k < count; ++k) out.emplace_back(logical + k, physical + k);
      },
      [](std::uint64_t) {}, ~0ull);
  return out;
}

void Ext2fsProcessor::SetDirectoryBlockChecksum(std::uint32_t seed, std::uint8_t* block, bool indexed,
                                                std::uint64_t logical) const {
  const std::uint32_t bs = blockSize_;
  std::uint8_t* tail = block + bs - ext::DirEntry::kTailBytes;
  if (ext::IsDirTail(tail)) {
    Codec::ViewOver<ext::DirTailView>(tail).SetChecksum(
        ext::ChecksumUpdate(seed, block, static_cast<std::int32_t>(bs - ext::DirEntry::kTailBytes)));
    return;
  }
  if (!indexed) return;
  std::size_t countOffset = 0;
  if (logical == 0)
    countOffset = ext::DxRoot::kHashVersion - 4 + block[ext::DxRoot::kInfoLength];
  else if (ext::DecodeDirEntry(block).inode == 0 && ext::DecodeDirEntry(block).recLen == bs)
    countOffset = ext::kDxNodeLimit;
  else
    return;
  const auto countLimit = Codec::ViewOver<ext::ConstDxCountLimitView>(block + countOffset);
  const std::uint32_t limit = countLimit.Limit(), count = countLimit.Count();
  const std::size_t tailAt = countOffset + std::size_t{limit} * ext::DxEntryView::kSize;
  if (count > limit || tailAt + ext::DxTailView::kSize > bs) return;
  // The entries in use, then the 8-byte tail with its checksum field zeroed.
  const auto dxTail = Codec::ViewOver<ext::DxTailView>(block + tailAt);
  dxTail.SetChecksum(0);
  std::uint32_t crc = ext::ChecksumUpdate(
      seed, block, static_cast<std::int32_t>(countOffset + std::size_t{count} * ext::DxEntryView::kSize));
  crc = ext::ChecksumUpdate(crc, block + tailAt, ext::DxTailView::kSize);
  dxTail.SetChecksum(crc);
}

void Ext2fsProcessor::RewriteDirectories(
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint8_t>>>& directories,
    const InodeRenumbering& renumber, ShrinkPlan& plan, Ext2fsProcessor& source) {
  std::map<std::uint64_t, const std::vector<std::uint8_t>*> planned;
  for (const PlannedWrite& w : plan.blocks)
    if (w.count == 1) planned[w.block] = &w.bytes;
  const auto readOld = [&source](std::uint64_t block, std::uint8_t* out) { source.ReadBlocks(block, 1, out); };
  const auto readNew = [&](std::uint64_t block, std::uint8_t* out) {
    const auto it = planned.find(block);
    if (it != planned.end())
      std::memcpy(out, it->second->data(), blockSize_);
    else
      source.ReadBlocks(block + plan.shift, 1, out);
  };
  std::vector<PlannedWrite> rewritten;
  for (const auto& [original, number, bytes] : directories) {
    const auto it = plan.inodes.find(number);
    const std::vector<std::uint8_t>& now = it != plan.inodes.end() ? it->second : bytes;
    const auto before = MapLogical(bytes.data(), readOld);
    const auto after = MapLogical(now.data(), readNew);
    if (before.size() != after.size()) throw CorruptInode(CORVANE_HERE);
    const bool moved = original != number;
    const bool indexed = (ext::InodeAt(now.data()).Flags() & ext::Inode::kFlagIndex) != 0;
    const std::uint32_t seed = ext::InodeChecksumSeed(checksumSeed_, number, ext::InodeAt(now.data()).Generation());
    for (std::size_t k = 0; k < before.size(); ++k) {
      std::vector<std::uint8_t> block(blockSize_);
      source.ReadBlocks(before[k].second, 1, block.data());
      bool changed = false;
      for (std::uint32_t pos = 0; pos + ext::DirEntry::kHeaderBytes <= blockSize_;) {
        const ext::DirEntryHeader e = ext::DecodeDirEntry(block.data() + pos);
        if (e.recLen < ext::DirEntry::kHeaderBytes || pos + e.recLen > blockSize_) throw CorruptDirectory(CORVANE_HERE);
        if (e.inode != 0) {
          const std::uint32_t to = renumber.Final(e.inode);
          if (to != e.inode) {
            Codec::ViewOver<ext::DirEntryHeadView>(block.data() + pos).SetInode(to);
            changed = true;
          }
        }
        pos += e.recLen;
      }
      if (!changed && !moved) continue;
      if (HasMetadataChecksums()) SetDirectoryBlockChecksum(seed, block.data(), indexed, before[k].first);
      rewritten.push_back(PlannedWrite{after[k].second, 1, std::move(block)});
    }
  }
  for (PlannedWrite& w : rewritten) plan.blocks.push_back(std::move(w));
}

std::vector<Ext2fsProcessor::LiveInode> Ext2fsProcessor::ReadLiveInodes(Ext2fsProcessor& source) {
  // Every inode in use, as it stands (the resize inode is handled with the
  // group copies, not as a file).
  std::vector<LiveInode> inodes;
  std::vector<std::uint8_t> table;
  for (std::uint32_t g = 0; g < source.groupCount_; ++g) {
    if (source.GroupFlags(g) & ext::kBgInodeUninit) continue;
    const std::uint32_t live = inodesPerGroup_ - std::min(source.GroupUnusedInodes(g), inodesPerGroup_);
    if (live == 0) continue;
    std::vector<std::uint8_t> bits(blockSize_);
    source.ReadBlocks(source.GroupInodeBitmap(g), 1, bits.data());
    const std::uint32_t liveBlocks = (live + inodesPerBlock_ - 1) / inodesPerBlock_;
    table.assign(std::size_t{liveBlocks} * blockSize_, 0);
    source.ReadBlocks(source.GroupInodeTable(g), liveBlocks, table.data());
    for (std::uint32_t i = 0; i < live; ++i) {
      if (!(bits[i / 8] & (1u << (i % 8)))) continue;
      const std::uint32_t number = g * inodesPerGroup_ + i + 1;
      if (number == kResizeInodeNo) continue;
      inodes.push_back({number, std::vector<std::uint8_t>(table.begin() + std::size_t{i} * inodeSize_,
                                                          table.begin() + std::size_t{i + 1} * inodeSize_)});
    }
  }
  return inodes;
}

void Ext2fsProcessor::RemapLiveInodes(
    Ext2fsProcessor& source, std::vector<LiveInode>& inodes, const InodeRenumbering& renumber, ShrinkPlan& plan,
    ShrinkAllocator& alloc,
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint8_t>>>& directories) {
  const auto read = [&source](std::uint64_t block, std::uint8_t* out) { source.ReadBlocks(block, 1, out); };
  const bool is64 = (super_.featureIncompat & ext::Incompat::k64Bit) != 0;
  // Directories: number before, number after, bytes as they were.
  for (LiveInode& live : inodes) {
    const std::uint32_t number = renumber.Final(live.number);
    const bool moved = number != live.number;
    // A file that takes a new number exists under both until its names
    // follow: where the volume lies, its new inode reaches copies of all of
    // its blocks, and the old places below the end are given up at the end.
    plan.movingAll = moved && !plan.staying;
    const std::size_t movesBefore = plan.dataMoves.size();
    std::vector<std::uint8_t>& inode = live.bytes;
    const std::uint16_t type = ext::InodeAt(inode.data()).Mode() & ext::Inode::kTypeMask;
    if (type == ext::Inode::kDir) directories.emplace_back(live.number, number, inode);
    bool changed = moved;
    std::uint64_t acl = ext::InodeAt(inode.data()).FileAclLo();
    if (is64) acl |= std::uint64_t{ext::InodeAt(inode.data()).FileAclHigh()} << 32;
    // A block below the end that other files share too stays where they
    // find it.
    bool sharedBelow = false;
    std::vector<std::uint8_t> attributeBlock;
    if (acl != 0 && plan.movingAll && acl < plan.newCount) {
      attributeBlock.resize(blockSize_);
      source.ReadBlocks(acl, 1, attributeBlock.data());
      sharedBelow = Codec::ViewOver<ext::XattrBlockHeadView>(attributeBlock.data()).RefCount() > 1;
    }
    if (acl != 0 && !sharedBelow && (plan.Moves(acl) || plan.shift != 0)) {
      // A block that moves is copied; one that stays under a new number is
      // rewritten only for its checksum, which covers the number.
      auto it = plan.xattrMoves.find(acl);
      if (it == plan.xattrMoves.end()) {
        const bool moves = plan.Moves(acl);
        if (moves && !plan.staying && acl < plan.newCount) plan.freed.push_back(acl);
        const std::uint64_t to = moves ? alloc.One() : plan.Renumbered(acl);
        if (moves || HasMetadataChecksums()) {
          std::vector<std::uint8_t> bytes(blockSize_);
          source.ReadBlocks(acl, 1, bytes.data());
          if (HasMetadataChecksums()) {
            Codec::ViewOver<ext::XattrBlockHeadView>(bytes.data())
                .SetChecksum(ext::XattrBlockChecksum(checksumSeed_, to, bytes));
          }
          plan.blocks.push_back(PlannedWrite{to, 1, std::move(bytes)});
        }
        it = plan.xattrMoves.emplace(acl, to).first;
      }
      ext::InodeAt(inode.data()).SetFileAclLo(static_cast<std::uint32_t>(it->second));
      if (is64) ext::InodeAt(inode.data()).SetFileAclHigh(static_cast<std::uint16_t>(it->second >> 32));
      changed = true;
    }
    const bool mapped = type == ext::Inode::kRegular || type == ext::Inode::kDir || type == ext::Inode::kSymlink ||
                        live.number < firstIno_;
    const bool extents = (ext::InodeAt(inode.data()).Flags() & ext::Inode::kFlagExtents) != 0;
    const bool fastLink = type == ext::Inode::kSymlink && !extents &&
                          ext::InodeAt(inode.data()).BlocksLo() <= (acl != 0 ? blockSize_ / 512 : 0);
    // Tree blocks carry checksums seeded by the inode's number.
    const bool reseed = moved && extents && HasMetadataChecksums() &&
                        ext::DecodeExtentHeader(inode.data() + ext::Inode::kBlock).depth > 0;
    // A cut front renumbers every block: each map and tree changes. Else
    // those that reach a block that moves: past the end, or one the plan's
    // blocks that stay leave out.
    const auto moves = [&plan](std::uint64_t first, std::uint64_t count) {
      if (!plan.staying) return first + count > plan.newCount;
      const std::uint64_t end = std::min<std::uint64_t>(first + count, plan.staying->BitCount());
      return first + count > end ||
             plan.staying->CountUsed(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)) != count;
    };
    if (mapped && !fastLink &&
        (reseed || plan.movingAll || plan.shift != 0 || Reaches(inode.data(), blockSize_, read, moves))) {
      if (extents)
        RebuildExtents(number, inode.data(), plan, alloc, source);
      else
        RemapBlockMap(inode.data(), plan, alloc, source);
      changed = true;
      if (live.number == journalInode_) {
        // The superblock keeps a copy of the journal's block map and size.
        std::memcpy(sb_.data() + ext::SuperBlockView::kJournalBlocksOffset, inode.data() + ext::Inode::kBlock, ext::Inode::kBlockBytes);
      }
    }
    if (changed) {
      SetInodeChecksum(number, inode.data());
      plan.inodes.emplace(number, inode);
    }
    if (plan.movingAll)
      for (std::size_t k = movesBefore; k < plan.dataMoves.size(); ++k)
        if (plan.dataMoves[k].first < plan.newCount) plan.freed.push_back(plan.dataMoves[k].first);
    plan.movingAll = false;
  }
}

std::uint32_t Ext2fsProcessor::BuildCutBlockBitmap(std::uint32_t g, std::uint64_t end, const Bitmap& used,
                                                   std::vector<std::uint8_t>& bits) const {
  const std::uint64_t first = GroupFirstBlock(g);
  const std::uint32_t count = GroupBlocks(g, end);
  bits.assign(blockSize_, 0xFF);
  std::memset(bits.data(), 0, blocksPerGroup_ / 8);
  std::uint32_t free = 0;
  for (std::uint32_t i = 0; i < blocksPerGroup_; ++i) {
    if (i >= count || used.IsSet(static_cast<std::uint32_t>(first + i)))
      bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    else
      ++free;
  }
  return free;
}

void Ext2fsProcessor::SetCutCounts(Ext2fsProcessor& source, std::uint64_t end, std::uint32_t groups,
                                   std::uint64_t freeTotal, const Bitmap& used) {
  std::uint8_t* sb = sb_.data();
  SbSetReservedBlocks(sb, source.SbReservedBlocks(sb) * end / source.blockCount_);
  SbSetBlockCount(sb, end);
  SbSetFreeBlocks(sb, freeTotal);
  // The inodes in use stay in use, under their new numbers.
  freeInodes_ = groups * inodesPerGroup_ - (inodesCount_ - freeInodes_);
  inodesCount_ = groups * inodesPerGroup_;
  Sb(sb).SetInodesCount(inodesCount_);
  Sb(sb).SetFreeInodesCount(freeInodes_);
  // The recorded overhead was that of the old size: the kernel counts it anew.
  Sb(sb).SetOverheadClusters(0);
  super_ = ext::DecodeSuperBlock(sb_);
  freeBlocks_ = static_cast<std::uint32_t>(freeTotal);
  used_.Assign(used);
}

void Ext2fsProcessor::EmitCutPlan(ShrinkPlan& plan, std::map<std::uint64_t, std::vector<std::uint8_t>>& tableBlocks,
                                  std::vector<PlannedWrite>& bitmaps, std::vector<PlannedWrite>& writes,
                                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves,
                                  std::vector<PlannedWrite>* beforeTables, std::vector<PlannedWrite>* afterTables,
                                  const std::vector<std::vector<PlannedWrite>*>& stages) {
  const auto barrier = [&] {
    if (!stages.empty()) writes.push_back(WriteBarrierEntry());
  };
  moves = std::move(plan.dataMoves);
  for (PlannedWrite& w : plan.blocks) writes.push_back(std::move(w));
  if (beforeTables)
    for (PlannedWrite& w : *beforeTables) writes.push_back(std::move(w));
  barrier();
  for (auto& [at, bytes] : tableBlocks) writes.push_back(PlannedWrite{at, 1, std::move(bytes)});
  if (afterTables)
    for (PlannedWrite& w : *afterTables) writes.push_back(std::move(w));
  barrier();
  for (std::vector<PlannedWrite>* stage : stages)
    for (PlannedWrite& w : *stage) writes.push_back(std::move(w));
  barrier();
  for (PlannedWrite& w : bitmaps) writes.push_back(std::move(w));
}

std::vector<Ext2fsProcessor::GroupRelocation> Ext2fsProcessor::PlanRelocations(Ext2fsProcessor& source,
                                                                               ShrinkPlan& plan,
                                                                               ShrinkAllocator& alloc) {
  const std::uint64_t end = plan.newCount;
  // Groups that stay with their bitmaps or inode table past the end get one
  // free run below it for all three. The inode bitmap and table are copied
  // there before anything else is written and the descriptors point there
  // only with the last writes, so a stop on the way leaves the old places
  // in use; what of the old places lies below the end becomes free.
  std::vector<GroupRelocation> relocations;
  for (std::uint32_t g = 0; g < plan.newGroups; ++g) {
    if (!source.MetadataPast(g, end)) continue;
    // Without flex_bg a group's metadata lies in the group itself.
    const bool flex = (super_.featureIncompat & ext::Incompat::kFlexBg) != 0;
    const std::uint64_t at = flex ? alloc.Contiguous(itableBlocks_ + 2)
                                  : alloc.Contiguous(itableBlocks_ + 2, static_cast<std::uint32_t>(GroupFirstBlock(g)),
                                                     static_cast<std::uint32_t>(GroupFirstBlock(g) + blocksPerGroup_));
    const GroupRelocation r{g, source.GroupInodeTable(g), at, at + 1, at + 2};
    plan.dataMoves.emplace_back(source.GroupInodeBitmap(g), r.inodeBitmap);
    for (std::uint32_t i = 0; i < itableBlocks_; ++i) plan.dataMoves.emplace_back(r.oldTable + i, r.table + i);
    for (const std::uint64_t b : {source.GroupBlockBitmap(g), source.GroupInodeBitmap(g)})
      if (b < end) plan.freed.push_back(b);
    for (std::uint32_t i = 0; i < itableBlocks_; ++i)
      if (r.oldTable + i < end) plan.freed.push_back(r.oldTable + i);
    relocations.push_back(r);
  }
  return relocations;
}

void Ext2fsProcessor::PlanShrinkResizeInode(Ext2fsProcessor& source, ShrinkPlan& plan,
                                            std::vector<PlannedWrite>& resizeWrites) {
  const std::uint64_t end = plan.newCount;
  // The resize inode keeps the copies of the groups that stay and drops the
  // others. Each list is written as the new layout makes it and its block
  // count is counted anew, not changed by a difference: a shrink cut off
  // before may have dropped some copies already (the check let only those
  // of the groups that go be missing).
  const bool resizeInode = (super_.featureCompat & ext::Compat::kResizeInode) && reservedGdt_ != 0;
  const std::uint32_t apb = blockSize_ / 4;
  std::uint32_t newBackups = 0;  // the copies a list holds in the new layout
  for (std::uint32_t g = 1; g < plan.newGroups; ++g)
    if (GroupHasSuperblock(g)) ++newBackups;
  std::vector<std::uint8_t> resize;
  if (resizeInode) {
    source.ReadInode(kResizeInodeNo, resize);
    const std::uint32_t dind = ext::InodeAt(resize.data()).Block(kDindSlot);
    if (dind == 0 || dind >= end) RefuseShrink(CORVANE_HERE, Msg::Id::ExtShrinkUnsupported, Msg::ExtShrinkUnsupported);
    if (newBackups > apb) RefuseShrink(CORVANE_HERE, Msg::Id::ExtShrinkUnsupported, Msg::ExtShrinkUnsupported);
    for (std::uint32_t j = 0; j < reservedGdt_; ++j) {
      const std::uint64_t primary = firstDataBlock_ + 1 + descBlocks_ + j;
      std::vector<std::uint8_t> list(blockSize_);
      source.ReadBlocks(primary, 1, list.data());
      std::vector<std::uint8_t> wanted(blockSize_, 0);
      std::uint32_t slot = 0;
      for (std::uint32_t g = 1; g < plan.newGroups; ++g) {
        if (!GroupHasSuperblock(g)) continue;
        const std::uint64_t copy = primary + std::uint64_t{g} * blocksPerGroup_;
        if (ext::BlockPointerAt(list.data(), slot) != copy)
          throw CorruptInode(CORVANE_HERE, Common::Error(CORVANE_HERE, Msg::Id::ExtResizeInodeCut, Msg::ExtResizeInodeCut));
        ext::SetBlockPointerAt(wanted.data(), slot++, static_cast<std::uint32_t>(copy));
      }
      if (wanted != list) resizeWrites.push_back(PlannedWrite{primary, 1, std::move(wanted)});
    }
  }

  // Fewer groups may need fewer descriptor blocks. The ones given up become
  // reserved descriptor blocks of the resize inode (listing their copies in
  // the groups that stay), or free blocks when there is no resize inode.
  const std::uint32_t neededDesc = (plan.newGroups - 1) / (blockSize_ / descSize_) + 1;
  if (neededDesc < descBlocks_) {
    const std::uint32_t given = descBlocks_ - neededDesc;
    if (super_.featureCompat & ext::Compat::kResizeInode) {
      if (resize.empty()) source.ReadInode(kResizeInodeNo, resize);
      const std::uint32_t dind = ext::InodeAt(resize.data()).Block(kDindSlot);
      if (dind == 0 || dind >= end) RefuseShrink(CORVANE_HERE, Msg::Id::ExtShrinkUnsupported, Msg::ExtShrinkUnsupported);
      std::vector<std::uint8_t> dindBytes(blockSize_);
      source.ReadBlocks(dind, 1, dindBytes.data());
      // The resize inode holds at most one block address's worth of reserved
      // blocks: past that, the last reserved blocks (and their copies) are
      // given up and become free.
      const std::uint32_t kept = std::min(apb, reservedGdt_ + given);
      const std::uint32_t dropped = reservedGdt_ + given - kept;
      for (std::uint32_t i = 0; i < dropped && i < reservedGdt_; ++i) {
        const std::uint64_t primary = firstDataBlock_ + 1 + descBlocks_ + reservedGdt_ - 1 - i;
        ext::SetBlockPointerAt(dindBytes.data(), (descBlocks_ + reservedGdt_ - 1 - i) % apb, 0);
        plan.freed.push_back(primary);
        for (std::uint32_t g = 1; g < plan.newGroups; ++g)
          if (GroupHasSuperblock(g)) plan.freed.push_back(primary + std::uint64_t{g} * blocksPerGroup_);
      }
      for (std::uint32_t j = 0; j < given && j < kept; ++j) {
        const std::uint64_t primary = firstDataBlock_ + 1 + neededDesc + j;
        ext::SetBlockPointerAt(dindBytes.data(), (neededDesc + j) % apb, static_cast<std::uint32_t>(primary));
        std::vector<std::uint8_t> list(blockSize_, 0);
        std::uint32_t slot = 0;
        for (std::uint32_t g = 1; g < plan.newGroups; ++g) {
          if (!GroupHasSuperblock(g)) continue;
          ext::SetBlockPointerAt(list.data(), slot++, static_cast<std::uint32_t>(primary + std::uint64_t{g} * blocksPerGroup_));
        }
        resizeWrites.push_back(PlannedWrite{primary, 1, std::move(list)});
      }
      resizeWrites.push_back(PlannedWrite{dind, 1, std::move(dindBytes)});
      // Descriptor blocks that did not become reserved ones are free.
      for (std::uint32_t j = kept; j < given; ++j)
        for (std::uint32_t g = 0; g < plan.newGroups; ++g)
          if (GroupHasSuperblock(g)) plan.freed.push_back(GroupFirstBlock(g) + 1 + neededDesc + j);
      reservedGdt_ = kept;
      Sb(sb_.data()).SetReservedGdtBlocks(static_cast<std::uint16_t>(reservedGdt_));
    } else {
      for (std::uint32_t g = 0; g < plan.newGroups; ++g)
        if (GroupHasSuperblock(g))
          for (std::uint32_t j = 0; j < given; ++j) plan.freed.push_back(GroupFirstBlock(g) + 1 + neededDesc + j);
    }
    descBlocks_ = neededDesc;
    // Meta block groups cut back into the classic table's groups: every
    // group that stays has its descriptor in the (shorter) classic table.
    if (super_.featureIncompat & ext::Incompat::kMetaBg) Sb(sb_.data()).SetFirstMetaBg(neededDesc);
  }

  // The resize inode's block count: its double-indirect block, the reserved
  // descriptor blocks and the copies each of them lists.
  if (!resize.empty()) {
    const std::uint64_t blocks512 =
        (1 + std::uint64_t{reservedGdt_} * (1 + newBackups)) * (blockSize_ / 512);
    const std::uint64_t before = ext::InodeAt(resize.data()).BlocksLo() |
                                 (std::uint64_t{ext::InodeAt(resize.data()).BlocksHigh()} << 32);
    if (blocks512 != before) {
      ext::InodeAt(resize.data()).SetBlocksLo(static_cast<std::uint32_t>(blocks512));
      ext::InodeAt(resize.data()).SetBlocksHigh(static_cast<std::uint16_t>(blocks512 >> 32));
      SetInodeChecksum(kResizeInodeNo, resize.data());
      plan.inodes[kResizeInodeNo] = std::move(resize);
    }
  }
}

void Ext2fsProcessor::PlanShrinkTableBlocks(Ext2fsProcessor& source, const ShrinkPlan& plan,
                                            const InodeRenumbering& renumber,
                                            const std::vector<GroupRelocation>& relocations,
                                            std::map<std::uint64_t, std::vector<std::uint8_t>>& tableBlocks,
                                            std::map<std::uint64_t, std::vector<std::uint8_t>>& newNumbers,
                                            std::vector<PlannedWrite>& resizeWrites) {
  const std::uint64_t end = plan.newCount;
  // The inode-table blocks that hold changed inodes. Inodes that take new
  // numbers are written first on their own, into the table blocks as the
  // volume has them (the others of those blocks as they were): until the
  // superblock and descriptors change, the volume then has each such file
  // under both numbers, names pointing at either, and a stop leaves nothing
  // that e2fsck must take a name from.
  // Puts an inode into the copy of table block `from` that goes to `at`.
  const auto place = [&](std::map<std::uint64_t, std::vector<std::uint8_t>>& blocks, std::uint64_t at,
                         std::uint64_t from, std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    auto it = blocks.find(at);
    if (it == blocks.end()) {
      std::vector<std::uint8_t> block(blockSize_);
      source.ReadBlocks(from, 1, block.data());
      it = blocks.emplace(at, std::move(block)).first;
    }
    std::memcpy(it->second.data() + offset, bytes.data(), inodeSize_);
  };
  const auto tableBlockOf = [&](std::uint32_t number, std::uint64_t& from, std::uint32_t& offset) {
    from = source.InodeBlock(number, offset);
    // The block is read where it was and written where the table lies now.
    std::uint64_t at = from;
    for (const GroupRelocation& r : relocations)
      if (r.group == (number - 1) / inodesPerGroup_) at = r.table + (from - r.oldTable);
    return at;
  };
  for (const auto& [number, bytes] : plan.inodes) {
    if (number == kResizeInodeNo) continue;
    std::uint32_t offset = 0;
    std::uint64_t from = 0;
    const std::uint64_t at = tableBlockOf(number, from, offset);
    if (renumber.IsNewNumber(number) && from < end) place(newNumbers, from, from, offset, bytes);
    place(tableBlocks, at, from, offset, bytes);
  }
  if (const auto it = plan.inodes.find(kResizeInodeNo); it != plan.inodes.end()) {
    // The resize inode's table block as the other inodes leave it, with the
    // resize inode's new bytes.
    std::uint32_t offset = 0;
    std::uint64_t from = 0;
    const std::uint64_t at = tableBlockOf(kResizeInodeNo, from, offset);
    std::map<std::uint64_t, std::vector<std::uint8_t>> late;
    if (const auto t = tableBlocks.find(at); t != tableBlocks.end()) late.emplace(at, t->second);
    place(late, at, from, offset, it->second);
    resizeWrites.push_back(PlannedWrite{at, 1, std::move(late.begin()->second)});
  }
}

void Ext2fsProcessor::SetClaimedBlockFields(const BitmapClaim& c, std::uint8_t* gd) {
  if (!c.written) return;
  SetGroupField(gd, ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi, c.free, 16);
  if (HasGroupChecksums()) SetGroupFlags(gd, GroupDesc(gd).Lo().Flags() & ~ext::kBgBlockUninit);
  SetBlockBitmapChecksum(gd, c.bits.data());
}

std::vector<Ext2fsProcessor::BitmapClaim> Ext2fsProcessor::PlanShrinkClaims(
    Ext2fsProcessor& source, const ShrinkPlan& plan, ShrinkAllocator& alloc,
    const std::vector<GroupRelocation>& relocations, InodeRenumbering& renumber, std::vector<PlannedWrite>& claims) {
  const std::uint64_t end = plan.newCount;
  // Stage 1, blocks: the old bitmap with the blocks taken (alloc.Taken()
  // holds both) and every block past the new end marked.
  std::vector<BitmapClaim> claimed(plan.newGroups);
  for (std::uint32_t g = 0; g < plan.newGroups; ++g) {
    BitmapClaim& c = claimed[g];
    c.free = BuildCutBlockBitmap(g, end, alloc.Taken(), c.bits);
    const auto relocated =
        std::find_if(relocations.begin(), relocations.end(), [g](const GroupRelocation& r) { return r.group == g; });
    c.written = relocated != relocations.end() ||
                std::memcmp(c.bits.data(), blockBitmaps_[g].data(), blockSize_) != 0;
    if (!c.written) continue;
    claims.push_back(PlannedWrite{source.GroupBlockBitmap(g), 1, c.bits});
    if (relocated != relocations.end()) claims.push_back(PlannedWrite{relocated->blockBitmap, 1, c.bits});
  }
  // Stage 1, inodes: new numbers in the bitmaps where the old layout has
  // them (a relocated group's bitmap is copied from there) and where the new
  // layout has them.
  {
    std::vector<PlannedWrite> inodeBitmaps;
    renumber.PlanBitmaps(inodeBitmaps);
    for (PlannedWrite& w : inodeBitmaps) {
      const std::uint32_t g = renumber.GroupOfBitmapWrite(w.block);
      if (source.GroupInodeBitmap(g) != w.block) claims.push_back(PlannedWrite{source.GroupInodeBitmap(g), 1, w.bytes});
      claims.push_back(std::move(w));
    }
  }
  // Stage 1, counts: the old layout's primary superblock and descriptors.
  {
    const std::vector<std::uint8_t> keptGdt = source.gdt_, keptSb = source.sb_;
    std::uint64_t freeBlocks = 0;
    for (std::uint32_t g = 0; g < source.groupCount_; ++g) {
      std::uint8_t* gd = source.Descriptor(g);
      if (g < plan.newGroups) {
        SetClaimedBlockFields(claimed[g], gd);
        if (renumber.TouchedBitmap(g)) {
          // The inode fields as the new layout has them.
          const auto now = GroupDesc(Descriptor(g));
          const auto was = GroupDesc(gd);
          for (const auto& [lo, hi] : {std::pair{ext::Gd::kFreeInodesLo, ext::Gd::kFreeInodesHi},
                                       std::pair{ext::Gd::kUsedDirsLo, ext::Gd::kUsedDirsHi},
                                       std::pair{ext::Gd::kItableUnusedLo, ext::Gd::kItableUnusedHi},
                                       std::pair{ext::Gd::kInodeBitmapCsumLo, ext::Gd::kInodeBitmapCsumHi}})
            was.SetCount(lo, hi, now.Count(lo, hi));
          if (HasGroupChecksums())
            SetGroupFlags(gd, (was.Lo().Flags() & ~ext::kBgInodeUninit) | (now.Lo().Flags() & ext::kBgInodeUninit));
        }
        if (source.HasGroupChecksums()) source.SealDescriptor(g, gd);
      }
      freeBlocks += source.GroupFreeBlocks(g);
    }
    std::uint64_t freeInodes = 0;
    for (std::uint32_t g = 0; g < source.groupCount_; ++g) freeInodes += source.GroupFreeInodes(g);
    source.SbSetFreeBlocks(source.sb_.data(), freeBlocks);
    // A journal replayed home before the first write leaves nothing to recover.
    const std::uint32_t incompat = Sb(source.sb_.data()).FeatureIncompat();
    Sb(source.sb_.data())
        .SetFeatureIncompat((incompat & ~ext::Incompat::kRecover) |
                            (Sb(sb_.data()).FeatureIncompat() & ext::Incompat::kRecover));
    Sb(source.sb_.data()).SetFreeInodesCount(static_cast<std::uint32_t>(freeInodes));
    source.PlanGroupCopies(source, claims, true);
    source.gdt_ = keptGdt;
    source.sb_ = keptSb;
  }
  return claimed;
}

std::vector<Ext2fsProcessor::PlannedWrite> Ext2fsProcessor::PlanClaimedLayout(Ext2fsProcessor& source,
                                                                              const ShrinkPlan& plan,
                                                                              const std::vector<BitmapClaim>& claimed) {
  std::vector<PlannedWrite> layout;
  // Stage 3: the new layout counting the bitmaps as the claims left them; a
  // group the claims did not change keeps its old block fields.
  {
    const std::vector<std::uint8_t> finalGdt = gdt_, finalSb = sb_;
    std::uint64_t freeBlocks = 0;
    for (std::uint32_t g = 0; g < plan.newGroups; ++g) {
      std::uint8_t* gd = Descriptor(g);
      if (claimed[g].written) {
        SetClaimedBlockFields(claimed[g], gd);
      } else {
        const auto was = GroupDesc(source.Descriptor(g));
        const auto now = GroupDesc(gd);
        for (const auto& [lo, hi] : {std::pair{ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi},
                                     std::pair{ext::Gd::kBlockBitmapCsumLo, ext::Gd::kBlockBitmapCsumHi}})
          now.SetCount(lo, hi, was.Count(lo, hi));
        if (HasGroupChecksums())
          SetGroupFlags(gd, (now.Lo().Flags() & ~ext::kBgBlockUninit) | (was.Lo().Flags() & ext::kBgBlockUninit));
      }
      if (HasGroupChecksums()) SealDescriptor(g, gd);
      freeBlocks += GroupFreeBlocks(g);
    }
    SbSetFreeBlocks(sb_.data(), freeBlocks);
    PlanGroupCopies(source, layout);
    gdt_ = finalGdt;
    sb_ = finalSb;
  }
  return layout;
}

void Ext2fsProcessor::PlanShrink(Ext2fsProcessor& source, std::vector<PlannedWrite>& claims,
                                 std::vector<PlannedWrite>& writes,
                                 std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves) {
  ShrinkPlan plan;
  plan.newCount = blockCount_;
  plan.newGroups = static_cast<std::uint32_t>((plan.newCount - firstDataBlock_ - 1) / blocksPerGroup_ + 1);
  const std::uint64_t end = plan.newCount;
  const std::uint32_t oldGroups = source.groupCount_;
  // The fixed metadata of the groups that stay is taken; everything else
  // below the end is free or an inode's block.
  ShrinkAllocator alloc(source.used_, static_cast<std::uint32_t>(end));

  const std::vector<GroupRelocation> relocations = PlanRelocations(source, plan, alloc);

  std::vector<LiveInode> inodes = ReadLiveInodes(source);
  // Inodes of the groups that go take free numbers in the groups that stay.
  InodeRenumbering renumber(*this, source, plan.newGroups);
  for (const LiveInode& live : inodes)
    if (live.number > plan.newGroups * inodesPerGroup_)
      renumber.Move(live.number, (ext::InodeAt(live.bytes.data()).Mode() & ext::Inode::kTypeMask) == ext::Inode::kDir);

  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint8_t>>> directories;
  RemapLiveInodes(source, inodes, renumber, plan, alloc, directories);
  const std::size_t directoryWrites = plan.blocks.size();
  if (!renumber.Empty()) RewriteDirectories(directories, renumber, plan, source);
  // Directory blocks rewritten where they lie name the new numbers: they go
  // after the inode tables, so that a name never points at a number whose
  // inode is not written yet (those written to free places are reached only
  // through their directory's inode).
  std::vector<PlannedWrite> lateDirectories;
  for (std::size_t i = directoryWrites; i < plan.blocks.size();) {
    const std::uint64_t b = plan.blocks[i].block;
    if (b < source.used_.BitCount() && source.used_.IsSet(static_cast<std::uint32_t>(b))) {
      lateDirectories.push_back(std::move(plan.blocks[i]));
      plan.blocks.erase(plan.blocks.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  for (const GroupRelocation& r : relocations) {
    std::uint8_t* gd = Descriptor(r.group);
    SetGroupField(gd, ext::Gd::kBlockBitmapLo, ext::Gd::kBlockBitmapHi, r.blockBitmap, 32);
    SetGroupField(gd, ext::Gd::kInodeBitmapLo, ext::Gd::kInodeBitmapHi, r.inodeBitmap, 32);
    SetGroupField(gd, ext::Gd::kInodeTableLo, ext::Gd::kInodeTableHi, r.table, 32);
  }
  // The resize inode's lists, its double-indirect block and the inode
  // itself describe the new layout only: they are written once the
  // descriptors have changed.
  std::vector<PlannedWrite> resizeWrites;

  PlanShrinkResizeInode(source, plan, resizeWrites);

  std::map<std::uint64_t, std::vector<std::uint8_t>> tableBlocks, newNumbers;
  PlanShrinkTableBlocks(source, plan, renumber, relocations, tableBlocks, newNumbers, resizeWrites);

  // The bitmaps and inode tables of dropped groups may lie below the end
  // (flex groups keep them together): they become free.
  for (std::uint32_t g = plan.newGroups; g < oldGroups; ++g) {
    for (std::uint64_t b : {source.GroupBlockBitmap(g), source.GroupInodeBitmap(g)})
      if (b < end) plan.freed.push_back(b);
    for (std::uint32_t i = 0; i < itableBlocks_; ++i)
      if (source.GroupInodeTable(g) + i < end) plan.freed.push_back(source.GroupInodeTable(g) + i);
  }

  // The stages of the writes, each leaving a volume in which no block or
  // inode in use is marked free and no free count is above the truth (a
  // stop between two writes at most leaves blocks marked used that nothing
  // uses, counts below the truth, or a bitmap whose checksum its descriptor
  // does not have yet; e2fsck puts those right):
  // 1. claims: the block bitmaps of the groups that stay mark every block
  //    the shrink takes, the inode bitmaps the new inode numbers, and the
  //    primary superblock and descriptors of the old layout count them;
  // 2. the data and new blocks copied to those places, then the inodes and
  //    directory blocks that point at them;
  // 3. the superblock and descriptor copies of the new layout, counting the
  //    bitmaps as the claims left them (what the old layout still used
  //    stays marked);
  // 4. the resize inode, the final bitmaps (the blocks given up freed), and
  //    last the final superblock and descriptor copies (by the caller).
  Bitmap used;
  used.Assign(alloc.Taken());
  for (std::uint64_t b : plan.freed) used.Set(static_cast<std::uint32_t>(b), false);
  // Marks nothing owns (a stopped run's claims) end with the old layout:
  // the allocator never hands them out (they are taken in the old bitmaps),
  // so the final bitmaps mark only what the new volume uses. The claims of
  // stage 1 keep them, so a stop before the end leaves them as they were.
  const std::uint32_t unreachedEnd = std::min(static_cast<std::uint32_t>(end), source.unreached_.BitCount());
  for (std::uint32_t b = source.unreached_.FindNthUsed(0, 0, unreachedEnd); b != kNone32;
       b = source.unreached_.FindNthUsed(b + 1, 0, unreachedEnd))
    used.Set(b, false);

  const std::vector<BitmapClaim> claimed = PlanShrinkClaims(source, plan, alloc, relocations, renumber, claims);

  groupCount_ = plan.newGroups;
  gdt_.resize(std::size_t{plan.newGroups} * descSize_);
  std::uint64_t freeTotal = 0;
  std::vector<PlannedWrite> bitmaps;
  for (std::uint32_t g = 0; g < plan.newGroups; ++g) {
    std::vector<std::uint8_t> bits;
    const std::uint32_t free = BuildCutBlockBitmap(g, end, used, bits);
    std::uint8_t* gd = Descriptor(g);
    const bool changed = claimed[g].written || std::memcmp(bits.data(), blockBitmaps_[g].data(), blockSize_) != 0 ||
                         (GroupFlags(g) & ext::kBgBlockUninit) != 0;
    if (changed) {
      SetGroupField(gd, ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi, free, 16);
      if (HasGroupChecksums()) SetGroupFlags(gd, GroupFlags(g) & ~ext::kBgBlockUninit);
      SetBlockBitmapChecksum(gd, bits.data());
      bitmaps.push_back(PlannedWrite{GroupBlockBitmap(g), 1, bits});
      blockBitmaps_[g] = std::move(bits);
    }
    freeTotal += free;
    if (HasGroupChecksums()) SealDescriptor(g, gd);
  }

  SetCutCounts(source, end, plan.newGroups, freeTotal, used);

  std::vector<PlannedWrite> layout = PlanClaimedLayout(source, plan, claimed);

  // Order: new blocks in free space first, then the inodes under their new
  // numbers, the inodes that point at the new blocks, the directory blocks
  // that name new numbers; the new layout; the resize inode and the final
  // bitmaps; a write barrier after the inodes under their new numbers, after
  // the directory blocks and after the resize inode (whose lists go with
  // the layout they follow: its reserved blocks lie after the table).
  std::vector<PlannedWrite> early;
  for (auto& [at, bytes] : newNumbers) early.push_back(PlannedWrite{at, 1, std::move(bytes)});
  EmitCutPlan(plan, tableBlocks, bitmaps, writes, moves, &early, &lateDirectories, {&layout, &resizeWrites});
}

}  // namespace resizer

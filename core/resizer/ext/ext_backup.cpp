// The used-block bitmaps an ext volume hands to copies and backups: read from
// the live volume's block bitmaps (after the full check), collected by a
// snapshot from its own copies of them, or built by the incremental hash and
// the directory-tree walk. Before a bitmap leaves, the blocks a restore's
// fix-up writes anew leave it: the superblock and descriptor copies past
// group 0, the tails of inode tables never used, whole groups never
// initialised, the bad-block list's unreadable blocks and the resize inode's
// reserved descriptor copies, when the caller runs that fix-up on whatever
// it writes from the bitmap and says so (SetKeepRebuildableBlocks(false));
// by default they stay, so that no copy lacks a backup superblock.
#include <algorithm>
#include <cstring>

#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace ext = Codec::Ext;
using namespace ext_layout;

namespace ext_backup {
inline constexpr std::uint32_t kBadBlocksInode = 1;
inline constexpr std::uint32_t kResizeInode = 7;
}  // namespace ext_backup
using namespace ext_backup;

void Ext2fsProcessor::RemoveUnneededBlocks(Bitmap& bitmap, bool checkInodeBlocks) {
  if (keepRebuildable_) return;
  // The data blocks of the bad-block list (unreadable) and of the resize
  // inode (the reserved descriptor blocks' copies in the other groups); the
  // resize inode's own map blocks, group 0's reserved descriptor blocks,
  // stay.
  std::vector<std::uint8_t> inode;
  for (const std::uint32_t number : {kBadBlocksInode, kResizeInode}) {
    if (number == kResizeInode && !(super_.featureCompat & ext::Compat::kResizeInode)) continue;
    ReadInode(number, inode);
    if (number != kBadBlocksInode && ext::InodeAt(inode.data()).LinksCount() == 0) continue;
    ForEachInodeBlock(
        inode.data(), [this](std::uint64_t b, std::uint8_t* out) { ReadBlocks(b, 1, out); },
        [&](std::uint64_t, std::uint64_t physical, std::uint64_t count) {
          const auto f = static_cast<std::uint32_t>(physical), e = static_cast<std::uint32_t>(physical + count);
          if (checkInodeBlocks && bitmap.CountUsed(f, e) != e - f) throw CorruptBlockBitmap(CORVANE_HERE);
          bitmap.SetRange(f, e, false);
        },
        [](std::uint64_t) {});
  }

  const std::uint32_t perBlock = blockSize_ / descSize_;
  const std::uint64_t classicGroups = std::uint64_t{descBlocks_} * perBlock;
  Bitmap drop;
  drop.Create(bitmap.BitCount());
  const auto clear = [&](std::uint64_t first, std::uint64_t count) {
    const std::uint64_t end = std::min<std::uint64_t>(first + count, drop.BitCount());
    if (first < end) drop.SetRange(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end), true);
  };
  for (std::uint32_t g = 1; g < groupCount_; ++g) {
    const std::uint16_t flags = GroupFlags(g);
    if (flags & kBgInodeUninit) {
      clear(GroupInodeBitmap(g), 1);
      clear(GroupInodeTable(g), itableBlocks_);
    } else {
      const std::uint32_t tail = std::min(itableBlocks_, GroupUnusedInodes(g) / inodesPerBlock_);
      clear(GroupInodeTable(g) + itableBlocks_ - tail, tail);
    }
    const std::uint64_t first = GroupFirstBlock(g);
    if (flags & kBgBlockUninit) {
      clear(first, GroupBlocks(g, blockCount_));
    } else if (g < classicGroups) {
      if (GroupHasSuperblock(g)) clear(first, 1 + std::uint64_t{descBlocks_});
    } else {
      const bool super = GroupHasSuperblock(g);
      if (super) clear(first, 1);
      const std::uint32_t next = (g + 1) % perBlock;
      if (next == 0 || next == 2) clear(first + (super ? 1 : 0), 1);
    }
  }

  // What the volume reads as it stands stays, wherever it lies (another
  // group's metadata may lie in a group never initialised): the bitmaps
  // of the groups that use them, the used part of every initialised inode
  // table, group 0's superblock and descriptors, the multiple-mount block.
  Bitmap needed;
  needed.Create(bitmap.BitCount());
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint16_t flags = GroupFlags(g);
    if (!(flags & kBgBlockUninit)) needed.Set(static_cast<std::uint32_t>(GroupBlockBitmap(g)), true);
    if (flags & kBgInodeUninit) continue;
    needed.Set(static_cast<std::uint32_t>(GroupInodeBitmap(g)), true);
    const std::uint32_t tail = g == 0 ? 0 : std::min(itableBlocks_, GroupUnusedInodes(g) / inodesPerBlock_);
    needed.SetRange(static_cast<std::uint32_t>(GroupInodeTable(g)),
                    static_cast<std::uint32_t>(GroupInodeTable(g) + itableBlocks_ - tail), true);
  }
  needed.SetRange(0, std::min<std::uint32_t>(blockCount_, firstDataBlock_ + 1 + descBlocks_), true);
  if (super_.featureIncompat & ext::Incompat::kMmp) {
    const std::uint64_t mmp = Sb(sb_.data()).MmpBlock();
    if (mmp < needed.BitCount()) needed.Set(static_cast<std::uint32_t>(mmp), true);
  }
  std::uint8_t* bits = bitmap.Bits();
  const std::uint8_t* dropped = drop.Bits();
  const std::uint8_t* kept = needed.Bits();
  for (std::size_t i = 0; i < bitmap.WordBytes(); ++i) bits[i] &= static_cast<std::uint8_t>(~(dropped[i] & ~kept[i]));
}

void Ext2fsProcessor::GetBitmap(Bitmap& bitmap) {
  // After a traversal, the blocks a restore of the kept inodes needs; after
  // the hash, the blocks its walk found (both already without what a
  // restore rebuilds).
  if (traversed_ || bitmapReady_) {
    bitmap.Assign(filterBlocks_);
    return;
  }
  if (!controlRead_) ReadControlStructures(0, nullptr);
  Bitmap out;
  out.Assign(used_);
  RemoveUnneededBlocks(out, true);
  bitmap.Swap(out);
}

void Ext2fsProcessor::GetBitmapSnapshot(Bitmap& bitmap) {
  auto* snapshot = dynamic_cast<Fdisk::SnapshotVolume*>(disk_);
  // A journal to replay changes blocks the snapshot's bitmaps do not show.
  if (traversed_ || bitmapReady_ || (super_.featureIncompat & ext::Incompat::kRecover) || !snapshot ||
      !snapshot->CanCollectExt2Bitmap()) {
    GetBitmap(bitmap);
    return;
  }
  ReadGroupDescriptors();
  Bitmap bits;
  bits.Create(blockCount_);
  Fdisk::Ext2BitmapRequest request;
  request.blockSize = blockSize_;
  request.blockCount = blockCount_;
  request.firstDataBlock = firstDataBlock_;
  request.blocksPerGroup = blocksPerGroup_;
  request.groupCount = groupCount_;
  request.groups.resize(groupCount_);
  for (std::uint32_t g = 0; g < groupCount_; ++g)
    request.groups[g] = {GroupBlockBitmap(g), 0, (GroupFlags(g) & kBgBlockUninit) != 0};
  request.bits = bits.Bits();
  if (const Common::Error e = snapshot->CollectExt2Bitmap(request); e.HasError()) throw SnapshotFailed(CORVANE_HERE, e);

  // The snapshot must show the volume the descriptors were read from.
  RereadSuperblock();
  if (super_.featureIncompat & ext::Incompat::kRecover)
    throw UnfinishedTransactions(CORVANE_HERE,
                                 Common::Error(CORVANE_HERE, Msg::Id::ExtNeedsRecovery, Msg::ExtNeedsRecovery));
  ReadGroupDescriptors();
  // A group whose bitmap was never written is built as a read builds it;
  // every other group's bitmap must mark its own metadata.
  bits.SetRange(0, firstDataBlock_, true);
  std::vector<std::uint8_t> built(blockSize_);
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint64_t first = GroupFirstBlock(g);
    const std::uint32_t count = GroupBlocks(g, blockCount_);
    if (GroupFlags(g) & kBgBlockUninit) {
      BuildUninitBlockBitmap(g, built.data());
      for (std::uint32_t i = 0; i < count; ++i)
        if (built[i / 8] & (1u << (i % 8))) bits.Set(static_cast<std::uint32_t>(first + i), true);
      continue;
    }
    const auto marked = [&](std::uint64_t from, std::uint64_t n) {
      return bits.CountUsed(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(from + n)) == n;
    };
    const std::uint64_t overheadFrom = g == 0 ? 0 : first;
    if (!marked(overheadFrom, first + GroupSuperblockOverhead(g) - overheadFrom) || !marked(GroupBlockBitmap(g), 1) ||
        !marked(GroupInodeBitmap(g), 1) || !marked(GroupInodeTable(g), itableBlocks_))
      throw CorruptBlockBitmap(CORVANE_HERE);
  }
  RemoveUnneededBlocks(bits, false);
  bitmap.Swap(bits);
}

}  // namespace resizer

// Moving and growing ext volumes. The destination processor takes the
// source's state, plans every block it will write (new groups' bitmaps and
// inode tables, the old last group's bitmap, the resize inode's lists of
// reserved descriptor copies, the superblock and descriptor copies) and only
// then copies the used blocks to the new place, when there is one, and
// writes the plan: a refusal leaves the volume as it was.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>

#include "core/codec/le.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/library/copy_pipeline.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext = Codec::Ext;

namespace ext_grow {
inline constexpr std::uint32_t kResizeInodeNumber = 7;
inline constexpr std::size_t kDoubleIndirectSlot = 13;
// A last group must hold its metadata and this many blocks besides.
inline constexpr std::uint32_t kLastGroupSlack = 50;

[[noreturn]] void Refuse(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text) {
  throw ResizeImpossible(where, Common::Error(where, id, text));
}
}  // namespace ext_grow
using namespace ext_grow;
using namespace ext_layout;

void Ext2fsProcessor::CopyStateFrom(const Ext2fsProcessor& source) {
  boot_ = source.boot_;
  sb_ = source.sb_;
  gdt_ = source.gdt_;
  super_ = sb_.size() >= ext::kSuperBlockSize ? ext::DecodeSuperBlock(sb_) : ext::SuperBlock{};
  blockSize_ = source.blockSize_;
  blocksPerGroup_ = source.blocksPerGroup_;
  inodesPerGroup_ = source.inodesPerGroup_;
  inodeSize_ = source.inodeSize_;
  inodesPerBlock_ = source.inodesPerBlock_;
  itableBlocks_ = source.itableBlocks_;
  groupCount_ = source.groupCount_;
  descSize_ = source.descSize_;
  descBlocks_ = source.descBlocks_;
  reservedGdt_ = source.reservedGdt_;
  firstDataBlock_ = source.firstDataBlock_;
  inodesCount_ = source.inodesCount_;
  freeInodes_ = source.freeInodes_;
  firstIno_ = source.firstIno_;
  journalInode_ = source.journalInode_;
  journalBlocks_ = source.journalBlocks_;
  usedEnd_ = source.usedEnd_;
  resizeDind_ = source.resizeDind_;
  minBlocks_ = source.minBlocks_;
  maxBlocks_ = source.maxBlocks_;
  lastGroupMinimum_ = source.lastGroupMinimum_;
  checksumSeed_ = source.checksumSeed_;
  controlRead_ = source.controlRead_;
  used_.Assign(source.used_);
  blockBitmaps_ = source.blockBitmaps_;
  std::copy(std::begin(source.counters_), std::end(source.counters_), std::begin(counters_));
  blockCount_ = source.blockCount_;
  freeBlocks_ = source.freeBlocks_;
  badBlocks_ = source.badBlocks_;
  flags_ = source.flags_;
  fileCount_ = source.fileCount_;
  directoryCount_ = source.directoryCount_;
  fileBytes_ = source.fileBytes_;
  std::memcpy(label_, source.label_, sizeof label_);
  std::memcpy(volumeId_, source.volumeId_, sizeof volumeId_);
}

std::uint32_t Ext2fsProcessor::LastGroupMinimum() const {
  // Room for the group's copies, its own bitmaps and inode table and some data.
  return 1 + descBlocks_ + reservedGdt_ + 2 + itableBlocks_ + kLastGroupSlack;
}

std::uint64_t Ext2fsProcessor::TrimLastGroup(std::uint64_t count, std::uint64_t oldCount) const {
  // A last group (other than one that already exists whole) too small for
  // its metadata is left out.
  if (count <= firstDataBlock_ + 1) return count;
  const std::uint64_t lastGroup = (count - firstDataBlock_ - 1) / blocksPerGroup_;
  const std::uint64_t first = lastGroup * blocksPerGroup_ + firstDataBlock_;
  if (lastGroup > 0 && count - first < lastGroupMinimum_ && !(count >= oldCount && first < oldCount)) return first;
  return count;
}

void Ext2fsProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  if (!source) {
    PlanNewFileSystem(target);
    return;
  }
  auto* from = dynamic_cast<Ext2fsProcessor*>(source);
  if (!from || from->GetType() != GetType()) throw ResizeImpossible(CORVANE_HERE);
  // A source read from its disk is checked in full; one loaded from a stored
  // record carries its limits in the record.
  const bool onDisk = !from->sb_.empty() && from->Disk() != nullptr;
  if (onDisk && !from->controlRead_) from->ReadControlStructures(0, nullptr);
  const std::uint32_t blockBytes = from->blockSize_;
  if (sectorSize_ == 0 || blockBytes == 0 || blockBytes % sectorSize_ != 0) throw ResizeImpossible(CORVANE_HERE);
  const std::uint32_t perBlock = blockBytes / sectorSize_;
  if (target.wantedClusterSectors != 0 && target.wantedClusterSectors != perBlock) throw ResizeImpossible(CORVANE_HERE);
  CopyStateFrom(*from);
  sectorsPerBlock_ = perBlock;

  const std::uint64_t oldCount = from->blockCount_;
  std::uint64_t wanted = target.minimalSize ? from->minBlocks_ : partitionSectors_ / perBlock;
  // Past its largest size the file system leaves the rest of the partition unused.
  wanted = std::min<std::uint64_t>(wanted, from->maxBlocks_);
  wanted = TrimLastGroup(wanted, oldCount);
  if (wanted < from->minBlocks_) Refuse(CORVANE_HERE, Msg::Id::ExtBelowMinimum, Msg::ExtBelowMinimum);
  // In place or moved over itself, the blocks past the new end move below it
  // where the volume lies; copied to a place apart, the smaller volume is
  // written there and the source is only read.
  if (onDisk && wanted < oldCount) from->CheckShrink(wanted);
  blockCount_ = static_cast<std::uint32_t>(wanted);
  fsSectors_ = wanted * perBlock;
}

std::uint64_t Ext2fsProcessor::GrowMaximum() const {
  if (super_.featureIncompat & ext::Incompat::kMetaBg) return blockCount_;
  // The groups whose descriptors fit in the descriptor blocks there are and
  // in the reserved ones the resize inode keeps for growing.
  const bool resizeInode = (super_.featureCompat & ext::Compat::kResizeInode) != 0;
  std::uint64_t groups = std::uint64_t{descBlocks_ + (resizeInode ? reservedGdt_ : 0)} * (blockSize_ / descSize_);
  groups = std::min<std::uint64_t>(groups, 0xFFFFFFFFu / inodesPerGroup_);
  const std::uint64_t count = std::min<std::uint64_t>(groups * blocksPerGroup_ + firstDataBlock_, 0xFFFFFFFFu);
  return std::max<std::uint64_t>(count, blockCount_);
}

std::uint64_t Ext2fsProcessor::PlanNewGroups(std::uint32_t oldGroups, std::uint32_t newGroups, std::uint64_t newCount,
                                             std::vector<PlannedWrite>& writes) {
  const auto block = [](std::uint64_t at, std::vector<std::uint8_t> bytes) {
    return PlannedWrite{at, 1, std::move(bytes)};
  };
  std::uint64_t addedFree = 0;
  for (std::uint32_t g = oldGroups; g < newGroups; ++g) {
    const std::uint64_t first = GroupFirstBlock(g);
    const std::uint32_t count = GroupBlocks(g, newCount);
    const std::uint32_t overhead = GroupSuperblockOverhead(g);
    const std::uint32_t meta = overhead + 2 + itableBlocks_;
    std::vector<std::uint8_t> bits(blockSize_, 0xFF);
    std::memset(bits.data(), 0, blocksPerGroup_ / 8);
    for (std::uint32_t i = 0; i < meta; ++i) SetBit(bits.data(), i);
    for (std::uint32_t i = count; i < blocksPerGroup_; ++i) SetBit(bits.data(), i);
    std::vector<std::uint8_t> inodes(blockSize_, 0xFF);
    std::memset(inodes.data(), 0, inodesPerGroup_ / 8);

    std::uint8_t* gd = Descriptor(g);
    std::memset(gd, 0, descSize_);
    SetGroupField(gd, ext::Gd::kBlockBitmapLo, ext::Gd::kBlockBitmapHi, first + overhead, 32);
    SetGroupField(gd, ext::Gd::kInodeBitmapLo, ext::Gd::kInodeBitmapHi, first + overhead + 1, 32);
    SetGroupField(gd, ext::Gd::kInodeTableLo, ext::Gd::kInodeTableHi, first + overhead + 2, 32);
    SetGroupField(gd, ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi, count - meta, 16);
    SetGroupField(gd, ext::Gd::kFreeInodesLo, ext::Gd::kFreeInodesHi, inodesPerGroup_, 16);
    if (HasGroupChecksums()) {
      SetGroupField(gd, ext::Gd::kItableUnusedLo, ext::Gd::kItableUnusedHi, inodesPerGroup_, 16);
      SetGroupFlags(gd, ext::kBgInodeUninit | ext::kBgItableZeroed);
    }
    SetBlockBitmapChecksum(gd, bits.data());
    SetInodeBitmapChecksum(gd, inodes.data());
    addedFree += count - meta;
    writes.push_back(PlannedWrite{first + overhead + 2, itableBlocks_, {}});
    writes.push_back(block(first + overhead, std::move(bits)));
    writes.push_back(block(first + overhead + 1, std::move(inodes)));
  }
  return addedFree;
}

void Ext2fsProcessor::PlanGrow(Ext2fsProcessor& source, std::vector<PlannedWrite>& writes) {
  const std::uint32_t oldGroups = source.groupCount_;
  const std::uint64_t oldCount = source.blockCount_;
  const std::uint64_t newCount = blockCount_;
  const auto newGroups = static_cast<std::uint32_t>((newCount - firstDataBlock_ - 1) / blocksPerGroup_ + 1);
  const std::uint32_t apb = blockSize_ / 4;
  const auto block = [](std::uint64_t at, std::vector<std::uint8_t> bytes) {
    return PlannedWrite{at, 1, std::move(bytes)};
  };

  // The resize inode: its double-indirect block lists the reserved
  // descriptor blocks, each of which lists its copies in the later groups.
  const bool resizeInode = (super_.featureCompat & ext::Compat::kResizeInode) && reservedGdt_ != 0;
  std::vector<std::uint8_t> inode, dindBytes(blockSize_);
  std::uint32_t dind = 0;
  std::int64_t inodeBlocksDelta = 0;  // 512-byte units
  bool dindChanged = false;
  if (resizeInode) {
    source.ReadInode(kResizeInodeNumber, inode);
    dind = ext::InodeAt(inode.data()).Block(kDoubleIndirectSlot);
    if (dind == 0 || dind >= oldCount) throw CorruptInode(CORVANE_HERE);
    source.ReadBlocks(dind, 1, dindBytes.data());
  }
  // More groups than the descriptor blocks hold: reserved descriptor blocks
  // (and their copies) leave the resize inode and become descriptor blocks.
  const std::uint32_t needed = (newGroups - 1) / (blockSize_ / descSize_) + 1;
  if (needed > descBlocks_) {
    const std::uint32_t added = needed - descBlocks_;
    if (!resizeInode || added > reservedGdt_)
      Refuse(CORVANE_HERE, Msg::Id::ExtGrowNeedsDescriptors, Msg::ExtGrowNeedsDescriptors);
    for (std::uint32_t i = 0; i < added; ++i) {
      const std::uint64_t primary = firstDataBlock_ + 1 + descBlocks_ + i;
      const std::uint32_t slot = (descBlocks_ + i) % apb;
      if (ext::BlockPointerAt(dindBytes.data(), slot) != primary) throw CorruptInode(CORVANE_HERE);
      std::vector<std::uint8_t> list(blockSize_);
      source.ReadBlocks(primary, 1, list.data());
      std::uint32_t copies = 0;
      for (std::uint32_t k = 0; k < apb; ++k)
        if (ext::BlockPointerAt(list.data(), k) != 0) ++copies;
      ext::SetBlockPointerAt(dindBytes.data(), slot, 0);
      inodeBlocksDelta -= std::int64_t{1 + copies} * (blockSize_ / 512);
      dindChanged = true;
    }
    descBlocks_ += added;
    reservedGdt_ -= added;
    Sb(sb_.data()).SetReservedGdtBlocks(static_cast<std::uint16_t>(reservedGdt_));
  }

  groupCount_ = newGroups;
  gdt_.resize(std::size_t{newGroups} * descSize_, 0);

  // The old last group takes the blocks up to its end.
  {
    const std::uint32_t g = oldGroups - 1;
    const std::uint64_t first = GroupFirstBlock(g);
    const auto oldEnd = static_cast<std::uint32_t>(oldCount - first);
    const std::uint32_t newEnd = GroupBlocks(g, newCount);
    if (newEnd > oldEnd) {
      std::vector<std::uint8_t>& bits = blockBitmaps_[g];
      for (std::uint32_t i = oldEnd; i < newEnd; ++i) bits[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
      std::uint8_t* gd = Descriptor(g);
      SetGroupField(gd, ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi, GroupFreeBlocks(g) + (newEnd - oldEnd), 16);
      if (HasGroupChecksums()) SetGroupFlags(gd, GroupFlags(g) & ~ext::kBgBlockUninit);
      SetBlockBitmapChecksum(gd, bits.data());
      writes.push_back(block(GroupBlockBitmap(g), bits));
    }
  }

  // New groups keep their bitmaps and inode table inside themselves.
  const std::uint64_t addedFree = PlanNewGroups(oldGroups, newGroups, newCount, writes);

  // The new groups with a superblock copy add theirs to each reserved
  // descriptor block's list.
  if (resizeInode && newGroups > oldGroups) {
    for (std::uint32_t j = 0; j < reservedGdt_; ++j) {
      const std::uint64_t primary = firstDataBlock_ + 1 + descBlocks_ + j;
      if (ext::BlockPointerAt(dindBytes.data(), (descBlocks_ + j) % apb) != primary) throw CorruptInode(CORVANE_HERE);
      std::vector<std::uint8_t> list(blockSize_);
      source.ReadBlocks(primary, 1, list.data());
      std::uint32_t slot = 0;
      bool changed = false;
      for (std::uint32_t g = 1; g < newGroups; ++g) {
        if (!GroupHasSuperblock(g)) continue;
        if (slot >= apb) Refuse(CORVANE_HERE, Msg::Id::ExtGrowNeedsDescriptors, Msg::ExtGrowNeedsDescriptors);
        const std::uint64_t copy = primary + std::uint64_t{g} * blocksPerGroup_;
        const std::uint32_t entry = slot++;
        if (g < oldGroups) {
          if (ext::BlockPointerAt(list.data(), entry) != copy) throw CorruptInode(CORVANE_HERE);
          continue;
        }
        ext::SetBlockPointerAt(list.data(), entry, static_cast<std::uint32_t>(copy));
        inodeBlocksDelta += blockSize_ / 512;
        changed = true;
      }
      if (changed) writes.push_back(block(primary, std::move(list)));
    }
  }
  if (dindChanged) writes.push_back(block(dind, dindBytes));
  if (inodeBlocksDelta != 0) {
    std::uint64_t blocks512 = ext::InodeAt(inode.data()).BlocksLo() |
                              (std::uint64_t{ext::InodeAt(inode.data()).BlocksHigh()} << 32);
    blocks512 = static_cast<std::uint64_t>(static_cast<std::int64_t>(blocks512) + inodeBlocksDelta);
    ext::InodeAt(inode.data()).SetBlocksLo(static_cast<std::uint32_t>(blocks512));
    ext::InodeAt(inode.data()).SetBlocksHigh(static_cast<std::uint16_t>(blocks512 >> 32));
    SetInodeChecksum(kResizeInodeNumber, inode.data());
    std::uint32_t offset = 0;
    const std::uint64_t at = source.InodeBlock(kResizeInodeNumber, offset);
    std::vector<std::uint8_t> tableBlock(blockSize_);
    source.ReadBlocks(at, 1, tableBlock.data());
    std::memcpy(tableBlock.data() + offset, inode.data(), inodeSize_);
    writes.push_back(block(at, std::move(tableBlock)));
  }

  // Counts of the superblock; reserved blocks keep their share.
  std::uint8_t* sb = sb_.data();
  const std::uint64_t reserved = source.SbReservedBlocks(sb) * newCount / oldCount;
  SbSetBlockCount(sb, newCount);
  SbSetReservedBlocks(sb, reserved);
  const std::uint64_t lastOldAdded = GroupBlocks(oldGroups - 1, newCount) - (oldCount - GroupFirstBlock(oldGroups - 1));
  const std::uint64_t free = std::uint64_t{freeBlocks_} + lastOldAdded + addedFree;
  SbSetFreeBlocks(sb, free);
  inodesCount_ = newGroups * inodesPerGroup_;
  freeInodes_ += (newGroups - oldGroups) * inodesPerGroup_;
  Sb(sb).SetInodesCount(inodesCount_);
  Sb(sb).SetFreeInodesCount(freeInodes_);
  // The recorded overhead was that of the old size: the kernel counts it anew.
  Sb(sb).SetOverheadClusters(0);
  super_ = ext::DecodeSuperBlock(sb_);
  freeBlocks_ = static_cast<std::uint32_t>(free);

  for (std::uint32_t g = 0; g < newGroups; ++g)
    if (HasGroupChecksums()) SealDescriptor(g, Descriptor(g));
}

bool Ext2fsProcessor::PlanFreeingUnreached(const Ext2fsProcessor& source, std::vector<PlannedWrite>& writes) {
  // Marks a stopped run left (its claims, the metadata of groups a shrink
  // gave up) would otherwise travel with the bitmaps into the new volume,
  // where the checker reports them.
  const Bitmap& unreached = source.unreached_;
  if (unreached.BitCount() == 0) return false;
  std::uint64_t freed = 0;
  for (std::uint32_t g = 0; g < source.groupCount_; ++g) {
    const auto first = static_cast<std::uint32_t>(GroupFirstBlock(g));
    const std::uint32_t count = GroupBlocks(g, source.blockCount_);
    if (unreached.CountUsed(first, first + count) == 0) continue;
    std::vector<std::uint8_t>& bits = blockBitmaps_[g];
    std::uint32_t cleared = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto bit = static_cast<std::uint8_t>(1u << (i % 8));
      if (!unreached.IsSet(first + i) || !(bits[i / 8] & bit)) continue;
      bits[i / 8] &= static_cast<std::uint8_t>(~bit);
      used_.Set(first + i, false);
      ++cleared;
    }
    if (cleared == 0) continue;
    std::uint8_t* gd = Descriptor(g);
    SetGroupField(gd, ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi, GroupFreeBlocks(g) + cleared, 16);
    if (HasGroupChecksums()) SetGroupFlags(gd, GroupFlags(g) & ~ext::kBgBlockUninit);
    SetBlockBitmapChecksum(gd, bits.data());
    if (HasGroupChecksums()) SealDescriptor(g, gd);
    writes.push_back(PlannedWrite{GroupBlockBitmap(g), 1, bits});
    freed += cleared;
  }
  if (freed == 0) return false;
  freeBlocks_ = static_cast<std::uint32_t>(freeBlocks_ + freed);
  SbSetFreeBlocks(sb_.data(), freeBlocks_);
  super_ = ext::DecodeSuperBlock(sb_);
  return true;
}

void Ext2fsProcessor::PlanGroupCopies(Ext2fsProcessor& source, std::vector<PlannedWrite>& writes, bool primaryOnly) {
  std::vector<std::uint8_t> table(std::size_t{descBlocks_} * blockSize_, 0);
  if (!table.empty()) std::memcpy(table.data(), gdt_.data(), std::min(table.size(), gdt_.size()));
  // With meta block groups, the groups past the classic table keep their
  // descriptors in one block per meta group, copied in its first, second and
  // last group (those that exist); their superblock copies have no table after them.
  const std::uint32_t perBlock = blockSize_ / descSize_;
  const bool metaBg = (super_.featureIncompat & ext::Incompat::kMetaBg) != 0;
  const std::uint64_t classicGroups = metaBg ? std::uint64_t{descBlocks_} * perBlock : ~std::uint64_t{0};
  for (std::uint64_t first = classicGroups; first < groupCount_; first += perBlock) {
    const auto group = static_cast<std::uint32_t>(first);
    const std::uint32_t n = std::min(perBlock, groupCount_ - group);
    std::vector<std::uint8_t> block(blockSize_, 0);
    std::memcpy(block.data(), gdt_.data() + std::size_t{group} * descSize_, std::size_t{n} * descSize_);
    for (const std::uint32_t g : {group + perBlock - 1, group + 1, group})
      if (g < groupCount_ && (!primaryOnly || g == group)) writes.push_back(PlannedWrite{GroupFirstBlock(g) + (GroupHasSuperblock(g) ? 1 : 0), 1, block});
  }
  for (std::uint32_t g = primaryOnly ? 1 : groupCount_; g-- > 0;) {
    if (!GroupHasSuperblock(g)) continue;
    const std::uint64_t first = GroupFirstBlock(g);
    const std::uint32_t tableBlocks = g < classicGroups ? descBlocks_ : 0;
    std::vector<std::uint8_t> head(std::size_t{1 + tableBlocks} * blockSize_, 0);
    std::vector<std::uint8_t> copy = sb_;
    Sb(copy.data()).SetBlockGroupNr(static_cast<std::uint16_t>(g));
    SetSuperblockChecksum(copy.data());
    std::size_t sbOffset = 0;
    if (g == 0 && firstDataBlock_ == 0) {
      // Block 0 keeps its boot bytes and whatever follows the superblock.
      source.ReadBlocks(0, 1, head.data());
      sbOffset = 1024;
    }
    std::memcpy(head.data() + sbOffset, copy.data(), copy.size());
    if (tableBlocks != 0) std::memcpy(head.data() + blockSize_, table.data(), table.size());
    writes.push_back(PlannedWrite{first, 1 + tableBlocks, std::move(head)});
  }
}

void Ext2fsProcessor::LeaveUnusedTablesBehind(std::uint32_t groups, Bitmap& copied) {
  // Only descriptors with checksums say how far a group's inodes were ever
  // used; past that point the kernel and the checker never read the table.
  // Such a group is marked as not zeroed (as a file system made without
  // zeroing its tables is), so that its tail is zeroed once mounted and
  // never taken for inodes before that.
  if (!HasGroupChecksums()) return;
  for (std::uint32_t g = 0; g < groups; ++g) {
    std::uint8_t* gd = Descriptor(g);
    const std::uint16_t flags = GroupFlags(g);
    const std::uint32_t live =
        (flags & kBgInodeUninit) ? 0 : inodesPerGroup_ - std::min(GroupUnusedInodes(g), inodesPerGroup_);
    const std::uint32_t liveBlocks = (live + inodesPerBlock_ - 1) / inodesPerBlock_;
    if (liveBlocks >= itableBlocks_) continue;
    const std::uint64_t table = GroupInodeTable(g);
    if (table + itableBlocks_ > copied.BitCount()) continue;
    copied.SetRange(static_cast<std::uint32_t>(table + liveBlocks), static_cast<std::uint32_t>(table + itableBlocks_),
                    false);
    if (flags & kBgItableZeroed) {
      SetGroupFlags(gd, flags & ~kBgItableZeroed);
      SealDescriptor(g, gd);
    }
  }
}

void Ext2fsProcessor::WritePlan(Ext2fsProcessor& source, Ext2fsProcessor& target,
                                std::vector<std::pair<std::uint64_t, std::uint64_t>>& dataMoves,
                                const std::vector<PlannedWrite>& writes, const std::vector<PlannedWrite>* claims) {
  // Neighbouring writes that follow one another on the disk go in one
  // transfer (joined up to 4 MiB; one planned write always goes whole,
  // however large), in the order they are listed: the resize inode's
  // reserved descriptor blocks, for one, change together.
  // An entry of no blocks is a write barrier: what comes before it is on
  // the disk before anything after it is written.
  const auto write = [&](Ext2fsProcessor& through, const std::vector<PlannedWrite>& list) {
    std::vector<std::uint8_t> zeros;
    const std::size_t limit = std::size_t{4} << 20;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const PlannedWrite& w = list[i];
      if (w.count == 0) {
        target.WriteBarrier();
        continue;
      }
      if (!w.bytes.empty()) {
        std::size_t j = i + 1;
        std::uint64_t next = w.block + w.count;
        std::size_t bytes = w.bytes.size();
        while (j < list.size() && !list[j].bytes.empty() && list[j].block == next &&
               bytes + list[j].bytes.size() <= limit) {
          next += list[j].count;
          bytes += list[j].bytes.size();
          ++j;
        }
        if (j == i + 1) {
          through.WriteBlocks(w.block, w.count, w.bytes.data());
          continue;
        }
        // Laid out once in an aligned buffer that the device takes as it is.
        AlignedBuffer run(bytes, sectorSize_);
        std::size_t at = 0;
        for (std::size_t k = i; k < j; ++k) {
          std::memcpy(run.Data() + at, list[k].bytes.data(), list[k].bytes.size());
          at += list[k].bytes.size();
        }
        through.Write(w.block * sectorsPerBlock_, (next - w.block) * sectorsPerBlock_, run.Span());
        i = j - 1;
        continue;
      }
      // Zeroed runs (inode tables) in pieces of at most 1 MiB.
      const std::uint32_t piece = std::max(1u, (1u << 20) / blockSize_);
      zeros.assign(std::size_t{std::min(piece, w.count)} * blockSize_, 0);
      for (std::uint32_t done = 0; done < w.count;) {
        const std::uint32_t n = std::min(piece, w.count - done);
        through.WriteBlocks(w.block + done, n, zeros.data());
        done += n;
      }
    }
  };
  if (claims) {
    // Claims may lie past a new end (the old layout's metadata there): they
    // go through the source, whose extent holds them, and count as the
    // target's writes.
    const std::uint64_t before = source.SectorsWritten();
    write(source, *claims);
    if (&target != &source) {
      const std::uint64_t n = source.SectorsWritten() - before;
      source.sectorsWritten_ -= n;
      target.sectorsWritten_ += n;
    }
    // The claims are on the disk before anything goes to the blocks they mark.
    if (!claims->empty()) target.WriteBarrier();
  }
  // Blocks that leave the cut-off end go to their free places first. A batch
  // is laid out in the order of the places it goes to, so that it is written
  // in runs; each block is read straight into its slot, and consecutive
  // blocks whose slots follow one another are read in one transfer.
  if (!dataMoves.empty()) {
    std::sort(dataMoves.begin(), dataMoves.end(),
              [](const auto& x, const auto& y) { return x.second < y.second; });
    const std::uint32_t batch = std::max(1u, (4u << 20) / blockSize_);
    const std::size_t bytes = std::size_t{std::min<std::size_t>(batch, dataMoves.size())} * blockSize_;
    AlignedBuffer buffer(bytes, sectorSize_);
    std::vector<std::uint32_t> targets, bySource;
    for (std::size_t i = 0; i < dataMoves.size(); i += batch) {
      const std::size_t n = std::min<std::size_t>(batch, dataMoves.size() - i);
      const auto* moves = dataMoves.data() + i;
      targets.resize(n);
      bySource.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        targets[k] = static_cast<std::uint32_t>(moves[k].second);
        bySource[k] = static_cast<std::uint32_t>(k);
      }
      std::sort(bySource.begin(), bySource.end(),
                [&](std::uint32_t x, std::uint32_t y) { return moves[x].first < moves[y].first; });
      for (std::size_t k = 0; k < n;) {
        const std::uint32_t slot = bySource[k];
        std::size_t run = 1;
        while (k + run < n && bySource[k + run] == slot + run &&
               moves[slot + run].first == moves[slot].first + run)
          ++run;
        source.Read(moves[slot].first * source.sectorsPerBlock_, run * source.sectorsPerBlock_,
                    {buffer.Data() + std::size_t{slot} * blockSize_, run * blockSize_});
        k += run;
      }
      target.WriteBlockList(targets, {buffer.Data(), n * blockSize_});
    }
    // The copies are on the disk before anything points at them.
    target.WriteBarrier();
  }
  write(target, writes);
}

bool Ext2fsProcessor::FreeCopyPlaces(Ext2fsProcessor& source,
                                     const std::function<void(const std::function<void()>&)>& throughSource) {
  std::vector<PlannedWrite> claims, writes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
  if (!source.PlanFreeingCopyPlaces(*this, claims, moves, writes)) return false;
  std::uint64_t planned = std::uint64_t{moves.size()} * sectorsPerBlock_;
  for (const std::vector<PlannedWrite>* list : {&claims, &writes})
    for (const PlannedWrite& w : *list) planned += std::uint64_t{w.count} * sectorsPerBlock_;
  source.expectedSectors_ += planned;
  throughSource([&] { source.WritePlan(source, source, moves, writes, &claims); });
  source.ReadSuperblock();
  source.ReadControlStructures(0, nullptr);
  return true;
}

void Ext2fsProcessor::Resize(FSProcessor& sourceBase) {
  auto* from = dynamic_cast<Ext2fsProcessor*>(&sourceBase);
  if (!from) ThrowInternalError(CORVANE_HERE, Msg::ExtIntSourceKind);
  Ext2fsProcessor& source = *from;
  const bool moved = !SameDisk(disk_, source.Disk()) || DeviceByteOffset() != source.DeviceByteOffset();
  const bool grown = blockCount_ != source.blockCount_;
  if (!moved && !grown) return;
  // Writes through the source are this resize's: they keep its write barriers.
  source.SetWriteBarrier(writeBarrier_);
  // A source whose journal was replayed into its remap table: the result is
  // the replayed volume, without the recover flag in any superblock copy.
  const bool journal = source.recoverOnDisk_;
  if (journal) ClearRecoverFlag();

  // Writes made through the source (whose extent holds the old volume) count
  // as this operation's, also when they fail half-way.
  const auto throughSource = [&](const std::function<void()>& work) {
    const std::uint64_t before = source.SectorsWritten();
    try {
      work();
      source.CheckSectorsCopied();
    } catch (...) {
      sectorsWritten_ += source.SectorsWritten() - before;
      throw;
    }
    sectorsWritten_ += source.SectorsWritten() - before;
    expectedSectors_ += source.SectorsWritten() - before;
  };
  // The replayed blocks go home (through the source, whose extent holds them
  // all) before anything is moved over the volume's own place, so that what
  // is read in place from then on is what the plan was made from.
  const auto replayHome = [&] {
    throughSource([&] { source.WriteReplayTo(source); });
    source.ForgetReplay();
  };

  // Everything is planned (and every refusal raised) before the first write.
  std::vector<PlannedWrite> writes, claims;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dataMoves;
  if (moved && IsFrontCutOf(source)) {
    // Groups cut off the front: what stays keeps its place. A cut the plan
    // cannot make falls back to a shrink followed by a copy.
    // A plan that leaves the old volume's blocks alone until the superblock
    // and descriptor copies is tried first.
    const std::uint32_t count = blockCount_;
    const auto forget = [&] {
      CopyStateFrom(source);
      if (journal) ClearRecoverFlag();
      blockCount_ = count;
      writes.clear();
      dataMoves.clear();
    };
    bool cut = false, spared = false;
    const auto plan = [&] {
      for (const bool spareOld : {true, false}) {
        try {
          PlanFrontCut(source, writes, dataMoves, spareOld);
          cut = true;
          spared = spareOld;
          return;
        } catch (const ResizeImpossible&) {
          forget();
        }
      }
    };
    plan();
    bool replayed = false;
    if (cut && spared) {
      // What lies under the new copies moves first (FreeCopyPlaces); the
      // cut is then planned anew from the volume as that leaves it.
      if (journal) {
        replayHome();
        replayed = true;
      }
      for (int round = 0; round < 2 && cut && spared && FreeCopyPlaces(source, throughSource); ++round) {
        forget();
        cut = false;
        plan();
      }
    }
    if (cut) {
      std::vector<PlannedWrite> copies;
      PlanGroupCopies(source, copies);
      OrderFrontCutWrites(source, writes, copies);
      std::uint64_t planned = std::uint64_t{dataMoves.size()} * sectorsPerBlock_;
      for (const PlannedWrite& w : writes) planned += std::uint64_t{w.count} * sectorsPerBlock_;
      // The plan was made from the replayed volume; the moves read in place.
      if (journal && !replayed) replayHome();
      expectedSectors_ += planned;
      progress_.Start(expectedSectors_, sectorSize_);
      WritePlan(source, *this, dataMoves, writes);
      CheckSectorsCopied();
      WriteBarrier();
      controlRead_ = false;
      return;
    }
  }
  const bool freedUnreached = blockCount_ >= source.blockCount_ && PlanFreeingUnreached(source, writes);
  if (blockCount_ > source.blockCount_) PlanGrow(source, writes);
  if (blockCount_ < source.blockCount_) PlanShrink(source, claims, writes, dataMoves);
  // A moved copy that rewrites the descriptors leaves the never-used tails
  // of the inode tables behind.
  Bitmap copied;
  if (moved) copied.Assign(blockCount_ < source.blockCount_ ? used_ : source.used_);
  if (moved && grown) LeaveUnusedTablesBehind(std::min(groupCount_, source.groupCount_), copied);
  // The superblock and descriptor copies go last (also for a move, when
  // descriptors had to follow their bitmaps).
  if (grown || source.descriptorsApart_ || freedUnreached) PlanGroupCopies(source, writes);
  // A copy to a place apart leaves its source as it was: a shrink's claims
  // (the inode bitmaps with the new numbers among them) go to the copy, before
  // its other writes, those past its end left out.
  if (moved && !OverlapsWith(source) && !claims.empty()) {
    std::vector<PlannedWrite> first;
    for (PlannedWrite& w : claims)
      if (w.block + w.count <= blockCount_) first.push_back(std::move(w));
    claims.clear();
    writes.insert(writes.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
  }
  std::uint64_t planned = std::uint64_t{dataMoves.size()} * sectorsPerBlock_;
  for (const std::vector<PlannedWrite>* list : {&claims, &writes})
    for (const PlannedWrite& w : *list) planned += std::uint64_t{w.count} * sectorsPerBlock_;

  // Changed where it lies: the replayed blocks go home first.
  if (journal && (!moved || OverlapsWith(source))) replayHome();

  if (moved && blockCount_ < source.blockCount_ && OverlapsWith(source)) {
    // A shrink over its own place is made where the volume lies (the move
    // gives that place up), then the smaller volume is copied to its new place.
    // Sectors written there count as this operation's, also when it fails
    // half-way (the caller then knows the volume was changed).
    source.expectedSectors_ += planned;
    throughSource([&] { WritePlan(source, source, dataMoves, writes, &claims); });
    // The shrunk volume is on the disk before the copy goes over its place.
    WriteBarrier();
    CopyUsedBlocks(source, copied);
  } else {
    if (moved) CopyUsedBlocks(source, copied);
    // A copy elsewhere leaves its source as it was: the replayed blocks are
    // written over the copy.
    if (journal && source.recoverOnDisk_) source.WriteReplayTo(*this);
    expectedSectors_ += planned;
    WritePlan(source, *this, dataMoves, writes, &claims);
  }
  CheckSectorsCopied();
  // The resized volume is on the disk before a partition table names it.
  WriteBarrier();

  // The used blocks of a resized volume are read again when asked for.
  if (grown) controlRead_ = false;
}

}  // namespace resizer

// The full read of an ext volume: descriptors, bitmaps and a walk of every
// inode in use that claims each block it reaches exactly once. What the walk
// finds outside the block bitmaps, outside the file system or claimed twice
// refuses the volume; nothing is repaired.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "core/codec/le.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext = Codec::Ext;

namespace ext_check {
inline constexpr std::uint32_t kMaxExtentDepth = 5;
inline constexpr std::uint32_t kResizeInodeNumberInWalk = 7;
inline constexpr std::uint32_t kDoubleIndirectWord = 13;

// Blocks claimed by inodes (and the fixed metadata), each once.
class BlockClaims {
 public:
  BlockClaims(const Bitmap& used, std::uint32_t firstData) : used_(used), firstData_(firstData) {
    claimed_.Create(used.BitCount());
  }
  // A block of an inode's data or map.
  void Claim(std::uint64_t block) {
    if (block < firstData_ || block >= used_.BitCount()) throw CorruptInode(CORVANE_HERE);
    const auto b = static_cast<std::uint32_t>(block);
    if (!used_.IsSet(b)) throw CorruptBlockBitmap(CORVANE_HERE);
    if (claimed_.IsSet(b)) throw CorruptInode(CORVANE_HERE);
    claimed_.Set(b, true);
    if (!runs_ || group_ == 0) return;
    if (!runs_->empty() && runs_->back().group == group_ && runs_->back().first + runs_->back().count == b)
      ++runs_->back().count;
    else
      runs_->push_back({b, 1, group_});
  }
  // Blocks claimed from now on belong to an inode of group `group`; those of
  // groups past the first go to `runs`.
  void SetOwner(std::vector<ExtGroupRun>* runs, std::uint32_t group) {
    runs_ = runs;
    group_ = group;
  }
  void ClaimRun(std::uint64_t first, std::uint64_t count) {
    if (first + count > used_.BitCount()) throw CorruptInode(CORVANE_HERE);
    for (std::uint64_t i = 0; i < count; ++i) Claim(first + i);
  }
  // An extended-attribute block may be shared by several inodes.
  void ClaimShared(std::uint64_t block) {
    if (shared_.insert(block).second) Claim(block);
  }
  const Bitmap& Claimed() const { return claimed_; }

 private:
  const Bitmap& used_;
  std::uint32_t firstData_;
  Bitmap claimed_;
  std::set<std::uint64_t> shared_;
  std::vector<ExtGroupRun>* runs_ = nullptr;
  std::uint32_t group_ = 0;
};
}  // namespace ext_check
using namespace ext_check;
using namespace ext_layout;

void Ext2fsProcessor::RefuseUnlessClean() const {
  // A replayed journal is read through the remap table.
  if ((super_.featureIncompat & ext::Incompat::kRecover) && !replayed_) {
    throw UnfinishedTransactions(CORVANE_HERE,
                                 Common::Error(CORVANE_HERE, Msg::Id::ExtNeedsRecovery, Msg::ExtNeedsRecovery));
  }
  const std::uint16_t state = Sb(sb_.data()).State();
  if (!(state & ext::kStateValid) || (state & ext::kStateErrors)) {
    throw UnfinishedTransactions(CORVANE_HERE, Common::Error(CORVANE_HERE, Msg::Id::ExtNotClean, Msg::ExtNotClean));
  }
  if (Sb(sb_.data()).LastOrphan() != 0) {
    throw UnfinishedTransactions(CORVANE_HERE, Common::Error(CORVANE_HERE, Msg::Id::ExtOrphans, Msg::ExtOrphans));
  }
}

void Ext2fsProcessor::BuildUninitBlockBitmap(std::uint32_t group, std::uint8_t* bits) const {
  const std::uint64_t first = GroupFirstBlock(group);
  const std::uint64_t end = first + GroupBlocks(group, blockCount_);
  std::memset(bits, 0, blockSize_);
  const auto mark = [&](std::uint64_t b) {
    if (b >= first && b < end) bits[(b - first) / 8] |= static_cast<std::uint8_t>(1u << ((b - first) % 8));
  };
  for (std::uint32_t i = 0; i < GroupSuperblockOverhead(group); ++i) mark(first + i);
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    mark(GroupBlockBitmap(g));
    mark(GroupInodeBitmap(g));
    for (std::uint32_t i = 0; i < itableBlocks_; ++i) mark(GroupInodeTable(g) + i);
  }
  // Bits past a short last group stay set, as on disk.
  for (std::uint64_t b = end - first; b < blocksPerGroup_; ++b) bits[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
}

void Ext2fsProcessor::ReadBitmaps() {
  used_.Create(blockCount_);
  used_.SetRange(0, firstDataBlock_, true);
  blockBitmaps_.assign(groupCount_, {});
  descriptorsApart_ = false;
  const bool flex = (super_.featureIncompat & ext::Incompat::kFlexBg) != 0;
  std::uint64_t freeTotal = 0;
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint64_t first = GroupFirstBlock(g);
    const std::uint32_t count = GroupBlocks(g, blockCount_);
    const std::uint64_t bb = GroupBlockBitmap(g), ib = GroupInodeBitmap(g), it = GroupInodeTable(g);
    const auto inside = [&](std::uint64_t b, std::uint64_t n) {
      if (b < firstDataBlock_ || b + n > blockCount_) return false;
      return flex || (b >= first && b + n <= first + count);
    };
    if (!inside(bb, 1) || !inside(ib, 1) || !inside(it, itableBlocks_)) throw CorruptGroupDescriptor(CORVANE_HERE);
    if (HasGroupChecksums() && DescriptorChecksum(g, Descriptor(g)) != GroupDesc(Descriptor(g)).Lo().Checksum())
      throw CorruptGroupDescriptor(CORVANE_HERE);

    std::vector<std::uint8_t>& bits = blockBitmaps_[g];
    bits.assign(blockSize_, 0);
    // A bitmap and its descriptor (free count, checksum) are two writes: a
    // run stopped between them (a resize marking the blocks it takes, or
    // freeing those it gave up) leaves them apart. The bitmap is taken as it
    // is, and the descriptor as the bitmap has it, when the walk finds every
    // block in use marked there (it refuses the volume otherwise): marks
    // nothing reaches stay marked until a resize frees them.
    bool apart = false;
    if (GroupFlags(g) & ext::kBgBlockUninit) {
      BuildUninitBlockBitmap(g, bits.data());
    } else {
      ReadBlocks(bb, 1, bits.data());
      if (HasMetadataChecksums()) {
        const std::uint32_t crc = BitmapChecksum(bits.data(), blocksPerGroup_ / 8);
        std::uint32_t stored = GroupDesc(Descriptor(g)).Lo().BlockBitmapCsumLo();
        if (descSize_ >= ext::Gd::kBlockBitmapCsumHi + 2)
          stored |= std::uint32_t{Codec::ViewOver<ext::ConstGroupDescHiView>(Descriptor(g)).BlockBitmapCsumHi()} << 16;
        else
          stored |= crc & 0xFFFF0000u;
        apart = stored != crc;
      }
    }
    std::uint32_t free = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (bits[i / 8] & (1u << (i % 8)))
        used_.Set(static_cast<std::uint32_t>(first + i), true);
      else
        ++free;
    }
    if (apart || free != GroupFreeBlocks(g)) {
      std::uint8_t* gd = Descriptor(g);
      SetGroupField(gd, ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi, free, 16);
      SetBlockBitmapChecksum(gd, bits.data());
      if (HasGroupChecksums()) SealDescriptor(g, gd);
      descriptorsApart_ = true;
    }
    freeTotal += free;
  }
  // Every group's fixed metadata must be marked.
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint64_t first = GroupFirstBlock(g);
    for (std::uint32_t i = 0; i < GroupSuperblockOverhead(g); ++i)
      if (!used_.IsSet(static_cast<std::uint32_t>(first + i))) throw CorruptBlockBitmap(CORVANE_HERE);
    if (!used_.IsSet(static_cast<std::uint32_t>(GroupBlockBitmap(g))) ||
        !used_.IsSet(static_cast<std::uint32_t>(GroupInodeBitmap(g))) ||
        used_.CountUsed(static_cast<std::uint32_t>(GroupInodeTable(g)),
                        static_cast<std::uint32_t>(GroupInodeTable(g) + itableBlocks_)) != itableBlocks_)
      throw CorruptBlockBitmap(CORVANE_HERE);
  }
  freeBlocks_ = static_cast<std::uint32_t>(freeTotal);
}

namespace {

struct InodeWalk {
  Ext2fsProcessor* self;
  BlockClaims& claims;
  std::uint32_t blockSize;
  std::uint32_t blockCount;
  std::function<void(std::uint64_t, std::uint8_t*)> read;
  // When set, the data blocks of the inode being walked are listed here.
  std::vector<std::uint64_t>* data = nullptr;

  void Data(std::uint64_t block, std::uint64_t count = 1) {
    if (data)
      for (std::uint64_t i = 0; i < count; ++i) data->push_back(block + i);
  }

  std::uint64_t Checked(std::uint64_t block) const {
    if (block >= blockCount) throw CorruptInode(CORVANE_HERE);
    return block;
  }

  // An indirect block of the classic map at `level` (1 single, 2 double, 3 triple).
  void Indirect(std::uint64_t block, int level) {
    claims.Claim(Checked(block));
    std::vector<std::uint8_t> bytes(blockSize);
    read(block, bytes.data());
    for (std::uint32_t i = 0; i < blockSize / 4; ++i) {
      const std::uint32_t child = ext::BlockPointerAt(bytes.data(), i);
      if (child == 0) continue;
      if (level == 1) {
        claims.Claim(Checked(child));
        Data(child);
      } else
        Indirect(child, level - 1);
    }
  }

  void BlockMap(const std::uint8_t* iblock) {
    for (int i = 0; i < 12; ++i) {
      const std::uint32_t b = ext::BlockPointerAt(iblock, i);
      if (b != 0) {
        claims.Claim(Checked(b));
        Data(b);
      }
    }
    for (int level = 1; level <= 3; ++level) {
      const std::uint32_t b = ext::BlockPointerAt(iblock, 11 + level);
      if (b != 0) Indirect(b, level);
    }
  }

  // An extent node of `bytes` bytes at `depth` levels above the leaves.
  void ExtentNode(const std::uint8_t* node, std::size_t bytes, std::uint32_t expectedDepth, bool root) {
    const ext::ExtentHeader h = ext::DecodeExtentHeader(node);
    if (h.magic != ext::Extent::kMagic || h.entries > h.max ||
        ext::Extent::kHeaderBytes + std::size_t{h.max} * ext::Extent::kEntryBytes > bytes || h.depth > kMaxExtentDepth ||
        (!root && h.depth != expectedDepth))
      throw CorruptInode(CORVANE_HERE);
    for (std::uint32_t i = 0; i < h.entries; ++i) {
      const std::uint8_t* e = node + ext::Extent::kHeaderBytes + std::size_t{i} * ext::Extent::kEntryBytes;
      if (h.depth == 0) {
        const ext::ExtentRecord r = ext::DecodeExtent(e);
        if (r.length == 0 || r.physical + r.length > blockCount) throw CorruptInode(CORVANE_HERE);
        claims.ClaimRun(r.physical, r.length);
        Data(r.physical, r.length);
      } else {
        const std::uint64_t child = Checked(ext::IndexChild(e));
        claims.Claim(child);
        std::vector<std::uint8_t> block(blockSize);
        read(child, block.data());
        ExtentNode(block.data(), blockSize, h.depth - 1u, false);
      }
    }
  }
};

}  // namespace

void Ext2fsProcessor::CheckResizeInode(const std::uint8_t* inode) {
  const auto invalid = [](const Common::ErrorLocation& where) {
    return CorruptInode(where, Common::Error(where, Msg::Id::ExtResizeInodeInvalid, Msg::ExtResizeInodeInvalid));
  };
  // A regular file in use whose only block word is the double-indirect one.
  const std::uint8_t* iblock = inode + ext::Inode::kBlock;
  for (std::uint32_t i = 0; i < ext::Inode::kBlockBytes / 4; ++i)
    if (i != kDoubleIndirectWord && ext::BlockPointerAt(iblock, i) != 0) throw invalid(CORVANE_HERE);
  const std::uint32_t dind = ext::BlockPointerAt(iblock, kDoubleIndirectWord);
  if ((ext::InodeAt(inode).Mode() & ext::Inode::kTypeMask) != ext::Inode::kRegular ||
      ext::InodeAt(inode).LinksCount() == 0 || dind < firstDataBlock_ || dind >= blockCount_)
    throw invalid(CORVANE_HERE);
  const std::uint32_t apb = blockSize_ / 4;
  std::vector<std::uint8_t> dindBytes(blockSize_), list(blockSize_);
  ReadBlocks(dind, 1, dindBytes.data());
  std::uint64_t blocks = 1 + std::uint64_t{reservedGdt_};
  resizeCutGroup_ = kNoCut;
  for (std::uint32_t j = 0; j < reservedGdt_; ++j) {
    const std::uint64_t primary = firstDataBlock_ + 1 + descBlocks_ + j;
    if (ext::BlockPointerAt(dindBytes.data(), (descBlocks_ + j) % apb) != primary) throw invalid(CORVANE_HERE);
    ReadBlocks(primary, 1, list.data());
    // The copies in the groups with a superblock copy, in group order; once
    // one is gone, so are all after it.
    std::uint32_t slot = 0;
    bool gone = false;
    for (std::uint32_t g = 1; g < groupCount_ && slot < apb; ++g) {
      if (!GroupHasSuperblock(g)) continue;
      const std::uint32_t entry = ext::BlockPointerAt(list.data(), slot++);
      if (entry == 0) {
        if (!gone) resizeCutGroup_ = std::min(resizeCutGroup_, g);
        gone = true;
        continue;
      }
      if (gone || entry != primary + std::uint64_t{g} * blocksPerGroup_) throw invalid(CORVANE_HERE);
      ++blocks;
    }
    for (; slot < apb; ++slot)
      if (ext::BlockPointerAt(list.data(), slot) != 0) throw invalid(CORVANE_HERE);
  }
  // The block count is off while the lists are cut short: the shrink that
  // goes on counts it anew.
  const std::uint64_t counted = ext::InodeAt(inode).BlocksLo() |
                                (std::uint64_t{ext::InodeAt(inode).BlocksHigh()} << 32);
  if (resizeCutGroup_ == kNoCut && counted != blocks * (blockSize_ / 512)) throw invalid(CORVANE_HERE);
}

void Ext2fsProcessor::WalkInodes() {
  BlockClaims claims(used_, firstDataBlock_);
  resizeCutGroup_ = kNoCut;
  // The fixed metadata is claimed first, so no inode may reach it; the
  // reserved descriptor blocks belong to the resize inode.
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint64_t first = GroupFirstBlock(g);
    const std::uint32_t overhead = GroupSuperblockOverhead(g);
    const std::uint32_t reserved = overhead > reservedGdt_ && GroupHasSuperblock(g) &&
                                           std::uint64_t{g} < std::uint64_t{descBlocks_} * (blockSize_ / descSize_)
                                       ? reservedGdt_
                                       : 0;
    claims.ClaimRun(first, overhead - reserved);
    claims.Claim(GroupBlockBitmap(g));
    claims.Claim(GroupInodeBitmap(g));
    claims.ClaimRun(GroupInodeTable(g), itableBlocks_);
  }
  Bitmap metadata;
  metadata.Assign(claims.Claimed());
  InodeWalk walk{this, claims, blockSize_, blockCount_,
                 [this](std::uint64_t block, std::uint8_t* out) { ReadBlocks(block, 1, out); }};
  std::fill(std::begin(counters_), std::end(counters_), 0);
  std::uint32_t usedInodes = 0;
  std::vector<std::uint8_t> inodeBits(blockSize_);
  // Links as the inodes count them, and the data blocks of every directory.
  std::vector<std::uint16_t> links(std::size_t{inodesCount_} + 1, 0);
  std::vector<bool> inodeInUse(std::size_t{inodesCount_} + 1, false);
  std::vector<std::uint64_t> directoryBlocks;
  std::vector<std::uint8_t> table;
  laterGroupBlocks_.clear();
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    claims.SetOwner(&laterGroupBlocks_, g);
    const std::uint16_t flags = GroupFlags(g);
    if (flags & ext::kBgInodeUninit) {
      if (GroupFreeInodes(g) != inodesPerGroup_) throw CorruptInodeBitmap(CORVANE_HERE);
      continue;
    }
    ReadBlocks(GroupInodeBitmap(g), 1, inodeBits.data());
    const std::uint32_t unused = std::min(GroupUnusedInodes(g), inodesPerGroup_);
    const std::uint32_t live = inodesPerGroup_ - unused;
    std::uint32_t inUse = 0;
    for (std::uint32_t i = 0; i < inodesPerGroup_; ++i)
      if (inodeBits[i / 8] & (1u << (i % 8))) {
        if (i >= live) throw CorruptInodeBitmap(CORVANE_HERE);
        ++inUse;
      }
    if (inodesPerGroup_ - inUse != GroupFreeInodes(g)) throw CorruptInodeBitmap(CORVANE_HERE);
    usedInodes += inUse;
    if (inUse == 0) continue;
    const std::uint32_t liveBlocks = (live + inodesPerBlock_ - 1) / inodesPerBlock_;
    table.assign(std::size_t{liveBlocks} * blockSize_, 0);
    ReadBlocks(GroupInodeTable(g), liveBlocks, table.data());
    for (std::uint32_t i = 0; i < live; ++i) {
      if (!(inodeBits[i / 8] & (1u << (i % 8)))) continue;
      const std::uint32_t number = g * inodesPerGroup_ + i + 1;
      const std::uint8_t* inode = table.data() + std::size_t{i} * inodeSize_;
      if (HasMetadataChecksums()) {
        const std::uint32_t crc = InodeChecksum(number, inode);
        std::uint32_t stored = ext::InodeAt(inode).ChecksumLo();
        if (crc > 0xFFFF) stored |= std::uint32_t{Codec::ViewOver<ext::ConstInodeExtraView>(inode).ChecksumHi()} << 16;
        if (stored != crc) throw CorruptInode(CORVANE_HERE);
      }
      const std::uint16_t mode = ext::InodeAt(inode).Mode();
      const std::uint32_t flagsWord = ext::InodeAt(inode).Flags();
      std::uint64_t acl = ext::InodeAt(inode).FileAclLo();
      if (super_.featureIncompat & ext::Incompat::k64Bit) acl |= std::uint64_t{ext::InodeAt(inode).FileAclHigh()} << 32;
      if (acl != 0) {
        walk.Checked(acl);
        claims.ClaimShared(acl);
      }
      if (mode == 0 && number >= firstIno_) continue;
      const std::uint16_t type = mode & ext::Inode::kTypeMask;
      const std::uint8_t* iblock = inode + ext::Inode::kBlock;
      if (flagsWord & ext::Inode::kFlagInlineData) throw CorruptInode(CORVANE_HERE);
      bool mapped = type == ext::Inode::kRegular || type == ext::Inode::kDir || type == ext::Inode::kSymlink ||
                    number < firstIno_;
      if (type == ext::Inode::kSymlink && !(flagsWord & ext::Inode::kFlagExtents)) {
        // A fast symbolic link keeps its target in the block area.
        std::uint64_t blocks512 = ext::InodeAt(inode).BlocksLo();
        if (acl != 0) blocks512 -= std::min<std::uint64_t>(blocks512, blockSize_ / 512);
        if (blocks512 == 0) mapped = false;
      }
      if (type == ext::Inode::kChar || type == ext::Inode::kBlockDev || type == ext::Inode::kFifo ||
          type == ext::Inode::kSocket)
        mapped = false;
      inodeInUse[number] = true;
      if (number == kResizeInodeNumberInWalk) resizeDind_ = ext::BlockPointerAt(iblock, 13);
      links[number] = ext::InodeAt(inode).LinksCount();
      if (mapped) {
        walk.data = type == ext::Inode::kDir ? &directoryBlocks : nullptr;
        if (flagsWord & ext::Inode::kFlagExtents)
          walk.ExtentNode(iblock, ext::Inode::kBlockBytes, 0, true);
        else
          walk.BlockMap(iblock);
        walk.data = nullptr;
      }
      // Its blocks lie inside the file system (the walk saw to it); now
      // their addresses.
      if (number == kResizeInodeNumberInWalk && (super_.featureCompat & ext::Compat::kResizeInode) && reservedGdt_ != 0)
        CheckResizeInode(inode);
      switch (type) {
        case ext::Inode::kRegular: ++counters_[0]; break;
        case ext::Inode::kDir: ++counters_[1]; break;
        case ext::Inode::kSymlink: ++counters_[2]; break;
        case ext::Inode::kChar:
        case ext::Inode::kBlockDev: ++counters_[3]; break;
        case ext::Inode::kFifo:
        case ext::Inode::kSocket: ++counters_[4]; break;
        default: break;
      }
      if (number == journalInode_) {
        std::uint64_t size = ext::InodeAt(inode).SizeLo() | (std::uint64_t{ext::InodeAt(inode).SizeHigh()} << 32);
        journalBlocks_ = size / blockSize_;
      }
    }
  }
  claims.SetOwner(nullptr, 0);
  laterGroupBlocks_.shrink_to_fit();
  if (inodesCount_ - usedInodes != freeInodes_) freeInodes_ = inodesCount_ - usedInodes;
  CheckLinkCounts(directoryBlocks, links, inodeInUse);
  fileCount_ = static_cast<std::uint32_t>(counters_[0]);
  directoryCount_ = static_cast<std::uint32_t>(counters_[1]);
  inodeBlocks_.Create(blockCount_);
  for (std::uint32_t b = 0; b < blockCount_; ++b)
    if (claims.Claimed().IsSet(b) && !metadata.IsSet(b)) inodeBlocks_.Set(b, true);
  // Blocks marked used that nothing reaches are kept (and copied) as they are.
  if (claims.Claimed().CountUsed(0, blockCount_) != used_.CountUsed(0, blockCount_) - firstDataBlock_) flags_ |= 0x8;
  // Which of them a new layout may give up: all when the walk knows every
  // owner a block may have. The multi-mount protection block is named only
  // by the superblock; with it every mark is kept.
  unreached_.Create(blockCount_);
  if ((flags_ & 0x8) && !(super_.featureIncompat & ext::Incompat::kMmp))
    for (std::uint32_t b = firstDataBlock_; b < blockCount_; ++b)
      if (used_.IsSet(b) && !claims.Claimed().IsSet(b)) unreached_.Set(b, true);
}

void Ext2fsProcessor::CheckLinkCounts(const std::vector<std::uint64_t>& directoryBlocks,
                                      const std::vector<std::uint16_t>& links, const std::vector<bool>& inUse) {
  std::vector<std::uint32_t> names(links.size(), 0);
  std::vector<std::uint8_t> block(blockSize_);
  for (std::uint64_t b : directoryBlocks) {
    ReadBlocks(b, 1, block.data());
    for (std::uint32_t pos = 0; pos + ext::DirEntry::kHeaderBytes <= blockSize_;) {
      const ext::DirEntryHeader e = ext::DecodeDirEntry(block.data() + pos);
      if (e.recLen < ext::DirEntry::kHeaderBytes || pos + e.recLen > blockSize_ ||
          ext::DirEntry::kHeaderBytes + std::uint32_t{e.nameLen} > e.recLen)
        throw CorruptDirectory(CORVANE_HERE);
      if (e.inode != 0) {
        // An entry must name an inode in use.
        if (e.inode >= names.size() || !inUse[e.inode]) throw CorruptDirectory(CORVANE_HERE);
        ++names[e.inode];
      }
      pos += e.recLen;
    }
  }
  const bool dirNlink = (super_.featureRoCompat & ext::RoCompat::kDirNlink) != 0;
  for (std::size_t n = 1; n < names.size(); ++n) {
    if (!inUse[n] || (n < firstIno_ && n != 2)) continue;
    if (links[n] == names[n]) continue;
    // A folder of more links than the count holds keeps 1.
    if (dirNlink && links[n] == 1 && names[n] >= 2) continue;
    throw InconsistentLinkCount(CORVANE_HERE);
  }
}

void Ext2fsProcessor::ReadControlStructures(std::uint32_t, const PartitionParameters*) {
  ReadGroupDescriptors();
  RecoverJournal();
  RefuseUnlessClean();
  CheckJournalSuperblock();
  ReadBitmaps();
  WalkInodes();
  const std::uint32_t usedCount = used_.CountUsed(0, blockCount_);
  usedEnd_ = usedCount == 0 ? 0 : used_.FindNthUsed(0, usedCount - 1, blockCount_) + 1;
  controlRead_ = true;
  minBlocks_ = ShrinkMinimum();
}

}  // namespace resizer

// The fix-up of an ext volume just written back from a backup. A restore of
// every used block needs only its superblock and descriptor copies written
// (and the unused inode-table tails handed to the kernel's lazy zeroing). A
// restore that kept only some files (the filter bitmap of the traversal)
// rebuilds everything that depends on the set of files: directory entries of
// files left out are removed, link and attribute reference counts drop to the
// names and inodes that remain, inodes left out are zeroed, and the bitmaps,
// free counts and checksums are built anew from the kept inodes' blocks.
// A new UUID asked of the restore reseals the descriptors (group checksums)
// or, with metadata_csum, every checksum of the volume by the same full pass.
#include <algorithm>
#include <cstring>
#include <map>

#include "core/common/guid.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/ext/ext_traverse.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext = Codec::Ext;
using namespace ext_layout;

namespace ext_restore {
inline constexpr std::uint32_t kRootNumber = 2;
}  // namespace ext_restore
using namespace ext_restore;

void Ext2fsProcessor::WriteGroupMetadata() {
  // The same copies a resize writes: with meta block groups the classic
  // table follows only the superblock copies of the groups it describes;
  // in a later group the block after the copy holds its meta group's
  // descriptor block (or the group's own bitmaps), which must stay.
  std::vector<PlannedWrite> writes;
  PlanGroupCopies(*this, writes);
  for (const PlannedWrite& w : writes) WriteBlocks(w.block, w.count, w.bytes.data());
}

void Ext2fsProcessor::FixAfterRestoreLight() {
  // Tables past each group's used part were not saved: group 0's tail is
  // zeroed here, the other groups are marked for the kernel to zero.
  if (HasGroupChecksums() && !(GroupFlags(0) & kBgInodeUninit)) {
    const std::uint32_t live = inodesPerGroup_ - std::min(GroupUnusedInodes(0), inodesPerGroup_);
    const std::uint32_t liveBlocks = (live + inodesPerBlock_ - 1) / inodesPerBlock_;
    const std::vector<std::uint8_t> zeros(blockSize_, 0);
    for (std::uint32_t b = liveBlocks; b < itableBlocks_; ++b) WriteBlocks(GroupInodeTable(0) + b, 1, zeros.data());
    for (std::uint32_t g = 1; g < groupCount_; ++g) {
      std::uint8_t* gd = Descriptor(g);
      if (!(GroupFlags(g) & kBgItableZeroed)) continue;
      SetGroupFlags(gd, GroupFlags(g) & ~kBgItableZeroed);
      SealDescriptor(g, gd);
    }
  }
  WriteGroupMetadata();
}

// What the fix-up learns from the kept inodes before it writes anything.
struct Ext2fsProcessor::RestoreState {
  bool reseal = false;                             // a new UUID reseals every checksum
  std::vector<std::uint32_t> truncated;            // files whose truncation was pending, ascending
  Bitmap blocks;                                   // every block in use
  LinkCounter names;                               // names (and ".") per inode number
  LinkCounter attributeUsers;                      // kept inodes per attribute block
  std::map<std::uint32_t, std::uint16_t> links;    // inode number -> stored link count
  std::map<std::uint32_t, std::uint16_t> newLinks;          // kept inodes whose link count drops
  std::vector<std::uint32_t> singleLinkDirectories;         // directories of link count 1, ascending
  std::vector<std::uint32_t> directories;          // per group
  std::vector<std::uint64_t> attributes;           // attribute blocks met, in order
  // Blocks to rewrite once every check has passed.
  struct DirectoryBlock {
    std::uint64_t block, logical;
    std::uint32_t seed;
    bool indexed;
  };
  std::vector<DirectoryBlock> directoryBlocks;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> extentNodes;  // (checksum seed, block)
  std::vector<std::uint64_t> attributeWrites;
  // Files whose truncation the orphan list left pending: the map blocks the
  // truncation changes, and each inode as it leaves it.
  std::vector<ExtMapRewrite> mapRewrites;
  std::map<std::uint32_t, std::vector<std::uint8_t>> truncatedInodes;
};

void Ext2fsProcessor::FixAfterRestore(const TargetParameters& target) {
  ReadGroupDescriptors();
  // A new UUID: the descriptors' checksums depend on it, and with
  // metadata_csum (without a stored seed) every checksum of the volume does.
  const bool reseal = target.newSerial && !(super_.featureIncompat & ext::Incompat::kCsumSeed) &&
                      HasMetadataChecksums();
  const auto takeNewUuid = [&] {
    std::uint8_t uuid[16];
    if (!Common::GenerateRandomBytes(uuid, sizeof uuid, false)) throw NotEnoughMemory(CORVANE_HERE);
    std::memcpy(Sb(sb_.data()).Uuid().data(), uuid, sizeof uuid);
    super_ = ext::DecodeSuperBlock(sb_);
    std::memcpy(volumeId_, uuid, sizeof uuid);
    if (!(super_.featureIncompat & ext::Incompat::kCsumSeed))
      checksumSeed_ = ext::ChecksumUpdate(~0u, super_.uuid, 16);
    if (!reseal && HasGroupChecksums())
      for (std::uint32_t g = 0; g < groupCount_; ++g) SealDescriptor(g, Descriptor(g));
  };
  // Orphans wait for the kernel to finish deleting them, which reads their
  // block maps; a backup keeps no blocks of theirs, so they are dropped here
  // with the full fix-up.
  const bool orphans = Sb(sb_.data()).LastOrphan() != 0;
  if (!filterMode_ && !reseal && !orphans) {
    if (target.newSerial) takeNewUuid();
    FixAfterRestoreLight();
    return;
  }
  // Everything below reads and checks first; nothing is written until every
  // check has passed, so a refused volume is left as the restore wrote it.
  if (reseal) ResealMmpBlock(false);
  // The journal's pending transactions are read through the replay, so that
  // the inodes kept and the checksums checked are those the volume really
  // holds; they go home with the other writes.
  RecoverJournal();
  const std::uint32_t oldSeed = checksumSeed_;
  if (target.newSerial) takeNewUuid();
  // Files on the orphan list that keep links were being truncated: they stay,
  // without the list's link in their deletion time, and lose their blocks
  // past their size.
  RestoreState st;
  st.reseal = reseal;
  std::vector<std::uint32_t> orphaned;
  if (Sb(sb_.data()).LastOrphan() != 0) CollectOrphanedAndTruncatedInodes(orphaned, st.truncated);
  if (!filterMode_) {
    // Every inode the bitmaps mark is kept; an orphan (no links left) is
    // dropped as its pending deletion would.
    filterInodes_.Create(inodesCount_);
    std::vector<std::uint8_t> bits(blockSize_), inode;
    for (std::uint32_t g = 0; g < groupCount_; ++g) {
      if (GroupFlags(g) & kBgInodeUninit) continue;
      ReadBlocks(GroupInodeBitmap(g), 1, bits.data());
      for (std::uint32_t i = 0; i < inodesPerGroup_; ++i) {
        if (!(bits[i / 8] & (1u << (i % 8)))) continue;
        const std::uint32_t number = g * inodesPerGroup_ + i + 1;
        if (number >= firstIno_) {
          ReadInode(number, inode);
          if (ext::InodeAt(inode.data()).LinksCount() == 0) continue;
        }
        filterInodes_.Set(number - 1, true);
      }
    }
  }
  GatherRestoreState(st, oldSeed);
  CheckRestoreCounts(st);

  // ---- every check has passed: the writes ----
  WriteRestoredBlocks(st);
  WriteRestoredInodeTables(st);
  WriteRestoredBitmaps(st);
  if (reseal) ResealMmpBlock(true);
  WriteGroupMetadata();
}

void Ext2fsProcessor::GatherRestoreState(RestoreState& st, std::uint32_t oldSeed) {
  const bool reseal = st.reseal;
  const std::vector<std::uint32_t>& truncated = st.truncated;
  const Bitmap& kept = filterInodes_;
  const auto isKept = [&](std::uint32_t number) { return number >= 1 && number <= inodesCount_ && kept.IsSet(number - 1); };

  st.blocks.Create(blockCount_);
  MarkFixedMetadata(st.blocks, true);
  st.names.Create(inodesCount_ + 1);
  st.attributeUsers.Create(blockCount_);
  st.directories.assign(groupCount_, 0);
  const bool csum = HasMetadataChecksums();
  std::uint32_t verifySeed = oldSeed;  // what the restored checksums were made with

  std::vector<std::uint8_t> table(blockSize_), dirBlock(blockSize_);
  const auto read = [this](std::uint64_t b, std::uint8_t* out) { ReadBlocks(b, 1, out); };
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint32_t base = g * inodesPerGroup_;
    const std::uint32_t keptHere = kept.CountUsed(base, base + inodesPerGroup_);
    if (keptHere == 0) continue;
    const std::uint32_t live =
        (GroupFlags(g) & kBgInodeUninit) ? 0 : inodesPerGroup_ - std::min(GroupUnusedInodes(g), inodesPerGroup_);
    // A kept inode in the part of the table never used is a filter that
    // does not belong to this volume.
    if (kept.CountUsed(base + live, base + inodesPerGroup_) != 0) throw CorruptInodeBitmap(CORVANE_HERE);
    for (std::uint32_t tb = 0; tb * inodesPerBlock_ < live; ++tb) {
      const std::uint32_t firstInBlock = base + tb * inodesPerBlock_;
      if (kept.CountUsed(firstInBlock, firstInBlock + inodesPerBlock_) == 0) continue;
      ReadBlocks(GroupInodeTable(g) + tb, 1, table.data());
      for (std::uint32_t k = 0; k < inodesPerBlock_; ++k) {
        const std::uint32_t number = firstInBlock + k + 1;
        if (!isKept(number)) continue;
        const std::uint8_t* inode = table.data() + std::size_t{k} * inodeSize_;
        if (csum) {
          std::swap(checksumSeed_, verifySeed);
          const std::uint32_t crc = InodeChecksum(number, inode);
          std::swap(checksumSeed_, verifySeed);
          std::uint32_t stored = ext::InodeAt(inode).ChecksumLo();
          if (crc > 0xFFFF) stored |= std::uint32_t{Codec::ViewOver<ext::ConstInodeExtraView>(inode).ChecksumHi()} << 16;
          if (stored != crc) throw CorruptInode(CORVANE_HERE);
        }
        const std::uint16_t mode = ext::InodeAt(inode).Mode();
        const std::uint16_t type = mode & ext::Inode::kTypeMask;
        // A kept ordinary inode must be a live file.
        if (number >= firstIno_ && (mode == 0 || ext::InodeAt(inode).LinksCount() == 0))
          throw CorruptInode(CORVANE_HERE);
        const bool dir = type == ext::Inode::kDir;
        if (number >= firstIno_ || number == kRootNumber) st.links[number] = ext::InodeAt(inode).LinksCount();
        if (dir && ext::InodeAt(inode).LinksCount() == 1) st.singleLinkDirectories.push_back(number);
        if (dir) {
          ++st.directories[g];
          st.names.Add(number, 1);  // its own "."
        }
        if (const std::uint64_t acl = InodeAttributeBlock(inode)) {
          if (acl < firstDataBlock_ || acl >= blockCount_) throw InvalidBlockList(CORVANE_HERE);
          const auto b = static_cast<std::uint32_t>(acl);
          if (!st.attributeUsers.IsMarked(b)) {
            if (st.blocks.IsSet(b)) throw InvalidBlockList(CORVANE_HERE);
            st.blocks.Set(b, true);
            st.attributes.push_back(acl);
          }
          st.attributeUsers.Add(b, 1);
        }
        if (!InodeMapsBlocks(number, inode)) continue;
        const auto claim = [&](std::uint64_t first, std::uint64_t count) {
          const auto f = static_cast<std::uint32_t>(first), e = static_cast<std::uint32_t>(first + count);
          if (st.blocks.CountUsed(f, e) != 0) throw InvalidBlockList(CORVANE_HERE);
          st.blocks.SetRange(f, e, true);
        };
        const bool indexed = (ext::InodeAt(inode).Flags() & ext::Inode::kFlagIndex) != 0;
        const bool extents = (ext::InodeAt(inode).Flags() & ext::Inode::kFlagExtents) != 0;
        const std::uint32_t seed = ext::InodeChecksumSeed(checksumSeed_, number, ext::InodeAt(inode).Generation());
        const auto onData = [&](std::uint64_t logical, std::uint64_t physical, std::uint64_t count) {
          claim(physical, count);
          if (!dir) return;
          for (std::uint64_t i = 0; i < count; ++i) {
            ReadBlocks(physical + i, 1, dirBlock.data());
            if (FixDirectoryBlock(dirBlock.data(), logical + i == 0, st.names) || reseal)
              st.directoryBlocks.push_back({physical + i, logical + i, seed, indexed});
          }
        };
        const auto onMap = [&](std::uint64_t mapBlock) {
          claim(mapBlock, 1);
          if (reseal && extents) st.extentNodes.emplace_back(seed, mapBlock);
        };
        if (!std::binary_search(truncated.begin(), truncated.end(), number)) {
          ForEachInodeBlock(inode, read, onData, onMap);
          continue;
        }
        // The truncation to the file's size is finished as the kernel (or
        // e2fsck) would: the blocks past it are let go.
        std::vector<std::uint8_t> cut(inode, inode + inodeSize_);
        std::uint64_t blocks = TruncateInodeBlocks(cut.data(), seed, read, onData, onMap, st.mapRewrites);
        if (InodeAttributeBlock(inode) != 0) ++blocks;
        // The block count, in 512-byte units or (huge files) in blocks.
        const bool hugeFeature = (super_.featureRoCompat & ext::RoCompat::kHugeFile) != 0;
        const bool huge = hugeFeature && (ext::InodeAt(inode).Flags() & ext::Inode::kFlagHugeFile);
        const std::uint64_t units = huge ? blocks : blocks * (blockSize_ / 512);
        ext::InodeAt(cut.data()).SetBlocksLo(static_cast<std::uint32_t>(units));
        if (hugeFeature) ext::InodeAt(cut.data()).SetBlocksHigh(static_cast<std::uint16_t>(units >> 32));
        st.truncatedInodes[number] = std::move(cut);
      }
    }
  }
}

void Ext2fsProcessor::CheckRestoreCounts(RestoreState& st) {
  // Link counts: a kept inode loses the names of files left out; more names
  // than its count says is a damaged volume.
  const bool dirNlink = (super_.featureRoCompat & ext::RoCompat::kDirNlink) != 0;
  std::map<std::uint32_t, std::uint16_t>& newLinks = st.newLinks;
  for (const auto& [number, stored] : st.links) {
    const std::int32_t counted = st.names.Get(number);
    if (counted > stored) {
      // A directory of more links than the count holds keeps 1.
      if (dirNlink && stored == 1 && std::binary_search(st.singleLinkDirectories.begin(), st.singleLinkDirectories.end(), number))
        continue;
      throw InconsistentLinkCount(CORVANE_HERE);
    }
    if (counted == 0) throw InconsistentLinkCount(CORVANE_HERE);
    if (counted < stored) newLinks[number] = static_cast<std::uint16_t>(counted);
  }

  // Attribute blocks: the reference count drops to the kept users.
  const bool reseal = st.reseal;
  std::vector<std::uint8_t> attr(blockSize_);
  for (const std::uint64_t b : st.attributes) {
    ReadBlocks(b, 1, attr.data());
    auto head = Codec::ViewOver<ext::XattrBlockHeadView>(attr.data());
    if (head.Magic() != ext::Xattr::kMagic || head.Blocks() != 1 || head.RefCount() == 0)
      throw CorruptAttributeList(CORVANE_HERE);
    const auto users = static_cast<std::uint32_t>(st.attributeUsers.Get(static_cast<std::uint32_t>(b)));
    if (head.RefCount() < users) throw InconsistentLinkCount(CORVANE_HERE);
    if (head.RefCount() != users || reseal) st.attributeWrites.push_back(b);
  }
}

void Ext2fsProcessor::WriteRestoredBlocks(const RestoreState& st) {
  const bool csum = HasMetadataChecksums();
  std::vector<std::uint8_t> dirBlock(blockSize_), node(blockSize_), attr(blockSize_);
  if (replayed_) {
    WriteReplayTo(*this);
    ForgetReplay();
  }
  for (const ExtMapRewrite& r : st.mapRewrites) WriteBlocks(r.block, 1, r.bytes.data());

  LinkCounter recount;  // the names are counted already
  recount.Create(inodesCount_ + 1);
  for (const RestoreState::DirectoryBlock& d : st.directoryBlocks) {
    ReadBlocks(d.block, 1, dirBlock.data());
    FixDirectoryBlock(dirBlock.data(), d.logical == 0, recount);
    if (csum) SetDirectoryBlockChecksum(d.seed, dirBlock.data(), d.indexed, d.logical);
    WriteBlocks(d.block, 1, dirBlock.data());
  }
  for (const auto& [seed, block] : st.extentNodes) ResealExtentNode(seed, block, node);

  for (const std::uint64_t b : st.attributeWrites) {
    ReadBlocks(b, 1, attr.data());
    auto head = Codec::ViewOver<ext::XattrBlockHeadView>(attr.data());
    head.SetRefCount(static_cast<std::uint32_t>(st.attributeUsers.Get(static_cast<std::uint32_t>(b))));
    if (csum) {
      head.SetChecksum(0);
      head.SetChecksum(ext::XattrBlockChecksum(checksumSeed_, b, attr));
    }
    WriteBlocks(b, 1, attr.data());
  }
}

void Ext2fsProcessor::WriteRestoredInodeTables(const RestoreState& st) {
  const Bitmap& kept = filterInodes_;
  const auto isKept = [&](std::uint32_t number) {
    return number >= 1 && number <= inodesCount_ && kept.IsSet(number - 1);
  };
  const bool reseal = st.reseal;
  const std::vector<std::uint32_t>& truncated = st.truncated;
  const std::map<std::uint32_t, std::uint16_t>& newLinks = st.newLinks;
  std::vector<std::uint8_t> table(blockSize_);
  // Inode tables: blocks without kept inodes become zeros, inodes left out
  // in the others are zeroed and kept inodes take their new link counts.
  // Past the used part of a table nothing is read (with group checksums);
  // without them every inode of the table is read, so all of it is zeroed.
  const std::vector<std::uint8_t> zeros(blockSize_, 0);
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint32_t base = g * inodesPerGroup_;
    const bool uninit = (GroupFlags(g) & kBgInodeUninit) != 0;
    const std::uint32_t live = uninit ? 0 : inodesPerGroup_ - std::min(GroupUnusedInodes(g), inodesPerGroup_);
    for (std::uint32_t tb = 0; tb * inodesPerBlock_ < live; ++tb) {
      const std::uint32_t firstInBlock = base + tb * inodesPerBlock_;
      const std::uint64_t at = GroupInodeTable(g) + tb;
      const std::uint32_t keptInBlock = kept.CountUsed(firstInBlock, firstInBlock + inodesPerBlock_);
      if (keptInBlock == 0) {
        WriteBlocks(at, 1, zeros.data());
        continue;
      }
      ReadBlocks(at, 1, table.data());
      bool changed = false;
      for (std::uint32_t k = 0; k < inodesPerBlock_; ++k) {
        const std::uint32_t number = firstInBlock + k + 1;
        std::uint8_t* inode = table.data() + std::size_t{k} * inodeSize_;
        if (!isKept(number)) {
          if (std::any_of(inode, inode + inodeSize_, [](std::uint8_t c) { return c != 0; })) {
            std::memset(inode, 0, inodeSize_);
            changed = true;
          }
          continue;
        }
        const auto it = newLinks.find(number);
        const bool wasTruncating = std::binary_search(truncated.begin(), truncated.end(), number);
        if (it == newLinks.end() && !reseal && !wasTruncating) continue;
        if (it != newLinks.end()) ext::InodeAt(inode).SetLinksCount(it->second);
        if (wasTruncating) {
          ext::InodeAt(inode).SetDtime(0);
          // Its map and block count as the finished truncation leaves them.
          if (const auto t = st.truncatedInodes.find(number); t != st.truncatedInodes.end()) {
            std::memcpy(inode + ext::Inode::kBlock, t->second.data() + ext::Inode::kBlock, ext::Inode::kBlockBytes);
            ext::InodeAt(inode).SetBlocksLo(ext::InodeAt(t->second.data()).BlocksLo());
            ext::InodeAt(inode).SetBlocksHigh(ext::InodeAt(t->second.data()).BlocksHigh());
          }
        }
        SetInodeChecksum(number, inode);
        changed = true;
      }
      if (changed) WriteBlocks(at, 1, table.data());
    }
    // With group checksums the tail is zeroed by the kernel once the group
    // no longer claims it is.
    if (HasGroupChecksums() && !uninit && live < inodesPerGroup_ && (GroupFlags(g) & kBgItableZeroed))
      SetGroupFlags(Descriptor(g), GroupFlags(g) & ~kBgItableZeroed);
  }
}

void Ext2fsProcessor::WriteRestoredBitmaps(const RestoreState& st) {
  const Bitmap& kept = filterInodes_;
  std::uint64_t freeInodesTotal = 0;
  // Bitmaps and counts, group by group.
  std::uint64_t freeBlocksTotal = 0;
  std::vector<std::uint8_t> bits(blockSize_);
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    std::uint8_t* gd = Descriptor(g);
    const std::uint64_t first = GroupFirstBlock(g);
    const std::uint32_t count = GroupBlocks(g, blockCount_);
    std::fill(bits.begin(), bits.end(), 0);
    std::uint32_t freeBlocks = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (st.blocks.IsSet(static_cast<std::uint32_t>(first + i)))
        SetBit(bits.data(), i);
      else
        ++freeBlocks;
    }
    // Bits past a short last group stay set.
    for (std::uint32_t i = count; i < blockSize_ * 8; ++i) SetBit(bits.data(), i);
    WriteBlocks(GroupBlockBitmap(g), 1, bits.data());
    SetBlockBitmapChecksum(gd, bits.data());
    freeBlocksTotal += freeBlocks;

    std::fill(bits.begin(), bits.end(), 0);
    const std::uint32_t base = g * inodesPerGroup_;
    std::uint32_t used = 0;
    for (std::uint32_t i = 0; i < inodesPerGroup_; ++i)
      if (kept.IsSet(base + i)) {
        SetBit(bits.data(), i);
        ++used;
      }
    for (std::uint32_t i = inodesPerGroup_; i < blockSize_ * 8; ++i) SetBit(bits.data(), i);
    WriteBlocks(GroupInodeBitmap(g), 1, bits.data());
    SetInodeBitmapChecksum(gd, bits.data());
    freeInodesTotal += inodesPerGroup_ - used;

    auto desc = GroupDesc(gd);
    desc.SetCount(ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi, freeBlocks);
    desc.SetCount(ext::Gd::kFreeInodesLo, ext::Gd::kFreeInodesHi, inodesPerGroup_ - used);
    desc.SetCount(ext::Gd::kUsedDirsLo, ext::Gd::kUsedDirsHi, st.directories[g]);
    // The block bitmap is real now; so is the inode bitmap of a group that
    // keeps inodes.
    std::uint16_t flags = GroupFlags(g) & ~kBgBlockUninit;
    if (used != 0) flags &= ~kBgInodeUninit;
    SetGroupFlags(gd, flags);
    if (HasGroupChecksums()) SealDescriptor(g, gd);
  }

  SbSetFreeBlocks(sb_.data(), freeBlocksTotal);
  Sb(sb_.data()).SetFreeInodesCount(static_cast<std::uint32_t>(freeInodesTotal));
  Sb(sb_.data()).SetLastOrphan(0);
  super_ = ext::DecodeSuperBlock(sb_);
  freeBlocks_ = static_cast<std::uint32_t>(freeBlocksTotal);
  freeInodes_ = static_cast<std::uint32_t>(freeInodesTotal);
}

std::uint64_t Ext2fsProcessor::TruncateInodeBlocks(
    std::uint8_t* inode, std::uint32_t seed, const std::function<void(std::uint64_t, std::uint8_t*)>& read,
    const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>& data, const std::function<void(std::uint64_t)>& map,
    std::vector<ExtMapRewrite>& rewrites) const {
  // The logical blocks the file's size covers.
  const std::uint64_t size = (std::uint64_t{ext::InodeAt(inode).SizeHigh()} << 32) | ext::InodeAt(inode).SizeLo();
  const std::uint64_t keep = size / blockSize_ + (size % blockSize_ != 0 ? 1 : 0);
  const auto checked = [&](std::uint64_t block, std::uint64_t count) {
    if (block < firstDataBlock_ || block >= blockCount_ || count > blockCount_ - block) throw CorruptInode(CORVANE_HERE);
    return block;
  };
  std::uint64_t stays = 0;
  std::uint8_t* iblock = inode + ext::Inode::kBlock;
  if (ext::InodeAt(inode).Flags() & ext::Inode::kFlagExtents) {
    const bool csum = HasMetadataChecksums();
    // The entries a node keeps, moved to the front; 0 when nothing of it
    // lies below `keep` (the node itself is then let go). `changed` tells
    // whether the node's bytes changed (an entry dropped or an extent cut).
    std::function<std::uint32_t(std::uint8_t*, std::size_t, std::uint32_t, bool, bool&)> node =
        [&](std::uint8_t* n, std::size_t bytes, std::uint32_t depth, bool root, bool& changed) -> std::uint32_t {
      const ext::ExtentHeader h = ext::DecodeExtentHeader(n);
      if (h.magic != ext::Extent::kMagic || h.entries > h.max ||
          ext::Extent::kHeaderBytes + std::size_t{h.max} * ext::Extent::kEntryBytes > bytes || h.depth > 5 ||
          (!root && h.depth != depth))
        throw CorruptInode(CORVANE_HERE);
      std::uint32_t kept = 0;
      for (std::uint32_t i = 0; i < h.entries; ++i) {
        std::uint8_t* e = n + ext::Extent::kHeaderBytes + std::size_t{i} * ext::Extent::kEntryBytes;
        std::uint8_t* to = n + ext::Extent::kHeaderBytes + std::size_t{kept} * ext::Extent::kEntryBytes;
        if (ext::ExtentEntryLogical(n, i) >= keep) continue;
        if (h.depth == 0) {
          const ext::ExtentRecord r = ext::DecodeExtent(e);
          if (r.length == 0) throw CorruptInode(CORVANE_HERE);
          checked(r.physical, r.length);
          const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.length, keep - r.logical));
          if (length != r.length) {
            Codec::ViewOver<ext::ExtentLeafView>(e).SetLength(
                static_cast<std::uint16_t>(length + (r.uninitialized ? ext::Extent::kMaxInitialized : 0)));
            changed = true;
          }
          data(r.logical, r.physical, length);
          stays += length;
        } else {
          const std::uint64_t child = checked(ext::IndexChild(e), 1);
          std::vector<std::uint8_t> block(blockSize_);
          read(child, block.data());
          bool childChanged = false;
          const std::uint32_t left = node(block.data(), blockSize_, h.depth - 1u, false, childChanged);
          if (left == 0) continue;
          map(child);
          ++stays;
          // A child whose last extent was only shortened changed too: it
          // is written back, or it would still map the freed blocks.
          if (childChanged) {
            if (csum) {
              const std::uint32_t perNode = (blockSize_ - ext::Extent::kHeaderBytes) / ext::Extent::kEntryBytes;
              const std::size_t tail = ext::Extent::kHeaderBytes + std::size_t{perNode} * ext::Extent::kEntryBytes;
              Codec::ViewOver<ext::ExtentTailView>(block.data() + tail)
                  .SetChecksum(ext::ChecksumUpdate(seed, block.data(), static_cast<std::int32_t>(tail)));
            }
            rewrites.push_back({child, std::move(block)});
          }
        }
        if (to != e) std::memmove(to, e, ext::Extent::kEntryBytes);
        ++kept;
      }
      if (kept != h.entries) changed = true;
      auto head = Codec::ViewOver<ext::ExtentHeaderView>(n);
      head.SetEntries(static_cast<std::uint16_t>(kept));
      // An emptied root is an empty tree.
      if (root && kept == 0) head.SetDepth(0);
      return kept;
    };
    bool rootChanged = false;
    node(iblock, ext::Inode::kBlockBytes, 0, true, rootChanged);
    return stays;
  }
  const std::uint64_t apb = blockSize_ / 4;
  // An indirect block of `level` whose first logical block is `base`, below
  // `keep`: its pointers from `keep` on are cleared.
  std::function<void(std::uint64_t, int, std::uint64_t)> indirect = [&](std::uint64_t block, int level,
                                                                        std::uint64_t base) {
    map(checked(block, 1));
    ++stays;
    std::vector<std::uint8_t> bytes(blockSize_);
    read(block, bytes.data());
    std::uint64_t span = 1;
    for (int l = 1; l < level; ++l) span *= apb;
    bool changed = false;
    for (std::uint64_t j = 0; j < apb; ++j) {
      const std::uint32_t child = ext::BlockPointerAt(bytes.data(), j);
      if (child == 0) continue;
      if (base + j * span >= keep) {
        ext::SetBlockPointerAt(bytes.data(), j, 0);
        changed = true;
      } else if (level == 1) {
        data(base + j, checked(child, 1), 1);
        ++stays;
      } else {
        indirect(child, level - 1, base + j * span);
      }
    }
    if (changed) rewrites.push_back({block, std::move(bytes)});
  };
  for (std::uint32_t i = 0; i < 12; ++i) {
    const std::uint32_t b = ext::BlockPointerAt(iblock, i);
    if (b == 0) continue;
    if (i >= keep) {
      ext::SetBlockPointerAt(iblock, i, 0);
      continue;
    }
    data(i, checked(b, 1), 1);
    ++stays;
  }
  std::uint64_t base = 12, span = apb;
  for (int level = 1; level <= 3; ++level) {
    const std::uint32_t at = 11 + static_cast<std::uint32_t>(level);
    if (const std::uint32_t b = ext::BlockPointerAt(iblock, at)) {
      if (base >= keep)
        ext::SetBlockPointerAt(iblock, at, 0);
      else
        indirect(b, level, base);
    }
    base += span;
    span *= apb;
  }
  return stays;
}

void Ext2fsProcessor::ResealMmpBlock(bool write) {
  if (!(super_.featureIncompat & ext::Incompat::kMmp)) return;
  const std::uint64_t at = Sb(sb_.data()).MmpBlock();
  if (at < firstDataBlock_ || at >= blockCount_) throw InvalidFileSystem(CORVANE_HERE);
  std::vector<std::uint8_t> block(blockSize_);
  ReadBlocks(at, 1, block.data());
  const auto mmp = Codec::ViewOver<ext::MmpBlockView>(block.data());
  if (mmp.Magic() != ext::kMmpMagic) throw InvalidFileSystem(CORVANE_HERE);
  if (!write) return;
  mmp.SetChecksum(ext::ChecksumUpdate(checksumSeed_, block.data(), ext::MmpBlockView::kChecksumOffset));
  WriteBlocks(at, 1, block.data());
}

void Ext2fsProcessor::ResealExtentNode(std::uint32_t seed, std::uint64_t block, std::vector<std::uint8_t>& bytes) {
  ReadBlocks(block, 1, bytes.data());
  const std::uint32_t perNode = (blockSize_ - ext::Extent::kHeaderBytes) / ext::Extent::kEntryBytes;
  const std::size_t tail = ext::Extent::kHeaderBytes + std::size_t{perNode} * ext::Extent::kEntryBytes;
  Codec::ViewOver<ext::ExtentTailView>(bytes.data() + tail)
      .SetChecksum(ext::ChecksumUpdate(seed, bytes.data(), static_cast<std::int32_t>(tail)));
  WriteBlocks(block, 1, bytes.data());
}

bool Ext2fsProcessor::FixDirectoryBlock(std::uint8_t* block, bool first, LinkCounter& names) const {
  const std::uint32_t bs = blockSize_;
  bool changed = false;
  std::uint32_t pos = 0, index = 0, previous = bs;
  while (pos < bs) {
    if (bs - pos < ext::DirEntry::kHeaderBytes) throw CorruptDirectory(CORVANE_HERE);
    const ext::DirEntryHeader e = ext::DecodeDirEntry(block + pos);
    if (e.recLen < ext::DirEntry::kHeaderBytes + std::uint32_t{e.nameLen} || e.recLen > bs - pos || e.recLen % 4 != 0)
      throw CorruptDirectory(CORVANE_HERE);
    const std::uint32_t at = index++;
    if (e.inode != 0) {
      if (e.inode > inodesCount_) throw CorruptDirectory(CORVANE_HERE);
      if (first && at == 0) {
        // "." was counted with its directory.
      } else if (first && at == 1 && !filterInodes_.IsSet(e.inode - 1)) {
        // A kept directory whose parent was left out: the filter does not
        // belong to this volume.
        throw CorruptInodeBitmap(CORVANE_HERE);
      } else if (filterInodes_.IsSet(e.inode - 1)) {
        names.Add(e.inode, 1);
      } else if (previous != bs) {
        // The entry goes; the one before takes its room.
        auto prev = Codec::ViewOver<ext::DirEntryHeadView>(block + previous);
        prev.SetRecLen(static_cast<std::uint16_t>(prev.RecLen() + e.recLen));
        changed = true;
        pos += e.recLen;
        continue;
      } else {
        Codec::ViewOver<ext::DirEntryHeadView>(block + pos).SetInode(0);
        changed = true;
      }
    }
    previous = pos;
    pos += e.recLen;
  }
  if (pos != bs) throw CorruptDirectory(CORVANE_HERE);
  return changed;
}

}  // namespace resizer

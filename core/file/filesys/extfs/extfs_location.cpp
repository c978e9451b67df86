// Mapping logical file blocks to volume blocks: the classic map of 12 direct
// pointers and single, double and triple indirect blocks, and the extent
// tree whose index and leaf blocks carry their own checksums.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
namespace I = Codec::Ext::Inode;
namespace E = Codec::Ext::Extent;
using Buffer = FileSystemDriver::Buffer;

// Lookups return this in place of a volume block when nothing is mapped, and the run they report
// is then the length of the hole from the asked block on.
constexpr std::uint64_t kHole = ExtfsInode::kHole;
constexpr std::uint32_t kDirectBlocks = 12;
// Extent and index entries hold their logical block in 32 bits, so block 2^32 is the first one the
// tree cannot describe.
constexpr std::uint64_t kExtentLogicalLimit = std::uint64_t{1} << 32;
constexpr std::uint32_t kMaxExtentDepth = 15;

using filesys::Corrupted;

// The run at `index` of an array of block pointers: a zero entry is a hole
// that reaches over the following zero entries, a pointer counts the entries
// that continue it on disk.
std::uint64_t RunInArray(const std::uint8_t* array, std::uint32_t length, std::uint32_t index, std::uint64_t& run) {
  // With entries 100, 101, 102, 200, index 0 gives block 100 and a run of 3, and index 1 gives 101
  // and a run of 2. The run stops at the end of the array even if the next array continues it, so
  // a run is a lower bound.
  const std::uint32_t first = F::BlockPointerAt(array, index);
  std::uint32_t j = index + 1;
  if (first == 0) {
    while (j < length && F::BlockPointerAt(array, j) == 0) ++j;
  } else {
    while (j < length && F::BlockPointerAt(array, j) == first + (j - index)) ++j;
  }
  run = j - index;
  return first == 0 ? kHole : first;
}

// Finds the indirect tree that covers n, then divides the remaining offset by the span of one
// entry at each level. With 4096-byte blocks (a = 1024) and n = 6036, the double tree starts at
// 1036, the offset is 5000, the first index is 4 and the last is 904.
std::uint64_t LegacyLookup(ExtfsDriver& driver, const ExtfsInode& inode, std::uint64_t n, std::uint64_t& run) {
  const std::uint8_t* root = inode.Raw() + I::kBlock;
  if (n < kDirectBlocks) return RunInArray(root, kDirectBlocks, static_cast<std::uint32_t>(n), run);
  const std::uint64_t a = driver.BlockSize() / 4;
  std::uint64_t base = kDirectBlocks;
  std::uint64_t span = a;
  for (std::uint32_t top = 0; top < 3; ++top, span *= a) {
    if (n >= base + span) {
      base += span;
      continue;
    }
    // n lies under i_block[12 + top], a tree of top + 1 indirect levels.
    std::uint32_t pointer = F::BlockPointerAt(root, kDirectBlocks + top);
    if (pointer == 0) {
      // The whole tree is absent, so the hole reaches to the first block the next tree would map.
      run = base + span - n;
      return kHole;
    }
    std::uint64_t arrayBase = base;
    // entrySpan is the number of file blocks under one entry of the current array; it reaches 1 in
    // the array that points at data blocks.
    for (std::uint64_t entrySpan = span / a;; entrySpan /= a) {
      FileSystemDriver::Buffer b = driver.GetBlockBuffer(pointer);
      const std::uint8_t* array = b.Data();
      const auto index = static_cast<std::uint32_t>((n - arrayBase) / entrySpan);
      if (entrySpan == 1) {
        const std::uint64_t found = RunInArray(array, static_cast<std::uint32_t>(a), index, run);
        return found;
      }
      pointer = F::BlockPointerAt(array, index);
      if (pointer == 0) {
        std::uint32_t j = index + 1;
        while (j < a && F::BlockPointerAt(array, j) == 0) ++j;
        // Neighbouring zero pointers widen the hole. For n = 6036 above, if entries 4 and 5 are
        // zero and 6 is not, j ends at 6 and the run is 1036 + 6 * 1024 - 6036 = 1144 blocks.
        run = arrayBase + j * entrySpan - n;
        return kHole;
      }
      arrayBase += index * entrySpan;
    }
  }
  filesys::Raise(CORVANE_HERE, Msg::Id::FileSeekError);
}

// Checks an index or leaf block of an inode's extent tree: its header, and
// its checksum on volumes that carry one (once per cached buffer).
void ValidateIndirect(ExtfsDriver& driver, const ExtfsInode& inode, const FileSystemDriver::Buffer& b) {
  const std::uint32_t bs = driver.BlockSize();
  ValidateHeader(b.Data(), bs);
  // The header is checked on each call, while the checksum is computed only until the buffer is
  // marked as verified.
  if (!driver.HasMetadataChecksums() || driver.IsBufferVerified(b)) return;
  // The checksum covers the header and the full capacity of entries, not just those in use, and
  // sits right behind them. In a 4096-byte block with 340 entries of 12 bytes after a 12-byte
  // header, that is 4092 bytes covered and the checksum in the last 4.
  const std::uint32_t covered = E::kHeaderBytes + E::kEntryBytes * F::DecodeExtentHeader(b.Data()).max;
  if (covered + 4 > bs) Corrupted(CORVANE_HERE);
  if (ChecksumUpdate(inode.ChecksumSeed(), b.Data(), static_cast<std::int32_t>(covered)) !=
      Codec::ViewOver<F::ConstExtentTailView>(b.Data() + covered).Checksum())
    Corrupted(CORVANE_HERE);
  driver.SetBufferVerified(b);
}

// Goes down from the root in the inode to the leaf whose range takes in n, narrowing bound on the
// way so that a hole at the end of a leaf is not reported past the next subtree. uninitialized is
// written only when an extent is found, so the caller sets it beforehand.
std::uint64_t ExtentsLookup(ExtfsDriver& driver, const ExtfsInode& inode, std::uint64_t n, std::uint64_t& run,
                            bool& uninitialized) {
  const std::uint8_t* node = inode.Raw() + I::kBlock;
  ValidateHeader(node, I::kBlockBytes);
  F::ExtentHeader h = F::DecodeExtentHeader(node);
  if (h.depth > kMaxExtentDepth) Corrupted(CORVANE_HERE);
  FileSystemDriver::Buffer held;
  // The first logical block beyond the current node's reach.
  std::uint64_t bound = kExtentLogicalLimit;
  while (h.depth > 0) {
    // The last index entry whose first block does not exceed n.
    std::uint32_t pick = 0;
    // Entries are in ascending order, so the search stops at the first one beyond n. Entry 0 is
    // taken even if it starts beyond n; the leaf scan then finds the hole in front of it.
    for (std::uint32_t i = 1; i < h.entries; ++i) {
      if (F::ExtentEntryLogical(node, i) > n) break;
      pick = i;
    }
    if (pick + 1u < h.entries)
      bound = std::min<std::uint64_t>(bound, F::ExtentEntryLogical(node, pick + 1));
    const std::uint64_t child = F::IndexChild(node + E::kHeaderBytes + E::kEntryBytes * pick);
    FileSystemDriver::Buffer b = driver.GetBlockBuffer(child);
    ValidateIndirect(driver, inode, b);
    const F::ExtentHeader ch = F::DecodeExtentHeader(b.Data());
    // Depth must fall with each step, which ends the loop even if an index block points back up
    // the tree.
    if (ch.depth >= h.depth) Corrupted(CORVANE_HERE);
    // held keeps the buffer that node points into; the previous node's buffer is let go only after
    // its child has been loaded and checked.
    held = std::move(b);
    node = held.Data();
    h = ch;
  }
  // The extent that holds n, or the hole up to the next one.
  std::uint64_t next = bound;
  for (std::uint32_t i = 0; i < h.entries; ++i) {
    const F::ExtentRecord r = F::DecodeExtent(node + E::kHeaderBytes + E::kEntryBytes * i);
    if (r.logical > n) {
      next = std::min<std::uint64_t>(next, r.logical);
      break;
    }
    if (n < std::uint64_t{r.logical} + r.length) {
      // For an extent at logical 10, physical 500, length 20, block 15 gives physical 505 and a
      // run of 15.
      run = std::uint64_t{r.logical} + r.length - n;
      uninitialized = r.uninitialized;
      return r.physical + (n - r.logical);
    }
  }
  // A hole's run is at least 1, so a caller that advances by the run makes progress.
  run = next > n ? next - n : 1;
  return kHole;
}

}  // namespace

// Picks the map format by the inode's extent flag and gives the volume block or kHole, with the
// number of blocks from logical on that the answer holds for. Blocks of the classic map are
// reported as initialized.
std::uint64_t LookupBlock(ExtfsDriver& driver, const ExtfsInode& inode, std::uint64_t logical, std::uint64_t& run,
                          bool& uninitialized) {
  uninitialized = false;
  run = 0;
  if (inode.Flags() & I::kFlagExtents) {
    if (!(driver.IncompatFeatures() & F::Incompat::kExtents)) Corrupted(CORVANE_HERE);
    if (logical >= kExtentLogicalLimit) filesys::Raise(CORVANE_HERE, Msg::Id::FileSeekError);
    return ExtentsLookup(driver, inode, logical, run, uninitialized);
  }
  return LegacyLookup(driver, inode, logical, run);
}

// Gives the first block the inode refers to, or 0 if it has none. For a tree with index levels
// this is the first child node, not file data, and in the classic map it can be an indirect block
// when the direct pointers are all zero.
std::uint64_t FirstBlock(ExtfsDriver& driver, const ExtfsInode& inode) {
  const std::uint8_t* root = inode.Raw() + I::kBlock;
  if (inode.Flags() & I::kFlagExtents) {
    if (!(driver.IncompatFeatures() & F::Incompat::kExtents)) Corrupted(CORVANE_HERE);
    ValidateHeader(root, I::kBlockBytes);
    const F::ExtentHeader h = F::DecodeExtentHeader(root);
    if (h.entries == 0) return 0;
    if (h.depth > 0) return F::IndexChild(root + E::kHeaderBytes);
    return F::DecodeExtent(root + E::kHeaderBytes).physical;
  }
  for (std::uint32_t i = 0; i < I::kBlockBytes / 4; ++i)
    if (const std::uint32_t b = F::BlockPointerAt(root, i)) return b;
  return 0;
}

// ---------------------------------------------------------------------------
// Changing the map

std::uint64_t MaxLogicalBlocks(ExtfsDriver& driver, const ExtfsInode& inode) {
  if (inode.Flags() & I::kFlagExtents) return kExtentLogicalLimit;
  const std::uint64_t a = driver.BlockSize() / 4;
  // With 1024-byte blocks a is 256, and the limit is 12 + 256 + 65536 + 16777216 = 16843020
  // blocks.
  return kDirectBlocks + a + a * a + a * a * a;
}

// Zeroing alone makes an empty classic map. For extents the zeros also stand for no entries and
// depth 0, an empty leaf, so only the magic and the capacity are set: (60 - 12) / 12 = 4 entries.
void InitBlockMap(std::uint8_t* iblock, bool extents) {
  std::memset(iblock, 0, I::kBlockBytes);
  if (!extents) return;
  const auto header = Codec::ViewOver<F::ExtentHeaderView>(iblock);
  header.SetMagic(E::kMagic);
  header.SetMax((I::kBlockBytes - E::kHeaderBytes) / E::kEntryBytes);
}

AllocatedBlock::~AllocatedBlock() {
  if (block_ == kNone) return;
  // Not linked into any map: it goes back. A failure here surfaces at the
  // next flush.
  try {
    // An exception must not leave a destructor, as that would end the program, so the error is
    // handed to the driver.
    driver_.GetBlockAllocator().Free(block_, 0);
  } catch (const Common::Error& e) {
    driver_.NoteDeferredError(e);
  }
}

// Takes one block, which the object owns until it is linked; a second call while it still holds
// one raises. block_ is set before the zeroing, so if the zeroing raises, the destructor gives the
// block back.
std::uint64_t AllocatedBlock::Allocate(bool zero) {
  if (block_ != kNone) Corrupted(CORVANE_HERE);
  block_ = driver_.GetBlockAllocator().Allocate(0);
  if (zero) {
    Buffer b = driver_.GetBlockBuffer(block_, true);
    b.PrepareToWrite();
    std::memset(b.Data(), 0, driver_.BlockSize());
    b.SetDirty();
  }
  return block_;
}

// Gives collected blocks back one by one. Only the physical start and the count of a record matter
// here, so the lists that unmapping fills can be passed as they are.
void ReleaseBlocks(ExtfsDriver& driver, const FreedBlocks& freed) {
  ExtfsBlockAllocator& allocator = driver.GetBlockAllocator();
  for (const resizer::ExtentRecord& r : freed)
    for (std::uint64_t b = r.physical; b < r.physical + r.count; ++b) allocator.Free(b, 0);
}

namespace {

// --- the classic map ---

std::uint64_t LegacyMap(ExtfsDriver& driver, ExtfsInode& inode, std::uint64_t n, std::uint64_t& allocated) {
  const std::uint64_t a = driver.BlockSize() / 4;
  // The path of n: the index in i_block, then one index per indirect level.
  std::vector<std::uint32_t> path;
  if (n < kDirectBlocks) {
    path.push_back(static_cast<std::uint32_t>(n));
  } else {
    // For n = 6036 with a = 1024, x starts at 6024, the single tree takes off 1024 and leaves
    // 5000, and the path becomes 13, 4, 904: i_block[13], entry 4 of the double indirect block,
    // entry 904 of the block below.
    std::uint64_t x = n - kDirectBlocks;
    std::uint64_t span = a;
    std::uint32_t top = 0;
    while (top < 3 && x >= span) {
      x -= span;
      span *= a;
      ++top;
    }
    if (top == 3) filesys::Raise(CORVANE_HERE, Msg::Id::FileSeekError);
    path.push_back(kDirectBlocks + top);
    for (std::uint64_t s = span / a;; s /= a) {
      path.push_back(static_cast<std::uint32_t>(x / s));
      x %= s;
      if (s == 1) break;
    }
  }
  // Walk while the pointers exist.
  std::uint8_t* array = inode.MutableRaw() + I::kBlock;
  // Empty while array points into the inode, otherwise the buffer that array points into. It
  // decides below whether a buffer has to be marked as changed.
  Buffer holder;
  std::size_t level = 0;
  for (;; ++level) {
    const std::uint32_t pointer = F::BlockPointerAt(array, path[level]);
    if (pointer == 0) break;
    // The data block was already mapped: it is returned and allocated stays as it was.
    if (level + 1 == path.size()) return pointer;
    holder = driver.GetBlockBuffer(pointer);
    array = holder.Data();
  }
  // Take every missing block first (map blocks zeroed), then link them top
  // down: a full disk leaves the map as it was.
  std::vector<std::unique_ptr<AllocatedBlock>> taken;
  for (std::size_t l = level; l < path.size(); ++l) {
    auto block = std::make_unique<AllocatedBlock>(driver);
    // Map blocks must start out zeroed because their other entries would otherwise read as
    // pointers. The last block of the path is file data and is left unzeroed.
    const std::uint64_t b = block->Allocate(l + 1 < path.size());
    // Classic pointers are 32 bits wide. Raising here comes before any pointer is written, and the
    // owners in taken and block give the blocks back.
    if (b > 0xFFFFFFFFu) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    taken.push_back(std::move(block));
  }
  for (std::size_t l = level, i = 0; l < path.size(); ++l, ++i) {
    if (holder) holder.PrepareToWrite();
    // Link ends the owner's claim, so from here on the map is what refers to the block.
    const auto b = static_cast<std::uint32_t>(taken[i]->Link());
    F::SetBlockPointerAt(array, path[l], b);
    if (holder) holder.SetDirty();
    // Counts map blocks as well as the data block: if the walk stopped at level 1 of a three-level
    // path, two blocks are added.
    ++allocated;
    if (l + 1 == path.size()) return b;
    holder = driver.GetBlockBuffer(b);
    array = holder.Data();
  }
  Corrupted(CORVANE_HERE);
}

// Lists the pointer's own block and all that hangs under it without changing anything. At depth 1
// the entries are data blocks; above that they are map blocks and are followed in turn.
void CollectLegacySubtree(ExtfsDriver& driver, std::uint32_t pointer, std::uint32_t depth, FreedBlocks& freed) {
  freed.AppendBlock(pointer);
  Buffer b = driver.GetBlockBuffer(pointer);
  const std::uint32_t a = driver.BlockSize() / 4;
  for (std::uint32_t j = 0; j < a; ++j) {
    const std::uint32_t e = F::BlockPointerAt(b.Data(), j);
    if (e == 0) continue;
    if (depth == 1)
      freed.AppendBlock(e);
    else
      CollectLegacySubtree(driver, e, depth - 1, freed);
  }
}

// Unmaps [first, end) under one pointer of `depth` indirect levels that maps
// [base, base + span).
void UnmapLegacyPointer(ExtfsDriver& driver, std::uint8_t* location, Buffer* parent, std::uint32_t depth,
                        std::uint64_t base, std::uint64_t span, std::uint64_t first, std::uint64_t end,
                        FreedBlocks& freed, bool dryRun) {
  const std::uint32_t pointer = F::BlockPointerAt(location, 0);
  if (pointer == 0) return;
  // Only a subtree lying wholly inside the range loses its map block. One that is cut in part
  // keeps it, even if no entry in it remains in use.
  if (first <= base && base + span <= end) {
    CollectLegacySubtree(driver, pointer, depth, freed);
    if (!dryRun) {
      // parent is null when the pointer sits in the inode's i_block, where there is no block
      // buffer to mark.
      if (parent) parent->PrepareToWrite();
      F::SetBlockPointerAt(location, 0, 0);
      if (parent) parent->SetDirty();
    }
    return;
  }
  Buffer b = driver.GetBlockBuffer(pointer);
  const std::uint64_t a = driver.BlockSize() / 4;
  const std::uint64_t sub = span / a;
  // Starts at the entry that holds first. With base 1036, entries of 1024 blocks and first 6036,
  // that is entry 4; a range that began before base starts at entry 0.
  const std::uint64_t from = first > base ? (first - base) / sub : 0;
  for (std::uint64_t j = from; j < a && base + j * sub < end; ++j) {
    std::uint8_t* entry = b.Data() + F::BlockPointerView::kSize * j;
    if (depth == 1) {
      const std::uint32_t e = F::BlockPointerAt(entry, 0);
      if (e == 0) continue;
      freed.AppendBlock(e);
      if (!dryRun) {
        b.PrepareToWrite();
        F::SetBlockPointerAt(entry, 0, 0);
        b.SetDirty();
      }
    } else {
      UnmapLegacyPointer(driver, entry, &b, depth - 1, base + j * sub, sub, first, end, freed, dryRun);
    }
  }
}

void LegacyUnmap(ExtfsDriver& driver, ExtfsInode& inode, std::uint64_t first, std::uint64_t end, FreedBlocks& freed,
                 bool dryRun) {
  // The cast serves a dry run, which only reads through this pointer: the writes here and in
  // UnmapLegacyPointer are skipped when dryRun is set.
  std::uint8_t* root = dryRun ? const_cast<std::uint8_t*>(inode.Raw()) + I::kBlock : inode.MutableRaw() + I::kBlock;
  for (std::uint64_t i = first; i < std::min<std::uint64_t>(end, kDirectBlocks); ++i) {
    const std::uint32_t e = F::BlockPointerAt(root, i);
    if (e == 0) continue;
    freed.AppendBlock(e);
    if (!dryRun) F::SetBlockPointerAt(root, i, 0);
  }
  const std::uint64_t a = driver.BlockSize() / 4;
  std::uint64_t base = kDirectBlocks;
  std::uint64_t span = a;
  // base has to move on by the old span before span grows, so that the trees follow each other
  // without gaps.
  for (std::uint32_t top = 0; top < 3; ++top, base += span, span *= a) {
    if (end <= base || first >= base + span) continue;
    UnmapLegacyPointer(driver, root + 4 * (kDirectBlocks + top), nullptr, top + 1, base, span, first, end, freed,
                       dryRun);
  }
}

// --- the extent tree ---

std::uint8_t* Entry(std::uint8_t* node, std::uint32_t i) { return node + E::kHeaderBytes + E::kEntryBytes * i; }

void StoreExtent(std::uint8_t* p, const resizer::ExtentRecord& r) {
  // The length field also carries the state: up to 32768 means initialized, and anything above is
  // uninitialized with 32768 added. An uninitialized extent of 100 blocks is stored as 32868, and
  // its limit is one lower because 32768 itself already means a full initialized extent.
  const std::uint32_t limit = r.uninitialized ? E::kMaxInitialized - 1 : E::kMaxInitialized;
  if (r.count == 0 || r.count > limit || r.start > 0xFFFFFFFFu) Corrupted(CORVANE_HERE);
  const auto extent = Codec::ViewOver<F::ExtentLeafView>(p);
  extent.SetLogical(static_cast<std::uint32_t>(r.start));
  extent.SetLength(static_cast<std::uint16_t>(r.count + (r.uninitialized ? E::kMaxInitialized : 0)));
  // The physical block is split into 16 high and 32 low bits, 48 bits in all.
  extent.SetStartHi(static_cast<std::uint16_t>(r.physical >> 32));
  extent.SetStartLo(static_cast<std::uint32_t>(r.physical));
}

// Inverse of StoreExtent; the state is split off from the length, so count is the real number of
// blocks.
resizer::ExtentRecord LoadExtent(const std::uint8_t* p) {
  const F::ExtentRecord e = F::DecodeExtent(p);
  return {e.logical, e.physical, e.length, e.uninitialized};
}

// The child's block number is stored in 48 bits, its key in 32.
void StoreIndex(std::uint8_t* p, std::uint64_t logical, std::uint64_t child) {
  const auto index = Codec::ViewOver<F::ExtentIndexView>(p);
  index.SetLogical(static_cast<std::uint32_t>(logical));
  index.SetLeafLo(static_cast<std::uint32_t>(child));
  index.SetLeafHi(static_cast<std::uint16_t>(child >> 32));
  index.SetUnused(0);
}

// One node of the tree during a change: the root in the inode, or a block.
struct NodeView {
  // Points into the inode for the root, or into buffer for a block node, which keeps the memory in
  // place while the view lives.
  std::uint8_t* data = nullptr;
  Buffer buffer;  // none for the root
  std::uint64_t block = 0;
  bool modified = false;

  F::ExtentHeader Header() const { return F::DecodeExtentHeader(data); }
  // Has to run before the node's bytes change. The buffer is prepared once per round of changes,
  // and Commit ends the round; for the root only the flag is set.
  void Modify() {
    if (buffer && !modified) buffer.PrepareToWrite();
    modified = true;
  }
  void SetEntries(std::uint32_t n) {
    Modify();
    HeaderView().SetEntries(static_cast<std::uint16_t>(n));
  }
  // Hands out a writable view even from a const node, so code that writes through it calls Modify
  // first.
  F::ExtentHeaderView HeaderView() const { return Codec::ViewOver<F::ExtentHeaderView>(data); }
  // The first logical block below the node (its first entry's).
  std::uint32_t FirstKey() const { return Codec::ViewOver<F::ConstExtentLeafView>(data + E::kHeaderBytes).Logical(); }
};

// What one insertion needs at every level: logical block n is to map to volume block `block` in
// the given state. allocated refers to the caller's counter, which also takes in new tree nodes.
struct TreeChange {
  ExtfsDriver& driver;
  ExtfsInode& inode;
  std::uint64_t n;
  std::uint64_t block;
  bool uninitialized;
  std::uint64_t& allocated;
};

// The capacity in the header must be final before this runs, since it sets both the covered bytes
// and the place of the checksum. The buffer then counts as verified, so ValidateIndirect does not
// compute the sum again.
void SetIndirectChecksum(ExtfsDriver& driver, const ExtfsInode& inode, const Buffer& b) {
  if (!driver.HasMetadataChecksums()) return;
  const std::uint32_t covered = E::kHeaderBytes + E::kEntryBytes * F::DecodeExtentHeader(b.Data()).max;
  Codec::ViewOver<F::ExtentTailView>(b.Data() + covered)
      .SetChecksum(ChecksumUpdate(inode.ChecksumSeed(), b.Data(), static_cast<std::int32_t>(covered)));
  driver.SetBufferVerified(b);
}

// A modified block node gets its checksum and goes to the write-back.
void Commit(ExtfsDriver& driver, const ExtfsInode& inode, NodeView& node) {
  // Runs after the last change to a node, because the checksum covers its entries. The root has no
  // buffer and no checksum of its own here, so it is passed over.
  if (!node.buffer || !node.modified) return;
  SetIndirectChecksum(driver, inode, node.buffer);
  node.buffer.SetDirty();
  node.modified = false;
}

NodeView LoadChild(ExtfsDriver& driver, const ExtfsInode& inode, const NodeView& parent, std::uint32_t i) {
  NodeView child;
  child.block = F::IndexChild(Entry(parent.data, i));
  child.buffer = driver.GetBlockBuffer(child.block);
  ValidateIndirect(driver, inode, child.buffer);
  child.data = child.buffer.Data();
  // A child must be lower than its parent, which bounds the recursion of the functions that go
  // down the tree.
  if (child.Header().depth >= parent.Header().depth) Corrupted(CORVANE_HERE);
  return child;
}

// The index entry whose child holds n: the last one starting at or below n.
std::uint32_t PickIndex(const NodeView& node, std::uint64_t n) {
  const F::ExtentHeader h = node.Header();
  std::uint32_t pick = 0;
  for (std::uint32_t i = 1; i < h.entries; ++i) {
    // Keys are 32 bits wide, so an n beyond that range lies behind every key and the last entry is
    // picked.
    if (n <= 0xFFFFFFFFu && F::ExtentEntryLogical(node.data, i) > n) break;
    pick = i;
  }
  return pick;
}

// An index entry keeps the first logical block of its child.
void FixIndexKey(NodeView& node, std::uint32_t i, const NodeView& child) {
  // An empty child has no first key to take over, so the entry keeps its old one.
  if (child.Header().entries == 0) return;
  const auto entry = Codec::ViewOver<F::ExtentIndexView>(Entry(node.data, i));
  if (entry.Logical() == child.FirstKey()) return;
  node.Modify();
  entry.SetLogical(child.FirstKey());
}

// Puts (n, block, state) into a leaf: the extent holding n is cut around it,
// and pieces that continue each other on disk in the same state are joined.
// False when the leaf has no room for the result.
bool LeafInsert(TreeChange& c, NodeView& leaf) {
  const F::ExtentHeader h = leaf.Header();
  std::vector<resizer::ExtentRecord> all(h.entries);
  for (std::uint32_t i = 0; i < h.entries; ++i) all[i] = LoadExtent(Entry(leaf.data, i));
  std::uint32_t at = 0;  // first extent starting beyond n
  while (at < h.entries && all[at].start <= c.n) ++at;
  std::uint32_t lo = at, hi = at;
  // The range [lo, hi) is what gets rewritten: the extent that holds n, one that ends right before
  // n and one that starts right after it. Extents outside it are copied unchanged.
  if (at > 0 && all[at - 1].End() > c.n) lo = at - 1;
  if (lo > 0 && all[lo - 1].End() == c.n) --lo;
  if (hi < h.entries && all[hi].start == c.n + 1) ++hi;
  std::vector<resizer::ExtentRecord> pieces;
  for (std::uint32_t i = lo; i < hi; ++i) {
    const resizer::ExtentRecord& e = all[i];
    if (e.start <= c.n && c.n < e.End()) {
      // Setting block 15 to initialized inside an uninitialized extent of 20 blocks at logical 10,
      // physical 500 leaves 10 to 14 at 500, the single block 15 at 505, and 16 to 29 at 506, so
      // one entry becomes three.
      if (e.start < c.n) pieces.push_back({e.start, e.physical, static_cast<std::uint32_t>(c.n - e.start), e.uninitialized});
      if (c.n + 1 < e.End())
        pieces.push_back({c.n + 1, e.physical + (c.n + 1 - e.start), static_cast<std::uint32_t>(e.End() - c.n - 1),
                          e.uninitialized});
    } else {
      pieces.push_back(e);
    }
  }
  pieces.push_back({c.n, c.block, 1, c.uninitialized});
  std::sort(pieces.begin(), pieces.end(),
            [](const resizer::ExtentRecord& x, const resizer::ExtentRecord& y) { return x.start < y.start; });
  std::vector<resizer::ExtentRecord> joined;
  for (const resizer::ExtentRecord& p : pieces) {
    if (!joined.empty()) {
      resizer::ExtentRecord& last = joined.back();
      const std::uint32_t limit = p.uninitialized ? E::kMaxInitialized - 1 : E::kMaxInitialized;
      // Joining needs neighbours in the file and on disk, the same state and a length the field
      // can hold. Extents 10 to 14 at 500 and 16 to 19 at 506 become one extent of 10 blocks once
      // block 15 is mapped to 505.
      if (last.End() == p.start && last.physical + last.count == p.physical &&
          last.uninitialized == p.uninitialized && std::uint64_t{last.count} + p.count <= limit) {
        last.count += p.count;
        continue;
      }
    }
    joined.push_back(p);
  }
  const std::uint32_t total = h.entries - (hi - lo) + static_cast<std::uint32_t>(joined.size());
  // Nothing has been written so far, so after a false the leaf is intact and the caller can split
  // it and try again.
  if (total > h.max) return false;
  std::vector<resizer::ExtentRecord> result(all.begin(), all.begin() + lo);
  result.insert(result.end(), joined.begin(), joined.end());
  result.insert(result.end(), all.begin() + hi, all.end());
  leaf.Modify();
  for (std::uint32_t i = 0; i < result.size(); ++i) StoreExtent(Entry(leaf.data, i), result[i]);
  // Joining can leave fewer entries than before; the vacated ones are cleared.
  for (std::uint32_t i = total; i < h.entries; ++i) std::memset(Entry(leaf.data, i), 0, E::kEntryBytes);
  leaf.SetEntries(total);
  return true;
}

void SplitAndInsert(TreeChange& c, NodeView& node);

// Moves the second half of the child for n into a new block, enters it in
// `node` (which has room) and goes on down the half that holds n.
void SplitAndInsert(TreeChange& c, NodeView& node) {
  const F::ExtentHeader h = node.Header();
  // A free entry is a precondition, both for the new index entry and for the leaf case that ends
  // the recursion.
  if (h.entries >= h.max) Corrupted(CORVANE_HERE);
  if (h.depth == 0) {
    if (!LeafInsert(c, node)) Corrupted(CORVANE_HERE);
    return;
  }
  const std::uint32_t p = PickIndex(node, c.n);
  NodeView child = LoadChild(c.driver, c.inode, node, p);
  const F::ExtentHeader ch = child.Header();
  // The new block takes over the child's depth, so the child has to be exactly one level below
  // this node.
  if (ch.depth + 1 != h.depth) Corrupted(CORVANE_HERE);
  if (ch.entries < 2) Corrupted(CORVANE_HERE);
  // The child keeps the larger half: 340 entries split into 170 and 170, 5 into 3 kept and 2
  // moved.
  const std::uint32_t moved = ch.entries / 2;
  const std::uint32_t keep = ch.entries - moved;
  const std::uint32_t bs = c.driver.BlockSize();
  // Owns the new block until Link; if something raises before that, the block goes back to the
  // allocator.
  AllocatedBlock fresh(c.driver);
  NodeView half;
  half.block = fresh.Allocate(true);
  half.buffer = c.driver.GetBlockBuffer(half.block);
  half.data = half.buffer.Data();
  half.Modify();
  half.HeaderView().SetMagic(E::kMagic);
  half.HeaderView().SetEntries(static_cast<std::uint16_t>(moved));
  half.HeaderView().SetMax(static_cast<std::uint16_t>((bs - E::kHeaderBytes) / E::kEntryBytes));
  half.HeaderView().SetDepth(ch.depth);
  std::memcpy(Entry(half.data, 0), Entry(child.data, keep), std::size_t{E::kEntryBytes} * moved);
  child.Modify();
  std::memset(Entry(child.data, keep), 0, std::size_t{E::kEntryBytes} * moved);
  child.SetEntries(keep);
  const std::uint32_t halfKey = half.FirstKey();
  // The new index entry goes right after the child's.
  node.Modify();
  // Shifts the entries behind p up by one, which overlaps and so needs memmove. With 3 entries and
  // p = 0, entries 1 and 2 move to 2 and 3, leaving 1 free for the new half.
  std::memmove(Entry(node.data, p + 2), Entry(node.data, p + 1), std::size_t{E::kEntryBytes} * (h.entries - p - 1));
  StoreIndex(Entry(node.data, p + 1), halfKey, fresh.Link());
  node.SetEntries(h.entries + 1);
  ++c.allocated;
  // Compares as PickIndex does, so later lookups of n go down the same half, including an n beyond
  // 32 bits.
  NodeView& chosen = (c.n >= halfKey || c.n > 0xFFFFFFFFu) ? half : child;
  SplitAndInsert(c, chosen);
  // Both halves are committed only after the recursion, which may have added entries to them, so
  // the checksums match the final contents.
  Commit(c.driver, c.inode, child);
  Commit(c.driver, c.inode, half);
  // An insertion can put n in front of a child's first entry: if a leaf starts at 100 and n is 90,
  // its key here has to drop to 90.
  FixIndexKey(node, p, child);
  FixIndexKey(node, p + 1, half);
}

// kNoRoom means that nothing was changed below and that the level above has to make room.
enum class Insertion { kDone, kNoRoom };

// Tries the insertion without changing the tree's shape first. On the way back up, the lowest
// index node with a free entry does the splitting; if there is none, kNoRoom reaches ExtentsMap.
Insertion InsertInto(TreeChange& c, NodeView& node) {
  const F::ExtentHeader h = node.Header();
  if (h.depth == 0) return LeafInsert(c, node) ? Insertion::kDone : Insertion::kNoRoom;
  const std::uint32_t p = PickIndex(node, c.n);
  NodeView child = LoadChild(c.driver, c.inode, node, p);
  const Insertion r = InsertInto(c, child);
  Commit(c.driver, c.inode, child);
  if (r == Insertion::kDone) {
    FixIndexKey(node, p, child);
    return r;
  }
  if (h.entries >= h.max) return Insertion::kNoRoom;
  SplitAndInsert(c, node);
  return Insertion::kDone;
}

// The root moves into a new block and becomes an index of one entry.
void GrowTree(TreeChange& c, NodeView& root) {
  const F::ExtentHeader h = root.Header();
  // Growing adds a level, so a root at depth 14 can still go to 15, the deepest that ExtentsLookup
  // accepts.
  if (h.depth > 14) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  const std::uint32_t bs = c.driver.BlockSize();
  AllocatedBlock fresh(c.driver);
  const std::uint64_t block = fresh.Allocate(true);
  Buffer b = c.driver.GetBlockBuffer(block);
  b.PrepareToWrite();
  std::memcpy(b.Data(), root.data, I::kBlockBytes);
  // The copied header still has the root's small capacity. It is raised to what a block holds
  // before the checksum is set, since the covered length depends on it.
  Codec::ViewOver<F::ExtentHeaderView>(b.Data()).SetMax(static_cast<std::uint16_t>((bs - E::kHeaderBytes) / E::kEntryBytes));
  SetIndirectChecksum(c.driver, c.inode, b);
  b.SetDirty();
  const std::uint32_t key = h.entries ? root.FirstKey() : static_cast<std::uint32_t>(c.n);
  root.Modify();
  // Clears the entries but leaves the header, so the magic and the root's own capacity stay valid.
  std::memset(Entry(root.data, 0), 0, I::kBlockBytes - E::kHeaderBytes);
  root.HeaderView().SetEntries(1);
  root.HeaderView().SetDepth(static_cast<std::uint16_t>(h.depth + 1));
  StoreIndex(Entry(root.data, 0), key, fresh.Link());
  ++c.allocated;
}

std::uint64_t ExtentsMap(ExtfsDriver& driver, ExtfsInode& inode, std::uint64_t n, bool uninitialized,
                         std::uint64_t& allocated) {
  if (n >= kExtentLogicalLimit) filesys::Raise(CORVANE_HERE, Msg::Id::FileSeekError);
  ValidateHeader(inode.Raw() + I::kBlock, I::kBlockBytes);
  std::uint64_t run = 0;
  bool state = false;
  const std::uint64_t existing = ExtentsLookup(driver, inode, n, run, state);
  // Already mapped in the wanted state: nothing is taken or written.
  if (existing != kHole && existing != 0 && state == uninitialized) return existing;
  AllocatedBlock data(driver);
  // If only the state differs, the block stays where it is and just its extent is rewritten; data
  // then owns nothing and allocated does not count it.
  const std::uint64_t block = existing != kHole && existing != 0 ? existing : data.Allocate(false);
  TreeChange c{driver, inode, n, block, uninitialized, allocated};
  NodeView root;
  root.data = inode.MutableRaw() + I::kBlock;
  if (InsertInto(c, root) == Insertion::kNoRoom) {
    GrowTree(c, root);
    // The old root, now a child with its few entries, is split in two at once; this works because
    // the new root uses one entry and has others free.
    SplitAndInsert(c, root);
  }
  // True only for a newly taken block. It is linked after the insertion has succeeded, so an error
  // before that returns it to the allocator.
  if (data.Block() == block) {
    data.Link();
    ++allocated;
  }
  return block;
}

// Cuts [first, end) out of the subtree under `node`.
void UnmapExtentNode(ExtfsDriver& driver, ExtfsInode& inode, NodeView& node, std::uint64_t first, std::uint64_t end,
                     FreedBlocks& freed, bool dryRun) {
  F::ExtentHeader h = node.Header();
  if (h.depth == 0) {
    for (std::uint32_t i = 0; i < h.entries;) {
      const resizer::ExtentRecord e = LoadExtent(Entry(node.data, i));
      if (e.End() <= first || e.start >= end) {
        ++i;
        continue;
      }
      // Cutting [15, 18) from 20 blocks at logical 10, physical 500 frees 3 blocks at 505 and
      // leaves 10 to 14 at 500 and 18 to 29 at 508.
      const std::uint64_t cutFrom = std::max(e.start, first), cutTo = std::min(e.End(), end);
      if (cutTo <= cutFrom) Corrupted(CORVANE_HERE);
      const bool before = e.start < cutFrom, after = cutTo < e.End();
      const std::uint64_t physical = e.physical + (cutFrom - e.start);
      const auto length = static_cast<std::uint32_t>(cutTo - cutFrom);
      if (before && after && h.entries >= h.max) {
        // No entry free for the split: the blocks stay mapped, zeroed.
        if (!dryRun) driver.ZeroBlocks(physical, length);
        ++i;
        continue;
      }
      // The list is about volume blocks, so the physical block also fills the logical start.
      freed.Append({physical, physical, length, false});
      if (dryRun) {
        ++i;
        continue;
      }
      node.Modify();
      std::vector<resizer::ExtentRecord> parts;
      if (before) parts.push_back({e.start, e.physical, static_cast<std::uint32_t>(cutFrom - e.start), e.uninitialized});
      if (after)
        parts.push_back({cutTo, e.physical + (cutTo - e.start), static_cast<std::uint32_t>(e.End() - cutTo),
                         e.uninitialized});
      const std::uint32_t total = h.entries - 1 + static_cast<std::uint32_t>(parts.size());
      // Makes the gap fit the number of parts: with two the tail moves up one entry, with none it
      // closes over the removed entry, and with one it stays in place.
      std::memmove(Entry(node.data, i + static_cast<std::uint32_t>(parts.size())), Entry(node.data, i + 1),
                   std::size_t{E::kEntryBytes} * (h.entries - i - 1));
      for (std::uint32_t k = 0; k < parts.size(); ++k) StoreExtent(Entry(node.data, i + k), parts[k]);
      for (std::uint32_t k = total; k < h.entries; ++k) std::memset(Entry(node.data, k), 0, E::kEntryBytes);
      node.SetEntries(total);
      h = node.Header();
      // Steps past the remaining parts. If there are none, the next extent has slid into position
      // i and is looked at next.
      i += static_cast<std::uint32_t>(parts.size());
    }
    return;
  }
  for (std::uint32_t i = first > 0xFFFFFFFFu ? h.entries - 1 : PickIndex(node, first); i < h.entries;) {
    // Keys ascend, so the first child starting at or after end finishes the walk. Child 0 is
    // entered regardless of its key.
    if (F::ExtentEntryLogical(node.data, i) >= end && i > 0) break;
    NodeView child = LoadChild(driver, inode, node, i);
    UnmapExtentNode(driver, inode, child, first, end, freed, dryRun);
    if (dryRun) {
      ++i;
      continue;
    }
    Commit(driver, inode, child);
    // An emptied child loses its block and its index entry. i stays put because the following
    // entry moves into its place.
    if (child.Header().entries == 0) {
      freed.AppendBlock(child.block);
      node.Modify();
      std::memmove(Entry(node.data, i), Entry(node.data, i + 1), std::size_t{E::kEntryBytes} * (h.entries - i - 1));
      std::memset(Entry(node.data, h.entries - 1), 0, E::kEntryBytes);
      node.SetEntries(h.entries - 1);
      h = node.Header();
    } else {
      FixIndexKey(node, i, child);
      ++i;
    }
  }
  // Below the root, the caller sees the node without entries and removes it as well, so an emptied
  // tree shrinks level by level until only the root in the inode is left.
  if (!dryRun && h.entries == 0) {
    node.Modify();
    node.HeaderView().SetDepth(0);  // an empty index becomes an empty leaf
  }
}

}  // namespace

// Makes sure logical is mapped in the asked state and returns its volume block. allocated is added
// to, not reset, and counts data and map blocks alike.
std::uint64_t MapBlock(ExtfsDriver& driver, ExtfsInode& inode, std::uint64_t logical, bool uninitialized,
                       std::uint64_t& allocated) {
  if (inode.Flags() & I::kFlagExtents) {
    if (!(driver.IncompatFeatures() & F::Incompat::kExtents)) Corrupted(CORVANE_HERE);
    return ExtentsMap(driver, inode, logical, uninitialized, allocated);
  }
  // A classic pointer has no room for a state, so an uninitialized block can only be mapped by
  // extents.
  if (uninitialized) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  return LegacyMap(driver, inode, logical, allocated);
}

// Unmaps count blocks from first and appends the blocks this releases to freed. They are not given
// back to the allocator here; that is what ReleaseBlocks does with such a list. A dry run collects
// blocks but leaves the map alone.
void UnmapBlocks(ExtfsDriver& driver, ExtfsInode& inode, std::uint64_t first, std::uint64_t count, FreedBlocks& freed,
                 bool dryRun) {
  if (count == 0) return;
  const std::uint64_t end = first + count;
  if (inode.Flags() & I::kFlagExtents) {
    ValidateHeader(inode.Raw() + I::kBlock, I::kBlockBytes);
    NodeView root;
    root.data = dryRun ? const_cast<std::uint8_t*>(inode.Raw()) + I::kBlock : inode.MutableRaw() + I::kBlock;
    UnmapExtentNode(driver, inode, root, first, end, freed, dryRun);
    return;
  }
  LegacyUnmap(driver, inode, first, end, freed, dryRun);
}

}  // namespace extfs

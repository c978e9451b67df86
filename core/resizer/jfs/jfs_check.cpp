// The JFS processor's full check: the fileset inode map, every inode in use,
// the extent trees of files, symbolic links and directory index tables, and
// the directory trees. Every block that some structure references is claimed
// once in the used-block bitmaps; a block claimed twice, a reference outside
// the aggregate, a count that does not match what the walk finds, or a
// bitmap that differs from the block map stops the check. Nothing is written.
#include <algorithm>
#include <cstring>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/library/bitmap_index.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;

// Bounds the recursion and sizes the use of levels_: an interior node at level n reads its child
// into levels_[n - 1], so heights 1 to 4 use buffers 0 to 3. Buffer 4 is left for the pages of a
// directory's index table. Raising this limit needs a matching growth of levels_.
constexpr int kMaxTreeHeight = 4;

bool IsNodeSize(std::uint64_t bytes) { return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096; }

// The head of an extent-tree node and its entry count, checked against the
// node's room so that no entry is read outside it.
J::ConstXtreeHeaderView XtreeHead(std::span<const std::uint8_t> node) {
  const auto head = Codec::ViewOver<J::ConstXtreeHeaderView>(node.data());
  // A next index equal to kXtreeFirstEntry means a node without entries, which is accepted here.
  // Callers that need a first child check for that themselves.
  if (head.NextIndex() < J::kXtreeFirstEntry || head.NextIndex() > node.size() / J::kXtreeEntrySize)
    throw CorruptInode(CORVANE_HERE);
  return head;
}

J::ConstXadView XtreeEntry(std::span<const std::uint8_t> node, std::uint32_t i) {
  // Does no bounds check of its own: i must lie below the next index that XtreeHead has already
  // accepted for the same node.
  return Codec::ViewOver<J::ConstXadView>(node.data() + std::size_t{i} * J::kXtreeEntrySize);
}

// An extent's address, which must fit 32 bits.
std::uint32_t Address32(J::ConstPxdView pxd) {
  if (pxd.AddressHigh() != 0) throw CorruptInode(CORVANE_HERE);
  return pxd.AddressLow();
}

// The slots of a directory-tree node: the slot count and where its sorted
// table lies.
struct DtreeShape {
  std::uint32_t slots = 0;
  std::size_t tableOffset = 0;
};

// A root has a fixed shape, while another node states its own size through its self extent. With
// 4096-byte blocks and a self extent of length 1 the node is 4096 bytes. The size must also fit
// the bytes the caller holds, so a smaller buffer is refused rather than overrun.
DtreeShape ShapeOf(std::span<const std::uint8_t> node, bool root, std::uint32_t blockSize) {
  const auto head = Codec::ViewOver<J::ConstDtreeHeaderView>(node.data());
  DtreeShape shape;
  if (root) {
    shape.slots = J::kDtreeRootSlots;
    shape.tableOffset = J::kDtreeRootTableOffset;
    if (head.NextIndex() > 8) throw CorruptDirectory(CORVANE_HERE);
    return shape;
  }
  const std::uint64_t size = std::uint64_t{head.SelfExtent().Length()} * blockSize;
  if (!IsNodeSize(size) || size > node.size()) throw CorruptDirectory(CORVANE_HERE);
  shape.slots = static_cast<std::uint32_t>(size / J::kDtreeSlotSize);
  shape.tableOffset = std::size_t{head.SortedTableSlot()} * J::kDtreeSlotSize;
  // The sorted table has one byte per entry, so its end is its offset plus the next index. This
  // makes reading the table itself stay inside the node. The slot numbers found in it are
  // unchecked, and callers compare each with the slot count before using it.
  if (head.SortedTableSlot() >= shape.slots || shape.tableOffset + head.NextIndex() > size)
    throw CorruptDirectory(CORVANE_HERE);
  return shape;
}
}  // namespace

// Rewrites a node in place after its inodes or pages have received new numbers; the two callbacks
// map old to new. Names, slot chains and the sorted table stay as they are, so the order of
// entries is kept. An exception midway leaves the node partly rewritten.
void JFSProcessor::RemapDtreeNode(std::span<std::uint8_t> node, bool root, std::uint32_t blockSize,
                                  const std::function<std::uint32_t(std::uint32_t)>& inode,
                                  const std::function<std::uint32_t(std::uint32_t)>& page) {
  // Taken before the self extent is rewritten. The rewrite keeps the extent's length, so the shape
  // stays valid for the entry loop.
  const DtreeShape shape = ShapeOf(node, root, blockSize);
  const auto head = Codec::ViewOver<J::DtreeHeaderView>(node.data());
  const bool leaf = (head.Flag() & J::TreeFlag::kLeaf) != 0;
  auto pageOf = [&](std::uint64_t address) {
    // Checked before narrowing: otherwise an address above 32 bits would be cut down and mapped as
    // some other page.
    if (address > 0xFFFFFFFFu) throw CorruptDirectory(CORVANE_HERE);
    return page(static_cast<std::uint32_t>(address));
  };
  if (root) {
    // A root has no siblings or self extent to rewrite; it holds the inode number of the parent
    // directory instead.
    head.SetParent(inode(head.Parent()));
  } else {
    const std::uint32_t length = head.SelfExtent().Length();
    head.SelfExtent().Set(length, pageOf(head.SelfExtent().Address()));
    // Zero means there is no sibling on that side, and must not be passed to the page mapping as
    // if it were a block.
    if (head.Next() != 0) head.SetNext(pageOf(head.Next()));
    if (head.Prev() != 0) head.SetPrev(pageOf(head.Prev()));
  }
  for (std::uint32_t i = 0; i < head.NextIndex(); ++i) {
    const std::uint8_t s = node[shape.tableOffset + i];
    if (s >= shape.slots) throw CorruptDirectory(CORVANE_HERE);
    std::uint8_t* slot = node.data() + std::size_t{s} * J::kDtreeSlotSize;
    if (leaf) {
      const auto entry = Codec::ViewOver<J::DtreeLeafEntryView>(slot);
      entry.SetInode(inode(entry.Inode()));
    } else {
      const auto child = Codec::ViewOver<J::DtreeInteriorEntryView>(slot).ChildExtent();
      child.Set(child.Length(), pageOf(child.Address()));
    }
  }
}

void JFSProcessor::RemapDirTable(std::span<std::uint8_t> table, std::uint32_t nextIndex,
                                 const std::function<std::uint32_t(std::uint32_t)>& page) const {
  const auto held = static_cast<std::uint32_t>(table.size() / J::kDirTableSlotSize);
  // Index numbers start at 2, so a next index of 5 means three slots. The subtraction is guarded
  // because a next index of 0 or 1 would wrap around, and the result is capped at what the given
  // bytes hold, since a large table is passed one page at a time.
  const std::uint32_t slots = std::min(nextIndex >= 2 ? nextIndex - 2 : 0, held);
  std::uint64_t last = 0;
  std::uint32_t lastTo = 0;
  for (std::uint32_t i = 0; i < slots; ++i) {
    const auto slot = Codec::ViewOver<J::DirTableSlotView>(table.data() + std::size_t{i} * J::kDirTableSlotSize);
    if (slot.Flag() == 0) continue;
    const std::uint64_t a = slot.Address();
    if (a < metadataAreaEnd_ || a >= blockCount_) {
      // An entry kept in the directory's root names no page.
      if (a != 0) throw CorruptDirectory(CORVANE_HERE);
      continue;
    }
    // Neighbouring slots often name the same page, so the last mapping is reused and the callback
    // runs once per run of equal addresses. It can still run again for a page that comes back
    // after a different one.
    if (a != last) lastTo = page(static_cast<std::uint32_t>(a));
    last = a;
    // The mapping yields 32-bit addresses, so the high part has to be cleared along with the low
    // part being set.
    slot.SetAddressHigh(0);
    slot.SetAddressLow(lastTo);
  }
}

// Rebuilds the free list from nothing but the entries: it marks the slots that the header, the
// sorted table and the entries' chains occupy, then links the remaining ones. The old free list is
// not consulted. Inconsistencies raise an internal error here, not a corrupt-directory one.
void JFSProcessor::InitDtreeFreeList(std::span<std::uint8_t> node, bool root, std::uint32_t blockSize) {
  const auto head = Codec::ViewOver<J::DtreeHeaderView>(node.data());
  if (head.NextIndex() == 0xFF) {
    head.SetFreeCount(0);
    head.SetFreeList(J::kDtreeNoSlot);
    return;
  }
  std::uint32_t slots = J::kDtreeRootSlots;
  std::size_t tableOffset = J::kDtreeRootTableOffset;
  std::uint32_t tableSlots = 0;
  if (!root) {
    const std::uint64_t size = std::uint64_t{head.SelfExtent().Length()} * blockSize;
    if (!IsNodeSize(size) || size > node.size()) ThrowInternalError(CORVANE_HERE, Msg::JfsIntDirEntry);
    slots = static_cast<std::uint32_t>(size / J::kDtreeSlotSize);
    // The table needs one byte per slot of the node. At 32 bytes a slot, 4096 bytes make 128 slots
    // and a 128-byte table of 4 slots, and 2048 bytes make a table of 2. For 512 bytes the
    // division would give 0, yet the 16-byte table still takes one slot.
    tableSlots = size == 512 ? 1 : static_cast<std::uint32_t>(size / 1024);
    tableOffset = std::size_t{head.SortedTableSlot()} * J::kDtreeSlotSize;
  }
  // The initializer sets element 0 alone and leaves the others false: slot 0 holds the node's
  // header and must not reach the free list. The 128 elements are enough for the largest accepted
  // node, 4096 bytes in slots of 32.
  bool inUse[128] = {true};
  const auto claim = [&](std::uint32_t slot) {
    // Refusing a slot already in use also ends the chain walk below: a chain that loops back meets
    // a slot it has claimed. The range test comes first, so neither inUse nor the node is read
    // outside its bounds.
    if (slot >= slots || inUse[slot]) ThrowInternalError(CORVANE_HERE, Msg::JfsIntDirEntry);
    inUse[slot] = true;
  };
  for (std::uint32_t k = 0; k < tableSlots; ++k) claim(head.SortedTableSlot() + k);
  const bool leaf = (head.Flag() & J::TreeFlag::kLeaf) != 0;
  if (tableOffset + head.NextIndex() > std::size_t{slots} * J::kDtreeSlotSize)
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntDirEntry);
  for (std::uint32_t i = 0; i < head.NextIndex(); ++i) {
    const std::uint8_t s = node[tableOffset + i];
    claim(s);
    // An entry's first slot keeps the link to its continuation at an offset that differs between
    // leaf and interior nodes. In the continuation slots the link is the first byte.
    std::uint8_t next = node[std::size_t{s} * J::kDtreeSlotSize + (leaf ? J::kDtreeLeafNextOffset : J::kDtreeInteriorNextOffset)];
    while (next != J::kDtreeNoSlot) {
      claim(next);
      next = node[std::size_t{next} * J::kDtreeSlotSize];
    }
  }
  std::uint8_t first = J::kDtreeNoSlot, count = 0;
  std::size_t last = 0;
  // Links the free slots in ascending order, with the first byte of each naming the next. If slots
  // 0, 1, 2 and 4 of nine are in use, the list starts at 3 and runs 3, 5, 6, 7, 8, with a count of
  // 5. Here last is the byte offset of the free slot found before.
  for (std::uint32_t slot = 1; slot < slots; ++slot) {
    if (inUse[slot]) continue;
    if (count++ == 0)
      first = static_cast<std::uint8_t>(slot);
    else
      node[last] = static_cast<std::uint8_t>(slot);
    last = std::size_t{slot} * J::kDtreeSlotSize;
  }
  // Ends the list. Without a free slot last is still 0, and the write would damage the header.
  if (count > 0) node[last] = J::kDtreeNoSlot;
  head.SetFreeCount(count);
  head.SetFreeList(first);
}

// A block is free only if neither bitmap marks it. An empty range counts as not free, which makes
// Claim refuse extents of length zero, and so does a range reaching past the last block.
bool JFSProcessor::UnionFree(std::uint64_t first, std::uint64_t count) const {
  if (count == 0 || first + count > blockCount_) return false;
  const BitmapPair pair{&blockBitmap_, &blockBitmap2_, 0, blockCount_};
  return pair.CountUsed(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(first + count)) == 0;
}

// Tests the whole range before setting a bit, so a refused claim changes nothing. UnionFree has
// bounded the range by the block count, which is why the narrowing below loses nothing. With also
// given, the range is marked in both bitmaps.
void JFSProcessor::Claim(std::uint64_t first, std::uint64_t count, Bitmap& bitmap, Bitmap* also) {
  if (!UnionFree(first, count)) throw CorruptBlockBitmap(CORVANE_HERE);
  const auto from = static_cast<std::uint32_t>(first), to = static_cast<std::uint32_t>(first + count);
  bitmap.SetRange(from, to, true);
  if (also) also->SetRange(from, to, true);
}

void JFSProcessor::DoReadControlStructures() {
  // Cleared first, so that an exception at any later step leaves the structures marked as unread,
  // and VisitUsedInodes will run the check again instead of using half-filled bitmaps.
  controlStructuresRead_ = false;
  if (pendingMove_) {
    // An earlier move over itself stopped after setting aside the writes
    // that finish it, and may have begun to overwrite what the full check
    // would walk. What it set aside is checked instead; the block map and
    // the inode counts describe the volume until that move is finished.
    ReadPendingMove();
    ReadControlStructures(1, nullptr);
    controlStructuresRead_ = true;
    return;
  }
  regularFiles_ = directories_ = regularLinks_ = symlinks_ = 0;
  blockDevices_ = charDevices_ = sockets_ = fifos_ = 0;
  dataBlocks_ = directoryPages_ = interiorPages_ = misplacedExtents_ = 0;
  fileBytes_ = 0;
  // This bitmap extends past the block count by the lengths of the fsck area and the log, whereas
  // the second one ends at the block count. Comparisons between the two therefore have to stop at
  // blockCount_.
  blockBitmap_.Create(blockCount_ + fsckLength_ + logLength_);
  blockBitmap2_.Create(blockCount_);
  // The fixed area is marked without Claim and is the first term of the expected sum below. A
  // later reference into it fails as a double claim.
  blockBitmap_.SetRange(0, fixedAreaEnd_, true);
  blockBitmap_.SetRange(logStart_, logStart_ + logLength_, true);
  for (AlignedBuffer& level : levels_) level.Allocate(J::kPageSize, sectorSize_);

  inodeMapPages_.clear();  // read and claimed again
  replay_.clear();
  // An aggregate left mounted has metadata only its log completes: the log
  // is replayed into the overlay that every metadata read below goes
  // through, and its inode-map rebuild fills the inode structures.
  const bool mounted = (state_ & J::kStateDirty) != 0;
  // If the replay returns false, the inode structures are loaded from the inode map as for an
  // aggregate that was unmounted properly.
  if (mounted && RecoverJournal(true))
    inodeCount_ = usedInodes_.BitCount();
  else
    LoadFilesetMetadata();

  // Remembers the inodes that the inode map calls used but whose contents turn out to be empty.
  // ScanDtree needs it to tell such an inode, which a directory entry may bring back into use,
  // from one that was never allocated.
  freedInodes_.Create(inodeCount_);
  freeInodes_ = inodeCount_ - usedInodes_.CountUsed(0, inodeCount_);
  AlignedBuffer extent;
  const std::uint32_t blocksPerExtent = J::kInodeExtentBytes / BlockSize();
  for (const auto& [firstInode, block] : inodeExtentMap_) {
    ReadMetadataBlocks(block, blocksPerExtent, extent);
    for (std::uint32_t j = 0; j < J::kInodesPerExtent; ++j) {
      const std::uint32_t number = firstInode + j;
      const std::uint32_t t = InoSrc2Used(number);
      // The used-inode bitmap is indexed by a dense number that skips unallocated extents, hence
      // the translation. A result of kNone32 means the inode's extent does not exist.
      if (t == kNone32 || t >= inodeCount_ || !usedInodes_.IsSet(t)) continue;
      const std::span<const std::uint8_t, 512> inode(extent.Data() + std::size_t{j} * J::kInodeSize, 512);
      if (!ProcessInode(inode, number)) {
        // The two counts move together: clearing a bit in usedInodes_ adds one free inode, and
        // ScanDtree does the reverse. The sum test after the loop depends on this pairing.
        ++freeInodes_;
        usedInodes_.Set(t, false);
        freedInodes_.Set(t, true);
      }
    }
  }
  freedInodes_.Create(0);
  if (std::uint64_t{usedInodes_.CountUsed(0, inodeCount_)} + freeInodes_ != inodeCount_)
    throw CorruptInodeBitmap(CORVANE_HERE);

  const BitmapPair pair{&blockBitmap_, &blockBitmap2_, 0, blockCount_};
  const std::uint32_t used = pair.CountUsed(0, blockCount_);
  freeBlocks_ = blockCount_ - used;
  // Adds up what the walk counted, independently of the bits it set. Inode extents take 16 KiB, or
  // 4 blocks of 4096 bytes. Code that claims blocks must also raise the matching counter, or a
  // sound volume is refused here.
  const std::uint64_t expected =
      std::uint64_t{fixedAreaEnd_} + dataBlocks_ + std::uint64_t{inodeExtents_.size()} * blocksPerExtent +
      (std::uint64_t{inodeMapPages_.size()} + interiorPages_ + directoryPages_) * BlocksPerPage();
  if (used != expected) throw CorruptBlockBitmap(CORVANE_HERE);

  // The block map of an aggregate left mounted is not up to date on disk.
  if (!mounted) CompareWithBlockMap();
  controlStructuresRead_ = true;
}

// The bitmap the walk built must equal the block map's, block for block.
void JFSProcessor::CompareWithBlockMap() {
  LoadBitmap(onDiskBitmap_);
  const std::uint8_t* a = blockBitmap_.Bits();
  const std::uint8_t* b = blockBitmap2_.Bits();
  const std::uint8_t* disk = onDiskBitmap_.Bits();
  const std::uint32_t wholeBytes = blockCount_ / 8;
  bool same = true;
  for (std::uint32_t i = 0; i < wholeBytes && same; ++i) same = static_cast<std::uint8_t>(a[i] | b[i]) == disk[i];
  if (const std::uint32_t rest = blockCount_ % 8; same && rest) {
    // Compares just the blocks that exist in the last byte. With 8195 blocks, 1024 whole bytes are
    // compared and 3 bits remain, giving the mask 7. The mask is required because the higher bits
    // of blockBitmap_ can belong to the areas behind the last block.
    const auto mask = static_cast<std::uint8_t>((1u << rest) - 1);
    same = ((a[wholeBytes] | b[wholeBytes]) & mask) == (disk[wholeBytes] & mask);
  }
  // Releases the copy before the result is acted on, so its memory is given back when the
  // comparison fails too.
  onDiskBitmap_.Create(0);
  if (!same) ThrowInternalError(CORVANE_HERE, Msg::JfsIntBitmapDiffers);
}

// Builds the list of inode-map pages from the primary aggregate inode table, then walks the
// secondary table against it. The primary has to come first, as the second pass compares with the
// list it leaves. Without mark nothing is claimed, for callers that need just the list.
void JFSProcessor::LoadIagBlocks(bool mark) {
  inodeMapPages_.clear();
  primaryInteriorPages_.clear();
  const std::uint64_t copies[2] = {J::kAggregateInodeTableOffset,
                                   std::uint64_t{fixedAreaEnd_} * BlockSize() - J::kInodeExtentBytes};
  AlignedBuffer page;
  for (int copy = 0; copy < 2; ++copy) {
    const bool primary = copy == 0;
    page.Allocate(J::kPageSize, sectorSize_);
    Read((copies[copy] + 0x2000) / sectorSize_, sectorsPerPage_, page.Span());
    std::vector<std::uint8_t> inodeBytes(page.Data(), page.Data() + J::kInodeSize);
    const auto inode = Codec::ViewOver<J::ConstInodeView>(inodeBytes.data());
    if (!IsAggregateMetadataInode(inode.Bytes())) throw CorruptInode(CORVANE_HERE);
    const std::uint64_t pages = inode.Size() / J::kPageSize;
    if (primary) {
      // The first page is the control page, so a map needs at least two. The upper bound keeps a
      // damaged size from turning into a huge reservation.
      if (pages < 2 || pages > blockCount_) throw CorruptInodeBitmap(CORVANE_HERE);
      inodeMapPages_.reserve(static_cast<std::size_t>(pages));
    }
    // The primary pass does not use the counter and is measured by the length of its list. The
    // secondary pass counts the pages it matched, so a copy that ends early is found by the
    // comparison below.
    std::int64_t counter = primary ? -1 : 0;
    ScanInodeMapTree(inode.TreeRoot(), counter, mark, primary, 0);
    const std::uint64_t seen = primary ? inodeMapPages_.size() : static_cast<std::uint64_t>(counter);
    if (seen != pages) throw CorruptInodeBitmap(CORVANE_HERE);
  }
}

// The primary pass collects the inode map's pages (and, with `mark`, claims
// them and the tree's interior pages); the secondary pass checks that its
// copy maps the same pages. Interior pages the secondary copy shares with the
// primary are the primary's and were claimed once; separate ones are claimed
// and counted here.
void JFSProcessor::ScanInodeMapTree(std::span<const std::uint8_t> node, std::int64_t& counter, bool mark,
                                    bool primary, int depth) {
  if (!primary && inodeMapPages_.empty()) return;
  // This bounds the recursion even if pages refer to each other in a circle. Claims alone would
  // not stop that, because nothing is claimed without mark or for shared pages.
  if (depth > kMaxTreeHeight) throw CorruptInode(CORVANE_HERE);
  const auto head = XtreeHead(node);
  const std::uint32_t perPage = BlocksPerPage();
  if (head.Flag() & J::TreeFlag::kLeaf) {
    for (std::uint32_t i = J::kXtreeFirstEntry; i < head.NextIndex(); ++i) {
      const auto pxd = XtreeEntry(node, i).Extent();
      const std::uint32_t length = pxd.Length();
      const std::uint32_t address = Address32(pxd);
      // Extents must hold whole pages because the list stores the first block of each page. With
      // 1024-byte blocks a page is 4 blocks, and an extent of 12 at block 100 yields 100, 104 and
      // 108.
      if (length == 0 || length % perPage != 0) throw CorruptInode(CORVANE_HERE);
      if (primary) {
        if (mark) Claim(address, length, blockBitmap_);
        for (std::uint32_t k = 0; k < length; k += perPage) inodeMapPages_.push_back(address + k);
      } else {
        for (std::uint32_t k = 0; k < length; k += perPage) {
          if (counter >= static_cast<std::int64_t>(inodeMapPages_.size()) ||
              inodeMapPages_[static_cast<std::size_t>(counter)] != address + k)
            ThrowInternalError(CORVANE_HERE, Msg::JfsIntSecondInodeMap);
          ++counter;
        }
      }
    }
    return;
  }
  if (!(head.Flag() & J::TreeFlag::kInterior)) throw CorruptInode(CORVANE_HERE);
  // Local to each call on purpose: node points into the caller's buffer, and the loop there goes
  // on reading entries after the recursion returns.
  AlignedBuffer child;
  for (std::uint32_t i = J::kXtreeFirstEntry; i < head.NextIndex(); ++i) {
    const auto pxd = XtreeEntry(node, i).Extent();
    const std::uint32_t address = Address32(pxd);
    if (pxd.Length() != perPage) throw CorruptInode(CORVANE_HERE);
    const bool shared = !primary && std::find(primaryInteriorPages_.begin(), primaryInteriorPages_.end(), address) !=
                                        primaryInteriorPages_.end();
    if (mark && !shared) {
      Claim(address, perPage, blockBitmap2_);
      ++interiorPages_;
    }
    if (primary) primaryInteriorPages_.push_back(address);
    ReadMetadataBlocks(address, perPage, child);
    ScanInodeMapTree(std::span<const std::uint8_t>(child.Data(), J::kPageSize), counter, mark, primary, depth + 1);
  }
}

void JFSProcessor::LoadFilesetMetadata() {
  inodeExtentMap_.clear();
  inodeExtents_.clear();
  if (inodeMapPages_.empty()) LoadIagBlocks(true);
  const std::uint32_t perPage = BlocksPerPage();
  AlignedBuffer page;
  ReadMetadataBlocks(inodeMapPages_[0], perPage, page);
  {
    const auto control = Codec::ViewOver<J::ConstInodeMapControlView>(page.Data());
    // Both values are provisional. They are replaced further down by the sums over the allocation
    // group pages.
    inodeCount_ = control.InodeCount();
    freeInodes_ = control.FreeInodes();
  }
  const std::size_t iags = inodeMapPages_.size() - 1;
  // The returned view points into the shared page buffer, so it is valid until the next call. Each
  // page must carry its own position in the map, which catches pages that are out of order.
  const auto readIag = [&](std::size_t g) {
    ReadMetadataBlocks(inodeMapPages_[g + 1], perPage, page);
    const auto iag = Codec::ViewOver<J::ConstIagView>(page.Data());
    if (iag.Number() != g) throw CorruptInodeBitmap(CORVANE_HERE);
    return iag;
  };
  std::uint64_t total = 0;
  // The first pass adds up the allocated extents, since the bitmaps must have their size before
  // the second pass can fill them. It also requires the working and persistent maps to agree,
  // including for extents that are not allocated.
  for (std::size_t g = 0; g < iags; ++g) {
    const auto iag = readIag(g);
    for (std::uint32_t k = 0; k < J::kIagExtents; ++k) {
      if (iag.Working(k) != iag.Persistent(k)) throw CorruptInodeBitmap(CORVANE_HERE);
      if (iag.ExtentAllocated(k)) total += J::kInodesPerExtent;
    }
  }
  if (total > 0xFFFFFFFFu) throw CorruptInodeBitmap(CORVANE_HERE);
  inodeCount_ = static_cast<std::uint32_t>(total);
  usedInodes_.Create(inodeCount_);
  extentBitmap_.Create(static_cast<std::uint32_t>(iags * J::kIagExtents));

  const std::uint32_t blocksPerExtent = J::kInodeExtentBytes / BlockSize();
  std::uint32_t extents = 0;
  std::uint64_t freeSum = 0;
  for (std::size_t g = 0; g < iags; ++g) {
    const auto iag = readIag(g);
    const std::uint64_t agStart = iag.AgStart();
    for (std::uint32_t k = 0; k < J::kIagExtents; ++k) {
      if (!iag.ExtentAllocated(k)) continue;
      // Keeps the four bytes written next inside usedInodes_, whose size comes from the first
      // pass, even if the second reading of a page shows more extents.
      if (std::uint64_t{extents} * J::kInodesPerExtent >= inodeCount_) throw CorruptInodeBitmap(CORVANE_HERE);
      // Allocated extents are packed without gaps. If extents 0, 1 and 5 exist, extent 5 becomes
      // the third, and its inodes 160 to 191 take bits 64 to 95. InoSrc2Used relies on this order.
      J::MapWordsToBitmap(iag.PersistentBytes().subspan(std::size_t{k} * 4, 4),
                          usedInodes_.Bits() + std::size_t{extents} * 4);
      const auto slot = static_cast<std::uint32_t>(g * J::kIagExtents + k);
      extentBitmap_.Set(slot, true);
      const auto pxd = iag.Extent(k);
      if (pxd.AddressHigh() != 0) throw CorruptInode(CORVANE_HERE);
      const std::uint32_t address = pxd.AddressLow();
      if (pxd.Length() != blocksPerExtent || address < fixedAreaEnd_ || address >= blockCount_)
        throw CorruptInodeBitmap(CORVANE_HERE);
      // An inode extent outside its own allocation group is counted, not refused.
      if (agStart > 0xFFFFFFFFu || address < agStart ||
          agStart + agSize_ < std::uint64_t{address} + blocksPerExtent)
        ++misplacedExtents_;
      Claim(address, blocksPerExtent, blockBitmap_);
      // Records the extent in both directions, from its first inode to its block and back. The two
      // maps must stay in step: the check walks one and takes the extent count from the other.
      inodeExtentMap_[slot * J::kInodesPerExtent] = address;
      inodeExtents_[address] = slot * J::kInodesPerExtent;
      freeSum += J::kInodesPerExtent - usedInodes_.CountUsed(extents * J::kInodesPerExtent,
                                                             (extents + 1) * J::kInodesPerExtent);
      ++extents;
    }
  }
  freeInodes_ = static_cast<std::uint32_t>(freeSum);
  if (std::uint64_t{extents} * J::kInodesPerExtent != inodeCount_ ||
      extentBitmap_.CountUsed(0, extentBitmap_.BitCount()) != extents)
    throw CorruptInodeBitmap(CORVANE_HERE);
}

// Turns an inode number into its bit in usedInodes_ by counting the allocated extents before its
// own. With extents 0, 1 and 5 allocated, inode 162 lies in extent 5, two come before it, and the
// result is 2 * 32 + 2 = 66. An inode in an unallocated extent gives kNone32, and a number beyond
// the map throws.
std::uint32_t JFSProcessor::InoSrc2Used(std::uint32_t number) const {
  const std::uint64_t iags = inodeMapPages_.empty() ? 0 : inodeMapPages_.size() - 1;
  if (number >= iags * J::kInodesPerIag) ThrowInternalError(CORVANE_HERE, Msg::JfsIntInoSrc2Used);
  const std::uint32_t e = number >> 5;
  if (e >= extentBitmap_.BitCount() || !extentBitmap_.IsSet(e)) return kNone32;
  const std::uint64_t t = std::uint64_t{extentBitmap_.CountUsed(0, e)} * J::kInodesPerExtent + (number % 32);
  if (t >= inodeCount_) ThrowInternalError(CORVANE_HERE, Msg::JfsIntInoSrc2Used);
  return static_cast<std::uint32_t>(t);
}

// Checks one inode and claims what it references. False means the inode is empty although the map
// calls it used, and the caller then counts it as free. Damage is reported by exception, never by
// the return value.
bool JFSProcessor::ProcessInode(std::span<const std::uint8_t, 512> bytes, std::uint32_t expected) {
  const J::ConstInodeView inode(bytes);
  if (inode.Fileset() != 16) throw CorruptInode(CORVANE_HERE);
  // An inode that still has its number, stamp and extent but no mode, links or size has been
  // released. This comes before the number and type checks, as a mode of zero would fail the
  // switch below.
  if (inode.Number() != 0 && inode.Stamp() != 0 && inode.Extent().Length() != 0 && inode.Extent().Address() != 0 &&
      inode.Mode() == 0 && inode.LinkCount() == 0 && inode.Size() == 0)
    return false;
  const std::uint64_t iags = inodeMapPages_.size() - 1;
  if (inode.Number() >= iags * J::kInodesPerIag || inode.Number() != expected) throw CorruptInode(CORVANE_HERE);
  const std::uint32_t number = inode.Number();
  // These three inodes are accepted without a look at their contents, so nothing they may
  // reference is claimed here.
  if (number == 0 || number == 1 || number == 3) return true;
  if (inode.LinkCount() > 65535) throw CorruptInode(CORVANE_HERE);
  const std::uint32_t type = inode.Mode() & J::Mode::kTypeMask;
  if (number == 2 && (type != J::Mode::kDirectory || inode.LinkCount() == 0)) throw CorruptInode(CORVANE_HERE);
  // Clearing the low five bits gives the first inode of the extent, for example 64 for inode 77.
  // The address the inode records for its extent must be the one the inode map led to.
  const auto home = inodeExtentMap_.find(number & ~31u);
  if (home == inodeExtentMap_.end() || inode.Extent().Address() != home->second) throw CorruptInode(CORVANE_HERE);

  const auto root = inode.TreeRoot();
  std::uint64_t counted = 0;
  switch (type) {
    case J::Mode::kFifo: ++fifos_; break;
    case J::Mode::kCharDevice: ++charDevices_; break;
    case J::Mode::kBlockDevice: ++blockDevices_; break;
    case J::Mode::kSocket: ++sockets_; break;
    case J::Mode::kDirectory: {
      const std::uint32_t next = inode.NextIndex();
      if (inode.Size() == 0 || next <= 1) throw CorruptDirectory(CORVANE_HERE);
      ++directories_;
      if (next < 3) {
        if (inode.Size() != 1 && inode.Size() != 256) throw CorruptDirectory(CORVANE_HERE);
      } else if (next > 14) {
        // Up to a next index of 14 the table's slots lie in the inode: 12 slots of 8 bytes, 96 in
        // all. Beyond that the same area holds the root of an extent tree, and the directory's
        // size is that of the table pages it maps.
        const auto table = inode.DirTable();
        const int level = GetXtreeLevel(table);
        ScanXtree(table, counted, level, true, next);
        if (counted * BlockSize() != inode.Size()) throw CorruptDirectory(CORVANE_HERE);
      } else {
        if (inode.Size() != std::uint64_t{next - 2} * 8) throw CorruptDirectory(CORVANE_HERE);
        ScanDirTable(inode.DirTable(), next);
      }
      // Must follow the table scan: ScanDirTable expects the pages it finds named to be unclaimed,
      // and this call claims them.
      ScanDtree(root, GetDtreeLevel(root), true);
      break;
    }
    case J::Mode::kRegular: {
      ++regularFiles_;
      regularLinks_ += inode.LinkCount();
      if (!(inode.TreeHeader().Flag() & J::TreeFlag::kRoot)) throw CorruptInode(CORVANE_HERE);
      ScanXtree(root, counted, GetXtreeLevel(root), false, 0);
      break;
    }
    case J::Mode::kSymlink: {
      ++symlinks_;
      // A target below the limit is stored in the inode itself, so there is no tree to scan and
      // the block count is not compared either.
      if (inode.Size() < J::kInodeInlineSymlinkLimit) break;
      if (!(inode.TreeHeader().Flag() & J::TreeFlag::kRoot)) throw CorruptInode(CORVANE_HERE);
      ScanXtree(root, counted, GetXtreeLevel(root), false, 0);
      break;
    }
    default:
      throw CorruptInode(CORVANE_HERE);
  }

  // An extended-attribute extent: as many blocks as the attribute list's
  // bytes need (one for up to a block; Linux writes larger lists into one
  // extent of several). The mode's inline-EA bit says whether the inode's own
  // attribute area is free; an attribute extent is claimed whatever it says.
  std::uint64_t eaBlocks = 0;
  const auto ea = inode.Ea();
  if (ea.Flag() & J::DxdFlag::kExtent) {
    const auto pxd = ea.Extent();
    const std::uint64_t address = pxd.Address();
    // Rounds up to whole blocks: with 4096-byte blocks, 5000 bytes need 2. An extent with a size
    // of 0 must still have one block, which the maximum below provides.
    const std::uint64_t needed = (std::uint64_t{ea.Size()} + BlockSize() - 1) / BlockSize();
    if (address < metadataAreaEnd_ || address + pxd.Length() > blockCount_ || pxd.Length() == 0 ||
        pxd.Length() != std::max<std::uint64_t>(needed, 1))
      throw CorruptAttributeList(CORVANE_HERE);
    Claim(address, pxd.Length(), blockBitmap_);
    dataBlocks_ += pxd.Length();
    eaBlocks = pxd.Length();
  }
  // A file's or a symbolic link's allocated blocks count its tree and data
  // and its attribute blocks.
  if (type == J::Mode::kRegular && counted + eaBlocks != inode.Blocks()) throw CorruptInode(CORVANE_HERE);
  if (type == J::Mode::kSymlink && inode.Size() >= J::kInodeInlineSymlinkLimit && counted + eaBlocks != inode.Blocks())
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntSymlink);
  if (type == J::Mode::kRegular) fileBytes_ += inode.Size();
  return true;
}

// Finds the height by following the first entry of each node down to a leaf; a root that is itself
// a leaf gives 0. It claims nothing. The scan that follows then requires this height along every
// branch.
int JFSProcessor::GetXtreeLevel(std::span<const std::uint8_t> root) {
  auto head = XtreeHead(root);
  if (head.Flag() & J::TreeFlag::kLeaf) return 0;
  std::span<const std::uint8_t> node = root;
  for (int level = 1; level <= kMaxTreeHeight + 1; ++level) {
    if (head.NextIndex() <= J::kXtreeFirstEntry) throw CorruptInode(CORVANE_HERE);
    const std::uint32_t address = Address32(XtreeEntry(node, J::kXtreeFirstEntry).Extent());
    if (address >= blockCount_) throw CorruptInode(CORVANE_HERE);
    // One buffer serves every step, so the child's address has to be read out before the next page
    // overwrites its parent. Scans use the same buffer, so the height must be determined before a
    // scan starts.
    AlignedBuffer& buffer = levels_[kMaxTreeHeight - 1];
    ReadMetadataBlocks(address, BlocksPerPage(), buffer);
    node = std::span<const std::uint8_t>(buffer.Data(), J::kPageSize);
    head = XtreeHead(node);
    // Catches a page whose first entry points back to itself. Longer circles are ended by the
    // limit on the loop.
    if (head.NextIndex() > J::kXtreeFirstEntry && XtreeEntry(node, J::kXtreeFirstEntry).Extent().Address() == address)
      throw CorruptInode(CORVANE_HERE);
    if (head.Flag() & J::TreeFlag::kLeaf) {
      if (level > kMaxTreeHeight) throw CorruptInode(CORVANE_HERE);
      return level;
    }
  }
  throw CorruptInode(CORVANE_HERE);
}

// The directory counterpart of GetXtreeLevel: it descends through the first entry in sorted order,
// whose slot is found through the node's table and need not be the first slot.
int JFSProcessor::GetDtreeLevel(std::span<const std::uint8_t> root) {
  auto head = Codec::ViewOver<J::ConstDtreeHeaderView>(root.data());
  if (head.Flag() & J::TreeFlag::kLeaf) return 0;
  if (!(head.Flag() & J::TreeFlag::kRoot)) ThrowInternalError(CORVANE_HERE, Msg::JfsIntDtreeRoot);
  std::span<const std::uint8_t> node = root;
  DtreeShape shape = ShapeOf(node, true, BlockSize());
  // All bits set is no possible block address, so the first comparison cannot match by accident.
  std::uint64_t previous = ~std::uint64_t{0};
  for (int level = 1; level <= kMaxTreeHeight + 1; ++level) {
    if (head.NextIndex() == 0) throw CorruptDirectory(CORVANE_HERE);
    const std::uint8_t slot = node[shape.tableOffset];
    if (slot >= shape.slots) throw CorruptDirectory(CORVANE_HERE);
    const auto entry = Codec::ViewOver<J::ConstDtreeInteriorEntryView>(node.data() + slot * J::kDtreeSlotSize);
    const std::uint64_t address = entry.ChildExtent().Address();
    if (entry.ChildExtent().Length() != BlocksPerPage() || address == previous || address >= blockCount_)
      throw CorruptDirectory(CORVANE_HERE);
    previous = address;
    AlignedBuffer& buffer = levels_[kMaxTreeHeight - 1];
    ReadMetadataBlocks(static_cast<std::uint32_t>(address), BlocksPerPage(), buffer);
    node = std::span<const std::uint8_t>(buffer.Data(), J::kPageSize);
    head = Codec::ViewOver<J::ConstDtreeHeaderView>(node.data());
    shape = ShapeOf(node, false, BlockSize());
    if (head.Flag() & J::TreeFlag::kLeaf) {
      if (level > kMaxTreeHeight) throw CorruptDirectory(CORVANE_HERE);
      return level;
    }
  }
  throw CorruptDirectory(CORVANE_HERE);
}

// Claims everything below a node and adds its blocks to counter. For file data the counter
// includes interior pages, to match the inode's block count. In table mode it covers the table's
// pages alone, to match the directory's size.
void JFSProcessor::ScanXtree(std::span<const std::uint8_t> node, std::uint64_t& counter, int level, bool tableMode,
                             std::uint32_t nextIndex) {
  const auto head = XtreeHead(node);
  const std::uint32_t perPage = BlocksPerPage();
  if ((head.Flag() & J::TreeFlag::kLeaf) && level == 0) {
    for (std::uint32_t i = J::kXtreeFirstEntry; i < head.NextIndex(); ++i) {
      const auto pxd = XtreeEntry(node, i).Extent();
      const std::uint32_t length = pxd.Length();
      const std::uint32_t address = Address32(pxd);
      if (tableMode) {
        if (std::uint64_t{length} * sectorsPerBlock_ > sectorsPerPage_) throw CorruptDirectory(CORVANE_HERE);
        Claim(address, length, blockBitmap2_);
        // Uses the extra buffer because the interior nodes above this leaf occupy the lower ones,
        // and node may still point into one of those.
        AlignedBuffer& page = levels_[kMaxTreeHeight];
        ReadMetadataBlocks(address, perPage, page);
        ScanDirTable(std::span<const std::uint8_t>(page.Data(), J::kPageSize), nextIndex);
        ++directoryPages_;
      } else {
        Claim(address, length, blockBitmap_);
        dataBlocks_ += length;
      }
      counter += length;
    }
    return;
  }
  if (!(head.Flag() & J::TreeFlag::kInterior) || level <= 0 || level > kMaxTreeHeight)
    throw CorruptInode(CORVANE_HERE);
  for (std::uint32_t i = J::kXtreeFirstEntry; i < head.NextIndex(); ++i) {
    const auto pxd = XtreeEntry(node, i).Extent();
    const std::uint32_t address = Address32(pxd);
    if (pxd.Length() != perPage) throw CorruptInode(CORVANE_HERE);
    // Claimed before it is read and descended into, so a tree that leads back to one of its own
    // pages stops at the second claim.
    Claim(address, perPage, blockBitmap2_);
    AlignedBuffer& child = levels_[level - 1];
    ReadMetadataBlocks(address, perPage, child);
    // A directory's size counts the pages of its index table only, not the
    // tree pages above them.
    if (tableMode) {
      ++directoryPages_;
    } else {
      ++interiorPages_;
      counter += perPage;
    }
    ScanXtree(std::span<const std::uint8_t>(child.Data(), J::kPageSize), counter, level - 1, tableMode, nextIndex);
  }
}

// Reports the extents without claiming or counting, for use after the check. A page goes to onPage
// before the extents below it go to visit. The walk reads its nodes from levels_, so a callback
// must not start another tree walk or scan on the same processor.
void JFSProcessor::WalkXtree(std::span<const std::uint8_t> root, const std::function<void(const JfsExtent&)>& visit,
                             const std::function<void(std::uint32_t)>& onPage) {
  WalkXtreeNode(root, GetXtreeLevel(root), visit, onPage);
}

void JFSProcessor::WalkXtreeNode(std::span<const std::uint8_t> node, int level,
                                 const std::function<void(const JfsExtent&)>& visit,
                                 const std::function<void(std::uint32_t)>& onPage) {
  const auto head = XtreeHead(node);
  const std::uint32_t perPage = BlocksPerPage();
  const bool leaf = (head.Flag() & J::TreeFlag::kLeaf) != 0;
  // A leaf is accepted at level 0 and nowhere else, so branches of unequal depth are refused. This
  // also keeps level - 1 below from becoming negative.
  if (leaf != (level == 0) || (!leaf && !(head.Flag() & J::TreeFlag::kInterior)) || level > kMaxTreeHeight)
    throw CorruptInode(CORVANE_HERE);
  for (std::uint32_t i = J::kXtreeFirstEntry; i < head.NextIndex(); ++i) {
    const auto xad = XtreeEntry(node, i);
    const std::uint32_t address = Address32(xad.Extent());
    if (leaf) {
      visit({xad.Flag(), xad.Offset(), xad.Extent().Length(), address});
      continue;
    }
    if (xad.Extent().Length() != perPage) throw CorruptInode(CORVANE_HERE);
    if (onPage) onPage(address);
    // Each level has its own buffer: the walk below overwrites only deeper ones.
    AlignedBuffer& child = levels_[level - 1];
    ReadMetadataBlocks(address, perPage, child);
    WalkXtreeNode(std::span<const std::uint8_t>(child.Data(), J::kPageSize), level - 1, visit, onPage);
  }
}

// Runs the full check first if it has not succeeded yet. Inodes that the check found empty have
// lost their bit and are skipped. The bytes passed to visit lie in a buffer that the next extent
// overwrites, so a callback must copy what it wants to keep.
void JFSProcessor::VisitUsedInodes(const std::function<void(std::uint32_t, std::span<const std::uint8_t, 512>)>& visit) {
  if (!controlStructuresRead_) DoReadControlStructures();
  // A separate buffer, not one of levels_, so visit may call WalkXtree on the inode it was given.
  AlignedBuffer extent;
  const std::uint32_t blocksPerExtent = J::kInodeExtentBytes / BlockSize();
  for (const auto& [firstInode, block] : inodeExtentMap_) {
    ReadMetadataBlocks(block, blocksPerExtent, extent);
    for (std::uint32_t j = 0; j < J::kInodesPerExtent; ++j) {
      const std::uint32_t t = InoSrc2Used(firstInode + j);
      if (t == kNone32 || t >= usedInodes_.BitCount() || !usedInodes_.IsSet(t)) continue;
      visit(firstInode + j, std::span<const std::uint8_t, 512>(extent.Data() + std::size_t{j} * J::kInodeSize, 512));
    }
  }
}

void JFSProcessor::ScanDtree(std::span<const std::uint8_t> node, int level, bool root) {
  const auto head = Codec::ViewOver<J::ConstDtreeHeaderView>(node.data());
  const DtreeShape shape = ShapeOf(node, root, BlockSize());
  const bool leaf = (head.Flag() & J::TreeFlag::kLeaf) != 0;
  if (!leaf && (!(head.Flag() & J::TreeFlag::kInterior) || level <= 0 || level > kMaxTreeHeight))
    throw CorruptDirectory(CORVANE_HERE);
  for (std::uint32_t i = 0; i < head.NextIndex(); ++i) {
    const std::uint8_t s = node[shape.tableOffset + i];
    if (s >= shape.slots) throw CorruptDirectory(CORVANE_HERE);
    const std::uint8_t* slot = node.data() + std::size_t{s} * J::kDtreeSlotSize;
    std::uint8_t next;
    if (leaf) {
      const auto entry = Codec::ViewOver<J::ConstDtreeLeafEntryView>(slot);
      const std::uint32_t x = entry.Inode();
      if (!extentBitmap_.IsSet(x >> 5)) throw CorruptInodeBitmap(CORVANE_HERE);
      const std::uint32_t t = InoSrc2Used(x);
      if (t >= inodeCount_ || !usedInodes_.IsSet(t)) {
        // The inode is marked unused. That is accepted if ProcessInode found it empty earlier: the
        // entry naming it makes it used again, and the free count is corrected with it. An inode
        // the map never had in use is an error.
        if (!freedInodes_.IsSet(t)) throw CorruptInodeBitmap(CORVANE_HERE);
        usedInodes_.Set(t, true);
        --freeInodes_;
      }
      next = entry.Next();
    } else {
      const auto entry = Codec::ViewOver<J::ConstDtreeInteriorEntryView>(slot);
      const auto child = entry.ChildExtent();
      if (child.Length() != BlocksPerPage()) throw CorruptDirectory(CORVANE_HERE);
      const std::uint32_t address = Address32(child);
      // Directory tree pages are marked in both bitmaps, unlike the other claims in the check,
      // which set one. A block with both bits set is therefore a directory tree page.
      Claim(address, BlocksPerPage(), blockBitmap_, &blockBitmap2_);
      AlignedBuffer& buffer = levels_[level - 1];
      ReadMetadataBlocks(address, BlocksPerPage(), buffer);
      ++directoryPages_;
      ScanDtree(std::span<const std::uint8_t>(buffer.Data(), J::kPageSize), level - 1, false);
      next = entry.Next();
    }
    // The entry's name continues in a chain of slots.
    for (std::uint32_t steps = 0; next != J::kDtreeNoSlot; ++steps) {
      // A chain cannot be longer than the node has slots, so the step limit ends one that runs in
      // a circle. The range test must precede the read of the next link.
      if (next >= shape.slots || steps >= shape.slots) throw CorruptDirectory(CORVANE_HERE);
      const std::uint8_t after = node[std::size_t{next} * J::kDtreeSlotSize];
      if (after == next) throw CorruptDirectory(CORVANE_HERE);
      next = after;
    }
  }
}

// Checks the pages that the index slots name, without claiming them: they are pages of the
// directory's tree, which ScanDtree claims afterwards.
void JFSProcessor::ScanDirTable(std::span<const std::uint8_t> table, std::uint32_t count) {
  const auto held = static_cast<std::uint32_t>(table.size() / J::kDirTableSlotSize);
  const std::uint32_t slots = std::min(count >= 2 ? count - 2 : 0, held);
  std::uint64_t last = 0;
  for (std::uint32_t i = 0; i < slots; ++i) {
    const auto slot = Codec::ViewOver<J::ConstDirTableSlotView>(table.data() + std::size_t{i} * J::kDirTableSlotSize);
    // A slot is free (0) or names the page of its entry (1).
    if (slot.Flag() > 1) throw CorruptDirectory(CORVANE_HERE);
    if (slot.Flag() == 0) continue;
    const std::uint64_t a = slot.Address();
    // Skips runs of slots naming the same page. As last starts at 0, leading slots with address 0,
    // whose entries are held in the directory's root, pass here too and never reach the range
    // test.
    if (a == last) continue;
    if (a < metadataAreaEnd_ || a >= blockCount_) throw CorruptDirectory(CORVANE_HERE);
    if (!UnionFree(a, BlocksPerPage())) throw CorruptBlockBitmap(CORVANE_HERE);
    last = a;
  }
}

}  // namespace resizer

// The JFS log replay's map rebuild: block ranges the log names are set or
// cleared in the dmap pages as the records are met; at the end the block
// map's summaries (dmap free counts and trees, the summary pages, the control
// page) and the fileset inode map's summaries (IAG summary maps, counts and
// free lists, the control page) are rebuilt from the bitmaps. In overlay mode
// only the inode map is rebuilt, and it fills the processor's inode
// structures for the full check.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/resizer/jfs/jfs_log_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;

[[noreturn]] void BadBlockMap(const Common::ErrorLocation& where) { ThrowInternalError(where, Msg::JfsIntLogBlockMap); }
[[noreturn]] void BadInodeMap(const Common::ErrorLocation& where) { ThrowInternalError(where, Msg::JfsIntLogInodeMap); }

// A set bit in the persistent maps means allocated, so the clear bits are the free blocks or
// inodes: a word of 0 gives 32, 0xFFFFFFFF gives 0.
int CountClear(std::uint32_t word) { return 32 - __builtin_popcount(word); }

// The span aliases the page, so writing through it changes the page itself. The values are signed
// because -1 stands for a leaf with no free run.
std::span<std::int8_t> TreeValues(std::uint8_t* page, std::size_t offset, std::size_t size) {
  return {reinterpret_cast<std::int8_t*>(page) + offset, size};
}
}  // namespace

// The block-map file must be one contiguous run from byte 0x10000: the replay
// addresses its pages by number.
void JFSProcessor::LogProcessor::CheckBlockMapFile() {
  const Page& table = GetPage(J::kAggregateInodeTableOffset / blockSize_);
  std::vector<std::uint8_t> inodeBytes(table.data() + J::kBlockMapInode * J::kInodeSize,
                                       table.data() + (J::kBlockMapInode + 1) * J::kInodeSize);
  const auto inode = Codec::ViewOver<J::ConstInodeView>(inodeBytes.data());
  if (!IsAggregateMetadataInode(inode.Bytes())) throw CorruptInode(CORVANE_HERE);
  // The node header takes up the first entry slots, so the index counts from the start of the node
  // and real entries begin at kXtreeFirstEntry.
  const auto entryAt = [](std::span<const std::uint8_t> node, std::uint32_t i) {
    return Codec::ViewOver<J::ConstXadView>(node.data() + std::size_t{i} * J::kXtreeEntrySize);
  };
  // Bounding NextIndex by the node's own size keeps every entry read below it inside the buffer.
  // The root held in the inode is smaller than a page, so a page-sized limit would not do.
  const auto headOf = [](std::span<const std::uint8_t> node) {
    const auto head = Codec::ViewOver<J::ConstXtreeHeaderView>(node.data());
    if (head.NextIndex() < J::kXtreeFirstEntry || head.NextIndex() > node.size() / J::kXtreeEntrySize)
      throw CorruptInode(CORVANE_HERE);
    return head;
  };
  // Down the first entries to the leftmost leaf.
  std::vector<std::uint8_t> node(inode.TreeRoot().begin(), inode.TreeRoot().end());
  // Interior nodes at depths 0 to 4 are accepted and a sixth one throws, so damaged pointers
  // cannot keep the descent going. An interior node also needs at least one entry, since the first
  // is followed without another test.
  for (int depth = 0; !(headOf(node).Flag() & J::TreeFlag::kLeaf); ++depth) {
    const auto head = headOf(node);
    if (depth > 4 || !(head.Flag() & J::TreeFlag::kInterior) || head.NextIndex() <= J::kXtreeFirstEntry)
      throw CorruptInode(CORVANE_HERE);
    const std::uint64_t address = entryAt(node, J::kXtreeFirstEntry).Extent().Address();
    if (address >= p_.blockCount_) throw CorruptInode(CORVANE_HERE);
    Page child;
    p_.Read(address * p_.sectorsPerBlock_, p_.sectorsPerPage_, child);
    // A child whose first entry points back at the child itself is refused here, before it becomes
    // the current node.
    if (Codec::ViewOver<J::ConstXtreeHeaderView>(child.data()).NextIndex() > J::kXtreeFirstEntry &&
        entryAt(child, J::kXtreeFirstEntry).Extent().Address() == address)
      throw CorruptInode(CORVANE_HERE);
    node.assign(child.begin(), child.end());
  }
  // Along the leaves.
  std::uint64_t e = J::kBlockMapOffset / J::kPageSize;
  // `e` is both the file page expected next, offset by the map's start, and its page number on
  // disk. It starts at 16 for 4096-byte pages (0x10000 / 4096), and each extent must begin exactly
  // there and cover whole pages. With 1024-byte blocks an extent of 8 blocks moves it on by 2.
  for (std::uint32_t leaves = 0;; ++leaves) {
    const auto head = headOf(node);
    for (std::uint32_t i = J::kXtreeFirstEntry; i < head.NextIndex(); ++i) {
      const auto pxd = entryAt(node, i).Extent();
      if (pxd.Address() * blockSize_ != e * J::kPageSize || pxd.Length() % blocksPerPage_ != 0) BadBlockMap(CORVANE_HERE);
      e += pxd.Length() / blocksPerPage_;
    }
    const std::uint64_t next = head.Next();
    // A root leaf inside the inode has no siblings, so its Next field is not followed. Only
    // page-sized leaves are chained.
    if (next == 0 || node.size() != J::kPageSize) break;
    // Leaves without entries do not advance `e`, so a ring of them would pass the extent check for
    // ever. The leaf count ends such a chain.
    if (next >= p_.blockCount_ || leaves > p_.blockCount_) BadBlockMap(CORVANE_HERE);
    Page child;
    p_.Read(next * p_.sectorsPerBlock_, p_.sectorsPerPage_, child);
    node.assign(child.begin(), child.end());
  }
  // One past the last page of the map, as a page number on disk.
  bmapEndPage_ = e;
  const std::uint64_t dmaps = (std::uint64_t{p_.blockCount_} + J::kDmapBlocks - 1) / J::kDmapBlocks;
  // The file has to run one page beyond its last dmap page. With a single dmap at map page 4 the
  // end is 4 + 16 + 2 = 22, so the pages are 16 to 21 and the dmap is page 20.
  if (!overlay_ && e != J::DmapPageIndex(dmaps - 1) + J::kBlockMapOffset / J::kPageSize + 2) BadBlockMap(CORVANE_HERE);
}

// In overlay mode the call does nothing, so the dmap pages keep their contents.
void JFSProcessor::LogProcessor::MarkRange(std::uint64_t address, std::uint32_t length, bool allocate) {
  if (!overlay_) SetDmapRange(address, length, allocate);
}

// Until UpdateBmap runs, the working map does not hold allocation state: a set bit there means the
// block's fate is already decided. The first call to name a block wins and later ones skip it. A
// range is split at dmap borders: 5 blocks from 8190 become bits 8190 and 8191 of dmap 0, then
// bits 0 to 2 of dmap 1.
void JFSProcessor::LogProcessor::SetDmapRange(std::uint64_t b, std::uint32_t length, bool allocate) {
  std::uint64_t l = length;
  // The length was widened to 64 bits first, so the sum does not wrap at 32. A range ending
  // exactly at the last block is accepted.
  if (b + l > p_.blockCount_) ThrowInternalError(CORVANE_HERE, Msg::JfsIntLogBlockRange);
  while (l > 0) {
    bool fresh = false;
    Page& page = GetPage(J::kBlockMapOffset / blockSize_ + J::DmapPageIndex(b >> 13) * blocksPerPage_, &fresh);
    const J::DmapView dmap(std::span<std::uint8_t, J::kPageSize>(page.data(), J::kPageSize));
    // The decided marks must start empty, and only on the first load: clearing them again would
    // let older records override newer ones.
    if (fresh) std::memset(dmap.WorkingBytes().data(), 0, dmap.WorkingBytes().size());
    const std::uint64_t first = b % J::kDmapBlocks;
    const std::uint64_t d = std::min<std::uint64_t>(l, J::kDmapBlocks - first);
    for (std::uint64_t k = first; k < first + d; ++k) {
      const auto w = static_cast<std::size_t>(k / 32);
      // The lowest block of a word is its highest bit: block 33 is word 1, mask 0x40000000.
      const std::uint32_t mask = 0x80000000u >> (k % 32);
      if (dmap.Working(w) & mask) continue;  // a newer record decided this block
      dmap.SetPersistent(w, allocate ? dmap.Persistent(w) | mask : dmap.Persistent(w) & ~mask);
      // Set for releases as well as allocations, because either one settles the block.
      dmap.SetWorking(w, dmap.Working(w) | mask);
    }
    b += d, l -= d;
  }
}

// Works only once the replay has marked all its ranges, because it overwrites the decided marks
// with the final bitmap. Ranges released by UpdateImap must come earlier too: afterwards every
// allocated block would look decided, and its release would be skipped.
void JFSProcessor::LogProcessor::UpdateBmap(std::span<const std::uint8_t> inodeBytes) {
  const auto inode = Codec::ViewOver<J::ConstInodeView>(inodeBytes.data());
  const std::uint64_t n = p_.blockCount_;
  // The least number of pages the map needs. For n = 100000 this is 0 + 13 + 5 = 18: 13 dmaps at
  // pages 4 to 16, the pages before them and one after.
  if (inode.Size() / J::kPageSize < (n + 8191) / (1u << 23) + (n + 8191) / 8192 + 5) BadBlockMap(CORVANE_HERE);
  const std::uint64_t base = J::kBlockMapOffset / blockSize_;
  const auto pageAt = [&](std::uint64_t index) { return base + index * blocksPerPage_; };
  const std::uint64_t agSize = p_.agSize_;
  // The exponent is rounded up, so the shift by it further down matches a division by agSize only
  // for a power of two.
  std::uint32_t log2Ag = 0;
  while ((std::uint64_t{1} << log2Ag) < agSize) ++log2Ag;
  std::uint32_t log2PerPage = 0;
  while ((1u << log2PerPage) < blocksPerPage_) ++log2PerPage;

  // The control page is built from zero on the side and enters the cache at the very end, so a
  // throw on the way leaves the cached one as it was.
  auto control = std::make_unique<Page>();
  control->fill(0);
  const J::BmapControlView ctl(std::span<std::uint8_t, J::kPageSize>(control->data(), J::kPageSize));
  const std::uint64_t groups = (n + agSize - 1) / agSize;
  ctl.SetMapSize(n);
  ctl.SetAgCount(static_cast<std::int32_t>(groups));
  // One level-0 page covers 1024 dmaps of 8192 blocks, which is 2^23 blocks. Only a larger map
  // needs level 1.
  ctl.SetMaxLevel(n > (1u << 23) ? 1 : 0);
  ctl.SetLog2BlocksPerPage(static_cast<std::int32_t>(log2PerPage));
  ctl.SetAgSize(agSize);
  ctl.SetLog2AgSize(static_cast<std::int32_t>(log2Ag));

  Page* level1 = nullptr;
  if (n > (1u << 23)) {
    level1 = &GetPage(pageAt(2));
    if (Codec::ViewOver<J::ConstDmapTreeHeadView>(level1->data()).LeafIndex() != J::kControlLeafIndex)
      BadBlockMap(CORVANE_HERE);
  }
  std::uint64_t freeTotal = 0;
  std::uint64_t agFree[128] = {};
  std::uint64_t done = 0;
  std::uint32_t level0Pages = 0;
  std::int8_t onlyRoot = -1;
  for (std::uint64_t summary = 0; done < n; ++summary) {
    // Each level-0 page is followed by its 1024 dmaps, so the step is 1025: the first is map page
    // 3 with dmaps from 4, the second is page 1028 with dmaps from 1029.
    const std::uint64_t summaryIndex = 3 + summary * 1025;
    Page& level0 = GetPage(pageAt(summaryIndex));
    if (Codec::ViewOver<J::ConstDmapTreeHeadView>(level0.data()).LeafIndex() != J::kControlLeafIndex)
      BadBlockMap(CORVANE_HERE);
    auto leaves0 = TreeValues(level0.data(), J::kControlTreeValues, 1365);
    // Leaves past the end of the map keep -1, so the tree never reports free space where no dmap
    // exists.
    for (std::int32_t j = 0; j < J::kControlLeaves; ++j) leaves0[static_cast<std::size_t>(J::kControlLeafIndex + j)] = -1;
    for (std::uint32_t j = 0; j < 1024 && done < n; ++j) {
      const std::uint64_t block = pageAt(summaryIndex + 1 + j);
      // Must be asked before GetPage brings the page in. It tells pages the replay already held,
      // which may carry changes, from those loaded only for this pass.
      const bool cached = cache_.count(block) != 0;
      Page& page = GetPage(block);
      const Page before = page;
      const J::DmapView dmap(std::span<std::uint8_t, J::kPageSize>(page.data(), J::kPageSize));
      const auto blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(J::kDmapBlocks, n - done));
      if (Codec::ViewOver<J::ConstDmapTreeHeadView>(page.data() + J::kDmapTreeOffset).LeafIndex() != J::kDmapLeafIndex)
        BadBlockMap(CORVANE_HERE);
      auto tree = TreeValues(page.data(), J::kDmapTreeValues, 341);
      std::uint32_t free = 0;
      for (std::size_t w = 0; w < J::kDmapWords; ++w) {
        const std::uint32_t word = dmap.Persistent(w);
        // Ends the working map's use as decided marks: from here both maps agree.
        dmap.SetWorking(w, word);
        // The whole word is counted, even in a last dmap that is only partly used, so bits beyond
        // the final block have to be set to stay out of the free count.
        free += static_cast<std::uint32_t>(CountClear(word));
        tree[J::kDmapLeafIndex + w] = J::LargestFreeRunOfWord(word);
      }
      dmap.SetFreeCount(free);
      dmap.SetBlockCount(blocks);
      // The root of the dmap's own tree becomes its leaf one level up, so the dmap tree has to be
      // built before the level-0 tree.
      leaves0[static_cast<std::size_t>(J::kControlLeafIndex) + j] = J::BuildBuddyTree(tree, J::kDmapLeaves, J::kDmapSmallestRun);
      freeTotal += free;
      // The whole dmap is credited to the group of its first block. With groups of 32768 blocks,
      // the dmap starting at 40960 counts for group 1.
      agFree[(done >> log2Ag) % 128] += free;
      // Flush writes whatever is in the cache, so dropping the page saves a needless write. `page`
      // and `dmap` refer to freed memory after this and must not be used.
      if (!cached && page == before) cache_.erase(block);  // unchanged: not written
      done += blocks;
    }
    // A leaf here stands for one dmap, 2^13 blocks, hence 13. The level-1 tree uses 23, as each of
    // its leaves stands for 2^23 blocks.
    const std::int8_t root = J::BuildBuddyTree(leaves0, J::kControlLeaves, 13);
    if (level1) TreeValues(level1->data(), J::kControlTreeValues, 1365)[J::kControlLeafIndex + summary] = root;
    onlyRoot = root;
    ++level0Pages;
  }
  if (level0Pages > 1 && level1) {
    auto leaves1 = TreeValues(level1->data(), J::kControlTreeValues, 1365);
    for (std::uint32_t j = level0Pages; j < 1024; ++j) leaves1[J::kControlLeafIndex + j] = -1;
    ctl.SetMaxFreeRun(J::BuildBuddyTree(leaves1, J::kControlLeaves, 23));
  } else {
    ctl.SetMaxFreeRun(onlyRoot);
  }
  ctl.SetFreeBlocks(freeTotal);
  for (std::uint64_t g = 0; g < groups; ++g) ctl.SetAgFree(static_cast<std::size_t>(g), agFree[g]);

  // The highest allocation group with a used block, and the preferred one.
  std::int64_t maxAg = -1;
  std::uint64_t aboveMax = 0;
  for (std::int64_t g = static_cast<std::int64_t>(groups) - 1; g >= 0; --g) {
    // The last group may be short: with n = 100000 and groups of 32768, group 3 has 1696 blocks
    // and is wholly free at that count.
    const std::uint64_t size = (static_cast<std::uint64_t>(g) == groups - 1 && n % agSize) ? n % agSize : agSize;
    if (agFree[g] != size) {
      maxAg = g;
      break;
    }
    // Wholly free groups above the highest used one are left out of the average below, which would
    // otherwise be raised by space nobody has touched.
    aboveMax += size;
  }
  // The aggregate's own metadata lies in group 0: a map showing every group
  // free is damaged.
  if (maxAg < 0) BadBlockMap(CORVANE_HERE);
  ctl.SetMaxAg(static_cast<std::int32_t>(maxAg));
  std::int64_t preferred = 0;
  const std::uint64_t average = (freeTotal - aboveMax) / static_cast<std::uint64_t>(maxAg + 1);
  // Group 0 is preferred unless it has less free space than the average; then the first group that
  // reaches the average is taken. Free counts of 100, 500 and 300 average 300, so group 1 is
  // chosen.
  if (agFree[0] < average) {
    preferred = maxAg + 1;
    for (std::int64_t g = 0; g <= maxAg; ++g)
      if (agFree[g] >= average) {
        preferred = g;
        break;
      }
    if (preferred >= static_cast<std::int64_t>(groups)) BadBlockMap(CORVANE_HERE);
  }
  ctl.SetPreferredAg(static_cast<std::int32_t>(preferred));
  // Has to happen before the move below, which leaves `control` empty.
  p_.SetAgGeometry(std::span<std::uint8_t, J::kPageSize>(control->data(), J::kPageSize));
  cache_[pageAt(0)] = std::move(control);
}

// Page 0 of the inode map is the control page and each later page is one IAG. Lists and totals are
// reset first and then rebuilt in a single walk over the IAGs. Overlay mode adds a counting pass
// in front, because its bitmaps need their size before they are filled.
void JFSProcessor::LogProcessor::UpdateImap(std::span<const std::uint8_t> inodeBytes) {
  const auto inode = Codec::ViewOver<J::ConstInodeView>(inodeBytes.data());
  const std::uint64_t pages = inode.Size() / J::kPageSize;
  if (pages < 1 || pages > iagPageCount_) BadInodeMap(CORVANE_HERE);
  const std::uint64_t iags = pages - 1;
  const std::uint32_t blocksPerExtent = J::kInodeExtentBytes / blockSize_;

  std::uint64_t extentsCounted = 0;
  if (overlay_) {
    std::uint64_t words = 0;
    for (std::uint64_t g = 0; g < iags; ++g) {
      const J::ConstIagView iag(std::span<const std::uint8_t, J::kPageSize>(IagPage(g).data(), J::kPageSize));
      // A word with any inode in use counts as one extent. Extents whose inodes are all free are
      // not entered into the structures.
      for (std::uint32_t k = 0; k < J::kIagExtents; ++k) words += iag.Persistent(k) != 0;
    }
    if (words * J::kInodesPerExtent > 0xFFFFFFFFu) BadInodeMap(CORVANE_HERE);
    extentsCounted = words;
    // usedInodes_ is packed, holding only extents in use in the order they are met, while
    // extentBitmap_ has one bit for every extent slot of every IAG.
    p_.usedInodes_.Create(static_cast<std::uint32_t>(words * J::kInodesPerExtent));
    p_.extentBitmap_.Create(static_cast<std::uint32_t>(iags * J::kIagExtents));
    p_.inodeExtentMap_.clear();
    p_.inodeExtents_.clear();
  }

  Page& controlPage = GetPage(p_.inodeMapPages_[0]);
  const J::InodeMapControlView control(std::span<std::uint8_t, J::kPageSize>(controlPage.data(), J::kPageSize));
  // 128 group entries of 16 bytes each.
  std::memset(controlPage.data() + J::kInodeMapAgOffset, 0, 2048);
  control.SetFreeIag(0xFFFFFFFFu);
  control.SetInodeCount(0);
  control.SetFreeInodes(0);
  const auto agEntry = [&](std::uint64_t ag) {
    if (ag >= 128) BadInodeMap(CORVANE_HERE);
    return Codec::ViewOver<J::InodeMapAgView>(controlPage.data() + J::kInodeMapAgOffset + ag * 16);
  };
  // After the clearing a list head of 0 would name IAG 0, so the empty lists need an explicit -1.
  for (std::uint64_t ag = 0; ag < 128; ++ag) {
    agEntry(ag).SetFreeInodeList(-1);
    agEntry(ag).SetFreeExtentList(-1);
  }
  std::uint64_t inodesTotal = 0, freeTotal = 0;
  std::uint32_t used = 0;  // extents entered into the inode structures
  for (std::uint64_t g = 0; g < iags; ++g) {
    Page& page = IagPage(g);
    const J::IagView iag(std::span<std::uint8_t, J::kPageSize>(page.data(), J::kPageSize));
    if (iag.Number() != g) BadInodeMap(CORVANE_HERE);
    const std::uint64_t ag = iag.AgStart() / p_.agSize_;
    std::uint32_t freeInodes = 0, freeExtents = 0, counted = 0;
    for (std::uint32_t k = 0; k < J::kIagExtents; ++k) {
      const std::uint32_t word = iag.Persistent(k);
      iag.SetWorking(k, word);
      const std::uint32_t summaryBit = 0x80000000u >> (k % 32);
      std::uint32_t inodeSummary = iag.InodeSummary(k / 32), extentSummary = iag.ExtentSummary(k / 32);
      const auto pxd = iag.Extent(k);
      if (word != 0) {
        if (pxd.Length() == 0 && pxd.Address() == 0) BadInodeMap(CORVANE_HERE);
        // A set inode summary bit means there is no free inode to find in the extent, so it is
        // also set for an extent that does not exist. A word of 0xFFFF0000 clears the bit and adds
        // 16 free inodes.
        if (word == 0xFFFFFFFFu)
          inodeSummary |= summaryBit;
        else
          inodeSummary &= ~summaryBit, freeInodes += static_cast<std::uint32_t>(CountClear(word));
        extentSummary |= summaryBit;
        counted += J::kInodesPerExtent;
      } else {
        // An extent left without any used inode is given up: its blocks are released and its
        // descriptor is zeroed. Blocks that a log record already decided keep that decision.
        if (pxd.Length() != 0 || pxd.Address() != 0) {
          MarkRange(pxd.Address(), pxd.Length(), false);
          pxd.Set(0, 0);
        }
        inodeSummary |= summaryBit;
        extentSummary &= ~summaryBit;
        ++freeExtents;
      }
      iag.SetInodeSummary(k / 32, inodeSummary);
      iag.SetExtentSummary(k / 32, extentSummary);
      if (overlay_ && (extentSummary & summaryBit)) {
        // The extent enters the inode structures the full check walks.
        if (used >= extentsCounted) BadInodeMap(CORVANE_HERE);
        std::uint8_t bytes[4];
        std::memcpy(bytes, iag.PersistentBytes().data() + std::size_t{k} * 4, 4);
        J::MapWordsToBitmap(bytes, p_.usedInodes_.Bits() + std::size_t{used} * 4);
        // Slots number the extents across all IAGs. With 128 extents per IAG, extent 5 of IAG 2 is
        // slot 261 and its first inode is 261 * 32 = 8352.
        const auto slot = static_cast<std::uint32_t>(g * J::kIagExtents + k);
        p_.extentBitmap_.Set(slot, true);
        const std::uint64_t address = pxd.Address();
        // The UnionFree test has to stay ahead of SetRange, which marks these same blocks as used.
        if (pxd.Length() != blocksPerExtent || address < p_.fixedAreaEnd_ || address >= p_.blockCount_ ||
            !p_.UnionFree(address, blocksPerExtent))
          BadInodeMap(CORVANE_HERE);
        const std::uint64_t agStart = iag.AgStart();
        // An extent outside its IAG's group is only counted, not refused. With a group of 32768
        // blocks from 32768 and 4-block extents, address 65532 still fits and 65533 does not.
        if (agStart > 0xFFFFFFFFu || address < agStart || agStart + p_.agSize_ < address + blocksPerExtent)
          ++p_.misplacedExtents_;
        p_.blockBitmap_.SetRange(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(address) + blocksPerExtent,
                                 true);
        // The two maps are inverses: first inode number to block address, and address back to
        // first inode number.
        p_.inodeExtentMap_[slot * J::kInodesPerExtent] = static_cast<std::uint32_t>(address);
        p_.inodeExtents_[static_cast<std::uint32_t>(address)] = slot * J::kInodesPerExtent;
        ++used;
      }
    }
    iag.SetFreeInodes(freeInodes);
    iag.SetFreeExtents(freeExtents);
    // Old links are dropped before the IAG joins any list. Later IAGs may then fill in its back
    // links, as the walk does not return to reset them.
    iag.SetInodeFreeNext(-1), iag.SetInodeFreePrev(-1);
    iag.SetExtentFreeNext(-1), iag.SetExtentFreePrev(-1);
    iag.SetFreeIagNext(-1);
    const auto g32 = static_cast<std::int32_t>(g);
    // Puts this IAG at the head of a list whose old head is `head`.
    const auto pushFront = [&](std::int32_t head, bool inodes) {
      if (inodes)
        iag.SetInodeFreeNext(head);
      else
        iag.SetExtentFreeNext(head);
      if (head < 0) return;
      Page& old = IagPage(static_cast<std::uint64_t>(head));
      const J::IagView oldIag(std::span<std::uint8_t, J::kPageSize>(old.data(), J::kPageSize));
      if (inodes)
        oldIag.SetInodeFreePrev(g32);
      else
        oldIag.SetExtentFreePrev(g32);
    };
    const auto entry = agEntry(ag);
    // An IAG without extents belongs to no group's lists. It goes on the single free IAG list,
    // linked forward only, where the initial 0xFFFFFFFF becomes the closing -1.
    if (freeExtents == J::kIagExtents) {
      iag.SetFreeIagNext(static_cast<std::int32_t>(control.FreeIag()));
      control.SetFreeIag(static_cast<std::uint32_t>(g32));
    } else {
      if (freeInodes > 0) {
        pushFront(entry.FreeInodeList(), true);
        entry.SetFreeInodeList(g32);
        entry.SetFreeInodes(entry.FreeInodes() + static_cast<std::int32_t>(freeInodes));
        freeTotal += freeInodes;
      }
      if (freeExtents > 0) {
        pushFront(entry.FreeExtentList(), false);
        entry.SetFreeExtentList(g32);
      }
    }
    entry.SetInodes(entry.Inodes() + static_cast<std::int32_t>(counted));
    inodesTotal += counted;
  }
  control.SetInodeCount(static_cast<std::uint32_t>(inodesTotal));
  control.SetFreeInodes(static_cast<std::uint32_t>(freeTotal));
  if (overlay_ && used != p_.inodeExtentMap_.size()) BadInodeMap(CORVANE_HERE);
  // The walk must enter exactly as many extents as the first pass counted, since usedInodes_ was
  // sized from that count.
  if (overlay_ && used != extentsCounted) BadInodeMap(CORVANE_HERE);
}

// Neighbouring pages are gathered into one buffer and written together. With 4 blocks per page,
// cached blocks 100, 104, 108 and 200 give one write of three pages and one of a single page.
void JFSProcessor::LogProcessor::Flush() {
  // The replayed pages and rebuilt maps go first, in ascending order; the
  // log's superblock (marked replayed) and then the aggregate's two
  // superblocks (marked clean) go last, one by one. A flush stopped part way
  // thus leaves the aggregate marked dirty with a log that is replayed again
  // (every redo rewrites whole pages, so repeating it is harmless), never an
  // aggregate marked clean over half-written metadata.
  const std::array<std::uint64_t, 3> last = {p_.LogPageBlock(1), J::kSuperblockOffset / blockSize_,
                                             J::kSecondarySuperblockOffset / blockSize_};
  constexpr std::size_t kMaxRun = 1024;
  AlignedBuffer run(kMaxRun * J::kPageSize, J::kPageSize);
  std::size_t pages = 0;
  std::uint64_t runStart = 0;
  // With nothing gathered this is a no-op, so it can be called before the first page and after the
  // last without a test.
  const auto write = [&] {
    if (pages == 0) return;
    p_.Write(runStart * p_.sectorsPerBlock_, std::uint64_t{pages} * p_.sectorsPerPage_,
             run.Span().first(pages * J::kPageSize));
    pages = 0;
  };
  for (const auto& [block, page] : cache_) {
    // A page held back here leaves a gap in the block numbers, so the page after it starts a new
    // run and the held one is not overwritten.
    if (std::find(last.begin(), last.end(), block) != last.end()) continue;
    if (pages == 0 || block != runStart + pages * blocksPerPage_ || pages >= kMaxRun) {
      write();
      runStart = block;
    }
    std::memcpy(run.Data() + pages * J::kPageSize, page->data(), J::kPageSize);
    ++pages;
  }
  write();
  // The array's order is the write order. A superblock that is not in the cache is left alone on
  // disk.
  for (const std::uint64_t block : last) {
    const auto held = cache_.find(block);
    if (held == cache_.end()) continue;
    std::memcpy(run.Data(), held->second->data(), J::kPageSize);
    runStart = block;
    pages = 1;
    write();
  }
}

}  // namespace resizer

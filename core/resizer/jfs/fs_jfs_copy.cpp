// The resize of a JFS aggregate into a new size and place, elsewhere or over
// itself on the same disk: every used block whose place the new layout needs
// elsewhere moves to the next free data block, the used inodes are renumbered densely
// into freshly placed inode extents, every extent tree is rebuilt, the
// directory trees and index tables are rewritten to the new block and inode
// numbers, and the inode map, block map, aggregate inode tables, log and
// superblocks of the new aggregate are written. Nothing is written before
// every decision (placement, room for the moved blocks and the tree pages)
// is made; the sectors the resize writes are counted first and checked at
// the end.
//
// Over itself, nothing is written over a block the old aggregate still
// needs before the new one is complete. Moved blocks, inode extents and tree
// pages only take places the old aggregate leaves free (not in use, no inode
// extent or inode-map page, not its fixed metadata or log), and the writes
// come in this order: the blocks that move (read in order, written to free
// places), the directory pages that stay, the inodes with their trees and
// tables (the new first inode extent, which lies in the new fixed area,
// after every source inode is read), then the new fixed metadata, inode map
// and log. Every one of them that lands on a block the old aggregate needs
// (the directory pages that stay, reused pages, the new fixed metadata over
// old data, the new log over the old one) is held back by the fence
// (fs_jfs_fence.h) and written at the end, after it was set aside and named
// in the old superblock's page.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/fs_jfs_fence.h"
#include "core/resizer/jfs/fs_jfs_imap.h"
#include "core/resizer/jfs/fs_jfs_remap.h"
#include "core/resizer/jfs/fs_jfs_xtree.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;
constexpr std::uint32_t kDirTableInlineLimit = 14;  // larger next indexes keep their table in pages
}  // namespace

void JFSProcessor::ResizeTo(JFSProcessor& dst, bool planOnly) {
  if (BlockSize() != dst.BlockSize()) throw ResizeImpossible(CORVANE_HERE);
  if (!controlStructuresRead_) DoReadControlStructures();
  const std::uint32_t bs = BlockSize(), perPage = BlocksPerPage();
  const std::uint32_t perExtent = J::kInodeExtentBytes / bs;
  // With blocks below a page every extent-tree, directory-tree and index
  // page spans several blocks, which this resize does not move: only our
  // format makes such aggregates (neither jfsutils nor Linux), and it makes
  // them with an empty root. One that holds such a page, or whose files
  // would need one, is refused before anything is written.
  if (perPage > 1 && blockBitmap2_.CountUsed(0, blockBitmap2_.BitCount()) != 0) throw ResizeImpossible(CORVANE_HERE);

  // Over itself, nothing of the new aggregate is placed on what the old one
  // still needs until the new one is complete, and the writes that must
  // land there are held back by the fence.
  const bool overlap = OverlapsWith(dst);
  const Bitmap needed = overlap ? OldAggregateNeeds() : Bitmap();

  // Forget what is rebuilt: what is left in the first bitmap is file data,
  // attribute extents and directory-tree pages.
  blockBitmap_.SetRange(0, metadataAreaEnd_, false);
  blockBitmap_.SetRange(logStart_, logStart_ + logLength_, false);
  for (std::size_t i = 2; i < inodeMapPages_.size(); ++i)
    blockBitmap_.SetRange(inodeMapPages_[i], inodeMapPages_[i] + perPage, false);
  for (const auto& [block, inode] : inodeExtents_) blockBitmap_.SetRange(block, block + perExtent, false);

  JfsLayout source;
  source.blocks = blockCount_;
  source.metadataAreaEnd = metadataAreaEnd_;
  source.blocksPerExtent = perExtent;
  source.blocksPerPage = perPage;
  source.inodeMapPages = inodeMapPages_;
  source.inodeExtents = &inodeExtents_;
  source.blockBitmap = &blockBitmap_;
  source.blockBitmap2 = &blockBitmap2_;
  source.needed = overlap ? &needed : nullptr;
  source.Prepare();

  // The destination's seed: the first inode extent and the inode map's
  // first two pages right after the fixed metadata.
  std::map<std::uint32_t, std::uint32_t> dstExtents{{dst.fixedAreaEnd_, 0}};
  JfsLayout destination;
  // One global block numbering: apart, the destination's blocks follow the
  // source's; over itself, both count from the lower start, so that equal
  // numbers are the same place on the disk.
  if (overlap) {
    const std::uint64_t a = DeviceByteOffset(), b = dst.DeviceByteOffset();
    const std::uint64_t apart = a > b ? a - b : b - a;
    if (apart % bs != 0 || apart / bs > 0x7FFFFFFFu) throw ResizeImpossible(CORVANE_HERE);
    (a > b ? source.shift : destination.shift) = static_cast<std::uint32_t>(apart / bs);
    // The blocks both data areas cover.
    const std::uint64_t first = std::max<std::uint64_t>(std::uint64_t{source.shift} + metadataAreaEnd_,
                                                        std::uint64_t{destination.shift} + dst.metadataAreaEnd_);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{source.shift} + fsSectors_ / sectorsPerBlock_,
                                                      std::uint64_t{destination.shift} + dst.blockCount_);
    if (end > first) {
      source.sharedStart = first - source.shift;
      source.sharedEnd = end - source.shift;
      destination.sharedStart = first - destination.shift;
      destination.sharedEnd = end - destination.shift;
    }
  } else {
    destination.shift = blockCount_ + fsckLength_ + logLength_;
  }
  destination.blocks = dst.blockCount_;
  destination.metadataAreaEnd = dst.metadataAreaEnd_;
  destination.blocksPerExtent = perExtent;
  destination.blocksPerPage = perPage;
  destination.inodeMapPages = {dst.metadataAreaEnd_ - 2 * perPage, dst.metadataAreaEnd_ - perPage};
  destination.inodeExtents = &dstExtents;
  destination.Prepare();
  Bitmap& claimed = dst.blockBitmap_;
  claimed.Create(dst.blockCount_);
  claimed.SetRange(0, dst.fixedAreaEnd_, true);
  claimed.SetRange(dst.metadataAreaEnd_ - 2 * perPage, dst.metadataAreaEnd_, true);

  const JfsFilesetPlacement placed =
      PlaceFilesetMetadata(source, destination, dstExtents, claimed, usedInodes_, dst.agSize_);
  const JfsRemapper remap(source, destination);
  const std::uint32_t dShift = destination.shift;
  const JfsRemapper* const r = &remap;
  std::vector<std::uint32_t> firstInodes;
  for (const auto& [inode, block] : placed.extentMap) firstInodes.push_back(inode);
  const JfsInodeRenumbering dense(usedInodes_, firstInodes);
  auto remapInode = [&](std::uint32_t i) { return dense.Remap(InoSrc2Used(i)); };
  auto remapPage = [&](std::uint32_t b) { return r->RemapBlock(b); };
  // What a directory tree names that the full check does not follow (a
  // page's siblings, a root's parent) may be damaged: a link to anything but
  // a directory-tree page, or a parent that is no inode in use, is a
  // damaged directory.
  auto remapDirPage = [&](std::uint32_t b) {
    if (b >= blockBitmap2_.BitCount() || !blockBitmap2_.IsSet(b) || !blockBitmap_.IsSet(b))
      throw CorruptDirectory(CORVANE_HERE);
    return r->RemapBlock(b);
  };
  auto remapDirInode = [&](std::uint32_t i) {
    if (inodeExtentMap_.find(i & ~31u) == inodeExtentMap_.end()) throw CorruptDirectory(CORVANE_HERE);
    const std::uint32_t compact = InoSrc2Used(i);
    if (compact == kNone32 || compact >= usedInodes_.BitCount() || !usedInodes_.IsSet(compact))
      throw CorruptDirectory(CORVANE_HERE);
    return dense.Remap(compact);
  };
  // Every destination block is claimed once. The counting pass claims on a
  // copy of the map, so a block two owners name refuses before any write.
  Bitmap countedClaims;
  countedClaims.Assign(claimed);
  Bitmap* claims = &countedClaims;
  auto claim = [&](std::uint32_t first, std::uint32_t count) {
    if (std::uint64_t{first} + count > claims->BitCount() || claims->CountUsed(first, first + count) != 0)
      throw CorruptBlockBitmap(CORVANE_HERE);
    claims->SetRange(first, first + count, true);
  };
  // Relocated blocks take the available blocks in order; fresh tree pages
  // come after all of them.
  const std::uint32_t colliding = remap.Colliding().Total();
  if (colliding > remap.Available().Total()) ThrowInternalError(CORVANE_HERE, Msg::JfsIntDefrag);
  const std::uint32_t areaStart = remap.Available().FindNth(remap.Available().First(), colliding);

  // Old extent-tree pages are reused before fresh ones are taken; the
  // counting pass and the copy start from the same empty pool and take the
  // same decisions, so the pages counted are the pages written.
  std::vector<std::uint32_t> pool;
  std::uint32_t fresh = 0, treePages = 0;
  bool counting = true;
  auto takePage = [&]() -> std::uint32_t {
    // A page of several blocks would need a run of them: refused above.
    if (perPage > 1) throw ResizeImpossible(CORVANE_HERE);
    ++treePages;
    if (!pool.empty()) {
      const std::uint32_t b = remapPage(pool.back());
      pool.pop_back();
      return b;
    }
    if (counting) return fresh++;
    const std::uint32_t at = areaStart == kNone32 ? kNone32 : remap.Available().FindNth(areaStart, fresh++);
    if (at == kNone32) ThrowInternalError(CORVANE_HERE, Msg::JfsIntReferencePages);
    return at - dShift;
  };
  AlignedBuffer pageOut;
  pageOut.Allocate(J::kPageSize, dst.sectorSize_);
  auto writePage = [&](std::uint32_t block, std::span<const std::uint8_t, 4096> page) {
    if (counting) return;
    claim(block, perPage);
    std::memcpy(pageOut.Data(), page.data(), J::kPageSize);
    dst.PutSectors(std::uint64_t{block} * dst.sectorsPerBlock_, dst.sectorsPerPage_, pageOut.Span());
    dst.AdvanceProgress();
  };

  // Rebuilds the extent tree of a file or symbolic link in `inode` (or
  // counts its pages).
  auto rebuildTree = [&](std::span<std::uint8_t, 512> inode) {
    const auto view = Codec::ViewOver<J::InodeView>(inode.data());
    std::span<std::uint8_t> root = view.TreeRoot();
    const auto rootSlots = static_cast<std::uint16_t>(
        std::clamp<std::uint32_t>(view.TreeHeader().MaxEntry(), J::kXtreeFirstEntry + 1u, J::kXtreeRootSlots));
    std::vector<JfsExtent> extents;
    std::uint32_t oldPages = 0;
    WalkXtree(root, [&](const JfsExtent& e) { extents.push_back(e); },
              [&](std::uint32_t page) {
                pool.push_back(page);
                ++oldPages;
              });
    JfsXtreeBuilder builder(rootSlots, perPage, takePage, writePage);
    for (const JfsExtent& e : extents) {
      if (blockBitmap_.CountUsed(e.address, e.address + e.length) != e.length ||
          blockBitmap2_.CountUsed(e.address, e.address + e.length) != 0)
        throw CorruptBlockBitmap(CORVANE_HERE);
      for (std::uint32_t k = 0; k < e.length; ++k) {
        const std::uint32_t t = remap.RemapBlock(e.address + k);
        claim(t, 1);
        builder.Add({e.flag, e.offset + k, 1, t});
      }
    }
    std::vector<std::uint8_t> rebuilt(root.begin(), root.end());
    builder.Finish(std::span<std::uint8_t>(rebuilt.data(), std::size_t{rootSlots} * J::kXtreeEntrySize));
    if (counting) return;
    std::memcpy(root.data(), rebuilt.data(), std::size_t{rootSlots} * J::kXtreeEntrySize);
    view.SetBlocks(view.Blocks() - oldPages + builder.Pages());
  };

  // The index-table tree of a large directory keeps its shape: its pages
  // move with their blocks and name the moved index pages, the moved pages
  // below them and their moved siblings. A node of level L reads its
  // children into buffer L, so no read below overwrites a page still being
  // rewritten. The counting pass makes the same reads and remappings on
  // throw-away copies, so a bad slot or link refuses before any write.
  std::uint32_t tablePages = 0;
  AlignedBuffer tableBuffers[5];
  std::function<void(std::span<std::uint8_t>, int, std::uint32_t)> copyTable =
      [&](std::span<std::uint8_t> node, int level, std::uint32_t nextIndex) {
        const auto head = Codec::ViewOver<J::XtreeHeaderView>(node.data());
        const bool leaf = (head.Flag() & J::TreeFlag::kLeaf) != 0;
        if (head.NextIndex() < J::kXtreeFirstEntry || head.NextIndex() > node.size() / J::kXtreeEntrySize ||
            level > 4 || level < 0 || leaf != (level == 0))
          throw CorruptDirectory(CORVANE_HERE);
        for (std::uint32_t i = J::kXtreeFirstEntry; i < head.NextIndex(); ++i) {
          const auto xad = Codec::ViewOver<J::XadView>(node.data() + std::size_t{i} * J::kXtreeEntrySize);
          const auto address = static_cast<std::uint32_t>(xad.Extent().Address());
          if (xad.Extent().AddressHigh() != 0 || xad.Extent().Length() != 1 || !blockBitmap2_.IsSet(address) ||
              blockBitmap_.IsSet(address))
            throw CorruptBlockBitmap(CORVANE_HERE);
          ++tablePages;
          AlignedBuffer& page = tableBuffers[level];
          ReadMetadataBlocks(address, 1, page);
          std::span<std::uint8_t> bytes(page.Data(), J::kPageSize);
          const std::uint32_t to = remapPage(address);
          if (leaf) {
            RemapDirTable(bytes, nextIndex, remapPage);
          } else {
            copyTable(bytes, level - 1, nextIndex);
            const auto child = Codec::ViewOver<J::XtreeHeaderView>(bytes.data());
            J::PxdView(child.Self()).Set(1, to);
            auto sibling = [&](std::uint64_t link) -> std::uint64_t {
              if (link == 0) return 0;
              if (link > 0xFFFFFFFFu || !blockBitmap2_.IsSet(static_cast<std::uint32_t>(link)))
                throw CorruptDirectory(CORVANE_HERE);
              return remapPage(static_cast<std::uint32_t>(link));
            };
            child.SetNext(sibling(child.Next()));
            child.SetPrev(sibling(child.Prev()));
          }
          claim(to, 1);
          if (counting) continue;
          dst.PutSectors(std::uint64_t{to} * dst.sectorsPerBlock_, dst.sectorsPerPage_,
                         page.Span().first(J::kPageSize));
          xad.Extent().Set(1, to);
        }
      };
  auto tableLevel = [&](std::span<const std::uint8_t> root) { return GetXtreeLevel(root); };

  // Fixes one inode copy: its trees, tables, attribute extent, number and
  // inode extent.
  auto fixInode = [&](std::span<std::uint8_t, 512> bytes, std::uint32_t number, std::uint32_t to,
                      std::uint32_t extentBlock) {
    const auto inode = Codec::ViewOver<J::InodeView>(bytes.data());
    const std::uint32_t kind = inode.Mode() & 0xF000;
    if (number != 0 && number != 1 && number != 3 && inode.Size() > 0) {
      if (inode.Number() != number) ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapSourceInode);
      if (kind == J::Mode::kDirectory) {
        std::span<std::uint8_t> table = inode.DirTable();
        if (inode.NextIndex() > kDirTableInlineLimit)
          copyTable(table, tableLevel(table), inode.NextIndex());
        else
          RemapDirTable(table.first(J::kDirTableInlineSlots * J::kDirTableSlotSize), inode.NextIndex(), remapPage);
        RemapDtreeNode(inode.TreeRoot(), true, bs, remapDirInode, remapDirPage);
      } else if (kind == J::Mode::kRegular ||
                 (kind == J::Mode::kSymlink && inode.Size() >= J::kInodeInlineSymlinkLimit)) {
        rebuildTree(bytes);
      }
    }
    // An attribute extent moves with its blocks, also on an empty file, and
    // must stay in one piece: blocks placed by rank can be split by the new
    // inode extents and map pages. That is found in the counting pass, so
    // the resize is refused before anything is written.
    const auto ea = inode.Ea();
    if ((ea.Flag() & J::DxdFlag::kExtent) && ea.Extent().Length() != 0) {
      const auto address = static_cast<std::uint32_t>(ea.Extent().Address());
      const std::uint32_t length = ea.Extent().Length();
      const std::uint32_t at = remap.RemapBlock(address);
      for (std::uint32_t k = 1; k < length; ++k)
        if (remap.RemapBlock(address + k) != at + k) throw ResizeImpossible(CORVANE_HERE);
      claim(at, length);
      ea.Extent().Set(length, at);
    }
    if (counting) return;
    inode.SetNumber(to);
    inode.Extent().Set(perExtent, extentBlock);
  };

  // The used inodes in source order, each with its new number.
  auto forEachInode = [&](const std::function<void(std::uint32_t, std::span<const std::uint8_t, 512>)>& visit) {
    VisitUsedInodes(visit);
  };

  // ---- counting pass ----
  for (const auto& [inode, block] : placed.extentMap) claim(block, perExtent);
  {
    std::vector<std::uint8_t> copy(512);
    forEachInode([&](std::uint32_t number, std::span<const std::uint8_t, 512> bytes) {
      std::memcpy(copy.data(), bytes.data(), 512);
      fixInode(std::span<std::uint8_t, 512>(copy.data(), 512), number, 0, 0);
    });
  }
  // Directory-tree pages whose place the destination keeps for data (only
  // over itself): each is rewritten where it is.
  auto forEachStayingDirPage = [&](const std::function<void(std::uint32_t)>& visit) {
    const std::uint32_t end = blockBitmap2_.BitCount();
    for (std::uint32_t c = blockBitmap2_.FindNthUsed(0, 0, end); c != kNone32;
         c = c + 1 < end ? blockBitmap2_.FindNthUsed(c + 1, 0, end) : kNone32)
      if (blockBitmap_.IsSet(c) && !remap.Copied().Holds(c + source.shift)) visit(c);
  };
  // The blocks copied one by one: each directory-tree page has its links,
  // children and entries remapped on a throw-away copy; every other block
  // must have been claimed by a file, a link or an attribute extent.
  std::uint32_t stayingDirPages = 0;
  {
    AlignedBuffer page;
    forEachStayingDirPage([&](std::uint32_t c) {
      ReadMetadataBlocks(c, 1, page);
      RemapDtreeNode(std::span<std::uint8_t>(page.Data(), bs), false, bs, remapDirInode, remapDirPage);
      claim(remap.RemapBlock(c), 1);
      ++stayingDirPages;
    });
    const BlockPredicateIndex& copied = remap.Copied();
    for (std::uint32_t g = copied.FindNth(copied.First(), 0); g != kNone32; g = copied.FindNth(g + 1, 0)) {
      const std::uint32_t c = g - copied.First();
      const std::uint32_t t = remap.RemapBlock(c);
      if (blockBitmap2_.IsSet(c)) {
        ReadMetadataBlocks(c, 1, page);
        RemapDtreeNode(std::span<std::uint8_t>(page.Data(), bs), false, bs, remapDirInode, remapDirPage);
        claim(t, 1);
      } else if (!claims->IsSet(t)) {
        throw CorruptBlockBitmap(CORVANE_HERE);
      }
    }
  }
  // What the counting pass claimed: the blocks copied one by one must land
  // on blocks a file or attribute extent names, checked before the inodes
  // are copied.
  claims = &claimed;
  // The inode map's tree in both aggregate inode tables.
  const auto imapTree = [&](std::span<std::uint8_t> root) {
    JfsXtreeBuilder builder(J::kXtreeRootSlots, perPage, takePage, writePage, false);
    const std::vector<std::uint32_t>& pages = placed.inodeMapPages;
    builder.Add({0, 0, 2 * perPage, pages[0]});
    for (std::size_t j = 2; j < pages.size(); ++j) builder.Add({0, j * perPage, perPage, pages[j]});
    builder.Finish(root);
    return builder;
  };
  {
    std::vector<std::uint8_t> root(J::kXtreeRootSlots * J::kXtreeEntrySize);
    imapTree(root);
    imapTree(root);
  }
  if (fresh > 0 && (areaStart == kNone32 || remap.Available().FindNth(areaStart, fresh - 1) == kNone32))
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntDefrag);
  if (planOnly) return;
  // From here on the destination writes; over itself through the fence,
  // until the switch at the end or a failure.
  const FenceGuard fenceGuard(dst, overlap ? &needed : nullptr, std::int64_t{destination.shift} - source.shift);
  const std::uint32_t countedTreePages = treePages;
  counting = false;
  fresh = 0;
  treePages = 0;
  pool.clear();
  const std::uint32_t countedTablePages = tablePages;

  // The source's first 32 KiB (a boot loader may live there), read before
  // anything is written.
  AlignedBuffer start;
  start.Allocate(0x8000, std::max(sectorSize_, dst.sectorSize_));
  Read(0, 0x8000 / sectorSize_, start.Span());

  const std::uint32_t logPages = static_cast<std::uint32_t>(std::uint64_t{dst.logLength_} * dst.sectorsPerBlock_ /
                                                            dst.sectorsPerPage_) / 4 * 4;
  const std::uint64_t extentBlocks = std::uint64_t{placed.extentMap.size()} * perExtent;
  // Blocks: the inode extents, the fixed area and the blocks that move;
  // pages: the directory pages rewritten in place, the index-table and tree
  // pages, the inode map, the log (its first page is in the fixed area's
  // count) and the fileset inode's page in both aggregate inode tables.
  const std::uint64_t blocksWritten = extentBlocks + dst.fixedAreaEnd_ + remap.Copied().Total();
  const std::uint64_t pagesWritten =
      std::uint64_t{stayingDirPages} + countedTablePages + placed.inodeMapPages.size() + countedTreePages + logPages - 1 + 2;
  dst.expectedSectors_ = blocksWritten * dst.sectorsPerBlock_ + pagesWritten * dst.sectorsPerPage_;
  dst.progress_.Start(dst.expectedSectors_, dst.sectorSize_);

  // ---- the blocks that move one by one: data, attributes, directory pages ----
  {
    const std::uint32_t batch = 2048;
    AlignedBuffer data;
    data.Allocate(std::size_t{batch} * bs, std::max(sectorSize_, dst.sectorSize_));
    std::vector<std::uint32_t> from, to;
    auto copyBatch = [&] {
      if (from.empty()) return;
      ReadBlockList(from.data(), static_cast<std::uint32_t>(from.size()), data);
      to.clear();
      for (std::size_t i = 0; i < from.size(); ++i) {
        const std::uint32_t c = from[i];
        const std::uint32_t t = remap.RemapBlock(c);
        if (blockBitmap2_.IsSet(c)) {
          // A directory-tree page: new inode numbers and page addresses.
          RemapDtreeNode(std::span<std::uint8_t>(data.Data() + i * bs, bs), false, bs, remapDirInode,
                         remapDirPage);
          claim(t, 1);
        } else if (!countedClaims.IsSet(t)) {
          // File data or attributes nobody claimed: the trees and the
          // bitmaps disagree.
          throw CorruptBlockBitmap(CORVANE_HERE);
        }
        to.push_back(t);
      }
      dst.PutBlockList(to, std::span<const std::uint8_t>(data.Data(), to.size() * bs));
      from.clear();
    };
    const BlockPredicateIndex& copied = remap.Copied();
    for (std::uint32_t g = copied.FindNth(copied.First(), 0); g != kNone32; g = copied.FindNth(g + 1, 0)) {
      from.push_back(g - copied.First());
      if (from.size() == batch) copyBatch();
    }
    copyBatch();
  }
  countedClaims.Create(0);

  // ---- the directory pages that stay, rewritten in place ----
  {
    AlignedBuffer page;
    forEachStayingDirPage([&](std::uint32_t c) {
      ReadMetadataBlocks(c, 1, page);
      RemapDtreeNode(std::span<std::uint8_t>(page.Data(), bs), false, bs, remapDirInode, remapDirPage);
      const std::uint32_t t = remap.RemapBlock(c);
      claim(t, 1);
      dst.PutSectors(std::uint64_t{t} * dst.sectorsPerBlock_, dst.sectorsPerBlock_, page.Span().first(bs));
      dst.AdvanceProgress();
    });
  }

  // ---- the inodes, in their new extents ----
  {
    AlignedBuffer extent;
    extent.Allocate(J::kInodeExtentBytes, dst.sectorSize_);
    std::memset(extent.Data(), 0, J::kInodeExtentBytes);
    auto nextExtent = placed.extentMap.begin();
    std::uint32_t current = kNone32;  // first inode of the extent in the buffer
    // The first extent lies in the new fixed area, which may cover source
    // inodes not read yet: it is written after the last one.
    AlignedBuffer first;
    first.Allocate(J::kInodeExtentBytes, dst.sectorSize_);
    std::memset(first.Data(), 0, J::kInodeExtentBytes);
    auto write = [&](std::uint32_t block, const AlignedBuffer& from) {
      dst.PutSectors(std::uint64_t{block} * dst.sectorsPerBlock_, std::uint64_t{perExtent} * dst.sectorsPerBlock_,
                     from.Span().first(J::kInodeExtentBytes));
      dst.AdvanceProgress();
    };
    auto flush = [&] {
      if (current == kNone32) return;
      const std::uint32_t block = placed.extentMap.at(current);
      claim(block, perExtent);
      if (current == 0)
        std::memcpy(first.Data(), extent.Data(), J::kInodeExtentBytes);
      else
        write(block, extent);
      std::memset(extent.Data(), 0, J::kInodeExtentBytes);
    };
    forEachInode([&](std::uint32_t number, std::span<const std::uint8_t, 512> bytes) {
      const std::uint32_t to = remapInode(number);
      const std::uint32_t extentFirst = to & ~31u;
      if (extentFirst != current) {
        flush();
        if (nextExtent == placed.extentMap.end() || nextExtent->first != extentFirst)
          ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapInode);
        current = extentFirst;
        ++nextExtent;
      }
      std::span<std::uint8_t, 512> slot(extent.Data() + std::size_t{to % 32} * J::kInodeSize, 512);
      std::memcpy(slot.data(), bytes.data(), 512);
      fixInode(slot, number, to, placed.extentMap.at(current));
    });
    flush();
    if (nextExtent != placed.extentMap.end()) ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapInode);
    write(placed.extentMap.begin()->second, first);
  }

  // ---- the log, the aggregate inodes with the inode map's tree, the inode map ----
  std::uint8_t logId[16];
  dst.FormatLog(logId);
  dst.FormatAggregateInodes(time_);
  {
    AlignedBuffer page;
    page.Allocate(J::kPageSize, dst.sectorSize_);
    const std::uint64_t a = std::uint64_t{dst.fixedAreaEnd_} * bs;
    for (const std::uint64_t table : {J::kAggregateInodeTableOffset, a - 0x4000}) {
      const std::uint64_t at = table + J::kFilesetInodeMapInode / 8 * J::kPageSize;
      dst.GetSectors(at / dst.sectorSize_, dst.sectorsPerPage_, page.Span());
      std::uint8_t* bytes = page.Data() + (J::kFilesetInodeMapInode % 8) * J::kInodeSize;
      const auto inode = Codec::ViewOver<J::InodeView>(bytes);
      const JfsXtreeBuilder built = imapTree(inode.TreeRoot().first(J::kXtreeRootSlots * J::kXtreeEntrySize));
      inode.SetBlocks(built.Blocks());
      inode.SetSize(std::uint64_t{placed.inodeMapPages.size()} * J::kPageSize);
      if (placed.inodeMapPages.size() > 2) inode.SetMode(inode.Mode() | 0x20000);
      dst.PutSectors(at / dst.sectorSize_, dst.sectorsPerPage_, page.Span());
    }
  }
  {
    std::uint32_t iags = static_cast<std::uint32_t>(placed.inodeMapPages.size() - 1);
    AlignedBuffer pages;
    pages.Allocate(placed.inodeMapPages.size() * J::kPageSize, dst.sectorSize_);
    BuildInodeMapPages({dst.blockCount_, dst.agSize_, perExtent, placed.inodeCount - placed.freeInodes},
                       placed.extentMap, iags, pages.Span());
    for (std::size_t j = 0; j < placed.inodeMapPages.size(); ++j)
      dst.PutSectors(std::uint64_t{placed.inodeMapPages[j]} * dst.sectorsPerBlock_, dst.sectorsPerPage_,
                     pages.Span().subspan(j * J::kPageSize, J::kPageSize));
    dst.AdvanceProgress();
  }
  blockBitmap_.Create(0);
  blockBitmap2_.Create(0);

  dst.WriteResizedBlockMap();
  dst.WriteResizedStart(start, time_, logId);
  dst.inodeCount_ = placed.inodeCount;
  dst.freeInodes_ = placed.freeInodes;
  dst.state_ = 0;
  if (dst.fence_) dst.SwitchThroughFence(*this);
  // The new aggregate is on the disk before anything names it.
  dst.WriteBarrier();
  dst.CheckSectorsCopied();
}

// ---- the block map ----
void JFSProcessor::WriteResizedBlockMap() {
  const std::uint32_t mapPages = BlockMapPages();
  AlignedBuffer map;
  map.Allocate(std::size_t{mapPages} * J::kPageSize, std::max<std::uint32_t>(sectorSize_, J::kPageSize));
  std::memset(map.Data(), 0, map.Size());
  InitDmapPages(map.Data(), mapPages);
  BuildBmapControlPage(map.Data());
  const auto control = Codec::ViewOver<J::BmapControlView>(map.Data());
  const auto maxLevel = static_cast<std::uint32_t>(control.MaxLevel());
  std::uint32_t counter = 3 - maxLevel;
  std::int8_t root = -1;
  BuildDmapTree(map.Data(), maxLevel, 0, blockCount_, counter, root);
  control.SetMaxFreeRun(root);
  WriteBytesAt(J::kBlockMapOffset, map.Data(), map.Size());
  freeBlocks_ = blockCount_ - blockBitmap_.CountUsed(0, blockCount_);
}

// ---- the start of the partition (a loader kept there) and the superblocks ----
void JFSProcessor::WriteResizedStart(const AlignedBuffer& start, std::uint32_t stamp, const std::uint8_t (&logId)[16]) {
  WriteBytesAt(0, start.Data(), 0x8000);
  AlignedBuffer page;
  page.Allocate(J::kPageSize, sectorSize_);
  BuildSuperblock(page.Data(), stamp, logId);
  WriteBytesAt(J::kSuperblockOffset, page.Data(), J::kPageSize);
  WriteBytesAt(J::kSecondarySuperblockOffset, page.Data(), J::kPageSize);
}

}  // namespace resizer

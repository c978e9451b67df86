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
#include <functional>
#include <map>
#include <optional>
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

// One resize of a checked source into a destination, in the steps it runs:
// the two layouts and the places of the new fileset metadata, the counting
// pass that makes every decision (a refusal is thrown from there, before any
// write), then the writes in the order the file's head describes.
class JFSProcessor::ResizeRun {
 public:
  ResizeRun(JFSProcessor& source, JFSProcessor& destination);
  ResizeRun(const ResizeRun&) = delete;
  ResizeRun& operator=(const ResizeRun&) = delete;
  // Every decision made; nothing written.
  void Plan();
  // The writes, over itself through the fence, and the switch at the end.
  void Write();

 private:
  using Remap = std::function<std::uint32_t(std::uint32_t)>;

  // ---- the plan ----
  void ForgetRebuilt();
  void LayOutSource();
  void LayOutDestination();
  void PlaceFileset();
  void CountInodes();
  void CountCopiedBlocks();
  void CountInodeMapTree();

  // ---- what the counting pass and the writes share ----
  std::uint32_t RemapDirPage(std::uint32_t b) const;
  std::uint32_t RemapDirInode(std::uint32_t i) const;
  void Claim(std::uint32_t first, std::uint32_t count);
  std::uint32_t TakePage();
  void WritePage(std::uint32_t block, std::span<const std::uint8_t, 4096> page);
  void RebuildTree(std::span<std::uint8_t, 512> inode);
  void CopyTable(std::span<std::uint8_t> node, int level, std::uint32_t nextIndex);
  void FixInode(std::span<std::uint8_t, 512> bytes, std::uint32_t number, std::uint32_t to, std::uint32_t extentBlock);
  void ForEachStayingDirPage(const std::function<void(std::uint32_t)>& visit);
  JfsXtreeBuilder BuildInodeMapTree(std::span<std::uint8_t> root);

  // ---- the writes ----
  void StartProgress();
  void CopyMovedBlocks();
  void RewriteStayingDirPages();
  void WriteInodes();
  void WriteFilesetInodes();
  void WriteInodeMap();

  JFSProcessor& src_;
  JFSProcessor& dst_;
  const std::uint32_t bs_, perPage_, perExtent_;
  bool overlap_ = false;
  Bitmap needed_;
  JfsLayout source_, destination_;
  // The destination's first inode extent and the rest the placement adds.
  std::map<std::uint32_t, std::uint32_t> dstExtents_;
  JfsFilesetPlacement placed_;
  std::optional<JfsRemapper> remap_;
  std::optional<JfsInodeRenumbering> dense_;
  // Every destination block is claimed once. The counting pass claims on a
  // copy of the map, so a block two owners name refuses before any write.
  Bitmap countedClaims_;
  Bitmap* claims_ = nullptr;
  std::uint32_t areaStart_ = kNone32;
  // Old extent-tree pages are reused before fresh ones are taken; the
  // counting pass and the copy start from the same empty pool and take the
  // same decisions, so the pages counted are the pages written.
  std::vector<std::uint32_t> pool_;
  std::uint32_t fresh_ = 0, treePages_ = 0, tablePages_ = 0, stayingDirPages_ = 0;
  std::uint32_t countedTreePages_ = 0, countedTablePages_ = 0;
  bool counting_ = true;
  AlignedBuffer pageOut_;
  // A node of the index-table tree of level L reads its children into
  // buffer L.
  AlignedBuffer tableBuffers_[5];
  const Remap remapPage_ = [this](std::uint32_t b) { return remap_->RemapBlock(b); };
  const Remap remapDirPage_ = [this](std::uint32_t b) { return RemapDirPage(b); };
  const Remap remapDirInode_ = [this](std::uint32_t i) { return RemapDirInode(i); };
};

void JFSProcessor::ResizeTo(JFSProcessor& dst, bool planOnly) {
  if (BlockSize() != dst.BlockSize()) throw ResizeImpossible(CORVANE_HERE);
  if (!controlStructuresRead_) DoReadControlStructures();
  ResizeRun run(*this, dst);
  run.Plan();
  if (planOnly) return;
  run.Write();
}

JFSProcessor::ResizeRun::ResizeRun(JFSProcessor& source, JFSProcessor& destination)
    : src_(source),
      dst_(destination),
      bs_(source.BlockSize()),
      perPage_(source.BlocksPerPage()),
      perExtent_(J::kInodeExtentBytes / source.BlockSize()) {}

void JFSProcessor::ResizeRun::Plan() {
  // With blocks below a page every extent-tree, directory-tree and index
  // page spans several blocks, which this resize does not move: only our
  // format makes such aggregates (neither jfsutils nor Linux), and it makes
  // them with an empty root. One that holds such a page, or whose files
  // would need one, is refused before anything is written.
  if (perPage_ > 1 && src_.blockBitmap2_.CountUsed(0, src_.blockBitmap2_.BitCount()) != 0)
    throw ResizeImpossible(CORVANE_HERE);

  // Over itself, nothing of the new aggregate is placed on what the old one
  // still needs until the new one is complete, and the writes that must
  // land there are held back by the fence.
  overlap_ = src_.OverlapsWith(dst_);
  if (overlap_) needed_ = src_.OldAggregateNeeds();
  ForgetRebuilt();
  LayOutSource();
  LayOutDestination();
  PlaceFileset();

  // ---- counting pass ----
  for (const auto& [inode, block] : placed_.extentMap) Claim(block, perExtent_);
  CountInodes();
  CountCopiedBlocks();
  // What the counting pass claimed: the blocks copied one by one must land
  // on blocks a file or attribute extent names, checked before the inodes
  // are copied.
  claims_ = &dst_.blockBitmap_;
  CountInodeMapTree();
  if (fresh_ > 0 && (areaStart_ == kNone32 || remap_->Available().FindNth(areaStart_, fresh_ - 1) == kNone32))
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntDefrag);
}

// Forget what is rebuilt: what is left in the first bitmap is file data,
// attribute extents and directory-tree pages.
void JFSProcessor::ResizeRun::ForgetRebuilt() {
  Bitmap& used = src_.blockBitmap_;
  used.SetRange(0, src_.metadataAreaEnd_, false);
  used.SetRange(src_.logStart_, src_.logStart_ + src_.logLength_, false);
  for (std::size_t i = 2; i < src_.inodeMapPages_.size(); ++i)
    used.SetRange(src_.inodeMapPages_[i], src_.inodeMapPages_[i] + perPage_, false);
  for (const auto& [block, inode] : src_.inodeExtents_) used.SetRange(block, block + perExtent_, false);
}

void JFSProcessor::ResizeRun::LayOutSource() {
  source_.blocks = src_.blockCount_;
  source_.metadataAreaEnd = src_.metadataAreaEnd_;
  source_.blocksPerExtent = perExtent_;
  source_.blocksPerPage = perPage_;
  source_.inodeMapPages = src_.inodeMapPages_;
  source_.inodeExtents = &src_.inodeExtents_;
  source_.blockBitmap = &src_.blockBitmap_;
  source_.blockBitmap2 = &src_.blockBitmap2_;
  source_.needed = overlap_ ? &needed_ : nullptr;
  source_.Prepare();
}

void JFSProcessor::ResizeRun::LayOutDestination() {
  // The destination's seed: the first inode extent and the inode map's
  // first two pages right after the fixed metadata.
  dstExtents_ = {{dst_.fixedAreaEnd_, 0}};
  // One global block numbering: apart, the destination's blocks follow the
  // source's; over itself, both count from the lower start, so that equal
  // numbers are the same place on the disk.
  if (overlap_) {
    const std::uint64_t a = src_.DeviceByteOffset(), b = dst_.DeviceByteOffset();
    const std::uint64_t apart = a > b ? a - b : b - a;
    if (apart % bs_ != 0 || apart / bs_ > 0x7FFFFFFFu) throw ResizeImpossible(CORVANE_HERE);
    (a > b ? source_.shift : destination_.shift) = static_cast<std::uint32_t>(apart / bs_);
    // The blocks both data areas cover.
    const std::uint64_t first = std::max<std::uint64_t>(std::uint64_t{source_.shift} + src_.metadataAreaEnd_,
                                                        std::uint64_t{destination_.shift} + dst_.metadataAreaEnd_);
    const std::uint64_t end =
        std::min<std::uint64_t>(std::uint64_t{source_.shift} + src_.fsSectors_ / src_.sectorsPerBlock_,
                                std::uint64_t{destination_.shift} + dst_.blockCount_);
    if (end > first) {
      source_.sharedStart = first - source_.shift;
      source_.sharedEnd = end - source_.shift;
      destination_.sharedStart = first - destination_.shift;
      destination_.sharedEnd = end - destination_.shift;
    }
  } else {
    destination_.shift = src_.blockCount_ + src_.fsckLength_ + src_.logLength_;
  }
  destination_.blocks = dst_.blockCount_;
  destination_.metadataAreaEnd = dst_.metadataAreaEnd_;
  destination_.blocksPerExtent = perExtent_;
  destination_.blocksPerPage = perPage_;
  destination_.inodeMapPages = {dst_.metadataAreaEnd_ - 2 * perPage_, dst_.metadataAreaEnd_ - perPage_};
  destination_.inodeExtents = &dstExtents_;
  destination_.Prepare();
  Bitmap& claimed = dst_.blockBitmap_;
  claimed.Create(dst_.blockCount_);
  claimed.SetRange(0, dst_.fixedAreaEnd_, true);
  claimed.SetRange(dst_.metadataAreaEnd_ - 2 * perPage_, dst_.metadataAreaEnd_, true);
}

// The new inode extents and inode-map pages, the remapping of blocks and
// inodes, and where fresh tree pages start.
void JFSProcessor::ResizeRun::PlaceFileset() {
  placed_ = PlaceFilesetMetadata(source_, destination_, dstExtents_, dst_.blockBitmap_, src_.usedInodes_, dst_.agSize_);
  remap_.emplace(source_, destination_);
  std::vector<std::uint32_t> firstInodes;
  for (const auto& [inode, block] : placed_.extentMap) firstInodes.push_back(inode);
  dense_.emplace(src_.usedInodes_, firstInodes);
  countedClaims_.Assign(dst_.blockBitmap_);
  claims_ = &countedClaims_;
  // Relocated blocks take the available blocks in order; fresh tree pages
  // come after all of them.
  const std::uint32_t colliding = remap_->Colliding().Total();
  if (colliding > remap_->Available().Total()) ThrowInternalError(CORVANE_HERE, Msg::JfsIntDefrag);
  areaStart_ = remap_->Available().FindNth(remap_->Available().First(), colliding);
  pageOut_.Allocate(J::kPageSize, dst_.sectorSize_);
}

// What a directory tree names that the full check does not follow (a page's
// siblings, a root's parent) may be damaged: a link to anything but a
// directory-tree page, or a parent that is no inode in use, is a damaged
// directory.
std::uint32_t JFSProcessor::ResizeRun::RemapDirPage(std::uint32_t b) const {
  if (b >= src_.blockBitmap2_.BitCount() || !src_.blockBitmap2_.IsSet(b) || !src_.blockBitmap_.IsSet(b))
    throw CorruptDirectory(CORVANE_HERE);
  return remap_->RemapBlock(b);
}

std::uint32_t JFSProcessor::ResizeRun::RemapDirInode(std::uint32_t i) const {
  if (src_.inodeExtentMap_.find(i & ~31u) == src_.inodeExtentMap_.end()) throw CorruptDirectory(CORVANE_HERE);
  const std::uint32_t compact = src_.InoSrc2Used(i);
  if (compact == kNone32 || compact >= src_.usedInodes_.BitCount() || !src_.usedInodes_.IsSet(compact))
    throw CorruptDirectory(CORVANE_HERE);
  return dense_->Remap(compact);
}

void JFSProcessor::ResizeRun::Claim(std::uint32_t first, std::uint32_t count) {
  if (std::uint64_t{first} + count > claims_->BitCount() || claims_->CountUsed(first, first + count) != 0)
    throw CorruptBlockBitmap(CORVANE_HERE);
  claims_->SetRange(first, first + count, true);
}

std::uint32_t JFSProcessor::ResizeRun::TakePage() {
  // A page of several blocks would need a run of them: refused above.
  if (perPage_ > 1) throw ResizeImpossible(CORVANE_HERE);
  ++treePages_;
  if (!pool_.empty()) {
    const std::uint32_t b = remapPage_(pool_.back());
    pool_.pop_back();
    return b;
  }
  if (counting_) return fresh_++;
  const std::uint32_t at = areaStart_ == kNone32 ? kNone32 : remap_->Available().FindNth(areaStart_, fresh_++);
  if (at == kNone32) ThrowInternalError(CORVANE_HERE, Msg::JfsIntReferencePages);
  return at - destination_.shift;
}

void JFSProcessor::ResizeRun::WritePage(std::uint32_t block, std::span<const std::uint8_t, 4096> page) {
  if (counting_) return;
  Claim(block, perPage_);
  std::memcpy(pageOut_.Data(), page.data(), J::kPageSize);
  dst_.PutSectors(std::uint64_t{block} * dst_.sectorsPerBlock_, dst_.sectorsPerPage_, pageOut_.Span());
  dst_.AdvanceProgress();
}

// Rebuilds the extent tree of a file or symbolic link in `inode` (or counts
// its pages).
void JFSProcessor::ResizeRun::RebuildTree(std::span<std::uint8_t, 512> inode) {
  const auto view = Codec::ViewOver<J::InodeView>(inode.data());
  std::span<std::uint8_t> root = view.TreeRoot();
  const auto rootSlots = static_cast<std::uint16_t>(
      std::clamp<std::uint32_t>(view.TreeHeader().MaxEntry(), J::kXtreeFirstEntry + 1u, J::kXtreeRootSlots));
  std::vector<JfsExtent> extents;
  std::uint32_t oldPages = 0;
  src_.WalkXtree(
      root, [&](const JfsExtent& e) { extents.push_back(e); },
      [&](std::uint32_t page) {
        pool_.push_back(page);
        ++oldPages;
      });
  JfsXtreeBuilder builder(
      rootSlots, perPage_, [this] { return TakePage(); },
      [this](std::uint32_t block, std::span<const std::uint8_t, 4096> page) { WritePage(block, page); });
  for (const JfsExtent& e : extents) {
    if (src_.blockBitmap_.CountUsed(e.address, e.address + e.length) != e.length ||
        src_.blockBitmap2_.CountUsed(e.address, e.address + e.length) != 0)
      throw CorruptBlockBitmap(CORVANE_HERE);
    for (std::uint32_t k = 0; k < e.length; ++k) {
      const std::uint32_t t = remap_->RemapBlock(e.address + k);
      Claim(t, 1);
      builder.Add({e.flag, e.offset + k, 1, t});
    }
  }
  std::vector<std::uint8_t> rebuilt(root.begin(), root.end());
  builder.Finish(std::span<std::uint8_t>(rebuilt.data(), std::size_t{rootSlots} * J::kXtreeEntrySize));
  if (counting_) return;
  std::memcpy(root.data(), rebuilt.data(), std::size_t{rootSlots} * J::kXtreeEntrySize);
  view.SetBlocks(view.Blocks() - oldPages + builder.Pages());
}

// The index-table tree of a large directory keeps its shape: its pages move
// with their blocks and name the moved index pages, the moved pages below
// them and their moved siblings. A node of level L reads its children into
// buffer L, so no read below overwrites a page still being rewritten. The
// counting pass makes the same reads and remappings on throw-away copies, so
// a bad slot or link refuses before any write.
void JFSProcessor::ResizeRun::CopyTable(std::span<std::uint8_t> node, int level, std::uint32_t nextIndex) {
  const auto head = Codec::ViewOver<J::XtreeHeaderView>(node.data());
  const bool leaf = (head.Flag() & J::TreeFlag::kLeaf) != 0;
  if (head.NextIndex() < J::kXtreeFirstEntry || head.NextIndex() > node.size() / J::kXtreeEntrySize || level > 4 ||
      level < 0 || leaf != (level == 0))
    throw CorruptDirectory(CORVANE_HERE);
  const Bitmap& data = src_.blockBitmap_;
  const Bitmap& pages = src_.blockBitmap2_;
  for (std::uint32_t i = J::kXtreeFirstEntry; i < head.NextIndex(); ++i) {
    const auto xad = Codec::ViewOver<J::XadView>(node.data() + std::size_t{i} * J::kXtreeEntrySize);
    const auto address = static_cast<std::uint32_t>(xad.Extent().Address());
    if (xad.Extent().AddressHigh() != 0 || xad.Extent().Length() != 1 || !pages.IsSet(address) || data.IsSet(address))
      throw CorruptBlockBitmap(CORVANE_HERE);
    ++tablePages_;
    AlignedBuffer& page = tableBuffers_[level];
    src_.ReadMetadataBlocks(address, 1, page);
    std::span<std::uint8_t> bytes(page.Data(), J::kPageSize);
    const std::uint32_t to = remapPage_(address);
    if (leaf) {
      src_.RemapDirTable(bytes, nextIndex, remapPage_);
    } else {
      CopyTable(bytes, level - 1, nextIndex);
      const auto child = Codec::ViewOver<J::XtreeHeaderView>(bytes.data());
      J::PxdView(child.Self()).Set(1, to);
      auto sibling = [&](std::uint64_t link) -> std::uint64_t {
        if (link == 0) return 0;
        if (link > 0xFFFFFFFFu || !pages.IsSet(static_cast<std::uint32_t>(link))) throw CorruptDirectory(CORVANE_HERE);
        return remapPage_(static_cast<std::uint32_t>(link));
      };
      child.SetNext(sibling(child.Next()));
      child.SetPrev(sibling(child.Prev()));
    }
    Claim(to, 1);
    if (counting_) continue;
    dst_.PutSectors(std::uint64_t{to} * dst_.sectorsPerBlock_, dst_.sectorsPerPage_, page.Span().first(J::kPageSize));
    xad.Extent().Set(1, to);
  }
}

// Fixes one inode copy: its trees, tables, attribute extent, number and
// inode extent.
void JFSProcessor::ResizeRun::FixInode(std::span<std::uint8_t, 512> bytes, std::uint32_t number, std::uint32_t to,
                                       std::uint32_t extentBlock) {
  const auto inode = Codec::ViewOver<J::InodeView>(bytes.data());
  const std::uint32_t kind = inode.Mode() & 0xF000;
  if (number != 0 && number != 1 && number != 3 && inode.Size() > 0) {
    if (inode.Number() != number) ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapSourceInode);
    if (kind == J::Mode::kDirectory) {
      std::span<std::uint8_t> table = inode.DirTable();
      if (inode.NextIndex() > kDirTableInlineLimit)
        CopyTable(table, src_.GetXtreeLevel(table), inode.NextIndex());
      else
        src_.RemapDirTable(table.first(J::kDirTableInlineSlots * J::kDirTableSlotSize), inode.NextIndex(), remapPage_);
      RemapDtreeNode(inode.TreeRoot(), true, bs_, remapDirInode_, remapDirPage_);
    } else if (kind == J::Mode::kRegular ||
               (kind == J::Mode::kSymlink && inode.Size() >= J::kInodeInlineSymlinkLimit)) {
      RebuildTree(bytes);
    }
  }
  // An attribute extent moves with its blocks, also on an empty file, and
  // must stay in one piece: blocks placed by rank can be split by the new
  // inode extents and map pages. That is found in the counting pass, so the
  // resize is refused before anything is written.
  const auto ea = inode.Ea();
  if ((ea.Flag() & J::DxdFlag::kExtent) && ea.Extent().Length() != 0) {
    const auto address = static_cast<std::uint32_t>(ea.Extent().Address());
    const std::uint32_t length = ea.Extent().Length();
    const std::uint32_t at = remap_->RemapBlock(address);
    for (std::uint32_t k = 1; k < length; ++k)
      if (remap_->RemapBlock(address + k) != at + k) throw ResizeImpossible(CORVANE_HERE);
    Claim(at, length);
    ea.Extent().Set(length, at);
  }
  if (counting_) return;
  inode.SetNumber(to);
  inode.Extent().Set(perExtent_, extentBlock);
}

// Directory-tree pages whose place the destination keeps for data (only over
// itself): each is rewritten where it is.
void JFSProcessor::ResizeRun::ForEachStayingDirPage(const std::function<void(std::uint32_t)>& visit) {
  const Bitmap& pages = src_.blockBitmap2_;
  const std::uint32_t end = pages.BitCount();
  for (std::uint32_t c = pages.FindNthUsed(0, 0, end); c != kNone32;
       c = c + 1 < end ? pages.FindNthUsed(c + 1, 0, end) : kNone32)
    if (src_.blockBitmap_.IsSet(c) && !remap_->Copied().Holds(c + source_.shift)) visit(c);
}

// The inode map's tree in an aggregate inode table.
JfsXtreeBuilder JFSProcessor::ResizeRun::BuildInodeMapTree(std::span<std::uint8_t> root) {
  JfsXtreeBuilder builder(
      J::kXtreeRootSlots, perPage_, [this] { return TakePage(); },
      [this](std::uint32_t block, std::span<const std::uint8_t, 4096> page) { WritePage(block, page); }, false);
  const std::vector<std::uint32_t>& pages = placed_.inodeMapPages;
  builder.Add({0, 0, 2 * perPage_, pages[0]});
  for (std::size_t j = 2; j < pages.size(); ++j) builder.Add({0, j * perPage_, perPage_, pages[j]});
  builder.Finish(root);
  return builder;
}

// Every used inode fixed on a throw-away copy.
void JFSProcessor::ResizeRun::CountInodes() {
  std::vector<std::uint8_t> copy(512);
  src_.VisitUsedInodes([&](std::uint32_t number, std::span<const std::uint8_t, 512> bytes) {
    std::memcpy(copy.data(), bytes.data(), 512);
    FixInode(std::span<std::uint8_t, 512>(copy.data(), 512), number, 0, 0);
  });
}

// The blocks copied one by one: each directory-tree page has its links,
// children and entries remapped on a throw-away copy; every other block must
// have been claimed by a file, a link or an attribute extent.
void JFSProcessor::ResizeRun::CountCopiedBlocks() {
  AlignedBuffer page;
  ForEachStayingDirPage([&](std::uint32_t c) {
    src_.ReadMetadataBlocks(c, 1, page);
    RemapDtreeNode(std::span<std::uint8_t>(page.Data(), bs_), false, bs_, remapDirInode_, remapDirPage_);
    Claim(remap_->RemapBlock(c), 1);
    ++stayingDirPages_;
  });
  const BlockPredicateIndex& copied = remap_->Copied();
  for (std::uint32_t g = copied.FindNth(copied.First(), 0); g != kNone32; g = copied.FindNth(g + 1, 0)) {
    const std::uint32_t c = g - copied.First();
    const std::uint32_t t = remap_->RemapBlock(c);
    if (src_.blockBitmap2_.IsSet(c)) {
      src_.ReadMetadataBlocks(c, 1, page);
      RemapDtreeNode(std::span<std::uint8_t>(page.Data(), bs_), false, bs_, remapDirInode_, remapDirPage_);
      Claim(t, 1);
    } else if (!claims_->IsSet(t)) {
      throw CorruptBlockBitmap(CORVANE_HERE);
    }
  }
}

// The inode map's tree in both aggregate inode tables.
void JFSProcessor::ResizeRun::CountInodeMapTree() {
  std::vector<std::uint8_t> root(J::kXtreeRootSlots * J::kXtreeEntrySize);
  BuildInodeMapTree(root);
  BuildInodeMapTree(root);
}

void JFSProcessor::ResizeRun::Write() {
  // From here on the destination writes; over itself through the fence,
  // until the switch at the end or a failure.
  const FenceGuard fenceGuard(dst_, overlap_ ? &needed_ : nullptr, std::int64_t{destination_.shift} - source_.shift);
  countedTreePages_ = treePages_;
  counting_ = false;
  fresh_ = 0;
  treePages_ = 0;
  pool_.clear();
  countedTablePages_ = tablePages_;

  // The source's first 32 KiB (a boot loader may live there), read before
  // anything is written.
  AlignedBuffer start;
  start.Allocate(0x8000, std::max(src_.sectorSize_, dst_.sectorSize_));
  src_.Read(0, 0x8000 / src_.sectorSize_, start.Span());

  StartProgress();
  CopyMovedBlocks();
  countedClaims_.Create(0);
  RewriteStayingDirPages();
  WriteInodes();

  // ---- the log, the aggregate inodes with the inode map's tree, the inode map ----
  std::uint8_t logId[16];
  dst_.FormatLog(logId);
  dst_.FormatAggregateInodes(src_.time_);
  WriteFilesetInodes();
  WriteInodeMap();
  src_.blockBitmap_.Create(0);
  src_.blockBitmap2_.Create(0);

  dst_.WriteResizedBlockMap();
  dst_.WriteResizedStart(start, src_.time_, logId);
  dst_.inodeCount_ = placed_.inodeCount;
  dst_.freeInodes_ = placed_.freeInodes;
  dst_.state_ = 0;
  if (dst_.fence_) dst_.SwitchThroughFence(src_);
  // The new aggregate is on the disk before anything names it.
  dst_.WriteBarrier();
  dst_.CheckSectorsCopied();
}

// The sectors the resize writes, checked at its end.
void JFSProcessor::ResizeRun::StartProgress() {
  const std::uint32_t logPages =
      static_cast<std::uint32_t>(std::uint64_t{dst_.logLength_} * dst_.sectorsPerBlock_ / dst_.sectorsPerPage_) / 4 * 4;
  const std::uint64_t extentBlocks = std::uint64_t{placed_.extentMap.size()} * perExtent_;
  // Blocks: the inode extents, the fixed area and the blocks that move;
  // pages: the directory pages rewritten in place, the index-table and tree
  // pages, the inode map, the log (its first page is in the fixed area's
  // count) and the fileset inode's page in both aggregate inode tables.
  const std::uint64_t blocksWritten = extentBlocks + dst_.fixedAreaEnd_ + remap_->Copied().Total();
  const std::uint64_t pagesWritten = std::uint64_t{stayingDirPages_} + countedTablePages_ +
                                     placed_.inodeMapPages.size() + countedTreePages_ + logPages - 1 + 2;
  dst_.expectedSectors_ = blocksWritten * dst_.sectorsPerBlock_ + pagesWritten * dst_.sectorsPerPage_;
  dst_.progress_.Start(dst_.expectedSectors_, dst_.sectorSize_);
}

// ---- the blocks that move one by one: data, attributes, directory pages ----
void JFSProcessor::ResizeRun::CopyMovedBlocks() {
  const std::uint32_t batch = 2048;
  AlignedBuffer data;
  data.Allocate(std::size_t{batch} * bs_, std::max(src_.sectorSize_, dst_.sectorSize_));
  std::vector<std::uint32_t> from, to;
  auto copyBatch = [&] {
    if (from.empty()) return;
    src_.ReadBlockList(from.data(), static_cast<std::uint32_t>(from.size()), data);
    to.clear();
    for (std::size_t i = 0; i < from.size(); ++i) {
      const std::uint32_t c = from[i];
      const std::uint32_t t = remap_->RemapBlock(c);
      if (src_.blockBitmap2_.IsSet(c)) {
        // A directory-tree page: new inode numbers and page addresses.
        RemapDtreeNode(std::span<std::uint8_t>(data.Data() + i * bs_, bs_), false, bs_, remapDirInode_, remapDirPage_);
        Claim(t, 1);
      } else if (!countedClaims_.IsSet(t)) {
        // File data or attributes nobody claimed: the trees and the bitmaps
        // disagree.
        throw CorruptBlockBitmap(CORVANE_HERE);
      }
      to.push_back(t);
    }
    dst_.PutBlockList(to, std::span<const std::uint8_t>(data.Data(), to.size() * bs_));
    from.clear();
  };
  const BlockPredicateIndex& copied = remap_->Copied();
  for (std::uint32_t g = copied.FindNth(copied.First(), 0); g != kNone32; g = copied.FindNth(g + 1, 0)) {
    from.push_back(g - copied.First());
    if (from.size() == batch) copyBatch();
  }
  copyBatch();
}

// ---- the directory pages that stay, rewritten in place ----
void JFSProcessor::ResizeRun::RewriteStayingDirPages() {
  AlignedBuffer page;
  ForEachStayingDirPage([&](std::uint32_t c) {
    src_.ReadMetadataBlocks(c, 1, page);
    RemapDtreeNode(std::span<std::uint8_t>(page.Data(), bs_), false, bs_, remapDirInode_, remapDirPage_);
    const std::uint32_t t = remap_->RemapBlock(c);
    Claim(t, 1);
    dst_.PutSectors(std::uint64_t{t} * dst_.sectorsPerBlock_, dst_.sectorsPerBlock_, page.Span().first(bs_));
    dst_.AdvanceProgress();
  });
}

// ---- the inodes, in their new extents ----
void JFSProcessor::ResizeRun::WriteInodes() {
  AlignedBuffer extent;
  extent.Allocate(J::kInodeExtentBytes, dst_.sectorSize_);
  std::memset(extent.Data(), 0, J::kInodeExtentBytes);
  auto nextExtent = placed_.extentMap.begin();
  std::uint32_t current = kNone32;  // first inode of the extent in the buffer
  // The first extent lies in the new fixed area, which may cover source
  // inodes not read yet: it is written after the last one.
  AlignedBuffer first;
  first.Allocate(J::kInodeExtentBytes, dst_.sectorSize_);
  std::memset(first.Data(), 0, J::kInodeExtentBytes);
  auto write = [&](std::uint32_t block, const AlignedBuffer& from) {
    dst_.PutSectors(std::uint64_t{block} * dst_.sectorsPerBlock_, std::uint64_t{perExtent_} * dst_.sectorsPerBlock_,
                    from.Span().first(J::kInodeExtentBytes));
    dst_.AdvanceProgress();
  };
  auto flush = [&] {
    if (current == kNone32) return;
    const std::uint32_t block = placed_.extentMap.at(current);
    Claim(block, perExtent_);
    if (current == 0)
      std::memcpy(first.Data(), extent.Data(), J::kInodeExtentBytes);
    else
      write(block, extent);
    std::memset(extent.Data(), 0, J::kInodeExtentBytes);
  };
  src_.VisitUsedInodes([&](std::uint32_t number, std::span<const std::uint8_t, 512> bytes) {
    const std::uint32_t to = dense_->Remap(src_.InoSrc2Used(number));
    const std::uint32_t extentFirst = to & ~31u;
    if (extentFirst != current) {
      flush();
      if (nextExtent == placed_.extentMap.end() || nextExtent->first != extentFirst)
        ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapInode);
      current = extentFirst;
      ++nextExtent;
    }
    std::span<std::uint8_t, 512> slot(extent.Data() + std::size_t{to % 32} * J::kInodeSize, 512);
    std::memcpy(slot.data(), bytes.data(), 512);
    FixInode(slot, number, to, placed_.extentMap.at(current));
  });
  flush();
  if (nextExtent != placed_.extentMap.end()) ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapInode);
  write(placed_.extentMap.begin()->second, first);
}

// The fileset inode-map inode in both aggregate inode tables: its tree over
// the new inode-map pages, its blocks and size.
void JFSProcessor::ResizeRun::WriteFilesetInodes() {
  AlignedBuffer page;
  page.Allocate(J::kPageSize, dst_.sectorSize_);
  const std::uint64_t a = std::uint64_t{dst_.fixedAreaEnd_} * bs_;
  for (const std::uint64_t table : {J::kAggregateInodeTableOffset, a - 0x4000}) {
    const std::uint64_t at = table + J::kFilesetInodeMapInode / 8 * J::kPageSize;
    dst_.GetSectors(at / dst_.sectorSize_, dst_.sectorsPerPage_, page.Span());
    std::uint8_t* bytes = page.Data() + (J::kFilesetInodeMapInode % 8) * J::kInodeSize;
    const auto inode = Codec::ViewOver<J::InodeView>(bytes);
    const JfsXtreeBuilder built = BuildInodeMapTree(inode.TreeRoot().first(J::kXtreeRootSlots * J::kXtreeEntrySize));
    inode.SetBlocks(built.Blocks());
    inode.SetSize(std::uint64_t{placed_.inodeMapPages.size()} * J::kPageSize);
    if (placed_.inodeMapPages.size() > 2) inode.SetMode(inode.Mode() | 0x20000);
    dst_.PutSectors(at / dst_.sectorSize_, dst_.sectorsPerPage_, page.Span());
  }
}

void JFSProcessor::ResizeRun::WriteInodeMap() {
  std::uint32_t iags = static_cast<std::uint32_t>(placed_.inodeMapPages.size() - 1);
  AlignedBuffer pages;
  pages.Allocate(placed_.inodeMapPages.size() * J::kPageSize, dst_.sectorSize_);
  BuildInodeMapPages({dst_.blockCount_, dst_.agSize_, perExtent_, placed_.inodeCount - placed_.freeInodes},
                     placed_.extentMap, iags, pages.Span());
  for (std::size_t j = 0; j < placed_.inodeMapPages.size(); ++j)
    dst_.PutSectors(std::uint64_t{placed_.inodeMapPages[j]} * dst_.sectorsPerBlock_, dst_.sectorsPerPage_,
                    pages.Span().subspan(j * J::kPageSize, J::kPageSize));
  dst_.AdvanceProgress();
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

// The B-tree files: opening, node I/O, growth, flushing, and the extents
// overflow and attributes operations.
#include "core/file/filesys/hfsplus/hfsplus_btree_files.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/hfsplus/hfsplus.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;

namespace {

// Reads the first bytes of a tree's node 0 through the journaled read, to
// learn the node size before the tree is built.
class HeaderNodeReader : public JournaledFileSystemObject {
 public:
  // The volume header must outlive the reader. The fork is looked up again through it on each
  // AreaByOffset call, so no fork data is held here.
  HeaderNodeReader(VolumeContext& volume, HFSPlusVolumeHeader& header, std::uint32_t fileId)
      : JournaledFileSystemObject(volume), header_(header), fileId_(fileId) {}

  std::uint64_t Size() override { return kBytes; }
  // Maps an offset in the first 512 bytes of the tree to sectors by way of the fork's first extent
  // alone. That is enough because node 0 starts the fork and the reader ends at 512 bytes. An
  // offset inside a sector is refused, since an area is counted in whole sectors.
  SectorArea AreaByOffset(std::uint64_t offset) override {
    const std::uint32_t sectorSize = volume_.driver->SectorSize();
    const H::VolumeHeaderView vh = header_.View();
    const H::ForkDataView fork = vh.ForkAt(H::VolumeHeaderView::ForkOffsetOf(fileId_));
    const auto first = fork.Extent(0);
    if (first.StartBlock() == 0 || first.BlockCount() == 0 || offset >= kBytes || offset % sectorSize)
      filesys::Corrupted(CORVANE_HERE);
    // The length rounds up to whole sectors: 512-byte sectors give an area of 1, and 4096-byte
    // sectors also give 1, not 0.
    SectorArea area = SectorArea::FromStart(BlocksToSectors(first.StartBlock(), vh.BlockSize(), sectorSize),
                                            (kBytes + sectorSize - 1) / sectorSize);
    area.CutFront(offset / sectorSize);
    return area;
  }

  // The node size the header node states, after its descriptor and the size
  // were checked.
  std::uint16_t NodeSize() {
    std::array<std::uint8_t, kBytes> bytes{};
    std::uint32_t done = 0;
    Read(bytes.data(), 0, kBytes, done);
    if (done != kBytes) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
    const H::ConstNodeDescriptorView d = Codec::ViewOver<H::ConstNodeDescriptorView>(bytes.data());
    // Node 0 of a B-tree is its header node: no node before it, height 0, and three records. The
    // size field is believed only once these hold, because any other content would give a
    // meaningless number.
    if (d.BLink() != 0 || d.Kind() != H::NodeKind::kHeader || d.Height() != 0 || d.NumRecords() != 3)
      filesys::Corrupted(CORVANE_HERE);
    const std::uint32_t size =
        Codec::ViewOver<H::ConstHeaderRecordView>(bytes.data() + H::kHeaderRecordOffset).NodeSize();
    // The last test passes powers of two alone: 4096 & 4095 is 0, while 6000 & 5999 is 5984. The
    // upper bound also keeps the narrowing to 16 bits below from losing anything.
    if (size < H::kMinNodeSize || size > H::kMaxNodeSize || (size & (size - 1))) filesys::Corrupted(CORVANE_HERE);
    return static_cast<std::uint16_t>(size);
  }

 private:
  static constexpr std::uint32_t kBytes = 512;
  HFSPlusVolumeHeader& header_;
  std::uint32_t fileId_;
};

// Works for any nonzero unit, not just powers of two: 5000 with unit 4096 gives 9095 / 4096 = 2
// units, so 8192. A multiple stays as it is, and 0 stays 0.
std::uint64_t RoundUp(std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

// ---------------------------------------------------------------------------
// The B-tree file

SpecialFileWithBTree::SpecialFileWithBTree(VolumeContext& volume, std::uint32_t fileId, HFSPlusVolumeHeader& header,
                                           AllocationFile& allocation, std::uint16_t nodeSize, KeyFormat format,
                                           const BTreeLimits& limits, std::uint32_t cleanBit)
    : SpecialFile(volume, fileId, header),
      BTree(nodeSize, kNodeCacheSlots, format, limits),
      allocation_(allocation),
      cleanBit_(cleanBit) {}

// The steps depend on each other: the extents must be complete before anything is read, the header
// node gives the node count, and the cache must be sized by that count before the map is loaded.
// IsOpen turns true at cache_.Init, not at the end.
void SpecialFileWithBTree::Open() {
  if (DataFork().TotalBlocks() == 0) return;
  CheckCanRead();
  std::uint32_t done = 0;
  Read(HeaderBuffer(), 0, NodeSizeBytes(), done);
  if (done != NodeSizeBytes()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  AcceptHeaderNode();
  const std::uint32_t total = HeaderRecord().TotalNodes();
  // The product is taken in 64 bits: 600000 nodes of 8192 bytes are 4915200000, which would wrap
  // in 32. Past this check, every node number below the total has its bytes inside the fork.
  if (std::uint64_t{total} * NodeSizeBytes() > DataFork().LogicalSize()) filesys::Corrupted(CORVANE_HERE);
  cache_.Init(total);
  LoadBTreeMap();
  // The tree now matches what is on disk. MarkModified takes the bit away and a completed Flush
  // puts it back.
  volume_.cleanMask |= cleanBit_;
}

void SpecialFileWithBTree::CheckCanRead() {
  if (!AreExtentsComplete()) filesys::Corrupted(CORVANE_HERE);
}

void SpecialFileWithBTree::CheckCanChange() {
  CheckCanRead();
  if (volume_.readOnly) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
}

// A changed tree also marks the allocation file modified, so code that marks a tree need not do so
// itself. The clean bit goes first, before either file is marked.
void SpecialFileWithBTree::MarkModified() {
  volume_.cleanMask &= ~cleanBit_;
  allocation_.MarkModified();
  SpecialFile::MarkModified();
}

// Counted in allocation blocks: 8192-byte nodes on 4096-byte blocks give 2. Where a node is
// smaller than a block the division gives 0, which is raised to 1.
std::uint32_t SpecialFileWithBTree::AllocationGranularity() const {
  return std::max<std::uint32_t>(1, NodeSizeBytes() / header_.View().BlockSize());
}

// Both sizes are powers of two, so a multiple of the larger is whole in nodes and in blocks. With
// a clump of 10000, nodes of 8192 and blocks of 4096 the unit is 8192 and the result 16384. A
// clump of 0 rounds to 0, and the outer max then gives one unit.
std::uint64_t SpecialFileWithBTree::GrowthBytes() const {
  const std::uint64_t unit = std::max<std::uint64_t>(NodeSizeBytes(), header_.View().BlockSize());
  return std::max<std::uint64_t>(unit, RoundUp(DataFork().ClumpSize(), unit));
}

// A short read raises before AcceptLoadedNode, so a partly filled buffer is not taken as a node.
void SpecialFileWithBTree::LoadNode(std::uint32_t node, NodeBlock& block) {
  std::uint32_t done = 0;
  Read(block.RawData().data(), std::uint64_t{node} * NodeSizeBytes(), NodeSizeBytes(), done);
  if (done != NodeSizeBytes()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  AcceptLoadedNode(node, block);
}

void SpecialFileWithBTree::FlushNode(std::uint32_t node, NodeBlock& block) {
  std::uint32_t done = 0;
  Write(block.RawData().data(), std::uint64_t{node} * NodeSizeBytes(), NodeSizeBytes(), done);
  if (done != NodeSizeBytes()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  // Cleared after the whole node was written: a write that raises leaves the node modified, and a
  // later flush tries it again.
  block.SetModified(false);
}

// Works in three stages: get the blocks, by extending the file or by moving it; raise the node
// counts in the header record and the cache; then bring the volume header's fork and the overflow
// records in line with extents_. The logical size stays at its old value through the first stage,
// and the copying relies on that.
void SpecialFileWithBTree::AllocateNewUnusedNodesBunch() {
  CheckCanChange();
  const std::uint64_t bytes = GrowthBytes();
  const std::uint32_t blockSize = header_.View().BlockSize();
  const std::uint64_t newNodes = bytes / NodeSizeBytes();
  // Taken before Allocate or a relocation changes extents_, for the comparison that picks the next
  // clump size below.
  const std::size_t extentsBefore = extents_.Count();
  // Node numbers have 32 bits. The sum is checked before any block is taken, so that the narrowing
  // casts further down cannot cut it.
  if (std::uint64_t{HeaderRecord().TotalNodes()} + newNodes > 0xFFFFFFFF) filesys::Corrupted(CORVANE_HERE);
  if (!allocation_.Allocate(*this)) {
    // The file moves whole to a place that holds it grown.
    const ExtentsDescriptorArray old = extents_;
    // The new place is handed back as a separate array while extents_ still describes the old one,
    // which lets the content be read before the switch. An empty array means that no place was
    // found.
    const ExtentsDescriptorArray fresh = allocation_.DefragmentAndAllocate(*this);
    if (fresh.Count() == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    try {
      // Node by node, as every other read and write of the file goes, so
      // that no cached buffer spans nodes that later writes change alone.
      const std::uint64_t nodes = DataFork().LogicalSize() / NodeSizeBytes();
      // The whole tree is held in memory between the two loops, because reads and writes both go
      // through extents_ and it can describe one place at a time.
      std::vector<std::uint8_t> content(nodes * NodeSizeBytes());
      std::uint32_t done = 0;
      for (std::uint64_t n = 0; n < nodes; ++n) {
        Read(content.data() + n * NodeSizeBytes(), n * NodeSizeBytes(), NodeSizeBytes(), done);
        if (done != NodeSizeBytes()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
      }
      // From here on node offsets lead to the new place. The fork's block count changes together
      // with the extents, and the handler below puts both back together, so the two never disagree
      // after a failure.
      extents_ = fresh;
      DataFork().SetTotalBlocks(static_cast<std::uint32_t>(extents_.TotalBlocks()));
      for (std::uint64_t n = 0; n < nodes; ++n) {
        Write(content.data() + n * NodeSizeBytes(), n * NodeSizeBytes(), NodeSizeBytes(), done);
        if (done != NodeSizeBytes()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
      }
    } catch (...) {
      extents_ = old;
      DataFork().SetTotalBlocks(static_cast<std::uint32_t>(old.TotalBlocks()));
      allocation_.AbandonRelocation();
      throw;
    }
    // The old extents are given up only after every node has been written to the new place. Until
    // then the handler can still return to them.
    allocation_.CompleteRelocation(old);
  }
  // This file has no overflow records of its own: all its extents must fit the eight in the volume
  // header. ExtentsForFile relies on this when it returns at once for this file id.
  if (fileId_ == H::FileId::kExtentsFile && extents_.Count() > H::kExtentRecordCount) filesys::Corrupted(CORVANE_HERE);
  const H::HeaderRecordView h = HeaderRecord();
  // Total and free nodes rise by the same number, as the new nodes are unused. The cache is then
  // extended to the new total, so that the new node numbers have blocks before anyone asks for
  // them.
  h.SetTotalNodes(static_cast<std::uint32_t>(h.TotalNodes() + newNodes));
  h.SetFreeNodes(static_cast<std::uint32_t>(h.FreeNodes() + newNodes));
  HeaderNode().SetModified(true);
  cache_.Increase(h.TotalNodes());
  const H::ForkDataView fork = DataFork();
  // A growth that did not add exactly one extent takes the volume's data
  // clump for the next one, when that clump holds a node.
  const std::uint32_t dataClump = header_.View().DataClumpSize();
  // With 3 extents before, ending with 3 (the last one lengthened) or with 1 (the file moved)
  // takes the data clump, while ending with 4 keeps the old clump. The next GrowthBytes reads the
  // value; this growth uses the bytes worked out at the start.
  if (extents_.Count() != extentsBefore + 1 && dataClump >= NodeSizeBytes()) fork.SetClumpSize(dataClump);
  fork.SetLogicalSize(fork.LogicalSize() + bytes);
  fork.SetTotalBlocks(static_cast<std::uint32_t>(extents_.TotalBlocks()));
  // The first test catches a block total that the 32-bit field cut short, the second a fork whose
  // blocks do not cover its new logical size.
  if (fork.TotalBlocks() != extents_.TotalBlocks() || std::uint64_t{fork.TotalBlocks()} * blockSize < fork.LogicalSize())
    filesys::Corrupted(CORVANE_HERE);
  const auto first = extents_.ExtentRecordByIndex(0);
  std::ranges::copy(first, fork.ExtentRecord().begin());
  header_.MarkModified();
  // Saved after the fork is up to date. Adding records here may make the extents overflow file
  // grow in turn, which cannot come back to this line for that file because of the limit of eight
  // above.
  if (extents_.Count() > H::kExtentRecordCount) SaveOverflowExtents();
  MarkModified();
}

// Call it before the first change, as running out of space raises from here. The tree depth is
// read once, and the sum itself allows for later growth in height.
void SpecialFileWithBTree::ReserveNodesForInserts(std::uint32_t inserts) {
  CheckCanChange();
  if (inserts == 0) return;
  const std::uint64_t depth = HeaderRecord().TreeDepth();
  std::uint64_t needed = 2;
  // Each insertion may raise the tree by one level for the next.
  for (std::uint32_t i = 0; i < inserts; ++i) needed += depth + 1 + i;
  while (HeaderRecord().FreeNodes() < needed) AllocateNewUnusedNodesBunch();
}

// Flush returns at once while the modified flag is clear, so a change that has not yet reached its
// MarkModified would be passed over. The tree is therefore marked here when the header node, the
// map or a cached node has changed.
void SpecialFileWithBTree::FlushTree() {
  bool changed = HeaderNode().IsModified() || Map().modified;
  for (std::size_t slot = 0; slot < cache_.SlotCount() && !changed; ++slot) {
    const std::uint32_t n = cache_.SlotNode(slot);
    changed = n != NodesCache::kEmptySlot && cache_.BlockOf(n)->IsModified();
  }
  if (changed) MarkModified();
  Flush();
}

// The order matters: the map goes first, since it may modify map nodes in the cache, then the
// header node, then the cached nodes, and last the buffered areas. If a step raises, the modified
// flag stays set and the clean bit stays off.
void SpecialFileWithBTree::Flush() {
  CheckCanRead();
  if (!modified_) return;
  if (!volume_.readOnly && cache_.Initialized()) {
    header_.UpdateModifyDate();
    BTreeMap& map = Map();
    if (map.modified) {
      StoreMapIntoNodes();
      // The rest of the map, slice by slice, into the map nodes' records.
      const std::span<const std::uint8_t> bits = map.BTreeMapRawData();
      // The first slice of the map is already placed by StoreMapIntoNodes, so the loop starts
      // behind it. With lengths 256, 4000 and 4000 the slices for nodes 1 and 2 of the list start
      // at 256 and 4256.
      std::size_t at = map.RecordLengths().front();
      for (std::size_t i = 1; i < map.MapNodes().size(); ++i) {
        const std::uint32_t n = map.MapNodes()[i];
        const std::size_t length = map.RecordLengths()[i];
        NodeBlock* block = cache_.BlockOf(n);
        if (!block) filesys::Corrupted(CORVANE_HERE);
        // A cached map node must be patched in the cache: written past it, the stale cached copy
        // could later overwrite the new bits. Marking it modified leaves the writing to the slot
        // loop below.
        if (block->HasBuffer() && block->IsLoaded()) {
          if (block->Kind() != H::NodeKind::kMap) filesys::Corrupted(CORVANE_HERE);
          const std::span<std::uint8_t> record = block->NodeRecord(0);
          if (record.size() != length) filesys::Corrupted(CORVANE_HERE);
          std::memcpy(record.data(), bits.data() + at, length);
          block->SetModified(true);
        } else {
          // Not cached: patched through a buffer of its own, so the flush
          // never goes through the cache it is emptying.
          std::vector<std::uint8_t> buffer(NodeSizeBytes());
          NodeBlock scratch(NodeSizeBytes());
          scratch.SetBuffer(buffer.data());
          LoadNode(n, scratch);
          if (scratch.Kind() != H::NodeKind::kMap || scratch.NodeRecord(0).size() != length)
            filesys::Corrupted(CORVANE_HERE);
          std::memcpy(scratch.NodeRecord(0).data(), bits.data() + at, length);
          FlushNode(n, scratch);
        }
        at += length;
      }
      // Reached when every slice has been stored. An error before this leaves the map marked, and
      // the next flush stores it whole again.
      map.modified = false;
    }
    if (HeaderNode().IsModified()) FlushNode(0, HeaderNode());
    for (std::size_t slot = 0; slot < cache_.SlotCount(); ++slot) {
      const std::uint32_t n = cache_.SlotNode(slot);
      if (n == NodesCache::kEmptySlot) continue;
      NodeBlock* block = cache_.BlockOf(n);
      if (block && block->IsModified()) FlushNode(n, *block);
    }
    // FlushNode hands its bytes to the journaled Write; this call sends on the areas so written,
    // which is why it follows the last node.
    JournaledFileSystemObject::Flush();
    // Set after the areas went out without an error, so a failed flush does not leave the tree
    // counted as clean.
    volume_.cleanMask |= cleanBit_;
  }
  modified_ = false;
}

// Bounds a walk over damaged links. With 10 leaf records the twelfth step raises. Steps within one
// node skip the set, so a node is entered once per visit, and a chain A, B, A fails on the second
// A.
void SpecialFileWithBTree::LeafWalk::Step(const RecordPosition& p) {
  if (++records_ > tree_.HeaderRecord().LeafRecords() + 1u) filesys::Corrupted(CORVANE_HERE);
  if (p.node == node_) return;
  if (!met_.insert(p.node).second || met_.size() > tree_.NodeCount()) filesys::Corrupted(CORVANE_HERE);
  node_ = p.node;
}

// In a node of 5 records, record 3 leads to record 4, and record 4 to record 0 of the next leaf.
// Link 0 ends the chain, as node 0 is the header node and cannot be a leaf. Longer cycles are left
// to LeafWalk, as this method sees just one link.
RecordPosition SpecialFileWithBTree::NextLeafRecord(const RecordPosition& position) {
  if (position.Empty()) return {};
  NodeRef node = Node(position.node);
  if (position.record + 1u < node->NumRecords()) return {position.node, static_cast<std::uint16_t>(position.record + 1)};
  std::uint32_t next = node->NextNodeIndex();
  // Empty leaves are freed, never kept: one is damage.
  if (next == 0) return {};
  if (next >= NodeCount() || next == position.node) filesys::Corrupted(CORVANE_HERE);
  NodeRef following = Node(next);
  if (following->Kind() != H::NodeKind::kLeaf || following->NumRecords() == 0) filesys::Corrupted(CORVANE_HERE);
  return {next, 0};
}

// ---------------------------------------------------------------------------
// Extents overflow file

ExtentsOverflowFile::ExtentsOverflowFile(VolumeContext& volume, HFSPlusVolumeHeader& header, AllocationFile& allocation,
                                         std::uint16_t nodeSize)
    : SpecialFileWithBTree(volume, H::FileId::kExtentsFile, header, allocation, nodeSize, KeyFormat::kExtents,
                           kExtentsLimits, CleanBit::kExtentsFile) {}

// The search key has start block 0, which sorts before the fork's other records, so the search
// lands on the first of them. When the fork has none it lands on a neighbour, and the comparison
// of file id and fork type turns that into the empty position.
RecordPosition ExtentsOverflowFile::FindRecordPositionByFileID(std::uint32_t fileId, std::uint8_t forkType) {
  if (!IsOpen()) return {};
  const ExtentsOverflowFileKey key(forkType, fileId, 0);
  const RecordPosition p = FindPositionByKey(key.Bytes(), 1);
  if (p.Empty()) return {};
  NodeRef node = Node(p.node);
  if (p.record >= node->NumRecords()) return {};
  const H::ConstExtentKeyView found = Codec::ViewOver<H::ConstExtentKeyView>(RecordKey(*node, p.record).data());
  if (found.FileId() != fileId || found.ForkType() != forkType) return {};
  return p;
}

// On entry the array must already hold the fork's inline extents, since their block total is the
// start block expected of the first record. With 100 inline blocks the first record must start at
// 100; if it holds 40, the next must start at 140.
void ExtentsOverflowFile::ExtentsForFile(std::uint32_t fileId, std::uint8_t forkType, ExtentsDescriptorArray& extents) {
  if (fileId == H::FileId::kExtentsFile) return;
  RecordPosition p = FindRecordPositionByFileID(fileId, forkType);
  std::uint32_t expected = static_cast<std::uint32_t>(extents.TotalBlocks());
  LeafWalk walk(*this);
  while (!p.Empty()) {
    walk.Step(p);
    NodeRef node = Node(p.node);
    const H::ConstExtentKeyView key = Codec::ViewOver<H::ConstExtentKeyView>(RecordKey(*node, p.record).data());
    // Records of one fork lie side by side in key order, so the first foreign key ends the walk.
    if (key.FileId() != fileId || key.ForkType() != forkType) break;
    const std::span<std::uint8_t> data = RecordData(*node, p.record);
    if (data.size() < H::kExtentRecordSize) filesys::Corrupted(CORVANE_HERE);
    // Each record starts where the extents before it end.
    if (key.StartBlock() != expected) filesys::Corrupted(CORVANE_HERE);
    extents.Add(data.first<H::kExtentRecordSize>());
    expected = static_cast<std::uint32_t>(extents.TotalBlocks());
    p = NextLeafRecord(p);
  }
}

// A fork whose inline extents already cover it needs no lookup. Having too many blocks raises
// here; having too few does not, and for a tree it is CheckCanRead in Open that tests for
// completeness.
void ExtentsOverflowFile::ExtentsForFile(SpecialFile& file) {
  if (file.FileId() == H::FileId::kExtentsFile) return;
  const std::uint64_t total = file.DataFork().TotalBlocks();
  if (file.Extents().TotalBlocks() > total) filesys::Corrupted(CORVANE_HERE);
  if (file.Extents().TotalBlocks() == total) return;
  ExtentsForFile(file.FileId(), H::ForkType::kData, file.Extents());
  if (file.Extents().TotalBlocks() > total) filesys::Corrupted(CORVANE_HERE);
}

void ExtentsOverflowFile::AddExtentRecordForFileId(std::uint32_t fileId, std::uint32_t startBlock,
                                                   std::span<const std::uint8_t, H::kExtentRecordSize> record) {
  CheckCanChange();
  if (fileId == H::FileId::kExtentsFile) filesys::Unsupported(CORVANE_HERE);
  const ExtentsOverflowFileKey key(H::ForkType::kData, fileId, startBlock);
  AddRecord(key.Bytes(), record, 1);
  MarkModified();
}

// Every round searches again from the start, because a deletion may shift records or change nodes
// and make an earlier position useless. The round limit is taken before the first deletion and
// stops a tree whose records do not go away.
void ExtentsOverflowFile::DeleteAllExtentRecordsForFileId(std::uint32_t fileId, std::uint8_t forkType) {
  CheckCanChange();
  if (fileId == H::FileId::kExtentsFile) return;
  bool deleted = false;
  const std::uint64_t limit = HeaderRecord().LeafRecords() + 1u;
  for (std::uint64_t steps = 0;; ++steps) {
    if (steps > limit) filesys::Corrupted(CORVANE_HERE);
    const RecordPosition p = FindRecordPositionByFileID(fileId, forkType);
    if (p.Empty()) break;
    // The key is copied out of the node, and the node reference ends with the inner block, so
    // DeleteRecord does not work from bytes it is itself moving.
    SpecialFileWithBTreeKey key;
    {
      NodeRef node = Node(p.node);
      key = SpecialFileWithBTreeKey(RecordKey(*node, p.record));
    }
    DeleteRecord(key.Bytes(), p);
    deleted = true;
  }
  if (deleted) MarkModified();
}

// There is nowhere to save them to, so this just confirms that the eight extents in the volume
// header are enough.
void ExtentsOverflowFile::SaveOverflowExtents() {
  if (extents_.Count() > H::kExtentRecordCount) filesys::Corrupted(CORVANE_HERE);
}

// ---------------------------------------------------------------------------
// Catalog and attributes files

SpecialFileWithOverflow::SpecialFileWithOverflow(VolumeContext& volume, std::uint32_t fileId,
                                                 HFSPlusVolumeHeader& header, AllocationFile& allocation,
                                                 ExtentsOverflowFile& extentsFile, std::uint16_t nodeSize,
                                                 KeyFormat format, const BTreeLimits& limits, std::uint32_t cleanBit)
    : SpecialFileWithBTree(volume, fileId, header, allocation, nodeSize, format, limits, cleanBit),
      extentsFile_(extentsFile) {}

void SpecialFileWithOverflow::MarkModified() {
  extentsFile_.MarkModified();
  SpecialFileWithBTree::MarkModified();
}

// The records are rebuilt rather than patched: all old ones are deleted, then one is added for
// each further group of eight extents. No extents at all is damage for the catalog, which every
// volume has, but allowed for the attributes file.
void SpecialFileWithOverflow::SaveOverflowExtents() {
  CheckCanChange();
  const std::size_t n = extents_.Count();
  if (n == 0) {
    if (fileId_ == H::FileId::kCatalogFile) filesys::Corrupted(CORVANE_HERE);
    return;
  }
  if (n <= H::kExtentRecordCount) return;
  extentsFile_.DeleteAllExtentRecordsForFileId(fileId_, H::ForkType::kData);
  // Group 0 lives in the volume header, so counting starts at 1. With 20 extents (20 + 7) / 8 is
  // 3, and records 1 and 2 carry extents 8 to 15 and 16 to 19.
  for (std::size_t r = 1; r < (n + 7) / 8; ++r) {
    const auto record = extents_.ExtentRecordByIndex(r);
    // The number of file blocks before this group. ExtentsForFile demands just this value when it
    // reads the records back.
    const std::uint64_t start = extents_.StartBlockForExtentRecord(r);
    if (start > 0xFFFFFFFF) filesys::Corrupted(CORVANE_HERE);
    extentsFile_.AddExtentRecordForFileId(fileId_, static_cast<std::uint32_t>(start), record);
  }
  extentsFile_.MarkModified();
}

CatalogFile::CatalogFile(VolumeContext& volume, HFSPlusVolumeHeader& header, AllocationFile& allocation,
                         ExtentsOverflowFile& extentsFile, std::uint16_t nodeSize)
    : SpecialFileWithOverflow(volume, H::FileId::kCatalogFile, header, allocation, extentsFile, nodeSize,
                              KeyFormat::kCatalog, kCatalogLimits, CleanBit::kCatalogFile) {}

void CatalogFile::Open() {
  // Must come before the tree is opened, because Open refuses a fork whose extents are not
  // complete. The extents overflow file must therefore be open already.
  extentsFile_.ExtentsForFile(*this);
  SpecialFileWithBTree::Open();
  // An HFSX catalog may ask for binary order; HFS+ catalogs always fold.
  const bool hfsx = header_.View().Signature() == H::kSignatureHfsx;
  // IsOpen is asked first, so the header record is not consulted for a tree that was never loaded.
  SetBinaryNames(IsOpen() && hfsx && HeaderRecord().KeyCompareType() == H::kBinaryCompare);
}

AttributesFile::AttributesFile(VolumeContext& volume, HFSPlusVolumeHeader& header, AllocationFile& allocation,
                               ExtentsOverflowFile& extentsFile, std::uint16_t nodeSize)
    : SpecialFileWithOverflow(volume, H::FileId::kAttributesFile, header, allocation, extentsFile, nodeSize,
                              KeyFormat::kAttributes, kAttributesLimits, CleanBit::kAttributesFile) {}

void AttributesFile::Open() {
  if (DataFork().TotalBlocks() == 0) return;
  extentsFile_.ExtentsForFile(*this);
  SpecialFileWithBTree::Open();
}

// Only the file id of the found record is checked; its name and start block may differ from those
// asked for. Callers that need one exact record compare the whole key themselves. An empty name
// with block 0 finds the file's first record.
RecordPosition AttributesFile::FindRecordPosition(std::uint32_t fileId, std::uint32_t startBlock,
                                                  std::span<const std::uint16_t> name) {
  const AttributeFileCaseSensitiveKey key(fileId, startBlock, name);
  const RecordPosition p = FindPositionByKey(key.Bytes(), 1);
  if (p.Empty()) return {};
  NodeRef node = Node(p.node);
  if (p.record >= node->NumRecords()) return {};
  if (Codec::ViewOver<H::ConstAttributeKeyView>(RecordKey(*node, p.record).data()).FileId() != fileId) return {};
  return p;
}

namespace {
std::vector<std::uint16_t> NameOf(std::span<const std::uint8_t> key) {
  const H::ConstAttributeKeyView k = Codec::ViewOver<H::ConstAttributeKeyView>(key.data());
  // The length counts 16-bit units, so a name of 5 takes 10 bytes. The key must be long enough to
  // hold them.
  const H::NameUnits units(key.subspan(H::AttributeKeyView::kNameOffset, 2 * std::size_t{k.NameLength()}));
  std::vector<std::uint16_t> name(units.Count());
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = units[i];
  return name;
}

std::uint32_t RecordTypeOf(std::span<const std::uint8_t> data) {
  if (data.size() < 4) filesys::Corrupted(CORVANE_HERE);
  return Codec::ViewOver<H::ConstAttributeRecordHeadView>(data.data()).RecordType();
}
}  // namespace

std::vector<std::uint8_t> AttributesFile::GetAttributeForFileIdByName(std::uint32_t fileId,
                                                                     std::span<const std::uint16_t> name) {
  const RecordPosition p = FindRecordPosition(fileId, 0, name);
  if (p.Empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  NodeRef node = Node(p.node);
  const AttributeFileCaseSensitiveKey wanted(fileId, 0, name);
  // A missing name still finds a later attribute of the same file: asking for "b" where "a" and
  // "c" exist lands on "c". The full comparison tells the two apart.
  if (Compare(RecordKey(*node, p.record), wanted.Bytes()) != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  const std::span<const std::uint8_t> data = RecordData(*node, p.record);
  // Returned as a copy, since the span points into a node that is held only until this method
  // returns.
  return {data.begin(), data.end()};
}

void AttributesFile::GetAttributeNamesForFileId(std::uint32_t fileId, std::vector<std::u16string>& names) {
  names.clear();
  RecordPosition p = FindRecordPosition(fileId, 0, {});
  LeafWalk walk(*this);
  while (!p.Empty()) {
    walk.Step(p);
    NodeRef node = Node(p.node);
    const std::span<const std::uint8_t> key = RecordKey(*node, p.record);
    if (Codec::ViewOver<H::ConstAttributeKeyView>(key.data()).FileId() != fileId) break;
    const std::vector<std::uint16_t> units = NameOf(key);
    std::u16string name(units.begin(), units.end());
    // A fork attribute may have several records under one name. They are neighbours in key order,
    // so comparing with the last name added is enough to list it once.
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
    p = NextLeafRecord(p);
  }
}

void AttributesFile::GetAttributeDataOverflowExtentsForFileIdByName(std::uint32_t fileId,
                                                                    std::span<const std::uint16_t> name,
                                                                    ExtentsDescriptorArray& extents) {
  const std::vector<std::uint8_t> first = GetAttributeForFileIdByName(fileId, name);
  if (first.size() < H::AttributeForkView::kSize || RecordTypeOf(first) != H::AttributeRecordType::kForkData)
    filesys::Corrupted(CORVANE_HERE);
  const H::ConstAttributeForkView fork = Codec::ViewOver<H::ConstAttributeForkView>(first.data());
  const std::uint64_t total = fork.Fork().TotalBlocks();
  if (extents.TotalBlocks() == total) return;
  std::uint64_t inline_ = 0;
  for (std::size_t i = 0; i < H::kExtentRecordCount; ++i)
    if (fork.Fork().Extent(i).StartBlock() && fork.Fork().Extent(i).BlockCount()) inline_ += fork.Fork().Extent(i).BlockCount();
  // The caller must pass the inline extents and nothing more. Their block total is the start block
  // of the first record to look up, so a wrong array would look for the wrong key.
  if (inline_ != extents.TotalBlocks()) filesys::Corrupted(CORVANE_HERE);
  while (extents.TotalBlocks() < total) {
    // Each record is found by the number of blocks gathered so far. With 500 blocks in all and 320
    // inline, the record at 320 is fetched, and if it holds 180 the loop ends.
    const std::uint64_t b = extents.TotalBlocks();
    const RecordPosition p = FindRecordPosition(fileId, static_cast<std::uint32_t>(b), name);
    if (p.Empty()) filesys::Corrupted(CORVANE_HERE);
    NodeRef node = Node(p.node);
    const AttributeFileCaseSensitiveKey wanted(fileId, static_cast<std::uint32_t>(b), name);
    if (Compare(RecordKey(*node, p.record), wanted.Bytes()) != 0) filesys::Corrupted(CORVANE_HERE);
    const std::span<const std::uint8_t> data = RecordData(*node, p.record);
    if (data.size() < H::AttributeExtentsView::kSize || RecordTypeOf(data) != H::AttributeRecordType::kExtents)
      filesys::Corrupted(CORVANE_HERE);
    extents.Add(Codec::ViewOver<H::ConstAttributeExtentsView>(data.data()).ExtentRecord());
    // A record that adds no blocks would be looked up again for ever under the same key.
    if (extents.TotalBlocks() == b) filesys::Corrupted(CORVANE_HERE);
  }
  // The loop also ends when the last record overshoots the total, and that is damage too.
  if (extents.TotalBlocks() != total) filesys::Corrupted(CORVANE_HERE);
}

// Takes the file's first record each time, checks it, then deletes it. The extents of a fork
// attribute are gathered over its records and freed together when the next attribute begins or the
// records run out. The three variables below carry that state from one record to the next.
void AttributesFile::DeleteAllNamedForksForFileId(std::uint32_t fileId) {
  CheckCanChange();
  if (!IsOpen()) return;
  ExtentsDescriptorArray collected;
  std::uint64_t forkBlocks = 0;
  bool inFork = false, deleted = false;
  // Blocks are given back only when each extent lies inside the volume and
  // is allocated: a damaged record must not free another file's blocks.
  const auto freeCollected = [&] {
    const Bitmap& bitmap = allocation_.GetBitmap();
    for (const auto& e : collected.Extents()) {
      // Added in 64 bits, so a huge start block or count cannot wrap to a small sum. The 32-bit
      // loop that follows depends on this bound.
      if (std::uint64_t{e.startBlock} + e.blockCount > bitmap.BitCount()) filesys::Corrupted(CORVANE_HERE);
      for (std::uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b)
        if (!bitmap[b]) filesys::Corrupted(CORVANE_HERE);
    }
    // Nor may one extent free what another already gave back.
    std::vector<ExtentsDescriptorArray::Extent> sorted = collected.Extents();
    // In start order an overlap shows between neighbours: 10 blocks at 100 end at 110, so an
    // extent at 105 raises and one at 110 passes.
    std::ranges::sort(sorted, {}, &ExtentsDescriptorArray::Extent::startBlock);
    for (std::size_t i = 1; i < sorted.size(); ++i)
      if (std::uint64_t{sorted[i - 1].startBlock} + sorted[i - 1].blockCount > sorted[i].startBlock)
        filesys::Corrupted(CORVANE_HERE);
    allocation_.Release(collected);
    // Emptied so that the next call frees nothing twice. Calls made with nothing gathered are
    // normal, as for a file with inline attributes alone.
    collected.Clear();
  };
  const std::uint64_t limit = HeaderRecord().LeafRecords() + 1u;
  for (std::uint64_t steps = 0;; ++steps) {
    if (steps > limit) filesys::Corrupted(CORVANE_HERE);
    const RecordPosition p = FindRecordPosition(fileId, 0, {});
    if (p.Empty()) break;
    SpecialFileWithBTreeKey key;
    {
      NodeRef node = Node(p.node);
      // The start block is read from this copy, which stays valid after the node reference ends,
      // while the data span is used only inside the block.
      key = SpecialFileWithBTreeKey(RecordKey(*node, p.record));
      const std::span<const std::uint8_t> data = RecordData(*node, p.record);
      const std::uint32_t startBlock = Codec::ViewOver<H::ConstAttributeKeyView>(key.Bytes().data()).StartBlock();
      switch (RecordTypeOf(data)) {
        case H::AttributeRecordType::kInlineData:
          freeCollected();
          // An extents record straight after inline data has no fork to belong to, and the cleared
          // flag makes it raise.
          inFork = false;
          break;
        case H::AttributeRecordType::kForkData: {
          if (data.size() < H::AttributeForkView::kSize) filesys::Corrupted(CORVANE_HERE);
          freeCollected();
          const H::ConstAttributeForkView fork = Codec::ViewOver<H::ConstAttributeForkView>(data.data());
          forkBlocks = fork.Fork().TotalBlocks();
          collected.Add(fork.Fork().ExtentRecord());
          if (forkBlocks < collected.TotalBlocks()) filesys::Corrupted(CORVANE_HERE);
          inFork = true;
          break;
        }
        case H::AttributeRecordType::kExtents: {
          // The record must continue the current fork: after 320 gathered blocks its key must say
          // 320. A gap or a repeat raises before its extents are added.
          if (!inFork || data.size() < H::AttributeExtentsView::kSize || startBlock != collected.TotalBlocks())
            filesys::Corrupted(CORVANE_HERE);
          collected.Add(Codec::ViewOver<H::ConstAttributeExtentsView>(data.data()).ExtentRecord());
          if (forkBlocks < collected.TotalBlocks()) filesys::Corrupted(CORVANE_HERE);
          break;
        }
        default:
          filesys::Corrupted(CORVANE_HERE);
      }
    }
    // Done after the record passed its checks, so a record of unknown type or wrong size raises
    // while still in the tree.
    DeleteRecord(key.Bytes(), p);
    deleted = true;
  }
  // The last attribute has no successor to set off the release, so its blocks are freed here.
  freeCollected();
  if (deleted) MarkModified();
}

// ---------------------------------------------------------------------------
// Opening

void OpenBTreeFiles(VolumeContext& volume, HFSPlusMetadata& metadata) {
  if (!metadata.primary || !metadata.allocation) filesys::Corrupted(CORVANE_HERE);
  HFSPlusVolumeHeader& header = *metadata.primary;
  AllocationFile& allocation = *metadata.allocation;
  // The node size is an argument of each tree's constructor, so it is read from disk by a
  // short-lived reader before the tree exists.
  const auto nodeSizeOf = [&](std::uint32_t fileId) {
    return HeaderNodeReader(volume, header, fileId).NodeSize();
  };
  // This tree comes first because the others need it: it completes the extents of the allocation
  // file, and then those of the catalog and attributes files as they open.
  auto extents = std::make_unique<ExtentsOverflowFile>(volume, header, allocation, nodeSizeOf(H::FileId::kExtentsFile));
  extents->Open();
  extents->ExtentsForFile(allocation);
  auto catalog = std::make_unique<CatalogFile>(volume, header, allocation, *extents, nodeSizeOf(H::FileId::kCatalogFile));
  catalog->Open();
  std::unique_ptr<AttributesFile> attributes;
  // Checked before the node size is read, as the reader raises for a fork without a first extent.
  // The pointer then stays null.
  if (header.View().AttributesFile().LogicalSize() != 0) {
    attributes = std::make_unique<AttributesFile>(volume, header, allocation, *extents,
                                                  nodeSizeOf(H::FileId::kAttributesFile));
    attributes->Open();
  }
  // Handed over only when all have opened, so a failure leaves the metadata as it was. Moving the
  // pointers leaves the objects in place, and the references that the catalog and attributes files
  // hold to the extents overflow file stay valid.
  metadata.attributes = std::move(attributes);
  metadata.catalog = std::move(catalog);
  metadata.extents = std::move(extents);
}

}  // namespace hfsplus

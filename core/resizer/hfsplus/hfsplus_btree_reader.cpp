// The HFS+ processor's B-tree reader: header node and node map, nodes mapped
// through their file's extents (and the extents-overflow tree) and read
// through the journal, one cached node per level, and the key search. It only
// reads.
#include <algorithm>
#include <cstring>

#include "core/file/filesys/hfsplus/hfsplus_btree.h"
#include "core/resizer/hfsplus/hfsplus_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_hfsplus.h"

namespace resizer {

namespace H = Codec::HfsPlus;

namespace {

// A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6144 & 6143 is 4096
// and fails.
bool IsNodeSize(std::uint32_t v) { return v >= H::kMinNodeSize && v <= H::kMaxNodeSize && (v & (v - 1)) == 0; }

}  // namespace

// Fills the tree from its headerBlock and fileId, which must be set beforehand. The order matters:
// the first sector yields the node size, ReadBTreeNode needs nodeSize and totalNodes, and nodes
// can be checked against the map only once all of it is loaded. A throw can leave the tree partly
// filled.
void HFSPlusProcessor::LoadBTreeMetadata(HfsBTree& tree) {
  if (tree.headerBlock <= ReservedHeadBlock() || tree.headerBlock >= blockCount_)
    ThrowInternalError(CORVANE_HERE, Msg::HfsIntExtent);
  tree.levels.clear();
  tree.nodeMap.Create(0);
  AlignedBuffer buffer(H::kMaxNodeSize, sectorSize_);
  const std::uint64_t headerSector = std::uint64_t{tree.headerBlock} * sectorsPerBlock_;
  // One sector is all that can be asked for here, because the node size stands in the header
  // record that this read brings in.
  GetJournal().Read(headerSector, 1, buffer.Span());
  const auto descriptor = Codec::ViewOver<H::ConstNodeDescriptorView>(buffer.Data());
  if (descriptor.Height() != 0 || descriptor.BLink() != 0 || descriptor.Kind() != H::NodeKind::kHeader ||
      descriptor.NumRecords() != 3)
    ThrowInternalError(CORVANE_HERE, Msg::HfsIntNodeDescriptor);
  // The header record is copied out because the buffer is reused for whole nodes below.
  std::memcpy(tree.header.data(), buffer.Data() + H::kHeaderRecordOffset, tree.header.size());
  const H::ConstHeaderRecordView header(tree.header);
  const std::uint32_t nodeSize = header.NodeSize();
  const std::uint32_t total = header.TotalNodes();
  // Widened before multiplying: 1048576 blocks of 4096 bytes make 2^32 bytes, which 32 bits cannot
  // hold.
  const std::uint64_t forkBytes =
      std::uint64_t{H::ConstForkDataView(MetaFileIdToFork(tree.fileId)).TotalBlocks()} * BlockSize();
  // The node count bounds the node map's allocation: a tree cannot hold more
  // nodes than its file has room for.
  if (!IsNodeSize(nodeSize) || nodeSize < sectorSize_ || header.TreeDepth() > 8 ||
      std::uint64_t{header.LastLeafNode()} > std::uint64_t{header.FirstLeafNode()} + total ||
      descriptor.FLink() >= total || !(header.Attributes() & H::kBigKeys) ||
      std::uint64_t{total} * nodeSize > forkBytes)
    ThrowInternalError(CORVANE_HERE, Msg::HfsIntNodeDescriptor);
  tree.nodeSize = static_cast<std::uint16_t>(nodeSize);
  tree.totalNodes = total;
  tree.freeNodes = header.FreeNodes();
  tree.depth = header.TreeDepth();
  tree.rootNode = header.RootNode();
  tree.attributes = header.Attributes();
  tree.maxKeyLength = header.MaxKeyLength();
  tree.keyCompareType = header.KeyCompareType();

  const std::span<std::uint8_t> node = buffer.Span().first(nodeSize);
  // The map is not filled yet, so node 0 cannot be checked against it.
  ReadBTreeNode(tree, 0, node, false);
  const std::uint64_t mapBytes = (std::uint64_t{total} + 7) / 8;
  tree.nodeMap.Create(total);
  std::uint8_t* map = tree.nodeMap.Bits();
  // In the header node 256 bytes go to the descriptor, the other two records and the record
  // offsets; the rest is map. A 4096-byte node thus holds 3840 map bytes, enough for 30720 nodes.
  std::uint64_t copied = std::min<std::uint64_t>(nodeSize - 256, mapBytes);
  std::memcpy(map, node.data() + H::kHeaderMapOffset, copied);
  if (nodeSize < mapBytes + 256) {
    // Cannot wrap, since this branch is taken only when total exceeds the header node's share.
    // With 4096-byte nodes and 40000 nodes in total, mapBytes is 5000 and 40000 - 30720 leaves
    // 9280 bits, so one map node supplies the last 1160 bytes.
    std::uint64_t remaining = total - (8ull * nodeSize - 2048);
    while (remaining > 0) {
      // The link has to be taken before the next read overwrites the node that holds it.
      const std::uint32_t next = Codec::ViewOver<H::ConstNodeDescriptorView>(node.data()).FLink();
      if (next == 0) ThrowInternalError(CORVANE_HERE, Msg::HfsIntNodeDescriptor);
      ReadBTreeNode(tree, next, node, false);
      const auto d = Codec::ViewOver<H::ConstNodeDescriptorView>(node.data());
      if (d.Kind() != H::NodeKind::kMap || d.NumRecords() != 1)
        ThrowInternalError(CORVANE_HERE, Msg::HfsIntNodeDescriptor);
      // Bounded by the bits still missing as well as by the node, so the copies together never
      // exceed mapBytes.
      const std::uint64_t n = std::min<std::uint64_t>(nodeSize - 20, (remaining + 7) / 8);
      std::memcpy(map + copied, node.data() + H::NodeDescriptorView::kSize, n);
      copied += n;
      remaining -= std::min(remaining, 8 * n);
    }
  }
  // On disk a byte's highest bit stands for its first node, whereas Bitmap counts from the lowest.
  // The conversion therefore has to precede the count and the IsSet calls below.
  ToLeastSignificantFirst(map, total);
  // The header's free count must match the clear bits: of 100 nodes with 30 free, exactly 70 bits
  // are set.
  if (std::uint64_t{CountSetBitsInRange(map, 0, total)} + tree.freeNodes != total)
    ThrowInternalError(CORVANE_HERE, Msg::HfsIntNodeMap);
  // The header node's chain (the map nodes): each in use, and no more links
  // than nodes, so a chain that loops ends.
  std::uint32_t n = 0;
  for (std::uint64_t steps = 0;; ++steps) {
    if (steps >= total || !tree.nodeMap.IsSet(n)) ThrowInternalError(CORVANE_HERE, Msg::HfsIntNodeMap);
    ReadBTreeNode(tree, n, node, false);
    n = Codec::ViewOver<H::ConstNodeDescriptorView>(node.data()).FLink();
    if (n == 0) break;
  }
}

// Maps a sector of the file to its place on the volume by walking the extents; f is the file block
// at which the current extent begins. With extents (100, 4) and (200, 8) and 8 sectors per block,
// sector 45 lies in file block 5, which gives block 201, sector 1613 and blocksLeft 7, the block
// itself included.
HFSPlusProcessor::PhysicalPlace HFSPlusProcessor::LogicalToPhysicalBlock(std::uint32_t fileId,
                                                                         std::uint64_t sectorIndex) {
  const std::uint64_t blockIndex = sectorIndex / sectorsPerBlock_;
  PhysicalPlace place;
  bool found = false;
  std::uint64_t f = 0;
  WalkForkExtents(
      fileId, MetaFileIdToFork(fileId),
      [&](std::uint32_t start, std::uint32_t count) {
        if (blockIndex >= f && blockIndex < f + count) {
          const std::uint64_t physical = start + (blockIndex - f);
          // The extent is checked to its end, not just at the wanted block, because blocksLeft
          // invites the caller to read that far.
          if (physical <= ReservedHeadBlock() || std::uint64_t{start} + count > blockCount_)
            ThrowInternalError(CORVANE_HERE, Msg::HfsIntExtent);
          place.block = static_cast<std::uint32_t>(physical);
          place.sector = physical * sectorsPerBlock_ + sectorIndex % sectorsPerBlock_;
          place.blocksLeft = static_cast<std::uint32_t>(f + count - blockIndex);
          found = true;
          return false;
        }
        f += count;
        return true;
      },
      Msg::HfsIntExtentsOverflow);
  if (!found) ThrowInternalError(CORVANE_HERE, Msg::HfsIntExtentsOverflow);
  return place;
}

// Reads a whole node into the buffer, which must have room for nodeSize bytes. Pass checkMap as
// false only while the map is being loaded or when its bit has already been tested.
void HFSPlusProcessor::ReadBTreeNode(HfsBTree& tree, std::uint32_t node, std::span<std::uint8_t> buffer,
                                     bool checkMap) {
  if (node >= tree.totalNodes || (checkMap && !tree.nodeMap.IsSet(node)))
    ThrowInternalError(CORVANE_HERE, Msg::HfsIntNodeNumber);
  // A node is read extent by extent: one that reaches over the end of an
  // extent continues where the file does.
  std::uint64_t sectorIndex = std::uint64_t{node} * tree.nodeSize / sectorSize_;
  std::uint64_t left = tree.nodeSize / sectorSize_;
  std::size_t at = 0;
  while (left > 0) {
    const PhysicalPlace place = LogicalToPhysicalBlock(tree.fileId, sectorIndex);
    if (place.blocksLeft == 0 || place.block <= ReservedHeadBlock() ||
        std::uint64_t{place.block} + place.blocksLeft > blockCount_)
      ThrowInternalError(CORVANE_HERE, Msg::HfsIntExtent);
    // blocksLeft counts from the start of the current block, so the sectors already passed within
    // it are taken off: 7 blocks of 8 sectors, entered at sector 45, leave 56 - 5 = 51.
    const std::uint64_t run = std::min<std::uint64_t>(
        left, std::uint64_t{place.blocksLeft} * sectorsPerBlock_ - sectorIndex % sectorsPerBlock_);
    GetJournal().Read(place.sector, run, buffer.subspan(at));
    at += run * sectorSize_;
    sectorIndex += run;
    left -= run;
  }
}

// Levels run from 1 at the leaves to depth at the root, and each has its own buffer, so a descent
// keeps the nodes above it. The returned span is the cache itself: asking for another node of the
// same level overwrites it.
std::span<std::uint8_t> HFSPlusProcessor::GetNodeBuffer(HfsBTree& tree, std::uint32_t node, std::uint32_t level) {
  if (level < 1 || level > tree.depth) ThrowInternalError(CORVANE_HERE, Msg::HfsIntBTreeLevel);
  if (tree.levels.size() != tree.depth) tree.levels.resize(tree.depth);
  HfsBTree::CachedNode& cached = tree.levels[level - 1];
  if (cached.buffer.Size() != tree.nodeSize) {
    cached.buffer.Allocate(tree.nodeSize, sectorSize_);
    cached.loaded = false;
  }
  if (!cached.loaded || cached.node != node) {
    if (node >= tree.totalNodes) ThrowInternalError(CORVANE_HERE, Msg::HfsIntNodeNumber);
    // Cleared before the read: if that throws, the half-written buffer must not pass for the node
    // still named in cached.node.
    cached.loaded = false;
    ReadBTreeNode(tree, node, cached.buffer.Span(), true);
    cached.node = node;
    cached.loaded = true;
  }
  return cached.buffer.Span();
}

// Returns offsets within the node for the key and its data; the end is the start of the offset
// table, not of the next record.
HFSPlusProcessor::RecordPlace HFSPlusProcessor::RecordAt(std::span<const std::uint8_t> bytes, std::uint32_t i) const {
  const H::ConstNodeView node(bytes);
  const std::uint32_t count = node.Descriptor().NumRecords();
  // The offset table (count + 1 entries) lies behind the records.
  const std::uint64_t tableStart = bytes.size() - 2 * (std::uint64_t{count} + 1);
  // A damaged count can make tableStart wrap, so the size is tested here on its own sum before
  // tableStart is used.
  if (i >= count || 2 * (std::uint64_t{count} + 1) + H::NodeDescriptorView::kSize > bytes.size())
    ThrowInternalError(CORVANE_HERE, Msg::HfsIntRecordOffset);
  const std::uint32_t offset = node.RecordOffset(i);
  if (offset < H::NodeDescriptorView::kSize || std::uint64_t{offset} + 2 > tableStart)
    ThrowInternalError(CORVANE_HERE, Msg::HfsIntRecordOffset);
  const std::uint32_t keyLength = Codec::ViewOver<H::ConstKeyHeadView>(bytes.data() + offset).KeyLength();
  // Data begins at an even offset: a key at 14 with length 7 ends at 23, so its data starts at 24.
  const std::uint64_t data = (std::uint64_t{offset} + 2 + keyLength + 1) & ~std::uint64_t{1};
  // The data starts at or after the key's end, so this also proves that the key lies inside the
  // node, as the key spans in FindBTreeRecord require.
  if (data > tableStart) ThrowInternalError(CORVANE_HERE, Msg::HfsIntRecordOffset);
  return {offset, static_cast<std::uint32_t>(data), static_cast<std::uint32_t>(tableStart)};
}

// Returns -1, 0 or 1. The order must be the one the tree is sorted by, since FindBTreeRecord stops
// at the first record that is not smaller.
int HFSPlusProcessor::CompareKeys(const HfsBTree& tree, std::span<const std::uint8_t> a,
                                  std::span<const std::uint8_t> b) const {
  const auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  // Both keys lie whole in their spans (key length + 2 bytes).
  switch (tree.fileId) {
    case H::FileId::kExtentsFile:
    case H::FileId::kAllocationFile: {
      // The views get only a pointer, so a key too short for its fixed fields has to be refused
      // first.
      if (a.size() < H::ExtentKeyView::kSize || b.size() < H::ExtentKeyView::kSize)
        ThrowInternalError(CORVANE_HERE, Msg::HfsIntBTreeMetadata);
      const auto x = Codec::ViewOver<H::ConstExtentKeyView>(a.data());
      const auto y = Codec::ViewOver<H::ConstExtentKeyView>(b.data());
      if (int c = cmp(x.FileId(), y.FileId())) return c;
      if (int c = cmp(x.ForkType(), y.ForkType())) return c;
      return cmp(x.StartBlock(), y.StartBlock());
    }
    case H::FileId::kCatalogFile: {
      if (a.size() < H::CatalogKeyView::kSize || b.size() < H::CatalogKeyView::kSize)
        ThrowInternalError(CORVANE_HERE, Msg::HfsIntBTreeMetadata);
      const auto x = Codec::ViewOver<H::ConstCatalogKeyView>(a.data());
      const auto y = Codec::ViewOver<H::ConstCatalogKeyView>(b.data());
      if (int c = cmp(x.ParentId(), y.ParentId())) return c;
      const auto name = [](std::span<const std::uint8_t> key, std::uint16_t length) {
        // The stored name length is capped by what the key really holds: with names starting at
        // offset 8, a 14-byte key yields at most 3 units.
        const std::size_t units = std::min<std::size_t>(length, (key.size() - H::CatalogKeyView::kNameOffset) / 2);
        return H::NameUnits(key.subspan(H::CatalogKeyView::kNameOffset, 2 * units));
      };
      // Names order by the format's case-folding table unless the volume
      // compares them binary.
      return hfsplus::CompareCatalogNames(name(a, x.NameLength()), name(b, y.NameLength()), IsCaseSensitive());
    }
    case H::FileId::kAttributesFile: {
      if (a.size() < H::AttributeKeyView::kSize || b.size() < H::AttributeKeyView::kSize)
        ThrowInternalError(CORVANE_HERE, Msg::HfsIntBTreeMetadata);
      const auto x = Codec::ViewOver<H::ConstAttributeKeyView>(a.data());
      const auto y = Codec::ViewOver<H::ConstAttributeKeyView>(b.data());
      if (int c = cmp(x.FileId(), y.FileId())) return c;
      const auto name = [](std::span<const std::uint8_t> key, std::uint16_t length) {
        const std::size_t units = std::min<std::size_t>(length, (key.size() - H::AttributeKeyView::kNameOffset) / 2);
        return H::NameUnits(key.subspan(H::AttributeKeyView::kNameOffset, 2 * units));
      };
      // Attribute names compare binary whatever IsCaseSensitive says; the start block then orders
      // records of the same name.
      if (int c = hfsplus::CompareBinaryNames(name(a, x.NameLength()), name(b, y.NameLength()))) return c;
      return cmp(x.StartBlock(), y.StartBlock());
    }
    default: ThrowInternalError(CORVANE_HERE, Msg::HfsIntBTreeMetadata);
  }
}

// Searches from pos and leaves the result there. With a record set in a leaf, the search goes
// forward from it within that leaf only, so reusing pos suits ascending keys; for an earlier key,
// reset pos to the root with kNoRecord.
bool HFSPlusProcessor::FindBTreeRecord(HfsBTree& tree, std::span<const std::uint8_t> key, HfsSearchPosition& pos) {
  for (;;) {
    std::span<std::uint8_t> node = GetNodeBuffer(tree, pos.node, pos.level);
    H::ConstNodeView view(node);
    // The height has to agree with the level on the way down, or a wrong child link could lead to
    // a node from elsewhere in the tree.
    if (view.Descriptor().Height() != pos.level) ThrowInternalError(CORVANE_HERE, Msg::HfsIntBTreeLevel);
    std::uint32_t n = view.Descriptor().NumRecords();
    if (pos.record != HfsSearchPosition::kNoRecord && pos.record >= n)
      ThrowInternalError(CORVANE_HERE, Msg::HfsIntRecordOffset);
    if (view.Descriptor().Kind() == H::NodeKind::kLeaf && pos.record != HfsSearchPosition::kNoRecord &&
        pos.record == n - 1) {
      // The last search ended at this leaf's last record: start at the root.
      pos = {tree.rootNode, tree.depth, HfsSearchPosition::kNoRecord, 0};
      node = GetNodeBuffer(tree, pos.node, pos.level);
      view = H::ConstNodeView(node);
      if (view.Descriptor().Height() != tree.depth) ThrowInternalError(CORVANE_HERE, Msg::HfsIntBTreeLevel);
      n = view.Descriptor().NumRecords();
    }
    std::uint32_t i = pos.record == HfsSearchPosition::kNoRecord ? 0 : pos.record;
    const auto recordKey = [&](const RecordPlace& place) {
      const std::size_t length = std::size_t{Codec::ViewOver<H::ConstKeyHeadView>(node.data() + place.keyOffset).KeyLength()} + 2;
      return std::span<const std::uint8_t>(node.data() + place.keyOffset, length);
    };
    const std::int8_t kind = view.Descriptor().Kind();
    if (kind == H::NodeKind::kIndex) {
      std::uint32_t child = 0;
      for (; i < n; ++i) {
        const RecordPlace place = RecordAt(node, i);
        if (place.end - place.dataOffset < 4) ThrowInternalError(CORVANE_HERE, Msg::HfsIntRecordOffset);
        const int c = CompareKeys(tree, recordKey(place), key);
        // Keeps the last child whose key is not above the wanted one: among keys 10, 20 and 30, a
        // search for 25 goes down through 20.
        if (c <= 0) child = Codec::ViewOver<H::ConstIndexPointerView>(node.data() + place.dataOffset).Child();
        if (c >= 0 || i + 1 == n) break;
      }
      // Child 0 means that the node is empty or the key sorts before its first record; node 0 is
      // the header node and cannot be a child.
      if (child == 0 || child >= tree.totalNodes) ThrowInternalError(CORVANE_HERE, Msg::HfsIntNodeNumber);
      // The level drops with each step and GetNodeBuffer refuses level 0, so links that form a
      // loop cannot keep the search going.
      pos = {child, pos.level - 1, HfsSearchPosition::kNoRecord, 0};
      continue;
    }
    if (kind != H::NodeKind::kLeaf) ThrowInternalError(CORVANE_HERE, Msg::HfsIntNodeDescriptor);
    for (; i < n; ++i) {
      const RecordPlace place = RecordAt(node, i);
      const int c = CompareKeys(tree, recordKey(place), key);
      // Stored before the result is known, so after a miss pos names the first greater record, or
      // the leaf's last one if all are smaller.
      pos.record = i;
      pos.dataOffset = place.dataOffset;
      if (c == 0) return true;
      // In the extents tree the next greater record counts as found: a search for start block 12
      // between records at 8 and 20 stops at 20 and returns true. That record may belong to
      // another file or fork, so the caller has to compare its key.
      if (c > 0) return tree.fileId == H::FileId::kExtentsFile;
    }
    return false;
  }
}

}  // namespace resizer

// The B-tree engine that the catalog, extents overflow and attributes files
// share: keys and the catalog's name order, nodes edited in place with their
// checks, the record queues, the node cache whose nodes an operation pins,
// the node map, and the tree object with search, insertion (overflow into
// the next node or a split at the insertion point, new roots) and removal.
// Nothing read from a node is used before it was checked: a node that breaks
// the format's rules is "The file is corrupted." (0x4000D).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/hfsplus/hfsplus_bitmap.h"

namespace hfsplus {

// ---------------------------------------------------------------------------
// Name order

// The fold page of a code unit's high byte (only its low 8 bits count): 0
// when units of that page are not folded, else non-zero (1 for 0x00, 2 for
// 0x01, the byte itself for 0x03, 0x04, 0x05, 0x10, 0x20, 0x21, 0xFE, 0xFF).
std::uint8_t CaseFoldPageFor(std::uint32_t highByte);
// A code unit as catalog names compare it: lower-case for the letters the
// format folds, 0 for the units it ignores, 0xFFFF for U+0000.
std::uint16_t FoldUnit(std::uint16_t unit);
// -1, 0 or 1. Folded (units that fold to 0 skipped) unless `binary`, which
// compares the units as they are, the shorter name first on a tie.
int CompareCatalogNames(Codec::HfsPlus::NameUnits a, Codec::HfsPlus::NameUnits b, bool binary);
int CompareBinaryNames(Codec::HfsPlus::NameUnits a, Codec::HfsPlus::NameUnits b);

// ---------------------------------------------------------------------------
// Keys

enum class KeyFormat : std::uint8_t { kCatalog, kExtents, kAttributes };

// A key in its stored form (key length first) in a buffer that holds the
// largest catalog key.
class SpecialFileWithBTreeKey {
 public:
  static constexpr std::size_t kBufferSize = 518;

  SpecialFileWithBTreeKey() = default;
  // A copy of a stored key (keyLength + 2 bytes); a key that `stored` does
  // not hold whole, or that exceeds the buffer, is 0x4000D.
  explicit SpecialFileWithBTreeKey(std::span<const std::uint8_t> stored);
  virtual ~SpecialFileWithBTreeKey() = default;
  SpecialFileWithBTreeKey(const SpecialFileWithBTreeKey&) = default;
  SpecialFileWithBTreeKey& operator=(const SpecialFileWithBTreeKey&) = default;

  std::uint16_t KeyLength() const;
  // The stored key: keyLength + 2 bytes.
  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), std::size_t{KeyLength()} + 2}; }
  // A key length field of 0 (or 0xFFFE) holds no key.
  bool Empty() const { return KeyLength() == 0 || KeyLength() == 0xFFFE; }

 protected:
  std::array<std::uint8_t, kBufferSize> bytes_{};
};

class CatalogFileKey : public SpecialFileWithBTreeKey {
 public:
  using SpecialFileWithBTreeKey::SpecialFileWithBTreeKey;
  // The key of a thread record: the id and an empty name.
  explicit CatalogFileKey(std::uint32_t parentId);
  // Over 255 units is 0x4000E.
  CatalogFileKey(std::uint32_t parentId, std::span<const std::uint16_t> name);
};
class CatalogFileCaseInsensitiveKey : public CatalogFileKey {
 public:
  using CatalogFileKey::CatalogFileKey;
};

class ExtentsOverflowFileKey : public SpecialFileWithBTreeKey {
 public:
  using SpecialFileWithBTreeKey::SpecialFileWithBTreeKey;
  ExtentsOverflowFileKey(std::uint8_t forkType, std::uint32_t fileId, std::uint32_t startBlock);
};

class AttributeFileKey : public SpecialFileWithBTreeKey {
 public:
  using SpecialFileWithBTreeKey::SpecialFileWithBTreeKey;
  // 128 or more units is 0x4000E.
  AttributeFileKey(std::uint32_t fileId, std::uint32_t startBlock, std::span<const std::uint16_t> name);
};
class AttributeFileCaseSensitiveKey : public AttributeFileKey {
 public:
  using AttributeFileKey::AttributeFileKey;
};

// -1, 0 or 1 by the order of the tree's keys; both keys must have passed
// CheckKey for the format.
int CompareKeys(KeyFormat format, bool binaryNames, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Whether the stored key at the start of `bytes` is one the tree may hold
// and lies inside `bytes`; answers its length with the length field.
bool IsValidKey(KeyFormat format, std::span<const std::uint8_t> bytes, std::size_t& length);

struct KeyAndNodeIndexRecord {
  SpecialFileWithBTreeKey key;
  std::uint32_t node = 0xFFFFFFFF;
};

struct RecordPosition {
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFF;
  static constexpr std::uint16_t kNoRecord = 0xFFFF;
  std::uint32_t node = kNoNode;
  std::uint16_t record = kNoRecord;
  bool Empty() const { return node == kNoNode && record == kNoRecord; }
  bool operator==(const RecordPosition&) const = default;
};

// What the level walk and the tree's steps know of a node without reading
// its records again.
struct NodeBlockDescription {
  std::uint32_t node = 0;
  std::uint32_t fLink = 0;
  std::uint32_t bLink = 0;
  std::int8_t kind = 0;
  std::uint8_t height = 0;
};
struct SpecialFileWithBTreeNodeDescription : NodeBlockDescription {
  std::uint16_t numRecords = 0;
  KeyAndNodeIndexRecord first;
  KeyAndNodeIndexRecord last;
};

// ---------------------------------------------------------------------------
// Nodes

// One node of the tree over a buffer that the node cache (or the tree, for
// the header node) lends. Records are bounded spans inside the node.
class NodeBlock {
 public:
  explicit NodeBlock(std::uint16_t nodeSize) : nodeSize_(nodeSize) {}
  ~NodeBlock();
  NodeBlock(const NodeBlock&) = delete;
  NodeBlock& operator=(const NodeBlock&) = delete;

  // A null buffer is 0x4000E. The old buffer (if any) and the new one are
  // zero-filled; the block is no longer loaded.
  void SetBuffer(std::uint8_t* buffer);
  // Zero-fills the buffer and lets it go.
  void ReleaseBuffer();
  bool HasBuffer() const { return buffer_ != nullptr; }
  bool IsLoaded() const { return loaded_; }
  void SetLoaded(bool loaded) { loaded_ = loaded; }
  bool IsModified() const { return modified_; }
  void SetModified(bool modified) { modified_ = modified; }
  std::uint16_t NodeSize() const { return nodeSize_; }
  // Pins: a pinned block keeps its buffer (the cache evicts around it).
  void Pin() { ++pins_; }
  void Unpin() { --pins_; }
  bool IsPinned() const { return pins_ > 0; }

  // Byte access needs a buffer and a loaded node (0x4000E); RawData and
  // InitializeAs need only the buffer.
  std::span<std::uint8_t> RawData();
  Codec::HfsPlus::NodeDescriptorView NodeDescriptor();
  std::uint16_t NumRecords();
  std::int8_t Kind();
  std::uint8_t Height();
  std::uint32_t NextNodeIndex();
  std::uint32_t PreviousNodeIndex();
  void SetNextNodeIndex(std::uint32_t n);
  void SetPreviousNodeIndex(std::uint32_t n);

  // Record i as its bytes; i at or past numRecords is 0x40011.
  std::span<std::uint8_t> NodeRecord(std::uint16_t i);
  std::uint16_t NodeRecordLength(std::uint16_t i);
  // Bytes between the last record and the offset table; 0x4000D when they
  // overlap.
  int FreeSpaceSize();

  // kind -1..2 (else 0x4000D): empty node with the links and height.
  void InitializeAs(std::int8_t kind, std::uint32_t bLink, std::uint32_t fLink, std::uint8_t height);
  // Puts `record` at position p (p <= numRecords), moving later records up;
  // a record that does not fit is 0x4000D.
  void InsertRecord(std::uint16_t p, std::span<const std::uint8_t> record);
  // Removes record i (0x4000D past the end), zero-fills the freed bytes and
  // marks the node modified.
  void DeleteRecord(std::uint16_t i);
  // Copies of records k.. to the end, which leave the node.
  std::vector<std::vector<std::uint8_t>> TakeRecordsFrom(std::uint16_t k);
  // The first record from which all later records must leave so that
  // `needed` bytes fit; 0xFFFF for an empty node; 0x4000D when even all
  // records are not enough.
  std::uint16_t CalculateOverflowBegin(std::uint32_t needed);
  bool CanInsertRecord(std::uint16_t p, std::uint32_t length);

  // The layout checks of a node as it was read: kind, record count, the
  // offset table. Breaks are 0x4000D.
  void CheckLayout();

 private:
  Codec::HfsPlus::NodeView View();
  void CheckAccess(bool needLoaded) const;
  std::uint16_t Offset(std::uint16_t i);

  std::uint8_t* buffer_ = nullptr;
  std::uint16_t nodeSize_;
  bool loaded_ = false;
  bool modified_ = false;
  int pins_ = 0;
};

// A pinned node for the span of a tree step: its buffer stays while any
// handle to it lives.
class NodeRef {
 public:
  NodeRef() = default;
  explicit NodeRef(NodeBlock* block) : block_(block) {
    if (block_) block_->Pin();
  }
  NodeRef(const NodeRef& other) : NodeRef(other.block_) {}
  NodeRef& operator=(const NodeRef& other) {
    NodeRef copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  ~NodeRef() {
    if (block_) block_->Unpin();
  }
  NodeBlock* operator->() const { return block_; }
  NodeBlock& operator*() const { return *block_; }

 private:
  NodeBlock* block_ = nullptr;
};

// Records waiting to go into one level of the tree, in order. A record
// longer than the tree's record buffer is 0x40006.
class RecordBufferArray {
 public:
  explicit RecordBufferArray(std::uint16_t bufferSize) : bufferSize_(bufferSize) {}
  void Add(std::span<const std::uint8_t> record);
  std::size_t Count() const { return records_.size(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const;
  void Remove(std::size_t i);
  std::uint16_t BufferSize() const { return bufferSize_; }

 private:
  std::uint16_t bufferSize_;
  std::deque<std::vector<std::uint8_t>> records_;
};

// ---------------------------------------------------------------------------
// Node cache

// One block per node of the tree, `slotCount` node buffers. While filling,
// slots are taken in order; once full, a hit moves one slot towards the
// most-recently-used end (the last slot) and a miss takes the first slot
// from the other end whose node is clean and not pinned. When every slot is
// pinned the cache takes one more buffer; Trim gives such extra buffers
// back once their nodes are clean and no longer pinned.
class NodesCache {
 public:
  static constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;

  // 0 slots is 0x4000E.
  NodesCache(std::uint8_t slots, std::uint16_t nodeSize);
  ~NodesCache();
  // `count` nodes, a block for each node from 1 on.
  void Init(std::uint32_t count);
  // Blocks for the new nodes; a smaller count is 0x4000E.
  void Increase(std::uint32_t newCount);
  std::uint32_t NodeCount() const { return static_cast<std::uint32_t>(nodes_.size()); }
  bool Initialized() const { return !nodes_.empty(); }
  // The node's block (null for node 0); past the count is 0x4000E.
  NodeBlock* BlockOf(std::uint32_t node) const;
  bool Holds(std::uint32_t node) const;
  bool Full() const { return full_; }
  // The node's block with a buffer (not loaded after a fill or an
  // eviction). Every slot held by a modified or pinned node: 0x4000D when
  // some are only modified, one more slot when all are pinned.
  NodeBlock& operator[](std::uint32_t node);
  // Slots in use, from slot 0 up to the first empty one.
  std::size_t CachedNodeCount() const;
  // The block in slot i and its node; an empty slot or one past the end is
  // 0x4000E.
  NodeBlock& CachedNodeByIndex(std::size_t slot, std::uint32_t& node) const;
  std::size_t SlotCount() const { return slots_.size(); }
  std::uint32_t SlotNode(std::size_t slot) const { return slots_.at(slot).node; }
  void Trim();
  // Misses that found the cache full (each preceded by the tree's flush).
  std::uint64_t FullMisses() const { return fullMisses_; }
  void CountFullMiss() { ++fullMisses_; }
  // Buffers taken past the slot count because every slot was pinned.
  std::uint64_t PinnedGrowths() const { return pinnedGrowths_; }

 private:
  struct Slot {
    std::uint32_t node = kEmptySlot;
    std::size_t buffer = 0;
  };
  void Take(Slot& slot, std::uint32_t node);

  std::uint16_t nodeSize_;
  std::uint8_t baseSlots_;
  bool full_ = false;
  std::vector<std::unique_ptr<NodeBlock>> nodes_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::uint64_t fullMisses_ = 0;
  std::uint64_t pinnedGrowths_ = 0;
};

// ---------------------------------------------------------------------------
// Node map

// Bit n is node n, over the header's map record and the map nodes' records
// in chain order.
class BTreeMap {
 public:
  // Appends a map record's bits; `node` is the node that holds it (0: the
  // header node). The map is uninitialised until Initialize.
  void Increase(std::span<const std::uint8_t> record, std::uint32_t node);
  void Initialize();
  bool Initialized() const { return initialized_; }
  bool operator[](std::uint32_t node) const;
  std::uint32_t FindZero();
  void SetInBTreeMap(std::uint32_t node, bool value);
  bool IsBTreeMapFull() const;
  std::uint32_t BitCount() const { return bitmap_ ? bitmap_->BitCount() : 0; }
  // The map's bytes in on-disk order, record after record.
  std::span<const std::uint8_t> BTreeMapRawData() const;
  const std::vector<std::uint32_t>& MapNodes() const { return mapNodes_; }
  const std::vector<std::size_t>& RecordLengths() const { return recordLengths_; }
  bool modified = false;

 private:
  void Check(bool needInitialized) const;

  std::unique_ptr<Bitmap> bitmap_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint32_t> mapNodes_;
  std::vector<std::size_t> recordLengths_;
  bool initialized_ = false;
};

// ---------------------------------------------------------------------------
// The tree

// The largest key and data of each tree, its record buffer and the free
// space below which a node counts as full.
struct BTreeLimits {
  std::uint16_t maxKey;
  std::uint16_t maxData;
  std::uint16_t leafFullBelow;
  std::uint16_t indexFullBelow;
  constexpr std::uint16_t RecordBufferSize() const { return static_cast<std::uint16_t>((maxKey + 1) / 2 * 2 + (maxData + 1) / 2 * 2); }
};
inline constexpr BTreeLimits kCatalogLimits{518, 248, 518, 522};
inline constexpr BTreeLimits kExtentsLimits{12, 64, 76, 16};
inline constexpr BTreeLimits kAttributesLimits{268, 88, 268, 272};
inline constexpr std::uint8_t kNodeCacheSlots = 8;
static_assert(kCatalogLimits.RecordBufferSize() == 766 && kExtentsLimits.RecordBufferSize() == 76 &&
              kAttributesLimits.RecordBufferSize() == 356);

class BTree {
 public:
  BTree(std::uint16_t nodeSize, std::uint8_t slots, KeyFormat format, const BTreeLimits& limits);
  virtual ~BTree();
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  // Owner's operations: read one node into its block (then AcceptLoadedNode),
  // grow the file by one clump, write every change, refuse a change (read-
  // only 0x4000C, incomplete extents 0x4000D), mark the tree modified.
  virtual void LoadNode(std::uint32_t node, NodeBlock& block) = 0;
  virtual void AllocateNewUnusedNodesBunch() = 0;
  virtual void FlushTree() = 0;
  virtual void CheckCanRead() = 0;
  virtual void CheckCanChange() = 0;
  virtual void MarkModified() = 0;

  // The loaded, pinned block of node n (not the header node): n at or past
  // the node count, or node 0, is 0x4000D. A miss on a full cache flushes
  // the tree first.
  NodeRef Node(std::uint32_t n);
  SpecialFileWithBTreeNodeDescription NodeDescription(std::uint32_t n);
  NodeBlock& HeaderNode() { return headerNode_; }
  Codec::HfsPlus::HeaderRecordView HeaderRecord();
  std::uint16_t NodeSizeBytes() const { return nodeSize_; }
  std::uint32_t NodeCount() const { return cache_.NodeCount(); }
  KeyFormat Format() const { return format_; }
  bool BinaryNames() const { return binaryNames_; }
  const BTreeLimits& Limits() const { return limits_; }
  NodesCache& Cache() { return cache_; }
  BTreeMap& Map() { return map_; }

  // The key of record i and its data (behind the key, padded to even).
  std::span<const std::uint8_t> RecordKey(NodeBlock& node, std::uint16_t i);
  std::span<std::uint8_t> RecordData(NodeBlock& node, std::uint16_t i);
  // The child of index record i.
  std::uint32_t ChildOf(NodeBlock& node, std::uint16_t i);
  int Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    return CompareKeys(format_, binaryNames_, a, b);
  }

  // The position of an equal key at the height, or where it would go; the
  // empty position when the tree is lower than the height.
  RecordPosition FindPositionByKey(std::span<const std::uint8_t> key, std::uint8_t height = 1);
  bool IsPositionContainsLastRecordOnHeight(const RecordPosition& position, std::uint8_t height);
  // Inserts a record (key, data) at the height; equal keys are not refused.
  void AddRecord(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::uint8_t height = 1);
  // Removes the leaf record at `position`, whose key is `key`.
  void DeleteRecord(std::span<const std::uint8_t> key, const RecordPosition& position);
  // Allocates a node (kind -1, 0 or 2) chained behind `previous`.
  std::uint32_t AddNode(std::int8_t kind, std::uint8_t height, std::uint32_t previous);
  // Frees an empty node.
  void DeleteNode(std::uint32_t node);
  void LoadBTreeMap();
  bool IsTreeEmpty();
  bool IsRootLeaf();
  std::uint32_t LastNodeIndexForHeight(std::uint8_t height);
  bool IsNodeFull(std::uint32_t node);

 protected:
  // The checks of a node just read: layout, kind and height, keys and
  // child numbers. A break is 0x4000D.
  void AcceptLoadedNode(std::uint32_t node, NodeBlock& block);
  // After the header node was read: its descriptor, node size and counts.
  void AcceptHeaderNode();
  // Writes the map into the header's and the map nodes' records.
  void StoreMapIntoNodes();
  void SetBinaryNames(bool binary) { binaryNames_ = binary; }
  std::uint8_t* HeaderBuffer() { return headerBuffer_.get(); }

  NodesCache cache_;

 private:
  class Operation;
  std::vector<std::uint8_t> MakeRecord(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) const;
  std::vector<std::uint8_t> MakeIndexRecord(const SpecialFileWithBTreeKey& key, std::uint32_t child);
  void InsertAt(std::uint32_t node, std::uint16_t p, std::span<const std::uint8_t> record, std::uint8_t height,
                const SpecialFileWithBTreeKey* formerFirst);
  void PlaceQueue(std::uint32_t node, std::deque<std::vector<std::uint8_t>>& queue, std::uint8_t height);
  std::uint32_t InsertNodeAfter(std::uint32_t node, std::int8_t kind, std::uint8_t height);
  void MakeRootAbove(std::uint32_t node);
  void AddIndexRecordFor(std::uint32_t node, std::uint8_t height);
  // The index record at `level` that points at `child`, found by the key the
  // parents carry for it.
  RecordPosition FindParentRecord(std::span<const std::uint8_t> key, std::uint32_t child, std::uint8_t level);
  // After node's first key changed from `formerFirst`: the index records
  // above it take the new first key.
  void CorrectIndexRecordsForNode(std::uint32_t node, std::uint8_t height, const SpecialFileWithBTreeKey& formerFirst);
  void RemoveFromParents(std::span<const std::uint8_t> key, std::uint32_t child, std::uint8_t level);
  SpecialFileWithBTreeKey FirstKeyForNode(std::uint32_t node);
  void CheckNodeRecords(NodeBlock& block);
  void CountStep(std::uint32_t& steps);

  std::uint16_t nodeSize_;
  KeyFormat format_;
  BTreeLimits limits_;
  bool binaryNames_ = false;
  std::unique_ptr<std::uint8_t[]> headerBuffer_;
  NodeBlock headerNode_;
  BTreeMap map_;
  int operationDepth_ = 0;
};

}  // namespace hfsplus

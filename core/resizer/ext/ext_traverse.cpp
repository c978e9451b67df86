// The directory-tree traversal of a file-level backup: from the root, every
// directory entry becomes an item that the visitor judges by its path. Items
// wait in a queue ordered by the block they need next (the inode-table block
// of their inode, then the first map or directory block), so the volume is
// read in ascending order as far as the tree allows. A directory the visitor
// keeps only for what lies below it waits as a record until its children
// are settled. The kept inodes and the blocks a restore of them needs become
// the filter bitmap and the used-block bitmap.
#include "core/resizer/ext/ext_traverse.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "core/common/text_convert.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/file_filter.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext = Codec::Ext;

// ---- LinkCounter ----

void LinkCounter::Create(std::uint32_t keys) {
  // The nodes in free_ lie in blocks that tree_ allocated, so the free list must be emptied
  // together with the tree; a pointer kept here would outlast its pool.
  tree_.Clear();
  free_.clear();
  bits_.Create(keys);
}

// A count lives in two places: a clear bit means 0, a set bit without a tree node means 1, and any
// other value, negative ones included, has a set bit and a node. Only the uncommon counts cost a
// node. The cast is there because the lookup is not const; nothing is changed through it.
std::int32_t LinkCounter::Get(std::uint32_t key) const {
  if (!bits_.IsSet(key)) return 0;
  auto& tree = const_cast<Common::BalancedTree&>(tree_);
  const Common::BalancedTree::Link link = tree.Find(key);
  return link ? static_cast<const Node*>(*link)->count : 1;
}

// Nodes come from pools of kPoolNodes owned by the tree and are reused through free_, so none is
// deleted singly. The pool is pushed from its last node to its first, which makes the first node
// the next one handed out.
LinkCounter::Node* LinkCounter::NewNode(std::uint32_t key, std::int32_t count) {
  if (free_.empty()) {
    void* block = tree_.AllocateBlock(sizeof(Node) * kPoolNodes);
    if (!block) throw NotEnoughMemory(CORVANE_HERE);
    auto* nodes = static_cast<Node*>(block);
    for (std::uint32_t i = kPoolNodes; i-- > 0;) free_.push_back(new (nodes + i) Node());
  }
  Node* node = free_.back();
  free_.pop_back();
  // A recycled node still carries the links of its earlier place in the tree, so they are cleared
  // before it goes in again.
  node->left = node->right = nullptr;
  node->key = key;
  node->count = count;
  bool inserted = false;
  tree_.Insert(node, inserted);
  // A node for this key already exists, which Add rules out by looking first. The unused node goes
  // back to the free list before the throw.
  if (!inserted) {
    free_.push_back(node);
    ThrowInternalError(CORVANE_HERE, Msg::ExtIntItemInTree);
  }
  return node;
}

void LinkCounter::FreeNode(Node* node) { free_.push_back(node); }

// Keeps the rule that no node holds 0 or 1. For a fresh key, +1 only sets the bit, a second +1
// creates a node with 2, the next -1 gives 1 and drops the node, and one more -1 clears the bit. A
// first change of -1 is stored as a node with -1.
void LinkCounter::Add(std::uint32_t key, std::int32_t delta) {
  if (delta == 0) return;
  if (!bits_.IsSet(key)) {
    bits_.Set(key, true);
    if (delta != 1) NewNode(key, delta);
    return;
  }
  const Common::BalancedTree::Link link = tree_.Find(key);
  if (link) {
    auto* node = static_cast<Node*>(*link);
    const std::int64_t sum = std::int64_t{node->count} + delta;
    // Both results can be expressed by the bit alone, so the node is released; the bit stays set
    // for 1 and is cleared for 0. The sum is taken in 64 bits so that adding two 32-bit values
    // cannot overflow.
    if (sum == 0 || sum == 1) {
      tree_.Erase(link);
      FreeNode(node);
      if (sum == 0) bits_.Set(key, false);
    } else {
      node->count = static_cast<std::int32_t>(sum);
    }
    return;
  }
  if (delta == -1) {
    bits_.Set(key, false);
    return;
  }
  // The bit without a node stood for 1, hence delta + 1: a change of +1 makes a node with 2.
  NewNode(key, static_cast<std::int32_t>(std::int64_t{delta} + 1));
}

// ---- RangeCollection ----

void RangeCollection::Add(std::uint64_t first, std::uint64_t count) {
  // Ranges are half-open and grow only at the most recent one, at either end: blocks 100, then 101
  // to 103, then 99 become the single range [99, 104). A run that touches an older range still
  // gets its own entry, so the list is neither sorted nor fully merged.
  if (count == 0) return;
  const std::uint64_t end = first + count;
  if (!ranges_.empty()) {
    auto& last = ranges_.back();
    if (last.second == first) {
      last.second = end;
      return;
    }
    if (end == last.first) {
      last.first = first;
      return;
    }
  }
  ranges_.emplace_back(first, end);
}

void RangeCollection::CopyToBitmap(Bitmap& bitmap) const {
  // Every range is checked before the first bit is set, so a refused list leaves the bitmap as it
  // was. The end is compared first, in 64 bits, because the casts that follow would cut a larger
  // number. A block that is already set counts as claimed twice and throws.
  for (const auto& [first, end] : ranges_) {
    if (end > bitmap.BitCount() || bitmap.CountUsed(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)))
      throw InvalidBlockList(CORVANE_HERE);
  }
  for (const auto& [first, end] : ranges_)
    bitmap.SetRange(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end), true);
}

// ---- inode blocks ----

namespace ext_traverse {
// Bounds the recursion through an extent tree; a header that claims a greater depth is refused as
// corrupt.
inline constexpr std::uint32_t kMaxTreeDepth = 5;
inline constexpr std::uint32_t kRootDirInode = 2;
inline constexpr std::uint32_t kBadBlocksInode = 1;
inline constexpr std::uint32_t kResizeInode = 7;
// These are the results of Process. They share numbers with the decisions below (3 is both
// kLeftOut and kAsk, 4 both kPending and kIfBelow), so the two sets must not be mixed.
inline constexpr std::int32_t kIncluded = 0, kLeftOut = 3, kPending = 4;
// Decisions of an item (the visitor's answers 0 to 4, and those the walk
// gives itself).
inline constexpr std::int32_t kKeep = 0, kStart = 1, kKeepAll = 2, kAsk = 3, kIfBelow = 4;
}  // namespace ext_traverse
using namespace ext_traverse;

// Tells whether the block area of the inode may be read as a map. Inodes below firstIno_ pass
// whatever their type, since reserved inodes can own blocks without having a file mode. Inline
// data is refused with an exception instead of being read as pointers.
bool Ext2fsProcessor::InodeMapsBlocks(std::uint32_t number, const std::uint8_t* inode) const {
  const std::uint16_t type = ext::InodeAt(inode).Mode() & ext::Inode::kTypeMask;
  const std::uint32_t flags = ext::InodeAt(inode).Flags();
  if (flags & ext::Inode::kFlagInlineData) throw CorruptInode(CORVANE_HERE);
  if (type == ext::Inode::kChar || type == ext::Inode::kBlockDev || type == ext::Inode::kFifo ||
      type == ext::Inode::kSocket)
    return false;
  if (type == ext::Inode::kSymlink && !(flags & ext::Inode::kFlagExtents)) {
    // A fast symbolic link keeps its target in the block area.
    std::uint64_t blocks512 = ext::InodeAt(inode).BlocksLo();
    // The sector count includes the attribute block, which says nothing about the target. With
    // 4096-byte blocks and an attribute block, a count of 8 becomes 0 and the link is a fast one;
    // a count of 16 leaves 8 and the link has a data block. The minimum keeps a count that is too
    // small from wrapping.
    if (InodeAttributeBlock(inode) != 0) blocks512 -= std::min<std::uint64_t>(blocks512, blockSize_ / 512);
    return blocks512 != 0;
  }
  return type == ext::Inode::kRegular || type == ext::Inode::kDir || type == ext::Inode::kSymlink ||
         number < firstIno_;
}

std::uint64_t Ext2fsProcessor::InodeAttributeBlock(const std::uint8_t* inode) const {
  // The high half is used only with the 64-bit feature; without it the number is the low 32 bits
  // alone. Zero means that the inode has no attribute block.
  std::uint64_t acl = ext::InodeAt(inode).FileAclLo();
  if (super_.featureIncompat & ext::Incompat::k64Bit) acl |= std::uint64_t{ext::InodeAt(inode).FileAclHigh()} << 32;
  return acl;
}

// Walks the map of one inode, extent tree or classic pointers, and reports data runs as (logical,
// physical, count) and each map block before it is read. Every reported number has been checked
// against [firstDataBlock_, limit); a bad one throws CorruptInode, by which time earlier blocks
// have already been reported.
void Ext2fsProcessor::ForEachInodeBlock(const std::uint8_t* inode,
                                        const std::function<void(std::uint64_t, std::uint8_t*)>& read,
                                        const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>& data,
                                        const std::function<void(std::uint64_t)>& map, std::uint64_t limit) const {
  const auto checked = [&](std::uint64_t block, std::uint64_t count) {
    // The count is compared with what remains below the limit, not added to the block, so a huge
    // block number cannot overflow the test.
    if (block < firstDataBlock_ || block >= limit || count > limit - block) throw CorruptInode(CORVANE_HERE);
    return block;
  };
  const std::uint8_t* iblock = inode + ext::Inode::kBlock;
  if (ext::InodeAt(inode).Flags() & ext::Inode::kFlagExtents) {
    std::function<void(const std::uint8_t*, std::size_t, std::uint32_t, bool)> node =
        [&](const std::uint8_t* n, std::size_t bytes, std::uint32_t depth, bool root) {
          const ext::ExtentHeader h = ext::DecodeExtentHeader(n);
          // The capacity the header states must fit the bytes at hand and the entries must fit
          // that capacity, which keeps the loop below inside the buffer. The root sets the depth;
          // each child must be exactly one level lower, so a tree that points back to itself
          // cannot recurse without end.
          if (h.magic != ext::Extent::kMagic || h.entries > h.max ||
              ext::Extent::kHeaderBytes + std::size_t{h.max} * ext::Extent::kEntryBytes > bytes ||
              h.depth > kMaxTreeDepth || (!root && h.depth != depth))
            throw CorruptInode(CORVANE_HERE);
          for (std::uint32_t i = 0; i < h.entries; ++i) {
            const std::uint8_t* e = n + ext::Extent::kHeaderBytes + std::size_t{i} * ext::Extent::kEntryBytes;
            if (h.depth == 0) {
              const ext::ExtentRecord r = ext::DecodeExtent(e);
              if (r.length == 0) throw CorruptInode(CORVANE_HERE);
              data(r.logical, checked(r.physical, r.length), r.length);
            } else {
              const std::uint64_t child = checked(ext::IndexChild(e), 1);
              map(child);
              // Each level has its own buffer, because the loop of the parent goes on reading its
              // entries after the child returns.
              std::vector<std::uint8_t> block(blockSize_);
              read(child, block.data());
              node(block.data(), blockSize_, h.depth - 1u, false);
            }
          }
        };
    node(iblock, ext::Inode::kBlockBytes, 0, true);
    return;
  }
  const std::uint64_t apb = blockSize_ / 4;
  std::vector<std::vector<std::uint8_t>> levels(3, std::vector<std::uint8_t>(blockSize_));
  std::function<void(std::uint64_t, int, std::uint64_t)> indirect = [&](std::uint64_t block, int level,
                                                                        std::uint64_t base) {
    map(checked(block, 1));
    std::vector<std::uint8_t>& bytes = levels[static_cast<std::size_t>(level - 1)];
    read(block, bytes.data());
    // The number of file blocks one pointer of this level covers: 1 at level 1, and with 4096-byte
    // blocks 1024 at level 2 and 1048576 at level 3. It gives the child at index j its logical
    // start.
    std::uint64_t span = 1;
    for (int l = 1; l < level; ++l) span *= apb;
    for (std::uint64_t j = 0; j < apb; ++j) {
      const std::uint32_t child = ext::BlockPointerAt(bytes.data(), j);
      if (child == 0) continue;
      if (level == 1)
        data(base + j, checked(child, 1), 1);
      else
        indirect(child, level - 1, base + j * span);
      // A deeper level reuses its own buffer; this level's stays intact.
    }
  };
  for (std::uint32_t i = 0; i < 12; ++i)
    if (const std::uint32_t b = ext::BlockPointerAt(iblock, i)) data(i, checked(b, 1), 1);
  // Slots 12, 13 and 14 hold the single, double and triple indirect blocks. With 4096-byte blocks
  // their first logical blocks are 12, 1036 and 1049612. The base advances even when a slot is
  // zero, so a hole does not shift the blocks after it.
  std::uint64_t base = 12, span = apb;
  for (int level = 1; level <= 3; ++level) {
    if (const std::uint32_t b = ext::BlockPointerAt(iblock, 11 + static_cast<std::uint32_t>(level)))
      indirect(b, level, base);
    base += span;
    span *= apb;
  }
}

// Sets the bits of the blocks the layout itself owns, with the inode tables only on request. It
// only adds bits, so the caller may pass a bitmap that already has some.
void Ext2fsProcessor::MarkFixedMetadata(Bitmap& blocks, bool tables) const {
  blocks.SetRange(0, firstDataBlock_, true);
  const bool resizeHolds = (super_.featureCompat & ext::Compat::kResizeInode) != 0;
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint64_t first = GroupFirstBlock(g);
    const std::uint32_t overhead = GroupSuperblockOverhead(g);
    // Descriptor blocks reserved for growth are mapped by the resize inode, so they are left to
    // whoever walks that inode. With an overhead of 258 blocks of which 256 are reserved, only the
    // first 2 are marked here.
    const std::uint32_t reserved = resizeHolds && overhead > reservedGdt_ && GroupHasSuperblock(g) &&
                                           std::uint64_t{g} < std::uint64_t{descBlocks_} * (blockSize_ / descSize_)
                                       ? reservedGdt_
                                       : 0;
    blocks.SetRange(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(first + overhead - reserved), true);
    blocks.Set(static_cast<std::uint32_t>(GroupBlockBitmap(g)), true);
    blocks.Set(static_cast<std::uint32_t>(GroupInodeBitmap(g)), true);
    if (tables)
      blocks.SetRange(static_cast<std::uint32_t>(GroupInodeTable(g)),
                      static_cast<std::uint32_t>(GroupInodeTable(g) + itableBlocks_), true);
  }
  // The multiple-mount protection block belongs to no inode; a volume
  // without it is refused at mount.
  if (super_.featureIncompat & ext::Incompat::kMmp) {
    const std::uint64_t mmp = Codec::ViewOver<ext::ConstSuperBlockView>(sb_.data()).MmpBlock();
    if (mmp >= firstDataBlock_ && mmp < blocks.BitCount()) blocks.Set(static_cast<std::uint32_t>(mmp), true);
  }
}

// Follows the on-disk orphan list, which starts in the superblock and is chained through the
// deletion-time field of each inode. No links left means a file to be deleted, otherwise one whose
// truncation was under way. Both lists come out in ascending order.
void Ext2fsProcessor::CollectOrphanedAndTruncatedInodes(std::vector<std::uint32_t>& orphans,
                                                         std::vector<std::uint32_t>& truncated) {
  orphans.clear();
  truncated.clear();
  Bitmap seen;
  seen.Create(inodesCount_);
  std::vector<std::uint8_t> inode;
  for (std::uint32_t number = Codec::ViewOver<ext::ConstSuperBlockView>(sb_.data()).LastOrphan(); number != 0;) {
    // An inode met a second time means the chain is a loop, which would otherwise never end.
    if (number < firstIno_ || number > inodesCount_ || seen.IsSet(number - 1)) throw CorruptInode(CORVANE_HERE);
    seen.Set(number - 1, true);
    ReadInode(number, inode);
    (ext::InodeAt(inode.data()).LinksCount() == 0 ? orphans : truncated).push_back(number);
    number = ext::InodeAt(inode.data()).Dtime();
  }
  std::sort(orphans.begin(), orphans.end());
  std::sort(truncated.begin(), truncated.end());
}

// ---- the traversal ----

class Ext2fsProcessor::Traversal {
 public:
  explicit Traversal(Ext2fsProcessor& p) : p_(p) {}
  // Queued items are owned through raw pointers in their buckets, so a walk that ends by an
  // exception frees them here. The buckets themselves lie in memory of the tree and are not
  // deleted one by one.
  ~Traversal() {
    Common::BalancedTree::Iterator it;
    for (it.Start(queue_.root); it.Current(); it.Next())
      for (Item* item = static_cast<Bucket*>(it.Current())->head; item;) {
        Item* next = item->next;
        delete item;
        item = next;
      }
  }

  void Run();

 private:
  struct Item {
    Item* next = nullptr;
    std::uint32_t key = 0;  // the block this item needs next
    std::uint32_t number = 0;
    std::uint32_t parent = 0;
    std::int32_t decision = kAsk;
    std::vector<std::uint8_t> inode;  // empty until loaded
    std::u16string path;
  };
  // All queued items that wait for the same block, so that one read can serve them in turn. A
  // bucket in the tree has at least one item; TakeNext removes it with its last.
  struct Bucket : Common::TreeNode {
    Item* head = nullptr;  // ascending inode numbers
  };
  // A directory kept only if something below it is kept, waiting for its
  // children.
  struct DirRecord {
    std::uint32_t parent = 0;
    // Children without a result yet. At zero, with none kept, the directory is left out.
    std::uint32_t pending = 0;
    std::uint64_t attribute = 0;
    RangeCollection ranges;
  };
  // What one walk of an inode found: the blocks it owns and, for a directory, whether a child was
  // kept at once and how many are still queued.
  struct Walked {
    RangeCollection ranges;
    std::uint64_t attribute = 0;
    std::uint64_t dataBlocks = 0;
    bool childKept = false;
    std::uint32_t pending = 0;
  };

  void Queue(std::unique_ptr<Item> item);
  std::unique_ptr<Item> TakeNext();
  std::unique_ptr<Item> MakeItem(std::uint32_t number, std::uint32_t parent, std::int32_t decision,
                                 const std::u16string& parentPath, const std::u16string& name);
  // The block the item reads next once its inode is loaded: the first map
  // block of a file, the first block of a directory the walk descends into.
  std::uint32_t KeyBlock(const Item& item);
  void ReadCached(std::uint64_t block);
  std::int32_t Process(std::unique_ptr<Item> item, bool keysDone);
  void Walk(Item& item, Walked& walked);
  void ParseDirectoryBlock(Item& item, const std::uint8_t* block, bool first, Walked& walked);
  void Account(std::uint32_t number, const std::uint8_t* inode, const Walked& walked);
  void AccountBlocks(const RangeCollection& ranges, std::uint64_t attribute);
  void Settle(std::uint32_t parent, std::int32_t result);

  Ext2fsProcessor& p_;
  Common::BalancedTree queue_;
  std::vector<Bucket*> freeBuckets_;
  // Keyed by the inode number of the waiting directory, which is what its children carry as their
  // parent.
  std::map<std::uint32_t, DirRecord> records_;
  std::vector<std::uint8_t> cache_;
  // Starts at a number no block has, so the first comparison fails and the block is read.
  std::uint64_t cachedBlock_ = ~0ull;
  std::uint32_t position_ = 0;  // the block after the last one read
  // One bit per inode, at number - 1. It is set once the blocks of the inode are accounted, so it
  // also tells a further hard link from a first visit.
  Bitmap selected_;
  Bitmap blocks_;
  Bitmap walkedDirectories_;
};

// Takes over the item and files it under its key. Key 0 is reserved for items that need no further
// read and must be processed at once, so it is refused here.
void Ext2fsProcessor::Traversal::Queue(std::unique_ptr<Item> item) {
  if (item->key == 0) ThrowInternalError(CORVANE_HERE, Msg::ExtIntImmediateItem);
  Common::BalancedTree::Link link = queue_.Find(item->key);
  Bucket* bucket = nullptr;
  if (link) {
    bucket = static_cast<Bucket*>(*link);
  } else {
    if (freeBuckets_.empty()) {
      constexpr std::uint32_t kPool = 1023;
      void* block = queue_.AllocateBlock(sizeof(Bucket) * kPool);
      if (!block) throw NotEnoughMemory(CORVANE_HERE);
      for (std::uint32_t i = kPool; i-- > 0;) freeBuckets_.push_back(new (static_cast<Bucket*>(block) + i) Bucket());
    }
    bucket = freeBuckets_.back();
    freeBuckets_.pop_back();
    bucket->left = bucket->right = nullptr;
    bucket->key = item->key;
    bucket->head = nullptr;
    bool inserted = false;
    queue_.Insert(bucket, inserted);
  }
  Item** at = &bucket->head;
  while (*at && (*at)->number < item->number) at = &(*at)->next;
  item->next = *at;
  *at = item.release();
}

// Sweeps the volume upwards and then starts over: at position 500 with keys 100, 480 and 520, the
// item at 520 comes first, then 100. Returns null when the queue is empty.
std::unique_ptr<Ext2fsProcessor::Traversal::Item> Ext2fsProcessor::Traversal::TakeNext() {
  // The smallest key at or after the current position, else the smallest.
  Common::BalancedTree::Link best = nullptr;
  // The search keeps the link that points to the node, not the node, because Erase needs that link
  // to take the bucket out of the tree.
  for (Common::BalancedTree::Link link = &queue_.root; *link;) {
    if ((*link)->key >= position_) {
      best = link;
      link = &(*link)->left;
    } else {
      link = &(*link)->right;
    }
  }
  if (!best) best = queue_.MinimumLink();
  if (!best) return nullptr;
  auto* bucket = static_cast<Bucket*>(*best);
  std::unique_ptr<Item> item(bucket->head);
  bucket->head = item->next;
  item->next = nullptr;
  if (!bucket->head) {
    queue_.Erase(best);
    freeBuckets_.push_back(bucket);
  }
  return item;
}

void Ext2fsProcessor::Traversal::ReadCached(std::uint64_t block) {
  if (block == cachedBlock_) return;
  cache_.resize(p_.blockSize_);
  p_.ReadBlocks(block, 1, cache_.data());
  cachedBlock_ = block;
  position_ = static_cast<std::uint32_t>(block + 1);
}

// Returns 0 when there is nothing worth waiting for: the visitor has not decided yet, the inode
// maps no blocks, or only direct blocks or leaf extents of something not descended into. The
// result only orders the reads, so an out-of-range number is clamped; a damaged extent header
// gives 0 and is refused later, when the map is walked.
std::uint32_t Ext2fsProcessor::Traversal::KeyBlock(const Item& item) {
  if (item.decision == kAsk || !p_.InodeMapsBlocks(item.number, item.inode.data())) return 0;
  const std::uint8_t* inode = item.inode.data();
  const bool dir = (ext::InodeAt(inode).Mode() & ext::Inode::kTypeMask) == ext::Inode::kDir;
  const std::uint8_t* iblock = inode + ext::Inode::kBlock;
  if (ext::InodeAt(inode).Flags() & ext::Inode::kFlagExtents) {
    const ext::ExtentHeader h = ext::DecodeExtentHeader(iblock);
    if (h.magic != ext::Extent::kMagic || h.entries == 0 || h.entries > 4) return 0;
    const std::uint8_t* e = iblock + ext::Extent::kHeaderBytes;
    if (h.depth > 0) return static_cast<std::uint32_t>(std::min<std::uint64_t>(ext::IndexChild(e), p_.blockCount_ - 1));
    if (dir && item.decision != kKeep)
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(ext::DecodeExtent(e).physical, p_.blockCount_ - 1));
    return 0;
  }
  if (dir && item.decision != kKeep) {
    if (const std::uint32_t b = ext::BlockPointerAt(iblock, 0)) return std::min(b, p_.blockCount_ - 1);
  }
  for (std::uint32_t i = 12; i < 15; ++i)
    if (const std::uint32_t b = ext::BlockPointerAt(iblock, i)) return std::min(b, p_.blockCount_ - 1);
  return 0;
}

std::unique_ptr<Ext2fsProcessor::Traversal::Item> Ext2fsProcessor::Traversal::MakeItem(
    std::uint32_t number, std::uint32_t parent, std::int32_t decision, const std::u16string& parentPath,
    const std::u16string& name) {
  auto item = std::make_unique<Item>();
  item->number = number;
  item->parent = parent;
  item->decision = decision;
  item->path = parentPath;
  if (!parentPath.empty() && !name.empty()) item->path += u'/';
  item->path += name;
  std::uint32_t offset = 0;
  const std::uint64_t block = p_.InodeBlock(number, offset);
  // If the table block is in the cache, the inode is loaded now and the key moves on to its map,
  // possibly 0. Otherwise the key is the table block and the inode stays empty, which is how the
  // callers tell the two cases apart.
  if (block == cachedBlock_) {
    item->inode.assign(cache_.begin() + offset, cache_.begin() + offset + p_.inodeSize_);
    item->key = KeyBlock(*item);
  } else {
    item->key = static_cast<std::uint32_t>(block);
  }
  return item;
}

// Takes an item as far as it can go without waiting: asks the visitor, loads the inode, walks the
// blocks. It returns kPending when the item was queued again or became a record, otherwise the
// final result. keysDone is set for items from the queue, whose turn has come, so a loaded one is
// not queued again for the same key.
std::int32_t Ext2fsProcessor::Traversal::Process(std::unique_ptr<Item> item, bool keysDone) {
  if (item->decision == kAsk) {
    // The visitor is asked before the inode is read, so a path it leaves out costs no read here.
    // The answer replaces kAsk, so an item that is queued again is not asked about twice.
    const std::int32_t answer = p_.visitor_->Filter(item->path.c_str());
    if (answer < kFilterKeepItem || answer > kFilterLeaveOutButDescend) throw Canceled(CORVANE_HERE);
    if (answer == kFilterLeaveOut) return kLeftOut;
    item->decision = answer;
  }
  // Another name of an inode already kept. Accounting it again would throw, since its blocks are
  // already set. If this name counts only for what lies below it, it does not keep its parent.
  if (selected_.IsSet(item->number - 1)) return item->decision == kIfBelow ? kLeftOut : kIncluded;
  if (item->inode.empty()) {
    std::uint32_t offset = 0;
    ReadCached(p_.InodeBlock(item->number, offset));
    item->inode.assign(cache_.begin() + offset, cache_.begin() + offset + p_.inodeSize_);
    // A name that leads to a free inode is a damaged directory.
    if (item->number >= p_.firstIno_ && ext::InodeAt(item->inode.data()).LinksCount() == 0)
      throw CorruptDirectory(CORVANE_HERE);
    item->key = KeyBlock(*item);
    if (item->key != 0) {
      Queue(std::move(item));
      return kPending;
    }
  }
  const std::uint8_t* inode = item->inode.data();
  const bool dir = (ext::InodeAt(inode).Mode() & ext::Inode::kTypeMask) == ext::Inode::kDir;
  if (item->decision == kIfBelow && !dir) return kLeftOut;
  // An item handed over directly by the directory parser may have had no key because its decision
  // was open. Now that it is known, the first map or directory block can be looked up and waited
  // for.
  if (!keysDone) {
    item->key = KeyBlock(*item);
    if (item->key != 0) {
      Queue(std::move(item));
      return kPending;
    }
  }
  // A directory has one name: a second walk of it is a loop in the tree.
  if (dir) {
    if (walkedDirectories_.IsSet(item->number - 1)) throw CorruptDirectory(CORVANE_HERE);
    walkedDirectories_.Set(item->number - 1, true);
  }
  Walked walked;
  Walk(*item, walked);
  // One child already kept settles a kIfBelow directory at once. Children still queued will find
  // no record for it later, and Settle stops there.
  if (item->decision != kIfBelow || walked.childKept) {
    Account(item->number, inode, walked);
    return kIncluded;
  }
  if (walked.pending == 0) return kLeftOut;
  // Queued children are taken only by the loop in Run, after this walk has returned, so the record
  // exists before any of them reports its result.
  DirRecord record;
  record.parent = item->parent;
  record.pending = walked.pending;
  record.attribute = walked.attribute;
  record.ranges = std::move(walked.ranges);
  if (!records_.emplace(item->number, std::move(record)).second)
    ThrowInternalError(CORVANE_HERE, Msg::ExtIntItemInTree);
  return kPending;
}

void Ext2fsProcessor::Traversal::Walk(Item& item, Walked& walked) {
  const std::uint8_t* inode = item.inode.data();
  walked.attribute = p_.InodeAttributeBlock(inode);
  // Zero stands for no attribute block; any other value must lie within the volume, because
  // AccountBlocks later sets its bit without a further check.
  if (walked.attribute >= p_.blockCount_ || (walked.attribute != 0 && walked.attribute < p_.firstDataBlock_))
    throw InvalidBlockList(CORVANE_HERE);
  if (!p_.InodeMapsBlocks(item.number, inode)) return;
  const bool dir = (ext::InodeAt(inode).Mode() & ext::Inode::kTypeMask) == ext::Inode::kDir;
  // A directory with kKeep is kept with its own blocks, but its entries are not looked at.
  const bool descend = dir && item.decision != kKeep;
  // The bad-block inode's data blocks are unreadable by definition: a backup
  // keeps only its map.
  const bool keepData = item.number != kBadBlocksInode;
  // Local to this walk: a child processed during parsing may walk a directory of its own or
  // replace the cache, and the entries of this block must stay intact meanwhile.
  std::vector<std::uint8_t> block(p_.blockSize_);
  p_.ForEachInodeBlock(
      inode, [this](std::uint64_t b, std::uint8_t* out) { p_.ReadBlocks(b, 1, out); },
      [&](std::uint64_t logical, std::uint64_t physical, std::uint64_t count) {
        if (keepData) walked.ranges.Add(physical, count);
        walked.dataBlocks += count;
        if (!descend) return;
        for (std::uint64_t i = 0; i < count; ++i) {
          p_.ReadBlocks(physical + i, 1, block.data());
          position_ = static_cast<std::uint32_t>(physical + i + 1);
          ParseDirectoryBlock(item, block.data(), logical + i == 0, walked);
        }
      },
      [&](std::uint64_t mapBlock) { walked.ranges.Add(mapBlock, 1); });
}

void Ext2fsProcessor::Traversal::ParseDirectoryBlock(Item& item, const std::uint8_t* block, bool first,
                                                     Walked& walked) {
  const std::uint32_t bs = p_.blockSize_;
  std::uint32_t pos = 0, index = 0;
  while (pos < bs) {
    if (bs - pos < ext::DirEntry::kHeaderBytes) throw CorruptDirectory(CORVANE_HERE);
    const ext::DirEntryHeader e = ext::DecodeDirEntry(block + pos);
    // The record must hold its header and name, stay inside the block and be a multiple of 4. A
    // 5-byte name needs 13 bytes with the 8-byte header, so its record is at least 16 long. The
    // header size as a minimum also makes the position advance on every pass.
    if (e.recLen < ext::DirEntry::kHeaderBytes + std::uint32_t{e.nameLen} || e.recLen > bs - pos || e.recLen % 4 != 0)
      throw CorruptDirectory(CORVANE_HERE);
    const char* name = reinterpret_cast<const char*>(block + pos + ext::DirEntry::kHeaderBytes);
    const std::string_view text(name, e.nameLen);
    pos += e.recLen;
    // Unused entries are counted too, so that \".\" and \"..\" are expected exactly in the first
    // two places of the first block.
    const std::uint32_t at = index++;
    if (e.inode == 0) continue;
    if (e.inode > p_.inodesCount_ || e.nameLen == 0 || text.find('/') != std::string_view::npos ||
        text.find('\0') != std::string_view::npos)
      throw CorruptDirectory(CORVANE_HERE);
    if (first && at == 0) {
      if (text != "." || e.inode != item.number) throw CorruptDirectory(CORVANE_HERE);
      continue;
    }
    if (first && at == 1) {
      // The parent must be the directory through which the walk came here. The root passes because
      // Run gives it itself as parent.
      if (text != ".." || e.inode != item.parent) throw CorruptDirectory(CORVANE_HERE);
      continue;
    }
    // With a filter bitmap, an entry whose inode is not in it is passed over as if it did not
    // exist: it is neither shown to the visitor nor counted as pending.
    if (p_.filterMode_ && !p_.filterInodes_.IsSet(e.inode - 1)) continue;
    std::int32_t decision = kAsk;
    // Below kKeepAll everything is kept without asking. The journal, and lost+found in the root of
    // the volume, are kept without being descended into; the visitor decides on the rest.
    if (item.decision == kKeepAll)
      decision = kKeepAll;
    else if (e.inode == p_.journalInode_ || (item.decision == kStart && item.number == kRootDirInode && text == "lost+found"))
      decision = kKeep;
    std::u16string wide;
    Common::Utf8ToUtf16(wide, name, e.nameLen);
    std::unique_ptr<Item> child = MakeItem(e.inode, item.number, decision, item.path, wide);
    // The inode lies in a block that is not cached, so the child waits its turn. One with a loaded
    // inode is processed right here, which can recurse into its own directory.
    if (child->key != 0 && child->inode.empty()) {
      Queue(std::move(child));
      ++walked.pending;
      continue;
    }
    const std::int32_t result = Process(std::move(child), false);
    if (result == kIncluded) walked.childKept = true;
    if (result == kPending) ++walked.pending;
  }
  if (pos != bs) throw CorruptDirectory(CORVANE_HERE);
}

// Blocks from the map may belong to one inode only, and the copy throws if one is already set. The
// attribute block is set without that test.
void Ext2fsProcessor::Traversal::AccountBlocks(const RangeCollection& ranges, std::uint64_t attribute) {
  ranges.CopyToBitmap(blocks_);
  // An attribute block may be shared by several inodes.
  if (attribute != 0) blocks_.Set(static_cast<std::uint32_t>(attribute), true);
}

// Called once for each inode, as Process turns away those already selected. Reserved inodes and
// the journal have their blocks kept but do not count as files or add to the byte total.
void Ext2fsProcessor::Traversal::Account(std::uint32_t number, const std::uint8_t* inode, const Walked& walked) {
  AccountBlocks(walked.ranges, walked.attribute);
  selected_.Set(number - 1, true);
  const std::uint16_t type = ext::InodeAt(inode).Mode() & ext::Inode::kTypeMask;
  if (type == ext::Inode::kDir) {
    ++p_.directoryCount_;
  } else if (type == ext::Inode::kRegular && number >= p_.firstIno_ && number != p_.journalInode_) {
    ++p_.fileCount_;
    p_.fileBytes_ += ext::InodeAt(inode).SizeLo() | (std::uint64_t{ext::InodeAt(inode).SizeHigh()} << 32);
  }
}

// Carries a final result up through the waiting directories. With 2 children pending, the first
// one left out lowers the count to 1 and stops; the second removes the record and reports kLeftOut
// to the next parent. A kept child accounts the directory at once and passes kIncluded upwards. It
// ends where no record exists, since that directory is already decided.
void Ext2fsProcessor::Traversal::Settle(std::uint32_t parent, std::int32_t result) {
  while (result != kPending) {
    auto it = records_.find(parent);
    if (it == records_.end()) return;
    DirRecord& record = it->second;
    const std::uint32_t next = record.parent;
    if (result == kIncluded) {
      AccountBlocks(record.ranges, record.attribute);
      selected_.Set(parent - 1, true);
      ++p_.directoryCount_;
      records_.erase(it);
    } else {
      if (--record.pending != 0) return;
      records_.erase(it);
    }
    parent = next;
  }
}

void Ext2fsProcessor::Traversal::Run() {
  selected_.Create(p_.inodesCount_);
  walkedDirectories_.Create(p_.inodesCount_);
  blocks_.Create(p_.blockCount_);
  p_.directoryCount_ = p_.fileCount_ = 0;
  p_.fileBytes_ = 0;
  // Reserved inodes have no directory entry leading to them, apart from the root, so they are
  // queued by number. Their parent 0 never has a record, so settling them does nothing further.
  for (std::uint32_t n = 1; n < p_.firstIno_ && n <= p_.inodesCount_; ++n) {
    std::unique_ptr<Item> item =
        n == kRootDirInode ? MakeItem(n, n, kStart, p_.startText_, {}) : MakeItem(n, 0, kKeepAll, {}, {});
    if (item->key == 0) ThrowInternalError(CORVANE_HERE, Msg::ExtIntImmediateItem);
    Queue(std::move(item));
  }
  while (std::unique_ptr<Item> item = TakeNext()) {
    // The parent is copied first because the item is moved into Process, which may queue it again
    // or free it.
    const std::uint32_t parent = item->parent;
    Settle(parent, Process(std::move(item), true));
  }
  // Each pending child has reported by now, so a record left over means the counts do not match
  // the queue.
  if (!records_.empty()) ThrowInternalError(CORVANE_HERE, Msg::ExtIntDirectoriesLeft);
  if (p_.journalInode_ != 0 && p_.journalInode_ <= p_.inodesCount_ && !selected_.IsSet(p_.journalInode_ - 1))
    ThrowInternalError(CORVANE_HERE, Msg::ExtIntJournalFiltered);
  // A restore needs every superblock copy and descriptor table and the
  // inode-table blocks that hold a kept inode; it rebuilds the bitmaps and
  // zeroes the rest of the tables.
  Bitmap fixed;
  fixed.Create(p_.blockCount_);
  p_.MarkFixedMetadata(fixed, false);
  for (std::uint32_t g = 0; g < p_.groupCount_; ++g) {
    // The bitmaps are taken out in the separate copy, not in blocks_, so no bit that an inode has
    // set there is lost.
    fixed.Set(static_cast<std::uint32_t>(p_.GroupBlockBitmap(g)), false);
    fixed.Set(static_cast<std::uint32_t>(p_.GroupInodeBitmap(g)), false);
  }
  for (std::uint32_t b = 0; b < p_.blockCount_; ++b)
    if (fixed.IsSet(b)) blocks_.Set(b, true);
  // One kept inode keeps its whole table block: with 4096-byte blocks and 256-byte inodes that is
  // the block of 16 inodes around it.
  for (std::uint32_t i = 0; i < p_.inodesCount_; ++i) {
    if (!selected_.IsSet(i)) continue;
    std::uint32_t offset = 0;
    blocks_.Set(static_cast<std::uint32_t>(p_.InodeBlock(i + 1, offset)), true);
  }
  p_.RemoveUnneededBlocks(blocks_, false);
  // The results are swapped in only at the end, because in filter mode the parser reads
  // filterInodes_ throughout the walk. The free counts then describe the filtered volume, where
  // everything not kept is free.
  p_.filterInodes_.Swap(selected_);
  p_.filterBlocks_.Swap(blocks_);
  p_.freeInodes_ = p_.inodesCount_ - p_.filterInodes_.CountUsed(0, p_.inodesCount_);
  p_.freeBlocks_ = p_.blockCount_ - p_.filterBlocks_.CountUsed(0, p_.blockCount_);
}

// ---- the processor's entry points ----

void Ext2fsProcessor::SetFileFilterBitmap(const FileFilterArg* filter) {
  if (!filter || !filter->Present()) return;
  // The parser indexes this bitmap by inode number - 1, so it must have exactly one bit per inode.
  // It has to be set before the traversal runs, and it is copied, so the caller keeps its own.
  if (filter->bitmap->BitCount() != inodesCount_) ThrowInternalError(CORVANE_HERE, Msg::ExtIntFilterSize);
  filterInodes_.Assign(*filter->bitmap);
  filterMode_ = true;
}

void Ext2fsProcessor::TraverseDirectoryTree(BackupFileFilter* visitor, const std::u16string& start, bool setUpOnly) {
  visitor_ = visitor;
  startText_ = start;
  // For set-up only, the visitor and the start path are stored and the walk is left to a later
  // RunTraversal. The visitor is kept as a pointer and must live until then.
  if (setUpOnly || !visitor) return;
  // The order matters: the journal is recovered before the walk, so that inodes and directories
  // are read in their recovered state.
  ReadGroupDescriptors();
  RecoverJournal();
  RunTraversal();
}

void Ext2fsProcessor::RunTraversal() {
  Traversal walk(*this);
  walk.Run();
  // Reached only when the walk did not throw, so a failed first walk does not let GetFilterBitmap
  // hand out a result.
  traversed_ = true;
}

void Ext2fsProcessor::GetFilterBitmap(const FileFilterArg* filter) {
  if (!filter || !filter->bitmap || !traversed_) return;
  // The bitmap is given away, not copied: filterInodes_ is left with what the caller passed in, so
  // a second call with the same bitmap would swap the two back.
  filter->bitmap->Swap(filterInodes_);
}

}  // namespace resizer

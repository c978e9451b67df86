// The ReiserFS full check: one walk over the whole tree, through the
// journal's replayed copies, before a resize writes anything.
#include <algorithm>
#include <vector>

#include "core/codec/reiserfs/reiserfs_codec.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/memory.h"
#include "core/resizer/reiserfs/fs_reis.h"
#include "messages/core_resizer_reiserfs.h"

namespace resizer {

namespace {
namespace R = Codec::Reiserfs;

// The fixed-size span is cut without a range check, so a caller must first bound the entry count
// it reads from disk, as CheckLeaf and CheckInternal do.
std::span<const std::uint8_t, R::kKeySize> KeyBytes(std::span<const std::uint8_t> node, std::size_t at) {
  return std::span<const std::uint8_t, R::kKeySize>(node.data() + at, R::kKeySize);
}

// Blocks per batch of the walk: about 16 MiB with their numbers.
std::uint32_t BatchBlocks(std::uint32_t blockSize) { return std::max<std::uint32_t>(1, 16777216 / (blockSize + 4)); }
}  // namespace

// Neighbouring numbers are joined into one read, while entry i of the list still lands at i * bs
// in the buffer. The list {10, 11, 12, 20} becomes one read of three blocks and one of a single
// block. PerformFullCheck passes its blocks in ascending order, so neighbours do meet.
void ReiserFSProcessor::ReadBlockListRemapped(std::span<const std::uint32_t> blocks, std::span<std::uint8_t> buffer) {
  const std::uint32_t bs = BlockSize();
  std::size_t i = 0;
  while (i < blocks.size()) {
    std::size_t run = 1;
    while (i + run < blocks.size() && blocks[i + run] == blocks[i] + run) ++run;
    ReadBlocksRemapped(blocks[i], static_cast<std::uint32_t>(run), buffer.subspan(i * bs, run * bs));
    i += run;
  }
}

// Range and bitmap are tested before Rank, because pointerNodes_ and visited_ hold one bit per
// marked block, not one per block of the volume. LoadBitmap has cleared the marks of the fixed
// blocks, so a pointer to a bitmap block fails here too. A child goes into pointerNodes_ to be
// read later; a data block goes straight into visited_, since the walk does not read it.
std::uint32_t ReiserFSProcessor::TakeReference(std::uint32_t block, bool child) {
  if (block < firstDataBlock_ || block >= blockCount_) throw CorruptNode(CORVANE_HERE);
  if (!bitmap_.IsSet(block)) throw CorruptBlockBitmap(CORVANE_HERE);
  const std::uint32_t rank = Rank(block);
  // A block named twice (by two nodes, or twice by one) would be moved once
  // and shared after, or lost when one owner frees it.
  if (pointerNodes_.IsSet(rank) || visited_.IsSet(rank)) throw CorruptNode(CORVANE_HERE);
  (child ? pointerNodes_ : visited_).Set(rank, true);
  return rank;
}

void ReiserFSProcessor::CountStatData(std::span<const std::uint8_t> body, bool format36) {
  std::uint16_t mode = 0;
  std::uint32_t links = 0;
  std::uint64_t size = 0;
  if (format36) {
    if (body.size() < R::StatData2View::kSize) throw CorruptNode(CORVANE_HERE);
    const auto sd = Codec::ViewOver<R::ConstStatData2View>(body.data());
    mode = sd.Mode();
    links = sd.LinkCount();
    size = sd.Size();
  } else {
    if (body.size() < R::StatData1View::kSize) throw CorruptNode(CORVANE_HERE);
    const auto sd = Codec::ViewOver<R::ConstStatData1View>(body.data());
    mode = sd.Mode();
    links = sd.LinkCount();
    size = sd.Size();
  }
  // The top four bits of the mode give the file type: the 0x41ED that BuildRootLeaf writes yields
  // 0x4000, a directory. A type not listed is counted nowhere.
  switch (mode & 0xF000) {
    case 0x8000:
      ++fileCount_;
      // A file with three links adds 2. The test also keeps a link count of 0 from wrapping in the
      // unsigned subtraction.
      if (links > 1) counters_[0] += links - 1;
      fileBytes_ += size;
      break;
    case 0x4000: ++directoryCount_; break;
    case 0xA000: ++counters_[1]; break;
    case 0x6000: ++counters_[2]; break;
    case 0x2000: ++counters_[3]; break;
    case 0xC000: ++counters_[4]; break;
    case 0x1000: ++counters_[5]; break;
    default: break;
  }
}

void ReiserFSProcessor::CheckLeaf(std::span<const std::uint8_t> node, const NodeBounds& bounds, bool& names) {
  const std::uint32_t bs = BlockSize();
  const std::uint32_t items = Codec::ViewOver<R::ConstBlockHeadView>(node.data()).ItemCount();
  // The count comes from disk, so the heads it claims must fit in the block before the loop reads
  // one.
  if (items > (bs - R::kBlockHeadSize) / R::kItemHeadSize) throw CorruptNode(CORVANE_HERE);
  // Bodies are packed from the block's end downwards. In the 4096-byte leaf of BuildRootLeaf they
  // start at 4052 (44 bytes) and 4004 (48 bytes): 4096 - 4052 = 44 and 4052 - 4004 = 48, so each
  // just fits under the one before.
  std::uint32_t previousLocation = bs;
  R::Key previous;
  for (std::uint32_t i = 0; i < items; ++i) {
    const std::size_t at = R::kBlockHeadSize + std::size_t{i} * R::kItemHeadSize;
    const auto ih = Codec::ViewOver<R::ConstItemHeadView>(node.data() + at);
    const std::uint32_t length = ih.Length();
    const std::uint32_t location = ih.Location();
    if (length != 0) {
      // Bodies lie past the heads, each below the one before, none overlapping.
      if (location < R::kItemHeadSize * (items + 1) || location > previousLocation ||
          previousLocation - location < length)
        throw CorruptNode(CORVANE_HERE);
      previousLocation = location;
    }
    if (ih.Version() > 1) throw CorruptNode(CORVANE_HERE);
    // The item's own version says how its key and stat data are laid out:
    // a 3.6 volume keeps folder entries under keys of format 3.5.
    const bool format36 = ih.Version() == 1;
    const R::Key key = R::DecodeKey(KeyBytes(node, at), format36);
    if (key.type == R::ItemType::kAny) throw CorruptNode(CORVANE_HERE);
    // The order is strict, so two items with the same key fail as well.
    if (i > 0 && !(previous < key)) throw CorruptNode(CORVANE_HERE);
    // The left bound belongs to this node, the right one already to its neighbour. A root that is
    // itself a leaf has no bounds.
    if (bounds.bounded && (key < bounds.left || !(key < bounds.right))) throw CorruptNode(CORVANE_HERE);
    previous = key;
    const std::span<const std::uint8_t> body = node.subspan(location, length);
    if (key.type == R::ItemType::kIndirect) {
      if (length % R::kIndirectPointerSize != 0) throw CorruptNode(CORVANE_HERE);
      for (std::size_t k = 0; k < length / R::kIndirectPointerSize; ++k) {
        const std::uint32_t pointer =
            Codec::ViewOver<R::ConstIndirectPointerView>(body.data() + k * R::kIndirectPointerSize).Block();
        // A zero pointer is a hole in the file: it owns no block and does not make the leaf count
        // as one that names blocks.
        if (pointer == 0) continue;
        TakeReference(pointer, false);
        names = true;
      }
    } else if (key.type == R::ItemType::kStatData) {
      CountStatData(body, format36);
    }
  }
}

void ReiserFSProcessor::CheckInternal(std::span<std::uint8_t> node, const NodeBounds& bounds) {
  const std::uint32_t bs = BlockSize();
  const auto head = Codec::ViewOver<R::ConstBlockHeadView>(node.data());
  const std::uint32_t keys = head.ItemCount();
  // One child size is taken off first because n keys separate n + 1 children. With 4096-byte
  // blocks, a 24-byte head, 16-byte keys and 8-byte children, (4096 - 32) / 24 allows 169 keys.
  if (keys > (bs - R::kBlockHeadSize - R::kChildSize) / (R::kKeySize + R::kChildSize)) throw CorruptNode(CORVANE_HERE);
  std::vector<R::Key> decoded(keys);
  for (std::uint32_t i = 0; i < keys; ++i) {
    const auto bytes = KeyBytes(node, R::kBlockHeadSize + std::size_t{i} * R::kKeySize);
    // Keys in an internal node have no version field beside them, unlike item heads, so the format
    // is told from the key's own bytes.
    decoded[i] = R::DecodeKey(bytes, R::KeyIsFormat36(bytes));
    if (i > 0 && !(decoded[i - 1] < decoded[i])) throw CorruptNode(CORVANE_HERE);
    if (bounds.bounded && (decoded[i] < bounds.left || !(decoded[i] < bounds.right))) throw CorruptNode(CORVANE_HERE);
  }
  const std::size_t children = R::kBlockHeadSize + std::size_t{keys} * R::kKeySize;
  for (std::uint32_t c = 0; c <= keys; ++c) {
    const std::uint32_t child =
        Codec::ViewOver<R::ConstChildView>(node.data() + children + std::size_t{c} * R::kChildSize).Block();
    TakeReference(child, true);
    // Child c holds the keys from key c - 1 up to (not including) key c;
    // the outer children take their parent's own bounds.
    NodeBounds b;
    b.level = static_cast<std::uint16_t>(head.Level() - 1);
    if (bounds.bounded || keys > 0) {
      b.bounded = true;
      b.left = c > 0 ? decoded[c - 1] : bounds.bounded ? bounds.left : R::Key{};
      b.right = c < keys ? decoded[c] : bounds.bounded ? bounds.right : R::Key{~0u, ~0u, ~std::uint64_t{0}, R::ItemType::kAny};
    }
    // The entry waits here until ProcessNode meets the child, which may be in a later batch.
    bounds_[child] = b;
  }
}

// The result tells whether the node names other blocks: true for an internal node, and for a leaf
// with at least one pointer that is not a hole. On false, PerformFullCheck takes the node out of
// pointerNodes_.
bool ReiserFSProcessor::ProcessNode(std::span<std::uint8_t> node, std::uint32_t block) {
  const auto head = Codec::ViewOver<R::ConstBlockHeadView>(node.data());
  const std::uint16_t level = head.Level();
  const auto found = bounds_.find(block);
  // Each queued node got its bounds when it was queued, so a missing entry is a program error, not
  // damage on the disk.
  if (found == bounds_.end()) ThrowInternalError(CORVANE_HERE, Msg::ReisIntUnexpectedNode);
  const NodeBounds bounds = found->second;
  bounds_.erase(found);
  // An expected level of 0 means unknown and occurs for the root, whose own level then fixes those
  // of its descendants.
  if (level < R::kLeafLevel || level > R::kMaxLevel || (bounds.level != 0 && level != bounds.level))
    throw CorruptNode(CORVANE_HERE);
  if (level == R::kLeafLevel) {
    bool names = false;
    CheckLeaf(node, bounds, names);
    return names;
  }
  CheckInternal(node, bounds);
  return true;
}

void ReiserFSProcessor::PerformFullCheck() {
  if (state_ >= kFullyChecked) return;
  LoadBitmap();
  // A check that threw leaves state_ unchanged and is run again from the start, so partial counts
  // must go.
  fileCount_ = 0;
  directoryCount_ = 0;
  fileBytes_ = 0;
  for (std::uint64_t& c : counters_) c = 0;
  const std::uint32_t n = blockCount_;
  const std::uint32_t bs = BlockSize();
  index_ = std::make_unique<BitmapIndex>(bitmap_);
  const std::uint32_t u = index_->CountUsed(0, n);
  pointerNodes_.Create(u);
  visited_.Create(u);
  bounds_.clear();
  bounds_[root_] = NodeBounds{};
  // No node points to the root, so it is queued by hand. Its bit also makes a pointer back to the
  // root fail in TakeReference.
  pointerNodes_.Set(Rank(root_), true);

  const std::uint32_t batch = BatchBlocks(bs);
  AlignedBuffer buffer(std::size_t{std::min(batch, u)} * bs, sectorSize_);
  std::vector<std::uint32_t> blocks;
  std::vector<std::uint32_t> ranks;
  // Nodes are taken in block order from a cursor that goes round the ranks;
  // a sweep from rank 0 that finds nothing left to read ends the walk.
  std::uint32_t cursor = 0;
  for (;;) {
    const std::uint32_t from = cursor;
    blocks.clear();
    ranks.clear();
    while (blocks.size() < batch) {
      const std::uint32_t r = cursor >= u ? kNone32 : pointerNodes_.FindNthUsed(cursor, 0, u);
      if (r == kNone32) {
        cursor = u;
        break;
      }
      cursor = r + 1;
      if (visited_.IsSet(r)) continue;
      visited_.Set(r, true);
      ranks.push_back(r);
      // Turns the rank back into a block number: if blocks 8211, 8300 and 8301 are the marked
      // ones, rank 1 is block 8300.
      blocks.push_back(index_->FindNthUsed(0, r, n));
    }
    if (blocks.empty()) {
      // Children found behind the cursor wait for the next sweep, so an empty result ends the walk
      // only if the search began at rank 0.
      if (from == 0) break;
      cursor = 0;
      continue;
    }
    ReadBlockListRemapped(blocks, buffer.Span().first(blocks.size() * bs));
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (!ProcessNode(buffer.Span().subspan(i * bs, bs), blocks[i])) pointerNodes_.Set(ranks[i], false);
    if (cursor >= u) cursor = 0;
  }
  const std::uint32_t unnamed = visited_.FindNthFree(0, 0, u);
  if (unnamed != kNone32 && unnamed < u) {
    // A queued node that was never read means the walk itself went wrong.
    if (pointerNodes_.IsSet(unnamed)) ThrowInternalError(CORVANE_HERE, Msg::ReisIntNotAllProcessed);
    // A block marked used that no node names.
    throw CorruptBlockBitmap(CORVANE_HERE);
  }
  visited_.Create(0);
  bounds_.clear();
  state_ = kFullyChecked;
}

}  // namespace resizer

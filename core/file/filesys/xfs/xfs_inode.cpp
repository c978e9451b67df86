// XFS inodes, checked as they are loaded (magic, version, CRC, owner, fork
// layout by file type), and the two extent lookups: inline extent lists and
// the bmap B+tree, each block of which is checked on the way down.
#include <algorithm>
#include <cstring>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/xfs/xfs.h"

namespace xfs {

namespace X = Codec::Xfs;
namespace Fork = Codec::Xfs::Fork;
namespace Type = Codec::Xfs::FileType;
using Codec::ViewOver;
using Driver = XFSDriver;

// ---------------------------------------------------------------------------
// Inodes

Driver::Inode::Inode(XFSDriver* driver, std::uint64_t number) : number_(number) {
  const std::uint32_t size = driver->InodeSize();
  const std::uint32_t perBlockLog = driver->InodesPerBlockLog();
  Buffer b = driver->ReadBlock(number >> perBlockLog);
  // The high bits of the number select the block and the low bits the slot in it. With 16 inodes
  // of 256 bytes per block, inode 133 is slot 5 of block 8, at byte 1280.
  const std::uint8_t* p = b.Data() + (number & ((std::uint64_t{1} << perBlockLog) - 1)) * size;
  // Inodes are at least 256 bytes: the whole core of any version lies inside.
  const auto core = ViewOver<X::ConstInodeCoreView>(p);
  if (core.Magic() != X::kInodeMagic) RaiseCorrupted(CORVANE_HERE);
  if (driver->HasCrc()) {
    if (core.Version() != 3 || !VerifyInodeChecksum(p, size)) RaiseCorrupted(CORVANE_HERE);
    // A correct checksum does not prove that the inode belongs here, so its volume UUID and its
    // own number must match as well.
    if (!driver->IsVolumeUuid(core.Uuid()) || core.Number() != number) RaiseCorrupted(CORVANE_HERE);
  } else if (core.Version() != 1 && core.Version() != 2) {
    RaiseCorrupted(CORVANE_HERE);
  }
  core_ = driver->CoreSize();
  // The fork sizes below are computed from core_ and raw_, so both must be set before those
  // checks. The copy also outlives the block buffer.
  raw_.assign(p, p + size);
  // An extent covers at least one block, so an inode cannot have more extents than blocks. The sum
  // is widened to 64 bits so that it cannot wrap.
  if (Blocks() < std::uint64_t{Extents()} + AttrExtents()) RaiseCorrupted(CORVANE_HERE);
  // The fork offset counts 8-byte units after the core. A 512-byte inode with a 176-byte core has
  // 42 units, so 41 is the highest offset accepted. This keeps AttrForkSize from going below zero.
  if (ForkOffset() >= (size - core_) / 8) RaiseCorrupted(CORVANE_HERE);
  const std::uint32_t dataFork = DataForkSize();
  switch (Type()) {
    case Type::kFifo:
    case Type::kChar:
    case Type::kBlock:
    case Type::kSocket:
      if (Format() != Fork::kDevice) RaiseCorrupted(CORVANE_HERE);
      break;
    case Type::kDir:
    case Type::kRegular:
    case Type::kSymlink:
      switch (Format()) {
        case Fork::kLocal:
          // Regular files may not hold their data inside the inode. Directories and symbolic links
          // may, if the size fits the data fork.
          if (Type() == Type::kRegular || Size() > dataFork) RaiseCorrupted(CORVANE_HERE);
          break;
        case Fork::kExtents:
          // A record takes 16 bytes. The list lookup searches up to this count without a bounds
          // check of its own, so the count must fit the fork here.
          if (dataFork / 16 < Extents()) RaiseCorrupted(CORVANE_HERE);
          break;
        case Fork::kBtree:
          // A tree is accepted only when the extents would not fit as a list: a 156-byte fork
          // holds 9 records, so a tree needs at least 10.
          if (dataFork / 16 >= Extents() || !IsValidForkRoot(DataFork(), dataFork)) RaiseCorrupted(CORVANE_HERE);
          break;
        default:
          RaiseCorrupted(CORVANE_HERE);
      }
      break;
    default:
      RaiseCorrupted(CORVANE_HERE);
  }
  // A fork offset of 0 means there is no attribute fork, and its format is then not looked at.
  if (ForkOffset() != 0) {
    const std::uint32_t attrFork = AttrForkSize();
    switch (AttrFormat()) {
      case Fork::kLocal: {
        const std::uint32_t total =
            attrFork >= X::ShortAttrHeadView::kSize ? ViewOver<X::ConstShortAttrHeadView>(AttrFork()).TotalSize() : 0;
        // A fork too small for the header gave a total of 0 above, which fails here too.
        if (total < 4 || total > attrFork) RaiseCorrupted(CORVANE_HERE);
        break;
      }
      case Fork::kExtents:
        if (attrFork / 16 < AttrExtents()) RaiseCorrupted(CORVANE_HERE);
        break;
      case Fork::kBtree:
        if (attrFork / 16 >= AttrExtents() || !IsValidForkRoot(AttrFork(), attrFork)) RaiseCorrupted(CORVANE_HERE);
        break;
      default:
        RaiseCorrupted(CORVANE_HERE);
    }
  }
}

std::uint32_t Driver::Inode::LinkCount() const {
  // Version 1 inodes keep the link count in a different field.
  return Version() == 1 ? Core().OldLinkCount() : Core().LinkCount();
}
std::int64_t Driver::Inode::Milliseconds(std::span<const std::uint8_t, 8> stamp) {
  const auto time = X::ConstTimestampView(stamp);
  // Seconds are widened before the multiplication so that it cannot overflow 32 bits. Nanoseconds
  // are cut to whole milliseconds: 1 s and 2500000 ns give 1002.
  return static_cast<std::int64_t>(std::uint64_t{time.Seconds()} * 1000 + time.Nanoseconds() / 1000000);
}
std::uint32_t Driver::Inode::DataForkSize() const {
  const auto size = static_cast<std::uint32_t>(raw_.size());
  // Without an attribute fork the data fork takes all the space after the core. With 336 bytes
  // there, an offset of 15 leaves 120 for data and 216 for attributes.
  return ForkOffset() == 0 ? size - core_ : ForkOffset() * 8u;
}
std::uint32_t Driver::Inode::AttrForkSize() const {
  if (ForkOffset() == 0) return 0;
  return static_cast<std::uint32_t>(raw_.size()) - core_ - ForkOffset() * 8u;
}

Driver::InodeRef::InodeRef(Inode* inode) : inode_(inode) {
  // A non-null reference holds one count on the inode, which Reset gives back.
  if (inode_) inode_->AddReference();
}
Driver::InodeRef& Driver::InodeRef::operator=(const InodeRef& other) {
  // The new count is taken before the old one is dropped; otherwise assigning a reference to
  // itself could delete the inode it still needs.
  if (other.inode_) other.inode_->AddReference();
  Reset();
  inode_ = other.inode_;
  return *this;
}
Driver::InodeRef& Driver::InodeRef::operator=(InodeRef&& other) noexcept {
  // The count moves over with the pointer, so none is added. Without this test, a move onto itself
  // would drop the inode.
  if (this != &other) {
    Reset();
    inode_ = other.inode_;
    other.inode_ = nullptr;
  }
  return *this;
}
void Driver::InodeRef::Reset() {
  // The last reference deletes the inode. Clearing the pointer afterwards makes a second Reset do
  // nothing.
  if (inode_ && inode_->DropReference() == 0) delete inode_;
  inode_ = nullptr;
}

// ---------------------------------------------------------------------------
// Extent lookups

bool IsValidForkRoot(const std::uint8_t* root, std::uint32_t forkSize) {
  if (forkSize < X::BmapRootView::kSize) return false;
  const auto head = ViewOver<X::ConstBmapRootView>(root);
  // Level 0 is refused because BTreeExtentLocator::Find must go down at least once to have a leaf
  // to read. The count must be above 0, as key 0 is read unconditionally, and within the slots the
  // fork has room for.
  return head.Level() != 0 && head.RecordCount() != 0 && X::BmapSlots(forkSize, X::BmapRootView::kSize) >= head.RecordCount();
}

namespace {

// The first record whose start offset is above fileBlock.
std::uint32_t UpperBoundExtent(const std::uint8_t* records, std::uint32_t count, std::uint64_t fileBlock) {
  // The records must be in ascending order. The one before the result is the last that starts at
  // or before fileBlock: for starts 0, 10 and 20, block 12 gives 2. The result is count when none
  // starts above it.
  std::uint32_t low = 0, high = count;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (X::PackedExtentAt(records, mid).FileOffset() > fileBlock)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

// The first key above fileBlock.
std::uint32_t UpperBoundKey(const std::uint8_t* keys, std::uint32_t count, std::uint64_t fileBlock) {
  // An equal key is not above fileBlock, so the child to follow is the one just before the result.
  std::uint32_t low = 0, high = count;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (X::BmapKeyAt(keys, mid) > fileBlock)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

// The head of a bmap block of this volume's version.
std::uint32_t BmapHeadSize(const XFSDriver& driver) {
  return driver.HasCrc() ? X::kLongBlockHeadV5 : X::kLongBlockHeadV4;
}

}  // namespace

bool FindInExtentList(const std::uint8_t* records, std::uint32_t count, std::uint64_t fileBlock, std::uint64_t limit,
                      XFSDriver::Extent& out) {
  // Only two records can answer: the one before this position, if it reaches fileBlock, or else
  // the one at it, which is the first after the hole. The caller must pass a fileBlock below
  // limit, or the length would wrap.
  const std::uint32_t at = UpperBoundExtent(records, count, fileBlock);
  if (at > 0) {
    const auto e = X::PackedExtentAt(records, at - 1);
    const std::uint64_t first = e.FileOffset(), blocks = e.BlockCount();
    const std::uint64_t end = first + blocks;
    // An extent of no blocks would let a caller's loop stand still, so it counts as corruption.
    if (blocks == 0) XFSDriver::RaiseCorrupted(CORVANE_HERE);
    if (fileBlock < end) {
      // The result is cut at both ends. For 8 blocks at file block 10 and disk block 100, asking
      // for block 12 with limit 15 gives file block 12, disk block 102 and 3 blocks.
      out = {fileBlock, e.StartBlock() + (fileBlock - first), std::min(limit, end) - fileBlock, e.Unwritten()};
      return true;
    }
  }
  if (at < count) {
    const auto e = X::PackedExtentAt(records, at);
    const std::uint64_t first = e.FileOffset(), blocks = e.BlockCount();
    if (blocks == 0) XFSDriver::RaiseCorrupted(CORVANE_HERE);
    // With the same record, block 5 and limit 12 give file block 10 with 2 blocks; with limit 10
    // nothing is found.
    if (first < limit) {
      out = {first, e.StartBlock(), std::min(limit, first + blocks) - first, e.Unwritten()};
      return true;
    }
  }
  return false;
}

bool Driver::ListExtentLocator::Find(std::uint64_t fileBlock, std::uint64_t limit, Extent& out) {
  return FindInExtentList(records_, count_, fileBlock, limit, out);
}

FileSystemDriver::Buffer Driver::BTreeExtentLocator::ReadNode(std::uint64_t block, std::uint32_t level) {
  Buffer b = driver_->ReadBlock(block);
  const std::uint8_t* p = b.Data();
  const std::uint32_t bs = driver_->BlockSize();
  // Blocks are at least 512 bytes: the head of either version lies inside.
  const auto head = ViewOver<X::ConstLongBlockView>(p);
  if (driver_->HasCrc()) {
    if (head.Magic() != X::kBmapMagicV5 ||
        !driver_->CheckV5Header<X::ConstLongBlockView>(p, bs, inode_->Number(), driver_->DiskAddress(b)))
      RaiseCorrupted(CORVANE_HERE);
  } else if (head.Magic() != X::kBmapMagicV4) {
    RaiseCorrupted(CORVANE_HERE);
  }
  const std::uint16_t count = head.RecordCount();
  // The level must be exactly the one expected, so a pointer back up the tree cannot make the
  // descent loop. The count is held to what the block has room for, because the searches index by
  // it.
  if (head.Level() != level || count == 0 || count > (bs - BmapHeadSize(*driver_)) / X::kExtentSize)
    RaiseCorrupted(CORVANE_HERE);
  return b;
}

bool Driver::BTreeExtentLocator::Find(std::uint64_t fileBlock, std::uint64_t limit, Extent& out) {
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint32_t header = BmapHeadSize(*driver_);
  const auto root = ViewOver<X::ConstBmapRootView>(root_);
  std::uint32_t level = root.Level();
  const std::uint8_t* keys = root_ + X::BmapRootView::kSize;
  std::uint32_t count = root.RecordCount();
  // Pointers start after the room for all key slots, not after the keys in use, so their place
  // depends on the fork size.
  const std::uint8_t* pointers = keys + X::kBmapKeySize * X::BmapSlots(forkSize_, X::BmapRootView::kSize);
  Buffer node;
  // Each step goes one level down; a tree deeper than the levels it claims
  // is refused by the level check of ReadNode.
  while (level > 0) {
    const std::uint32_t at = UpperBoundKey(keys, count, fileBlock);
    std::uint32_t child = at - 1;
    // fileBlock lies in a hole before the first key, so the search moves on to that key. With keys
    // 100 and 500, block 40 and limit 200 go on as block 100 in child 0; with limit 90 nothing is
    // mapped.
    if (at == 0) {
      if (X::BmapKeyAt(keys, 0) >= limit) return false;
      fileBlock = X::BmapKeyAt(keys, 0);
      child = 0;
    }
    // The pointer is read before node is replaced, since below the root the pointer array lies
    // inside that buffer. The count and both arrays are then set again for the new node.
    const std::uint64_t block = X::BmapPointerAt(pointers, child);
    --level;
    node = ReadNode(block, level);
    count = ViewOver<X::ConstLongBlockView>(node.Data()).RecordCount();
    keys = node.Data() + header;
    pointers = keys + X::kBmapKeySize * X::BmapSlots(bs, header);
  }
  // A leaf: its records, or the right siblings while fileBlock lies beyond.
  for (std::uint32_t hops = 0;; ++hops) {
    const std::uint8_t* records = node.Data() + header;
    // ReadNode refuses empty blocks, so there is a last record.
    const auto last = X::PackedExtentAt(records, count - 1);
    // Holes inside the leaf are left to the list search. Only when fileBlock is past the last
    // record can the next extent lie in a sibling.
    if (fileBlock < last.FileOffset() + last.BlockCount())
      return FindInExtentList(records, count, fileBlock, limit, out);
    const std::uint64_t right = ViewOver<X::ConstLongBlockView>(node.Data()).RightSibling();
    if (right == X::kNoSibling) return false;
    // A sibling chain longer than the volume's blocks loops.
    if (hops > driver_->DataBlocks()) RaiseCorrupted(CORVANE_HERE);
    // Siblings are leaves too, so level 0 is demanded again. The records need no reset here, as
    // the loop takes them from node each time.
    node = ReadNode(right, 0);
    count = ViewOver<X::ConstLongBlockView>(node.Data()).RecordCount();
  }
}

std::unique_ptr<Driver::ExtentLocator> Driver::CreateExtentLocator(const InodeRef& inode) {
  switch (inode->Format()) {
    case Fork::kExtents:
      return std::make_unique<ListExtentLocator>(inode, inode->DataFork(), inode->Extents());
    case Fork::kBtree:
      return std::make_unique<BTreeExtentLocator>(this, inode, inode->DataFork(), inode->DataForkSize());
    default:
      // Data held inside the inode has no extents, so a caller must handle that format before
      // asking for a locator.
      RaiseCorrupted(CORVANE_HERE);
  }
}

std::unique_ptr<Driver::ExtentLocator> Driver::CreateAttrExtentLocator(const InodeRef& inode) {
  // The same choice as for the data fork, but with the attribute fork's own format, count and
  // size. Attributes stored inside the inode raise here as well.
  switch (inode->AttrFormat()) {
    case Fork::kExtents:
      return std::make_unique<ListExtentLocator>(inode, inode->AttrFork(), inode->AttrExtents());
    case Fork::kBtree:
      return std::make_unique<BTreeExtentLocator>(this, inode, inode->AttrFork(), inode->AttrForkSize());
    default:
      RaiseCorrupted(CORVANE_HERE);
  }
}

}  // namespace xfs

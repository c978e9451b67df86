// XFS inodes, checked as they are loaded (magic, version, CRC, owner, fork
// layout by file type), and the two extent lookups: inline extent lists and
// the bmap B+tree, each block of which is checked on the way down.
#include <algorithm>
#include <cstring>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/xfs/xfs.h"
#include "core/file/filesys/xfs/xfs_format.h"

namespace xfs {

namespace F = format;
namespace Ino = format::Ino;
using Driver = XFSDriver;

// ---------------------------------------------------------------------------
// Inodes

Driver::Inode::Inode(XFSDriver* driver, std::uint64_t number) : number_(number) {
  const std::uint32_t size = driver->InodeSize();
  const std::uint32_t perBlockLog = driver->InodesPerBlockLog();
  Buffer b = driver->ReadBlock(number >> perBlockLog);
  const std::uint8_t* p = b.Data() + (number & ((std::uint64_t{1} << perBlockLog) - 1)) * size;
  if (F::Be16(p) != Ino::kMagic) RaiseCorrupted(CORVANE_HERE);
  if (driver->HasCrc()) {
    if (p[Ino::kVersion] != 3 || !VerifyInodeChecksum(p, size)) RaiseCorrupted(CORVANE_HERE);
    if (!F::SameUuid(p + Ino::kUuid, driver->MetaUuid()) || F::Be64(p + Ino::kIno) != number)
      RaiseCorrupted(CORVANE_HERE);
  } else if (p[Ino::kVersion] != 1 && p[Ino::kVersion] != 2) {
    RaiseCorrupted(CORVANE_HERE);
  }
  core_ = driver->CoreSize();
  raw_.assign(p, p + size);
  if (Blocks() < std::uint64_t{Extents()} + AttrExtents()) RaiseCorrupted(CORVANE_HERE);
  if (ForkOffset() >= (size - core_) / 8) RaiseCorrupted(CORVANE_HERE);
  const std::uint32_t dataFork = DataForkSize();
  switch (Type()) {
    case Ino::kTypeFifo:
    case Ino::kTypeChar:
    case Ino::kTypeBlock:
    case Ino::kTypeSocket:
      if (Format() != Ino::kFormatDev) RaiseCorrupted(CORVANE_HERE);
      break;
    case Ino::kTypeDir:
    case Ino::kTypeRegular:
    case Ino::kTypeSymlink:
      switch (Format()) {
        case Ino::kFormatLocal:
          if (Type() == Ino::kTypeRegular || Size() > dataFork) RaiseCorrupted(CORVANE_HERE);
          break;
        case Ino::kFormatExtents:
          if (dataFork / 16 < Extents()) RaiseCorrupted(CORVANE_HERE);
          break;
        case Ino::kFormatBtree:
          if (dataFork / 16 >= Extents() || !IsValidForkRoot(DataFork(), dataFork)) RaiseCorrupted(CORVANE_HERE);
          break;
        default:
          RaiseCorrupted(CORVANE_HERE);
      }
      break;
    default:
      RaiseCorrupted(CORVANE_HERE);
  }
  if (ForkOffset() != 0) {
    const std::uint32_t attrFork = AttrForkSize();
    switch (AttrFormat()) {
      case Ino::kFormatLocal: {
        const std::uint32_t total = attrFork >= 2 ? F::Be16(AttrFork()) : 0;
        if (total < 4 || total > attrFork) RaiseCorrupted(CORVANE_HERE);
        break;
      }
      case Ino::kFormatExtents:
        if (attrFork / 16 < AttrExtents()) RaiseCorrupted(CORVANE_HERE);
        break;
      case Ino::kFormatBtree:
        if (attrFork / 16 >= AttrExtents() || !IsValidForkRoot(AttrFork(), attrFork)) RaiseCorrupted(CORVANE_HERE);
        break;
      default:
        RaiseCorrupted(CORVANE_HERE);
    }
  }
}

std::uint16_t Driver::Inode::Mode() const { return F::Be16(raw_.data() + Ino::kMode); }
std::uint16_t Driver::Inode::Type() const { return Ino::Type(Mode()); }
std::uint8_t Driver::Inode::AttrFormat() const { return raw_[Ino::kAformat]; }
std::uint64_t Driver::Inode::Size() const { return F::Be64(raw_.data() + Ino::kSize); }
std::uint64_t Driver::Inode::Blocks() const { return F::Be64(raw_.data() + Ino::kNblocks); }
std::uint32_t Driver::Inode::Extents() const { return F::Be32(raw_.data() + Ino::kNextents); }
std::uint16_t Driver::Inode::AttrExtents() const { return F::Be16(raw_.data() + Ino::kAnextents); }
std::uint32_t Driver::Inode::Uid() const { return F::Be32(raw_.data() + Ino::kUid); }
std::uint32_t Driver::Inode::Gid() const { return F::Be32(raw_.data() + Ino::kGid); }
std::uint32_t Driver::Inode::LinkCount() const {
  return Version() == 1 ? F::Be16(raw_.data() + Ino::kOnlink) : F::Be32(raw_.data() + Ino::kNlink);
}
std::uint16_t Driver::Inode::Flags() const { return F::Be16(raw_.data() + Ino::kFlags); }
std::int64_t Driver::Inode::Time(std::size_t at) const {
  return static_cast<std::int64_t>(std::uint64_t{F::Be32(raw_.data() + at)} * 1000 +
                                   F::Be32(raw_.data() + at + 4) / 1000000);
}
std::int64_t Driver::Inode::CreationTime() const { return Version() == 3 ? Time(Ino::kCrtime) : 0; }
std::uint32_t Driver::Inode::DataForkSize() const {
  const auto size = static_cast<std::uint32_t>(raw_.size());
  return ForkOffset() == 0 ? size - core_ : ForkOffset() * 8u;
}
std::uint32_t Driver::Inode::AttrForkSize() const {
  if (ForkOffset() == 0) return 0;
  return static_cast<std::uint32_t>(raw_.size()) - core_ - ForkOffset() * 8u;
}

Driver::InodeRef::InodeRef(Inode* inode) : inode_(inode) {
  if (inode_) inode_->AddReference();
}
Driver::InodeRef& Driver::InodeRef::operator=(const InodeRef& other) {
  if (other.inode_) other.inode_->AddReference();
  Reset();
  inode_ = other.inode_;
  return *this;
}
Driver::InodeRef& Driver::InodeRef::operator=(InodeRef&& other) noexcept {
  if (this != &other) {
    Reset();
    inode_ = other.inode_;
    other.inode_ = nullptr;
  }
  return *this;
}
void Driver::InodeRef::Reset() {
  if (inode_ && inode_->DropReference() == 0) delete inode_;
  inode_ = nullptr;
}

// ---------------------------------------------------------------------------
// Extent lookups

bool IsValidForkRoot(const std::uint8_t* root, std::uint32_t forkSize) {
  if (forkSize <= 3) return false;
  const std::uint16_t level = F::Be16(root), count = F::Be16(root + 2);
  return level != 0 && count != 0 && (forkSize - 4) / 16 >= count;
}

namespace {

// The first record whose start offset is above fileBlock.
std::uint32_t UpperBoundExtent(const std::uint8_t* records, std::uint32_t count, std::uint64_t fileBlock) {
  std::uint32_t low = 0, high = count;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (F::DecodeExtent(records + 16 * std::size_t{mid}).fileBlock > fileBlock)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

// The first key above fileBlock.
std::uint32_t UpperBoundKey(const std::uint8_t* keys, std::uint32_t count, std::uint64_t fileBlock) {
  std::uint32_t low = 0, high = count;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (F::Be64(keys + 8 * std::size_t{mid}) > fileBlock)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

}  // namespace

bool FindInExtentList(const std::uint8_t* records, std::uint32_t count, std::uint64_t fileBlock, std::uint64_t limit,
                      XFSDriver::Extent& out) {
  const std::uint32_t at = UpperBoundExtent(records, count, fileBlock);
  if (at > 0) {
    const F::PackedExtent e = F::DecodeExtent(records + 16 * std::size_t{at - 1});
    const std::uint64_t end = e.fileBlock + e.count;
    if (e.count == 0) XFSDriver::RaiseCorrupted(CORVANE_HERE);
    if (fileBlock < end) {
      out = {fileBlock, e.startBlock + (fileBlock - e.fileBlock), std::min(limit, end) - fileBlock};
      return true;
    }
  }
  if (at < count) {
    const F::PackedExtent e = F::DecodeExtent(records + 16 * std::size_t{at});
    if (e.count == 0) XFSDriver::RaiseCorrupted(CORVANE_HERE);
    if (e.fileBlock < limit) {
      out = {e.fileBlock, e.startBlock, std::min(limit, e.fileBlock + e.count) - e.fileBlock};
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
  namespace Bm = F::Bmbt;
  if (driver_->HasCrc()) {
    if (F::Be32(p) != Bm::kMagicV5 ||
        !driver_->CheckV5Header(p, bs, Bm::kCrc, Bm::kUuid, Bm::kOwner, inode_->Number(), Bm::kBlkno,
                                driver_->DiskAddress(b)))
      RaiseCorrupted(CORVANE_HERE);
  } else if (F::Be32(p) != Bm::kMagicV4) {
    RaiseCorrupted(CORVANE_HERE);
  }
  const std::uint32_t header = driver_->HasCrc() ? Bm::kHeaderV5 : Bm::kHeaderV4;
  const std::uint16_t count = F::Be16(p + Bm::kNumRecs);
  if (F::Be16(p + Bm::kLevel) != level || count == 0 || count > (bs - header) / 16) RaiseCorrupted(CORVANE_HERE);
  return b;
}

bool Driver::BTreeExtentLocator::Find(std::uint64_t fileBlock, std::uint64_t limit, Extent& out) {
  namespace Bm = F::Bmbt;
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint32_t header = driver_->HasCrc() ? Bm::kHeaderV5 : Bm::kHeaderV4;
  std::uint32_t level = F::Be16(root_);
  const std::uint8_t* keys = root_ + 4;
  std::uint32_t count = F::Be16(root_ + 2);
  const std::uint8_t* pointers = root_ + 4 + 8 * std::size_t{(forkSize_ - 4) / 16};
  Buffer node;
  // Each step goes one level down; a tree deeper than the levels it claims
  // is refused by the level check of ReadNode.
  while (level > 0) {
    const std::uint32_t at = UpperBoundKey(keys, count, fileBlock);
    std::uint32_t child = at - 1;
    if (at == 0) {
      if (F::Be64(keys) >= limit) return false;
      fileBlock = F::Be64(keys);
      child = 0;
    }
    const std::uint64_t block = F::Be64(pointers + 8 * std::size_t{child});
    --level;
    node = ReadNode(block, level);
    count = F::Be16(node.Data() + Bm::kNumRecs);
    keys = node.Data() + header;
    pointers = keys + 8 * std::size_t{(bs - header) / 16};
  }
  // A leaf: its records, or the right siblings while fileBlock lies beyond.
  for (std::uint32_t hops = 0;; ++hops) {
    const std::uint8_t* records = node.Data() + header;
    const F::PackedExtent last = F::DecodeExtent(records + 16 * std::size_t{count - 1});
    if (fileBlock < last.fileBlock + last.count) return FindInExtentList(records, count, fileBlock, limit, out);
    const std::uint64_t right = F::Be64(node.Data() + Bm::kRightSib);
    if (right == ~std::uint64_t{0}) return false;
    // A sibling chain longer than the volume's blocks loops.
    if (hops > driver_->DataBlocks()) RaiseCorrupted(CORVANE_HERE);
    node = ReadNode(right, 0);
    count = F::Be16(node.Data() + Bm::kNumRecs);
  }
}

std::unique_ptr<Driver::ExtentLocator> Driver::CreateExtentLocator(const InodeRef& inode) {
  switch (inode->Format()) {
    case Ino::kFormatExtents:
      return std::make_unique<ListExtentLocator>(inode, inode->DataFork(), inode->Extents());
    case Ino::kFormatBtree:
      return std::make_unique<BTreeExtentLocator>(this, inode, inode->DataFork(), inode->DataForkSize());
    default:
      RaiseCorrupted(CORVANE_HERE);
  }
}

std::unique_ptr<Driver::ExtentLocator> Driver::CreateAttrExtentLocator(const InodeRef& inode) {
  switch (inode->AttrFormat()) {
    case Ino::kFormatExtents:
      return std::make_unique<ListExtentLocator>(inode, inode->AttrFork(), inode->AttrExtents());
    case Ino::kFormatBtree:
      return std::make_unique<BTreeExtentLocator>(this, inode, inode->AttrFork(), inode->AttrForkSize());
    default:
      RaiseCorrupted(CORVANE_HERE);
  }
}

}  // namespace xfs

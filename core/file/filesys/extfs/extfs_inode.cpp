// ext inodes: the on-disk inode as loaded (checked against its checksum on
// volumes that carry one), its typed fields, and the cache that hands inode
// objects out by index and keeps a few unused ones for reuse.
#include <algorithm>
#include <cstring>

#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
namespace I = Codec::Ext::Inode;
using F::LoadLe16;
using F::LoadLe32;

[[noreturn]] void Corrupted(const Common::ErrorLocation& where) { filesys::Raise(where, FileMsg::kCorrupted); }

// Extra fields and the bytes of i_extra_isize they need.
constexpr std::uint32_t kNeedChecksumHi = 4, kNeedCtimeExtra = 8, kNeedMtimeExtra = 12, kNeedAtimeExtra = 16;
constexpr std::uint32_t kNeedCrtime = 24;
constexpr std::uint32_t kManyLinks = 65535;

}  // namespace

// ---------------------------------------------------------------------------
// Handles

InodeRef::InodeRef(const InodeRef& other) : inode_(other.inode_) {
  if (inode_) ++inode_->references_;
}

InodeRef& InodeRef::operator=(const InodeRef& other) {
  if (other.inode_) ++other.inode_->references_;
  Reset();
  inode_ = other.inode_;
  return *this;
}

InodeRef& InodeRef::operator=(InodeRef&& other) noexcept {
  if (this != &other) {
    Reset();
    inode_ = other.inode_;
    other.inode_ = nullptr;
  }
  return *this;
}

void InodeRef::Reset() {
  if (inode_) --inode_->references_;
  inode_ = nullptr;
}

InodeRef ExtfsInodeCache::Open(std::uint32_t index) {
  if (index >= driver_->InodesCount()) Corrupted(CORVANE_HERE);
  auto found = inodes_.find(index);
  if (found == inodes_.end()) {
    // Unused inodes go, least recently used first, before another is loaded.
    for (auto it = lru_.begin(); inodes_.size() >= kKeep && it != lru_.end();) {
      auto cached = inodes_.find(*it);
      if (cached->second->references_ == 0) {
        inodes_.erase(cached);
        it = lru_.erase(it);
      } else {
        ++it;
      }
    }
    auto inode = std::make_unique<ExtfsInode>(driver_, index);
    found = inodes_.emplace(index, std::move(inode)).first;
    lru_.push_back(index);
  } else {
    lru_.remove(index);
    lru_.push_back(index);
  }
  ExtfsInode* inode = found->second.get();
  ++inode->references_;
  return InodeRef(inode);
}

// ---------------------------------------------------------------------------
// The inode

ExtfsInode::ExtfsInode(ExtfsDriver* driver, std::uint32_t index) : driver_(driver), index_(index) {
  auto [buffer, offset] = driver_->GetInodeData(index);
  raw_.assign(buffer.Data() + offset, buffer.Data() + offset + driver_->InodeSize());
  if (driver_->HasMetadataChecksums()) {
    std::uint8_t number[4];
    Fdisk::Codec::StoreLe32(number, Number());
    seed_ = ChecksumUpdate(driver_->ChecksumSeed(), number, 4);
    seed_ = ChecksumUpdate(seed_, raw_.data() + I::kGeneration, 4);
    VerifyChecksum();
  }
  if (LoadLe16(raw_.data() + I::kLinksCount) == 0) filesys::Raise(CORVANE_HERE, FileMsg::kOpenError);
}

bool ExtfsInode::HasExtra(std::uint32_t needed) const {
  if (raw_.size() <= I::kGoodOldSize) return false;
  const std::uint32_t extra = LoadLe16(raw_.data() + I::kExtraIsize);
  return I::kGoodOldSize + extra <= raw_.size() && extra >= needed;
}

void ExtfsInode::VerifyChecksum() const {
  const std::uint8_t* p = raw_.data();
  const std::uint32_t size = RawSize();
  const std::uint8_t zero[2] = {0, 0};
  std::uint32_t c = ChecksumUpdate(seed_, p, I::kChecksumLo);
  c = ChecksumUpdate(c, zero, 2);
  c = ChecksumUpdate(c, p + I::kChecksumLo + 2, I::kGoodOldSize - I::kChecksumLo - 2);
  const bool hasHi = HasExtra(kNeedChecksumHi);
  if (size > I::kGoodOldSize) {
    c = ChecksumUpdate(c, p + I::kExtraIsize, 2);
    // The rest of the inode follows, with the high half of the checksum
    // counted as zeros where the inode has room for it.
    std::uint32_t from = I::kChecksumHi;
    if (hasHi) {
      c = ChecksumUpdate(c, zero, 2);
      from += 2;
    }
    c = ChecksumUpdate(c, p + from, static_cast<std::int32_t>(size - from));
  }
  std::uint32_t stored = LoadLe16(p + I::kChecksumLo);
  if (hasHi) stored |= std::uint32_t{LoadLe16(p + I::kChecksumHi)} << 16;
  const std::uint32_t computed = hasHi ? c : (c & 0xFFFF);
  if (stored != computed) Corrupted(CORVANE_HERE);
}

std::uint16_t ExtfsInode::Mode() const { return LoadLe16(raw_.data() + I::kMode); }
std::uint32_t ExtfsInode::Flags() const { return LoadLe32(raw_.data() + I::kFlags); }
std::uint32_t ExtfsInode::Uid() const {
  return (std::uint32_t{LoadLe16(raw_.data() + I::kUidHigh)} << 16) | LoadLe16(raw_.data() + I::kUid);
}
std::uint32_t ExtfsInode::Gid() const {
  return (std::uint32_t{LoadLe16(raw_.data() + I::kGidHigh)} << 16) | LoadLe16(raw_.data() + I::kGid);
}

std::uint64_t ExtfsInode::Size() const {
  std::uint64_t size = LoadLe32(raw_.data() + I::kSizeLo);
  if ((Mode() & I::kTypeMask) == I::kRegular) size |= std::uint64_t{LoadLe32(raw_.data() + I::kSizeHigh)} << 32;
  return size;
}

std::int64_t ExtfsInode::Time(std::size_t seconds, std::size_t extra, std::uint32_t needed) const {
  const std::uint32_t e = HasExtra(needed) ? LoadLe32(raw_.data() + extra) : 0;
  return DecodeTime(LoadLe32(raw_.data() + seconds), e);
}
std::int64_t ExtfsInode::AccessTime() const { return Time(I::kAtime, I::kAtimeExtra, kNeedAtimeExtra); }
std::int64_t ExtfsInode::ModificationTime() const { return Time(I::kMtime, I::kMtimeExtra, kNeedMtimeExtra); }
std::int64_t ExtfsInode::ChangeTime() const { return Time(I::kCtime, I::kCtimeExtra, kNeedCtimeExtra); }
std::int64_t ExtfsInode::CreationTime() const {
  if (!HasExtra(kNeedCrtime)) return 0;
  return DecodeTime(LoadLe32(raw_.data() + I::kCrtime), LoadLe32(raw_.data() + I::kCrtimeExtra));
}

std::uint32_t ExtfsInode::DeviceMajor() const {
  const std::uint16_t type = Mode() & I::kTypeMask;
  if (type != I::kChar && type != I::kBlockDev) return 0;
  const std::uint32_t w0 = LoadLe32(raw_.data() + I::kBlock);
  if (w0) return (w0 >> 8) & 0xFF;
  return (LoadLe32(raw_.data() + I::kBlock + 4) >> 8) & 0xFFF;
}

std::uint32_t ExtfsInode::DeviceMinor() const {
  const std::uint16_t type = Mode() & I::kTypeMask;
  if (type != I::kChar && type != I::kBlockDev) return 0;
  const std::uint32_t w0 = LoadLe32(raw_.data() + I::kBlock);
  if (w0) return w0 & 0xFF;
  const std::uint32_t w = LoadLe32(raw_.data() + I::kBlock + 4);
  return (w & 0xFF) | ((w >> 12) & 0xFFF00);
}

std::uint64_t ExtfsInode::FileAclBlock() const {
  std::uint64_t block = LoadLe32(raw_.data() + I::kFileAclLo);
  if (driver_->Has64BitDescriptors()) block |= std::uint64_t{LoadLe16(raw_.data() + I::kFileAclHigh)} << 32;
  return block;
}

bool ExtfsInode::HasBlocks() const { return GetBlockCount() > (FileAclBlock() ? 1u : 0u); }

std::uint64_t ExtfsInode::AllocatedSize() const { return GetBlockCount() * driver_->BlockSize(); }

std::uint32_t ExtfsInode::GetLinkCount() const {
  const std::uint32_t links = LoadLe16(raw_.data() + I::kLinksCount);
  if (links == 1 && (Mode() & I::kTypeMask) == I::kDir) {
    // A directory with too many subdirectories to count keeps 1.
    if (!(driver_->RoCompatFeatures() & F::RoCompat::kDirNlink)) Corrupted(CORVANE_HERE);
    return kManyLinks;
  }
  return links;
}

std::uint64_t ExtfsInode::GetBlockCount() const {
  const std::uint32_t flags = Flags();
  std::uint64_t high = 0;
  if (driver_->RoCompatFeatures() & F::RoCompat::kHugeFile)
    high = LoadLe16(raw_.data() + I::kBlocksHigh);
  else if (flags & I::kFlagHugeFile)
    Corrupted(CORVANE_HERE);
  std::uint64_t value = (high << 32) | LoadLe32(raw_.data() + I::kBlocksLo);
  if (!(flags & I::kFlagHugeFile)) {
    // The count is in 512-byte sectors.
    const std::uint32_t shift = driver_->BlockShift();
    if (value & ((std::uint64_t{1} << shift) - 1)) Corrupted(CORVANE_HERE);
    value >>= shift;
  }
  if (value >= driver_->BlocksCount()) Corrupted(CORVANE_HERE);
  return value;
}

std::pair<const std::uint8_t*, std::uint32_t> ExtfsInode::InlineXattrArea() const {
  std::uint32_t from = I::kGoodOldSize;
  if (raw_.size() > I::kGoodOldSize) {
    const std::uint32_t extra = LoadLe16(raw_.data() + I::kExtraIsize);
    if (I::kGoodOldSize + extra <= raw_.size()) from += extra;
  }
  if (from >= raw_.size()) return {nullptr, 0};
  return {raw_.data() + from, static_cast<std::uint32_t>(raw_.size() - from)};
}

std::uint64_t ExtfsInode::StartSector() {
  if (!HasBlocks()) return 0;
  return FirstBlock(*driver_, *this) * driver_->SectorsPerBlock();
}

std::uint64_t ExtfsInode::Lookup(std::uint64_t logical, std::uint64_t& run) {
  bool uninitialized = false;
  const std::uint64_t block = LookupBlock(*driver_, *this, logical, run, uninitialized);
  // Blocks of an uninitialized extent read as zeros.
  return uninitialized ? kHole : block;
}

const std::string& ExtfsInode::GetSymbolicLinkTarget() {
  if ((Mode() & I::kTypeMask) != I::kSymlink || linkRead_) return linkTarget_;
  const std::uint32_t size = LoadLe32(raw_.data() + I::kSizeLo);
  const std::uint32_t bs = driver_->BlockSize();
  if (size == 0 || size > bs) Corrupted(CORVANE_HERE);
  if (HasBlocks()) {
    std::uint64_t run = 0;
    const std::uint64_t block = Lookup(0, run);
    if (block == kHole) Corrupted(CORVANE_HERE);
    FileSystemDriver::Buffer b = driver_->GetBlockBuffer(block);
    linkTarget_.assign(reinterpret_cast<const char*>(b.Data()), size == bs ? size - 1 : size);
  } else {
    if (size > I::kBlockBytes) Corrupted(CORVANE_HERE);
    linkTarget_.assign(reinterpret_cast<const char*>(raw_.data() + I::kBlock),
                       size == I::kBlockBytes ? size - 1 : size);
  }
  linkRead_ = true;
  return linkTarget_;
}

}  // namespace extfs

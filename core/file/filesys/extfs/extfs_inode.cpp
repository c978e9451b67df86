// ext inodes: the on-disk inode as loaded (checked against its checksum on
// volumes that carry one), its typed fields, and the cache that hands inode
// objects out by index and keeps a few unused ones for reuse.
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/file/filesys/extfs/extfs.h"
#include "core/file/dir.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
namespace I = Codec::Ext::Inode;

using filesys::Corrupted;

// Extra fields and the bytes of i_extra_isize they need.
constexpr std::uint32_t kNeedChecksumHi = 4, kNeedCtimeExtra = 8, kNeedMtimeExtra = 12, kNeedAtimeExtra = 16;
// Covers both the creation time's seconds and its extra half, so an inode has room for the two
// together or is treated as having no creation time.
constexpr std::uint32_t kNeedCrtime = 24;
// What GetLinkCount reports for a directory whose stored count is 1, meaning "not counted". Remove
// accepts it next to the 2 of a directory without subdirectories.
constexpr std::uint32_t kManyLinks = 65535;

// The extra fields of an inode larger than 128 bytes, in place.
F::InodeExtraView Extra(std::uint8_t* inode) { return Codec::ViewOver<F::InodeExtraView>(inode); }
F::ConstInodeExtraView Extra(const std::uint8_t* inode) { return Codec::ViewOver<F::ConstInodeExtraView>(inode); }

}  // namespace

// The accessors of one timestamp, so that SetTime and Time can serve all four through one path.
// The functions take the start of the raw inode, whichever part of it the field lies in.
struct ExtfsInode::TimeField {
  std::uint32_t (*seconds)(const std::uint8_t* inode);
  void (*setSeconds)(std::uint8_t* inode, std::uint32_t value);
  std::uint32_t (*extra)(const std::uint8_t* inode);
  void (*setExtra)(std::uint8_t* inode, std::uint32_t value);
  std::uint32_t needed;  // the extra bytes its extra half needs
};

namespace {

// A time whose seconds lie in the view `Head` (the first 128 bytes, or the
// extra fields for the creation time) and whose extra half in the extra fields.
#define EXTFS_TIME_FIELD(Head, Seconds, ExtraHalf, needed)                                               \
  ExtfsInode::TimeField {                                                                                 \
    [](const std::uint8_t* p) { return Codec::ViewOver<F::Const##Head##View>(p).Seconds(); },            \
        [](std::uint8_t* p, std::uint32_t v) { Codec::ViewOver<F::Head##View>(p).Set##Seconds(v); },     \
        [](const std::uint8_t* p) { return Extra(p).ExtraHalf(); },                                      \
        [](std::uint8_t* p, std::uint32_t v) { Extra(p).Set##ExtraHalf(v); }, needed                    \
  }
const ExtfsInode::TimeField kAccessTime = EXTFS_TIME_FIELD(Inode, Atime, AtimeExtra, kNeedAtimeExtra);
const ExtfsInode::TimeField kModificationTime = EXTFS_TIME_FIELD(Inode, Mtime, MtimeExtra, kNeedMtimeExtra);
const ExtfsInode::TimeField kChangeTime = EXTFS_TIME_FIELD(Inode, Ctime, CtimeExtra, kNeedCtimeExtra);
// Here the seconds lie in the extra fields as well, so HasExtra(kNeedCrtime) must hold before this
// field is read or written; SetTime and Time check just the extra half.
const ExtfsInode::TimeField kCreationTime = EXTFS_TIME_FIELD(InodeExtra, Crtime, CrtimeExtra, kNeedCrtime);
#undef EXTFS_TIME_FIELD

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

// Takes over the other handle's reference, so the count of the moved inode stays the same. Without
// the self check, Reset would drop the very reference that is to be kept.
InodeRef& InodeRef::operator=(InodeRef&& other) noexcept {
  if (this != &other) {
    Reset();
    inode_ = other.inode_;
    other.inode_ = nullptr;
  }
  return *this;
}

// Gives up the reference. An inode that still has links stays cached at zero references until
// Evict needs the room; one without links is handed to Released, which destroys it, so the pointer
// must not be used after that.
void InodeRef::Reset() {
  ExtfsInode* inode = inode_;
  inode_ = nullptr;
  if (inode && --inode->references_ == 0 && F::InodeAt(inode->Raw()).LinksCount() == 0)
    inode->driver_->Inodes().Released(inode);
}

// Makes room before an insertion. Inodes with handles are passed over, so the cache can grow
// beyond kKeep while enough of them are in use. If Flush raises, the inode has not been erased yet
// and keeps its changes.
void ExtfsInodeCache::Evict() {
  // Unused inodes go, least recently used first, written back first.
  for (auto it = lru_.begin(); inodes_.size() >= kKeep && it != lru_.end();) {
    // The result is used unchecked: lru_ and inodes_ must hold the same indexes, so whoever adds
    // to or erases from one has to do the same to the other.
    auto cached = inodes_.find(*it);
    if (cached->second->references_ == 0) {
      cached->second->Flush();
      inodes_.erase(cached);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

void ExtfsInodeCache::FlushAll() {
  for (auto& [index, inode] : inodes_) inode->Flush();
}

// Reached from InodeRef::Reset when the last handle of an inode without links goes. Errors from
// Flush are noted instead of raised, because Reset also runs inside the noexcept move assignment,
// where an escaping exception would end the program. The index is copied first, since erasing
// destroys the inode.
void ExtfsInodeCache::Released(ExtfsInode* inode) {
  const std::uint32_t index = inode->Index();
  // Written back with its deletion time; a failure surfaces at the next flush.
  try {
    inode->Flush();
  } catch (const Common::Error& e) {
    driver_->NoteDeferredError(e);
  }
  lru_.remove(index);
  inodes_.erase(index);
}

// Adds a fresh inode under an index from 0 to InodesCount() - 1. It starts with no links, so the
// caller must call IncLinkCount before the last handle goes, or Released drops it from the cache.
InodeRef ExtfsInodeCache::Create(std::uint32_t index, int type, std::uint32_t inheritedFlags,
                                 std::uint32_t permissions, std::uint32_t major, std::uint32_t minor) {
  if (index >= driver_->InodesCount()) Corrupted(CORVANE_HERE);
  // An index about to be used for a new inode must not belong to one that is still cached; two
  // objects for one index would overwrite each other's changes when flushed.
  if (inodes_.count(index)) Corrupted(CORVANE_HERE);
  Evict();
  auto inode = std::make_unique<ExtfsInode>(driver_, index, type, inheritedFlags, permissions, major, minor);
  ExtfsInode* raw = inode.get();
  inodes_.emplace(index, std::move(inode));
  lru_.push_back(index);
  ++raw->references_;
  return InodeRef(raw);
}

// Returns the cached object if there is one, so that all handles of an index share one copy of the
// inode's bytes. A load that raises leaves the cache without an entry, as the inode is inserted
// after it has been constructed.
InodeRef ExtfsInodeCache::Open(std::uint32_t index) {
  if (index >= driver_->InodesCount()) Corrupted(CORVANE_HERE);
  auto found = inodes_.find(index);
  if (found == inodes_.end()) {
    Evict();
    auto inode = std::make_unique<ExtfsInode>(driver_, index);
    found = inodes_.emplace(index, std::move(inode)).first;
    lru_.push_back(index);
  } else {
    // Moves the index to the back of the list, which makes it the last that Evict considers.
    lru_.remove(index);
    lru_.push_back(index);
  }
  ExtfsInode* inode = found->second.get();
  // The reference is counted here and the handle is built from the plain pointer afterwards, as in
  // Create; Reset later takes this one reference back.
  ++inode->references_;
  return InodeRef(inode);
}

// ---------------------------------------------------------------------------
// The inode

ExtfsInode::ExtfsInode(ExtfsDriver* driver, std::uint32_t index) : driver_(driver), index_(index) {
  auto [buffer, offset] = driver_->GetInodeData(index);
  // The inode works on its own copy of the bytes. Changes stay in raw_ with dirty_ set until Flush
  // writes them to the driver's buffer.
  raw_.assign(buffer.Data() + offset, buffer.Data() + offset + driver_->InodeSize());
  if (driver_->HasMetadataChecksums()) {
    // The seed depends on the generation number in the raw bytes, so it is computed after they are
    // loaded and before the checksum is verified.
    ComputeSeed();
    VerifyChecksum();
  }
  // An inode without links is free or deleted and cannot be opened. This comes after the checksum
  // test, so a damaged inode is reported as corrupted first.
  if (F::InodeAt(raw_.data()).LinksCount() == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
}

// The seed mixes in the inode's number and generation, so a valid inode copied to another index
// fails its check there. It would have to be computed again if the generation changed.
void ExtfsInode::ComputeSeed() {
  if (!driver_->HasMetadataChecksums()) return;
  seed_ = F::InodeChecksumSeed(driver_->ChecksumSeed(), Number(), F::InodeAt(raw_.data()).Generation());
}

ExtfsInode::ExtfsInode(ExtfsDriver* driver, std::uint32_t index, int type, std::uint32_t inheritedFlags,
                       std::uint32_t permissions, std::uint32_t major, std::uint32_t minor)
    : driver_(driver), index_(index), raw_(driver->InodeSize(), 0) {
  std::uint8_t* p = raw_.data();
  // 0xF000 lies outside the twelve permission bits and stands for "use the type's default"; other
  // values are cut down to those twelve bits, so they cannot disturb the file type.
  const std::uint32_t bits = permissions == 0xF000 ? DefaultPermissions(type) : (permissions & 0xFFF);
  F::InodeAt(p).SetMode(static_cast<std::uint16_t>(ConvertToFileMode(type) | bits));
  // What a new inode inherits of its directory's flags depends on its type.
  std::uint32_t flags = inheritedFlags & (type == kTypeDirectory ? 0x1C4FFu : type == kTypeRegular ? 0xC4FFu : 0xC0u);
  // Symbolic links, devices and other special files keep the older block map even on a volume with
  // extents.
  const bool extents = (type == kTypeRegular || type == kTypeDirectory) &&
                       (driver_->IncompatFeatures() & F::Incompat::kExtents);
  if (extents) flags |= I::kFlagExtents;
  F::InodeAt(p).SetFlags(flags);
  // HasExtra reads this size, so it has to be set before a time or checksum is stored. An inode of
  // just 128 bytes has no such field.
  if (raw_.size() > I::kGoodOldSize)
    Codec::ViewOver<F::InodeExtraView>(p).SetExtraIsize(static_cast<std::uint16_t>(driver_->NewInodeExtraSize()));
  ComputeSeed();
  if (type == kTypeChar || type == kTypeBlock) {
    // Small numbers use word 0: major 8, minor 1 is 0x0801. Larger ones use word 1 and leave word
    // 0 zero, by which DeviceMajor and DeviceMinor tell the formats apart: major 259, minor 300
    // becomes 0x11032C, the minor's low eight bits staying at the bottom and the rest moving up to
    // bit 20.
    if (major >= 256 || minor >= 256)
      F::InodeAt(p).SetBlock(1, (major << 8) | ((minor & ~0xFFu) << 12) | (minor & 0xFF));
    else
      F::InodeAt(p).SetBlock(0, (major << 8) | minor);
  } else {
    InitBlockMap(p + I::kBlock, extents);
  }
  // Inodes other than symbolic links have no target to load, so GetSymbolicLinkTarget can return
  // the empty string for them at once.
  linkRead_ = type != kTypeSymlink;
  dirty_ = true;
}

ExtfsInode::~ExtfsInode() = default;

bool ExtfsInode::IsDirectory() const { return (Mode() & I::kTypeMask) == I::kDir; }

// Runs over the raw inode with both checksum fields counted as zeros, so the result does not
// depend on what they hold. That lets VerifyChecksum compare against a stored value and Flush
// compute a new one over an old one.
std::uint32_t ExtfsInode::ComputeChecksum() const {
  const std::uint8_t* p = raw_.data();
  const std::uint32_t size = RawSize();
  const std::uint8_t zero[2] = {0, 0};
  std::uint32_t c = ChecksumUpdate(seed_, p, I::kChecksumLo);
  c = ChecksumUpdate(c, zero, 2);
  c = ChecksumUpdate(c, p + I::kChecksumLo + 2, I::kGoodOldSize - I::kChecksumLo - 2);
  if (size > I::kGoodOldSize) {
    c = ChecksumUpdate(c, p + I::kExtraIsize, 2);
    // The rest of the inode follows, with the high half of the checksum
    // counted as zeros where the inode has room for it.
    std::uint32_t from = I::kChecksumHi;
    // Without room for the high half, the bytes at its place are ordinary content and are included
    // as they are.
    if (HasExtra(kNeedChecksumHi)) {
      c = ChecksumUpdate(c, zero, 2);
      from += 2;
    }
    c = ChecksumUpdate(c, p + from, static_cast<std::int32_t>(size - from));
  }
  return c;
}

// Writes the inode's bytes to the driver's buffer. The checksum is computed here, after the last
// change, so setters just need to mark the inode dirty.
void ExtfsInode::Flush() {
  if (!dirty_) return;
  const std::uint32_t c = ComputeChecksum();
  F::InodeAt(raw_.data()).SetChecksumLo(static_cast<std::uint16_t>(c));
  if (HasExtra(kNeedChecksumHi)) Extra(raw_.data()).SetChecksumHi(static_cast<std::uint16_t>(c >> 16));
  auto [buffer, offset] = driver_->GetInodeData(index_);
  buffer.PrepareToWrite();
  std::memcpy(buffer.Data() + offset, raw_.data(), raw_.size());
  buffer.SetDirty();
  // Cleared last: if getting or preparing the buffer raises, the inode stays dirty and the next
  // flush tries again.
  dirty_ = false;
}

void ExtfsInode::SetTime(const TimeField& field, std::int64_t ms) {
  const auto [s, e] = EncodeTime(ms);
  field.setSeconds(raw_.data(), s);
  // Where the inode has no room for the extra half, just the seconds are kept and the finer part
  // of the time is lost.
  if (HasExtra(field.needed)) field.setExtra(raw_.data(), e);
  dirty_ = true;
}
void ExtfsInode::SetAccessTime(std::int64_t ms) { SetTime(kAccessTime, ms); }
void ExtfsInode::SetModificationTime(std::int64_t ms) { SetTime(kModificationTime, ms); }
void ExtfsInode::SetChangeTime(std::int64_t ms) { SetTime(kChangeTime, ms); }
void ExtfsInode::SetCreationTime(std::int64_t ms) {
  // Both halves of this time lie in the extra fields. Without the test the seconds would be
  // written into the attribute area or beyond the end of a 128-byte inode.
  if (HasExtra(kNeedCrtime)) SetTime(kCreationTime, ms);
}

void ExtfsInode::Touch(bool modification, bool access, bool change) {
  // The clock is read once, so the times set by one call are equal.
  const std::int64_t now = Common::GetCurrentTimeMs();
  if (modification) SetModificationTime(now);
  if (access) SetAccessTime(now);
  if (change) SetChangeTime(now);
}

void ExtfsInode::SetOwner(std::uint32_t uid, std::uint32_t gid) {
  std::uint8_t* p = MutableRaw();
  // The low and high 16 bits lie in separate fields: 100000 is 0x186A0 and is stored as 0x86A0 and
  // 1.
  F::InodeAt(p).SetUid(static_cast<std::uint16_t>(uid));
  F::InodeAt(p).SetUidHigh(static_cast<std::uint16_t>(uid >> 16));
  F::InodeAt(p).SetGid(static_cast<std::uint16_t>(gid));
  F::InodeAt(p).SetGidHigh(static_cast<std::uint16_t>(gid >> 16));
  Touch(false, true, true);
}

void ExtfsInode::SetPermissions(std::uint32_t bits) {
  std::uint8_t* p = MutableRaw();
  // The file type shares this field with the permissions and is carried over unchanged.
  F::InodeAt(p).SetMode(static_cast<std::uint16_t>((Mode() & I::kTypeMask) | (bits & 0xFFF)));
  Touch(false, true, true);
}

void ExtfsInode::ClearFlags(std::uint32_t mask) {
  F::InodeAt(MutableRaw()).SetFlags(Flags() & ~mask);
  Touch(false, true, true);
}

// Counts one more name for the inode. A file goes up by one; a directory goes from 0 to 2, stays
// at 1 once it is no longer counted, and otherwise goes up by one for a new subdirectory.
void ExtfsInode::IncLinkCount() {
  const bool dir = IsDirectory();
  std::uint32_t links = F::InodeAt(raw_.data()).LinksCount();
  const std::uint32_t max = driver_->MaxLinkCount();
  // A directory with too many subdirectories to count switches to 1.
  if (dir && links >= max - 1 && driver_->SetRoCompatFeature(F::RoCompat::kDirNlink)) links = 1;
  // Tested after the switch to 1, so a directory that may stop counting passes. With a maximum of
  // 65000, a file can reach 65000 links, while a directory at 64999 either becomes 1 or goes up to
  // 65000.
  if (links >= max) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  // Read again from the inode, as links may have been replaced by 1 above, and the first link has
  // to be recognised by the stored value.
  const std::uint32_t before = F::InodeAt(raw_.data()).LinksCount();
  if (!dir) {
    ++links;
  } else if (links == 0) {
    // A new directory has two links from the start: its name in the parent and its own "." entry.
    links = 2;
  } else if (links == 1) {
    if (!(driver_->RoCompatFeatures() & F::RoCompat::kDirNlink)) Corrupted(CORVANE_HERE);
  } else {
    ++links;
  }
  F::InodeAt(MutableRaw()).SetLinksCount(static_cast<std::uint16_t>(links));
  // The first link brings the inode to life: the deletion time is cleared and the other times
  // start at now.
  if (before == 0) {
    F::InodeAt(raw_.data()).SetDtime(0);
    const std::int64_t now = Common::GetCurrentTimeMs();
    SetModificationTime(now);
    SetCreationTime(now);
    SetAccessTime(now);
  }
  SetChangeTime(Common::GetCurrentTimeMs());
}

// The reverse of IncLinkCount. A directory's last two links go together, from 2 to 0, and a count
// of 1 stays 1 because the real number is unknown; Remove has to bring that one to 0 itself.
void ExtfsInode::DecLinkCount() {
  std::uint32_t links = F::InodeAt(raw_.data()).LinksCount();
  if (links == 0) Corrupted(CORVANE_HERE);
  if (!IsDirectory()) {
    --links;
  } else if (links == 2) {
    links = 0;
  } else if (links == 1) {
    if (!(driver_->RoCompatFeatures() & F::RoCompat::kDirNlink)) Corrupted(CORVANE_HERE);
  } else {
    --links;
  }
  F::InodeAt(MutableRaw()).SetLinksCount(static_cast<std::uint16_t>(links));
  SetChangeTime(Common::GetCurrentTimeMs());
}

// Takes away one name and, with the last one, frees the blocks and the inode. It judges a
// directory by its link count and does not look at its entries, so the caller must have made sure
// that it is empty.
void ExtfsInode::Remove() {
  const bool dir = IsDirectory();
  if (dir) {
    const std::uint32_t links = GetLinkCount();
    if (links != 2 && links != kManyLinks) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  }
  const int type = Type();
  // The last link: every block must still be in use before anything changes,
  // so a damaged map fails the removal and leaves the inode as it was.
  const std::uint32_t links = F::InodeAt(raw_.data()).LinksCount();
  // A directory stored with 2 links or with the uncounted 1 goes at once; a file goes when it has
  // one link left.
  const bool last = links == 1 || (dir && links == 2);
  if (last && HasBlocks()) {
    const std::uint64_t bs = driver_->BlockSize();
    const std::uint64_t span = (Size() + bs - 1) / bs;
    // The larger of the two bounds also covers blocks mapped beyond the end of the file, which are
    // freed below as well.
    VerifyBlocksInUse(0, std::max(span, MaxLogicalBlocks(*driver_, *this)));
  }
  // The attribute block is not part of the block map, so VerifyBlocksInUse does not reach it and
  // it is checked separately.
  if (last && FileAclBlock() != 0) {
    FileSystemDriver::Buffer b = driver_->GetBlockBuffer(FileAclBlock());
    const auto head = Codec::ViewOver<F::ConstXattrBlockHeadView>(b.Data());
    if (head.Magic() != F::Xattr::kMagic || head.RefCount() == 0) Corrupted(CORVANE_HERE);
    driver_->GetBlockAllocator().CheckAllocated(FileAclBlock());
  }
  DecLinkCount();
  // DecLinkCount leaves an uncounted directory at 1, which would look like a remaining link to the
  // next test.
  if (dir && F::InodeAt(raw_.data()).LinksCount() == 1) F::InodeAt(MutableRaw()).SetLinksCount(0);
  if (F::InodeAt(raw_.data()).LinksCount() > 0) return;
  // For inodes of size 0, such as devices, this returns before SetSize, which refuses types that
  // have no size.
  Truncate(0);
  // Blocks mapped beyond the end of the file (preallocated) go as well.
  if (HasBlocks()) static_cast<void>(Free(0, 0));
  ReleaseAttributeBlock();
  F::InodeAt(MutableRaw()).SetDtime(F::InodeAt(raw_.data()).Atime());
  // The index is free in the allocator from here on, but the object stays cached until its last
  // handle is reset. Until then, Create refuses this index.
  driver_->GetInodeAllocator().Free(index_, type);
}

// The extended-attribute block of a freed inode: shared blocks lose one
// reference, the last user's block is freed, so that nothing stays allocated
// without an owner.
void ExtfsInode::ReleaseAttributeBlock() {
  const std::uint64_t block = FileAclBlock();
  if (block == 0) return;
  FileSystemDriver::Buffer b = driver_->GetBlockBuffer(block);
  const std::uint32_t references = Codec::ViewOver<F::ConstXattrBlockHeadView>(b.Data()).RefCount();
  if (references > 1) {
    b.PrepareToWrite();
    const auto head = Codec::ViewOver<F::XattrBlockHeadView>(b.Data());
    head.SetRefCount(references - 1);
    // The checksum covers the reference count, so it is computed after the count has changed.
    if (driver_->HasMetadataChecksums()) {
      head.SetChecksum(F::XattrBlockChecksum(driver_->ChecksumSeed(), block, {b.Data(), driver_->BlockSize()}));
    }
    b.SetDirty();
  } else {
    b.Reset();
    driver_->GetBlockAllocator().Free(block, 0);
  }
  std::uint8_t* p = MutableRaw();
  F::InodeAt(p).SetFileAclLo(0);
  if (driver_->Has64BitDescriptors()) F::InodeAt(p).SetFileAclHigh(0);
  const std::uint64_t blocks = GetBlockCount();
  // The block number is cleared before this call, because SetBlockCount refuses a count of 0 while
  // an attribute block is still set. The minimum keeps a count of 0 from wrapping round.
  SetBlockCount(blocks - std::min<std::uint64_t>(blocks, 1));
}

namespace {

// The largest number of inodes that share one attribute block.
constexpr std::uint32_t kMaxXattrBlockReferences = 1024;

// Whether an attribute area's entries (from `offset` on) all keep their
// values in the area itself.
bool ValuesInArea(const std::uint8_t* area, std::uint32_t length, std::uint32_t offset) {
  // Stops at the end mark or when no whole entry header fits any more. An entry that names a value
  // inode refers to data outside the area, which copying the area would not carry over.
  while (offset + F::XattrEntryView::kSize <= length) {
    const auto entry = Codec::ViewOver<F::ConstXattrEntryView>(area + offset);
    if (F::IsXattrEnd(entry)) return true;
    if (entry.ValueInum() != 0) return false;
    offset += F::XattrEntrySize(entry.NameLen());
  }
  return true;
}

}  // namespace

// Gives this inode the source's attributes: those inside the inode are copied, an attribute block
// is shared by raising its reference count. The target must not have attributes yet. A source
// without any leaves the target unchanged.
void ExtfsInode::CopyExtendedAttributesFrom(const ExtfsInode& source) {
  const auto [from, fromLength] = source.InlineXattrArea();
  // The area is there whenever the inode has bytes to spare; the magic number at its start tells
  // whether it holds attributes.
  const bool inlineUsed = from && fromLength >= F::XattrInodeHeadView::kSize &&
                          Codec::ViewOver<F::ConstXattrInodeHeadView>(from).Magic() == F::Xattr::kMagic;
  const auto [to, toLength] = InlineXattrArea();
  const bool targetUsed = to && toLength >= F::XattrInodeHeadView::kSize &&
                          Codec::ViewOver<F::ConstXattrInodeHeadView>(to).Magic() == F::Xattr::kMagic;
  const bool sourceHas = inlineUsed || source.FileAclBlock() != 0;
  // Attributes that exist but cannot go with the file are an error of their
  // own: the caller must not take them for a volume that keeps none.
  if (sourceHas && (targetUsed || FileAclBlock() != 0)) filesys::Raise(CORVANE_HERE, Msg::Id::FileAttributesNotKept);
  // Everything is checked before anything changes.
  if (inlineUsed) {
    // The area starts after the inode's extra fields, whose size each inode
    // records: the copy takes the source's extra size (a new inode on ext2/3
    // records none, and an area written over the extra size field is one
    // that Linux never reads), so both areas lie at one place.
    const std::uint32_t sourceExtra = Extra(source.raw_.data()).ExtraIsize();
    if (raw_.size() != source.raw_.size() || I::kGoodOldSize + sourceExtra > raw_.size() ||
        !ValuesInArea(from, fromLength, F::XattrInodeHeadView::kSize))
      filesys::Raise(CORVANE_HERE, Msg::Id::FileAttributesNotKept);
  }
  const std::uint64_t block = source.FileAclBlock();
  // Keeps the buffer from the checks to the change further down, so the block that was checked is
  // the one that is updated.
  std::optional<FileSystemDriver::Buffer> shared;
  if (block != 0) {
    shared.emplace(driver_->GetBlockBuffer(block));
    const auto head = Codec::ViewOver<F::ConstXattrBlockHeadView>(shared->Data());
    if (head.Magic() != F::Xattr::kMagic || head.RefCount() == 0) Corrupted(CORVANE_HERE);
    driver_->GetBlockAllocator().CheckAllocated(block);
    if (head.RefCount() >= kMaxXattrBlockReferences ||
        !ValuesInArea(static_cast<const std::uint8_t*>(shared->Data()), driver_->BlockSize(),
                      F::Xattr::kBlockHeaderBytes))
      filesys::Raise(CORVANE_HERE, Msg::Id::FileAttributesNotKept);
  }

  if (inlineUsed) {
    // The source's extra fields size and the area behind it, as they are:
    // value offsets count from the area's first entry. The extra fields
    // themselves (times' fractions, creation time) start from zero.
    const std::size_t extraAt = I::kGoodOldSize;
    // The same offset serves both inodes, which the size check above makes possible. With 32 bytes
    // of extra fields the area starts at 160, and a 256-byte inode has 96 bytes for it.
    const std::size_t areaAt = static_cast<std::size_t>(from - source.raw_.data());
    std::uint8_t* p = MutableRaw();
    // This also wipes the target's extra size, which is why it is set right after. Creation time
    // and fractions that should survive have to be set after this call.
    std::memset(p + extraAt, 0, raw_.size() - extraAt);
    Extra(p).SetExtraIsize(Extra(source.raw_.data()).ExtraIsize());
    std::memcpy(p + areaAt, from, fromLength);
  }
  if (shared) {
    shared->PrepareToWrite();
    const auto head = Codec::ViewOver<F::XattrBlockHeadView>(shared->Data());
    head.SetRefCount(head.RefCount() + 1);
    if (driver_->HasMetadataChecksums()) {
      head.SetChecksum(
          F::XattrBlockChecksum(driver_->ChecksumSeed(), block, {shared->Data(), driver_->BlockSize()}));
    }
    shared->SetDirty();
    std::uint8_t* p = MutableRaw();
    F::InodeAt(p).SetFileAclLo(static_cast<std::uint32_t>(block));
    if (driver_->Has64BitDescriptors()) F::InodeAt(p).SetFileAclHigh(static_cast<std::uint16_t>(block >> 32));
    // The shared block counts towards the block count of each inode that uses it; HasBlocks and
    // ReleaseAttributeBlock subtract it again.
    SetBlockCount(GetBlockCount() + 1);
  }
  if (inlineUsed || shared) Touch(false, false, true);
}

// Takes the count in file system blocks, attribute block included, and stores it in 512-byte
// sectors: 3 blocks of 4096 bytes become 24. The limits are checked before a field is written.
void ExtfsInode::SetBlockCount(std::uint64_t blocks) {
  if (blocks >= driver_->BlocksCount()) Corrupted(CORVANE_HERE);
  if (blocks == 0 && FileAclBlock() != 0) Corrupted(CORVANE_HERE);
  const std::uint64_t sectors = blocks << driver_->BlockShift();
  const bool huge = (driver_->RoCompatFeatures() & F::RoCompat::kHugeFile) != 0;
  if ((sectors >> 32) != 0 && !huge) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  std::uint8_t* p = MutableRaw();
  // A sector count above 48 bits does not fit, so the count is stored in blocks and the flag tells
  // GetBlockCount which unit applies. The volume has the huge-file feature here, as the check
  // above refused such counts without it.
  if ((sectors >> 48) != 0) {
    F::InodeAt(p).SetFlags(Flags() | I::kFlagHugeFile);
    F::InodeAt(p).SetBlocksLo(static_cast<std::uint32_t>(blocks));
    F::InodeAt(p).SetBlocksHigh(static_cast<std::uint16_t>(blocks >> 32));
  } else {
    F::InodeAt(p).SetFlags(Flags() & ~I::kFlagHugeFile);
    F::InodeAt(p).SetBlocksLo(static_cast<std::uint32_t>(sectors));
    if (huge) F::InodeAt(p).SetBlocksHigh(static_cast<std::uint16_t>(sectors >> 32));
  }
}

// Stores the size alone and leaves the blocks as they are; Truncate is the method that keeps the
// two in step.
void ExtfsInode::SetSize(std::uint64_t size) {
  std::uint8_t* p = MutableRaw();
  switch (Mode() & I::kTypeMask) {
    case I::kDir:
      // Size reads the high half just for regular files, so a directory has to stay below 4 GiB.
      if (size % driver_->BlockSize() != 0 || size >= (std::uint64_t{1} << 32)) Corrupted(CORVANE_HERE);
      F::InodeAt(p).SetSizeLo(static_cast<std::uint32_t>(size));
      break;
    case I::kRegular:
      F::InodeAt(p).SetSizeLo(static_cast<std::uint32_t>(size));
      F::InodeAt(p).SetSizeHigh(static_cast<std::uint32_t>(size >> 32));
      break;
    case I::kSymlink:
      if (size > driver_->BlockSize()) Corrupted(CORVANE_HERE);
      F::InodeAt(p).SetSizeLo(static_cast<std::uint32_t>(size));
      break;
    default: Corrupted(CORVANE_HERE);
  }
}

void ExtfsInode::Truncate(std::uint64_t size) {
  const std::uint64_t old = Size();
  if (size == old) return;
  const std::uint64_t bs = driver_->BlockSize();
  if (size < old) {
    if (HasBlocks()) {
      // Rounds up, so the block that holds the new end is kept: cutting 10000 bytes to 5000 with
      // 4096-byte blocks frees block 2 and keeps 0 and 1.
      const std::uint64_t from = (size + bs - 1) / bs;
      const std::uint64_t to = (old + bs - 1) / bs;
      // Must come before SetSize: Free works out from the old size whether the range reaches the
      // end, and then takes preallocated blocks too.
      if (to > from) Free(from, to - from);
    }
  } else {
    // Shrinking leaves old bytes behind the end of the last block. They are cleared before growth
    // makes them readable: from 5000 bytes on, block 1 is zeroed from offset 904. Growing
    // allocates nothing, so new ranges stay holes.
    if (old % bs != 0) {
      std::uint64_t run = 0;
      const std::uint64_t block = Lookup(old / bs, run);
      if (block != kHole) {
        FileSystemDriver::Buffer b = driver_->GetBlockBuffer(block);
        b.PrepareToWrite();
        std::memset(b.Data() + old % bs, 0, static_cast<std::size_t>(bs - old % bs));
        b.SetDirty();
      }
    }
    // Blocks mapped beyond the old end (preallocated) read as file data now.
    const std::uint64_t end = (size + bs - 1) / bs;
    for (std::uint64_t logical = (old + bs - 1) / bs; logical < end;) {
      std::uint64_t run = 0;
      const std::uint64_t block = Lookup(logical, run);
      // A run of 0 would keep the loop at the same block for ever.
      if (run == 0) Corrupted(CORVANE_HERE);
      run = std::min(run, end - logical);
      if (block != kHole) driver_->ZeroBlocks(block, run);
      logical += run;
    }
  }
  SetSize(size);
  Touch(true, true, false);
}

// Returns the block mapped at this position, having one mapped if needed, and adds to the inode's
// count whatever was allocated on the way.
std::uint64_t ExtfsInode::AllocateBlock(std::uint64_t logical, bool uninitialized) {
  std::uint64_t allocated = 0;
  std::uint64_t block = kHole;
  try {
    block = MapBlock(*driver_, *this, logical, uninitialized, allocated);
  } catch (const Common::Error&) {
    // Blocks taken before the failure remain in use, so they are counted before the error is
    // passed on.
    if (allocated) SetBlockCount(GetBlockCount() + allocated);
    throw;
  }
  if (allocated) SetBlockCount(GetBlockCount() + allocated);
  return block;
}

// Maps up to count blocks and returns the first, with the length of the contiguous run in run. If
// logical blocks land on 100, 101 and 200, the result is 100 with a run of 2, and the caller goes
// on from the third. A disk that is full at the first block gives kHole and a run of 0.
std::uint64_t ExtfsInode::Allocate(std::uint64_t logical, std::uint64_t count, std::uint64_t& run, bool uninitialized) {
  if (count == 0) Corrupted(CORVANE_HERE);
  run = 0;
  std::uint64_t first = kHole;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t block = kHole;
    try {
      block = AllocateBlock(logical + i, uninitialized);
    } catch (const Common::Error& e) {
      if (e.GetCode() != Msg::Id::FileDiskFull) throw;
      break;  // the disk is full: the run found so far
    }
    if (i == 0) {
      first = block;
    } else if (block != first + i) {
      // This block stays mapped and counted although it is left out of the run; a later call for
      // the same position finds it.
      break;  // mapped, but not contiguous with the run
    }
    ++run;
  }
  return first;
}

// Unmaps a range of logical blocks, gives them back to the allocator and lowers the block count.
// The range must lie within the current size, so callers shrink the size afterwards.
std::uint64_t ExtfsInode::Free(std::uint64_t first, std::uint64_t count) {
  if (!HasBlocks()) Corrupted(CORVANE_HERE);
  const std::uint64_t bs = driver_->BlockSize();
  const std::uint64_t span = (Size() + bs - 1) / bs;
  // A range that ends at the span (Free (0, 0) of an inode whose size is
  // still 0 included) takes everything mapped beyond it too.
  if (first + count > span) Corrupted(CORVANE_HERE);
  // With a size of 10000 and 4096-byte blocks the span is 3; if blocks are mapped up to 8, Free(1,
  // 2) is widened to seven blocks.
  if (first + count == span) count = std::max(span, MaxLogicalBlocks(*driver_, *this)) - first;
  // Comes before the unmapping, so a block that is not in use raises while the map is still whole.
  VerifyBlocksInUse(first, count);
  FreedBlocks freed;
  UnmapBlocks(*driver_, *this, first, count, freed, false);
  ReleaseBlocks(*driver_, freed);
  const std::uint64_t blocks = GetBlockCount();
  SetBlockCount(blocks - std::min(blocks, freed.Total()));
  return freed.Total();
}

void ExtfsInode::VerifyBlocksInUse(std::uint64_t first, std::uint64_t count) {
  // A block that another inode freed already (a damaged map) fails the whole
  // operation before anything changes.
  FreedBlocks check;
  // The last argument makes this a trial run that collects the blocks without changing the map;
  // Free makes the same call with false.
  UnmapBlocks(*driver_, *this, first, count, check, true);
  ExtfsBlockAllocator& allocator = driver_->GetBlockAllocator();
  for (const resizer::ExtentRecord& r : check)
    for (std::uint64_t b = r.physical; b < r.physical + r.count; ++b) allocator.CheckAllocated(b);
}

void ExtfsInode::SetSymbolicLinkTarget(const std::string& target) {
  if ((Mode() & I::kTypeMask) != I::kSymlink) Corrupted(CORVANE_HERE);
  if (target.empty()) Corrupted(CORVANE_HERE);
  const std::uint32_t bs = driver_->BlockSize();
  // Leaves at least one zero byte behind the target in its block; the test for short targets below
  // does the same for the inode's own field.
  if (target.size() >= bs) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  if (target.size() < I::kBlockBytes) {
    // The old block has to be freed while the field still holds the block map, because the text is
    // about to overwrite it.
    if (HasBlocks()) Truncate(0);
    std::uint8_t* p = MutableRaw();
    std::memset(p + I::kBlock, 0, I::kBlockBytes);
    std::memcpy(p + I::kBlock, target.data(), target.size());
    // The field holds text now and must not be read as an extent tree.
    F::InodeAt(p).SetFlags(Flags() & ~I::kFlagExtents);
  } else {
    // Without blocks the field may hold the text of an earlier short target, so a fresh map is set
    // up before a block is mapped through it.
    if (!HasBlocks()) InitBlockMap(MutableRaw() + I::kBlock, (Flags() & I::kFlagExtents) != 0);
    const std::uint64_t block = AllocateBlock(0, false);
    FileSystemDriver::Buffer b = driver_->GetBlockBuffer(block, true);
    b.PrepareToWrite();
    std::memset(b.Data(), 0, bs);
    std::memcpy(b.Data(), target.data(), target.size());
    b.SetDirty();
  }
  SetSize(target.size());
  linkTarget_ = target;
  linkRead_ = true;
  Touch(true, true, false);
}

// Whether the extra fields reach far enough for a field that ends at needed. A recorded size of 32
// in a 256-byte inode covers all of them; one of 200 would run past the inode's end and counts as
// none.
bool ExtfsInode::HasExtra(std::uint32_t needed) const {
  if (raw_.size() <= I::kGoodOldSize) return false;
  const std::uint32_t extra = Extra(raw_.data()).ExtraIsize();
  return I::kGoodOldSize + extra <= raw_.size() && extra >= needed;
}

void ExtfsInode::VerifyChecksum() const {
  const std::uint32_t c = ComputeChecksum();
  const bool hasHi = HasExtra(kNeedChecksumHi);
  std::uint32_t stored = F::InodeAt(raw_.data()).ChecksumLo();
  if (hasHi) stored |= std::uint32_t{Extra(raw_.data()).ChecksumHi()} << 16;
  // Without room for the high half just 16 bits are stored, so just those are compared.
  if (stored != (hasHi ? c : (c & 0xFFFF))) Corrupted(CORVANE_HERE);
}

std::uint16_t ExtfsInode::Mode() const { return F::InodeAt(raw_.data()).Mode(); }
std::uint32_t ExtfsInode::Flags() const { return F::InodeAt(raw_.data()).Flags(); }
std::uint32_t ExtfsInode::Uid() const {
  return (std::uint32_t{F::InodeAt(raw_.data()).UidHigh()} << 16) | F::InodeAt(raw_.data()).Uid();
}
std::uint32_t ExtfsInode::Gid() const {
  return (std::uint32_t{F::InodeAt(raw_.data()).GidHigh()} << 16) | F::InodeAt(raw_.data()).Gid();
}

std::uint64_t ExtfsInode::Size() const {
  std::uint64_t size = F::InodeAt(raw_.data()).SizeLo();
  // Other types use the low half alone, which matches what SetSize writes for them.
  if ((Mode() & I::kTypeMask) == I::kRegular) size |= std::uint64_t{F::InodeAt(raw_.data()).SizeHigh()} << 32;
  return size;
}

std::int64_t ExtfsInode::Time(const TimeField& field) const {
  // Without room for the extra half it counts as 0, which leaves the plain seconds.
  const std::uint32_t e = HasExtra(field.needed) ? field.extra(raw_.data()) : 0;
  return DecodeTime(field.seconds(raw_.data()), e);
}
std::int64_t ExtfsInode::AccessTime() const { return Time(kAccessTime); }
std::int64_t ExtfsInode::ModificationTime() const { return Time(kModificationTime); }
std::int64_t ExtfsInode::ChangeTime() const { return Time(kChangeTime); }
std::int64_t ExtfsInode::CreationTime() const {
  // 0 stands for "not recorded" here.
  if (!HasExtra(kNeedCrtime)) return 0;
  return Time(kCreationTime);
}

std::uint32_t ExtfsInode::DeviceMajor() const {
  const std::uint16_t type = Mode() & I::kTypeMask;
  if (type != I::kChar && type != I::kBlockDev) return 0;
  const std::uint32_t w0 = F::InodeAt(raw_.data()).Block(0);
  // A nonzero word 0 means the old format with eight bits each; otherwise word 1 holds the wider
  // numbers.
  if (w0) return (w0 >> 8) & 0xFF;
  return (F::InodeAt(raw_.data()).Block(1) >> 8) & 0xFFF;
}

std::uint32_t ExtfsInode::DeviceMinor() const {
  const std::uint16_t type = Mode() & I::kTypeMask;
  if (type != I::kChar && type != I::kBlockDev) return 0;
  const std::uint32_t w0 = F::InodeAt(raw_.data()).Block(0);
  if (w0) return w0 & 0xFF;
  const std::uint32_t w = F::InodeAt(raw_.data()).Block(1);
  // Bits 20 to 31 of the word come down to bits 8 to 19: 0x11032C gives 0x100 | 0x2C, which is
  // 300.
  return (w & 0xFF) | ((w >> 12) & 0xFFF00);
}

std::uint64_t ExtfsInode::FileAclBlock() const {
  std::uint64_t block = F::InodeAt(raw_.data()).FileAclLo();
  if (driver_->Has64BitDescriptors()) block |= std::uint64_t{F::InodeAt(raw_.data()).FileAclHigh()} << 32;
  return block;
}

// The attribute block is part of the count but holds no file data. A short symbolic link with
// attributes has a count of 1 and still no blocks.
bool ExtfsInode::HasBlocks() const { return GetBlockCount() > (FileAclBlock() ? 1u : 0u); }

std::uint64_t ExtfsInode::AllocatedSize() const { return GetBlockCount() * driver_->BlockSize(); }

std::uint32_t ExtfsInode::GetLinkCount() const {
  const std::uint32_t links = F::InodeAt(raw_.data()).LinksCount();
  if (links == 1 && (Mode() & I::kTypeMask) == I::kDir) {
    // A directory with too many subdirectories to count keeps 1.
    if (!(driver_->RoCompatFeatures() & F::RoCompat::kDirNlink)) Corrupted(CORVANE_HERE);
    return kManyLinks;
  }
  return links;
}

// Returns the count in file system blocks, undoing the two ways in which SetBlockCount stores it.
// The huge-file flag on a volume without that feature is treated as damage.
std::uint64_t ExtfsInode::GetBlockCount() const {
  const std::uint32_t flags = Flags();
  std::uint64_t high = 0;
  if (driver_->RoCompatFeatures() & F::RoCompat::kHugeFile)
    high = F::InodeAt(raw_.data()).BlocksHigh();
  else if (flags & I::kFlagHugeFile)
    Corrupted(CORVANE_HERE);
  std::uint64_t value = (high << 32) | F::InodeAt(raw_.data()).BlocksLo();
  if (!(flags & I::kFlagHugeFile)) {
    // The count is in 512-byte sectors.
    const std::uint32_t shift = driver_->BlockShift();
    // The sectors must make up whole blocks: with 4096-byte blocks, 24 is 3 blocks and 20 is an
    // error.
    if (value & ((std::uint64_t{1} << shift) - 1)) Corrupted(CORVANE_HERE);
    value >>= shift;
  }
  if (value >= driver_->BlocksCount()) Corrupted(CORVANE_HERE);
  return value;
}

// Returns the bytes behind the extra fields, or null and 0 if none are left. The pointer leads
// into raw_, and the content is not checked, so callers look for the magic number themselves.
std::pair<const std::uint8_t*, std::uint32_t> ExtfsInode::InlineXattrArea() const {
  std::uint32_t from = I::kGoodOldSize;
  if (raw_.size() > I::kGoodOldSize) {
    const std::uint32_t extra = Extra(raw_.data()).ExtraIsize();
    if (I::kGoodOldSize + extra <= raw_.size()) from += extra;
  }
  if (from >= raw_.size()) return {nullptr, 0};
  return {raw_.data() + from, static_cast<std::uint32_t>(raw_.size() - from)};
}

std::uint64_t ExtfsInode::StartSector() {
  // FirstBlock is asked just when the inode has blocks; 0 stands for none.
  if (!HasBlocks()) return 0;
  return FirstBlock(*driver_, *this) * driver_->SectorsPerBlock();
}

// Returns the physical block, or kHole where the data reads as zeros, and in run how many blocks
// that answer holds for. Callers such as Truncate advance by run even over holes.
std::uint64_t ExtfsInode::Lookup(std::uint64_t logical, std::uint64_t& run) {
  bool uninitialized = false;
  const std::uint64_t block = LookupBlock(*driver_, *this, logical, run, uninitialized);
  // Blocks of an uninitialized extent read as zeros.
  return uninitialized ? kHole : block;
}

// Loads the target on first use and keeps it. The reference is to the inode's own string, which
// SetSymbolicLinkTarget replaces.
const std::string& ExtfsInode::GetSymbolicLinkTarget() {
  if ((Mode() & I::kTypeMask) != I::kSymlink || linkRead_) return linkTarget_;
  const std::uint32_t size = F::InodeAt(raw_.data()).SizeLo();
  const std::uint32_t bs = driver_->BlockSize();
  if (size == 0 || size > bs) Corrupted(CORVANE_HERE);
  if (HasBlocks()) {
    std::uint64_t run = 0;
    const std::uint64_t block = Lookup(0, run);
    if (block == kHole) Corrupted(CORVANE_HERE);
    FileSystemDriver::Buffer b = driver_->GetBlockBuffer(block);
    // A size of a full block drops the last byte, so the target stays below the block size, the
    // same limit that SetSymbolicLinkTarget sets.
    linkTarget_.assign(reinterpret_cast<const char*>(b.Data()), size == bs ? size - 1 : size);
  } else {
    // Without blocks the text lies in the inode's block field, so a larger size cannot be right
    // and would read past it.
    if (size > I::kBlockBytes) Corrupted(CORVANE_HERE);
    linkTarget_.assign(reinterpret_cast<const char*>(raw_.data() + I::kBlock),
                       size == I::kBlockBytes ? size - 1 : size);
  }
  linkRead_ = true;
  return linkTarget_;
}

}  // namespace extfs

// ext directories: linear blocks of entries chained by their lengths (with a
// checksum tail on volumes that carry metadata checksums), searched by name
// byte for byte, and the directory object the POSIX adapter serves.
#include <algorithm>
#include <cstring>

#include "core/common/text_convert.h"
#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
namespace I = Codec::Ext::Inode;
namespace D = Codec::Ext::DirEntry;
using Dir = ExtfsDriver::Directory;
using Buffer = FileSystemDriver::Buffer;

constexpr std::uint32_t kRootIndex = 1;  // inode 2
constexpr std::uint8_t kDirEntryTypeDir = 2;
constexpr std::uint8_t kDirEntryTypeRegular = 1;
constexpr std::uint8_t kDirEntryTypeUnknown = 0;

using filesys::Corrupted;

bool IsDot(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

// ---------------------------------------------------------------------------
// Reading a directory

DirectoryReader::DirectoryReader(ExtfsDriver* driver, InodeRef inode)
    : driver_(driver), inode_(std::move(inode)) {
  // Later code relies on both checks: the inode is a directory, and its size is a whole number of
  // blocks and at least one, so no block is cut short by the end.
  if ((inode_->Mode() & I::kTypeMask) != I::kDir) Corrupted(CORVANE_HERE);
  const std::uint64_t size = inode_->Size();
  if (size == 0 || size % driver_->BlockSize() != 0) Corrupted(CORVANE_HERE);
}

// The length field has 16 bits and cannot hold 65536, so on 64 KiB blocks an entry filling the
// block is stored as 65535 or 0. On smaller blocks a zero comes back as zero, and the callers must
// reject it before stepping by it.
std::uint32_t DirectoryReader::RecLen(const std::uint8_t* entry) const {
  const std::uint32_t len = Codec::ViewOver<F::ConstDirEntryHeadView>(entry).RecLen();
  if (driver_->BlockSize() >= 65536 && (len == 65535 || len == 0)) return 65536;
  return len;
}

// Keeps the last block used as a window, so walking through its entries looks it up once. A hole
// within a directory counts as corruption.
Buffer DirectoryReader::GetBuffer(std::uint64_t position, int kind) {
  if (position >= Size()) Corrupted(CORVANE_HERE);
  const std::uint64_t logical = position / driver_->BlockSize();
  if (!window_ || windowBlock_ != logical) {
    // Dropped first, so that a failed lookup or checksum leaves no window behind to be taken for
    // the new block.
    window_.Reset();
    std::uint64_t run = 0;
    const std::uint64_t physical = inode_->Lookup(logical, run);
    if (physical == ExtfsInode::kHole) Corrupted(CORVANE_HERE);
    Buffer b = driver_->GetBlockBuffer(physical);
    VerifyBufferChecksum(b, logical, kind);
    window_ = std::move(b);
    windowBlock_ = logical;
  } else {
    // The held block may have been fetched under another kind, so the check is asked for again; it
    // returns at once if the buffer is already marked verified.
    VerifyBufferChecksum(window_, logical, kind);
  }
  return window_;
}

// Kind 1 is an index block and is valid only in an indexed directory; kinds 0 and 2 are blocks of
// entries. The buffer is marked only after a checksum has matched.
void DirectoryReader::VerifyBufferChecksum(const Buffer& buffer, std::uint64_t logicalBlock, int kind) {
  if (!driver_->HasMetadataChecksums() || driver_->IsBufferVerified(buffer)) return;
  const bool indexed = (inode_->Flags() & I::kFlagIndex) != 0;
  const std::uint8_t* block = buffer.Data();
  const std::uint32_t bs = driver_->BlockSize();
  if (kind == 1) {
    if (!indexed) Corrupted(CORVANE_HERE);
    VerifyDXBlockChecksum(block, logicalBlock);
  } else if (kind == 0 || kind == 2) {
    // A linear block (also a leaf of an indexed directory) carries a tail
    // when its chain of entries ends exactly 12 bytes before the block end.
    std::uint32_t at = 0;
    // Follows the entry lengths to find the tail: in a 4096-byte block the chain must arrive at
    // exactly 4084.
    while (at < bs - D::kTailBytes) {
      if (bs - at < D::kHeaderBytes) return;
      const std::uint32_t len = RecLen(block + at);
      // A length shorter than an entry head could leave the walk standing still, so it stops here;
      // ValidEntry raises on such a length when the entry is read.
      if (len < D::kHeaderBytes || len % 4 != 0) return;
      at += len;
    }
    if (at != bs - D::kTailBytes) return;
    if (!F::IsDirTail(block + at)) return;
    // The sum covers the bytes before the tail and starts from the inode's own seed, so the same
    // contents in another directory would give a different value.
    const std::uint32_t sum = ChecksumUpdate(inode_->ChecksumSeed(), block, static_cast<std::int32_t>(at));
    if (sum != Codec::ViewOver<F::ConstDirTailView>(block + at).Checksum()) Corrupted(CORVANE_HERE);
  } else {
    Corrupted(CORVANE_HERE);
  }
  driver_->SetBufferVerified(buffer);
}

// Three outcomes: damage raises, false means an entry to step over, true means one to use. After
// either return the length is sound, so the caller can add it to the position and is sure to
// advance within the block.
bool DirectoryReader::ValidEntry(const std::uint8_t* block, std::uint32_t offset, bool skipDots) const {
  const std::uint32_t bs = driver_->BlockSize();
  if (offset % 4 != 0 || offset + D::kHeaderBytes > bs) Corrupted(CORVANE_HERE);
  const F::DirEntryHeader e = F::DecodeDirEntry(block + offset);
  const std::uint32_t len = RecLen(block + offset);
  // The length must cover head and name, be a multiple of 4 and stay within the block; unused
  // entries are held to this too, as the walk steps over them.
  if (len % 4 != 0 || len < e.nameLen + D::kHeaderBytes || len > bs - offset) Corrupted(CORVANE_HERE);
  if (e.inode > driver_->InodesCount()) Corrupted(CORVANE_HERE);
  // Tested before the name, because an unused entry need not have one. The checksum tail also has
  // inode 0 and is passed over here.
  if (e.inode == 0) return false;
  if (e.nameLen == 0) Corrupted(CORVANE_HERE);
  const std::string_view name(reinterpret_cast<const char*>(block + offset + D::kHeaderBytes), e.nameLen);
  if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) Corrupted(CORVANE_HERE);
  if (IsDot(name)) {
    // "." has to lead back to this directory's own inode.
    if (name == "." && e.inode != inode_->Number()) Corrupted(CORVANE_HERE);
    if (e.fileType != kDirEntryTypeUnknown && e.fileType != kDirEntryTypeDir) Corrupted(CORVANE_HERE);
    if (driver_->IsInodeExcluded(e.inode - 1)) Corrupted(CORVANE_HERE);
    return !skipDots;
  }
  return !driver_->IsInodeExcluded(e.inode - 1);
}

// position moves past the entry whether or not it counts; found is filled only when it does.
bool DirectoryReader::ReadEntryAt(std::uint64_t& position, bool skipDots, FoundEntry& found) {
  const std::uint32_t bs = driver_->BlockSize();
  Buffer b = GetBuffer(position, 0);
  const auto offset = static_cast<std::uint32_t>(position % bs);
  const bool counts = ValidEntry(b.Data(), offset, skipDots);
  const std::uint8_t* entry = b.Data() + offset;
  if (counts) {
    const F::DirEntryHeader e = F::DecodeDirEntry(entry);
    found.inode = e.inode;
    found.fileType = e.fileType;
    found.name.assign(reinterpret_cast<const char*>(entry + D::kHeaderBytes), e.nameLen);
    found.position = position;
  }
  position += RecLen(entry);
  return counts;
}

// position is left after the entry returned, so calling again with it carries on the listing.
bool DirectoryReader::ReadNextEntry(std::uint64_t& position, bool skipDots, FoundEntry& found) {
  while (position < Size())
    if (ReadEntryAt(position, skipDots, found)) return true;
  return false;
}

// position must be the start of an entry, as the walk goes by entry lengths from there. The limit
// is cut to the directory's size.
bool DirectoryReader::FindInRange(std::string_view name, std::uint64_t position, std::uint64_t limit,
                                  FoundEntry& found) {
  limit = std::min(limit, Size());
  const std::uint32_t bs = driver_->BlockSize();
  while (position < limit) {
    // One block at a time: names compared in place.
    Buffer b = GetBuffer(position, 0);
    // Position 5000 with 4096-byte blocks gives 5000 - 904 + 4096 = 8192, the end of its block.
    const std::uint64_t blockEnd = std::min(position - position % bs + bs, limit);
    while (position < blockEnd) {
      const auto offset = static_cast<std::uint32_t>(position % bs);
      // Dots are not skipped here, so "." and ".." can be looked up by name, although listings
      // leave them out.
      const bool counts = ValidEntry(b.Data(), offset, false);
      const std::uint8_t* entry = b.Data() + offset;
      if (counts && Codec::ViewOver<F::ConstDirEntryHeadView>(entry).NameLen() == name.size() && std::memcmp(entry + D::kHeaderBytes, name.data(), name.size()) == 0) {
        const F::DirEntryHeader e = F::DecodeDirEntry(entry);
        found.inode = e.inode;
        found.fileType = e.fileType;
        found.name.assign(name);
        found.position = position;
        return true;
      }
      position += RecLen(entry);
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The directory object

Dir::Directory(ExtfsDriver* driver, std::uint64_t id)
    : DirectoryObject(driver),
      ext_(driver),
      reader_(driver, driver->OpenInode(id == 0 ? kRootIndex : static_cast<std::uint32_t>(id))) {
  // Directory ids are inode indexes counted from 0, except that 0 itself stands for the root,
  // whose index is 1.
  if (id >= driver->InodesCount()) Corrupted(CORVANE_HERE);
  this->id = id;
}

// An indexed directory is answered by its tree, including when the name is absent. The steps below
// serve directories without an index and those whose index raised one of the two tolerated errors;
// other errors go on to the caller.
bool Dir::FindEntry(std::string_view name, FoundEntry& found, std::uint64_t hint) {
  if (reader_.Inode().Flags() & I::kFlagIndex) {
    try {
      return LookupInDXTree(name, found);
    } catch (const Common::Error& e) {
      // An index this driver cannot use is searched around.
      if (e.GetCode() != Msg::Id::FileCorrupted && e.GetCode() != Msg::Id::FileNotSupported) throw;
    }
  }
  const std::uint32_t bs = ext_->BlockSize();
  // The hint only saves time: the search covers the rest of its block, so with 4096-byte blocks
  // hint 8192 covers 8192 to 12287, and a miss goes on to FindIndexed.
  if (hint != kNoHint && hint < reader_.Size()) {
    const std::uint64_t blockEnd = (hint / bs + 1) * bs;
    if (reader_.FindInRange(name, hint, blockEnd, found)) return true;
  }
  return FindIndexed(name, found);
}

FoundEntry Dir::FindByIdentifier(const file_identifier* entry) {
  const auto* named = dynamic_cast<const the_identifier*>(entry);
  if (!named || !named->Name()) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  std::uint64_t hint = kNoHint;
  // The key carries a block number within the directory, turned into a byte position here. A
  // missing or shorter key just means searching without a hint.
  if (named->KeyLength() >= F::EntryKeyHeadView::kSize) {
    hint = std::uint64_t{Codec::ViewOver<F::ConstEntryKeyHeadView>(named->Key()).Block()} * ext_->BlockSize();
  }
  FoundEntry found;
  if (!FindEntry(Common::WideToUtf8(named->Name()), found, hint)) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return found;
}

FileSystemDriver::IteratorObject* Dir::GetIterator(const file_identifier* entry) {
  return new Iterator(ext_, id, FindByIdentifier(entry));
}

FileSystemDriver::IteratorObject* Dir::GetIterator(const std::u16string& name) {
  FoundEntry found;
  if (!FindEntry(Common::WideToUtf8(name), found)) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return new Iterator(ext_, id, found);
}

// Gives null for a directory with nothing to list, whereas the lookups by name raise FileNotFound.
// The dot entries do not count.
FileSystemDriver::IteratorObject* Dir::GetIterator() {
  std::uint64_t position = 0;
  FoundEntry found;
  if (!reader_.ReadNextEntry(position, true, found)) return nullptr;
  return new Iterator(ext_, id, found, reader_.InodeHandle());
}

std::uint64_t Dir::FindSubdir(const std::u16string& name) {
  FoundEntry found;
  if (!FindEntry(Common::WideToUtf8(name), found)) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  // The root is inode 2 and has id 0, the reverse of what the constructor does; other directories
  // use their inode number less 1.
  const std::uint64_t subId = found.inode == kRootIndex + 1 ? 0 : found.inode - 1;
  // Where entries carry a type, it settles the matter without opening the inode. Only an unknown
  // type, or a volume without types, costs the look at the inode's mode below.
  if (ext_->HasFileType() && found.fileType == kDirEntryTypeDir) return subId;
  if (ext_->HasFileType() && found.fileType != kDirEntryTypeUnknown)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  InodeRef inode = ext_->OpenInode(found.inode - 1);
  if ((inode->Mode() & I::kTypeMask) != I::kDir) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return subId;
}

// The type in the entry rejects most wrong kinds early, but the inode's mode decides, as the entry
// may say unknown.
ExtfsDriver::File* Dir::OpenEntry(const FoundEntry& found) {
  if (found.fileType != kDirEntryTypeUnknown && found.fileType != kDirEntryTypeRegular)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  InodeRef inode = ext_->OpenInode(found.inode - 1);
  if ((inode->Mode() & I::kTypeMask) != I::kRegular) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return ext_->OpenFileObject(std::move(inode));
}

FileSystemDriver::FileObject* Dir::Open(const file_identifier* entry) { return OpenEntry(FindByIdentifier(entry)); }

// The iterator already holds the entry found, so no name search takes place; it must belong to
// this directory.
FileSystemDriver::FileObject* Dir::Open(IteratorObject* entry) {
  auto* it = dynamic_cast<Iterator*>(entry);
  if (!it || it->DirectoryId() != id) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return OpenEntry(it->Entry());
}

FileSystemDriver::FileObject* Dir::Open(const std::u16string& name) {
  FoundEntry found;
  if (!FindEntry(Common::WideToUtf8(name), found)) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return OpenEntry(found);
}

// Raises for any name, without looking whether the entry exists.
void Dir::SetDOSAttributes(const std::u16string&, std::uint32_t) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

}  // namespace extfs

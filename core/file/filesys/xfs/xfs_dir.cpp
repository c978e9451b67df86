// XFS directories: the directory object the POSIX adapter serves, the entry
// iterator with its getters, and the walkers of the three directory forms
// (short form inside the inode, a single block, and the data blocks of leaf,
// node and B+tree directories). Names are found by walking every entry; the
// hash indexes are not read. Symbolic-link targets are read here too.
#include <algorithm>
#include <cstring>

#include "core/common/text_convert.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/xfs/xfs.h"
#include "core/file/filesys/xfs/xfs_format.h"

namespace xfs {

namespace F = format;
namespace Ino = format::Ino;
namespace D = format::Dir;
using Driver = XFSDriver;
using Dir = XFSDriver::Directory;
using Stat = XFSDriver::StatIterator;

namespace {

// The engine's file-type code of a directory entry's type byte.
int EntryTypeCode(std::uint8_t type) {
  switch (type) {
    case 1: return FileType::kRegular;
    case 2: return FileType::kDirectory;
    case 3: return FileType::kCharDevice;
    case 4: return FileType::kBlockDevice;
    case 5: return FileType::kFifo;
    case 6: return FileType::kSocket;
    case 7: return FileType::kSymLinkFile;
    default: return -1;
  }
}

int ModeTypeCode(std::uint16_t type) {
  switch (type) {
    case Ino::kTypeFifo: return FileType::kFifo;
    case Ino::kTypeChar: return FileType::kCharDevice;
    case Ino::kTypeDir: return FileType::kDirectory;
    case Ino::kTypeBlock: return FileType::kBlockDevice;
    case Ino::kTypeSymlink: return FileType::kSymLinkFile;
    case Ino::kTypeSocket: return FileType::kSocket;
    default: return FileType::kRegular;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The directory object

Dir::Directory(XFSDriver* driver, std::uint64_t id) : ReadOnlyDirectory(driver), xfs_(driver) {
  this->id = id;
  inode_ = InodeRef(new Inode(driver, id == 0 ? driver->RootDirectoryId() : id));
  if (inode_->Type() != Ino::kTypeDir) RaiseCorrupted(CORVANE_HERE);
}

Dir::~Directory() = default;

std::unique_ptr<Stat> Dir::DoGetIterator() {
  switch (inode_->Format()) {
    case Ino::kFormatLocal:
      return std::make_unique<LocalIterator>(this);
    case Ino::kFormatExtents: {
      const std::uint32_t n = inode_->Extents();
      if (n != 0) {
        const F::PackedExtent last = F::DecodeExtent(inode_->DataFork() + 16 * std::size_t{n - 1});
        if (last.fileBlock + last.count == xfs_->DirBlockBlocks())
          return std::make_unique<BlockIterator>(xfs_, inode_);
      }
      return std::make_unique<LeafIterator>(xfs_, inode_);
    }
    case Ino::kFormatBtree:
      return std::make_unique<LeafIterator>(xfs_, inode_);
    default:
      RaiseCorrupted(CORVANE_HERE);
  }
}

std::unique_ptr<Stat> Dir::FindByName(const std::u16string& name) {
  std::unique_ptr<Stat> it = DoGetIterator();
  while (it->Next())
    if (it->FileName() == name) return it;
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
}

FileSystemDriver::IteratorObject* Dir::GetIterator(const file_identifier* entry) {
  const auto* named = dynamic_cast<const the_identifier*>(entry);
  if (!named || !named->Name() || named->KeyLength() < 8) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  std::uint64_t number = 0;
  std::memcpy(&number, named->Key(), 8);
  auto it = std::make_unique<Stat>(xfs_);
  it->SetEntry(named->Name(), number, 0);
  return it.release();
}

FileSystemDriver::IteratorObject* Dir::GetIterator(const std::u16string& name) { return FindByName(name).release(); }

FileSystemDriver::IteratorObject* Dir::GetIterator() {
  std::unique_ptr<Stat> it = DoGetIterator();
  return it->Next() ? it.release() : nullptr;
}

std::uint64_t Dir::FindSubdir(const std::u16string& name) {
  std::unique_ptr<Stat> it = FindByName(name);
  if (it->FileType() != FileType::kDirectory) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return it->InodeId() == xfs_->RootDirectoryId() ? 0 : it->InodeId();
}

FileSystemDriver::FileObject* Dir::Open(const file_identifier* entry) {
  std::unique_ptr<IteratorObject> it(GetIterator(entry));
  return static_cast<Stat*>(it.get())->OpenFile();
}

FileSystemDriver::FileObject* Dir::Open(IteratorObject* entry) {
  auto* it = dynamic_cast<Stat*>(entry);
  if (!it) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return it->OpenFile();
}

FileSystemDriver::FileObject* Dir::Open(const std::u16string& name) { return FindByName(name)->OpenFile(); }

void Dir::SetDOSAttributes(const std::u16string&, std::uint32_t) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

// ---------------------------------------------------------------------------
// One entry and its getters

Stat::StatIterator(XFSDriver* driver) : driver_(driver), inode_(new Inode()) {}

Stat::~StatIterator() = default;

void Stat::SetEntry(const char* name, std::size_t length, std::uint64_t number, std::uint8_t type) {
  std::u16string text;
  // A name that is not valid UTF-8 keeps its replacement characters.
  static_cast<void>(Common::Utf8ToUtf16(text, name, length));
  SetEntry(std::move(text), number, type);
}

void Stat::SetEntry(std::u16string name, std::uint64_t number, std::uint8_t type) {
  name_ = std::move(name);
  number_ = number;
  entryType_ = type;
  linkTarget_.clear();
  linkRead_ = false;
}

void Stat::Adopt(const InodeRef& inode) {
  SetEntry(std::u16string(), inode->Number(), 0);
  inode_ = inode;
}

const Driver::InodeRef& Stat::LoadInode() {
  if (inode_->Empty() || inode_->Number() != number_) inode_ = InodeRef(new Inode(driver_, number_));
  return inode_;
}

file_identifier* Stat::GetIdentifier() {
  std::uint8_t key[8];
  std::memcpy(key, &number_, 8);
  return new the_identifier(name_.c_str(), key, sizeof key);
}

std::uint64_t Stat::Size() { return LoadInode()->Size(); }
std::uint64_t Stat::SizeOnDisk() { return LoadInode()->Blocks() * driver_->BlockSize(); }

int Stat::FileType() {
  const bool loaded = !inode_->Empty() && inode_->Number() == number_;
  if (!loaded) {
    const int code = EntryTypeCode(entryType_);
    if (code >= 0) return code;
  }
  return ModeTypeCode(LoadInode()->Type());
}

std::int64_t Stat::ModificationTime() { return LoadInode()->Time(Ino::kMtime); }
std::int64_t Stat::StatusChangeTime() { return LoadInode()->Time(Ino::kCtime); }
std::int64_t Stat::AccessTime() { return LoadInode()->Time(Ino::kAtime); }
std::int64_t Stat::CreationTime() { return LoadInode()->CreationTime(); }

std::uint64_t Stat::StartSector() {
  const InodeRef& inode = LoadInode();
  if (inode->Format() == Ino::kFormatExtents) {
    if (inode->Extents() == 0) return 0;
    return driver_->BlockToSector(F::DecodeExtent(inode->DataFork()).startBlock, 1);
  }
  if (inode->Format() == Ino::kFormatBtree) {
    const std::uint32_t maxrecs = (inode->DataForkSize() - 4) / 16;
    return driver_->BlockToSector(F::Be64(inode->DataFork() + 4 + 8 * std::size_t{maxrecs}), 1);
  }
  return 0;
}

int Stat::UnixPermissions() { return LoadInode()->Mode() & 0xFFF; }
int Stat::HardLinkCount() { return static_cast<int>(LoadInode()->LinkCount()); }
int Stat::OwnerID() { return static_cast<int>(LoadInode()->Uid()); }
int Stat::GroupID() { return static_cast<int>(LoadInode()->Gid()); }

int Stat::DeviceMajor() {
  const InodeRef& inode = LoadInode();
  if (inode->Type() != Ino::kTypeChar && inode->Type() != Ino::kTypeBlock) return 0;
  return static_cast<int>(F::Be32(inode->DataFork()) >> 18);
}

int Stat::DeviceMinor() {
  const InodeRef& inode = LoadInode();
  if (inode->Type() != Ino::kTypeChar && inode->Type() != Ino::kTypeBlock) return 0;
  return static_cast<int>(F::Be32(inode->DataFork()) & 0x3FFFF);
}

std::u16string Stat::SymbolicLinkTarget() {
  if (linkRead_) return linkTarget_;
  const InodeRef& inode = LoadInode();
  if (inode->Type() != Ino::kTypeSymlink) return {};
  const std::uint64_t size = inode->Size();
  if (size > kMaxLinkBytes) RaiseCorrupted(CORVANE_HERE);
  std::string bytes;
  if (inode->Format() == Ino::kFormatLocal) {
    bytes.assign(reinterpret_cast<const char*>(inode->DataFork()), static_cast<std::size_t>(size));
  } else if (inode->Format() == Ino::kFormatExtents) {
    const std::uint32_t bs = driver_->BlockSize();
    const bool v5 = driver_->HasCrc();
    const std::uint32_t payload = v5 ? bs - F::Remote::kHeader : bs;
    const std::uint64_t blocks = (size + payload - 1) / payload;
    for (std::uint64_t i = 0; i < blocks; ++i) {
      Extent e;
      if (!FindInExtentList(inode->DataFork(), inode->Extents(), i, i + 1, e) || e.fileBlock != i)
        RaiseCorrupted(CORVANE_HERE);
      Buffer b = driver_->ReadBlock(e.diskBlock);
      const std::uint8_t* p = b.Data();
      const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(payload, size - bytes.size()));
      if (v5) {
        namespace R = F::Remote;
        if (F::Be32(p) != R::kSymlinkMagic || !VerifyHeaderChecksum(p, bs) ||
            !F::SameUuid(p + R::kUuid, driver_->MetaUuid()) || F::Be64(p + R::kOwner) != inode->Number() ||
            F::Be64(p + R::kBlkno) != driver_->DiskAddress(b) || F::Be32(p + R::kOffset) != bytes.size() ||
            F::Be32(p + R::kBytes) != want)
          RaiseCorrupted(CORVANE_HERE);
        p += R::kHeader;
      }
      bytes.append(reinterpret_cast<const char*>(p), want);
    }
  } else {
    RaiseCorrupted(CORVANE_HERE);
  }
  linkTarget_.clear();
  static_cast<void>(Common::Utf8ToUtf16(linkTarget_, bytes.data(), bytes.size()));
  linkRead_ = true;
  return linkTarget_;
}

Driver::File* Stat::OpenFile() {
  const InodeRef& inode = LoadInode();
  if (inode->Type() != Ino::kTypeRegular) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return new File(driver_, inode);
}

// ---------------------------------------------------------------------------
// Short-form directories

Driver::LocalIterator::LocalIterator(Directory* directory)
    : StatIterator(directory->Xfs()), directory_(directory) {
  directory_->AddReference();
  const InodeRef& inode = directory->Node();
  const auto size = static_cast<std::uint32_t>(inode->Size());
  const std::uint8_t* fork = inode->DataFork();
  if (size <= 1) RaiseCorrupted(CORVANE_HERE);
  wide_ = fork[1] != 0;
  const std::uint32_t header = wide_ ? 10 : 6;
  if (size < header) RaiseCorrupted(CORVANE_HERE);
  entriesLeft_ = fork[0];
  at_ = fork + header;
  left_ = size - header;
}

Driver::LocalIterator::~LocalIterator() {
  // Directory objects stay cached: the count only says who uses it.
  directory_->DropReference();
}

bool Driver::LocalIterator::Next() {
  if (entriesLeft_ == 0) return false;
  const std::uint32_t type = driver_->HasFileType() ? 1 : 0;
  const std::uint32_t numberBytes = wide_ ? 8 : 4;
  if (left_ < 7) RaiseCorrupted(CORVANE_HERE);
  const std::uint32_t length = at_[0];
  const std::uint32_t entry = length + 3 + type + numberBytes;
  if (entry > left_) RaiseCorrupted(CORVANE_HERE);
  const std::uint8_t* number = at_ + 3 + length + type;
  SetEntry(reinterpret_cast<const char*>(at_ + 3), length, wide_ ? F::Be64(number) : F::Be32(number),
           type ? at_[3 + length] : 0);
  at_ += entry;
  left_ -= entry;
  --entriesLeft_;
  return true;
}

// ---------------------------------------------------------------------------
// Directory blocks

Driver::BlockIteratorBase::BlockIteratorBase(XFSDriver* driver, const InodeRef& directory)
    : StatIterator(driver), directory_(directory) {
  block_.resize(std::size_t{driver->DirBlockBlocks()} * driver->BlockSize());
}

void Driver::BlockIteratorBase::CheckHeader(bool single, std::uint64_t firstBlock) {
  const std::uint8_t* p = block_.data();
  if (driver_->HasCrc()) {
    const std::uint64_t address = driver_->BlockToSector(firstBlock, 1) * (driver_->SectorSize() / 512);
    if (F::Be32(p) != (single ? D::kBlockV5 : D::kDataV5) ||
        !driver_->CheckV5Header(p, block_.size(), D::kCrc, D::kUuid, D::kOwner, directory_->Number(), D::kBlkno,
                                address))
      RaiseCorrupted(CORVANE_HERE);
  } else if (F::Be32(p) != (single ? D::kBlockV4 : D::kDataV4)) {
    RaiseCorrupted(CORVANE_HERE);
  }
}

bool Driver::BlockIteratorBase::Next() {
  const std::uint32_t type = driver_->HasFileType() ? 1 : 0;
  while (position_ < end_) {
    const std::uint8_t* p = block_.data() + position_;
    if (end_ - position_ < 4) RaiseCorrupted(CORVANE_HERE);
    if (F::Be16(p) == D::kFreeTag) {
      const std::uint16_t length = F::Be16(p + 2);
      if (length == 0 || length % 8 != 0 || length > end_ - position_) RaiseCorrupted(CORVANE_HERE);
      position_ += length;
      continue;
    }
    if (end_ - position_ < 9) RaiseCorrupted(CORVANE_HERE);
    const std::uint32_t length = p[8];
    const std::uint32_t size = (length + 11 + type + 7) & ~7u;
    if (size > end_ - position_) RaiseCorrupted(CORVANE_HERE);
    position_ += size;
    const char* name = reinterpret_cast<const char*>(p + 9);
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) continue;
    SetEntry(name, length, F::Be64(p), type ? p[9 + length] : 0);
    return true;
  }
  return false;
}

Driver::BlockIterator::BlockIterator(XFSDriver* driver, const InodeRef& directory)
    : BlockIteratorBase(driver, directory) {
  const std::uint32_t bs = driver->BlockSize();
  std::uint64_t first = 0;
  for (std::uint32_t i = 0; i < driver->DirBlockBlocks(); ++i) {
    Extent e;
    if (!FindInExtentList(directory->DataFork(), directory->Extents(), i, i + 1, e) || e.fileBlock != i)
      RaiseCorrupted(CORVANE_HERE);
    if (i == 0) first = e.diskBlock;
    Buffer b = driver->ReadBlock(e.diskBlock);
    std::memcpy(block_.data() + std::size_t{i} * bs, b.Data(), bs);
  }
  CheckHeader(true, first);
  const auto tail = static_cast<std::uint32_t>(block_.size() - 8);
  const std::uint32_t start = driver->HasCrc() ? D::kHeaderV5 : D::kHeaderV4;
  const std::uint32_t count = F::Be32(block_.data() + tail);
  if ((tail - start) / 8 < count) RaiseCorrupted(CORVANE_HERE);
  position_ = start;
  end_ = tail - 8 * count;
}

Driver::LeafIterator::LeafIterator(XFSDriver* driver, const InodeRef& directory)
    : BlockIteratorBase(driver, directory), locator_(driver->CreateExtentLocator(directory)) {}

bool Driver::LeafIterator::Next() {
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint32_t per = driver_->DirBlockBlocks();
  const std::uint64_t limit = D::kLeafOffset / per / bs;
  for (;;) {
    if (BlockIteratorBase::Next()) return true;
    if (nextIndex_ >= limit) return false;
    Extent e;
    if (!locator_->Find(nextIndex_ * per, limit * per, e)) {
      nextIndex_ = limit;
      return false;
    }
    if (e.fileBlock % per != 0) RaiseCorrupted(CORVANE_HERE);
    nextIndex_ = e.fileBlock / per;
    const std::uint64_t first = e.diskBlock;
    for (std::uint32_t i = 0; i < per; ++i) {
      if (e.count == 0) {
        const std::uint64_t want = nextIndex_ * per + i;
        if (!locator_->Find(want, want + 1, e) || e.fileBlock != want) RaiseCorrupted(CORVANE_HERE);
      }
      Buffer b = driver_->ReadBlock(e.diskBlock);
      std::memcpy(block_.data() + std::size_t{i} * bs, b.Data(), bs);
      ++e.diskBlock;
      ++e.fileBlock;
      --e.count;
    }
    CheckHeader(false, first);
    position_ = driver_->HasCrc() ? D::kHeaderV5 : D::kHeaderV4;
    end_ = static_cast<std::uint32_t>(block_.size());
    ++nextIndex_;
  }
}

}  // namespace xfs

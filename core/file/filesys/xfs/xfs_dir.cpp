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

namespace xfs {

namespace X = Codec::Xfs;
namespace Fork = Codec::Xfs::Fork;
namespace Type = Codec::Xfs::FileType;
using Codec::ViewOver;
using Driver = XFSDriver;
using Dir = XFSDriver::Directory;
using Stat = XFSDriver::StatIterator;

namespace {

// The engine's file-type code of a directory entry's type byte.
int EntryTypeCode(std::uint8_t type) {
  // Code 0, stored when the entry has no type byte, and any code outside 1 to 7 give -1, which
  // tells Stat::FileType to ask the inode instead.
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

// Takes the type bits of an inode's mode. Unlike EntryTypeCode it has no failure value: a regular
// file and any type not listed both come out as regular.
int ModeTypeCode(std::uint16_t type) {
  switch (type) {
    case Type::kFifo: return FileType::kFifo;
    case Type::kChar: return FileType::kCharDevice;
    case Type::kDir: return FileType::kDirectory;
    case Type::kBlock: return FileType::kBlockDevice;
    case Type::kSymlink: return FileType::kSymLinkFile;
    case Type::kSocket: return FileType::kSocket;
    default: return FileType::kRegular;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The directory object

Dir::Directory(XFSDriver* driver, std::uint64_t id) : ReadOnlyDirectory(driver), xfs_(driver) {
  // Id 0 stands for the root directory. The object keeps the 0 as its id, while the inode is
  // loaded under the root's real number.
  this->id = id;
  inode_ = InodeRef(new Inode(driver, id == 0 ? driver->RootDirectoryId() : id));
  if (inode_->Type() != Type::kDir) RaiseCorrupted(CORVANE_HERE);
}

Dir::~Directory() = default;

// The iterator comes back in front of the first entry, so Next() must succeed before a getter is
// used.
std::unique_ptr<Stat> Dir::DoGetIterator() {
  switch (inode_->Format()) {
    case Fork::kLocal:
      return std::make_unique<LocalIterator>(this);
    case Fork::kExtents: {
      const std::uint32_t n = inode_->Extents();
      if (n != 0) {
        // Extents are ordered by file offset, so the last one shows how far the directory reaches.
        // Ending exactly at one directory block means the single-block form: with 2 blocks per
        // directory block, a last extent at offset 1 with 1 block gives 1 + 1 = 2. Larger
        // directories keep their index at a high file offset, so their last extent ends far beyond
        // that.
        const auto last = X::PackedExtentAt(inode_->DataFork(), n - 1);
        if (last.FileOffset() + last.BlockCount() == xfs_->DirBlockBlocks())
          return std::make_unique<BlockIterator>(xfs_, inode_);
      }
      return std::make_unique<LeafIterator>(xfs_, inode_);
    }
    case Fork::kBtree:
      return std::make_unique<LeafIterator>(xfs_, inode_);
    default:
      RaiseCorrupted(CORVANE_HERE);
  }
}

// Compares the converted UTF-16 names exactly, case included, and returns the iterator standing on
// the first match. A missing name raises FileNotFound, so callers never get a null pointer.
std::unique_ptr<Stat> Dir::FindByName(const std::u16string& name) {
  std::unique_ptr<Stat> it = DoGetIterator();
  while (it->Next())
    if (it->FileName() == name) return it;
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
}

// Builds an entry from the identifier alone, without walking the directory, so it does not prove
// that the name is still there. The first 8 key bytes are the inode number in memory order, as
// Stat::GetIdentifier writes them. Type 0 makes FileType() read the inode. The caller owns the
// result.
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

// The iterator returned already stands on the first entry, so a caller reads it before calling
// Next(). An empty directory gives null.
FileSystemDriver::IteratorObject* Dir::GetIterator() {
  std::unique_ptr<Stat> it = DoGetIterator();
  return it->Next() ? it.release() : nullptr;
}

// The root is reported as 0, the same id the constructor accepts for it, so that the root does not
// appear under two different ids.
std::uint64_t Dir::FindSubdir(const std::u16string& name) {
  std::unique_ptr<Stat> it = FindByName(name);
  if (it->FileType() != FileType::kDirectory) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return it->InodeId() == xfs_->RootDirectoryId() ? 0 : it->InodeId();
}

// The static_cast holds because the identifier overload of GetIterator creates a plain Stat. The
// unique_ptr frees that iterator once the file has been opened.
FileSystemDriver::FileObject* Dir::Open(const file_identifier* entry) {
  std::unique_ptr<IteratorObject> it(GetIterator(entry));
  return static_cast<Stat*>(it.get())->OpenFile();
}

FileSystemDriver::FileObject* Dir::Open(IteratorObject* entry) {
  // The iterator comes from the caller, so its type is checked here. A null or foreign iterator
  // ends in FileOpenError.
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

// Every change of entry passes through here. The cached link target is dropped because it belongs
// to the previous entry; inode_ may stay, since LoadInode compares its number before using it.
void Stat::SetEntry(std::u16string name, std::uint64_t number, std::uint8_t type) {
  name_ = std::move(name);
  number_ = number;
  entryType_ = type;
  linkTarget_.clear();
  linkRead_ = false;
}

// Serves an inode that is already loaded and has no directory entry at hand. SetEntry runs first
// to set number_, and with the numbers equal the getters use this inode without reading it again.
void Stat::Adopt(const InodeRef& inode) {
  SetEntry(std::u16string(), inode->Number(), 0);
  inode_ = inode;
}

// Reads the inode on first need, so a plain walk over names costs no inode reads. The constructor
// installs an empty Inode, which is why Empty() can be asked without a null test. The reference
// returned is to the member and changes when a later call loads another inode.
const Driver::InodeRef& Stat::LoadInode() {
  if (inode_->Empty() || inode_->Number() != number_) inode_ = InodeRef(new Inode(driver_, number_));
  return inode_;
}

// The key is the raw 8 bytes of the inode number, the form Dir::GetIterator reads back. The caller
// owns the new object.
file_identifier* Stat::GetIdentifier() {
  std::uint8_t key[8];
  std::memcpy(key, &number_, 8);
  return new the_identifier(name_.c_str(), key, sizeof key);
}

std::uint64_t Stat::Size() { return LoadInode()->Size(); }
std::uint64_t Stat::SizeOnDisk() { return LoadInode()->Blocks() * driver_->BlockSize(); }

int Stat::FileType() {
  // An inode already in memory decides the type. Otherwise the entry's type byte answers without a
  // disk read, and the inode is loaded just when that byte gives no known type.
  const bool loaded = !inode_->Empty() && inode_->Number() == number_;
  if (!loaded) {
    const int code = EntryTypeCode(entryType_);
    if (code >= 0) return code;
  }
  return ModeTypeCode(LoadInode()->Type());
}

std::int64_t Stat::ModificationTime() { return LoadInode()->ModifyTime(); }
std::int64_t Stat::StatusChangeTime() { return LoadInode()->ChangeTime(); }
std::int64_t Stat::AccessTime() { return LoadInode()->AccessTime(); }
std::int64_t Stat::CreationTime() { return LoadInode()->CreationTime(); }

// Inline data and an empty extent list have no block of their own and give 0. For a B+tree fork
// the result is the sector of the first child block of the tree, not of file data.
std::uint64_t Stat::StartSector() {
  const InodeRef& inode = LoadInode();
  if (inode->Format() == Fork::kExtents) {
    if (inode->Extents() == 0) return 0;
    return driver_->BlockToSector(X::PackedExtentAt(inode->DataFork(), 0).StartBlock(), 1);
  }
  if (inode->Format() == Fork::kBtree) {
    // The root's first pointer, behind the head and every key slot.
    const std::size_t slots = X::BmapSlots(inode->DataForkSize(), X::BmapRootView::kSize);
    return driver_->BlockToSector(
        X::BmapPointerAt(inode->DataFork() + X::BmapRootView::kSize + X::kBmapKeySize * slots, 0), 1);
  }
  return 0;
}

// Keeps the low 12 bits: the nine permission bits plus set-user-id, set-group-id and sticky. A
// mode of 0x81ED gives 0x1ED, octal 755.
int Stat::UnixPermissions() { return LoadInode()->Mode() & 0xFFF; }
int Stat::HardLinkCount() { return static_cast<int>(LoadInode()->LinkCount()); }
int Stat::OwnerID() { return static_cast<int>(LoadInode()->Uid()); }
int Stat::GroupID() { return static_cast<int>(LoadInode()->Gid()); }

// Device files keep their device number in the data fork. For other types that fork holds
// something else, so the answer is 0 without looking at it.
int Stat::DeviceMajor() {
  const InodeRef& inode = LoadInode();
  if (inode->Type() != Type::kChar && inode->Type() != Type::kBlock) return 0;
  return static_cast<int>(ViewOver<X::ConstDeviceForkView>(inode->DataFork()).Major());
}

int Stat::DeviceMinor() {
  const InodeRef& inode = LoadInode();
  if (inode->Type() != Type::kChar && inode->Type() != Type::kBlock) return 0;
  return static_cast<int>(ViewOver<X::ConstDeviceForkView>(inode->DataFork()).Minor());
}

// The target is read once per entry. linkRead_ is set after the conversion, so a read that raises
// leaves nothing marked as cached, and an empty result still counts as read.
std::u16string Stat::SymbolicLinkTarget() {
  if (linkRead_) return linkTarget_;
  const InodeRef& inode = LoadInode();
  if (inode->Type() != Type::kSymlink) return {};
  const std::uint64_t size = inode->Size();
  if (size > kMaxLinkBytes) RaiseCorrupted(CORVANE_HERE);
  std::string bytes;
  if (inode->Format() == Fork::kLocal) {
    bytes.assign(reinterpret_cast<const char*>(inode->DataFork()), static_cast<std::size_t>(size));
  } else if (inode->Format() == Fork::kExtents) {
    const std::uint32_t bs = driver_->BlockSize();
    const bool v5 = driver_->HasCrc();
    const std::uint32_t payload = v5 ? bs - static_cast<std::uint32_t>(X::kRemoteHead) : bs;
    // Rounds up to whole blocks. Without checksums, 512-byte blocks and a size of 1000 give (1000
    // + 511) / 512 = 2 blocks, from which 512 and then 488 bytes are taken.
    const std::uint64_t blocks = (size + payload - 1) / payload;
    for (std::uint64_t i = 0; i < blocks; ++i) {
      Extent e;
      // Each block is looked up by itself, so the target may be spread over several extents. A
      // hole inside it counts as corruption.
      if (!FindInExtentList(inode->DataFork(), inode->Extents(), i, i + 1, e) || e.fileBlock != i)
        RaiseCorrupted(CORVANE_HERE);
      Buffer b = driver_->ReadBlock(e.diskBlock);
      const std::uint8_t* p = b.Data();
      const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(payload, size - bytes.size()));
      if (v5) {
        // The header must name this inode and this disk address, and its offset must equal the
        // bytes gathered so far. A stale or misplaced block is thus rejected before its text is
        // appended.
        const auto head = ViewOver<X::ConstRemoteHeadView>(p);
        if (head.Magic() != X::kSymlinkMagic ||
            !driver_->CheckV5Header<X::ConstRemoteHeadView>(p, bs, inode->Number(), driver_->DiskAddress(b)) ||
            head.Offset() != bytes.size() || head.Bytes() != want)
          RaiseCorrupted(CORVANE_HERE);
        p += X::kRemoteHead;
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

// Directories, links, devices and other special files are refused with FileOpenError.
Driver::File* Stat::OpenFile() {
  const InodeRef& inode = LoadInode();
  if (inode->Type() != Type::kRegular) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return new File(driver_, inode);
}

// ---------------------------------------------------------------------------
// Short-form directories

Driver::LocalIterator::LocalIterator(Directory* directory)
    : StatIterator(directory->Xfs()), directory_(directory) {
  // at_ will point straight into the data fork of the directory's inode, with no copy made, so the
  // directory has to stay in use while the iterator lives.
  directory_->AddReference();
  const InodeRef& inode = directory->Node();
  const auto size = static_cast<std::uint32_t>(inode->Size());
  const std::uint8_t* fork = inode->DataFork();
  if (size < X::ShortDirHeadView::kSize) RaiseCorrupted(CORVANE_HERE);
  const auto head = ViewOver<X::ConstShortDirHeadView>(fork);
  // A nonzero wide count means that all inode numbers here take 8 bytes instead of 4, including
  // the parent's number in the header. The header size therefore depends on it and is checked a
  // second time.
  wide_ = head.WideCount() != 0;
  const auto header = static_cast<std::uint32_t>(X::ShortDirHeadSize(wide_));
  if (size < header) RaiseCorrupted(CORVANE_HERE);
  entriesLeft_ = head.Count();
  at_ = fork + header;
  left_ = size - header;
}

Driver::LocalIterator::~LocalIterator() {
  // Directory objects stay cached: the count only says who uses it.
  directory_->DropReference();
}

// An entry is a fixed head, the name, an optional type byte and the inode number. With a 3-byte
// head, a 5-byte name, a type byte and a 4-byte number it takes 3 + 5 + 1 + 4 = 13 bytes. The
// short form stores no "." or ".." entries, so none are filtered.
bool Driver::LocalIterator::Next() {
  if (entriesLeft_ == 0) return false;
  const std::uint32_t type = driver_->HasFileType() ? 1 : 0;
  const std::uint32_t numberBytes = wide_ ? 8 : 4;
  constexpr std::uint32_t kHead = X::ShortDirEntryView::kSize;
  // The smallest remainder accepted is a head and a narrow number. This makes the name length
  // readable; the full entry size is checked once that length is known.
  if (left_ < kHead + 4) RaiseCorrupted(CORVANE_HERE);
  const std::uint32_t length = ViewOver<X::ConstShortDirEntryView>(at_).NameLength();
  const std::uint32_t entry = length + kHead + type + numberBytes;
  if (entry > left_) RaiseCorrupted(CORVANE_HERE);
  const std::uint8_t* name = at_ + kHead;
  SetEntry(reinterpret_cast<const char*>(name), length, X::ShortDirNumber(name + length + type, wide_),
           type ? name[length] : 0);
  at_ += entry;
  left_ -= entry;
  --entriesLeft_;
  return true;
}

// ---------------------------------------------------------------------------
// Directory blocks

Driver::BlockIteratorBase::BlockIteratorBase(XFSDriver* driver, const InodeRef& directory)
    : StatIterator(driver), directory_(directory) {
  // The buffer holds one whole directory block, which may span several file system blocks, so that
  // entries can be walked without regard to the block borders.
  block_.resize(std::size_t{driver->DirBlockBlocks()} * driver->BlockSize());
}

// Expects block_ to be filled. The magic separates the single-block form from the data blocks of
// larger directories, and each form has its own pair for volumes with and without checksums.
void Driver::BlockIteratorBase::CheckHeader(bool single, std::uint64_t firstBlock) {
  const std::uint8_t* p = block_.data();
  const std::uint32_t magic = ViewOver<X::ConstDirBlockHeadView>(p).Magic();
  if (driver_->HasCrc()) {
    // The header stores its address in 512-byte units, so the volume's sector number is scaled:
    // with 4096-byte sectors it is multiplied by 8. The address is that of the first file system
    // block, even if the rest lies elsewhere.
    const std::uint64_t address = driver_->BlockToSector(firstBlock, 1) * (driver_->SectorSize() / 512);
    if (magic != (single ? X::kDirBlockMagicV5 : X::kDirDataMagicV5) ||
        !driver_->CheckV5Header<X::ConstDirBlockHeadView>(p, block_.size(), directory_->Number(), address))
      RaiseCorrupted(CORVANE_HERE);
  } else if (magic != (single ? X::kDirBlockMagicV4 : X::kDirDataMagicV4)) {
    RaiseCorrupted(CORVANE_HERE);
  }
}

std::uint32_t Driver::BlockIteratorBase::DataStart() const {
  return static_cast<std::uint32_t>(driver_->HasCrc() ? X::kDirHeadV5 : X::kDirHeadV4);
}

// Walks from position_ to end_, which the derived class sets after loading a block. False means
// that this block is used up, not necessarily the directory.
bool Driver::BlockIteratorBase::Next() {
  const std::uint32_t type = driver_->HasFileType() ? 1 : 0;
  while (position_ < end_) {
    const std::uint8_t* p = block_.data() + position_;
    if (end_ - position_ < X::DirUnusedView::kSize) RaiseCorrupted(CORVANE_HERE);
    const auto unused = ViewOver<X::ConstDirUnusedView>(p);
    // Free space carries a tag where an entry would have the start of its inode number, so the tag
    // is tested before the bytes are read as an entry.
    if (unused.FreeTag() == X::kDirFreeTag) {
      const std::uint16_t length = unused.Length();
      // A zero length would keep the loop on the same spot forever, and one that is not a multiple
      // of 8 would lose the alignment of the entries that follow.
      if (length == 0 || length % 8 != 0 || length > end_ - position_) RaiseCorrupted(CORVANE_HERE);
      position_ += length;
      continue;
    }
    if (end_ - position_ < X::DirEntryView::kSize) RaiseCorrupted(CORVANE_HERE);
    const auto entry = ViewOver<X::ConstDirEntryView>(p);
    const std::uint32_t length = entry.NameLength();
    const std::uint32_t size = X::DirEntrySize(length, type != 0);
    if (size > end_ - position_) RaiseCorrupted(CORVANE_HERE);
    // The position moves on before the name is looked at, so the continue for "." and ".." cannot
    // meet the same entry again.
    position_ += size;
    const char* name = reinterpret_cast<const char*>(p + X::DirEntryView::kSize);
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) continue;
    SetEntry(name, length, entry.Number(), type ? p[X::DirEntryView::kSize + length] : 0);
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
    // The blocks of a directory block need not be adjacent on disk, so each is looked up
    // separately, and all of them must be mapped.
    if (!FindInExtentList(directory->DataFork(), directory->Extents(), i, i + 1, e) || e.fileBlock != i)
      RaiseCorrupted(CORVANE_HERE);
    if (i == 0) first = e.diskBlock;
    Buffer b = driver->ReadBlock(e.diskBlock);
    std::memcpy(block_.data() + std::size_t{i} * bs, b.Data(), bs);
  }
  CheckHeader(true, first);
  const auto tail = static_cast<std::uint32_t>(block_.size() - X::DirBlockTailView::kSize);
  const std::uint32_t start = DataStart();
  const std::uint32_t count = ViewOver<X::ConstDirBlockTailView>(block_.data() + tail).Count();
  // Dividing the room available avoids a product that a huge damaged count could overflow.
  if ((tail - start) / X::kDirLeafEntrySize < count) RaiseCorrupted(CORVANE_HERE);
  position_ = start;
  // The index entries lie directly before the tail, and the walk must stop where they begin. With
  // the tail at 4088, 8-byte index entries and a count of 10, end_ is 4088 - 80 = 4008.
  end_ = tail - static_cast<std::uint32_t>(X::kDirLeafEntrySize) * count;
}

Driver::LeafIterator::LeafIterator(XFSDriver* driver, const InodeRef& directory)
    : BlockIteratorBase(driver, directory), locator_(driver->CreateExtentLocator(directory)) {}

// Uses up the loaded block through the base class, then loads the next mapped one, until an entry
// is found or the data area ends. Blocks with nothing but free space or dot entries are passed
// over by the loop.
bool Driver::LeafIterator::Next() {
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint32_t per = driver_->DirBlockBlocks();
  // Counts the directory blocks that fit below the offset where the index begins. The search stays
  // under this limit, so index blocks are not read as data.
  const std::uint64_t limit = X::kDirLeafOffset / per / bs;
  for (;;) {
    if (BlockIteratorBase::Next()) return true;
    if (nextIndex_ >= limit) return false;
    Extent e;
    // The search covers all the remaining data area, so holes are skipped in one step. With 2
    // blocks per directory block, a hit at file block 10 gives index 5, while one at 11 would
    // start mid-block and is corrupt. Setting nextIndex_ to the limit makes later calls end at
    // once.
    if (!locator_->Find(nextIndex_ * per, limit * per, e)) {
      nextIndex_ = limit;
      return false;
    }
    if (e.fileBlock % per != 0) RaiseCorrupted(CORVANE_HERE);
    nextIndex_ = e.fileBlock / per;
    const std::uint64_t first = e.diskBlock;
    for (std::uint32_t i = 0; i < per; ++i) {
      // When an extent runs out inside the directory block, the rest is looked up anew. With 4
      // blocks and an extent of 3, the fourth comes from another extent, which must continue at
      // exactly the next file block but may lie anywhere on disk.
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
    // Uses the disk block saved before the copy loop, because e has moved on by now. The walk
    // limits are set after the check, and end_ is the full buffer since these blocks have no index
    // entries or tail.
    CheckHeader(false, first);
    position_ = DataStart();
    end_ = static_cast<std::uint32_t>(block_.size());
    ++nextIndex_;
  }
}

}  // namespace xfs

// Changing ext directories: entries are placed in the slack of an existing
// entry or in a new block at the end, removed entries keep their place with
// inode 0, and a directory with a hashed index becomes a linear one at its
// first change. New inodes, links, renames across directories (with the
// moved directory's ".." repointed) and the checksum tails of changed blocks.
#include <algorithm>
#include <cstring>

#include "core/common/text_convert.h"
#include "core/file/dir.h"
#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
namespace I = Codec::Ext::Inode;
namespace D = Codec::Ext::DirEntry;
using Dir = ExtfsDriver::Directory;
using Buffer = FileSystemDriver::Buffer;

// The name length is kept in a single byte of the entry head, so 255 is the largest value it can
// hold.
constexpr std::uint32_t kMaxNameBytes = 255;
// The bytes of an entry with a name of 1 to 4 bytes: the least an entry takes.
constexpr std::uint32_t kSmallestEntry = 12;

// Entries start and end on 4-byte boundaries: a 5-byte name needs 8 + 5 = 13 bytes and so takes
// 16.
std::uint32_t Round4(std::uint32_t n) { return (n + 3) & ~3u; }
bool IsDotName(std::string_view name) { return name == "." || name == ".."; }

// An entry's head in place.
F::DirEntryHeadView EntryHead(std::uint8_t* entry) { return Codec::ViewOver<F::DirEntryHeadView>(entry); }
F::ConstDirEntryHeadView EntryHead(const std::uint8_t* entry) { return Codec::ViewOver<F::ConstDirEntryHeadView>(entry); }

// The length field has 16 bits and cannot hold 65536. With 64 KiB blocks, a stored 65535 or 0
// therefore stands for an entry that fills the whole block.
std::uint32_t EntryRecLen(const std::uint8_t* entry, std::uint32_t bs) {
  const std::uint32_t len = EntryHead(entry).RecLen();
  if (bs >= 65536 && (len == 65535 || len == 0)) return 65536;
  return len;
}

// The counterpart of EntryRecLen: 65536 is stored as 65535, and smaller lengths go in unchanged.
void StoreRecLen(std::uint8_t* entry, std::uint32_t len) {
  EntryHead(entry).SetRecLen(static_cast<std::uint16_t>(len >= 65536 ? 65535 : len));
}

// The offset of a block's checksum tail (block size - 12), or 0 when the
// chain of entries does not end in one.
std::uint32_t TailOffset(const std::uint8_t* block, std::uint32_t bs) {
  // Walks the entry lengths from the start of the block. In a 4096-byte block the chain must land
  // exactly on 4084. An index root, with entries of 12 and 4084 bytes, lands on 4096 and so has no
  // tail.
  std::uint32_t at = 0;
  while (at < bs - D::kTailBytes) {
    if (bs - at < D::kHeaderBytes) return 0;
    const std::uint32_t len = EntryRecLen(block + at, bs);
    // A length of 0 would keep the walk in place forever, and an unaligned one cannot lead to
    // another entry.
    if (len < D::kHeaderBytes || len % 4 != 0) return 0;
    at += len;
  }
  if (at != bs - D::kTailBytes) return 0;
  return F::IsDirTail(block + at) ? at : 0;
}

// The tail takes the shape of an entry with inode 0 and no name, so the chain of lengths still
// covers the whole block. Its checksum stays 0 until SetTailChecksum fills it in.
void WriteTail(std::uint8_t* block, std::uint32_t bs) {
  std::uint8_t* tail = block + bs - D::kTailBytes;
  std::memset(tail, 0, D::kTailBytes);
  StoreRecLen(tail, D::kTailBytes);
  EntryHead(tail).SetFileType(D::kTailType);
}

// Stores the checksum of a block that has a tail (on volumes with metadata
// checksums), with the seed of the directory that owns the block.
void SetTailChecksum(ExtfsDriver& driver, const ExtfsInode& directory, const Buffer& b) {
  if (!driver.HasMetadataChecksums()) return;
  const std::uint32_t bs = driver.BlockSize();
  const std::uint32_t at = TailOffset(b.Data(), bs);
  if (at == 0) return;
  // The sum covers all bytes before the tail, so this has to come after the last change to the
  // block's entries. A later change needs another call.
  Codec::ViewOver<F::DirTailView>(b.Data() + at).SetChecksum(ChecksumUpdate(directory.ChecksumSeed(), b.Data(), static_cast<std::int32_t>(at)));
  driver.SetBufferVerified(b);
}

// Writes the head and the name only; padding after the name keeps its former bytes. The caller
// makes sure that the name is at most 255 bytes long and fits into recLen.
void WriteEntry(std::uint8_t* entry, std::uint32_t inode, std::uint32_t recLen, std::string_view name,
                std::uint8_t type) {
  const F::DirEntryHeadView head = EntryHead(entry);
  head.SetInode(inode);
  StoreRecLen(entry, recLen);
  head.SetNameLen(static_cast<std::uint8_t>(name.size()));
  head.SetFileType(type);
  std::memcpy(entry + D::kHeaderBytes, name.data(), name.size());
}

// Returns an inode taken from the allocator unless the creation completed.
class AllocatedInode {
 public:
  // The index counts from 0, while directory entries store the inode number, which is the index
  // plus 1.
  AllocatedInode(ExtfsDriver& driver, int type) : driver_(driver), type_(type) {
    index_ = static_cast<std::uint32_t>(driver.GetInodeAllocator().Allocate(type));
  }
  ~AllocatedInode() {
    if (index_ == kNone) return;
    // The destructor also runs while another error is being raised, and an error leaving it then
    // would end the program. A failure to free is handed to the driver instead.
    try {
      driver_.GetInodeAllocator().Free(index_, type_);
    } catch (const Common::Error& e) {
      driver_.NoteDeferredError(e);
    }
  }
  AllocatedInode(const AllocatedInode&) = delete;
  AllocatedInode& operator=(const AllocatedInode&) = delete;
  std::uint32_t Index() const {
    // An allocator result of -1 becomes kNone in the cast, so a failed allocation shows up here,
    // at the first use of the index.
    if (index_ == kNone) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    return index_;
  }
  // Called once the new entry names the inode; from then on the destructor leaves the index
  // allocated.
  void Release() { index_ = kNone; }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  ExtfsDriver& driver_;
  int type_;
  std::uint32_t index_ = kNone;
};

// Calls fn(position, entry, length, counts) for each entry of the directory
// from `position` on, block by block, until fn returns true.
template <class Fn>
void WalkEntries(DirectoryReader& reader, std::uint32_t bs, std::uint64_t position, Fn fn) {
  // `position` must be the start of an entry, as the steps from there on follow the stored
  // lengths. Entries that do not count are passed to fn as well, so fn has to test `counts`
  // itself.
  while (position < reader.Size()) {
    Buffer b = reader.GetBuffer(position, 0);
    // The block's end is fixed before the walk through it: from position 4120 with 4096-byte
    // blocks it is 8192. Reaching it fetches the next block's buffer.
    for (const std::uint64_t blockEnd = position - position % bs + bs; position < blockEnd;) {
      const auto offset = static_cast<std::uint32_t>(position % bs);
      const std::uint8_t* entry = b.Data() + offset;
      const bool counts = reader.ValidEntry(b.Data(), offset, false);
      const std::uint32_t len = EntryRecLen(entry, bs);
      if (fn(position, entry, len, counts)) return;
      position += len;
    }
  }
}

}  // namespace

// Gives the block's buffer and the entry's offset in it. Callers that change the entry call
// PrepareToWrite first, then renew the checksum and mark the buffer dirty.
std::pair<Buffer, std::uint32_t> Dir::EntryAt(std::uint64_t position) {
  Buffer b = reader_.GetBuffer(position, 0);
  return {b, static_cast<std::uint32_t>(position % ext_->BlockSize())};
}

void Dir::UpdateBlockChecksum(const Buffer& block) { SetTailChecksum(*ext_, reader_.Inode(), block); }

// InsertEntry does not add names to the hash tree, so a lookup through the tree would miss them.
// Clearing the flag ends the use of the tree; its blocks stay in the directory as linear ones.
void Dir::DropIndex() {
  ExtfsInode& inode = reader_.Inode();
  if (!(inode.Flags() & I::kFlagIndex)) return;
  names_.built = false;  // former index blocks change their entries' lengths
  const std::uint32_t bs = ext_->BlockSize();
  if (ext_->HasMetadataChecksums()) {
    // The former index blocks become linear blocks: each gets the checksum
    // tail a linear block carries, taken from the slack of its last entry.
    for (std::uint64_t position = 0; position < reader_.Size(); position += bs) {
      Buffer b = reader_.GetBuffer(position, 0);
      if (TailOffset(b.Data(), bs) != 0) continue;
      // Finds the last entry of the block, the one whose slack can give up room for the tail.
      std::uint32_t at = 0, last = 0;
      bool whole = true;
      while (at < bs) {
        const std::uint32_t len = EntryRecLen(b.Data() + at, bs);
        if (len < D::kHeaderBytes || len % 4 != 0 || len > bs - at) {
          whole = false;
          break;
        }
        last = at;
        at += len;
      }
      // A block whose chain of lengths is broken has no last entry to shorten and is left as it
      // is.
      if (!whole) continue;
      const std::uint8_t* entry = b.Data() + last;
      const F::ConstDirEntryHeadView head = EntryHead(entry);
      // An index node starts with an unnamed entry of inode 0 that spans the block and needs only
      // its 8 header bytes. In a 4096-byte block it shrinks to 4084. In the root, ".." needs 12
      // bytes and shrinks from 4084 to 4072.
      const std::uint32_t need =
          head.Inode() == 0 && head.NameLen() == 0 ? D::kHeaderBytes : Round4(head.NameLen() + D::kHeaderBytes);
      const std::uint32_t len = EntryRecLen(entry, bs);
      if (len < need + D::kTailBytes) continue;
      b.PrepareToWrite();
      // The last entry is shortened before the checksum is set, because SetTailChecksum finds the
      // tail by following the lengths and does nothing when they run past it.
      StoreRecLen(b.Data() + last, len - D::kTailBytes);
      WriteTail(b.Data(), bs);
      SetTailChecksum(*ext_, inode, b);
      b.SetDirty();
    }
  }
  inode.ClearFlags(I::kFlagIndex);
}

// Builds an in-memory map from names to entry positions with one walk over the directory, along
// with the lowest position that has room for each entry size. Later lookups and insertions reuse
// it until DropIndex discards it.
void Dir::UseNames() {
  if (names_.built) return;
  names_ = NameIndex{};
  const std::uint32_t bs = ext_->BlockSize();
  // The directory's size stands for "no room anywhere": a walk that starts there visits nothing.
  names_.roomFrom.fill(reader_.Size());
  std::size_t roomless = 0;  // sizes below this one have found their first room
  WalkEntries(reader_, bs, 0, [&](std::uint64_t position, const std::uint8_t* entry, std::uint32_t len, bool counts) {
    if (!counts) return false;
    // A name can have several positions, since a removed entry is not taken out of the map and the
    // name may be added again elsewhere.
    names_.positions[std::string(reinterpret_cast<const char*>(entry) + D::kHeaderBytes, EntryHead(entry).NameLen())].push_back(position);
    const std::uint32_t used = Round4(EntryHead(entry).NameLen() + D::kHeaderBytes);
    // Slot k stands for entries of 12 + 4k bytes. An entry of 40 bytes with a 5-byte name uses 16
    // and leaves 24, which serves k = 0 to 3. The walk goes upwards, so the first position found
    // for a size is the lowest.
    for (std::size_t k = roomless; k < names_.roomFrom.size() && len >= used + kSmallestEntry + 4 * k; ++k) {
      names_.roomFrom[k] = std::min(names_.roomFrom[k], position);
    }
    while (roomless < names_.roomFrom.size() && names_.roomFrom[roomless] != reader_.Size()) ++roomless;
    return false;
  });
  names_.built = true;
}

// Keeps the map in step with an insertion. After DropIndex has discarded the map there is nothing
// to update, and the next UseNames rebuilds it from the blocks.
void Dir::NoteNewEntry(const std::string& name, std::uint64_t position) {
  if (!names_.built) return;
  names_.positions[name].push_back(position);
  // The new entry holds the rest of its slot's room, for entries of any size.
  for (std::uint64_t& from : names_.roomFrom) from = std::min(from, position);
}

// The map only proposes positions; the entry on disk decides. This is why DoRemove and Rename can
// clear an entry without touching the map.
bool Dir::FindIndexed(std::string_view name, FoundEntry& found) {
  UseNames();
  const auto it = names_.positions.find(std::string(name));
  if (it == names_.positions.end()) return false;
  std::vector<std::uint64_t> candidates = it->second;
  std::sort(candidates.begin(), candidates.end());
  for (std::uint64_t position : candidates) {
    // The range of one byte limits the search to the entry that starts at this position.
    if (reader_.FindInRange(name, position, position + 1, found)) return true;
  }
  return false;
}

std::pair<Buffer, std::uint32_t> Dir::InsertEntry(const std::string& name, int type) {
  // Refused before the directory changes. The dot names are written by InitDirectoryBlock alone,
  // and a slash or a zero byte cannot be part of a name.
  if (name.empty() || name.size() > kMaxNameBytes || IsDotName(name) || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  const std::uint32_t bs = ext_->BlockSize();
  const std::uint32_t want = Round4(static_cast<std::uint32_t>(name.size()) + D::kHeaderBytes);
  // The name must be new; the first entry with room for it after its own
  // bytes gives the slot. No entry before roomFrom of its size has room for it.
  FoundEntry existing;
  if (FindIndexed(name, existing)) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  std::uint64_t slot = ~std::uint64_t{0};
  // Maps the entry size to its slot in roomFrom: 12 bytes gives 0, 16 gives 1, and the 264 bytes
  // of a 255-byte name give 63.
  std::uint64_t& from = names_.roomFrom[(want - kSmallestEntry) / 4];
  WalkEntries(reader_, bs, from, [&](std::uint64_t position, const std::uint8_t* entry, std::uint32_t len, bool counts) {
    // The entry found keeps its own bytes and gives up the rest. With a 5-byte name it needs 16,
    // so a new entry of 16 fits from a length of 32 on.
    if (!counts || len < Round4(EntryHead(entry).NameLen() + D::kHeaderBytes) + want) return false;
    slot = position;
    return true;
  });
  DropIndex();
  ExtfsInode& inode = reader_.Inode();
  Buffer b;
  std::uint32_t offset = 0;
  // No entry has enough slack, so the directory grows by one block. Its first entry spans
  // everything up to the tail, or the whole block without one, and becomes the new entry at offset
  // 0.
  if (slot == ~std::uint64_t{0}) {
    const std::uint64_t size = reader_.Size();
    const std::uint64_t block = inode.AllocateBlock(size / bs, false);
    b = ext_->GetBlockBuffer(block, true);
    b.PrepareToWrite();
    std::memset(b.Data(), 0, bs);
    const bool tail = ext_->HasMetadataChecksums();
    StoreRecLen(b.Data(), tail ? bs - D::kTailBytes : bs);
    if (tail) WriteTail(b.Data(), bs);
    inode.SetSize(size + bs);
    reader_.DropWindow();
    // The walk found no room for this size below the old end, so the next search for it can start
    // at the new block.
    names_.roomFrom[(want - kSmallestEntry) / 4] = size;
    NoteNewEntry(name, size);
  } else {
    auto [found, at] = EntryAt(slot);
    b = found;
    b.PrepareToWrite();
    std::uint8_t* entry = b.Data() + at;
    const std::uint32_t keep = Round4(EntryHead(entry).NameLen() + D::kHeaderBytes);
    // Read before the next line overwrites it. An entry of 40 bytes with a 5-byte name is cut to
    // 16, and the new entry starts 16 bytes further on with the remaining 24.
    const std::uint32_t len = EntryRecLen(entry, bs);
    StoreRecLen(entry, keep);
    offset = at + keep;
    StoreRecLen(b.Data() + offset, len - keep);
    names_.roomFrom[(want - kSmallestEntry) / 4] = slot;
    NoteNewEntry(name, slot + keep);
  }
  std::uint8_t* entry = b.Data() + offset;
  // The place is only reserved: with inode 0 it names nothing, although the name's bytes are
  // already there. The caller stores the inode number and the name length once the inode is ready.
  // If that fails, an unused entry remains and the chain stays whole.
  EntryHead(entry).SetInode(0);
  EntryHead(entry).SetNameLen(0);
  EntryHead(entry).SetFileType(ext_->HasFileType() ? ConvertToDirEntryType(type) : 0);
  std::memcpy(entry + D::kHeaderBytes, name.data(), name.size());
  UpdateBlockChecksum(b);
  b.SetDirty();
  const std::int64_t now = Common::GetCurrentTimeMs();
  inode.SetModificationTime(now);
  inode.SetAccessTime(now);
  return {b, offset};
}

// Gives a new directory its first block. "." takes 12 bytes and ".." the rest: 4084 of a 4096-byte
// block, or 4072 when a checksum tail follows.
void Dir::InitDirectoryBlock(ExtfsInode& child) {
  const std::uint32_t bs = ext_->BlockSize();
  const std::uint64_t block = child.AllocateBlock(0, false);
  Buffer b = ext_->GetBlockBuffer(block, true);
  b.PrepareToWrite();
  std::memset(b.Data(), 0, bs);
  const std::uint8_t type = ext_->HasFileType() ? ConvertToDirEntryType(kTypeDirectory) : 0;
  const bool tail = ext_->HasMetadataChecksums();
  WriteEntry(b.Data(), child.Number(), 12, ".", type);
  WriteEntry(b.Data() + 12, reader_.Inode().Number(), bs - 12 - (tail ? D::kTailBytes : 0), "..", type);
  if (tail) WriteTail(b.Data(), bs);
  // The block belongs to the child, so the child's seed goes into the sum, not that of this
  // directory.
  SetTailChecksum(*ext_, child, b);
  b.SetDirty();
  child.SetSize(bs);
}

// Reserves the entry, takes and fills an inode, and only then writes its number into the entry. A
// failure on the way gives back the inode, its blocks and the parent's extra link; the reserved
// entry stays unused.
InodeRef Dir::CreateInode(const std::u16string& name, int type, const std::string& target, std::uint32_t permissions,
                          std::uint32_t major, std::uint32_t minor) {
  if ((type == kTypeChar || type == kTypeBlock) && major == 0 && minor == 0)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  if (type == kTypeSymlink && target.empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  // Refused before anything changes: a type the volume cannot hold.
  static_cast<void>(ConvertToFileMode(type));
  // Placing the entry first means that a bad or existing name, or a directory that cannot grow, is
  // refused before an inode is taken.
  auto [b, offset] = InsertEntry(Common::WideToUtf8(name), type);
  ExtfsInode& parent = reader_.Inode();
  // The new ".." first: a directory at its most links refuses before an
  // inode or a block is taken.
  if (type == kTypeDirectory) parent.IncLinkCount();
  try {
    // Declared before the inode reference, so on an error the reference is dropped first and the
    // index is freed after it.
    AllocatedInode taken(*ext_, type);
    InodeRef inode = ext_->CreateInodeObject(taken.Index(), type, parent.Flags(), permissions, major, minor);
    try {
      if (type == kTypeSymlink) inode->SetSymbolicLinkTarget(target);
      if (type == kTypeDirectory) InitDirectoryBlock(*inode);
    } catch (const Common::Error&) {
      // The blocks the unfinished inode took go back with it.
      if (inode->HasBlocks()) static_cast<void>(inode->Free(0, 0));
      throw;
    }
    b.PrepareToWrite();
    std::uint8_t* entry = b.Data() + offset;
    // The entry becomes live here, after the link target or the first directory block has been
    // written.
    EntryHead(entry).SetInode(taken.Index() + 1);
    EntryHead(entry).SetNameLen(static_cast<std::uint8_t>(Common::WideToUtf8(name).size()));
    UpdateBlockChecksum(b);
    b.SetDirty();
    inode->IncLinkCount();
    taken.Release();
    return inode;
  } catch (const Common::Error&) {
    // Takes back the link that was counted for the new directory's "..".
    if (type == kTypeDirectory) parent.DecLinkCount();
    throw;
  }
}

InodeRef Dir::OpenByName(const std::u16string& name) {
  FoundEntry found;
  if (!FindEntry(Common::WideToUtf8(name), found)) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  // Entries hold inode numbers counted from 1, while OpenInode takes an index counted from 0.
  return ext_->OpenInode(found.inode - 1);
}

// An existing regular file is opened under its present inode, with no new entry. One that is
// already open, or anything other than a regular file, is refused.
FileSystemDriver::FileObject* Dir::Create(const std::u16string& name) {
  FoundEntry found;
  if (FindEntry(Common::WideToUtf8(name), found)) {
    if (ext_->HasOpenFile(found.inode - 1)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
    InodeRef inode = ext_->OpenInode(found.inode - 1);
    if ((inode->Mode() & I::kTypeMask) != I::kRegular) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
    return ext_->OpenFileObject(std::move(inode));
  }
  return ext_->OpenFileObject(CreateInode(name, kTypeRegular, {}, 0xF000, 0, 0));
}

void Dir::CreateDir(const std::u16string& name) {
  static_cast<void>(CreateInode(name, kTypeDirectory, {}, 0xF000, 0, 0));
}

void Dir::CreateSymLink(const std::u16string& name, const std::u16string& target) {
  const std::string utf8Name = Common::WideToUtf8(name);
  const std::string utf8Target = Common::WideToUtf8(target);
  if (IsDotName(utf8Name) || utf8Target.empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  FoundEntry found;
  if (FindEntry(utf8Name, found)) {
    const std::uint8_t linkType = ConvertToDirEntryType(kTypeSymlink);
    // A file type of 0 tells nothing, as on volumes that do not record types in entries, so the
    // inode's mode decides. An existing link gets the new target in place; anything else under
    // this name is an error.
    if (found.fileType == 0 || found.fileType == linkType) {
      InodeRef inode = ext_->OpenInode(found.inode - 1);
      if ((inode->Mode() & I::kTypeMask) == I::kSymlink) {
        inode->SetSymbolicLinkTarget(utf8Target);
        return;
      }
    }
    filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  }
  static_cast<void>(CreateInode(name, kTypeSymlink, utf8Target, 0xF000, 0, 0));
}

void Dir::CreateHardLink(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) {
  // This directory holds the existing entry `name`; the new entry goes into
  // `target` as `newName`.
  auto* into = dynamic_cast<Dir*>(target);
  if (!into) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  if (IsDotName(Common::WideToUtf8(newName)) || IsDotName(Common::WideToUtf8(name)))
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  InodeRef source = OpenByName(name);
  // A directory has a single "..", which can name only one parent, so it cannot be entered in a
  // second place.
  if (source->IsDirectory()) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  // Refused before the entry is placed: a file at its most links.
  if (F::InodeAt(source->Raw()).LinksCount() >= ext_->MaxLinkCount())
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  const std::string utf8 = Common::WideToUtf8(newName);
  auto [b, offset] = into->InsertEntry(utf8, source->Type());
  // The count goes up before the entry names the inode. If this raises, only an unused entry is
  // left behind.
  source->IncLinkCount();
  b.PrepareToWrite();
  EntryHead(b.Data() + offset).SetInode(source->Number());
  // Byte 6 of an entry is its name length; InsertEntry left it at 0.
  b.Data()[offset + 6] = static_cast<std::uint8_t>(utf8.size());
  into->UpdateBlockChecksum(b);
  b.SetDirty();
}

void Dir::DoRemove(const std::u16string& name, bool isDirectory) {
  const std::string utf8 = Common::WideToUtf8(name);
  if (IsDotName(utf8)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  FoundEntry found;
  if (!FindEntry(utf8, found)) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  const std::uint8_t dirType = ConvertToDirEntryType(kTypeDirectory);
  // A quick refusal by the type in the entry, where there is one. The inode's own type is checked
  // below in any case.
  if (ext_->HasFileType() && found.fileType != 0 && (found.fileType == dirType) != isDirectory)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  InodeRef inode = ext_->OpenInode(found.inode - 1);
  // The reference held here must be the only one; otherwise the inode is still in use elsewhere.
  if (inode->References() != 1) filesys::Raise(CORVANE_HERE, Msg::Id::FileAccessDenied);
  if (inode->IsDirectory() != isDirectory) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  // Comes before the entry is cleared, so that an inode whose removal raises keeps its name.
  inode->Remove();
  auto [b, offset] = EntryAt(found.position);
  b.PrepareToWrite();
  // Only the inode number is cleared. The entry's length stays, so the entries after it can still
  // be reached.
  EntryHead(b.Data() + offset).SetInode(0);
  UpdateBlockChecksum(b);
  b.SetDirty();
}

void Dir::Remove(const std::u16string& name) { DoRemove(name, false); }

void Dir::RemoveDir(const std::u16string& name) {
  DoRemove(name, true);
  // Reached only when DoRemove did not raise, so a refused removal leaves the count alone.
  reader_.Inode().DecLinkCount();  // the removed directory's ".."
}

// Adds the new entry first and clears the old one last, so the inode has a name throughout. A new
// name that already exists is refused by InsertEntry, even if it is the same as the old one.
void Dir::Rename(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) {
  const std::string oldUtf8 = Common::WideToUtf8(name);
  if (IsDotName(oldUtf8)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  auto* into = dynamic_cast<Dir*>(target);
  if (!into) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  FoundEntry found;
  if (!FindEntry(oldUtf8, found)) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  int type = ConvertDirEntryType(found.fileType);
  const std::string newUtf8 = Common::WideToUtf8(newName);
  // In the same directory this may shorten neighbouring entries but moves none, so found.position
  // stays valid.
  auto [nb, noff] = into->InsertEntry(newUtf8, type);
  // An entry without a recorded type may still be a directory, so the inode is opened to find out.
  if (type == kTypeDirectory || type == kTypeUnknown) {
    InodeRef inode = ext_->OpenInode(found.inode - 1);
    type = inode->Type();
    if (type == kTypeDirectory && into != this) {
      // The moved directory's ".." follows it to the new parent.
      DirectoryReader child(ext_, inode);
      FoundEntry dots;
      if (!child.FindInRange("..", 0, child.Size(), dots)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
      // The old ".." must name this directory. This is checked before either parent's link count
      // changes.
      if (dots.inode != reader_.Inode().Number()) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
      // The new parent gains its link before ".." points to it, and the old parent loses its link
      // only after that.
      into->reader_.Inode().IncLinkCount();
      Buffer cb = child.GetBuffer(dots.position, 0);
      cb.PrepareToWrite();
      EntryHead(cb.Data() + dots.position % ext_->BlockSize()).SetInode(into->reader_.Inode().Number());
      SetTailChecksum(*ext_, *inode, cb);
      cb.SetDirty();
      reader_.Inode().DecLinkCount();
    }
  }
  nb.PrepareToWrite();
  EntryHead(nb.Data() + noff).SetInode(found.inode);
  nb.Data()[noff + 6] = static_cast<std::uint8_t>(newUtf8.size());
  nb.Data()[noff + 7] = ext_->HasFileType() ? ConvertToDirEntryType(type) : 0;
  into->UpdateBlockChecksum(nb);
  nb.SetDirty();
  auto [ob, ooff] = EntryAt(found.position);
  ob.PrepareToWrite();
  EntryHead(ob.Data() + ooff).SetInode(0);
  // A zero name length marks the whole slot as slack; its record length stays, which keeps the
  // chain intact.
  ob.Data()[ooff + 6] = 0;
  UpdateBlockChecksum(ob);
  ob.SetDirty();
}

void Dir::SetUnixPermissions(const std::u16string& name, std::uint32_t permissions) {
  OpenByName(name)->SetPermissions(permissions);
}

void Dir::SetUnixOwner(const std::u16string& name, std::uint32_t owner, std::uint32_t group) {
  OpenByName(name)->SetOwner(owner, group);
}

// Both names are resolved before the copy starts, so a missing one raises without changing the
// target.
void Dir::CopyExtendedAttributes(const std::u16string& from, const std::u16string& to) {
  if (ext_->ReadOnly()) ExtfsDriver::RaiseReadOnly(CORVANE_HERE);
  InodeRef source = OpenByName(from);
  InodeRef target = OpenByName(to);
  target->CopyExtendedAttributesFrom(*source);
}

void Dir::SetTime(const std::u16string& name, std::int64_t modification, std::int64_t creation, std::int64_t access) {
  InodeRef inode = OpenByName(name);
  inode->SetModificationTime(modification);
  inode->SetCreationTime(creation);
  inode->SetAccessTime(access);
}

// The checks are those of CreateInode: a character or block device with major and minor both 0 is
// refused.
void Dir::CreateDeviceNode(const std::u16string& name, std::uint32_t type, std::uint32_t mode, std::uint32_t major,
                           std::uint32_t minor) {
  static_cast<void>(CreateInode(name, static_cast<int>(type), {}, mode, major, minor));
}

}  // namespace extfs

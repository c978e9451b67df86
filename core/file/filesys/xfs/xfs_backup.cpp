// The file-level backup of one XFS entry as chunks: the attribute word, the
// POSIX record, the extended attributes (XFS namespaces as Linux prefixes,
// XFS ACLs in the Linux xattr form), a regular file's data as backup streams
// with sparse blocks around holes, the times and the inode flags.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/codec/backup_stream.h"
#include "core/codec/ext/ext_codec.h"
#include "core/common/text_convert.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/xfs/xfs.h"

namespace xfs {

namespace X = Codec::Xfs;
namespace Fork = Codec::Xfs::Fork;
namespace Type = Codec::Xfs::FileType;
namespace AttrFlag = Codec::Xfs::AttrFlag;
namespace stream = Codec::Backup;
using Codec::StoreUtf16Le;
using Codec::ViewOver;
using Driver = XFSDriver;

namespace {

// Chunk kinds.
constexpr std::uint32_t kKindEnd = 0, kKindAttributes = 1, kKindData = 2, kKindTimes = 5, kKindPosix = 6;
constexpr std::uint32_t kKindXattr = 7, kKindFlags = 8;
constexpr std::uint32_t kAttributeDirectory = 0x10;
// Backup flag: leave the data out.
constexpr std::uint32_t kBackupNoData = 0x4;
// Inode flags that have a Linux counterpart.
constexpr std::uint16_t kLinuxFlagBits = X::InodeFlag::kImmutable | X::InodeFlag::kAppend | X::InodeFlag::kSync |
                                         X::InodeFlag::kNoAtime | X::InodeFlag::kNoDump;
// Backup stream headers: data and sparse-block streams, the sparse attribute.
constexpr std::uint32_t kStreamData = 1, kStreamSparse = 9, kStreamAttributeSparse = 8;
// Headers are packed back to back with the data, so these sizes come from the codec's views and
// not from a padded C++ struct.
constexpr std::uint32_t kStreamHeaderBytes = stream::StreamHeadView::kSize;
constexpr std::uint32_t kSparseHeaderBytes = kStreamHeaderBytes + stream::SparseBlockHeadView::kSize;
// The cap is 256 KiB of whole blocks: with 4096-byte blocks a run of 100 blocks goes out as a
// piece of 64 and a piece of 36.
constexpr std::uint32_t kMaxDataPiece = 0x40000;
// Bytes a record may need beyond the stored name and value: its 10-byte
// header, the NUL, and the longest growth of a name by its prefix.
constexpr std::uint32_t kRecordSlack = 22;

// The name size is zero because these streams are unnamed, so the stream's content begins right
// behind the header.
void WriteStreamHeader(std::uint8_t* out, std::uint32_t id, std::uint32_t attributes, std::uint64_t size) {
  const auto head = ViewOver<stream::StreamHeadView>(out);
  head.SetId(id);
  head.SetAttributes(attributes);
  head.SetSize(size);
  head.SetNameSize(0);
}

// The stream's size counts the offset field as well as the data, because that field is part of the
// stream's content. A block without data therefore still has the size of its offset field.
void WriteSparseHeader(std::uint8_t* out, std::uint64_t dataBytes, std::uint64_t offset) {
  WriteStreamHeader(out, kStreamSparse, kStreamAttributeSparse, dataBytes + stream::SparseBlockHeadView::kSize);
  ViewOver<stream::SparseBlockHeadView>(out + kStreamHeaderBytes).SetOffset(offset);
}

// A name of the root namespace that stands for a POSIX ACL, and its Linux name.
const char* AclName(std::string_view name) {
  // The match is exact and is asked only for names of the root namespace; null means an ordinary
  // name that just takes a prefix.
  if (name == "SGI_ACL_FILE") return "system.posix_acl_access";
  if (name == "SGI_ACL_DEFAULT") return "system.posix_acl_default";
  return nullptr;
}

// The secure flag is tested first, so an entry carrying both flags becomes "security.". Only root
// names can turn into ACLs: a user attribute called SGI_ACL_FILE stays "user.SGI_ACL_FILE" and its
// value is copied unconverted.
std::string LinuxName(std::uint8_t flags, std::string_view name, bool& acl) {
  acl = false;
  if (flags & AttrFlag::kSecure) return "security." + std::string(name);
  if (flags & AttrFlag::kRoot) {
    if (const char* linux = AclName(name)) {
      acl = true;
      return linux;
    }
    return "trusted." + std::string(name);
  }
  return "user." + std::string(name);
}

std::string_view StoredName(const std::uint8_t* name, std::uint32_t length) {
  // A NUL ends the name.
  const auto* text = reinterpret_cast<const char*>(name);
  // The scan is bounded by the stored length, since a stored name need not have a terminator. Six
  // stored bytes "ab", NUL, "cde" give "ab", while callers still step over all six.
  return {text, strnlen(text, length)};
}

// Writes one record: name size, value size, name, value (converted when it
// is an ACL). The caller made room for it.
std::uint8_t* WriteRecord(std::uint8_t* out, std::uint8_t flags, const std::uint8_t* name, std::uint32_t nameLength,
                          const std::uint8_t* value, std::uint32_t valueLength) {
  bool acl = false;
  // Sizes go in front of the bytes they describe, so both are worked out before anything is
  // written. The name size counts the terminating NUL.
  const std::uint32_t nameSize = XAttrNameSize(flags, name, nameLength, acl);
  const std::uint32_t size = acl ? ConvertedACLSize(valueLength) : valueLength;
  const auto head = ViewOver<stream::XattrRecordHeadView>(out);
  head.SetNameSize(static_cast<std::uint16_t>(nameSize));
  head.SetValueSize(size);
  out += stream::XattrRecordHeadView::kSize;
  // This writes at the advanced pointer and moves it past the NUL, leaving it where the value
  // starts. The ACL answer is dropped because XAttrNameSize gave the same one above.
  static_cast<void>(MakeXAttrName(flags, name, nameLength, out));
  if (acl) {
    ConvertACL(out, value, valueLength);
  } else {
    std::memcpy(out, value, valueLength);
    out += valueLength;
  }
  return out;
}

// The fields both versions' attribute block heads share, read through the
// view of the volume's version.
struct AttrHead {
  // ReadAttrHead fills this struct by position, so the order of the fields must match its braces.
  // Swapping two of the 16-bit fields would still compile and mix up their values.
  std::uint32_t forward = 0;
  std::uint16_t magic = 0;
  std::uint16_t count = 0;
  std::uint16_t level = 0;
};

// Callers look at the level only after the magic has shown a node block; for a leaf block it
// carries no usable level.
AttrHead ReadAttrHead(const std::uint8_t* block, bool v5) {
  if (v5) {
    const auto h = ViewOver<X::ConstAttrBlockHeadV5View>(block);
    return {h.Forward(), h.Magic(), h.Count(), h.Level()};
  }
  const auto h = ViewOver<X::ConstAttrBlockHeadV4View>(block);
  return {h.Forward(), h.Magic(), h.Count(), h.Level()};
}

// Where an attribute block's node entries or leaf entries start.
std::uint32_t AttrNodeEntries(bool v5) {
  return static_cast<std::uint32_t>(v5 ? X::AttrBlockHeadV5View::kSize : X::AttrBlockHeadV4View::kSize);
}
// Leaf entries need their own start because a leaf's head holds more fields than the part AttrHead
// shares with nodes.
std::uint32_t AttrLeafEntries(bool v5) {
  return static_cast<std::uint32_t>(v5 ? X::kAttrLeafEntriesV5 : X::kAttrLeafEntriesV4);
}

// The end of a piece that has no room for the next record; an empty piece
// would never move on.
std::uint32_t PieceFull(std::uint32_t fill) {
  if (fill == 0) XFSDriver::RaiseCorrupted(CORVANE_HERE);
  return fill;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and ACLs

std::uint32_t XAttrNameSize(std::uint8_t flags, const std::uint8_t* name, std::uint32_t length, bool& acl) {
  // The size is taken from the same string that MakeXAttrName writes, so the announced and written
  // lengths agree. A user attribute "foo" gives "user.foo", 8 characters, and the result is 9 with
  // the NUL.
  return static_cast<std::uint32_t>(LinuxName(flags, StoredName(name, length), acl).size()) + 1;
}

bool MakeXAttrName(std::uint8_t flags, const std::uint8_t* name, std::uint32_t length, std::uint8_t*& out) {
  bool acl = false;
  // The whole name is built before the copy; the caller must have room for XAttrNameSize bytes at
  // the output pointer.
  const std::string text = LinuxName(flags, StoredName(name, length), acl);
  std::memcpy(out, text.c_str(), text.size() + 1);
  out += text.size() + 1;
  return acl;
}

std::uint32_t ConvertedACLSize(std::uint32_t size) {
  // A valid value is a 4-byte count and 12-byte entries, so the remainder must be 4. For 40 bytes
  // the division gives 3 entries, and 3 * 8 + 4 makes 28.
  if (size % 12 != 4) XFSDriver::RaiseCorrupted(CORVANE_HERE);
  return size / 12 * 8 + 4;
}

void ConvertACL(std::uint8_t*& out, const std::uint8_t* value, std::uint32_t size) {
  constexpr std::uint32_t kEntry = X::AclEntryView::kSize;
  // The size is tested before the count is read, so a value too short to hold the count is refused
  // without being looked at. A count of zero with a size of 4 passes and converts to the version
  // word alone.
  if (size % kEntry != X::AclHeadView::kSize || ViewOver<X::ConstAclHeadView>(value).Count() != size / kEntry)
    XFSDriver::RaiseCorrupted(CORVANE_HERE);
  const std::uint32_t count = size / kEntry;
  // Read every entry before writing: the output may overlap the input.
  std::vector<std::uint8_t> converted(4 + 8 * std::size_t{count});
  namespace acl = Codec::Ext;
  ViewOver<acl::AclHeadView>(converted.data()).SetVersion(acl::Acl::kXattrVersion);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto e = ViewOver<X::ConstAclEntryView>(value + X::AclHeadView::kSize + kEntry * std::size_t{i});
    const auto o = ViewOver<acl::AclEntryView>(converted.data() + acl::AclHeadView::kSize +
                                               acl::AclEntryView::kSize * std::size_t{i});
    // The tag is narrowed to the 16 bits of the Linux entry; the permissions and the id keep their
    // values and only change place and byte order.
    o.SetTag(static_cast<std::uint16_t>(e.Tag()));
    o.SetPermissions(e.Permissions());
    o.SetId(e.Id());
  }
  std::memmove(out, converted.data(), converted.size());
  out += converted.size();
}

// ---------------------------------------------------------------------------
// The entry

Driver::Backupper::Backupper(XFSDriver* driver, const InodeRef& inode) : entry_(driver) {
  // The entry takes over the loaded inode, so the getters used later answer from it. A fork offset
  // of zero means the inode has no attribute fork, and attributes_ then stays null.
  entry_.Adopt(inode);
  if (inode->ForkOffset() != 0) {
    if (inode->AttrFormat() == Fork::kLocal)
      attributes_ = std::make_unique<LocalXAttrBackupper>(inode);
    else
      attributes_ = std::make_unique<BTreeXAttrBackupper>(driver, inode);
  }
  SetKind(kKindAttributes, 4, 1);
}

Driver::Backupper::~Backupper() = default;

// These three fields describe the piece that the next Read will deliver, so each Read sets them
// for its successor before it returns. The kinds run from attributes to the POSIX record, the
// extended attributes if there are some, the times, the flags if some are set, and the end.
void Driver::Backupper::SetKind(std::uint32_t kind, std::uint32_t size, std::uint32_t alignment) {
  streamKind = kind;
  chunkSize = size;
  chunkAlignment = alignment;
}

std::uint32_t Driver::Backupper::PosixRecordSize() {
  const InodeRef& inode = entry_.LoadInode();
  // These are upper bounds fixed before the record is written. The head takes 20 bytes and a
  // device adds two 4-byte numbers. A link adds a 2-byte length and the target with its zero unit,
  // so a 10-byte target gives 20 + 2 + 22 = 44. The limit on the size also keeps the cast from
  // losing bits.
  switch (inode->Type()) {
    case Type::kChar:
    case Type::kBlock:
      return 28;
    case Type::kSymlink:
      if (inode->Size() > kMaxLinkBytes) RaiseCorrupted(CORVANE_HERE);
      return 24 + 2 * static_cast<std::uint32_t>(inode->Size());
    default:
      return 20;
  }
}

std::uint32_t Driver::Backupper::WritePosixRecord(std::uint8_t* out) {
  const InodeRef& inode = entry_.LoadInode();
  const int type = entry_.FileType();
  const auto head = ViewOver<stream::PosixHeadView>(out);
  std::uint8_t* tail = out + stream::PosixHeadView::kSize;
  std::uint32_t length = stream::PosixHeadView::kSize;
  head.SetType(type);
  head.SetOwner(static_cast<std::int32_t>(inode->Uid()));
  head.SetGroup(static_cast<std::int32_t>(inode->Gid()));
  // The mask drops the file-type bits and keeps the permissions with setuid, setgid and sticky:
  // octal 104755 becomes 4755.
  head.SetPermissions(static_cast<std::int32_t>(inode->Mode() & 0xFFFu));
  if (type == FileType::kCharDevice || type == FileType::kBlockDevice) {
    const auto device = ViewOver<stream::PosixDeviceTailView>(tail);
    device.SetMajor(static_cast<std::int32_t>(entry_.DeviceMajor()));
    device.SetMinor(static_cast<std::int32_t>(entry_.DeviceMinor()));
    length += stream::PosixDeviceTailView::kSize;
  } else if (type == FileType::kSymLinkFile) {
    // The target may have fewer UTF-16 units than its stored bytes, so the record can come out
    // shorter than the announced piece. A target of one two-byte character fills 26 bytes of the
    // 28 reserved.
    const std::u16string target = entry_.SymbolicLinkTarget();
    // UTF-8 never takes fewer bytes than UTF-16 units: the piece has room.
    if (target.size() > inode->Size()) RaiseCorrupted(CORVANE_HERE);
    // The stored length leaves out the terminating zero unit, while the record's total size
    // includes it.
    ViewOver<stream::PosixLinkTailView>(tail).SetLinkLength(static_cast<std::uint16_t>(target.size()));
    // The target and its terminating zero unit.
    StoreUtf16Le(tail + stream::PosixLinkTailView::kSize, target);
    // The view's length is given explicitly, because a view made from the bare literal would stop
    // at the zero and be empty.
    StoreUtf16Le(tail + stream::PosixLinkTailView::kSize + 2 * target.size(), std::u16string_view(u"\0", 1));
    length += static_cast<std::uint32_t>(stream::PosixLinkTailView::kSize + 2 * (target.size() + 1));
  }
  // The size is set last, once the tail for the entry's type has been added.
  head.SetSize(length);
  // The producer's own chunk size and alignment are passed on, because its Read writes straight
  // into the buffer that is handed to this object.
  if (attributes_ && attributes_->streamKind == kKindXattr)
    SetKind(kKindXattr, attributes_->chunkSize, attributes_->chunkAlignment);
  else
    SetKind(kKindTimes, 16, 1);
  return length;
}

void Driver::Backupper::AfterAttributes() {
  // The values are copied afresh after each piece: the B+tree producer asks for sector alignment
  // before a remote value and drops back to 1 after it.
  if (attributes_->streamKind == kKindXattr)
    SetKind(kKindXattr, attributes_->chunkSize, attributes_->chunkAlignment);
  else
    SetKind(kKindTimes, 16, 1);
}

std::uint32_t Driver::Backupper::Read(void* buffer, ImageReadContext* context) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  const InodeRef& inode = entry_.LoadInode();
  switch (streamKind) {
    case kKindAttributes:
      ViewOver<stream::AttributesChunkView>(out).SetAttributes(inode->Type() == Type::kDir ? kAttributeDirectory
                                                                                              : 0);
      // The record's size depends on the inode's type, so it is worked out here, one piece ahead
      // of the record itself.
      SetKind(kKindPosix, PosixRecordSize(), 1);
      return 4;
    case kKindPosix:
      return WritePosixRecord(out);
    case kKindXattr: {
      // The producer's kind decides what follows, not the number of bytes, since an attribute fork
      // without entries yields an empty piece.
      const std::uint32_t produced = attributes_->Read(out, context);
      AfterAttributes();
      return produced;
    }
    case kKindTimes:
      ViewOver<stream::FileTimesChunkView>(out).SetModificationTime(entry_.ModificationTime());
      ViewOver<stream::FileTimesChunkView>(out).SetCreationTime(entry_.CreationTime());
      // The flags chunk is left out when none of the translatable flags is set, and the times are
      // then the last piece.
      if (inode->Flags() & kLinuxFlagBits)
        SetKind(kKindFlags, 4, 1);
      else
        SetKind(kKindEnd, 0, 1);
      return 16;
    case kKindFlags:
      ViewOver<stream::FlagsChunkView>(out).SetFlags(ToLinuxInodeFlags(inode->Flags()));
      SetKind(kKindEnd, 0, 1);
      return 4;
    default:
      // Reading on after the end kind lands here and raises.
      RaiseCorrupted(CORVANE_HERE);
  }
}

FileSystemDriver::BackupObject* Driver::Directory::Backup(IteratorObject* entry, std::uint32_t) {
  // No entry means the directory itself. An entry given through an iterator gets the plain backup
  // without file data, whatever its type; data comes only through File::Backup.
  if (!entry) return new Backupper(xfs_, inode_);
  auto* it = dynamic_cast<StatIterator*>(entry);
  // An iterator that does not come from this driver's classes has no inode to offer and is
  // refused.
  if (!it) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return new Backupper(xfs_, it->LoadInode());
}

FileSystemDriver::BackupObject* Driver::File::Backup(std::uint32_t flags) {
  if (flags & kBackupNoData) return new Backupper(driver_, Node());
  return new FileBackupper(driver_, Node());
}

// ---------------------------------------------------------------------------
// File data

Driver::FileBackupper::FileBackupper(XFSDriver* driver, const InodeRef& inode)
    : Backupper(driver, inode), driver_(driver), locator_(driver->CreateExtentLocator(inode)) {}

std::uint32_t Driver::FileBackupper::Read(void* buffer, ImageReadContext* context) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  // The base class writes the attribute word and announces the POSIX record next. Its size must be
  // saved before SetKind replaces chunkSize, as the record is only delivered once the data is out.
  // The 48 bytes make room for the longest opening: a data header followed by a sparse header.
  if (streamKind == kKindAttributes) {
    const std::uint32_t produced = Backupper::Read(buffer, context);
    posixSize_ = chunkSize;
    SetKind(kKindData, 48, 1);
    return produced;
  }
  if (streamKind != kKindData) return Backupper::Read(buffer, context);
  // With no blocks left in the run, the next data piece is a header; otherwise it is file content.
  if (runLeft_ == 0) return StartRun(out);
  return DataPiece(out, context);
}

std::uint32_t Driver::FileBackupper::StartRun(std::uint8_t* out) {
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint64_t size = entry_.LoadInode()->Size();
  // Rounded up to whole blocks: a size of 10000 with 4096-byte blocks gives 3.
  const std::uint64_t blocks = (size + bs - 1) / bs;
  // Zero marks the first call reliably, since each run found below sets nextRun_ to the block
  // count or to a later extent's start, both above zero.
  const bool first = nextRun_ == 0;
  auto finished = [&](std::uint32_t produced) {
    SetKind(kKindPosix, posixSize_, 1);
    return produced;
  };
  // On the first call this can only be an empty file, which gets one data header of size zero.
  if (nextRun_ >= blocks) {
    if (first) {
      WriteStreamHeader(out, kStreamData, 0, 0);
      return finished(kStreamHeaderBytes);
    }
    // A hole runs to the end: a sparse block of no data at the file's end.
    WriteSparseHeader(out, 0, size);
    return finished(kSparseHeaderBytes);
  }
  Extent e;
  if (!locator_->Find(nextRun_, blocks, e)) {
    // Later runs start at an extent that an earlier search has already found, so not finding it
    // again means inconsistent metadata.
    if (!first) RaiseCorrupted(CORVANE_HERE);
    // No data blocks at all: an empty sparse stream that ends at the size.
    WriteStreamHeader(out, kStreamData, kStreamAttributeSparse, 0);
    WriteSparseHeader(out + kStreamHeaderBytes, 0, size);
    return finished(kStreamHeaderBytes + kSparseHeaderBytes);
  }
  // The run: this extent and every one that follows it without a hole.
  const std::uint64_t start = e.fileBlock;
  // Extents that touch in the file are joined even when they lie apart on the disk. In a file of
  // 12 blocks with extents at 0-3, 4-7 and 10-11, the end moves to 4 and then 8, and the run stops
  // there with nextRun_ at 10.
  std::uint64_t end = e.fileBlock + e.count;
  // This value stands if no further extent is found: the rest of the file is then a hole, or there
  // is no rest.
  nextRun_ = blocks;
  while (end < blocks) {
    Extent next;
    if (!locator_->Find(end, blocks, next)) break;
    if (next.fileBlock != end) {
      nextRun_ = next.fileBlock;
      break;
    }
    end += next.count;
  }
  // Only the first extent is kept; DataPiece looks up the others when it reaches them.
  current_ = e;
  position_ = start;
  runLeft_ = end - start;
  // The run's bytes: its blocks, cut at the file's end.
  const std::uint64_t bytes = std::min(runLeft_ * bs, size - start * bs);
  // The byte count is cut so that the stream ends with the file: with size 10000 and a run
  // covering only block 2, it is min(4096, 10000 - 8192) = 1808.
  std::uint32_t produced = 0;
  // A file that is one run from start to end needs no sparse form. Otherwise the first run is
  // preceded by an empty data stream marked sparse, and each run gets a sparse header with its
  // offset, which is what makes the holes visible.
  if (first && start == 0 && end == blocks) {
    WriteStreamHeader(out, kStreamData, 0, size);
    produced = kStreamHeaderBytes;
  } else if (first) {
    WriteStreamHeader(out, kStreamData, kStreamAttributeSparse, 0);
    WriteSparseHeader(out + kStreamHeaderBytes, bytes, start * bs);
    produced = kStreamHeaderBytes + kSparseHeaderBytes;
  } else {
    WriteSparseHeader(out, bytes, start * bs);
    produced = kSparseHeaderBytes;
  }
  // The piece size counts whole blocks, not the cut byte count, because the last block is read in
  // full. The sector alignment serves the uncached read into this buffer.
  SetKind(kKindData, static_cast<std::uint32_t>(std::min<std::uint64_t>(runLeft_ * bs, kMaxDataPiece)),
          driver_->SectorSize());
  return produced;
}

std::uint32_t Driver::FileBackupper::DataPiece(std::uint8_t* out, ImageReadContext* context) {
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint64_t size = entry_.LoadInode()->Size();
  const std::uint64_t blocks = (size + bs - 1) / bs;
  // The piece size announced by the previous call decides how many blocks are read now.
  const std::uint64_t count = std::min<std::uint64_t>(chunkSize / bs, runLeft_);
  if (count == 0) RaiseCorrupted(CORVANE_HERE);
  const std::uint64_t runEnd = position_ + runLeft_;
  for (std::uint64_t done = 0; done < count;) {
    if (current_.count == 0) {
      // StartRun found this range free of holes, so each search must land exactly on the block
      // wanted. The limit at the run's end keeps an extent from reaching into the next run.
      if (!locator_->Find(position_ + done, runEnd, current_) || current_.fileBlock != position_ + done)
        RaiseCorrupted(CORVANE_HERE);
    }
    const std::uint64_t n = std::min(current_.count, count - done);
    // Blocks allocated ahead and never written hold older data: zeros go out.
    if (current_.unwritten)
      std::memset(out + done * bs, 0, static_cast<std::size_t>(n * bs));
    else
      driver_->ReadBlocksNoCache(current_.diskBlock, n, out + done * bs, context);
    // What remains of the extent is kept for the next piece, as one extent may span several
    // pieces.
    current_.diskBlock += n;
    current_.fileBlock += n;
    current_.count -= n;
    done += n;
  }
  // At the end of the file the slack of the last block is taken off again: with size 10000 and
  // 4096-byte blocks, 12288 read bytes lose 4096 - 1808 = 2288.
  auto produced = static_cast<std::uint32_t>(count * bs);
  position_ += count;
  runLeft_ -= count;
  if (runLeft_ > 0) {
    SetKind(kKindData, static_cast<std::uint32_t>(std::min<std::uint64_t>(runLeft_ * bs, kMaxDataPiece)),
            driver_->SectorSize());
  } else if (position_ < blocks) {
    // The run is over but the file is not. With runLeft_ at zero the next Read goes to StartRun,
    // which writes one sparse header, for another run or for a hole at the end.
    SetKind(kKindData, kSparseHeaderBytes, 1);
  } else {
    // The last block holds bytes beyond the end of the file.
    if (size % bs != 0) produced -= static_cast<std::uint32_t>(bs - size % bs);
    SetKind(kKindPosix, posixSize_, 1);
  }
  return produced;
}

// ---------------------------------------------------------------------------
// Extended attributes

Driver::LocalXAttrBackupper::LocalXAttrBackupper(const InodeRef& inode) : inode_(inode) {
  // All records go out in one piece, so its size must cover the worst growth. A stored entry has a
  // 3-byte head; a record has 10 bytes and a NUL, and SGI_ACL_FILE grows by 11 into
  // system.posix_acl_access: 10 + 1 + 11 - 3 = 19.
  const auto head = ViewOver<X::ConstShortAttrHeadView>(inode_->AttrFork());
  streamKind = kKindXattr;
  // Each record may grow by up to 19 bytes (its head and the longest prefix).
  chunkSize = head.Count() * 19u + head.TotalSize() - static_cast<std::uint32_t>(X::ShortAttrHeadView::kSize);
  chunkAlignment = 1;
}

std::uint32_t Driver::LocalXAttrBackupper::Read(void* buffer, ImageReadContext*) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint8_t* fork = inode_->AttrFork();
  const auto head = ViewOver<X::ConstShortAttrHeadView>(fork);
  constexpr std::uint32_t kEntryHead = X::ShortAttrEntryView::kSize;
  std::uint32_t left = head.TotalSize() - static_cast<std::uint32_t>(X::ShortAttrHeadView::kSize);
  const std::uint32_t count = head.Count();
  const std::uint8_t* at = fork + X::ShortAttrHeadView::kSize;
  std::uint8_t* write = out;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The head must fit before it is read, and the name and value must fit before they are copied;
    // both tests use what is left of the fork's stated size.
    if (left < kEntryHead) RaiseCorrupted(CORVANE_HERE);
    const auto entry = ViewOver<X::ConstShortAttrEntryView>(at);
    const std::uint32_t nameLength = entry.NameLength(), valueLength = entry.ValueLength();
    if (nameLength + valueLength + kEntryHead > left) RaiseCorrupted(CORVANE_HERE);
    const std::uint8_t* name = at + kEntryHead;
    write = WriteRecord(write, entry.Flags(), name, nameLength, name + nameLength, valueLength);
    at += kEntryHead + nameLength + valueLength;
    left -= kEntryHead + nameLength + valueLength;
  }
  // The entries must use up the stated size exactly, or the count and the size contradict each
  // other.
  if (left != 0) RaiseCorrupted(CORVANE_HERE);
  streamKind = kKindEnd;
  return static_cast<std::uint32_t>(write - out);
}

Driver::BTreeXAttrBackupper::BTreeXAttrBackupper(XFSDriver* driver, const InodeRef& inode)
    : driver_(driver), locator_(driver->CreateAttrExtentLocator(inode)) {
  const std::uint32_t bs = driver->BlockSize();
  // In version 5 each block of a remote value starts with its own head, so fewer value bytes fit
  // into a block.
  payload_ = driver->HasCrc() ? bs - static_cast<std::uint32_t>(X::kRemoteHead) : bs;
  streamKind = kKindXattr;
  // The piece holds the longest remote value in whole blocks, heads included. With 4096-byte
  // blocks and a 56-byte head, 4040 bytes of value fit per block, so 65536 bytes take 17 blocks
  // and not 16.
  chunkSize = bs * ((X::kAttrMaxValue + payload_ - 1) / payload_);
  chunkAlignment = 1;
}

FileSystemDriver::Buffer Driver::BTreeXAttrBackupper::ReadForkBlock(std::uint64_t fileBlock) {
  Extent e;
  // A block that the tree points to must be mapped; a hole in the attribute fork is corruption.
  if (!locator_->Find(fileBlock, fileBlock + 1, e) || e.fileBlock != fileBlock) RaiseCorrupted(CORVANE_HERE);
  return driver_->ReadBlock(e.diskBlock);
}

void Driver::BTreeXAttrBackupper::LoadFirstLeaf() {
  const bool v5 = driver_->HasCrc();
  const std::uint32_t bs = driver_->BlockSize();
  // Block 0 is either the only leaf or the root of a node tree. Anything that is not a node goes
  // on to CheckLeaf, which refuses whatever is not a leaf.
  Buffer b = ReadForkBlock(0);
  const std::uint16_t nodeMagic = v5 ? X::kAttrNodeMagicV5 : X::kAttrNodeMagicV4;
  const AttrHead top = ReadAttrHead(b.Data(), v5);
  if (top.magic == nodeMagic) {
    const std::uint32_t header = AttrNodeEntries(v5);
    const std::uint32_t level = top.level;
    if (level < 1 || level > 5) RaiseCorrupted(CORVANE_HERE);
    // The level must drop by one with each step, so a child pointing back up the tree is caught
    // and the descent ends after at most five nodes.
    for (std::uint32_t expected = level; expected > 0; --expected) {
      const std::uint8_t* p = b.Data();
      const AttrHead head = ReadAttrHead(p, v5);
      if (head.magic != nodeMagic || head.level != expected) RaiseCorrupted(CORVANE_HERE);
      if (v5 && !driver_->CheckV5Header<X::ConstAttrBlockHeadV5View>(p, bs, locator_->Owner()->Number(),
                                                                      driver_->DiskAddress(b)))
        RaiseCorrupted(CORVANE_HERE);
      // The count must leave at least one entry to follow and must fit into the block behind the
      // head.
      if (head.count == 0 || head.count > (bs - header) / X::AttrNodeEntryView::kSize) RaiseCorrupted(CORVANE_HERE);
      // The leftmost child: the first entry's block.
      b = ReadForkBlock(ViewOver<X::ConstAttrNodeEntryView>(p + header).Before());
    }
  }
  leaf_ = b;
  nextEntry_ = 0;
  CheckLeaf();
}

void Driver::BTreeXAttrBackupper::CheckLeaf() {
  const bool v5 = driver_->HasCrc();
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint8_t* p = leaf_.Data();
  const AttrHead head = ReadAttrHead(p, v5);
  if (head.magic != (v5 ? X::kAttrLeafMagicV5 : X::kAttrLeafMagicV4)) RaiseCorrupted(CORVANE_HERE);
  if (v5 && !driver_->CheckV5Header<X::ConstAttrBlockHeadV5View>(p, bs, locator_->Owner()->Number(),
                                                                  driver_->DiskAddress(leaf_)))
    RaiseCorrupted(CORVANE_HERE);
  // The whole entry table must lie inside the block, because Read walks it without checking each
  // entry's position again.
  if (AttrLeafEntries(v5) + X::AttrLeafEntryView::kSize * head.count > bs) RaiseCorrupted(CORVANE_HERE);
}

std::uint32_t Driver::BTreeXAttrBackupper::DeliverRemoteValue(std::uint8_t* out, ImageReadContext* context) {
  const bool v5 = driver_->HasCrc();
  const std::uint32_t bs = driver_->BlockSize();
  // For a value of 10000 bytes with a payload of 4040 this is 3 blocks, holding 4040, 4040 and
  // 1920 bytes.
  const std::uint32_t blocks = (remoteLength_ + payload_ - 1) / payload_;
  for (std::uint32_t i = 0; i < blocks;) {
    Extent e;
    const std::uint64_t want = remoteBlock_ + i;
    // The value may be spread over several extents. The limit cuts each one to the value's own
    // blocks, so the read stays within the space the piece was sized for.
    if (!locator_->Find(want, remoteBlock_ + blocks, e) || e.fileBlock != want) RaiseCorrupted(CORVANE_HERE);
    driver_->ReadBlocksNoCache(e.diskBlock, e.count, out + std::size_t{i} * bs, context);
    if (v5) {
      for (std::uint64_t k = 0; k < e.count; ++k) {
        const std::uint8_t* p = out + (i + k) * bs;
        const std::uint32_t offset = static_cast<std::uint32_t>((i + k) * payload_);
        const std::uint32_t bytes = std::min(payload_, remoteLength_ - offset);
        // The head stores its address in 512-byte units. The blocks were read without a Buffer, so
        // DiskAddress's calculation is repeated here; on 4096-byte sectors the factor is 8.
        const std::uint64_t address = driver_->BlockToSector(e.diskBlock + k, 1) * (driver_->SectorSize() / 512);
        const auto head = ViewOver<X::ConstRemoteHeadView>(p);
        // The head's offset and byte count must match this block's place in the value, which
        // catches blocks that are intact but belong elsewhere.
        if (head.Magic() != X::kRemoteAttrMagic || head.Offset() != offset || head.Bytes() != bytes ||
            !driver_->CheckV5Header<X::ConstRemoteHeadView>(p, bs, locator_->Owner()->Number(), address))
          RaiseCorrupted(CORVANE_HERE);
      }
    }
    i += static_cast<std::uint32_t>(e.count);
  }
  if (v5) {
    // The payloads after their headers, moved together.
    for (std::uint32_t i = 0; i < blocks; ++i) {
      // This runs only after all heads are checked, since the moves overwrite them. Going upwards
      // is essential: each payload lands at or below its source and ends before the next block's
      // payload begins.
      const std::uint32_t bytes = std::min(payload_, remoteLength_ - i * payload_);
      std::memmove(out + std::size_t{i} * payload_, out + std::size_t{i} * bs + X::kRemoteHead, bytes);
    }
  }
  std::uint32_t produced = remoteLength_;
  if (remoteAcl_) {
    // The ACL is converted in place, input and output being the same buffer; the distance the
    // pointer moves is the new length.
    std::uint8_t* at = out;
    ConvertACL(at, out, remoteLength_);
    produced = static_cast<std::uint32_t>(at - out);
  }
  // Zero sends the next Read back to the leaf's entries, whose records need no alignment.
  remoteLength_ = 0;
  chunkAlignment = 1;
  return produced;
}

std::uint32_t Driver::BTreeXAttrBackupper::Read(void* buffer, ImageReadContext* context) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  // A pending remote value comes before all else, because its record head and name have already
  // gone out and the value must follow them directly.
  if (remoteLength_ != 0) return DeliverRemoteValue(out, context);
  // The tree is first read here and not in the constructor; later calls go on from leaf_ and
  // nextEntry_.
  if (!leaf_) LoadFirstLeaf();
  const bool v5 = driver_->HasCrc();
  const std::uint32_t bs = driver_->BlockSize();
  std::uint32_t fill = 0;
  for (;;) {
    const std::uint8_t* p = leaf_.Data();
    const AttrHead leafHead = ReadAttrHead(p, v5);
    const std::uint32_t start = AttrLeafEntries(v5);
    const std::uint32_t count = leafHead.count;
    constexpr std::uint32_t kEntrySize = X::AttrLeafEntryView::kSize;
    const std::uint32_t tableEnd = start + kEntrySize * count;
    for (; nextEntry_ < count; ++nextEntry_) {
      const auto entry = ViewOver<X::ConstAttrLeafEntryView>(p + start + kEntrySize * nextEntry_);
      const std::uint32_t at = entry.NameIndex();
      const std::uint8_t flags = entry.Flags();
      // A name must lie behind the entry table and inside the block, so that a record cannot
      // overlap the table.
      if (at < tableEnd || at >= bs) RaiseCorrupted(CORVANE_HERE);
      const std::uint8_t* record = p + at;
      if (flags & AttrFlag::kLocal) {
        constexpr std::uint32_t kHead = X::AttrLocalNameView::kSize;
        if (bs - at < kHead) RaiseCorrupted(CORVANE_HERE);
        const auto local = ViewOver<X::ConstAttrLocalNameView>(record);
        const std::uint32_t valueLength = local.ValueLength(), nameLength = local.NameLength();
        if (kHead + nameLength + valueLength > bs - at) RaiseCorrupted(CORVANE_HERE);
        // nextEntry_ is not advanced here, so the same entry opens the next piece. The slack of 22
        // is the 10-byte head, the NUL and the 11 characters that SGI_ACL_FILE gains as
        // system.posix_acl_access.
        if (chunkSize - fill < nameLength + valueLength + kRecordSlack) return PieceFull(fill);
        const std::uint8_t* name = record + kHead;
        fill = static_cast<std::uint32_t>(
            WriteRecord(out + fill, flags, name, nameLength, name + nameLength, valueLength) - out);
      } else {
        constexpr std::uint32_t kHead = X::AttrRemoteNameView::kSize;
        if (bs - at < kHead) RaiseCorrupted(CORVANE_HERE);
        const auto remote = ViewOver<X::ConstAttrRemoteNameView>(record);
        const std::uint32_t valueBlock = remote.ValueBlock(), valueLength = remote.ValueLength();
        const std::uint32_t nameLength = remote.NameLength();
        // The limit on the value's length is what guarantees that its blocks fit into a piece of
        // chunkSize bytes.
        if (kHead + nameLength > bs - at || valueLength > X::kAttrMaxValue) RaiseCorrupted(CORVANE_HERE);
        // Only the head and the name need room here, as the value gets a piece of its own.
        if (chunkSize - fill < nameLength + kRecordSlack) return PieceFull(fill);
        const std::uint8_t* name = record + kHead;
        bool acl = false;
        const std::uint32_t nameSize = XAttrNameSize(flags, name, nameLength, acl);
        std::uint8_t* write = out + fill;
        const auto head = ViewOver<stream::XattrRecordHeadView>(write);
        head.SetNameSize(static_cast<std::uint16_t>(nameSize));
        // The size is announced before the value is read, so for an ACL it must be the converted
        // size, the same that ConvertACL produces later.
        head.SetValueSize(acl ? ConvertedACLSize(valueLength) : valueLength);
        write += stream::XattrRecordHeadView::kSize;
        static_cast<void>(MakeXAttrName(flags, name, nameLength, write));
        fill = static_cast<std::uint32_t>(write - out);
        // An empty value needs no piece of its own, and the loop goes on to the next entry.
        if (valueLength != 0) {
          // The value comes alone in the next piece, read straight into it.
          remoteLength_ = valueLength;
          remoteBlock_ = valueBlock;
          remoteAcl_ = acl;
          chunkAlignment = driver_->SectorSize();
          // The return skips the loop's own increment; without this line the same name would be
          // sent again after its value.
          ++nextEntry_;
          return fill;
        }
      }
    }
    // Leaves are linked in a chain, so after the first descent the nodes are not needed again.
    // Zero ends the chain, and with it the attributes.
    const std::uint32_t forward = leafHead.forward;
    if (forward == 0) {
      streamKind = kKindEnd;
      return fill;
    }
    // A chain of leaves longer than the fork's blocks loops.
    if (++hops_ > locator_->Owner()->Blocks()) RaiseCorrupted(CORVANE_HERE);
    // The fill is kept across leaves, so one piece can hold records from several of them.
    leaf_ = ReadForkBlock(forward);
    nextEntry_ = 0;
    CheckLeaf();
  }
}

}  // namespace xfs

// The file-level backup of one ext entry as chunks: its attribute word, its
// POSIX record, its extended attributes (POSIX ACLs in the Linux xattr
// form), a regular file's data as backup streams (sparse stretches for
// files with holes), its times and its inode flags.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/codec/backup_stream.h"
#include "core/common/text_convert.h"
#include "core/file/backup.h"
#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
namespace I = Codec::Ext::Inode;
namespace X = Codec::Ext::Xattr;
namespace stream = Codec::Backup;
using Codec::ViewAt;
using Codec::ViewOver;

// Chunk kinds, in the order they are produced.
constexpr std::uint32_t kKindEnd = 0, kKindAttributes = 1, kKindData = 2, kKindTimes = 5, kKindPosix = 6;
// The numbers identify the kinds and do not give their order; NextID does that.
constexpr std::uint32_t kKindXattr = 7, kKindFlags = 8;
constexpr std::uint32_t kPieceBytes = 262144;
// This is 28 bytes more than kPieceBytes. DataPiece takes kSparseHeaderBytes off it before working
// out how many whole blocks fit, so a header and its data share one buffer.
constexpr std::uint32_t kDataPieceBytes = 262172;
constexpr std::uint32_t kDataHeaderBytes = stream::StreamHeadView::kSize;
constexpr std::uint32_t kSparseHeaderBytes = kDataHeaderBytes + stream::SparseBlockHeadView::kSize;
constexpr std::uint32_t kStreamData = 1, kStreamSparse = 9, kStreamAttributeSparse = 8;
constexpr std::uint32_t kAttributeDirectory = 0x10;
// Backup flag: leave the data out.
constexpr std::uint32_t kBackupNoData = 0x4;
// Counted in UTF-16 units, not bytes.
constexpr std::uint32_t kMaxLinkUnits = 65534;
using X::kIndexAclAccess;
using X::kIndexAclDefault;

using filesys::Corrupted;

// The two ACL indexes stand for a complete name, so the stored part is not used. For the others
// the index gives only the prefix: index 6 with "selinux" becomes "security.selinux".
std::string AttributeName(std::uint8_t index, std::string_view stored) {
  switch (index) {
    case kIndexAclAccess: return "system.posix_acl_access";
    case kIndexAclDefault: return "system.posix_acl_default";
    case 4: return "trusted." + std::string(stored);
    case 5: return "lustre." + std::string(stored);
    case 6: return "security." + std::string(stored);
    default: return "user." + std::string(stored);
  }
}

}  // namespace

// kKindEnd serves as both the starting and the final state: NextID leads from it to the attributes
// chunk, so the object is ready for its first Read once built.
ExtfsDriver::BackupObject::BackupObject(ExtfsDriver* driver, InodeRef inode, std::uint32_t flags)
    : driver_(driver), inode_(std::move(inode)), flags_(flags) {
  streamKind = kKindEnd;
  NextID();
}

// These fields describe the coming chunk: a Read may fill up to chunkSize bytes, so the caller
// sizes its buffer from them beforehand.
void ExtfsDriver::BackupObject::SetKind(std::uint32_t kind, std::uint32_t size, std::uint32_t alignment) {
  streamKind = kind;
  chunkSize = size;
  chunkAlignment = alignment;
}

// Tells only that an attribute area exists, in its own block or behind a valid magic in the inode.
// The area may hold no entries, and then the chunk comes out with zero bytes.
bool ExtfsDriver::BackupObject::HasAttributes() const {
  if (inode_->FileAclBlock() != 0) return true;
  const auto [area, length] = inode_->InlineXattrArea();
  const auto head = ViewAt<F::ConstXattrInodeHeadView>(std::span<const std::uint8_t>(area, length));
  return head && head->Magic() == X::kMagic;
}

// Empty regular files have no data chunk at all, so DataPiece can count on a size above zero.
bool ExtfsDriver::BackupObject::HasData() const {
  return (inode_->Mode() & I::kTypeMask) == I::kRegular && inode_->Size() != 0 && !(flags_ & kBackupNoData);
}

// Optional kinds are passed over by falling through: a directory without extended attributes goes
// from the POSIX record straight to the times. Any new kind needs its place in this chain and a
// case in Read.
void ExtfsDriver::BackupObject::NextID() {
  switch (streamKind) {
    case kKindEnd:
      return SetKind(kKindAttributes, stream::AttributesChunkView::kSize, 1);
    case kKindAttributes:
      return SetKind(kKindPosix, kPieceBytes, 1);
    case kKindPosix:
      if (HasAttributes()) return SetKind(kKindXattr, kPieceBytes, 1);
      [[fallthrough]];
    case kKindXattr:
      if (HasData()) return SetKind(kKindData, kDataPieceBytes, driver_->SectorSize());
      [[fallthrough]];
    case kKindData:
      return SetKind(kKindTimes, stream::FileTimesChunkView::kSize, 1);
    case kKindTimes:
      return SetKind(kKindFlags, stream::FlagsChunkView::kSize, 1);
    case kKindFlags:
      return SetKind(kKindEnd, 0, 1);
    default:
      Corrupted(CORVANE_HERE);
  }
}

// Each call yields one chunk, or one piece of a long one. Kinds that fit in one call break out and
// move on through NextID below; the attribute and data pieces return directly, because they call
// NextID themselves after their last piece.
std::uint32_t ExtfsDriver::BackupObject::Read(void* buffer, ImageReadContext* /*context*/) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t produced = 0;
  switch (streamKind) {
    case kKindAttributes:
      ViewOver<stream::AttributesChunkView>(out).SetAttributes(
          (inode_->Mode() & I::kTypeMask) == I::kDir ? kAttributeDirectory : 0);
      produced = stream::AttributesChunkView::kSize;
      break;
    case kKindPosix:
      produced = PosixRecord(out);
      break;
    case kKindXattr:
      return AttributePiece(out);
    case kKindData:
      return DataPiece(out);
    case kKindTimes:
    {
      const auto times = ViewOver<stream::FileTimesChunkView>(out);
      times.SetModificationTime(inode_->ModificationTime());
      times.SetCreationTime(inode_->CreationTime());
      produced = stream::FileTimesChunkView::kSize;
    }
      break;
    case kKindFlags:
      ViewOver<stream::FlagsChunkView>(out).SetFlags(inode_->Flags());
      produced = stream::FlagsChunkView::kSize;
      break;
    default:
      // Reading on after the end chunk has been reached lands here.
      Corrupted(CORVANE_HERE);
  }
  NextID();
  return produced;
}

std::uint32_t ExtfsDriver::BackupObject::PosixRecord(std::uint8_t* out) {
  const std::uint16_t mode = inode_->Mode();
  BackupCodec::PosixRecord record;
  record.type = ConvertFileMode(mode);
  record.owner = static_cast<std::int32_t>(inode_->Uid());
  record.group = static_cast<std::int32_t>(inode_->Gid());
  // The low twelve bits are the permissions with set-uid, set-gid and sticky: mode 0100644 gives
  // 0644.
  record.permissions = mode & 0xFFF;
  if (record.type == kTypeChar || record.type == kTypeBlock) {
    record.major = static_cast<std::int32_t>(inode_->DeviceMajor());
    record.minor = static_cast<std::int32_t>(inode_->DeviceMinor());
  } else if (record.type == kTypeSymlink) {
    // The target is text in UTF-8 while the record wants UTF-16, and only what fits in
    // kMaxLinkUnits is kept.
    const std::string& target = inode_->GetSymbolicLinkTarget();
    std::u16string text;
    // A target that is not valid UTF-8 keeps its replacement characters.
    static_cast<void>(Common::Utf8ToUtf16(text, target.data(), target.size()));
    if (text.size() > kMaxLinkUnits) text.resize(kMaxLinkUnits);
    record.linkTarget = std::move(text);
  }
  const std::optional<std::vector<std::uint8_t>> bytes = BackupCodec::EncodePosixRecord(record);
  // A record that cannot be encoded or would not fit makes an empty chunk, and the backup goes on
  // with the next kind.
  if (!bytes || bytes->size() > kPieceBytes) return 0;  // left out
  std::memcpy(out, bytes->data(), bytes->size());
  return static_cast<std::uint32_t>(bytes->size());
}

// Writes the entries of one area as records, starting at attributeOffset_ and adding to fill. True
// means the area is finished; false means the buffer is full and attributeOffset_ still points at
// the entry that did not fit. Value offsets count from base, so the caller must pass the start
// they refer to.
bool ExtfsDriver::BackupObject::ProcessEASpace(const std::uint8_t* base, std::uint32_t length, std::uint8_t* out,
                                                std::uint32_t& fill) {
  const std::span<const std::uint8_t> area(base, length);
  for (;;) {
    // The area ends at the end mark or where no further entry head fits. The length is compared
    // first, so the subtraction below cannot wrap.
    const auto entry = length > attributeOffset_ ? ViewAt<F::ConstXattrEntryView>(area, attributeOffset_) : std::nullopt;
    if (!entry || F::IsXattrEnd(*entry)) break;
    const std::uint32_t nameLength = entry->NameLen();
    const std::uint32_t entryBytes = F::XattrEntrySize(entry->NameLen());
    if (entryBytes > length - attributeOffset_) Corrupted(CORVANE_HERE);
    const std::uint32_t valueOffset = entry->ValueOffset();
    const std::uint32_t valueSize = entry->ValueSize();
    if (valueOffset < attributeOffset_ + entryBytes) Corrupted(CORVANE_HERE);
    // The offset is tested before the size, so length - valueOffset cannot go below zero.
    if (valueOffset > length || valueSize > length - valueOffset) Corrupted(CORVANE_HERE);
    const std::uint8_t* stored = base + attributeOffset_ + X::kEntryHeaderBytes;
    const std::string name =
        AttributeName(entry->NameIndex(), std::string_view(reinterpret_cast<const char*>(stored), nameLength));
    const bool acl = entry->NameIndex() == kIndexAclAccess || entry->NameIndex() == kIndexAclDefault;
    std::uint64_t size = valueSize;
    // ACLs are stored in a compact form and grow on conversion, so the space needed is worked out
    // from the converted size, not from valueSize.
    if (acl) {
      const std::optional<std::uint64_t> converted = F::AclXattrSize(valueSize);
      if (!converted) Corrupted(CORVANE_HERE);
      size = *converted;
    }
    // The 1 is the name's closing zero: "user.a" with a 10-byte value needs 6 + 1 + 10 = 17 bytes
    // after the head.
    const std::uint64_t need = stream::XattrRecordHeadView::kSize + name.size() + 1 + size;
    // An entry that does not fit into an empty buffer would never fit, so it raises rather than
    // let the caller ask for it forever.
    if (need > kPieceBytes - fill) {
      // The next Read goes on at this entry.
      if (fill == 0) Corrupted(CORVANE_HERE);
      return false;
    }
    std::uint8_t* record = out + fill;
    const auto head = ViewOver<stream::XattrRecordHeadView>(record);
    head.SetNameSize(static_cast<std::uint16_t>(name.size() + 1));
    head.SetValueSize(size);
    std::memcpy(record + stream::XattrRecordHeadView::kSize, name.c_str(), name.size() + 1);
    std::uint8_t* value = record + stream::XattrRecordHeadView::kSize + name.size() + 1;
    if (acl) {
      if (!F::AclToXattr(area.subspan(valueOffset, valueSize), {value, static_cast<std::size_t>(size)})) {
        Corrupted(CORVANE_HERE);
      }
    } else {
      std::memcpy(value, base + valueOffset, valueSize);
    }
    fill += static_cast<std::uint32_t>(need);
    // Moved on only once the record is complete, so a stop always falls between two entries.
    attributeOffset_ += entryBytes;
  }
  attributeOffset_ = length;
  return true;
}

// Phase 0 is the area inside the inode, phase 1 the separate block, phase 2 neither. The phase and
// attributeOffset_ last between calls, while fill runs on across both areas, so one piece may hold
// entries of each.
std::uint32_t ExtfsDriver::BackupObject::AttributePiece(std::uint8_t* out) {
  std::uint32_t fill = 0;
  if (attributePhase_ == 0) {
    const auto [area, length] = inode_->InlineXattrArea();
    const auto head = ViewAt<F::ConstXattrInodeHeadView>(std::span<const std::uint8_t>(area, length));
    constexpr std::uint32_t kHead = F::XattrInodeHeadView::kSize;
    if (head && head->Magic() == X::kMagic && attributeOffset_ < length - kHead) {
      // Value offsets of the in-inode area count from its first entry.
      if (!ProcessEASpace(area + kHead, length - kHead, out, fill)) return fill;
    }
    attributePhase_ = 1;
    // Offsets start again for the block; zero there also means that its header has not been
    // checked yet.
    attributeOffset_ = 0;
  }
  if (attributePhase_ == 1) {
    if (const std::uint64_t block = inode_->FileAclBlock()) {
      FileSystemDriver::Buffer b = driver_->GetBlockBuffer(block);
      // Only the first visit checks the header and steps past it; a resumed call already stands on
      // an entry.
      if (attributeOffset_ == 0) {
        const auto head = ViewOver<F::ConstXattrBlockHeadView>(static_cast<const std::uint8_t*>(b.Data()));
        if (head.Magic() != X::kMagic) Corrupted(CORVANE_HERE);
        if (head.RefCount() == 0 || head.Blocks() != 1) Corrupted(CORVANE_HERE);
        attributeOffset_ = X::kBlockHeaderBytes;
      }
      // Offsets in the block count from its very start, header included, unlike those in the
      // inode. Returning early leaves the kind unchanged, so the next Read comes back here.
      if (!ProcessEASpace(b.Data(), driver_->BlockSize(), out, fill)) return fill;
    }
    attributePhase_ = 2;
  }
  NextID();
  return fill;
}

// Each stretch of mapped blocks is one stream: its header comes with its first piece and later
// pieces are bare data. For a 10000-byte file with 4096-byte blocks and a hole at block 1, the
// first call gives offset 0 with 4096 bytes and the second offset 8192 with 1808.
std::uint32_t ExtfsDriver::BackupObject::DataPiece(std::uint8_t* out) {
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint64_t size = inode_->Size();
  const std::uint64_t blocks = (size + bs - 1) / bs;
  std::uint32_t header = 0;
  // Equal positions mean that the previous stretch is used up, or that none has begun.
  if (position_ == runEnd_) {
    // A new stretch: step over holes to the next mapped block, then take
    // the mapped blocks that follow up to the next hole.
    std::uint64_t run = 0;
    while (position_ < blocks) {
      if (inode_->Lookup(position_, run) != ExtfsInode::kHole) break;
      position_ += std::max<std::uint64_t>(run, 1);
    }
    position_ = std::min(position_, blocks);
    runEnd_ = position_;
    while (runEnd_ < blocks) {
      if (inode_->Lookup(runEnd_, run) == ExtfsInode::kHole) break;
      runEnd_ += std::max<std::uint64_t>(run, 1);
    }
    runEnd_ = std::min(runEnd_, blocks);
    // Both ends are held to the file size. If the file ends in a hole, the last stretch has offset
    // equal to the size and no bytes, which still records where the file ends.
    const std::uint64_t offset = std::min(position_ * bs, size);
    const std::uint64_t bytes = std::min(runEnd_ * bs, size) - offset;
    const auto head = ViewOver<stream::StreamHeadView>(out);
    head.SetNameSize(0);
    // Only a file without holes goes out as a plain data stream; otherwise each stretch carries
    // its own offset.
    if (position_ == 0 && runEnd_ == blocks) {
      head.SetId(kStreamData);
      head.SetAttributes(0);
      head.SetSize(size);
      header = kDataHeaderBytes;
    } else {
      head.SetId(kStreamSparse);
      head.SetAttributes(kStreamAttributeSparse);
      head.SetSize(bytes + stream::SparseBlockHeadView::kSize);
      ViewOver<stream::SparseBlockHeadView>(out + kDataHeaderBytes).SetOffset(offset);
      header = kSparseHeaderBytes;
    }
  }
  std::uint64_t done = 0;
  // The larger header is subtracted even when none is written, so the count is the same for all
  // pieces and fits in either case.
  const std::uint64_t count = std::min<std::uint64_t>((kDataPieceBytes - kSparseHeaderBytes) / bs, runEnd_ - position_);
  for (std::uint64_t i = 0; i < count;) {
    std::uint64_t run = 0;
    const std::uint64_t physical = inode_->Lookup(position_ + i, run);
    // This range was found mapped when the stretch was measured, so a hole here contradicts the
    // earlier lookup. A zero run would keep the loop from moving on.
    if (physical == ExtfsInode::kHole || run == 0) Corrupted(CORVANE_HERE);
    const std::uint64_t n = std::min(run, count - i);
    // Whole blocks are read, so the buffer may be written beyond the length returned, yet within
    // kDataPieceBytes.
    driver_->ReadBlocksNoCache(physical, n, out + header + i * bs);
    i += n;
  }
  // The bytes of the last block beyond the end of the file are not counted.
  const std::uint64_t start = position_ * bs;
  done = count == 0 ? 0 : std::min(count * bs, size - start);
  position_ += count;
  // The end of a stretch alone is not enough: while blocks remain, the next call has to look for
  // another one.
  if (position_ == runEnd_ && position_ >= blocks) NextID();
  return header + static_cast<std::uint32_t>(done);
}

// The backup object gets its own handle on the inode.
FileSystemDriver::BackupObject* ExtfsDriver::File::Backup(std::uint32_t flags) {
  return new ExtfsDriver::BackupObject(driver_, inode_, flags);
}

// Without an entry the directory itself is backed up. An iterator has to come from this same
// directory. Entries hold inode numbers counted from 1 while OpenInode takes an index from 0,
// hence the subtraction.
FileSystemDriver::BackupObject* ExtfsDriver::Directory::Backup(IteratorObject* entry, std::uint32_t flags) {
  if (!entry) return new ExtfsDriver::BackupObject(ext_, reader_.InodeHandle(), flags);
  auto* it = dynamic_cast<Iterator*>(entry);
  if (!it || it->DirectoryId() != id) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return new ExtfsDriver::BackupObject(ext_, ext_->OpenInode(it->Entry().inode - 1), flags);
}

}  // namespace extfs

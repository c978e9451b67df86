// The file-level backup of one ext entry as chunks: its attribute word, its
// POSIX record, its extended attributes (POSIX ACLs in the Linux xattr
// form), a regular file's data as backup streams (sparse stretches for
// files with holes), its times and its inode flags.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/codec/le.h"
#include "core/common/text_convert.h"
#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
namespace I = Codec::Ext::Inode;
namespace X = Codec::Ext::Xattr;
using F::LoadLe16;
using F::LoadLe32;
using Fdisk::Codec::StoreLe16;
using Fdisk::Codec::StoreUtf16Le;
using Fdisk::Codec::StoreLe32;
using Fdisk::Codec::StoreLe64;

// Chunk kinds, in the order they are produced.
constexpr std::uint32_t kKindEnd = 0, kKindAttributes = 1, kKindData = 2, kKindTimes = 5, kKindPosix = 6;
constexpr std::uint32_t kKindXattr = 7, kKindFlags = 8;
constexpr std::uint32_t kPieceBytes = 262144;
constexpr std::uint32_t kDataPieceBytes = 262172;
constexpr std::uint32_t kSparseHeaderBytes = 28, kDataHeaderBytes = 20;
constexpr std::uint32_t kStreamData = 1, kStreamSparse = 9, kStreamAttributeSparse = 8;
constexpr std::uint32_t kAttributeDirectory = 0x10;
// Backup flag: leave the data out.
constexpr std::uint32_t kBackupNoData = 0x4;
constexpr std::uint32_t kMaxLinkUnits = 65534;
// ACL tags, and the attribute indexes of the two ACLs.
constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10, kAclOther = 0x20;
constexpr std::uint8_t kIndexAclAccess = 2, kIndexAclDefault = 3;

using filesys::Corrupted;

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

// The size of an ACL in the xattr form, from its size in the ext form.
std::uint64_t CalculateXAttrValueSize(std::uint32_t s) {
  if (s < 4) Corrupted(CORVANE_HERE);
  if (s < 20) {
    if (s % 4 != 0) Corrupted(CORVANE_HERE);
    return std::uint64_t{(s - 4) / 4} * 8 + 4;
  }
  if (s % 8 != 4) Corrupted(CORVANE_HERE);
  return std::uint64_t{s} + 16;
}

// The ext form (version 1, short and full entries) to the xattr form
// (version 2, 8-byte entries; short entries get the id 0xFFFFFFFF).
void ConvertAclToXAttr(const std::uint8_t* in, std::uint32_t length, std::uint8_t* out, std::uint64_t outLength) {
  if (length < 4) Corrupted(CORVANE_HERE);
  if (LoadLe32(in) != 1) Corrupted(CORVANE_HERE);
  std::uint64_t written = 4;
  if (outLength < 4) Corrupted(CORVANE_HERE);
  StoreLe32(out, 2);
  for (std::uint32_t at = 4; at < length;) {
    if (length - at < 4) Corrupted(CORVANE_HERE);
    const std::uint16_t tag = LoadLe16(in + at);
    const std::uint16_t perm = LoadLe16(in + at + 2);
    std::uint32_t id = 0xFFFFFFFF;
    switch (tag) {
      case kAclUserObj:
      case kAclGroupObj:
      case kAclMask:
      case kAclOther:
        at += 4;
        break;
      case kAclUser:
      case kAclGroup:
        if (length - at < 8) Corrupted(CORVANE_HERE);
        id = LoadLe32(in + at + 4);
        at += 8;
        break;
      default:
        Corrupted(CORVANE_HERE);
    }
    if (outLength - written < 8) Corrupted(CORVANE_HERE);
    StoreLe16(out + written, tag);
    StoreLe16(out + written + 2, perm);
    StoreLe32(out + written + 4, id);
    written += 8;
  }
}

}  // namespace

ExtfsDriver::BackupObject::BackupObject(ExtfsDriver* driver, InodeRef inode, std::uint32_t flags)
    : driver_(driver), inode_(std::move(inode)), flags_(flags) {
  streamKind = kKindEnd;
  NextID();
}

void ExtfsDriver::BackupObject::SetKind(std::uint32_t kind, std::uint32_t size, std::uint32_t alignment) {
  streamKind = kind;
  chunkSize = size;
  chunkAlignment = alignment;
}

bool ExtfsDriver::BackupObject::HasAttributes() const {
  if (inode_->FileAclBlock() != 0) return true;
  const auto [area, length] = inode_->InlineXattrArea();
  return length >= 4 && LoadLe32(area) == X::kMagic;
}

bool ExtfsDriver::BackupObject::HasData() const {
  return (inode_->Mode() & I::kTypeMask) == I::kRegular && inode_->Size() != 0 && !(flags_ & kBackupNoData);
}

void ExtfsDriver::BackupObject::NextID() {
  switch (streamKind) {
    case kKindEnd:
      return SetKind(kKindAttributes, 4, 1);
    case kKindAttributes:
      return SetKind(kKindPosix, kPieceBytes, 1);
    case kKindPosix:
      if (HasAttributes()) return SetKind(kKindXattr, kPieceBytes, 1);
      [[fallthrough]];
    case kKindXattr:
      if (HasData()) return SetKind(kKindData, kDataPieceBytes, driver_->SectorSize());
      [[fallthrough]];
    case kKindData:
      return SetKind(kKindTimes, 16, 1);
    case kKindTimes:
      return SetKind(kKindFlags, 4, 1);
    case kKindFlags:
      return SetKind(kKindEnd, 0, 1);
    default:
      Corrupted(CORVANE_HERE);
  }
}

std::uint32_t ExtfsDriver::BackupObject::Read(void* buffer, ImageReadContext* /*context*/) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t produced = 0;
  switch (streamKind) {
    case kKindAttributes:
      StoreLe32(out, (inode_->Mode() & I::kTypeMask) == I::kDir ? kAttributeDirectory : 0);
      produced = 4;
      break;
    case kKindPosix:
      produced = PosixRecord(out);
      break;
    case kKindXattr:
      return AttributePiece(out);
    case kKindData:
      return DataPiece(out);
    case kKindTimes:
      StoreLe64(out, static_cast<std::uint64_t>(inode_->ModificationTime()));
      StoreLe64(out + 8, static_cast<std::uint64_t>(inode_->CreationTime()));
      produced = 16;
      break;
    case kKindFlags:
      StoreLe32(out, inode_->Flags());
      produced = 4;
      break;
    default:
      Corrupted(CORVANE_HERE);
  }
  NextID();
  return produced;
}

std::uint32_t ExtfsDriver::BackupObject::PosixRecord(std::uint8_t* out) {
  const std::uint16_t mode = inode_->Mode();
  const int type = ConvertFileMode(mode);
  std::vector<std::uint8_t> record(20);
  StoreLe32(record.data() + 4, static_cast<std::uint32_t>(type));
  StoreLe32(record.data() + 8, inode_->Uid());
  StoreLe32(record.data() + 12, inode_->Gid());
  StoreLe32(record.data() + 16, mode & 0xFFF);
  if (type == kTypeChar || type == kTypeBlock) {
    record.resize(28);
    StoreLe32(record.data() + 20, inode_->DeviceMajor());
    StoreLe32(record.data() + 24, inode_->DeviceMinor());
  } else if (type == kTypeSymlink) {
    const std::string& target = inode_->GetSymbolicLinkTarget();
    std::u16string text;
    // A target that is not valid UTF-8 keeps its replacement characters.
    static_cast<void>(Common::Utf8ToUtf16(text, target.data(), target.size()));
    const std::size_t n = std::min<std::size_t>(text.size(), kMaxLinkUnits);
    record.resize(24 + 2 * n);
    StoreLe16(record.data() + 20, static_cast<std::uint16_t>(n));
    StoreUtf16Le(record.data() + 22, std::u16string_view(text).substr(0, n));
    StoreLe16(record.data() + 22 + 2 * n, 0);
  }
  StoreLe32(record.data(), static_cast<std::uint32_t>(record.size()));
  if (record.size() > kPieceBytes) return 0;  // left out
  std::memcpy(out, record.data(), record.size());
  return static_cast<std::uint32_t>(record.size());
}

bool ExtfsDriver::BackupObject::ProcessEASpace(const std::uint8_t* base, std::uint32_t length, std::uint8_t* out,
                                                std::uint32_t& fill) {
  namespace E = Codec::Ext::Xattr;
  while (length > attributeOffset_ && length - attributeOffset_ >= E::kEntryHeaderBytes &&
         LoadLe32(base + attributeOffset_) != 0) {
    const std::uint8_t* entry = base + attributeOffset_;
    const std::uint32_t nameLength = entry[0];
    const std::uint32_t entryBytes = (nameLength + 19) & ~3u;
    if (entryBytes > length - attributeOffset_) Corrupted(CORVANE_HERE);
    const std::uint32_t valueOffset = LoadLe16(entry + 2);
    const std::uint32_t valueSize = LoadLe32(entry + 8);
    if (valueOffset < attributeOffset_ + entryBytes) Corrupted(CORVANE_HERE);
    if (valueOffset > length || valueSize > length - valueOffset) Corrupted(CORVANE_HERE);
    const std::string name = AttributeName(
        entry[1], std::string_view(reinterpret_cast<const char*>(entry + E::kEntryHeaderBytes), nameLength));
    const bool acl = entry[1] == kIndexAclAccess || entry[1] == kIndexAclDefault;
    const std::uint64_t size = acl ? CalculateXAttrValueSize(valueSize) : valueSize;
    const std::uint64_t need = 10 + name.size() + 1 + size;
    if (need > kPieceBytes - fill) {
      // The next Read goes on at this entry.
      if (fill == 0) Corrupted(CORVANE_HERE);
      return false;
    }
    std::uint8_t* record = out + fill;
    StoreLe16(record, static_cast<std::uint16_t>(name.size() + 1));
    StoreLe64(record + 2, size);
    std::memcpy(record + 10, name.c_str(), name.size() + 1);
    std::uint8_t* value = record + 10 + name.size() + 1;
    if (acl)
      ConvertAclToXAttr(base + valueOffset, valueSize, value, size);
    else
      std::memcpy(value, base + valueOffset, valueSize);
    fill += static_cast<std::uint32_t>(need);
    attributeOffset_ += entryBytes;
  }
  attributeOffset_ = length;
  return true;
}

std::uint32_t ExtfsDriver::BackupObject::AttributePiece(std::uint8_t* out) {
  std::uint32_t fill = 0;
  if (attributePhase_ == 0) {
    const auto [area, length] = inode_->InlineXattrArea();
    if (length >= 4 && LoadLe32(area) == X::kMagic && attributeOffset_ < length - 4) {
      // Value offsets of the in-inode area count from its first entry.
      if (!ProcessEASpace(area + 4, length - 4, out, fill)) return fill;
    }
    attributePhase_ = 1;
    attributeOffset_ = 0;
  }
  if (attributePhase_ == 1) {
    if (const std::uint64_t block = inode_->FileAclBlock()) {
      FileSystemDriver::Buffer b = driver_->GetBlockBuffer(block);
      if (attributeOffset_ == 0) {
        if (LoadLe32(b.Data()) != X::kMagic) Corrupted(CORVANE_HERE);
        if (LoadLe32(b.Data() + 4) == 0 || LoadLe32(b.Data() + 8) != 1) Corrupted(CORVANE_HERE);
        attributeOffset_ = X::kBlockHeaderBytes;
      }
      if (!ProcessEASpace(b.Data(), driver_->BlockSize(), out, fill)) return fill;
    }
    attributePhase_ = 2;
  }
  NextID();
  return fill;
}

std::uint32_t ExtfsDriver::BackupObject::DataPiece(std::uint8_t* out) {
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint64_t size = inode_->Size();
  const std::uint64_t blocks = (size + bs - 1) / bs;
  std::uint32_t header = 0;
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
    const std::uint64_t offset = std::min(position_ * bs, size);
    const std::uint64_t bytes = std::min(runEnd_ * bs, size) - offset;
    if (position_ == 0 && runEnd_ == blocks) {
      StoreLe32(out, kStreamData);
      StoreLe32(out + 4, 0);
      StoreLe64(out + 8, size);
      StoreLe32(out + 16, 0);
      header = kDataHeaderBytes;
    } else {
      StoreLe32(out, kStreamSparse);
      StoreLe32(out + 4, kStreamAttributeSparse);
      StoreLe64(out + 8, bytes + 8);
      StoreLe32(out + 16, 0);
      StoreLe64(out + 20, offset);
      header = kSparseHeaderBytes;
    }
  }
  std::uint64_t done = 0;
  const std::uint64_t count = std::min<std::uint64_t>((kDataPieceBytes - kSparseHeaderBytes) / bs, runEnd_ - position_);
  for (std::uint64_t i = 0; i < count;) {
    std::uint64_t run = 0;
    const std::uint64_t physical = inode_->Lookup(position_ + i, run);
    if (physical == ExtfsInode::kHole || run == 0) Corrupted(CORVANE_HERE);
    const std::uint64_t n = std::min(run, count - i);
    driver_->ReadBlocksNoCache(physical, n, out + header + i * bs);
    i += n;
  }
  // The bytes of the last block beyond the end of the file are not counted.
  const std::uint64_t start = position_ * bs;
  done = count == 0 ? 0 : std::min(count * bs, size - start);
  position_ += count;
  if (position_ == runEnd_ && position_ >= blocks) NextID();
  return header + static_cast<std::uint32_t>(done);
}

FileSystemDriver::BackupObject* ExtfsDriver::File::Backup(std::uint32_t flags) {
  return new ExtfsDriver::BackupObject(driver_, inode_, flags);
}

FileSystemDriver::BackupObject* ExtfsDriver::Directory::Backup(IteratorObject* entry, std::uint32_t flags) {
  if (!entry) return new ExtfsDriver::BackupObject(ext_, reader_.InodeHandle(), flags);
  auto* it = dynamic_cast<Iterator*>(entry);
  if (!it || it->DirectoryId() != id) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return new ExtfsDriver::BackupObject(ext_, ext_->OpenInode(it->Entry().inode - 1), flags);
}

}  // namespace extfs

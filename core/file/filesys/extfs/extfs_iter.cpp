// ext directory iterators: one entry found by name, or a listing that walks
// the directory's entries in order; an entry's inode is read once, on the
// first question that needs it.
#include <cstring>
#include <vector>

#include "core/common/text_convert.h"
#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {

namespace I = Codec::Ext::Inode;
using It = ExtfsDriver::Iterator;

It::Iterator(ExtfsDriver* driver, std::uint64_t directoryId, const FoundEntry& entry, InodeRef listing)
    : driver_(driver), directoryId_(directoryId) {
  if (listing) listing_ = std::make_unique<DirectoryReader>(driver, std::move(listing));
  SetEntry(entry);
}

It::~Iterator() = default;

void It::SetEntry(const FoundEntry& entry) {
  entry_ = entry;
  name_.clear();
  // A name that is not valid UTF-8 keeps its replacement characters.
  static_cast<void>(Common::Utf8ToUtf16(name_, entry_.name.data(), entry_.name.size()));
  loaded_ = false;
  fileType_ = driver_->HasFileType() ? ConvertDirEntryType(entry_.fileType) : kTypeUnknown;
}

bool It::Next() {
  if (!listing_) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  std::uint64_t position = entry_.position;
  FoundEntry skipped;
  // Step over the current entry, then to the next one that counts.
  static_cast<void>(listing_->ReadEntryAt(position, true, skipped));
  FoundEntry next;
  if (!listing_->ReadNextEntry(position, true, next)) return false;
  SetEntry(next);
  return true;
}

file_identifier* It::GetIdentifier() {
  // The key: the entry's logical block, its UTF-8 name and a zero, padded
  // with zeros to name length + 8 bytes.
  using KeyHead = Codec::Ext::EntryKeyHeadView;
  std::vector<std::uint8_t> key(entry_.name.size() + 8, 0);
  const auto block = static_cast<std::uint32_t>(entry_.position / driver_->BlockSize());
  Codec::ViewOver<KeyHead>(key.data()).SetBlock(block);
  std::memcpy(key.data() + KeyHead::kSize, entry_.name.data(), entry_.name.size());
  return new the_identifier(name_.c_str(), key.data(), key.size());
}

void It::Load() {
  if (loaded_) return;
  InodeRef inode = driver_->OpenInode(entry_.inode - 1);
  mode_ = inode->Mode();
  fileType_ = ConvertFileMode(mode_);
  target_.clear();
  if (fileType_ == kTypeSymlink) {
    const std::string& target = inode->GetSymbolicLinkTarget();
    static_cast<void>(Common::Utf8ToUtf16(target_, target.data(), target.size()));
  }
  size_ = inode->Size();
  allocated_ = inode->AllocatedSize();
  mtime_ = inode->ModificationTime();
  ctime_ = inode->ChangeTime();
  crtime_ = inode->CreationTime();
  atime_ = inode->AccessTime();
  links_ = inode->GetLinkCount();
  uid_ = inode->Uid();
  gid_ = inode->Gid();
  major_ = inode->DeviceMajor();
  minor_ = inode->DeviceMinor();
  startSector_ = inode->StartSector();
  loaded_ = true;
}

std::uint64_t It::Size() { return Load(), size_; }
std::uint64_t It::SizeOnDisk() { return Load(), allocated_; }
int It::FileType() {
  if (fileType_ == kTypeUnknown) Load();
  return fileType_;
}
std::int64_t It::ModificationTime() { return Load(), mtime_; }
std::int64_t It::StatusChangeTime() { return Load(), ctime_; }
std::int64_t It::CreationTime() { return Load(), crtime_; }
std::int64_t It::AccessTime() { return Load(), atime_; }
std::uint64_t It::StartSector() { return Load(), startSector_; }
int It::UnixPermissions() { return Load(), mode_ & 0xFFF; }
int It::HardLinkCount() { return Load(), static_cast<int>(links_); }
int It::OwnerID() { return Load(), static_cast<int>(uid_); }
int It::GroupID() { return Load(), static_cast<int>(gid_); }
int It::DeviceMajor() { return Load(), static_cast<int>(major_); }
int It::DeviceMinor() { return Load(), static_cast<int>(minor_); }
std::u16string It::SymbolicLinkTarget() { return Load(), target_; }

}  // namespace extfs

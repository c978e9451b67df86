// Junctions and reparse data of a folder's entries.
#include <memory>

#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_directory.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_reparse.h"

namespace ntfs {

namespace junction_detail {

// The unnamed $REPARSE_POINT of a record, copied whole into `buffer`.
std::size_t ReadReparseData(BaseFileRecord& record, std::span<std::uint8_t> buffer) {
  // The hold is tested before use because the attribute may be absent. Here absence is an error,
  // whereas SmallReparseData answers it with nullopt.
  AttributeHold data(record, record.FindAttribute(Codec::Ntfs::kReparsePoint, u""));
  if (!data) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  const std::uint64_t size = data->Size();
  // Data that does not fit is refused whole, never truncated: 100 bytes into a 64-byte buffer
  // raises before anything is read.
  if (size > buffer.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  return static_cast<std::size_t>(data->Read(0, size, buffer.data()));
}

// The reparse data of a record when it has some of at most 16 KiB.
std::optional<std::vector<std::uint8_t>> SmallReparseData(BaseFileRecord& record) {
  AttributeHold data(record, record.FindAttribute(Codec::Ntfs::kReparsePoint, u""));
  // A missing attribute and one over the limit give the same nullopt, so the caller cannot tell
  // them apart; only a short read raises.
  if (!data || data->Size() > kMaxReparseBytes) return std::nullopt;
  std::vector<std::uint8_t> bytes(data->Size());
  if (data->Read(0, bytes.size(), bytes.data()) != bytes.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  return bytes;
}

}  // namespace junction_detail

using namespace junction_detail;

// Builds a junction on a new, ordinary folder: the reparse data goes into its record, then the
// reparse index gets the tag and reference, and last the attributes and tag are set.
void NTFSDirectory::CreateSymLink(const std::u16string& name, const std::u16string& target) {
  CreateDir(name);
  const std::vector<std::uint8_t> data = MakeJunctionData(target);
  std::uint64_t reference = 0;
  {
    // Only the reference is kept. The iterator ends with this block, since a place in the index is
    // valid only until the tree changes.
    auto it = FindFile(name);
    reference = it->EntryReference();
  }
  ReparsePointStorage* index = driver_.ReparsePoints();
  if (!index) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  NTFSDirectory folder(driver_, reference);
  BaseFileRecord& record = folder.Record();
  {
    AttributeHold reparse(record, record.CreateAttribute(Codec::Ntfs::kReparsePoint, u"", true));
    if (reparse->Write(0, data.size(), data.data()) != data.size())
      filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
  StdInfoChanges changes;
  // The new bit is OR-ed in so that the attributes the folder already has survive.
  changes.attributes = folder.DOSAttributes() | kReparsePointAttribute;
  changes.reparseTag = kMountPointTag;
  index->Add(kMountPointTag, record.GetFileReference());
  folder.SetStdInfo(changes, false);
  folder.SetFileNameInfo(changes, false);
}

std::size_t NTFSDirectory::GetReparsePoint(std::u16string_view name, std::span<std::uint8_t> buffer) {
  auto it = FindFile(name);
  // The entry is copied at its full length, header and key, because it is still needed after the
  // iterator is released.
  const std::vector<std::uint8_t> entry(it->Entry(), it->Entry() + index_entry::Length(it->Entry()));
  it.reset();
  const auto key = index_entry::Key(entry.data());
  if (Codec::ViewOver<Codec::Ntfs::ConstFileNameHeadView>(key.data()).FileAttributes() & kDirectoryAttribute) {
    NTFSDirectory folder(driver_, index_entry::Reference(entry.data()));
    return ReadReparseData(folder.Record(), buffer);
  }
  // A file open elsewhere is read through that object and stays open.
  bool owned = false;
  FileObject* file = OpenAsFile(entry.data(), owned);
  // Stays null when the object belongs to someone else. It is set before the cast so that an owned
  // object is also freed when the checks below raise.
  std::unique_ptr<FileObject> ownedFile(owned ? file : nullptr);
  auto* object = dynamic_cast<NTFSFileObject*>(file);
  if (!object) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  return ReadReparseData(object->Record(), buffer);
}

void NTFSDirectory::GetReparsePoint(const std::u16string& name, std::u16string& target) {
  std::vector<std::uint8_t> data(kMaxReparseBytes);
  // The call fills the full-size buffer first, then the resize trims it to the count returned:
  // with 60 bytes of reparse data, 16384 becomes 60.
  data.resize(GetReparsePoint(std::u16string_view(name), data));
  target = ReparseTarget(data).value_or(u"");
}

// Leaves `path` untouched when there is no small enough reparse data or no target in it; a parse
// error clears it and is passed on.
void NTFSDirectory::GetSymlinkTarget(const std::uint8_t* entry, std::u16string& path) {
  RecordHold record(driver_, index_entry::Reference(entry));
  const std::optional<std::vector<std::uint8_t>> data = SmallReparseData(*record);
  if (!data) return;
  try {
    if (std::optional<std::u16string> target = ReparseTarget(*data)) path = std::move(*target);
  } catch (const Common::Error&) {
    path.clear();
    throw;
  }
}

}  // namespace ntfs

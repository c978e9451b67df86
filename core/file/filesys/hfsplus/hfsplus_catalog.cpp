// The catalog's operations: lookups by name and by catalog node id, the
// children of a folder, and the changes that keep every object's record and
// thread record, its parent's valence and the volume's counts together.
#include <algorithm>
#include <cstring>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/hfsplus/hfsplus_names.h"
#include "core/file/filesys/hfsplus/hfsplus_records.h"
#include "core/file/filesys/hfsplus/hfsplus_btree_files.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;
namespace RT = Codec::HfsPlus::CatalogRecordType;

namespace {

// Turns a name into the unit list a key is built from. A name over kMaxUnits raises Unsupported
// instead of being cut short, so a lookup cannot land on a different, shorter name.
std::vector<std::uint16_t> Units(std::u16string_view name) {
  if (name.size() > HFSPlusString::kMaxUnits) filesys::Unsupported(CORVANE_HERE);
  return {name.begin(), name.end()};
}

CatalogFileKey NameKey(std::uint32_t parent, std::u16string_view name) { return CatalogFileKey(parent, Units(name)); }

}  // namespace

// ---------------------------------------------------------------------------
// Record kinds

std::uint16_t CatalogFile::RecordType(std::span<const std::uint8_t> record) {
  // The type field takes two bytes; shorter data yields 0 rather than a read past its end.
  if (record.size() < 2) return 0;
  return Codec::ViewOver<H::ConstCatalogRecordHeadView>(record.data()).RecordType();
}

// The size is tested along with the type, so a caller that gets true can read the whole fixed part
// of the record through a folder view.
bool CatalogFile::IsFolder(std::span<const std::uint8_t> record) {
  return record.size() >= H::kCatalogFolderSize && RecordType(record) == RT::kFolder;
}

bool CatalogFile::IsFile(std::span<const std::uint8_t> record) {
  return record.size() >= H::kCatalogFileSize && RecordType(record) == RT::kFile;
}

// Mode, file type and creator have to agree. A plain file from CreateFile has the same mode type
// and creator as a link, so the file type is what tells the two apart.
bool CatalogFile::IsHardLinkFile(std::span<const std::uint8_t> record) {
  if (!IsFile(record)) return false;
  const auto f = Codec::ViewOver<H::ConstCatalogFileView>(record.data());
  return (f.FileMode() & H::kModeTypeMask) == H::kModeRegular && f.FileType() == H::kTypeHardLink &&
         f.FileCreator() == H::kCreatorHfsPlus;
}

// Decided by the mode's type bits; the file type and creator that MakeRecord also gives a symbolic
// link are not looked at.
bool CatalogFile::IsSymbolicLink(std::span<const std::uint8_t> record) {
  return IsFile(record) &&
         (Codec::ViewOver<H::ConstCatalogFileView>(record.data()).FileMode() & H::kModeTypeMask) == H::kModeSymLink;
}

bool CatalogFile::IsDeviceNode(std::span<const std::uint8_t> record) {
  if (!IsFile(record)) return false;
  switch (Codec::ViewOver<H::ConstCatalogFileView>(record.data()).FileMode() & H::kModeTypeMask) {
    case H::kModeFifo:
    case H::kModeCharDevice:
    case H::kModeBlockDevice:
    case H::kModeSocket:
      return true;
    default:
      return false;
  }
}

// One folder view serves both kinds because the id sits at the same offset in folder and file
// records. A thread record or a truncated one counts as corruption.
std::uint32_t CatalogFile::IdOf(std::span<const std::uint8_t> record) {
  if (IsFolder(record) || IsFile(record))
    return Codec::ViewOver<H::ConstCatalogFolderView>(record.data()).CatalogId();
  filesys::Corrupted(CORVANE_HERE);
}

// ---------------------------------------------------------------------------
// Lookups

RecordPosition CatalogFile::ExactPosition(std::span<const std::uint8_t> key) {
  CheckCanRead();
  if (!IsOpen()) filesys::Corrupted(CORVANE_HERE);
  const RecordPosition p = FindPositionByKey(key, 1);
  if (p.Empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  NodeRef node = Node(p.node);
  // The index may equal NumRecords when the key would go behind the last record, so the range is
  // tested before RecordKey reads it.
  if (p.record >= node->NumRecords() || Compare(RecordKey(*node, p.record), key) != 0)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return p;
}

// Looks the name up as given, without the decomposed retry of FindRecordPositionByName. It suits
// names read back from a key or thread, which are already in their stored form.
RecordPosition CatalogFile::FindExactPositionByName(std::u16string_view name, std::uint32_t parentId) {
  return ExactPosition(NameKey(parentId, name).Bytes());
}

RecordPosition CatalogFile::FindRecordPositionByName(std::u16string_view name, std::uint32_t parentId) {
  try {
    return FindExactPositionByName(name, parentId);
  } catch (const Common::Error& e) {
    if (!IsNotFound(e)) throw;
    // Names are stored decomposed; callers may ask in composed form.
    const std::u16string decomposed = DecomposeName(name);
    // The first error goes on unchanged when a second lookup would use the same name, or when
    // decomposing made it too long. In the latter case Units would otherwise report Unsupported
    // for a name that is merely absent. As an example, U+00E9 becomes the two units U+0065 U+0301,
    // so a name can grow past the limit.
    if (decomposed == name || decomposed.size() > HFSPlusString::kMaxUnits) throw;
    return FindExactPositionByName(decomposed, parentId);
  }
}

// A thread record is filed under the object's own id in the key's parent field, with no name,
// which is why an id alone is enough to find it.
RecordPosition CatalogFile::FindThreadRecordPositionByFileID(std::uint32_t id) {
  return ExactPosition(CatalogFileKey(id).Bytes());
}

// Returns a copy of the key, so it stays usable after later inserts or deletes move records about
// in the node.
std::vector<std::uint8_t> CatalogFile::KeyAt(const RecordPosition& position) {
  if (position.Empty()) filesys::Corrupted(CORVANE_HERE);
  NodeRef node = Node(position.node);
  if (position.record >= node->NumRecords()) filesys::Corrupted(CORVANE_HERE);
  const auto key = RecordKey(*node, position.record);
  return {key.begin(), key.end()};
}

// Returns a copy of the record. Changing it does not touch the tree until the bytes go back
// through UpdateRecordAt or UpdateRecordFor.
std::vector<std::uint8_t> CatalogFile::RecordAt(const RecordPosition& position) {
  if (position.Empty()) filesys::Corrupted(CORVANE_HERE);
  NodeRef node = Node(position.node);
  if (position.record >= node->NumRecords()) filesys::Corrupted(CORVANE_HERE);
  const auto data = RecordData(*node, position.record);
  return {data.begin(), data.end()};
}

std::uint32_t CatalogFile::KeyParent(std::span<const std::uint8_t> key) {
  if (key.size() < H::CatalogKeyView::kSize) filesys::Corrupted(CORVANE_HERE);
  return Codec::ViewOver<H::ConstCatalogKeyView>(key.data()).ParentId();
}

std::u16string CatalogFile::KeyName(std::span<const std::uint8_t> key) {
  if (key.size() < H::CatalogKeyView::kSize) filesys::Corrupted(CORVANE_HERE);
  const std::size_t length = Codec::ViewOver<H::ConstCatalogKeyView>(key.data()).NameLength();
  // The length comes from the volume and counts units of two bytes: 5 units need 10 bytes from
  // kNameOffset on. Both limits are tested before the name is read.
  if (length > HFSPlusString::kMaxUnits || key.size() < H::CatalogKeyView::kNameOffset + 2 * length)
    filesys::Corrupted(CORVANE_HERE);
  const H::NameUnits units(key.subspan(H::CatalogKeyView::kNameOffset, 2 * length));
  std::u16string name(length, u'\0');
  for (std::size_t i = 0; i < length; ++i) name[i] = units[i];
  return name;
}

namespace {
// The parent and name of a thread record.
struct Thread {
  // Stays 0 for data too short to be a thread and is set back to 0 when the name does not fit, so
  // it has to be tested before parent and name are used.
  std::uint16_t type = 0;
  std::uint32_t parent = 0;
  std::u16string name;
};
// Decodes a thread without raising; the caller chooses the error. Parent and name are filled in
// for the two thread types.
Thread ReadThread(std::span<const std::uint8_t> data) {
  Thread t;
  if (data.size() < H::CatalogThreadView::kSize) return t;
  const auto v = Codec::ViewOver<H::ConstCatalogThreadView>(data.data());
  t.type = v.RecordType();
  if (t.type != RT::kFolderThread && t.type != RT::kFileThread) return t;
  t.parent = v.ParentId();
  const std::size_t length = v.NameLength();
  if (length > HFSPlusString::kMaxUnits || data.size() < H::CatalogThreadView::kNameOffset + 2 * length) {
    // A name running past the data voids the thread even though parent is already set; callers
    // then raise FileNotFound.
    t.type = 0;
    return t;
  }
  const H::NameUnits units(data.subspan(H::CatalogThreadView::kNameOffset, 2 * length));
  t.name.resize(length);
  for (std::size_t i = 0; i < length; ++i) t.name[i] = units[i];
  return t;
}
}  // namespace

// Goes from id to thread, from the thread to parent and name, and from those to the record itself.
// With a thread for id 20 that holds parent 2 and name "a", the final key is (2, "a"). The name
// must match the record's key without any decomposing, so a change to one has to be made to the
// other as well.
RecordPosition CatalogFile::FindRecordPositionByFileID(std::uint32_t id) {
  const Thread t = ReadThread(RecordAt(FindThreadRecordPositionByFileID(id)));
  if (t.type == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return FindExactPositionByName(t.name, t.parent);
}

bool CatalogFile::Exists(std::u16string_view name, std::uint32_t parentId) {
  try {
    FindRecordPositionByName(name, parentId);
    return true;
  } catch (const Common::Error& e) {
    // Only a missing entry means false. Corruption or a read failure goes on to the caller, who
    // might otherwise create a second entry over a damaged one.
    if (!IsNotFound(e)) throw;
    return false;
  }
}

std::vector<std::uint8_t> CatalogFile::FindByName(std::u16string_view name, std::uint32_t parentId) {
  return RecordAt(FindRecordPositionByName(name, parentId));
}

std::vector<std::uint8_t> CatalogFile::FindByFileID(std::uint32_t id) { return RecordAt(FindRecordPositionByFileID(id)); }

// Steps in key order and does not stop at the end of a folder: the record returned may belong to
// another parent. Callers compare KeyParent, and test for Empty at the end of the leaves.
RecordPosition CatalogFile::GetNextFor(const RecordPosition& position) {
  if (position.Empty()) filesys::Corrupted(CORVANE_HERE);
  return NextLeafRecord(position);
}

// Searches for the folder's thread key, whose empty name sorts ahead of the folder's children, and
// then steps over the thread to the first child. An empty folder and an unknown id both end in
// FileNotFound.
RecordPosition CatalogFile::FindFirstRecordPositionForParentID(std::uint32_t folderId) {
  CheckCanRead();
  if (!IsOpen()) filesys::Corrupted(CORVANE_HERE);
  const CatalogFileKey threadKey(folderId);
  RecordPosition p = FindPositionByKey(threadKey.Bytes(), 1);
  if (p.Empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  {
    NodeRef node = Node(p.node);
    // Where the key would go behind the node's last record: the next leaf.
    if (p.record >= node->NumRecords()) {
      if (node->NumRecords() == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
      // The position found is one past the last record, so the step starts from the last real one:
      // with 8 records and p.record 8, it goes on from record 7 into the next leaf.
      p = NextLeafRecord({p.node, static_cast<std::uint16_t>(node->NumRecords() - 1)});
      if (p.Empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
    }
  }
  // With neither a thread nor a child under this id, the search ends up on another parent's
  // record.
  if (KeyParent(KeyAt(p)) != folderId) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  const std::uint16_t type = RecordType(RecordAt(p));
  // Without a thread record the search already stands on the first child, which is then the
  // answer.
  if (type != RT::kFolderThread && type != RT::kFileThread) return p;
  p = GetNextFor(p);
  // Nothing of the same parent behind the thread: the folder has no children.
  if (p.Empty() || KeyParent(KeyAt(p)) != folderId) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  const std::uint16_t next = RecordType(RecordAt(p));
  if (next == RT::kFolderThread || next == RT::kFileThread) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return p;
}

// Reads the thread alone, so the object's own record is not looked up or checked.
std::uint32_t CatalogFile::GetParentIdFor(std::uint32_t id) {
  const Thread t = ReadThread(RecordAt(FindThreadRecordPositionByFileID(id)));
  if (t.type == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return t.parent;
}

// Also serves as a check that an id can hold entries: AddPair calls it for its errors alone. An
// unknown id gives FileNotFound, a file's id gives FileCreateError.
std::vector<std::uint8_t> CatalogFile::GetParentRecord(std::uint32_t folderId) {
  std::vector<std::uint8_t> record = FindByFileID(folderId);
  if (!IsFolder(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  return record;
}

// Takes the count kept in the folder's record instead of walking the children. It is right as long
// as additions and removals go through CountInParent.
std::uint32_t CatalogFile::ValenceOf(std::uint32_t folderId) {
  std::vector<std::uint8_t> record = FindByFileID(folderId);
  if (!IsFolder(record)) filesys::Corrupted(CORVANE_HERE);
  return FolderView(record).Valence();
}

// The volume's label is the name of its root folder, and the root's thread record holds that name.
std::u16string CatalogFile::GetVolumeLabel() {
  const Thread t = ReadThread(RecordAt(FindThreadRecordPositionByFileID(H::FileId::kRootFolder)));
  if (t.type != RT::kFolderThread) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return t.name;
}

// A volume without the private folder makes this raise FileNotFound. CheckNotPrivate takes that to
// mean there is nothing to protect, while CreateHardLink lets it through to its caller.
std::uint32_t CatalogFile::PrivateDataDirectoryID() {
  const HFSPlusString name = HFSPlusString::PrivateDataFolderName();
  std::vector<std::uint8_t> record = FindByName(name.ConvertTo(true), H::FileId::kRootFolder);
  if (!IsFolder(record)) filesys::Corrupted(CORVANE_HERE);
  return FolderView(record).CatalogId();
}

// Takes the id of a link, not of the node file; the link's Special field leads on to the node
// file. An ordinary file is reported as FileNotFound, a link that leads to something other than a
// file as corruption.
std::vector<std::uint8_t> CatalogFile::FindIndirectNodeFileFor(std::uint32_t linkId) {
  std::vector<std::uint8_t> link = FindByFileID(linkId);
  if (!IsFile(link)) filesys::Corrupted(CORVANE_HERE);
  if (!IsHardLinkFile(link)) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  std::vector<std::uint8_t> node = FindByFileID(FileView(link).Special());
  if (!IsFile(node)) filesys::Corrupted(CORVANE_HERE);
  return node;
}

}  // namespace hfsplus

namespace hfsplus {

// ---------------------------------------------------------------------------
// Changes

namespace {

// Sized to its name, two bytes a unit, so threads differ in length; ReplaceThread has to allow for
// that. Callers pass names that NameKey or KeyName has already accepted, which keeps the length
// within its 16-bit field. Bytes not set here stay zero.
std::vector<std::uint8_t> ThreadRecord(bool folder, std::uint32_t parent, std::u16string_view name) {
  std::vector<std::uint8_t> t(H::CatalogThreadView::kNameOffset + 2 * name.size(), 0);
  const auto v = Codec::ViewOver<H::CatalogThreadView>(t.data());
  v.SetRecordType(folder ? RT::kFolderThread : RT::kFileThread);
  v.SetParentId(parent);
  v.SetNameLength(static_cast<std::uint16_t>(name.size()));
  for (std::size_t i = 0; i < name.size(); ++i)
    H::NameUnits::Store(std::span<std::uint8_t>(t).subspan(H::CatalogThreadView::kNameOffset), i, name[i]);
  return t;
}

}  // namespace

// The raise for a match happens inside the try and gets out because the catch swallows errors that
// IsNotFound accepts and no others. An id that IsNotFound matches would therefore be lost; callers
// pass delete and rename errors.
void CatalogFile::CheckNotPrivate(std::uint32_t parentId, Common::MessageId id) {
  try {
    if (parentId == PrivateDataDirectoryID()) filesys::Raise(CORVANE_HERE, id);
  } catch (const Common::Error& e) {
    if (!IsNotFound(e)) throw;
  }
}

// Hands out an id and moves the header's counter past it at once, so two calls in a row give
// different ids even before a record uses the first. An id taken for an operation that then fails
// is not given back.
std::uint32_t CatalogFile::DefineNextFreeID() {
  CheckCanChange();
  const H::VolumeHeaderView v = header_.View();
  const std::uint32_t next = v.NextCatalogId();
  // Ids below 16 are reserved in HFS Plus, so a counter in that range cannot be right.
  if (next <= 15) filesys::Corrupted(CORVANE_HERE);
  // With this bit set the counter is merely a starting point, and each candidate is probed through
  // its thread record. If next is 100 and threads exist for 100 and 101, the result is 102 and the
  // counter becomes 103.
  if (v.Attributes() & 0x1000) {
    for (std::uint64_t candidate = next == 0xFFFFFFFF ? 16 : next; candidate < 0xFFFFFFFF; ++candidate) {
      try {
        FindThreadRecordPositionByFileID(static_cast<std::uint32_t>(candidate));
      } catch (const Common::Error& e) {
        // A thread that is not found is the success case here: the id is free. Other errors must
        // not be mistaken for that.
        if (!IsNotFound(e)) throw;
        v.SetNextCatalogId(static_cast<std::uint32_t>(candidate + 1));
        header_.MarkModified();
        return static_cast<std::uint32_t>(candidate);
      }
    }
    v.SetNextCatalogId(0xFFFFFFFF);
    header_.MarkModified();
    filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  }
  // The highest value marks the counter as used up and is not handed out, so next + 1 below cannot
  // wrap to 0.
  if (next == 0xFFFFFFFF) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  v.SetNextCatalogId(next + 1);
  header_.MarkModified();
  return next;
}

// Builds a record in memory and inserts nothing. The parent must be a folder record, as
// GetParentRecord returns it, since its text encoding is read without a check. Fields not set here
// stay zero, so a new folder has valence 0 and a new file has two empty forks.
std::vector<std::uint8_t> CatalogFile::MakeRecord(NewKind kind, std::uint32_t id, std::span<const std::uint8_t> parent,
                                                  std::uint32_t indirectNode) {
  const bool folder = kind == NewKind::kFolder;
  std::vector<std::uint8_t> r(folder ? H::kCatalogFolderSize : H::kCatalogFileSize, 0);
  // The fields set through this folder view lie at the same offsets in a file record, so one view
  // fills in both kinds.
  const auto common = Codec::ViewOver<H::CatalogFolderView>(r.data());
  const auto parentView = Codec::ViewOver<H::ConstCatalogFolderView>(parent.data());
  common.SetRecordType(folder ? RT::kFolder : RT::kFile);
  common.SetFlags(folder ? 0 : H::kThreadExists);
  common.SetCatalogId(id);
  if (kind == NewKind::kHardLink) {
    // A hard link takes its dates from the root folder's creation date instead of the clock, and
    // its owner and group stay zero.
    std::vector<std::uint8_t> root = FindByFileID(H::FileId::kRootFolder);
    if (!IsFolder(root)) filesys::Corrupted(CORVANE_HERE);
    const std::uint32_t date = Codec::ViewOver<H::ConstCatalogFolderView>(root.data()).CreateDate();
    common.SetCreateDate(date);
    common.SetContentModDate(date);
    common.SetAttributeModDate(date);
    common.SetAccessDate(date);
  } else {
    common.SetCreateDate(HfsTimeNow());
    common.SetContentModDate(HfsTimeNow());
    common.SetAttributeModDate(HfsTimeNow());
    common.SetAccessDate(HfsTimeNow());
    common.SetOwnerId(99);
    common.SetGroupId(99);
  }
  common.SetTextEncoding(parentView.TextEncoding());
  switch (kind) {
    case NewKind::kFolder:
      // Octal 040755: the directory type with rwxr-xr-x.
      common.SetFileMode(0x41ED);
      break;
    case NewKind::kFile: {
      const auto f = Codec::ViewOver<H::CatalogFileView>(r.data());
      // Octal 0100644: a regular file with rw-r--r--.
      f.SetFileMode(0x81A4);
      f.SetFileCreator(H::kCreatorHfsPlus);
      break;
    }
    case NewKind::kSymLink: {
      const auto f = Codec::ViewOver<H::CatalogFileView>(r.data());
      // Octal 0120644. The type bits are what IsSymbolicLink goes by.
      f.SetFileMode(0xA1A4);
      f.SetFileType(H::kTypeSymLink);
      f.SetFileCreator(H::kCreatorSymLink);
      break;
    }
    case NewKind::kHardLink: {
      const auto f = Codec::ViewOver<H::CatalogFileView>(r.data());
      // Mode type, file type and creator together are what IsHardLinkFile tests, and Special holds
      // the node file's id for FindIndirectNodeFileFor. Leaving one out would turn the link into
      // an ordinary empty file.
      f.SetFileMode(H::kModeRegular);
      f.SetSpecial(indirectNode);
      f.SetFileType(H::kTypeHardLink);
      f.SetFileCreator(H::kCreatorHfsPlus);
      f.SetFinderFlags(H::kFinderHasBeenInited);
      break;
    }
  }
  return r;
}

// Inserts a record and its thread, then raises the parent's valence and the volume's count. The
// record must already carry its id, because the thread's key is made from it. Callers look for an
// entry of the same name beforehand.
void CatalogFile::AddPair(std::u16string_view name, std::uint32_t parentId, std::span<const std::uint8_t> record) {
  // Called for its errors: a missing parent or one that is not a folder stops the work before the
  // first insert.
  GetParentRecord(parentId);
  const bool folder = IsFolder(record);
  const std::uint32_t id = IdOf(record);
  // A full volume fails before the record goes in without its thread.
  ReserveNodesForInserts(2);
  AddRecord(NameKey(parentId, name).Bytes(), record, 1);
  AddRecord(CatalogFileKey(id).Bytes(), ThreadRecord(folder, parentId, name), 1);
  CountInParent(parentId, 1);
  const H::VolumeHeaderView v = header_.View();
  if (folder)
    v.SetFolderCount(v.FolderCount() + 1);
  else
    v.SetFileCount(v.FileCount() + 1);
  header_.MarkModified();
  MarkModified();
}

std::vector<std::uint8_t> CatalogFile::AddNewPair(NewKind kind, std::uint32_t id, std::u16string_view name,
                                                  std::uint32_t parentId, std::uint32_t indirectNode) {
  const std::vector<std::uint8_t> parent = GetParentRecord(parentId);
  std::vector<std::uint8_t> record = MakeRecord(kind, id, parent, indirectNode);
  AddPair(name, parentId, record);
  return record;
}

// Takes back what AddPair put in. The name must be in its stored spelling, since there is no
// decomposed retry here, and a folder must already be empty, which RemoveFolder checks.
void CatalogFile::DeletePair(std::uint32_t id, std::u16string_view name, std::uint32_t parentId, bool folder) {
  const CatalogFileKey threadKey(id);
  // Like ExactPosition, but a missing key is corruption here: the caller has already found the
  // object, so both of its records should exist.
  const auto find = [&](std::span<const std::uint8_t> key) {
    const RecordPosition p = FindPositionByKey(key, 1);
    if (p.Empty()) filesys::Corrupted(CORVANE_HERE);
    NodeRef node = Node(p.node);
    if (p.record >= node->NumRecords() || Compare(RecordKey(*node, p.record), key) != 0)
      filesys::Corrupted(CORVANE_HERE);
    return p;
  };
  DeleteRecord(threadKey.Bytes(), find(threadKey.Bytes()));
  const CatalogFileKey key = NameKey(parentId, name);
  // Looked up after the thread is gone, because that delete can move records and make an earlier
  // position stale.
  DeleteRecord(key.Bytes(), find(key.Bytes()));
  CountInParent(parentId, -1);
  const H::VolumeHeaderView v = header_.View();
  // The subtraction is capped at the current count, so a count of 0 stays 0 instead of wrapping to
  // 0xFFFFFFFF.
  if (folder)
    v.SetFolderCount(v.FolderCount() - std::min<std::uint32_t>(v.FolderCount(), 1));
  else
    v.SetFileCount(v.FileCount() - std::min<std::uint32_t>(v.FileCount(), 1));
  header_.MarkModified();
  MarkModified();
}

// Changes the folder's valence by delta and stamps its dates. A delta of 0 stamps the dates alone,
// which CreateHardLink uses when an entry is replaced but the number of entries stays the same.
void CatalogFile::CountInParent(std::uint32_t parentId, int delta) {
  std::vector<std::uint8_t> parent = GetParentRecord(parentId);
  const auto p = FolderView(parent);
  if (delta < 0 && p.Valence() < static_cast<std::uint32_t>(-delta)) filesys::Corrupted(CORVANE_HERE);
  // A negative delta works through unsigned wrapping: 5 plus 0xFFFFFFFF gives 4. The test above
  // keeps the result from going below zero.
  p.SetValence(static_cast<std::uint32_t>(p.Valence() + delta));
  const std::uint32_t now = HfsTimeNow();
  p.SetContentModDate(now);
  p.SetAttributeModDate(now);
  UpdateRecordFor(parentId, parent);
}

// Deletes and adds instead of overwriting, because a thread's length follows its name and the new
// one may be longer. Both callers reserve nodes first, so that the add does not run out of room
// with the old thread already gone.
void CatalogFile::ReplaceThread(std::uint32_t id, std::span<const std::uint8_t> thread) {
  const CatalogFileKey key(id);
  DeleteRecord(key.Bytes(), ExactPosition(key.Bytes()));
  AddRecord(key.Bytes(), thread, 1);
}

std::vector<std::uint8_t> CatalogFile::CreateFile(std::u16string_view name, std::uint32_t parentId) {
  CheckCanChange();
  // Tested before DefineNextFreeID, so a name already in use costs no id.
  if (Exists(name, parentId)) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  AddNewPair(NewKind::kFile, DefineNextFreeID(), name, parentId);
  // Read back from the tree, so the caller gets the record as it is stored.
  return FindByName(name, parentId);
}

void CatalogFile::CreateFolder(std::u16string_view name, std::uint32_t parentId) {
  CheckCanChange();
  if (Exists(name, parentId)) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  AddNewPair(NewKind::kFolder, DefineNextFreeID(), name, parentId);
}

// The new record has empty forks; the path the link points to is not written here.
std::vector<std::uint8_t> CatalogFile::CreateSymbolicLink(std::u16string_view name, std::uint32_t parentId) {
  CheckCanChange();
  if (Exists(name, parentId)) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  AddNewPair(NewKind::kSymLink, DefineNextFreeID(), name, parentId);
  return FindByName(name, parentId);
}

// A target that is already a link just gains another link and a higher count. An ordinary file is
// first split: its record moves into the private folder under the same id, and a link takes its
// old place. With target 30 and new ids 40 and 41, record 30 becomes the node file, the old name
// becomes link 40, the new name link 41, both with Special 30, and the node file's own Special
// ends at 2.
void CatalogFile::CreateHardLink(std::u16string_view newName, std::uint32_t newParent, std::u16string_view targetName,
                                 std::uint32_t targetId, std::uint32_t targetParent) {
  CheckCanChange();
  if (Exists(newName, newParent)) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  const std::uint32_t privateId = PrivateDataDirectoryID();
  if (targetParent == privateId) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  std::vector<std::uint8_t> target = FindByName(targetName, targetParent);
  if (!IsFile(target)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  if (IsHardLinkFile(target)) {
    // Special has two meanings: in a link it is the id of the node file, in the node file it is
    // the number of links to it.
    const std::uint32_t nodeId = FileView(target).Special();
    // The node file is found before anything changes.
    FindIndirectNodeFileFor(IdOf(target));
    AddNewPair(NewKind::kHardLink, DefineNextFreeID(), newName, newParent, nodeId);
    std::vector<std::uint8_t> node = FindIndirectNodeFileFor(IdOf(target));
    const auto n = FileView(node);
    if (n.Special() == 0) filesys::Corrupted(CORVANE_HERE);
    n.SetSpecial(n.Special() + 1);
    n.SetAttributeModDate(HfsTimeNow());
    UpdateRecordFor(nodeId, node);
    MarkModified();
    return;
  }
  // Type bits of 0 are let through as well, for a file whose mode was not filled in; device nodes
  // and the like are refused.
  const std::uint16_t type = FileView(target).FileMode() & H::kModeTypeMask;
  if (type != H::kModeRegular && type != H::kModeSymLink && type != 0)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  // The caller's id names the node file and goes into both links, so it has to be the id in the
  // record found by name.
  if (IdOf(target) != targetId) filesys::Corrupted(CORVANE_HERE);
  // Both links' ids are taken before anything changes: no id left fails
  // with the file where it was.
  const std::uint32_t takingPlace = DefineNextFreeID();
  const std::uint32_t newLink = DefineNextFreeID();
  // The indirect node file, the two threads and the new link's pair: a
  // volume that cannot hold them fails before anything changes.
  ReserveNodesForInserts(5);
  // The spelling in the key, which may differ from the caller's in case or composition. The exact
  // lookup and the link's thread below both depend on it.
  const std::u16string stored = KeyName(KeyAt(FindRecordPositionByName(targetName, targetParent)));
  const std::u16string nodeName = HFSPlusString::IndirectNodeName(targetId).ConvertTo(true);
  std::vector<std::uint8_t> link = MakeRecord(NewKind::kHardLink, takingPlace, GetParentRecord(targetParent), targetId);
  // Every step adds before it takes away, so that a failure between leaves
  // the file reachable under its name: the indirect node file first, then
  // its thread, then the target's record rewritten in place as the first
  // link, and the link's thread.
  AddRecord(NameKey(privateId, nodeName).Bytes(), target, 1);
  // From here on, a lookup of targetId by id leads to the node file in the private folder and no
  // longer to the old name.
  ReplaceThread(targetId, ThreadRecord(false, privateId, nodeName));
  CountInParent(privateId, 1);
  UpdateRecordAt(FindExactPositionByName(stored, targetParent), link);
  AddRecord(CatalogFileKey(takingPlace).Bytes(), ThreadRecord(false, targetParent, stored), 1);
  // The target's folder still has one entry under that name, so its valence stays and just its
  // dates change.
  CountInParent(targetParent, 0);
  {
    const H::VolumeHeaderView v = header_.View();
    // Counts the one extra record made so far; AddNewPair counts the second link. A volume with 10
    // files goes to 11 here and to 12 after it.
    v.SetFileCount(v.FileCount() + 1);
    header_.MarkModified();
  }
  AddNewPair(NewKind::kHardLink, newLink, newName, newParent, targetId);
  std::vector<std::uint8_t> node = FindByFileID(targetId);
  if (!IsFile(node)) filesys::Corrupted(CORVANE_HERE);
  // Two links now lead here: the old name and the new one.
  FileView(node).SetSpecial(2);
  FileView(node).SetAttributeModDate(HfsTimeNow());
  UpdateRecordFor(targetId, node);
  MarkModified();
}

// Gathers a fork's extents, first from the record and then, if those cover too few blocks, from
// the extents file. With 100 blocks in total and 60 in the record, the extents file has to supply
// the other 40; a sum that differs from the total is corruption. A fork type other than kData
// reads the resource fork.
ExtentsDescriptorArray CatalogFile::ForkExtents(std::span<const std::uint8_t> record, std::uint8_t forkType) {
  std::vector<std::uint8_t> copy(record.begin(), record.end());
  const auto f = FileView(copy);
  const auto fork = forkType == H::ForkType::kData ? f.DataFork() : f.ResourceFork();
  ExtentsDescriptorArray extents;
  extents.Add(fork.ExtentRecord());
  if (extents.TotalBlocks() < fork.TotalBlocks()) extentsFile_.ExtentsForFile(f.CatalogId(), forkType, extents);
  if (extents.TotalBlocks() != fork.TotalBlocks()) filesys::Corrupted(CORVANE_HERE);
  return extents;
}

// Works from the caller's copy of the record, so it can run after DeletePair has taken the record
// out of the catalog. Both extent lists are complete before anything is released, since
// ForkExtents may need the extents file's records that are deleted at the end.
void CatalogFile::FreeFile(std::span<const std::uint8_t> record) {
  const ExtentsDescriptorArray data = ForkExtents(record, H::ForkType::kData);
  const ExtentsDescriptorArray resource = ForkExtents(record, H::ForkType::kResource);
  allocation_.Release(data);
  allocation_.Release(resource);
  const std::uint32_t blockSize = header_.View().BlockSize();
  ReleaseCachedBlocks(volume_.driver, data, blockSize);
  ReleaseCachedBlocks(volume_.driver, resource, blockSize);
  extentsFile_.DeleteAllExtentRecordsForFileId(IdOf(record), H::ForkType::kData);
  extentsFile_.DeleteAllExtentRecordsForFileId(IdOf(record), H::ForkType::kResource);
}

// Removes a name and, when it was the last link to a node file, the node file with its contents.
void CatalogFile::RemoveFile(std::u16string_view name, std::uint32_t parentId) {
  CheckCanChange();
  CheckNotPrivate(parentId, Msg::Id::FileDeleteError);
  std::vector<std::uint8_t> record = FindByName(name, parentId);
  if (!IsFile(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  // Both forks are collected before anything changes.
  ForkExtents(record, H::ForkType::kData);
  ForkExtents(record, H::ForkType::kResource);
  const std::uint32_t id = IdOf(record);
  // DeletePair needs the stored spelling, while the name passed in may be composed or in another
  // letter case.
  const std::u16string exact = KeyName(KeyAt(FindRecordPositionByName(name, parentId)));
  if (IsHardLinkFile(record)) {
    const std::uint32_t nodeId = FileView(record).Special();
    std::vector<std::uint8_t> node = FindByFileID(nodeId);
    if (!IsFile(node) || FileView(node).Special() == 0) filesys::Corrupted(CORVANE_HERE);
    // The count still includes the link being removed. At 2 it drops to 1 and the node file stays;
    // at 1 this was the last link and the node file goes too.
    if (FileView(node).Special() == 1) {
      const std::uint32_t privateId = PrivateDataDirectoryID();
      const std::u16string nodeName = KeyName(KeyAt(FindRecordPositionByFileID(nodeId)));
      DeletePair(nodeId, nodeName, privateId, false);
      FreeFile(node);
    } else {
      FileView(node).SetSpecial(FileView(node).Special() - 1);
      FileView(node).SetAttributeModDate(HfsTimeNow());
      UpdateRecordFor(nodeId, node);
    }
  }
  DeletePair(id, exact, parentId, false);
  // For a link made by CreateHardLink both forks are empty, as the contents belong to the node
  // file.
  FreeFile(record);
  MarkModified();
}

void CatalogFile::RemoveFolder(std::u16string_view name, std::uint32_t parentId) {
  CheckCanChange();
  CheckNotPrivate(parentId, Msg::Id::FileDeleteError);
  std::vector<std::uint8_t> record = FindByName(name, parentId);
  // The valence stands in for a walk over the children, so a folder with entries is refused
  // without reading them.
  if (!IsFolder(record) || FolderView(record).Valence() != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  const std::uint32_t id = IdOf(record);
  // The private folder lies in the root, so CheckNotPrivate, which looks at the parent, does not
  // cover the folder itself.
  if (parentId == H::FileId::kRootFolder && HFSPlusString::IsPrivateDataFolderName(name))
    filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  const std::u16string exact = KeyName(KeyAt(FindRecordPositionByName(name, parentId)));
  DeletePair(id, exact, parentId, true);
  MarkModified();
}

// Renames, moves or does both, keeping the object's id and record contents. Returns true when old
// and new name are the same entry in the same spelling and nothing had to change, false after a
// change.
bool CatalogFile::Move(std::u16string_view oldName, std::uint32_t oldParent, std::u16string_view newName,
                       std::uint32_t newParent) {
  CheckCanChange();
  CheckNotPrivate(oldParent, Msg::Id::FileRenameError);
  CheckNotPrivate(newParent, Msg::Id::FileRenameError);
  std::vector<std::uint8_t> record = FindByName(oldName, oldParent);
  if (!IsFolder(record) && !IsFile(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  const std::uint32_t id = IdOf(record);
  try {
    std::vector<std::uint8_t> existing = FindByName(newName, newParent);
    // The new name may already exist only if it is the entry being renamed, as when just its
    // letter case changes. This error is not a "not found", so the catch below passes it on.
    if (oldParent != newParent || IdOf(existing) != id) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
    // The entry itself: unchanged when spelt alike, else it takes the new
    // spelling (letter case or normalisation) under the same id.
    if (oldName == newName) return true;
  } catch (const Common::Error& e) {
    if (!IsNotFound(e)) throw;
  }
  const std::u16string exact = KeyName(KeyAt(FindRecordPositionByName(oldName, oldParent)));
  const bool folder = IsFolder(record);
  // The new record and thread: a volume that cannot hold them fails before
  // anything changes.
  ReserveNodesForInserts(2);
  const CatalogFileKey oldKey = NameKey(oldParent, exact), newKey = NameKey(newParent, newName);
  // Adding first would put two equal keys into the tree, so this case has to delete before it
  // adds. DeletePair and AddPair cancel out in the valence and the volume's counts.
  if (Compare(oldKey.Bytes(), newKey.Bytes()) == 0) {
    // The same key in another spelling: it goes and comes back at once.
    DeletePair(id, exact, oldParent, folder);
    AddPair(newName, newParent, record);
  } else {
    // The entry under its new name comes first, so that a failure between
    // leaves it under one of its names.
    AddRecord(newKey.Bytes(), record, 1);
    ReplaceThread(id, ThreadRecord(folder, newParent, newName));
    // The old position is looked up now, because the inserts above may have moved records.
    DeleteRecord(oldKey.Bytes(), ExactPosition(oldKey.Bytes()));
    // Within one folder the valence goes up and back down, say 3 to 4 to 3. The volume's counts
    // are left alone, as no object appears or vanishes.
    CountInParent(newParent, 1);
    CountInParent(oldParent, -1);
  }
  MarkModified();
  return false;
}

// Finds the record through its thread, so the thread must already point to the place where the
// record now lies.
void CatalogFile::UpdateRecordFor(std::uint32_t id, std::span<const std::uint8_t> record) {
  CheckCanChange();
  UpdateRecordAt(FindRecordPositionByFileID(id), record);
}

// Overwrites a record's fixed part in its node, leaving its key and length as they are. The
// position must be freshly looked up, since an insert or delete in between can shift it. A file
// cannot replace a folder or the other way round.
void CatalogFile::UpdateRecordAt(const RecordPosition& p, std::span<const std::uint8_t> record) {
  CheckCanChange();
  NodeRef node = Node(p.node);
  // A view into the node itself, unlike RecordAt's copy, so writing to it changes the node, which
  // then has to be marked modified.
  const std::span<std::uint8_t> data = RecordData(*node, p.record);
  const bool folder = IsFolder(record);
  if ((folder && !IsFolder(data)) || (!folder && !IsFile(data)) || data.size() < record.size())
    filesys::Corrupted(CORVANE_HERE);
  const std::size_t size = folder ? H::kCatalogFolderSize : H::kCatalogFileSize;
  std::copy_n(record.begin(), size, data.begin());
  node->SetModified(true);
  MarkModified();
}

}  // namespace hfsplus

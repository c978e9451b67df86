// Folders, files and listings of the NTFS driver.
#include "core/file/filesys/ntfs/ntfs_directory.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_extend.h"
#include "core/file/filesys/ntfs/ntfs_file_data.h"
#include "core/file/filesys/ntfs/ntfs_secure.h"

namespace ntfs {

namespace codec = Codec::Ntfs;

namespace folder_detail {

constexpr std::uint8_t kPosixNamespace = 0;
// The short standard information has times and attributes; the long one adds the security id,
// among other fields. Code that handles either reads just the short part or checks the size first.
constexpr std::size_t kSiShortBytes = codec::kStandardInformationMinimum;
constexpr std::size_t kSiLongBytes = codec::kStandardInformationLong;
using SiView = codec::StandardInformationView;
using FileNameView = codec::FileNameHeadView;

// The head of a $FILE_NAME value or a folder's key, and a standard
// information value, in place.
codec::ConstFileNameHeadView NameHead(std::span<const std::uint8_t> value) {
  // The view does not carry a length, so the caller must already know that the value holds a whole
  // head.
  return Codec::ViewOver<codec::ConstFileNameHeadView>(value.data());
}
FileNameView NameHead(std::vector<std::uint8_t>& value) { return Codec::ViewOver<FileNameView>(value.data()); }
SiView StandardInformation(std::uint8_t* value) { return Codec::ViewOver<SiView>(value); }

// Sets a field through a view when it differs; true when it did.
template <typename View, typename T>
bool Put(const View& view, T (View::*get)() const, void (View::*set)(T) const, T value) {
  // Equal values are left alone, so a caller that collects the results can skip the disk write
  // when nothing differs.
  if ((view.*get)() == value) return false;
  (view.*set)(value);
  return true;
}

constexpr std::uint32_t kReparseAttribute = 0x400;
constexpr std::uint32_t kLoggedUtilityStream = 0x100;
constexpr std::uint32_t kReadAllAttributesCode = MakeControlCode("IBSI");
// Milliseconds between 1601 and 1970, and NTFS units per millisecond.
constexpr std::int64_t kEpochDifferenceMs = 11644473600000;
constexpr std::int64_t kUnitsPerMs = 10000;

[[noreturn]] void NotFound(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileNotFound); }
[[noreturn]] void FolderDamaged(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileCorrupted); }

std::u16string NameOfKey(std::span<const std::uint8_t> key) {
  std::u16string name(NameHead(key).NameLength(), u'\0');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = codec::FileNameUnit(key, i);
  return name;
}

// Tests the folder bit that NTFS keeps in file names, not the DOS folder attribute 0x10;
// NTFSIterator::DOSAttributes turns one into the other.
bool IsFolderKey(std::span<const std::uint8_t> key) {
  return (NameHead(key).FileAttributes() & NTFSFileObject::kDirectoryAttribute) != 0;
}

// The default descriptor of a file without one: owner Administrators, group
// SYSTEM, full access for both.
std::vector<std::uint8_t> DefaultSecurityDescriptor() {
  constexpr std::uint8_t kNtAuthority = 5;
  constexpr std::uint32_t kAdministrators[] = {32, 544};
  constexpr std::uint32_t kSystem[] = {18};
  constexpr std::uint32_t kFullAccess = 0x1F01FF;
  const std::vector<std::uint8_t> administrators = codec::EncodeSid(kNtAuthority, kAdministrators);
  const std::vector<std::uint8_t> system = codec::EncodeSid(kNtAuthority, kSystem);
  // The head is laid down zeroed and filled in last, when the offsets of the parts behind it are
  // known. With the 20-byte head, the 16-byte Administrators SID starts at 20, the 12-byte SYSTEM
  // SID at 36 and the DACL at 48. No system ACL offset is set, so it stays 0, meaning none.
  std::vector<std::uint8_t> d(codec::SecurityDescriptorHeadView::kSize);
  const auto append = [&d](std::span<const std::uint8_t> bytes) {
    const std::size_t at = d.size();
    d.insert(d.end(), bytes.begin(), bytes.end());
    return static_cast<std::uint32_t>(at);
  };
  const std::uint32_t owner = append(administrators);
  const std::uint32_t group = append(system);
  // Two access-allowed entries: SYSTEM, then Administrators.
  const std::uint32_t dacl = static_cast<std::uint32_t>(d.size());
  d.resize(dacl + codec::AclHeadView::kSize);
  std::uint16_t count = 0;
  for (const std::vector<std::uint8_t>* sid : {&system, &administrators}) {
    const std::size_t ace = d.size();
    // The new bytes are zero, and zero is the type of an access-allowed entry, so the type and
    // flags need no setting.
    d.resize(ace + codec::AccessAceView::kSize);
    append(*sid);
    // Views are made only after the SID is appended, because growing the vector can move its
    // bytes. The size covers the entry's fixed part and its SID.
    Codec::ViewOver<codec::AceHeadView>(d.data() + ace).SetSize(static_cast<std::uint16_t>(d.size() - ace));
    Codec::ViewOver<codec::AccessAceView>(d.data() + ace).SetMask(kFullAccess);
    ++count;
  }
  const auto acl = Codec::ViewOver<codec::AclHeadView>(d.data() + dacl);
  acl.SetRevision(2);
  // The DACL is the last part of the descriptor, so its size is whatever follows its start: 8 + 20
  // + 24 = 52 bytes here.
  acl.SetSize(static_cast<std::uint16_t>(d.size() - dacl));
  acl.SetAceCount(count);
  const auto head = Codec::ViewOver<codec::SecurityDescriptorHeadView>(d.data());
  head.SetRevision(1);
  head.SetControl(0x8004);  // self-relative, DACL present
  head.SetOwnerOffset(owner);
  head.SetGroupOffset(group);
  head.SetDaclOffset(dacl);
  return d;
}

// Calls `visit` with the value of every $FILE_NAME of a record.
template <typename Visit>
void ForEachFileName(BaseFileRecord& record, Visit&& visit) {
  // The next attribute is asked for while the current one is still held; the hold lets go at the
  // end of the loop body, after the walk has moved on.
  for (Attribute* a = record.NextAttributeRecord(nullptr); a;) {
    AttributeHold hold(record, a);
    if (a->Type() != codec::kFileName) {
      a = record.NextAttributeRecord(a);
      continue;
    }
    std::vector<std::uint8_t> value(a->Size());
    // Checked before the visit, so visitors can read the head and the name without checks of their
    // own. One bad name ends the walk with an error.
    if (a->Read(0, value.size(), value.data()) != value.size() || !NTFSFileName::IsWhole(value)) {
      filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
    }
    visit(*a, value);
    a = record.NextAttributeRecord(a);
  }
}

}  // namespace folder_detail

using namespace folder_detail;

// ---------------------------------------------------------------------------
// Times, types and system entries

std::int64_t NtfsTimeToMs(std::uint64_t ntfsTime) {
  // The subtraction comes after the division and is signed, so times before 1970 come out
  // negative. NTFS time 116444736000000000 gives 0, and NTFS time 0 gives -11644473600000.
  return static_cast<std::int64_t>(ntfsTime) / kUnitsPerMs - kEpochDifferenceMs;
}

// The reverse of NtfsTimeToMs: 1 ms after 1970 gives 116444736000010000. Going through
// milliseconds loses the finer units of a time read from disk.
std::uint64_t MsToNtfsTime(std::int64_t ms) {
  return static_cast<std::uint64_t>((ms + kEpochDifferenceMs) * kUnitsPerMs);
}

std::uint64_t NtfsNow() { return MsToNtfsTime(Common::GetCurrentTimeMs()); }

bool IsSystemEntry(std::span<const std::uint8_t> key, std::uint64_t reference) {
  if (RecordNumberOf(reference) < codec::kFirstUserRecord) return true;
  const std::uint64_t parent = RecordNumberOf(NameHead(key).Parent());
  // Entries inside a system folder are system entries too, whatever their own number. The root has
  // a low record number itself, so it must be excepted, or everything directly in it would count
  // as a system entry.
  return parent < codec::kFirstUserRecord && parent != codec::kRootRecord;
}

int FileTypeOfKey(std::span<const std::uint8_t> key) {
  const std::uint32_t attributes = NameHead(key).FileAttributes();
  const bool folder = (attributes & NTFSFileObject::kDirectoryAttribute) != 0;
  if (attributes & kReparseAttribute) {
    const std::uint32_t tag = NameHead(key).ReparseTag();
    // The tag 0x80000009 marks folders only; a file of that tag is a file.
    if (tag == 0x80000009) return folder ? FileType::kReparseDir : FileType::kRegular;
    // These tags make a link of files and folders alike, so they are tested before the bit test
    // below, which applies to folders only.
    if (tag == 0x8000000A || tag == 0x80000012 || tag == 0xA000000C) {
      return folder ? FileType::kSymLinkDir : FileType::kSymLinkFile;
    }
    // A folder tagged 0xA0000003 has this bit and is a junction; one tagged 0x80000017 does not
    // and stays a plain folder. A file that gets this far is a regular file.
    if (folder && (tag & 0x20000000)) return FileType::kJunction;
  }
  return folder ? FileType::kDirectory : FileType::kRegular;
}

// ---------------------------------------------------------------------------
// The file object both share

NTFSFileObject::NTFSFileObject(NTFSDriver& driver, NTFSDirectory& parent, std::u16string_view name,
                               bool isDirectory)
    : driver_(driver) {
  // The value is built and the name checked before a record is created, so a bad name leaves
  // nothing to undo.
  std::vector<std::uint8_t> fileName = MakeFileNameValue(name);
  if (name.empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  std::uint64_t reference = 0;
  record_ = driver_.RecordCache().CreateRecord(reference);
  // Tells the undo below whether the index entry is ours. If InsertEntry refused the name because
  // it exists, removing by name would delete another file's entry.
  bool named = false;
  try {
    const std::uint64_t now = NtfsNow();
    const std::uint32_t attributes = isDirectory ? kDirectoryAttribute : 0;
    std::uint32_t securityId = 0;
    try {
      securityId = parent.SecurityDescriptorId();
    } catch (const Common::Error&) {
      securityId = 0;  // a parent whose id cannot be read passes none on
    }
    {
      AttributeHold info(*record_, record_->CreateAttribute(codec::kStandardInformation, u"", true));
      // Volumes before version 3.0 get the short value, which has no place for a security id.
      std::vector<std::uint8_t> value(driver_.Version() < 0x300 ? kSiShortBytes : kSiLongBytes);
      const SiView si = StandardInformation(value.data());
      si.SetCreationTime(now);
      si.SetModificationTime(now);
      si.SetRecordChangeTime(now);
      si.SetAccessTime(now);
      si.SetFileAttributes(attributes);
      if (value.size() >= kSiLongBytes) {
        Codec::ViewOver<codec::StandardInformationLongView>(value.data()).SetSecurityId(securityId);
      }
      if (info->Write(0, value.size(), value.data()) != value.size()) {
        filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
      }
    }
    // Needs the standard information written above: on a volume with shared descriptors, the id of
    // an inherited descriptor replaces the parent's id in it.
    InheritSecurityDescriptor(parent, isDirectory);
    const FileNameView head = NameHead(fileName);
    head.SetParent(parent.FileReference());
    head.SetCreationTime(now);
    head.SetModificationTime(now);
    head.SetRecordChangeTime(now);
    head.SetAccessTime(now);
    head.SetFileAttributes(attributes);
    head.SetNameSpace(kPosixNamespace);
    // The index comes before the link in the record, because it is the index that refuses a name
    // already in use. The file reference goes in with the entry, so the record must exist by now.
    parent.InsertEntry(record_->GetFileReference(), fileName);
    named = true;
    record_->CreateLink(fileName);
  } catch (const Common::Error&) {
    // Nothing of the new file stays: its entry, then its record.
    try {
      if (named) parent.RemoveEntryByName(fileName);
      // Frees the record only when its link count is 0. A failure of this cleanup is noted with
      // the driver, and the caller still gets the first error.
      RetireIfUnlinked(driver_, *record_);
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    // A constructor that throws never has its destructor run, so the record has to be released by
    // hand.
    driver_.ReleaseFileRecord(record_);
    throw;
  }
}

NTFSFileObject::NTFSFileObject(NTFSDriver& driver, std::uint64_t reference)
    : driver_(driver), record_(driver.OpenFileRecord(reference)) {}

// Opens the record once more, so the copy and the original release their holds independently. The
// stamping state goes along with the copy.
NTFSFileObject::NTFSFileObject(const NTFSFileObject& other)
    : driver_(other.driver_), record_(other.driver_.OpenFileRecord(other.FileReference())),
      stampTimes_(other.stampTimes_) {}

NTFSFileObject::~NTFSFileObject() { driver_.ReleaseFileRecord(record_); }

std::uint64_t NTFSFileObject::FileReference() const { return record_->GetFileReference(); }

// Gives the stored attribute word as it is, without turning a folder bit into 0x10. A missing or
// short standard information counts as damage.
std::uint32_t NTFSFileObject::DOSAttributes() {
  AttributeHold info(*record_, record_->FindAttribute(codec::kStandardInformation, u""));
  std::uint8_t value[kSiShortBytes];
  if (!info || info->Read(0, sizeof value, value) != sizeof value) FolderDamaged(CORVANE_HERE);
  return StandardInformation(value).FileAttributes();
}

std::uint32_t NTFSFileObject::SecurityDescriptorId() {
  AttributeHold info(*record_, record_->FindAttribute(codec::kStandardInformation, u""));
  if (!info) FolderDamaged(CORVANE_HERE);
  // A short value has no id field; 0 sends SecurityDescriptor on to the attribute in the record
  // itself.
  if (info->Size() < kSiLongBytes) return 0;
  std::uint8_t value[kSiLongBytes];
  if (info->Read(0, sizeof value, value) != sizeof value) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  return Codec::ViewOver<codec::ConstStandardInformationLongView>(value).SecurityId();
}

std::vector<std::uint8_t> NTFSFileObject::SecurityDescriptor() {
  // A non-zero id names a descriptor shared through $Secure.
  if (const std::uint32_t id = SecurityDescriptorId(); id != 0) {
    SecureStorage* secure = driver_.GetSecureStorage();
    if (!secure) FolderDamaged(CORVANE_HERE);
    return secure->ReadSecurityDescriptor(id);
  }
  AttributeHold stored(*record_, record_->FindAttribute(codec::kSecurityDescriptor, u""));
  // Last resort: there is neither a shared id nor an attribute of the record's own. This keeps the
  // method from returning an empty descriptor just because none is stored.
  if (!stored) return DefaultSecurityDescriptor();
  std::vector<std::uint8_t> value(stored->Size());
  if (stored->Read(0, value.size(), value.data()) != value.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  return value;
}

void NTFSFileObject::SetSecurityDescriptor(std::span<const std::uint8_t> descriptor) {
  // A descriptor attribute already in the record is overwritten there on any version; the version
  // matters only when there is none.
  AttributeHold stored(*record_, record_->FindAttribute(codec::kSecurityDescriptor, u""));
  Attribute* target = stored.get();
  // Declared outside the branch so that a newly created attribute stays held until the write below
  // is done.
  std::optional<AttributeHold> made;
  if (!target) {
    // Version 1.2 keeps descriptors in the record; later versions share
    // them through $Secure and keep the id in the standard information.
    if (driver_.Version() != 0x102) {
      SetSharedSecurityDescriptor(descriptor);
      return;
    }
    made.emplace(*record_, record_->CreateAttribute(codec::kSecurityDescriptor, u"", true));
    target = made->get();
  }
  // SetSize after the write cuts off the tail of a longer old value: 120 bytes written over 200
  // would otherwise leave 80 stale bytes behind the new descriptor.
  if (target->Write(0, descriptor.size(), descriptor.data()) != descriptor.size() ||
      target->SetSize(descriptor.size(), true) != descriptor.size()) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
}

void NTFSFileObject::InheritSecurityDescriptor(NTFSFileObject& parent, bool isDirectory) {
  // Only version 1.2 (in the record) and 3.x (in $Secure) keep descriptors.
  if (driver_.Version() != 0x102 && driver_.Version() < 0x300) return;
  std::vector<std::uint8_t> from;
  try {
    from = parent.SecurityDescriptor();
  } catch (const Common::Error&) {
    return;  // an unreadable parent passes its id on, as it stands
  }
  const std::vector<std::uint8_t> fallback = DefaultSecurityDescriptor();
  const std::uint32_t fallbackDaclAt =
      Codec::ViewOver<codec::ConstSecurityDescriptorHeadView>(fallback.data()).DaclOffset();
  // The default DACL is cut out of the default descriptor as everything from its offset on, which
  // works because DefaultSecurityDescriptor puts the DACL last.
  const auto inherited =
      InheritedSecurityDescriptor(from, isDirectory, std::span(fallback).subspan(fallbackDaclAt));
  // With no result nothing is written, and the record keeps the parent's id that the constructor
  // put in its standard information.
  if (inherited) SetSecurityDescriptor(*inherited);
}

void NTFSFileObject::SetSharedSecurityDescriptor(std::span<const std::uint8_t> descriptor) {
  AttributeHold info(*record_, record_->FindAttribute(codec::kStandardInformation, u""));
  if (!info) FolderDamaged(CORVANE_HERE);
  // A short (48-byte) value grows to the long form that has the id.
  std::uint8_t value[kSiLongBytes] = {};
  // Takes what is there, 48 bytes or up to the long size; the remaining fields keep the zeros of
  // the initialiser.
  const std::uint64_t have = std::min<std::uint64_t>(info->Size(), sizeof value);
  if (info->Read(0, have, value) != have) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  SecureStorage* secure = driver_.GetSecureStorage();
  if (!secure) FolderDamaged(CORVANE_HERE);
  // The descriptor is stored first and its id written to the record afterwards, so a failure to
  // store it leaves the old id in place.
  Codec::ViewOver<codec::StandardInformationLongView>(value).SetSecurityId(secure->WriteSecurityDescriptor(descriptor));
  if (info->Write(0, sizeof value, value) != sizeof value) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
}

// Reads and writes just the short part of the value, so the security id and the other long fields
// stay untouched. Times are applied only while stampTimes_ is set; attributes are applied
// regardless.
void NTFSFileObject::SetStdInfo(const StdInfoChanges& changes, bool mask) {
  AttributeHold info(*record_, record_->FindAttribute(codec::kStandardInformation, u""));
  if (!info) FolderDamaged(CORVANE_HERE);
  std::uint8_t value[kSiShortBytes];
  if (info->Read(0, sizeof value, value) != sizeof value) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  bool changed = false;
  const SiView si = StandardInformation(value);
  if (stampTimes_) {
    if (changes.creation) changed |= Put(si, &SiView::CreationTime, &SiView::SetCreationTime, *changes.creation);
    if (changes.modification) {
      changed |= Put(si, &SiView::ModificationTime, &SiView::SetModificationTime, *changes.modification);
      // The record change time follows the modification time; there is no separate value for it in
      // the changes.
      changed |= Put(si, &SiView::RecordChangeTime, &SiView::SetRecordChangeTime, *changes.modification);
    }
    if (changes.access) changed |= Put(si, &SiView::AccessTime, &SiView::SetAccessTime, *changes.access);
  }
  if (changes.attributes) {
    const std::uint32_t old = si.FileAttributes();
    // With mask, bits outside kChangeableAttributes keep their stored state whatever the caller
    // passes; without it, the given word replaces the old one entirely.
    const std::uint32_t wanted =
        mask ? (old & ~kChangeableAttributes) | (*changes.attributes & kChangeableAttributes) : *changes.attributes;
    changed |= Put(si, &SiView::FileAttributes, &SiView::SetFileAttributes, wanted);
  }
  if (changed && info->Write(0, sizeof value, value) != sizeof value) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
}

// Brings one name up to date in both places that hold it: the $FILE_NAME attribute in the record
// and the key in the parent folder's index, which is what listings show.
void NTFSFileObject::SetOneFileName(Attribute& name, const StdInfoChanges& changes, bool mask) {
  std::vector<std::uint8_t> value(name.Size());
  if (name.Read(0, value.size(), value.data()) != value.size() || !NTFSFileName::IsWhole(value)) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  }
  const FileNameView fn = NameHead(value);
  const std::uint64_t parentReference = fn.Parent();
  // The root is asked for as folder 0, not by its own reference; other parents go by their
  // reference.
  const std::uint64_t parentId = parentReference == driver_.RootDirectoryId() ? 0 : parentReference;
  FileSystemDriver::DirectoryHold parent(driver_.GetDirectory(parentId));
  auto* folder = dynamic_cast<NTFSDirectory*>(parent.get());
  if (!folder) FolderDamaged(CORVANE_HERE);
  bool changed = false;
  using V = FileNameView;
  if (stampTimes_) {
    if (changes.creation) changed |= Put(fn, &V::CreationTime, &V::SetCreationTime, *changes.creation);
    if (changes.modification) {
      changed |= Put(fn, &V::ModificationTime, &V::SetModificationTime, *changes.modification);
      changed |= Put(fn, &V::RecordChangeTime, &V::SetRecordChangeTime, *changes.modification);
    }
    if (changes.access) changed |= Put(fn, &V::AccessTime, &V::SetAccessTime, *changes.access);
  }
  if (changes.attributes) {
    const std::uint32_t old = fn.FileAttributes();
    const std::uint32_t wanted =
        mask ? (old & ~kChangeableAttributes) | (*changes.attributes & kChangeableAttributes) : *changes.attributes;
    changed |= Put(fn, &V::FileAttributes, &V::SetFileAttributes, wanted);
  }
  // Sizes and the reparse tag do not depend on stampTimes_, so a folder or a file with fixed times
  // still gets these.
  if (changes.dataSize) changed |= Put(fn, &V::DataSize, &V::SetDataSize, *changes.dataSize);
  if (changes.allocatedSize) changed |= Put(fn, &V::AllocatedSize, &V::SetAllocatedSize, *changes.allocatedSize);
  if (changes.reparseTag) changed |= Put(fn, &V::ReparseTag, &V::SetReparseTag, *changes.reparseTag);
  if (changed && name.Write(0, value.size(), value.data()) != value.size()) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
  // Done even when the attribute itself did not change, so an index key that differs from the
  // attribute is brought in line with it.
  folder->UpdateEntryKey(FileReference(), value);
}

void NTFSFileObject::SetFileNameInfo(const StdInfoChanges& changes, bool mask) {
  {
    // A record without any name is damage and raises, unlike the failures of single names in the
    // loop, which are noted and passed over.
    AttributeHold first(*record_, record_->FindAttribute(codec::kFileName, u""));
    if (!first) FolderDamaged(CORVANE_HERE);
  }
  for (Attribute* a = record_->NextAttributeRecord(nullptr); a;) {
    AttributeHold hold(*record_, a);
    if (a->Type() != codec::kFileName) {
      a = record_->NextAttributeRecord(a);
      continue;
    }
    try {
      SetOneFileName(*a, changes, mask);
    } catch (const Common::Error& e) {
      // One name that cannot be brought up to date does not stop the others;
      // the driver reports it at its next flush.
      driver_.NoteDeferredFailure(e);
    }
    a = record_->NextAttributeRecord(a);
  }
}

void NTFSFileObject::SetDOSAttributes(std::uint32_t attributes) {
  StdInfoChanges changes;
  changes.attributes = attributes;
  // Objects that do not stamp, such as folders, change the attributes and leave the times out
  // altogether.
  if (stampTimes_) changes.modification = changes.access = NtfsNow();
  SetStdInfo(changes, true);
  SetFileNameInfo(changes, true);
}

void NTFSFileObject::SetTime(std::uint64_t modification, std::uint64_t creation, std::uint64_t access) {
  StdInfoChanges changes;
  if (modification) changes.modification = modification;
  if (creation) changes.creation = creation;
  if (access) changes.access = access;
  // Stamping has to be on for the given times to get through SetStdInfo and SetOneFileName, even
  // on an object that had it off.
  stampTimes_ = true;
  try {
    SetStdInfo(changes, true);
    SetFileNameInfo(changes, true);
  } catch (const Common::Error&) {
    stampTimes_ = false;
    throw;
  }
  // It is left off afterwards. A later Flush or Truncate through this object still hands in
  // current times, but they are ignored, so the times set here survive closing the file.
  stampTimes_ = false;
}

// Goes by the presence of the $EFS stream, not by the encrypted bit in the attributes.
bool NTFSFileObject::IsEncrypted() {
  AttributeHold efs(*record_, record_->FindAttribute(kLoggedUtilityStream, u"$EFS"));
  return static_cast<bool>(efs);
}

// Gives back everything a record without links owns, in the order index entries elsewhere,
// clusters, extension records, base record. It does nothing while a link is left, so callers can
// use it after removing any name.
void RetireIfUnlinked(NTFSDriver& driver, BaseFileRecord& record) {
  if (Codec::ViewOver<codec::ConstFileRecordHeadView>(record.GetHeader().data()).LinkCount() != 0) return;
  ForgetExtendEntries(driver, record);
  // Clusters first: every non-resident attribute goes with its runs.
  std::vector<Attribute*> nonResident;
  // Attributes are gathered first and removed in a second loop, so the walk is never over a record
  // that is changing. The gathered ones stay held; the others are released at once.
  for (Attribute* a = record.NextAttribute(nullptr); a;) {
    Attribute* next = record.NextAttribute(a);
    // The attribute list is left out because the step below still reads it to find the extension
    // records.
    if (!a->IsResident() && a->Type() != codec::kAttributeList) {
      nonResident.push_back(a);
    } else {
      record.ReleaseAttribute(a);
    }
    a = next;
  }
  Common::Error first;
  for (Attribute* a : nonResident) {
    try {
      if (record.RemoveAttribute(a, false)) record.ReleaseAttribute(a);
    } catch (const Common::Error& e) {
      if (!first.HasError()) first = e;
    }
  }
  // Every attribute gets its try before the first error is raised. Raising here leaves the records
  // in place, so the ones describing clusters that could not be freed are not deleted.
  if (first.HasError()) throw first;
  // Then the records: the extensions the list names, and the base.
  std::set<std::uint64_t> records;
  if (auto* impl = dynamic_cast<BaseFileRecordImpl*>(&record)) {
    if (const AttributeList* list = impl->GetAttributeList()) {
      for (const AttributeListEntry& e : list->Entries()) records.insert(RecordNumberOf(e.reference));
    }
    for (std::uint64_t n : impl->ExtensionRecords()) records.insert(n);
  }
  const std::uint64_t base = RecordNumberOf(record.GetFileReference());
  // The same number can come from the list and from ExtensionRecords, and the set removes the
  // duplicates. The base is taken out because it goes last, when no extension is left to reach
  // through it.
  records.erase(base);
  for (std::uint64_t n : records) driver.GetMft().DeleteRecord(n);
  driver.GetMft().DeleteRecord(base);
}

// ---------------------------------------------------------------------------
// Folders

namespace folder_detail {
// Both 0 and the root's own reference mean the root. Any other system record is reported as not
// found, so the system's folders cannot be opened this way.
std::uint64_t ReferenceOfFolderId(NTFSDriver& driver, std::uint64_t id) {
  if (id == 0 || id == driver.RootDirectoryId()) return driver.RootDirectoryId();
  if (RecordNumberOf(id) < codec::kFirstUserRecord) NotFound(CORVANE_HERE);
  return id;
}
}  // namespace folder_detail

NTFSDirectory::NTFSDirectory(NTFSDriver& driver, std::uint64_t folderId)
    : DirectoryObject(&driver), NTFSFileObject(driver, ReferenceOfFolderId(driver, folderId)) {
  id = folderId;
  // A folder does not put times on itself; SetTime still works because it switches stamping on for
  // its own changes.
  stampTimes_ = false;
  EnsureIndex();
}

// Turns a record just made by CreateDir into a folder by creating its empty index. It takes its
// own hold on the record, so the object passed in may go first.
NTFSDirectory::NTFSDirectory(NTFSDriver& driver, const NTFSFileObject& created)
    : DirectoryObject(&driver), NTFSFileObject(created) {
  id = FileReference();
  stampTimes_ = false;
  EnsureIndex(true);
}

// The tree works on the record that the base class releases, so it has to be gone before the base
// destructor runs.
NTFSDirectory::~NTFSDirectory() { tree_.reset(); }

FileNameTree& NTFSDirectory::EnsureIndex(bool create) {
  // The index object is made once and kept, so the create argument counts only on the first call,
  // which the constructors make.
  if (!tree_) {
    if (create) {
      tree_ = std::make_unique<FileNameTree>(driver_, *record_, u"$I30", codec::kFileName, driver_.Upcase());
    } else {
      tree_ = std::make_unique<FileNameTree>(driver_, *record_, u"$I30", driver_.Upcase());
    }
  }
  return *tree_;
}

void NTFSDirectory::DropIterator(NTFSIterator* iterator) {
  iterators_.erase(std::remove(iterators_.begin(), iterators_.end(), iterator), iterators_.end());
}

// Has to run before the tree changes: each listing saves the name at its current position, and
// that position can no longer be read once entries have moved.
void NTFSDirectory::InvalidateIterators() {
  for (NTFSIterator* iterator : iterators_) iterator->Invalidate();
}

// Never returns null: a missing, overlong, empty or filtered name raises not-found. The result is
// a position in the tree and must be dropped before the index is changed.
std::unique_ptr<FileNameTree::iterator> NTFSDirectory::FindFile(std::u16string_view name) {
  if (name.empty() || name.size() > 255) NotFound(CORVANE_HERE);
  auto it = EnsureIndex().Find(MakeFileNameValue(name));
  if (!it || driver_.IsRecordFiltered(it->EntryReference())) NotFound(CORVANE_HERE);
  return it;
}

std::uint64_t NTFSDirectory::FindSubdir(const std::u16string& name) {
  auto it = FindFile(name);
  if (!IsFolderKey(it->EntryKey())) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return it->EntryReference();
}

FileSystemDriver::FileObject* NTFSDirectory::OpenAsFile(const std::uint8_t* entry, bool& owned) {
  const std::uint64_t reference = index_entry::Reference(entry);
  // One file object serves all opens of a record. The open one is handed out with owned cleared,
  // and this is tested before the folder, filter and system checks.
  if (FileObject* open = driver_.FindOpenFile(reference)) {
    owned = false;
    return open;
  }
  const auto key = index_entry::Key(entry);
  if (IsFolderKey(key) || driver_.IsRecordFiltered(reference) ||
      (driver_.SystemFileProtection() && IsSystemEntry(key, reference))) {
    NotFound(CORVANE_HERE);
  }
  owned = true;
  return new NTFSFile(driver_, reference);
}

FileSystemDriver::FileObject* NTFSDirectory::Open(const std::u16string& name) {
  auto it = FindFile(name);
  bool owned = false;
  return OpenAsFile(it->Entry(), owned);
}

FileSystemDriver::FileObject* NTFSDirectory::Open(const file_identifier* entry) {
  auto* named = dynamic_cast<const the_identifier*>(entry);
  if (!named) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  return Open(std::u16string(named->Name()));
}

FileSystemDriver::FileObject* NTFSDirectory::Open(IteratorObject* entry) {
  auto* iterator = dynamic_cast<NTFSIterator*>(entry);
  if (!iterator) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  bool owned = false;
  return OpenAsFile(iterator->CurrentEntry(), owned);
}

// An existing file is opened with its content kept, not emptied. The lookup's position ends with
// the try block, before the new file's entry changes the index.
FileSystemDriver::FileObject* NTFSDirectory::Create(const std::u16string& name) {
  try {
    auto it = FindFile(name);
    bool owned = false;
    return OpenAsFile(it->Entry(), owned);
  } catch (const Common::Error& e) {
    // Absent, hidden, a folder or a system entry: a new file is tried, and
    // an existing name refuses it in the index.
    if (e.GetCode() != Msg::Id::FileNotFound) throw;
  }
  return new NTFSFile(driver_, *this, name);
}

FileSystemDriver::IteratorObject* NTFSDirectory::GetIterator(const file_identifier* entry) {
  auto* named = dynamic_cast<const the_identifier*>(entry);
  if (!named) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  return new NTFSIterator(*this, std::u16string(named->Name()), true);
}

FileSystemDriver::IteratorObject* NTFSDirectory::GetIterator(const std::u16string& name) {
  return new NTFSIterator(*this, name, true);
}

FileSystemDriver::IteratorObject* NTFSDirectory::GetIterator() { return FirstEntryIterator(true); }

// A listing starts before the first entry, so one step is taken here. An empty folder, or one
// whose entries are all hidden, gives null; otherwise the caller owns the iterator.
NTFSIterator* NTFSDirectory::FirstEntryIterator(bool hide) {
  auto iterator = std::make_unique<NTFSIterator>(*this, hide);
  if (!iterator->Next()) return nullptr;
  return iterator.release();
}

std::vector<std::uint8_t> NTFSDirectory::MakeEntry(std::uint64_t reference,
                                                   std::span<const std::uint8_t> value) const {
  // 16 bytes of header plus the value, rounded up to 8: a 70-byte value gives 93, cut down to 88,
  // where 86 are used and 2 stay zero as padding. The key length keeps the real 70.
  const std::size_t length = (value.size() + 23) & ~std::size_t{7};
  std::vector<std::uint8_t> entry(length);
  const auto head = Codec::ViewOver<codec::IndexEntryHeaderView>(entry.data());
  head.SetReference(reference);
  head.SetLength(static_cast<std::uint16_t>(length));
  head.SetKeyLength(static_cast<std::uint16_t>(value.size()));
  std::memcpy(entry.data() + index_entry::kHeaderBytes, value.data(), value.size());
  return entry;
}

void NTFSDirectory::InsertEntry(std::uint64_t reference, std::span<const std::uint8_t> value) {
  FileNameTree& tree = EnsureIndex();
  InvalidateIterators();
  static_cast<void>(tree.Insert(MakeEntry(reference, value)));
}

void NTFSDirectory::RemoveEntryByName(std::span<const std::uint8_t> value) {
  FileNameTree& tree = EnsureIndex();
  InvalidateIterators();
  // An entry that is not there is no error, which lets the undo paths call this freely.
  if (auto it = tree.Find(value)) tree.Delete(std::move(it));
}

void NTFSDirectory::UpdateEntryKey(std::uint64_t reference, std::span<const std::uint8_t> value) {
  FileNameTree& tree = EnsureIndex();
  InvalidateIterators();
  auto it = tree.Find(value);
  // The key is rewritten in place, so it must have the same size and belong to the same record.
  // When it does not, the entry is left as it is and no error is raised.
  if (!it || it->EntryReference() != reference || it->EntryKey().size() != value.size()) return;
  tree.UpdateKey(*it, value);
}

// Takes the entry as a copy, because its key and reference are still needed while the tree it came
// from is being changed.
void NTFSDirectory::RemoveLink(std::vector<std::uint8_t> entry) {
  FileNameTree& tree = EnsureIndex();
  InvalidateIterators();
  const std::uint64_t reference = index_entry::Reference(entry.data());
  const auto key = index_entry::Key(entry.data());
  RecordHold record(driver_, reference);
  // The record loses the link first, and reports the partner name, if any, that went with it; then
  // the index entries follow.
  const BaseFileRecord::RemovedLink removed = record->DeleteLink(key);
  if (auto it = tree.Find(key)) tree.Delete(std::move(it));
  if (!removed.partner.empty()) {
    if (auto it = tree.Find(MakeFileNameValue(removed.partner))) {
      // The partner's entry is deleted only if it points to this record, so another file that has
      // that name keeps its entry.
      if (it->EntryReference() == reference) tree.Delete(std::move(it));
    }
  }
  // A file still open goes when its last holder lets go.
  if (!driver_.FindOpenFile(reference)) RetireIfUnlinked(driver_, *record);
}

void NTFSDirectory::Remove(const std::u16string& name) {
  auto it = FindFile(name);
  if (IsFolderKey(it->EntryKey())) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  // The bytes are copied out and the position dropped before RemoveLink, which changes the tree
  // they live in.
  std::vector<std::uint8_t> entry(it->Entry(), it->Entry() + index_entry::Length(it->Entry()));
  it.reset();
  RemoveLink(std::move(entry));
}

void NTFSDirectory::RemoveDir(const std::u16string& name) {
  auto it = FindFile(name);
  if (!IsFolderKey(it->EntryKey())) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  std::vector<std::uint8_t> entry(it->Entry(), it->Entry() + index_entry::Length(it->Entry()));
  it.reset();
  {
    NTFSDirectory folder(driver_, index_entry::Reference(entry.data()));
    // A folder with a second link may lose this name even when it has content, since the content
    // stays reachable through the other. Rename depends on this: it adds the new link first and
    // then removes the old name of a folder that may be full.
    if (folder.SelfLinkCount() < 2) {
      // Nothing is hidden from this check, so an entry that a normal listing leaves out still
      // keeps the folder from being removed.
      std::unique_ptr<NTFSIterator> any(folder.FirstEntryIterator(false));
      if (any) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
    }
  }
  RemoveLink(std::move(entry));
}

void NTFSDirectory::CreateDir(const std::u16string& name) {
  // The record and its name in this folder exist after this line, but not yet an index. If making
  // that fails, the name is removed again through RemoveLink, and the record goes with it if no
  // link is left.
  NTFSFileObject created(driver_, *this, name, true);
  try {
    NTFSDirectory folder(driver_, created);
  } catch (const Common::Error&) {
    try {
      auto it = FindFile(name);
      std::vector<std::uint8_t> entry(it->Entry(), it->Entry() + index_entry::Length(it->Entry()));
      it.reset();
      RemoveLink(std::move(entry));
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    throw;
  }
}

void NTFSDirectory::Rename(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) {
  auto* to = dynamic_cast<NTFSDirectory*>(target);
  if (!to) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  std::vector<std::uint8_t> value = MakeFileNameValue(newName);
  auto it = FindFile(name);
  const std::uint64_t reference = it->EntryReference();
  const auto oldKey = it->EntryKey();
  const bool folder = IsFolderKey(oldKey);
  // Carries over times, sizes, attributes and reparse tag, but also the old parent, name length
  // and namespace, so those three have to be set again below.
  std::memcpy(value.data(), oldKey.data(), codec::kFileNameValueMinimum);
  it.reset();
  const FileNameView head = NameHead(value);
  head.SetParent(to->FileReference());
  head.SetNameLength(static_cast<std::uint8_t>(newName.size()));
  head.SetNameSpace(kPosixNamespace);
  // The new name is added before the old one is removed. A name already taken is refused here with
  // the old one untouched, and the file is at no point without a name.
  to->InsertEntry(reference, value);
  try {
    RecordHold record(driver_, reference);
    record->CreateLink(value);
  } catch (const Common::Error&) {
    // The new entry goes again: the old name stays the only one.
    try {
      to->RemoveEntryByName(value);
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    throw;
  }
  // By now the record has both links, so neither call can retire it; they take away the old name
  // and its partner. If this fails, both names remain.
  if (folder) {
    RemoveDir(name);
  } else {
    Remove(name);
  }
}

void NTFSDirectory::LinkInto(NTFSDirectory& source, const std::u16string& sourceName, const std::u16string& newName) {
  std::vector<std::uint8_t> value = MakeFileNameValue(newName);
  auto it = source.FindFile(sourceName);
  // Folders get no hard links through this path; only Rename gives a folder a second name, and
  // only for a moment.
  if (IsFolderKey(it->EntryKey())) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  // Times, sizes, attributes and reparse tag: all between the parent and the name.
  std::memcpy(value.data() + FileNameView::kCreationTimeOffset, it->EntryKey().data() + FileNameView::kCreationTimeOffset,
              FileNameView::kNameLengthOffset - FileNameView::kCreationTimeOffset);
  const std::uint64_t reference = it->EntryReference();
  it.reset();
  NameHead(value).SetParent(FileReference());
  NameHead(value).SetNameSpace(kPosixNamespace);
  // Opened before the index changes, so a record that cannot be opened leaves no entry to take
  // back.
  RecordHold record(driver_, reference);
  InsertEntry(reference, value);
  try {
    record->CreateLink(value);
  } catch (const Common::Error&) {
    try {
      RemoveEntryByName(value);
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    throw;
  }
}

void NTFSDirectory::CreateHardLink(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) {
  auto* to = dynamic_cast<NTFSDirectory*>(target);
  if (!to) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  // The work is done by the target folder, since the new entry goes into its index and its
  // reference becomes the parent.
  to->LinkInto(*this, name, newName);
}

void NTFSDirectory::SetDOSAttributes(const std::u16string& name, std::uint32_t attributes) {
  auto it = FindFile(name);
  const std::uint64_t reference = it->EntryReference();
  const bool folder = IsFolderKey(it->EntryKey());
  // Reference and folder bit are taken out first, because the attribute change rewrites this very
  // index entry.
  it.reset();
  NTFSFileObject object(driver_, reference);
  if (folder) object.StopStamping();  // folders never stamp times themselves
  object.SetDOSAttributes(attributes);
}

void NTFSDirectory::SetRawSecurity(const std::u16string& name, std::span<const std::uint8_t> security) {
  auto it = FindFile(name);
  const std::uint64_t reference = it->EntryReference();
  it.reset();
  NTFSFileObject(driver_, reference).SetSecurityDescriptor(security);
}

// Each POSIX name counts, while all names of other namespaces together count once. Two POSIX names
// and a Windows and DOS pair give 3.
std::uint16_t NTFSDirectory::GetHardLinkCount(std::uint64_t reference) {
  RecordHold record(driver_, reference);
  std::uint32_t count = 0;
  bool windowsName = false;
  ForEachFileName(*record, [&](Attribute&, std::span<const std::uint8_t> value) {
    if (NameHead(value).NameSpace() == kPosixNamespace) {
      ++count;
    } else if (!windowsName) {
      windowsName = true;
      ++count;
    }
  });
  return static_cast<std::uint16_t>(count);
}

std::uint32_t NTFSDirectory::SelfLinkCount() {
  std::uint32_t count = 0;
  std::set<std::uint64_t> parents;
  ForEachFileName(*record_, [&](Attribute&, std::span<const std::uint8_t> value) {
    const auto head = NameHead(value);
    // A Windows and DOS pair in one parent counts once. A POSIX name always counts, even in the
    // same parent, so the POSIX name that Rename adds beside such a pair brings the count to 2.
    if (head.NameSpace() == kPosixNamespace || parents.insert(head.Parent()).second) ++count;
  });
  return count;
}

std::u16string NameOfFileNameValue(std::span<const std::uint8_t> value) { return NameOfKey(value); }

void ForEachFileNameValue(BaseFileRecord& record,
                          const std::function<void(Attribute&, std::span<const std::uint8_t>)>& visit) {
  ForEachFileName(record, visit);
}

std::uint64_t NTFSDirectory::EntryStartSector(std::uint64_t reference) {
  RecordHold record(driver_, reference);
  AttributeHold data(*record, record->FindAttribute(codec::kData, u""));
  // A record without an unnamed data stream, such as a folder as a rule, gives sector 0.
  return data ? data->GetFirstSector() : 0;
}

std::vector<std::uint8_t> NTFSDirectory::EntrySecurityDescriptor(std::span<const std::uint8_t>,
                                                                 std::uint64_t reference) {
  try {
    return NTFSFileObject(driver_, reference).SecurityDescriptor();
  } catch (const Common::Error&) {
    return {};  // a descriptor that cannot be read is reported as none
  }
}

// ---------------------------------------------------------------------------
// Listings

NTFSIterator::NTFSIterator(NTFSDirectory& directory, bool hide) : directory_(directory), hide_(hide) {
  // The listing stands before the first entry, so Next must be called before anything is read from
  // it.
  position_ = directory_.EnsureIndex().BeforeFirst();
  directory_.AddReference();
  directory_.AddIterator(this);
}

NTFSIterator::NTFSIterator(NTFSDirectory& directory, std::u16string name, bool hide)
    : directory_(directory), name_(std::move(name)), hide_(hide), refind_(true) {
  // The lookup is the step that can fail on a missing name. It comes before the reference and the
  // registration, as the destructor would not run to undo them.
  UpdateIfNeeded();
  // Replaces the name asked for by the one stored in the entry, whose letter case may differ.
  name_ = NameOfKey(position_->EntryKey());
  directory_.AddReference();
  directory_.AddIterator(this);
}

NTFSIterator::~NTFSIterator() {
  // The listing is unregistered first, because dropping the reference may give up the last hold on
  // the folder.
  directory_.DropIterator(this);
  directory_.DropReference();
}

bool NTFSIterator::Hidden(const std::uint8_t* entry) const {
  const std::uint64_t reference = index_entry::Reference(entry);
  const auto key = index_entry::Key(entry);
  // A DOS name is hidden because the same file is already listed under its Windows name.
  return directory_.Ntfs().IsRecordFiltered(reference) || IsSystemEntry(key, reference) ||
         NameHead(key).NameSpace() == codec::kDosNamespace;
}

void NTFSIterator::UpdateIfNeeded() {
  if (!refind_) return;
  // Finds the place again by name after the index has changed. If that entry has been removed or
  // is now hidden, this raises not-found and the listing stays unplaced.
  auto found = directory_.FindFile(name_);
  if (hide_ && Hidden(found->Entry())) NotFound(CORVANE_HERE);
  position_ = std::move(found);
  refind_ = false;
}

void NTFSIterator::Invalidate() {
  // A listing already waiting to be placed keeps the name it saved, so several changes in a row do
  // no harm. One without a valid position has no name to save.
  if (refind_ || !position_ || !position_->IsValid()) return;
  name_ = NameOfKey(position_->EntryKey());
  refind_ = true;
}

// The pointer leads into the index and holds until the folder's index changes or the listing
// moves, so callers should not keep it.
const std::uint8_t* NTFSIterator::CurrentEntry() {
  UpdateIfNeeded();
  if (!position_->IsValid()) NotFound(CORVANE_HERE);
  return position_->Entry();
}

std::span<const std::uint8_t> NTFSIterator::Key() { return index_entry::Key(CurrentEntry()); }

bool NTFSIterator::Next() {
  // The place is found again before stepping on, so a listing continues behind its current entry
  // after an insert or removal elsewhere. The saved texts belong to the old entry and are cleared.
  UpdateIfNeeded();
  name_.clear();
  shortName_.clear();
  security_.clear();
  while (position_->Next()) {
    if (!hide_ || !Hidden(position_->Entry())) return true;
  }
  return false;
}

file_identifier* NTFSIterator::GetIdentifier() { return new the_identifier(FileName().c_str(), nullptr, 0); }

std::u16string NTFSIterator::FileName() {
  UpdateIfNeeded();
  if (name_.empty()) name_ = NameOfKey(Key());
  return name_;
}

// Sizes, times and attributes of a listing come from the index key, not from the record, so they
// are as fresh as the last SetFileNameInfo on the file.
std::uint64_t NTFSIterator::Size() { return NameHead(Key()).DataSize(); }
std::uint64_t NTFSIterator::SizeOnDisk() { return NameHead(Key()).AllocatedSize(); }
int NTFSIterator::FileType() { return FileTypeOfKey(Key()); }
std::int64_t NTFSIterator::ModificationTime() { return NtfsTimeToMs(NameHead(Key()).ModificationTime()); }
std::int64_t NTFSIterator::StatusChangeTime() { return NtfsTimeToMs(NameHead(Key()).RecordChangeTime()); }
std::int64_t NTFSIterator::CreationTime() { return NtfsTimeToMs(NameHead(Key()).CreationTime()); }
std::int64_t NTFSIterator::AccessTime() { return NtfsTimeToMs(NameHead(Key()).AccessTime()); }
bool NTFSIterator::IsHidden() { return (NameHead(Key()).FileAttributes() & 0x2) != 0; }
std::uint64_t NTFSIterator::InodeId() { return index_entry::Reference(CurrentEntry()); }
std::uint64_t NTFSIterator::StartSector() { return directory_.EntryStartSector(InodeId()); }

std::u16string NTFSIterator::ShortName() {
  if (shortName_.empty()) {
    try {
      if (!directory_.GetShortName(CurrentEntry(), shortName_)) shortName_.clear();
    } catch (const Common::Error&) {
      shortName_.clear();  // a short name that cannot be read is none
    }
  }
  return shortName_;
}

std::u16string NTFSIterator::SymbolicLinkTarget() {
  std::u16string target;
  directory_.GetSymlinkTarget(CurrentEntry(), target);
  return target;
}

int NTFSIterator::DOSAttributes() {
  std::uint32_t attributes = NameHead(Key()).FileAttributes();
  if (attributes & NTFSFileObject::kDirectoryAttribute) {
    attributes = (attributes & ~NTFSFileObject::kDirectoryAttribute) | 0x10;
  }
  return static_cast<int>(attributes);
}

std::span<const std::uint8_t> NTFSIterator::GetRawSecurity() {
  // The result points into security_, so it lasts until the next call of this method or of Next.
  const std::uint64_t reference = InodeId();
  security_ = directory_.EntrySecurityDescriptor(Key(), reference);
  return security_;
}

int NTFSIterator::HardLinkCount() { return directory_.GetHardLinkCount(InodeId()); }

// ---------------------------------------------------------------------------
// Files

NTFSFile::NTFSFile(NTFSDriver& driver, NTFSDirectory& parent, std::u16string_view name)
    : NTFSFileObject(driver, parent, name, false) {
  // A new file gets an empty unnamed stream before NTFSFileData is set up over the record.
  AttributeHold data(*record_, record_->CreateAttribute(codec::kData, u"", true));
  data_ = std::make_unique<NTFSFileData>(driver_, *record_);
  driver_.RegisterOpenFile(FileReference(), this);
}

NTFSFile::NTFSFile(NTFSDriver& driver, std::uint64_t reference) : NTFSFileObject(driver, reference) {
  data_ = std::make_unique<NTFSFileData>(driver_, *record_);
  driver_.RegisterOpenFile(FileReference(), this);
}

NTFSFile::~NTFSFile() {
  const std::uint64_t reference = FileReference();
  // Unregistered only if the entry is this object, so another one registered for the same record
  // stays findable.
  if (driver_.FindOpenFile(reference) == this) driver_.UnregisterOpenFile(reference);
  // The data goes before the record may be retired, since retiring removes the attributes it works
  // on. A file whose last name was removed while open loses its clusters here; a destructor must
  // not throw, so errors are noted.
  data_.reset();
  try {
    RetireIfUnlinked(driver_, *record_);
  } catch (const Common::Error& e) {
    driver_.NoteDeferredFailure(e);
  }
}

std::uint64_t NTFSFile::Size() { return data_->InitializeData(); }

void NTFSFile::GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) {
  data_->InitializeData();
  data_->Data().GetPhysLocation(offset, startSector, runLength);
}

void NTFSFile::Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) {
  done = static_cast<std::uint32_t>(data_->Read(buffer, offset, size));
}

void NTFSFile::Write(const void* buffer, std::uint64_t offset, std::uint32_t length, std::uint32_t& done) {
  done = 0;
  data_->RefuseChangeOfWof();
  // Set even for a write of no bytes, so Flush will stamp a modification time for that too.
  written_ = true;
  if (length == 0) return;
  Attribute& data = data_->Data();
  const auto* source = static_cast<const std::uint8_t*>(buffer);
  const std::uint64_t s = driver_.SectorSize();
  const std::uint64_t c = driver_.ClusterBytes();
  const std::uint64_t a = (offset + s - 1) / s * s;
  const std::uint64_t head = a - offset;
  const std::uint64_t e = offset + length;
  // The middle ends at the end of the write if that is sector-aligned, else at the cluster
  // boundary below it. With 512-byte sectors and 4096-byte clusters, 10000 bytes at 1000 give a
  // 1024, head 24, e 11000 and b 8192: 24 bytes cached, 7168 direct, 2808 cached.
  const std::uint64_t b = e % s == 0 ? e : e / c * c;
  // The aligned middle goes straight from the caller's buffer to the disk
  // when the buffer is aligned there too; the rest through the cache.
  if ((reinterpret_cast<std::uintptr_t>(source) + head) % s != 0 || b <= a) {
    done = static_cast<std::uint32_t>(data.Write(offset, length, source));
    return;
  }
  std::uint64_t total = 0;
  if (head) {
    total += data.Write(offset, head, source);
    // A part that falls short ends the write, so done always counts bytes written without a gap
    // from the offset on.
    if (total < head) {
      done = static_cast<std::uint32_t>(total);
      return;
    }
  }
  total += data.WriteNoCache(a, b - a, source + head);
  if (total < head + (b - a)) {
    done = static_cast<std::uint32_t>(total);
    return;
  }
  if (e > b) total += data.Write(b, e - b, source + (b - offset));
  done = static_cast<std::uint32_t>(total);
}

void NTFSFile::Truncate(std::uint64_t size) {
  if (data_->InitializeData() == size) return;
  data_->RefuseChangeOfWof();
  Attribute& data = data_->Data();
  // SetSize gives the size it reached, which can be less than asked when growing. Names and times
  // are updated for that size first, and the disk-full error follows, so the stored sizes match
  // the data.
  const std::uint64_t reached = data.SetSize(size, true);
  StdInfoChanges changes;
  changes.modification = changes.access = NtfsNow();
  changes.dataSize = reached;
  changes.allocatedSize = data.SizeOnDisk();
  SetStdInfo(changes, false);
  SetFileNameInfo(changes, false);
  if (reached != size) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
}

void NTFSFile::SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) {
  // Even a change of times alone is refused here before any conversion or write takes place.
  data_->RefuseChangeOfWof();
  // 0 is a time nobody knows: that one stays as it is.
  NTFSFileObject::SetTime(modification ? MsToNtfsTime(modification) : 0, creation ? MsToNtfsTime(creation) : 0,
                          access ? MsToNtfsTime(access) : 0);
}

void NTFSFile::Flush() {
  if (!written_) {
    // A link (reparse data without WOF data) has no data of its own: with
    // nothing written through this object there is nothing to write back,
    // and its last close must not fail on the data it cannot reach.
    AttributeHold reparse(*record_, record_->FindAttribute(codec::kReparsePoint, u""));
    AttributeHold wof(*record_, reparse ? record_->FindAttribute(codec::kData, kWofStreamName) : nullptr);
    if (reparse && !wof) return;
  }
  data_->RefuseChangeOfWof();
  Attribute& data = data_->Data();
  StdInfoChanges changes;
  const std::uint64_t now = NtfsNow();
  // Without a write the modification time is left as it is, while the access time is passed on
  // each flush; both are dropped when SetTime has switched stamping off. The sizes reach the file
  // names in either case.
  if (written_) changes.modification = now;
  changes.access = now;
  changes.dataSize = data.Size();
  changes.allocatedSize = data.SizeOnDisk();
  SetStdInfo(changes, false);
  SetFileNameInfo(changes, false);
}

void NTFSFile::IOCTL(ControlBlock* control) {
  // This one code is answered here by loading the record's attributes; other codes, and a null
  // block, go to the base class.
  if (control && control->code == kReadAllAttributesCode) {
    record_->ReadAllAttributes();
    return;
  }
  FileObject::IOCTL(control);
}

}  // namespace ntfs

// 8.3 short names: DOS-namespace $FILE_NAME attributes beside the Win32
// name they belong to, in the same folder.
#include <cstring>

#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_directory.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace short_name_detail {


// Byte 65 of a $FILE_NAME value holds the namespace, right after the name length at 64. A folder
// entry's key has the same layout, so the offset serves both.
constexpr std::size_t kNameSpaceAt = 65;
constexpr std::uint8_t kPosixNames = 0;
constexpr std::uint8_t kWin32Names = 1;
constexpr std::uint8_t kDosNames = 2;
constexpr std::uint8_t kWin32AndDosNames = 3;

// Sees only the pointer and not the length, so the value must already be known to hold the fixed
// head.
std::uint64_t ParentOf(std::span<const std::uint8_t> value) {
  return Codec::ViewOver<Codec::Ntfs::ConstFileNameHeadView>(value.data()).Parent();
}

// The $FILE_NAME attribute of a record whose value has that parent,
// namespace and exact name, held; null when there is none.
Attribute* FindNameAttribute(BaseFileRecord& record, std::uint64_t parent, std::uint8_t nameSpace,
                             std::u16string_view name) {
  for (Attribute* a = record.NextAttributeRecord(nullptr); a;) {
    if (a->Type() == Codec::Ntfs::kFileName) {
      std::vector<std::uint8_t> value(a->Size());
      // IsWhole comes before the parent, namespace and name are read, since those reads do not
      // check the length. The name must match exactly, case included.
      if (a->Read(0, value.size(), value.data()) == value.size() && NTFSFileName::IsWhole(value) &&
          ParentOf(value) == parent && value[kNameSpaceAt] == nameSpace && NameOfFileNameValue(value) == name) {
        // Returned without a release: the caller takes over the hold.
        return a;
      }
    }
    // The next attribute is found from this one, so it is fetched before this one is released.
    Attribute* next = record.NextAttributeRecord(a);
    record.ReleaseAttribute(a);
    a = next;
  }
  return nullptr;
}

}  // namespace short_name_detail

using namespace short_name_detail;

// A DOS entry answers with its own name, a Win32 entry with the DOS name its file record holds for
// the same parent. Other namespaces give false. A partner that is in the record but not listed in
// this folder makes FindFile raise.
bool NTFSDirectory::GetShortName(const std::uint8_t* entry, std::u16string& name) {
  const auto key = index_entry::Key(entry);
  if (key[kNameSpaceAt] == kDosNames) {
    name = NameOfFileNameValue(key);
    return true;
  }
  if (key[kNameSpaceAt] != kWin32Names) return false;
  const std::uint64_t parent = ParentOf(key);
  std::optional<std::u16string> found;
  {
    RecordHold record(driver_, index_entry::Reference(entry));
    ForEachFileNameValue(*record, [&](Attribute&, std::span<const std::uint8_t> value) {
      // A hard-linked file also carries names for other folders, hence the parent check. The first
      // match wins.
      if (!found && ParentOf(value) == parent && value[kNameSpaceAt] == kDosNames) found = NameOfFileNameValue(value);
    });
  }
  if (!found) return false;
  // The partner must be listed here too.
  static_cast<void>(FindFile(*found));
  name = std::move(*found);
  return true;
}

// The new name is added before the old DOS name is removed, so a failure while adding leaves the
// old one in place.
void NTFSDirectory::SetShortName(const std::u16string& name, const std::u16string& shortName) {
  try {
    static_cast<void>(FindFile(shortName));
    // Finding the name is the failure here. This error also passes through the handler below,
    // which swallows FileNotFound alone.
    filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  } catch (const Common::Error& e) {
    if (e.GetCode() != Msg::Id::FileNotFound) throw;
  }
  std::vector<std::uint8_t> key;
  std::uint64_t reference = 0;
  {
    auto it = FindFile(name);
    key.assign(it->EntryKey().begin(), it->EntryKey().end());
    reference = it->EntryReference();
  }
  const std::uint8_t entrySpace = key[kNameSpaceAt];
  const std::u16string entryName = NameOfFileNameValue(key);
  const std::uint64_t self = FileReference();
  RecordHold record(driver_, reference);

  // The new DOS name takes the duplicated information of the entry.
  std::vector<std::uint8_t> dos = MakeFileNameValue(shortName);
  Codec::ViewOver<Codec::Ntfs::FileNameHeadView>(dos.data()).SetParent(self);
  // Bytes 8 to 63 are the times, sizes and flags. The parent before them and the name length at 64
  // stay as set for the new name.
  std::memcpy(dos.data() + 8, key.data() + 8, 56);
  dos[kNameSpaceAt] = kDosNames;

  // The file's other names in this folder: a Win32 name, the old DOS name,
  // and the entry's own name when it is to become the Win32 name.
  const FileNamesCollator collator = driver_.Collator();
  bool hasWin32 = false;
  std::optional<std::vector<std::uint8_t>> oldDos;
  std::optional<std::vector<std::uint8_t>> own;
  ForEachFileNameValue(*record, [&](Attribute&, std::span<const std::uint8_t> value) {
    if (ParentOf(value) != self) return;
    const std::uint8_t space = value[kNameSpaceAt];
    if (space == kWin32Names || space == kWin32AndDosNames) {
      hasWin32 = true;
      // A POSIX entry cannot become the Win32 name beside an existing one; this is raised before
      // the index or the record changes.
      if (entrySpace == kPosixNames) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
    }
    if (space == kDosNames) {
      oldDos.emplace(value.begin(), value.end());
    } else if (entrySpace != kWin32Names && !own &&
               collator.CompareNames(NameOfFileNameValue(value), entryName, false) == 0) {
      own.emplace(value.begin(), value.end());
    }
  });
  // With no Win32 name to pair with, as when the entry is a lone DOS name, the new name has to
  // serve as both.
  if (!hasWin32 && !own) dos[kNameSpaceAt] = kWin32AndDosNames;

  InsertEntry(record->GetFileReference(), dos);
  Attribute* added = nullptr;
  try {
    added = record->AddAttribute(Codec::Ntfs::kFileName, u"", true);
    if (!added) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
    if (added->Write(0, dos.size(), dos.data()) != dos.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    record->ReleaseAttribute(added);
  } catch (const Common::Error&) {
    // Neither the attribute nor its entry stays.
    try {
      // The undo may fail as well; that is only noted, so the caller still gets the first error.
      if (added && record->DeleteAttribute(added, false)) record->ReleaseAttribute(added);
      RemoveEntryByName(dos);
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    throw;
  }

  if (own) {
    // The new DOS attribute is already in the record, but own never has the DOS namespace, so this
    // search cannot return it.
    AttributeHold attribute(*record, FindNameAttribute(*record, self, (*own)[kNameSpaceAt], NameOfFileNameValue(*own)));
    if (!attribute) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    key[kNameSpaceAt] = kWin32Names;
    if (attribute->Write(0, key.size(), key.data()) != key.size() || attribute->SetSize(key.size(), true) != key.size()) {
      filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    }
    try {
      UpdateEntryKey(reference, key);
    } catch (const Common::Error& e) {
      driver_.NoteDeferredFailure(e);
    }
  }
  if (oldDos) {
    // Old and new DOS attributes share parent and namespace here; only the exact name tells them
    // apart.
    Attribute* attribute = FindNameAttribute(*record, self, kDosNames, NameOfFileNameValue(*oldDos));
    if (!attribute) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    if (record->DeleteAttribute(attribute, false)) record->ReleaseAttribute(attribute);
    RemoveEntryByName(*oldDos);
  }
}

}  // namespace ntfs

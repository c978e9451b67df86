/*
 * Gives an EFI system partition two ways to start a loader: a firmware boot entry that points at
 * it, and a copy in the default EFI\Boot folder. CreateBootEntry only logs a firmware refusal to
 * store the variable, because the default copy can still start. FixDefaultBootPlacement measures
 * first and then copies through CopyNewFile, which notes each newly made file in a shared list. If
 * a copy fails, RemoveCreated undoes the work from that list while the root and the folder are
 * still open.
 */
#include "core/products/zarn/cfg_os/grub_supp/uefi_common_esp_fixer.h"

#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_efi_pe_parser.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "messages/core_grub_parser_ids.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"

namespace zarn {

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Removes what a failed placement made, newest first: files of EFI\Boot,
// then EFI\Boot itself when this run made it.
void RemoveCreated(i_dir& root, i_dir* boot, const std::vector<std::u16string>& created, bool bootCreated) {
  if (auto* writable = dynamic_cast<o_dir*>(boot)) {
    for (auto name = created.rbegin(); name != created.rend(); ++name) writable->Remove(name->c_str());
    // Clean-up errors are dropped, so the caller still reports the error that made the placement
    // fail.
    writable->ClearError();
  }
  if (!bootCreated) return;
  std::unique_ptr<i_dir> efi = OpenSubdirectory(&root, u"EFI");
  if (auto* writable = dynamic_cast<o_dir*>(efi.get())) {
    writable->RemoveDir(u"Boot");
    writable->ClearError();
  }
}

}  // namespace

Common::Error EspCannotOpen(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, RepairError::kCannotOpen);
}

// For "\EFI\debian\grubx64.efi", first stops at index 4 and second at 11, so the six characters
// from index 5, "debian", are returned.
std::u16string VendorDirectoryOf(const std::u16string& path) {
  const std::size_t efi = path.find(u"EFI");
  if (efi == std::u16string::npos) return {};
  std::size_t first = efi;
  while (first < path.size() && !IsSeparator(path[first])) ++first;
  if (first + 1 >= path.size()) return {};
  std::size_t second = first + 1;
  while (second < path.size() && !IsSeparator(path[second])) ++second;
  // Reaching the end means the part after EFI is the file itself, as in "EFI/grubx64.efi". Two
  // separators in a row would give an empty name.
  if (second == path.size() || second == first + 1) return {};
  return path.substr(first + 1, second - first - 1);
}

std::u16string CommonEspFixer::GetVendorDirectory() { return VendorDirectoryOf(GetLoaderFileName()); }

Common::Error CommonEspFixer::CreateBootEntry() {
  const std::u16string description = GetBootEntryDescription();
  // Firmware reads a file-path node from the ESP's root, backslashes only:
  // paths as a folder listing gives them ("EFI/debian/grubx64.efi") become
  // "\EFI\debian\grubx64.efi".
  std::u16string path = GetLoaderFileName();
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  if (path.empty() || path.front() != u'\\') path.insert(path.begin(), u'\\');
  Common::Error error = CreateLoaderBootEntry(Esp(), path, description, {}, kBootFirst);
  if (error.IsOk()) return {};
  // Firmware that cannot store another variable still starts the default
  // loader placed next.
  if (error.FindCode(Msg::Id::UefiStatusC0000454).HasError() || error.FindCode(Msg::Id::UefiStatusRefused).HasError()) {
    Common::Trace::LogError(3, error);
    return {};
  }
  return error;
}

// Failures to open fall back to bootx64.efi without a report, because FixDefaultBootPlacement
// opens the same root and loader again and returns the error there.
std::u16string CommonEspFixer::DefaultLoaderName() {
  MountedRootHolder root(OpenEspRootDir());
  if (!root) return u"bootx64.efi";
  Common::Error failure;
  std::unique_ptr<ri_file> loader = OpenFileBelow(*root.get(), GetLoaderFileName(), failure);
  return loader ? Grub2::DefaultEfiLoaderName(*loader) : u"bootx64.efi";
}

// An override must add the files it creates to the list, or a failed placement leaves them behind.
Common::Error CommonEspFixer::CopyAdditionalFiles(i_dir&, i_dir&, std::vector<std::u16string>&) { return {}; }

// Must cover what CopyAdditionalFiles writes, since the free-space check relies on it.
std::uint64_t CommonEspFixer::AdditionalFilesSize(i_dir&) { return 0; }

Common::Error CommonEspFixer::FixDefaultBootPlacement() {
  placedName_ = DefaultLoaderName();
  MountedRootHolder root(OpenEspRootDir());
  if (!root) return EspCannotOpen(CORVANE_HERE);
  Common::Error failure;
  std::unique_ptr<ri_file> loader = OpenFileBelow(*root.get(), GetLoaderFileName(), failure);
  if (!loader) return EspCannotOpen(CORVANE_HERE);

  // Everything is measured before anything is written.
  const std::uint64_t needed = loader->GetSize() + AdditionalFilesSize(*root.get());
  if (loader->Failed()) return loader->TakeError();
  std::uint64_t total = 0, free = 0, available = 0;
  root.get()->GetDriveSize(&total, &free, &available);
  root.get()->ClearError();
  // A total of 0 means the drive size is unknown, and the check is skipped. Needing exactly the
  // available space is accepted.
  if (total != 0 && needed > available) {
    return Common::Error(CORVANE_HERE, Msg::Id::EspNoRoomForLoaderFiles,
                         Common::LocalizeText(Msg::EspNoRoomForLoaderFiles));
  }

  std::unique_ptr<i_dir> efi = OpenSubdirectory(root.get(), u"EFI");
  // Recorded before OpenDefaultEfiBootDir, after which a new folder could not be told from an old
  // one.
  const bool bootExisted = efi && FileExistsAt(*efi, u"Boot");
  efi.reset();
  std::unique_ptr<i_dir> boot;
  if (Common::Error e = OpenDefaultEfiBootDir(*root.get(), boot); e.HasError()) return e;

  std::vector<std::u16string> created;
  Common::Error error = CopyNewFile(*loader, *boot, placedName_, created);
  if (error.IsOk()) error = CopyAdditionalFiles(*root.get(), *boot, created);
  loader.reset();
  if (error.HasError()) RemoveCreated(*root.get(), boot.get(), created, !bootExisted);
  // The folder and the loader are closed before the root is released. A flush error is returned
  // only when the copying itself succeeded.
  boot.reset();
  // The new entries are in the ESP's cache until the root's flush.
  Common::Error flushed = root.Release();
  return error.HasError() ? error : flushed;
}

// Opens the folder that holds the path's last component: "\EFI\debian\grubx64.efi" gives
// EFI\debian, and a bare file name gives the root. An empty path or a missing folder gives null.
std::unique_ptr<i_dir> OpenParentFolder(i_dir& root, const std::u16string& path) {
  std::vector<std::u16string> parts(1);
  for (char16_t c : path) {
    if (!IsSeparator(c)) {
      parts.back() += c;
    } else if (!parts.back().empty()) {
      parts.emplace_back();
    }
  }
  // A trailing separator leaves an empty part, so "EFI/debian/" counts debian as the last
  // component and yields EFI.
  if (parts.back().empty()) parts.pop_back();
  if (parts.empty()) return nullptr;
  std::unique_ptr<i_dir> folder(root.OpenSelf());
  root.ClearError();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    i_dir& at = folder ? *folder : root;
    std::unique_ptr<i_dir> next(at.OpenDir(parts[i].c_str()));
    at.ClearError();
    if (!next) return nullptr;
    folder = std::move(next);
  }
  return folder;
}

Common::Error CopyNewFile(ri_file& source, i_dir& target, const std::u16string& name,
                          std::vector<std::u16string>& created) {
  auto* writable = dynamic_cast<o_dir*>(&target);
  if (!writable) return EspCannotOpen(CORVANE_HERE);
  // Must be asked before the copy creates the file. A file that was already there is overwritten
  // but not listed, so a rollback does not delete it.
  const bool existed = FileExistsAt(target, name);
  Common::Error error = CopyFileToStream(source, *writable, name.c_str());
  // A file that did not exist is removed with the rest when anything fails,
  // even when its own copy failed half-way.
  if (!existed && FileExistsAt(target, name)) created.push_back(name);
  return error;
}

}  // namespace zarn

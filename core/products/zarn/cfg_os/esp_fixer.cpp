/*
 * Builds firmware load options from partitions, resolves them back to partitions, and runs the
 * common repair sequence for loaders on the EFI system partition. ESPFixerBase::Fix drives a
 * derived fixer: it asks whether the loader is there, tries the boot entry, then checks the
 * default loader's place. CreateLoaderBootEntry first proves that the loader opens, then lets
 * WriteBootEntry find or create the entry and place it in the boot order.
 * CreateLoadOptionFromPartition and GetPartitionByLoadOptions are opposite directions of one
 * mapping, so a change to the numbering in one has to be matched in the other.
 */
#include "core/products/zarn/cfg_os/esp_fixer.h"

#include <iterator>

#include "core/common/guid.h"
#include "core/file/file.h"
#include "core/grub_parser/uefi_bootvars/boot_entries.h"
#include "core/grub_parser/uefi_bootvars/load_options.h"
#include "core/grub_parser/uefi_bootvars/utils.h"
#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_grub_parser_ids.h"

namespace zarn {

namespace {

// The numbering scheme whose numbers a load option's partition number names
// on an MBR disk.
constexpr std::uint32_t kLoadOptionNumbering = 2;

// The folder of the firmware's removable-media loader, spelt with the
// separator every directory of ours splits relative paths on.
constexpr char16_t kDefaultLoaderFolder[] = u"EFI/Boot/";

// Both separators are accepted because firmware paths use backslashes while kDefaultLoaderFolder
// is spelt with slashes.
bool IsPathSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The parts of a path, empty parts left out.
std::vector<std::u16string> SplitPath(const std::u16string& path) {
  // Example: "\EFI\Boot\bootx64.efi" gives "EFI", "Boot", "bootx64.efi"; the leading separator
  // adds nothing because `part` is still empty there. A path of separators alone gives an empty
  // list, which callers have to expect.
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path) {
    if (!IsPathSeparator(c)) {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is emptied before the next part is
      // collected.
      part.clear();
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// Only the running machine has firmware boot entries; a snapshot of it
// describes the layout from before and must not make entries either.
bool HasFirmwareEntries(const std::shared_ptr<computer_info>& computer) {
  // All conditions must hold, and a null computer gives false, which makes CreateLoaderBootEntry
  // succeed without doing anything.
  return computer && computer->IsLocal() && !computer->IsOffline() && !computer->IsArchive() && computer->IsUefi();
}

// Steps 3 to 7 of CreateLoaderBootEntry; the caller wraps a failure.
Common::Error WriteBootEntry(const std::shared_ptr<partition_info>& esp, const std::u16string& path,
                             const std::u16string& description, const std::vector<std::uint8_t>& optionalData,
                             std::uint32_t placement) {
  std::shared_ptr<Uefi::LoadOptions> options;
  if (Common::Error e = Uefi::CreateLoadOptions(options); e.HasError()) return e;
  // `options` is already set, so this fills the same object and does not make another; path and
  // description are then added to it before the lookup.
  if (Common::Error e = CreateLoadOptionFromPartition(esp, options); e.HasError()) return e;
  if (Common::Error e = options->SetPath(path); e.HasError()) return e;
  if (Common::Error e = options->SetDescription(description); e.HasError()) return e;

  std::shared_ptr<Uefi::BootEntry> entry;
  Common::Error found = Uefi::FindBootEntryByLoadOptions(options, entry);
  if (found.HasError()) {
    // Any other failure leaves it unknown whether the entry exists, and going on could create a
    // duplicate.
    if (found.GetCode() != Msg::Id::UefiEntryNotFound) return found;  // anything but "no such entry"
    entry.reset();
  }

  // The order is read before any position in it is taken.
  std::shared_ptr<Uefi::BootOrder> order;
  Common::Error orderRead = Uefi::CreateBootOrder(order);
  std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
  if (Common::Error e = Uefi::CreateBootEntriesEnumerator(enumerator); e.HasError()) return e;

  // A new entry is committed before its number enters the order, so the order does not name an
  // entry that was never written; if the insertion then fails, the entry stays. An existing entry
  // is only taken out of the order, to avoid being listed twice, and its optional data is left
  // alone.
  if (!entry) {
    if (Common::Error e = enumerator->CreateNew(entry); e.HasError()) return e;
    if (Common::Error e = entry->SetLoadOptions(options); e.HasError()) return e;
    if (!optionalData.empty()) {
      if (Common::Error e = entry->SetAdditionalInfo(optionalData); e.HasError()) return e;
    }
    if (Common::Error e = entry->Commit(); e.HasError()) return e;
  } else if (Common::Error e = order->Remove(entry); e.HasError()) {
    return e;
  }
  // A BootOrder that exists but cannot be read is never written over; the
  // insertion reports that.
  static_cast<void>(orderRead);

  // Taken after the removal, so the position counts the other entries only. Example: with order 3,
  // 5, 7 and entry 5, the removal leaves 3, 7; kBootFirst gives 5, 3, 7 and kBootSecond gives 3,
  // 5, 7. In an empty order the position stays at the end, so kBootSecond also makes the entry the
  // first.
  Uefi::BootOrder::Position at = order->Begin();
  if (placement == kBootSecond && at != order->End()) ++at;
  return order->Insert(at, entry);
}

}  // namespace

// ---------------------------------------------------------------- the fixer

Common::Error ESPFixerBase::Fix() {
  // Errors of the availability check, the placement check and the default placement are returned;
  // those of the boot entry and the extra step are dropped.
  bool available = false;
  if (Common::Error e = IsFixAvailable(available); e.HasError()) return e;
  if (!available) return {};
  // A firmware entry that cannot be made never fails the fix: the default
  // loader below still starts the machine.
  static_cast<void>(CreateBootEntry());
  bool needed = false;
  if (Common::Error e = IsDefaultPlacementFixNeeded(needed); e.HasError()) return e;
  if (needed) return FixDefaultBootPlacement();
  static_cast<void>(AdditionalFix());  // a fixer's extra step is best effort
  return {};
}

std::unique_ptr<i_dir> ESPFixerBase::OpenEspRootDir() {
  // The flag picks the drivers only; the fixers write through this root.
  return esp_ ? esp_->OpenRootDirectory(false) : nullptr;
}

Common::Error ESPFixerBase::IsDefaultPlacementFixNeeded(bool& needed) {
  // Asked for before the root is opened, so that a mount made by the override does not overlap the
  // one held below.
  const std::u16string name = DefaultLoaderName();  // may mount the ESP itself
  std::unique_ptr<i_dir> root = OpenEspRootDir();
  if (!root) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kCannotOpen);
  // With the base class's name this looks for "EFI/Boot/bootx64.efi". `needed` is written only
  // once the ESP has mounted.
  needed = !FileExistsAt(*root, kDefaultLoaderFolder + name);
  static_cast<void>(ReleaseMountedRoot(root));  // looked only
  return {};
}

// `holder` is replaced only on success. The "EFI" directory is released on return, so the "Boot"
// directory handed out has to work without its parent.
Common::Error OpenDefaultEfiBootDir(i_dir& root, std::unique_ptr<i_dir>& holder) {
  std::unique_ptr<i_dir> efi = OpenSubdirectory(&root, u"EFI");
  // A missing "EFI" is an error and is not created, unlike "Boot" below.
  if (!efi) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kCannotOpen);
  std::unique_ptr<i_dir> boot = OpenSubdirectory(efi.get(), u"Boot");
  if (!boot) {
    // A directory that is not an o_dir cannot create anything; the second open then fails and
    // gives kCannotOpen.
    if (auto* writable = dynamic_cast<o_dir*>(efi.get())) writable->CreateDir(u"Boot", nullptr);
    efi->ClearError();  // whether it was made shows in the open below
    boot = OpenSubdirectory(efi.get(), u"Boot");
  }
  if (!boot) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kCannotOpen);
  holder = std::move(boot);
  return {};
}

// ---------------------------------------------------------------- load options

Common::Error CreateLoaderBootEntry(const std::shared_ptr<partition_info>& esp, const std::u16string& path,
                                    const std::u16string& description, const std::vector<std::uint8_t>& optionalData,
                                    std::uint32_t placement) {
  // A null `esp` or one without a disk ends as success, the same as a computer without firmware
  // entries.
  std::shared_ptr<disk_info> disk = esp ? esp->GetDisk() : nullptr;
  if (!disk || !HasFirmwareEntries(disk->GetComputer())) return {};

  {
    // An entry for a loader that is not there would start nothing.
    MountedRootHolder root(esp->OpenRootDirectory(false));
    if (!root) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kCannotOpen);
    Common::Error failure;
    // The file is closed at once and the root is released at the end of this block, so the ESP is
    // no longer held when the firmware is written.
    if (!OpenFileBelow(*root.get(), path, failure))
      return RepairError::WithCause(CORVANE_HERE, RepairError::kCannotOpen, failure);
  }

  if (Common::Error e = WriteBootEntry(esp, path, description, optionalData, placement); e.HasError())
    return RepairError::WithCause(CORVANE_HERE, RepairError::kBootEntryFailed, e);
  return {};
}

// Can be given an option that already holds other data, as WriteBootEntry does. After an error the
// option may be partly filled and should not be used.
Common::Error CreateLoadOptionFromPartition(const std::shared_ptr<partition_info>& partition,
                                            std::shared_ptr<Uefi::LoadOptions>& options) {
  if (!options) {
    if (Common::Error e = Uefi::CreateLoadOptions(options); e.HasError())
      return RepairError::WithCause(CORVANE_HERE, RepairError::kLoadOptionFailed, e);
  }
  std::shared_ptr<disk_info> disk = partition ? partition->GetDisk() : nullptr;
  // A null partition or one without a disk gets kStyleNone and ends in the unsupported branch,
  // before `partition` is dereferenced.
  const std::uint32_t style = disk ? disk->GetPartitionStyle() : kStyleNone;
  if (style == kStyleMbr) {
    // The signature identifies only the disk; together with the partition number set below it
    // identifies the partition.
    if (Common::Error e = options->SetNtSignature(disk->GetNtSignature()); e.HasError())
      return RepairError::WithCause(CORVANE_HERE, RepairError::kLoadOptionFailed, e);
  } else if (style == kStyleGpt) {
    const Guid guid = partition->GetPartitionGuid();
    // An all-zero GUID identifies no partition, so a node made from it could not lead back to this
    // one.
    if (IsZeroGuid(guid)) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kLoadOptionFailed);
    if (Common::Error e = options->SetPartitionGUID(Common::Guid::FromBytes(guid.data())); e.HasError())
      return RepairError::WithCause(CORVANE_HERE, RepairError::kLoadOptionFailed, e);
  } else {
    return RepairError::WithCause(CORVANE_HERE, RepairError::kLoadOptionFailed,
                     Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kStyleUnsupported));
  }
  // The firmware counts partitions from 1 in their table's order.
  const auto number = static_cast<std::uint32_t>(partition->GetIndex() + 1);
  if (Common::Error e = options->SetPartitionNumber(number); e.HasError())
    return RepairError::WithCause(CORVANE_HERE, RepairError::kLoadOptionFailed, e);
  if (Common::Error e = options->SetPartitionStart(partition->GetStart()); e.HasError())
    return RepairError::WithCause(CORVANE_HERE, RepairError::kLoadOptionFailed, e);
  return options->SetPartitionSize(partition->GetLength());
}

// Tries the GUID form first and falls back to disk signature plus number only when the option says
// that its node is not of the GUID form.
Common::Error GetPartitionByLoadOptions(const std::shared_ptr<computer_info>& computer,
                                        const std::shared_ptr<Uefi::LoadOptions>& options,
                                        std::shared_ptr<partition_info>& partition) {
  // Reset first, so that a caller reusing its pointer does not see an old partition after a
  // failure.
  partition.reset();
  if (!computer || !computer->IsLocal()) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kNotLocal);
  if (!options) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kPartitionNotFound);
  const ComputerRef ref{computer, nullptr};
  Common::Guid guid;
  Common::Error read = options->GetPartitionGUID(guid);
  if (read.IsOk()) {
    // A GUID that matches nothing is final: the node is of the GPT form, so its number is not
    // tried against MBR disks.
    if (Common::Error e = GetPartitionByGuid(ref, guid.ToBytes(), partition); e.HasError())
      return RepairError::WithCause(CORVANE_HERE, RepairError::kPartitionNotFound, e);
    return {};
  }
  if (read.GetCode() != Msg::Id::UefiIncorrectSignature) return read;  // not a node of the MBR form either

  std::uint32_t signature = 0, number = 0;
  if (Common::Error e = options->GetNtSignature(signature); e.HasError())
    return RepairError::WithCause(CORVANE_HERE, RepairError::kPartitionNotFound, e);
  std::shared_ptr<disk_info> disk;
  if (Common::Error e = GetDiskByNtSerial(ref, signature, disk); e.HasError())
    return RepairError::WithCause(CORVANE_HERE, RepairError::kPartitionNotFound, e);
  if (Common::Error e = options->GetPartitionNumber(number); e.HasError())
    return RepairError::WithCause(CORVANE_HERE, RepairError::kPartitionNotFound, e);
  // The number comes from the load option, so it has to be looked up in the scheme of
  // kLoadOptionNumbering and not used as a table index.
  partition = disk->GetPartitionByNumber(kLoadOptionNumbering, number);
  if (!partition) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kPartitionNotFound);
  return {};
}

// ---------------------------------------------------------------- files

std::unique_ptr<ri_file> OpenFileBelow(i_dir& root, const std::u16string& path, Common::Error& failure) {
  // Cleared first, so `failure` is OK after a success even if the caller's variable held an older
  // error.
  failure = {};
  const std::vector<std::u16string> parts = SplitPath(path);
  // An empty path, or one such as "\", names no file and is reported as not found.
  if (parts.empty()) {
    failure = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::FileNotFound);
    return nullptr;
  }
  std::unique_ptr<i_dir> folder;
  i_dir* at = &root;
  // Opens every part but the last as a folder: three parts open two folders, and a single part
  // skips the loop, so the file is sought in the root itself. Writing i + 1 on the left avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::unique_ptr<i_dir> next(at->OpenDir(parts[i].c_str()));
    if (!next) {
      failure = at->TakeError();
      // A directory that failed without giving an error must not yield an OK `failure`. The
      // generic code is not one that IsNotFoundFailure accepts, so ModifyBootVariables keeps the
      // entry in this case.
      if (failure.IsOk()) failure = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::FileOpenError);
      return nullptr;
    }
    // Assigning releases the previous folder, the parent of the new one, so at most one
    // intermediate folder stays open and `at` has to be moved on with it.
    folder = std::move(next);
    at = folder.get();
  }
  std::unique_ptr<ri_file> file(at->OpenI(parts.back().c_str(), true));
  // An open can fail in two ways: no object, with the error in the directory, or an object in the
  // failed state that carries the error itself.
  if (!file || file->Failed()) {
    failure = file ? file->TakeError() : at->TakeError();
    if (failure.IsOk()) failure = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return file;
}

// Decides over deletion in ModifyBootVariables: a code accepted here costs the boot entry, so
// codes that can also mean a failing read must stay out. Only the outermost code is compared, so
// the error has to be passed in unwrapped.
bool IsNotFoundFailure(const Common::Error& failure) {
  const Common::MessageId code = failure.GetCode();
  return code == Msg::Id::FileNotFound || code == Msg::Id::FileEndOfFile;
}

}  // namespace zarn

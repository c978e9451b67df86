/*
 * Makes the loader on an EFI system partition startable again, through firmware boot entries and a
 * copy at the default loader's place. RunEspFixers lists the candidates in order of preference,
 * and the composite runs the fix of the first one that reports itself available. A firmware that
 * refuses its variables is traced and passed over, while a failed copy of the default loader is
 * removed and reported.
 */
#include "core/products/zarn/cfg_os/win_esp_fixer.h"

#include <algorithm>

#include "core/codec/efi/efi_codec.h"
#include "core/common/trace.h"
#include "core/file/file.h"
#include "core/products/zarn/cfg_os/bcd_store.h"
#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/cfg_os/windows_restore.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "messages/core_grub_parser_ids.h"

namespace zarn {

namespace {

// The trailing record of the boot manager's load-option data.
constexpr std::uint32_t kTrailKind = 1;
constexpr std::uint32_t kTrailLength = 16;
constexpr std::uint32_t kTrailValue = 4;
constexpr std::uint8_t kEndOfDevicePath[] = {0x7F, 0xFF, 0x04, 0x00};

// A firmware that refuses its variables is no failure of the fix: the
// default loader still starts the machine.
bool IsFirmwareRefusal(const Common::Error& error) {
  return !error.FindCode(Msg::Id::UefiStatusC0000454).IsOk() || !error.FindCode(Msg::Id::UefiStatusRefused).IsOk();
}

class UefiBootEntryCreator : public UefiLoaderDirVisitor {
 public:
  using UefiLoaderDirVisitor::UefiLoaderDirVisitor;
  // Builds the path from the vendor name alone, so the opened directory is not needed. Unlike the
  // entry made in CreateBootEntry, this one carries no optional data.
  Common::Error Visit(i_dir&, const std::u16string& vendor) override {
    return CreateLoaderBootEntry(Esp(), EfiLoaderPath(vendor, u"bootmgfw.efi"), u"Windows Boot Manager", {},
                                 kBootFirst);
  }
};

}  // namespace

std::vector<std::uint8_t> WindowsBootManagerOptionalData() {
  using Codec::Efi::WindowsLoadDataView;
  // Zero-filled at full size, so bytes that no setter below touches stay zero.
  std::vector<std::uint8_t> bytes(WindowsLoadDataView::kSize, 0);
  const auto data = Codec::ViewOver<WindowsLoadDataView>(bytes.data());
  constexpr char kSignature[] = "WINDOWS";  // with its NUL: eight bytes
  std::copy(kSignature, kSignature + sizeof kSignature, data.Signature().begin());
  data.SetVersion(1);
  data.SetLength(static_cast<std::uint32_t>(WindowsLoadDataView::kSize));
  data.SetTrailOffset(static_cast<std::uint32_t>(WindowsLoadDataView::kTrailKindOffset));
  std::vector<std::uint8_t> text;
  Codec::Efi::AppendUtf16z(text, std::u16string(u"BCDOBJECT=") + kBootManagerObject);
  // The 98 bytes are 49 UTF-16 units: 10 for the prefix, 38 for the object id and the NUL. The
  // copy takes its length from the text and not from the field, which has room for 100 bytes, so
  // the id must keep its length.
  std::copy(text.begin(), text.end(), data.Text().begin());  // 98 bytes, two zero bytes after
  data.SetTrailKind(kTrailKind);
  data.SetTrailLength(kTrailLength);
  data.SetTrailValue(kTrailValue);
  std::copy(std::begin(kEndOfDevicePath), std::end(kEndOfDevicePath), data.EndNode().begin());
  return bytes;
}

// ---------------------------------------------------------------- Windows Boot Manager

std::u16string WinESPFixer::GetLoaderPath() { return EfiLoaderPath(u"Microsoft", u"bootmgfw.efi"); }

std::vector<std::uint8_t> WinESPFixer::GetOptionalData() { return WindowsBootManagerOptionalData(); }

// A loader that does not open is an answer, not an error: available stays false, the result is
// success, and the composite goes on to its next candidate. A root that does not open is an error
// and ends the composite's search.
Common::Error WinESPFixer::IsFixAvailable(bool& available) {
  available = false;
  const std::u16string path = GetLoaderPath();
  std::unique_ptr<i_dir> root = OpenEspRootDir();
  if (!root) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kCannotOpen);
  Common::Error failure;
  // The opened file is a temporary that closes at the end of this statement, before the root is
  // released.
  available = OpenFileBelow(*root, path, failure) != nullptr;
  static_cast<void>(ReleaseMountedRoot(root));  // looked only
  return {};
}

Common::Error WinESPFixer::CreateBootEntry() {
  UefiBootEntryCreator custom(Esp());
  static_cast<void>(IterateCustomPlacedWindowsLoadersOnEsp(Esp(), custom));  // each one best effort
  const Common::Error made =
      CreateLoaderBootEntry(Esp(), GetLoaderPath(), GetBootEntryDescription(), GetOptionalData(), GetBootOrderPlacement());
  // Other failures than a refusal go back to the caller.
  if (made.HasError() && IsFirmwareRefusal(made)) {
    Common::Trace::LogError(RepairError::kFailureLevel, made);
    return {};
  }
  return made;
}

Common::Error WinESPFixer::FixDefaultBootPlacement() {
  const std::u16string path = GetLoaderPath();
  const std::u16string name = DefaultLoaderName();
  MountedRootHolder root(OpenEspRootDir());
  if (!root) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kCannotOpen);
  std::unique_ptr<i_dir> boot;
  if (Common::Error e = OpenDefaultEfiBootDir(*root.get(), boot); e.HasError()) return e;
  Common::Error failure;
  // Opened before the copy touches the target, so a missing source leaves an existing default
  // loader in place.
  std::unique_ptr<ri_file> loader = OpenFileBelow(*root.get(), path, failure);
  if (!loader) return RepairError::WithCause(CORVANE_HERE, RepairError::kCannotOpen, failure);
  auto* target = dynamic_cast<o_dir*>(boot.get());
  if (!target) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kCannotOpen);
  if (Common::Error e = CopyFileToStream(*loader, *target, name.c_str()); e.HasError()) {
    // Never a partial default loader: the firmware would start it.
    target->Remove(name.c_str());
    // Drops what the folder recorded, so that the copy's own error is the one reported.
    target->ClearError();
    return e;
  }
  // The new entry is in the ESP's cache until the root's flush.
  loader.reset();
  // File and folder are closed before the root that they were opened from. The result of the
  // release is returned, so a failed flush fails the fix.
  boot.reset();
  return root.Release();
}

// ---------------------------------------------------------------- the maker's recovery loader

std::u16string LrsESPFixer::GetLoaderPath() { return EfiLoaderPath(directory_, loader_); }

// The order of the tests decides: a directory with both bootmgfw.efi and LrsBootMgr.efi answers
// false. The last file is looked for in Boot under efi, not in msboot.
bool IsLrsLoaderDirectory(i_dir& efi, i_dir& msboot) {
  if (FileExistsAt(msboot, u"bootmgfw.efi")) return false;
  if (FileExistsAt(msboot, u"LrsBootMgr.efi")) return true;
  std::unique_ptr<i_dir> boot = OpenSubdirectory(&efi, u"Boot");
  return boot && FileExistsAt(*boot, u"lenovookr.efi");
}

// ---------------------------------------------------------------- the composite

Common::Error FirstAvailableESPFixerComposite::FindFirstAvailable(std::shared_ptr<ESPFixer>& fixer) {
  fixer.reset();
  for (const std::shared_ptr<ESPFixer>& each : fixers_) {
    bool available = false;
    // An error ends the search with fixer still null; later candidates are not asked.
    if (Common::Error e = each->IsFixAvailable(available); e.HasError()) return e;
    if (available) {
      fixer = each;
      return {};
    }
  }
  return {};
}

Common::Error FirstAvailableESPFixerComposite::Fix() {
  std::shared_ptr<ESPFixer> fixer;
  if (Common::Error e = FindFirstAvailable(fixer); e.HasError()) return e;
  // No available candidate means nothing to repair, which counts as success.
  return fixer ? fixer->Fix() : Common::Error();
}

Common::Error FirstAvailableESPFixerComposite::IsFixAvailable(bool& available) {
  std::shared_ptr<ESPFixer> fixer;
  Common::Error e = FindFirstAvailable(fixer);
  available = fixer != nullptr;
  return e;
}

// The order matters: when Microsoft's bootmgfw.efi opens, the two recovery loader fixers behind it
// are not asked, even if their files are there too.
Common::Error RunEspFixers(const std::shared_ptr<partition_info>& esp) {
  FirstAvailableESPFixerComposite composite;
  composite.AddFixer(std::make_shared<WinESPFixer>(esp));
  composite.AddFixer(std::make_shared<LrsESPFixer>(esp, u"Microsoft", u"LrsBootMgr.efi"));
  composite.AddFixer(std::make_shared<LrsESPFixer>(esp, u"", u"lenovookr.efi"));
  return composite.Fix();
}

}  // namespace zarn

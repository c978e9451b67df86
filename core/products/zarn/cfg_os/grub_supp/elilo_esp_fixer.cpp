/*
 * Finds elilo.efi beside its configuration on the ESP and supplies CommonEspFixer with its path,
 * its boot entry text and the neighbouring files to copy. Sizing and copying walk the same folder
 * through ForEachFile, so both cover the same files.
 */
#include "core/products/zarn/cfg_os/grub_supp/elilo_esp_fixer.h"

#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/os_enum/file_readers.h"

namespace zarn::Lilo {

namespace {

// Calls `visit` with every file (not folder) of the folder, in listing order;
// stops at the first error `visit` answers.
template <typename Visit>
Common::Error ForEachFile(i_dir& folder, Visit visit) {
  std::unique_ptr<i_dir::iterator> it(folder.GetIterator());
  for (; it && !it->Failed(); it->Next()) {
    const std::u16string name = it->FileName();
    if (name.empty() || (it->FileType() & FileType::kDirectoryBit) != 0) continue;
    std::unique_ptr<ri_file> file(folder.OpenI(name.c_str(), true));
    // A file that cannot be opened is skipped and the folder's error cleared, so the walk goes on
    // to the next name.
    if (!file || file->Failed()) {
      folder.ClearError();
      continue;
    }
    if (Common::Error e = visit(name, *file); e.HasError()) return e;
  }
  folder.ClearError();
  return {};
}

}  // namespace

ELiloEspFixer::ELiloEspFixer(std::shared_ptr<partition_info> esp, std::u16string configPath)
    : CommonEspFixer(std::move(esp)), configPath_(std::move(configPath)) {
  // "efi/x/elilo.conf" gives "efi/x/elilo.efi". The search is case-sensitive; without a match
  // loaderPath_ stays empty and IsFixAvailable answers false.
  const std::size_t at = configPath_.find(u"elilo.conf");
  if (at != std::u16string::npos) loaderPath_ = configPath_.substr(0, at) + u"elilo.efi";
}

Common::Error ELiloEspFixer::IsFixAvailable(bool& available) {
  MountedRootHolder root(OpenEspRootDir());
  if (!root) return EspCannotOpen(CORVANE_HERE);
  Common::Error failure;
  // A missing file is an answer, not an error: `failure` is dropped, and only an ESP that cannot
  // be opened makes the call fail.
  available = !loaderPath_.empty() && OpenFileBelow(*root.get(), loaderPath_, failure) != nullptr &&
              OpenFileBelow(*root.get(), configPath_, failure) != nullptr;
  return {};
}

std::uint64_t ELiloEspFixer::AdditionalFilesSize(i_dir& root) {
  std::unique_ptr<i_dir> folder = OpenParentFolder(root, loaderPath_);
  std::uint64_t total = 0;
  if (folder) {
    static_cast<void>(ForEachFile(*folder, [&](const std::u16string&, ri_file& file) {
      total += file.GetSize();
      return Common::Error();
    }));
  }
  return total;
}

Common::Error ELiloEspFixer::CopyAdditionalFiles(i_dir& root, i_dir& target, std::vector<std::u16string>& created) {
  std::unique_ptr<i_dir> folder = OpenParentFolder(root, loaderPath_);
  if (!folder) return EspCannotOpen(CORVANE_HERE);
  // The first copy that fails ends the walk, and its error is returned.
  return ForEachFile(*folder, [&](const std::u16string& name, ri_file& file) {
    return CopyNewFile(file, target, name, created);
  });
}

std::u16string ELiloEspFixer::GetBootEntryDescription() {
  const std::u16string vendor = GetVendorDirectory();
  return vendor.empty() ? u"ELILO Loader" : vendor + u" ELILO Loader";
}

}  // namespace zarn::Lilo

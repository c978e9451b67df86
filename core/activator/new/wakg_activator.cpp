/*
 * Answers whether the boot loader is in place, and offers that check, the boot partition lookup
 * and the re-activation through the zarn::WakgActivator interface. The Activator class holds no
 * state and forwards to free functions. The check takes one of two paths: the boot entry and the
 * EFI system partition when UEFI boot is available, otherwise the presence of named files in the
 * loader directory.
 */
#include "core/activator/new/wakg_activator.h"

#include <vector>

#include "core/activator/new/activate_params.h"
#include "core/activator/new/boot_objects.h"
#include "core/activator/new/lfs.h"
#include "core/activator/new/loader_dir.h"
#include "core/activator/new/uefi_config.h"
#include "core/grub_parser/uefi_bootvars/boot_entries.h"
#include "core/grub_parser/uefi_bootvars/utils.h"

namespace LoaderActivator {

namespace {

bool Found(LoaderDir& dir, const char16_t* name) {
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator(name));
  return it && !it->Failed();
}

class Activator : public zarn::WakgActivator {
 public:
  void FindBootPartition(const std::shared_ptr<zarn::computer_info>& computer,
                         std::shared_ptr<zarn::partition_info>& partition,
                         std::shared_ptr<zarn::disk_info>& mbrDisk) override {
    std::uint64_t start = 0;
    std::uint32_t offset = 0;
    partition = GetBrambleBootSectorInfo(computer, start, offset);
    mbrDisk = ActivateParams::GetMbrDisk(computer);
  }
  bool CheckActivation(const std::shared_ptr<zarn::computer_info>& computer, std::uint32_t kind) override {
    return CheckLoaderActivation(computer, kind);
  }
  Common::Error RecoverActivation(const std::shared_ptr<zarn::computer_info>& computer, rio_dir& directory,
                                  std::unique_ptr<rio_file> file,
                                  const std::shared_ptr<zarn::disk_info>& mbrDisk) override {
    // The namespace must be spelled out, as the plain name would find this member and not the free
    // function.
    return LoaderActivator::RecoverActivation(computer, directory, std::move(file), nullptr, 0, mbrDisk, false);
  }
};

}  // namespace

bool HasWakgBootEntry() {
  std::shared_ptr<Uefi::BootEntry> entry;
  return Uefi::FindBootEntryByAdditionalInfo(std::vector<std::uint8_t>{'W', 'A', 'K', 'G'}, entry).IsOk() && entry;
}

bool IsUefiLoaderActivated(const std::shared_ptr<zarn::computer_info>& computer) {
  // The partition is searched and the file read only when there is no such boot entry.
  return HasWakgBootEntry() || HasUefiLoaderConfiguration(computer);
}

bool CheckLoaderActivation(const std::shared_ptr<zarn::computer_info>& computer, std::uint32_t kind) {
  // The loader directory has to open and the kind be in range even on a UEFI machine, since both
  // tests come before that branch.
  std::unique_ptr<LoaderDir> dir = OpenLoaderDir(computer);
  if (!dir) return false;
  if (kind > 2) return false;
  if (Uefi::IsUefiBootAvailable()) return IsUefiLoaderActivated(computer);
  if (kind == 0) return Found(*dir, u"kqz.dat");
  for (const char16_t* name : {u"kernel.dat", u"bootmenu.exe", u"mouse.com"}) {
    if (!Found(*dir, name)) return false;
  }
  // Kinds 1 and 2 need the three files present and this one absent: with all four found the result
  // is false.
  return !Found(*dir, u"not_serv.dat");
}

std::shared_ptr<zarn::WakgActivator> CreateWakgActivator() { return std::make_shared<Activator>(); }

}  // namespace LoaderActivator

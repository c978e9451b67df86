// The fixers of GRUB loaders on the EFI system partition: a GRUB 2 EFI
// loader anywhere on the partition (with the shim's fallback loader copied
// as fallback.efi where the distribution put fbx64.efi), and the Red Hat
// GRUB legacy loader in \EFI\redhat (its grub.conf copied beside the
// default loader).
#pragma once

#include <string>
#include <vector>

#include "core/products/zarn/cfg_os/grub_supp/uefi_common_esp_fixer.h"

namespace zarn::Grub2 {

class Grub2EspFixer : public CommonEspFixer {
 public:
  Grub2EspFixer(std::shared_ptr<partition_info> esp, std::u16string loaderPath)
      : CommonEspFixer(std::move(esp)), loaderPath_(std::move(loaderPath)) {}
  Common::Error IsFixAvailable(bool& available) override;
  // fbx64.efi in EFI\Boot copied to fallback.efi there.
  Common::Error AdditionalFix() override;
  std::u16string GetLoaderFileName() override { return loaderPath_; }
  // "<vendor> GRUB 2 Loader", or "GRUB 2 Loader" without a vendor folder.
  std::u16string GetBootEntryDescription() override;

 private:
  std::u16string loaderPath_;
};

}  // namespace zarn::Grub2

namespace zarn::Grub1 {

class RhelEspFixer : public CommonEspFixer {
 public:
  using CommonEspFixer::CommonEspFixer;
  // \EFI\redhat\grub.efi and \EFI\redhat\grub.conf are both there.
  Common::Error IsFixAvailable(bool& available) override;
  // grub.conf copied as <default loader's name>.conf ("bootx64.conf").
  Common::Error CopyAdditionalFiles(i_dir& root, i_dir& target, std::vector<std::u16string>& created) override;
  std::uint64_t AdditionalFilesSize(i_dir& root) override;
  std::u16string GetLoaderFileName() override { return u"\\EFI\\redhat\\grub.efi"; }
  std::u16string GetBootEntryDescription() override { return u"Red Hat  Boot Loader"; }
};

}  // namespace zarn::Grub1

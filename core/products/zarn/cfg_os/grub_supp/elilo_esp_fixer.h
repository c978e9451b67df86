// The fixer of an ELILO loader on the EFI system partition: elilo.efi beside
// its elilo.conf, both from the folder the configuration's path names. The
// default placement copies the loader as the default loader and the files of
// its folder (configuration, kernels, initial RAM disks; not its subfolders)
// beside it, where elilo.efi looks for them.
#pragma once

#include <string>
#include <vector>

#include "core/products/zarn/cfg_os/grub_supp/uefi_common_esp_fixer.h"

namespace zarn::Lilo {

class ELiloEspFixer : public CommonEspFixer {
 public:
  // The loader is the configuration's path with its first "elilo.conf"
  // replaced by "elilo.efi"; none without it.
  ELiloEspFixer(std::shared_ptr<partition_info> esp, std::u16string configPath);
  // The loader and its configuration are both there.
  Common::Error IsFixAvailable(bool& available) override;
  Common::Error CopyAdditionalFiles(i_dir& root, i_dir& target, std::vector<std::u16string>& created) override;
  std::uint64_t AdditionalFilesSize(i_dir& root) override;
  std::u16string GetLoaderFileName() override { return loaderPath_; }
  // "<vendor> ELILO Loader", or "ELILO Loader" without a vendor folder.
  std::u16string GetBootEntryDescription() override;

 private:
  std::u16string loaderPath_;
  std::u16string configPath_;
};

}  // namespace zarn::Lilo

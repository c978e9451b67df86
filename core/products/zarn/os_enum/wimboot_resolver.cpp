#include "core/products/zarn/os_enum/wimboot_resolver.h"

#include <string>

#include "core/file/wim/wim_overlay.h"

namespace zarn {

bool HasWimOverlay(i_dir& directory) {
  std::unique_ptr<ri_file> file;
  const bool present = Wim::OpenWimOverlayFile(directory, file).IsOk() && file;
  directory.ClearError();
  return present;
}

std::unique_ptr<i_dir> OpenWimbootRoot(const std::shared_ptr<partition_info>& partition) {
  if (!partition) return nullptr;
  return partition->OpenRootDirectory(false);
}

}  // namespace zarn

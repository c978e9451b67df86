// The root of a Windows system partition as OS inspection reads it. A
// WIMBoot volume (one holding "/System Volume Information/WimOverlay.dat")
// keeps most system files as WOF reparse points whose data lies in a WIM
// archive on some partition of the computer; its root is wrapped so that
// reading such a file gives its content from the archive, and opening it for
// writing is refused (0x4000C). Everything else reaches the real directory.
#pragma once

#include <memory>

#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"

namespace zarn {

// The partition's root opened with read-write false, wrapped when the volume
// holds a WIM overlay; null when the root does not open.
std::unique_ptr<i_dir> OpenWimbootRoot(const std::shared_ptr<partition_info>& partition);
// The directory's volume holds "/System Volume Information/WimOverlay.dat".
bool HasWimOverlay(i_dir& directory);

}  // namespace zarn

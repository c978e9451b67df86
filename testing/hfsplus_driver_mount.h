// An HFS+ volume file mounted with the engine's HFS+ driver for a test, with
// the drive table naming the file (as every test of the engine sets it), and
// the driver's own objects reached the way the framework reaches them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/file/dir.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "core/file/filesys/hfsplus/hfsplus_dir.h"
#include "core/file/filesys/hfsplus/hfsplus_file.h"
#include "testing/image_disk.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace testkit {

struct HfsMount {
  // `readOnly` asks for a read-only mount (the probe's second extra value).
  explicit HfsMount(const std::filesystem::path& volume, bool readOnly = false, std::uint32_t cacheKey = 0x4846)
      : table(volume.string() + ".drives") {
    WriteFile(table, "image " + volume.string() + " bus=usb\n");
    env = std::make_unique<ScopedEnv>("CORVANE_DRIVES", table.string());
    disk = std::make_unique<ImageDisk>(volume);
    driver = new hfsplus::HFSPlusDriver(disk.get(), 0, disk->SectorCount(), cacheKey, nullptr, 0, readOnly ? 1 : 0);
    root.reset(driver->OpenRootDirectory());
  }
  // Unmounts: the last reference lets the driver go.
  ~HfsMount() { Unmount(); }
  void Unmount() { root.reset(); }
  rio_dir& Root() { return dynamic_cast<rio_dir&>(*root); }
  // The driver's directory object of a folder path ("" or "/" the root),
  // held by the framework's cache.
  hfsplus::HFSPlusDirectoryObject& Dir(const std::u16string& path = u"") {
    return dynamic_cast<hfsplus::HFSPlusDirectoryObject&>(*driver->OpenPath(path.empty() ? u"/" : path));
  }

  std::filesystem::path table;
  std::unique_ptr<ScopedEnv> env;
  std::unique_ptr<ImageDisk> disk;
  hfsplus::HFSPlusDriver* driver = nullptr;  // owned by its references
  std::unique_ptr<i_dir> root;
};

}  // namespace testkit

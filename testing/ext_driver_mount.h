// An ext volume file mounted with the engine's ext driver for a test, and a
// host file's bytes; the readers every driver test shares are in
// driver_reads.h.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/common/text_convert.h"
#include "core/file/dir.h"
#include "core/file/filesys/extfs/extfs.h"
#include "testing/driver_reads.h"
#include "testing/ext_images.h"
#include "testing/image_disk.h"

namespace testkit {

// The driver on a volume file; it lives while the root adapter does.
struct ExtMount {
  explicit ExtMount(const std::filesystem::path& volume, std::uint32_t cacheKey = 160) {
    disk = std::make_unique<testkit::ImageDisk>(volume);
    driver = new extfs::ExtfsDriver(disk.get(), 0, disk->SectorCount(), cacheKey);
    root.reset(driver->OpenRootDirectory());
  }
  ~ExtMount() { root.reset(); }
  rio_dir& Root() { return dynamic_cast<rio_dir&>(*root); }

  std::unique_ptr<testkit::ImageDisk> disk;
  extfs::ExtfsDriver* driver = nullptr;  // owned by its references
  std::unique_ptr<i_dir> root;
};

inline std::string FileBytes(const std::filesystem::path& path) {
  std::string data(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) {
    if (std::fread(data.data(), 1, data.size(), f) != data.size()) ADD_FAILURE() << "short read of " << path;
    std::fclose(f);
  }
  return data;
}

}  // namespace testkit

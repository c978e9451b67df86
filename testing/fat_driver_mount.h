// A FAT volume file mounted with the engine's FAT driver for a test: the
// driver lives while the root adapter (or any adapter taken from it) does,
// and Unmount drops the root so that the driver flushes and goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/file/dir.h"
#include "core/file/filesys/fat.h"
#include "testing/image_disk.h"

namespace testkit {

struct FatDriverMount {
  explicit FatDriverMount(const std::filesystem::path& volume, std::uint32_t sectorSize = 512,
                          std::uint32_t cacheKey = 77) {
    disk = std::make_unique<ImageDisk>(volume, sectorSize);
    driver = new FATDriver(disk.get(), 0, disk->SectorCount(), cacheKey);
    root.reset(driver->OpenRootDirectory());
  }
  ~FatDriverMount() { Unmount(); }
  FatDriverMount(const FatDriverMount&) = delete;
  FatDriverMount& operator=(const FatDriverMount&) = delete;

  rio_dir& Root() { return dynamic_cast<rio_dir&>(*root); }
  // The directory adapter of a path ("sub\\dir").
  std::unique_ptr<i_dir> Dir(const char16_t* path) { return std::unique_ptr<i_dir>(root->OpenDir(path)); }
  void Unmount() {
    root.reset();
    driver = nullptr;
  }

  std::unique_ptr<ImageDisk> disk;
  FATDriver* driver = nullptr;  // owned by its references
  std::unique_ptr<i_dir> root;
};

}  // namespace testkit

// A host for the HFS+ metadata objects until the driver class exists: a test
// driver over a volume file (the image disk's sector size is the device's)
// with the read-only flag and clean mask the objects share. It flushes its
// buffers and lets go of the volume when it goes.
#pragma once

#include <filesystem>
#include <memory>

#include "core/file/filesys/hfsplus/hfsplus_journal.h"
#include "testing/fake_fs_driver.h"
#include "testing/image_disk.h"

namespace testkit {

struct HfsPlusHost {
  // The whole file is the volume; `sectors` other than 0 makes the driver's
  // volume that many sectors instead.
  explicit HfsPlusHost(const std::filesystem::path& volume, std::uint32_t sectorSize = 512,
                       std::uint64_t sectors = 0, std::uint32_t cacheKey = 0x4853)
      : disk(std::make_unique<ImageDisk>(volume, sectorSize)) {
    if (sectors == 0) sectors = std::filesystem::file_size(volume) / sectorSize;
    driver = std::make_unique<FakeFsDriver>(disk.get(), 0, sectors, cacheKey);
    driver->AddReference();  // the mount's: adapters never delete the driver
    context.driver = driver.get();
  }
  std::unique_ptr<ImageDisk> disk;
  std::unique_ptr<FakeFsDriver> driver;
  hfsplus::VolumeContext context;
};

}  // namespace testkit

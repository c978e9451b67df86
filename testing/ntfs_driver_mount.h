// An NTFS volume file mounted with the engine's NTFS driver for a test, with
// CORVANE_DRIVES pointing at an empty drive table beside the volume: the
// driver lives while the root adapter (or any adapter taken from it) does;
// the destructor flushes it and drops the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/file/dir.h"
#include "core/file/filesys/ntfs/ntfs_directory.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "testing/image_disk.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace testkit {

struct NtfsDriverMount {
  explicit NtfsDriverMount(const std::filesystem::path& volume, std::uint32_t cacheKey, std::uint32_t sectorSize = 512)
      : drives(volume.parent_path() / "drives.txt"),
        env("CORVANE_DRIVES", drives.string()),
        disk((WriteFile(drives, std::string()), volume), sectorSize) {
    driver = new ntfs::NTFSDriver(&disk, 0, disk.Image().SectorCount(), cacheKey, {}, nullptr, 0);
    root.reset(driver->OpenRootDirectory());
  }
  ~NtfsDriverMount() { Unmount(); }
  NtfsDriverMount(const NtfsDriverMount&) = delete;
  NtfsDriverMount& operator=(const NtfsDriverMount&) = delete;

  // Writes everything back and lets the driver go.
  void Unmount() {
    if (!root) return;
    driver->Flush();
    root.reset();
  }
  rio_dir& Root() { return dynamic_cast<rio_dir&>(*root); }
  // The driver's folder of an id (0: the root).
  ntfs::NTFSDirectory& Folder(std::uint64_t id = 0) {
    return dynamic_cast<ntfs::NTFSDirectory&>(*driver->GetDirectory(id));
  }
  // The driver's iterator on an entry of a folder.
  std::unique_ptr<FileSystemDriver::IteratorObject> Entry(const std::u16string& name, std::uint64_t folder = 0) {
    return std::unique_ptr<FileSystemDriver::IteratorObject>(Folder(folder).GetIterator(name));
  }

  std::filesystem::path drives;
  ScopedEnv env;
  ImageDisk disk;
  ntfs::NTFSDriver* driver = nullptr;  // owned by its references
  std::unique_ptr<i_dir> root;
};

}  // namespace testkit

// The driver the HFS+ fuzz targets hang the metadata objects on: a driver
// with nothing of its own, so every read and write goes through the objects
// under test.
#pragma once

#include <cstdint>

#include "core/file/filesys/filesys_win.h"

namespace hfsplus_fuzz {

class HostDriver : public FileSystemDriverWindows {
 public:
  using FileSystemDriverWindows::FileSystemDriverWindows;
  void GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override {
    *total = *free = *available = 0;
  }
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override {
    if (size) buffer[0] = 0;
  }
  int CompareNames(const file_identifier*, const file_identifier*) override { return 0; }
  DirectoryObject* OpenDirById(std::uint64_t) override { return nullptr; }
  const char* FSType() override { return "HFS+"; }
  std::uint64_t RootDirectoryId() override { return 2; }
};

}  // namespace hfsplus_fuzz

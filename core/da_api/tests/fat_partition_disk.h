// A drive-table disk image with one FAT16 partition of 32 MiB at sector 2048
// (four-sector clusters) that holds the given files, made with mkfs.fat and
// mtools; the tests of the façade's file-level services run on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "testing/fat_images.h"
#include "testing/images.h"

namespace testkit {

struct FatPartitionDisk {
  static constexpr std::uint64_t kStart = 2048;
  static constexpr std::uint64_t kSectors = 32 * 2048;
  static constexpr std::uint64_t kClusterBytes = 4 * 512;

  std::filesystem::path volume;  // the partition's file system as made
  std::filesystem::path image;   // the disk

  // Makes `dir`/volume.img and `dir`/disk.img.
  static FatPartitionDisk Make(const std::filesystem::path& dir, const std::string& label,
                               const std::map<std::string, std::string>& files) {
    FatPartitionDisk disk{dir / "volume.img", dir / "disk.img"};
    MakeFatVolume(disk.volume, {kSectors * 512, 16, 4, 2, label, kStart});
    AddFatFiles(disk.volume, files);
    MakeSparseFile(disk.image, 48 * kMiB);
    WriteMbrTable(disk.image, {{kStart, kSectors, "6"}});
    CopyInto(disk.image, kStart * 512, disk.volume);
    return disk;
  }
  // The partition as it stands on the disk now, copied out to `out`.
  std::filesystem::path PartitionNow(const std::filesystem::path& out) const {
    CopyOut(image, kStart * 512, kSectors * 512, out);
    return out;
  }
};

}  // namespace testkit

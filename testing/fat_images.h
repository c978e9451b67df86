// FAT volumes for tests of the FAT processors, made with mkfs.fat and filled
// with mtools: chosen FAT width, cluster size and FAT count, long names, deep
// folders and files fragmented by interleaved copies and deletions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace testkit {

struct FatVolumeShape {
  std::uint64_t bytes = 0;
  int fatBits = 0;         // 12, 16, 32 or 0 for mkfs.fat's choice
  int clusterSectors = 0;  // 0 for mkfs.fat's choice
  int fatCount = 2;
  std::string label = "FATVOL";
  std::uint64_t hiddenSectors = 0;
};
void MakeFatVolume(const std::filesystem::path& volume, const FatVolumeShape& shape);

// Puts `files` sample files (up to `maxBytes` each) into the root and into a
// folder, a file of long name in folders four levels deep, and fragmented
// files: small files are copied, every other one deleted, and larger files
// copied into the holes.
void FillFatVolume(const std::filesystem::path& volume, std::size_t files, std::size_t maxBytes, unsigned seed = 1);

// Every file of a FAT volume, extracted in one mcopy run: path inside the
// volume ("/"-separated, long names) -> contents.
std::map<std::string, std::string> ReadFatFiles(const std::filesystem::path& volume);

}  // namespace testkit

// FAT volumes for tests of the FAT processors, made with mkfs.fat and filled
// with mtools: chosen FAT width, cluster size and FAT count, long names, deep
// folders and files fragmented by interleaved copies and deletions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testkit {

struct FatVolumeShape {
  std::uint64_t bytes = 0;
  int fatBits = 0;         // 12, 16, 32 or 0 for mkfs.fat's choice
  int clusterSectors = 0;  // 0 for mkfs.fat's choice
  int fatCount = 2;
  std::string label = "FATVOL";
  std::uint64_t hiddenSectors = 0;
  int sectorSize = 0;  // bytes per logical sector, 0 for mkfs.fat's 512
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

// One entry of `mdir -a -/`: its path inside the volume ("/"-separated, by
// long name when it has one), its short name ("LONGFI~1.TEX"), whether it is
// a directory, its size and its write time to the minute ("2026-12-14 14:57").
struct FatListing {
  std::string path;
  std::string shortName;
  bool directory = false;
  std::uint64_t size = 0;
  std::string stamp;
};
// Every entry but "." and "..", in mdir's order.
std::vector<FatListing> ListFat(const std::filesystem::path& volume);
// `mattrib -/`: path -> the attribute letters set ("A", "HR", "" ...).
std::map<std::string, std::string> FatAttributes(const std::filesystem::path& volume);
// `mtype` of one file of the volume ("/"-separated path).
std::string ReadFatFile(const std::filesystem::path& volume, const std::string& path);
// `fsck.fat -n -v`: the verdict and the volume's free clusters as it counts
// them (-1 when it printed no count).
struct FatCheck {
  bool ok = false;
  std::int64_t freeClusters = -1;
  std::string output;
};
FatCheck CheckFatCounting(const std::filesystem::path& volume);

}  // namespace testkit

// HFS+ volumes for the tests: xorriso writes a hybrid ISO whose Apple
// partition map holds an HFS+ volume, and the kit cuts that volume out,
// grows it and lifts its software lock. sleuthkit (fsstat, fls), 7zz and
// grub-fstest judge and read the results. Every helper fails the current test
// (with the tool's output) when a tool fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "testing/images.h"

namespace testkit {

// Where a volume's geometry stands, read from its primary header.
struct HfsPlusGeometry {
  std::uint32_t blockSize = 0;
  std::uint32_t totalBlocks = 0;
  std::uint32_t freeBlocks = 0;
};

// An HFS+ volume file with the files of the host folder `tree`, made by
// `xorriso -as mkisofs -hfsplus`: 2048-byte blocks, 4096-byte catalog nodes,
// no journal, no attributes file, attributes 0x8100 (unmounted, software
// lock) and no free block. With `bytes` above xorriso's size (a multiple of
// 2048, at most what the allocation file maps: 32 MiB) the volume grows to
// it: totalBlocks and freeBlocks follow, the new blocks are free but for the
// last (the alternate header's), and the alternate header moves to the new
// end. `writable` clears the software lock (0x8000) in both copies.
HfsPlusGeometry MakeHfsPlus(const std::filesystem::path& volume, const std::filesystem::path& tree,
                            std::uint64_t bytes = 0, bool writable = false);

// The volume header copies of a volume file: primary at byte 1024, alternate
// 1024 bytes before the end.
std::uint64_t HfsAlternateHeaderOffset(const std::filesystem::path& volume);
// Reads both copies, lets `edit` change each (512 bytes, big-endian fields)
// and writes them back.
void PatchHfsHeaders(const std::filesystem::path& volume, const std::function<void(std::span<std::uint8_t, 512>)>& edit);

// fsstat's "Name: value" lines ("Number of Free Blocks" -> "0"); a line
// without a value ("Volume Unmounted Properly") maps to "".
std::map<std::string, std::string> HfsFsstat(const std::filesystem::path& volume);
// fsstat and fls -r accept the volume, 7zz t tests every file and
// grub-fstest lists its root.
Verdict CheckHfsPlus(const std::filesystem::path& volume);
// The files as 7zz lists them (path -> size), folders left out.
std::map<std::string, std::uint64_t> ListHfsWith7zz(const std::filesystem::path& volume);

}  // namespace testkit

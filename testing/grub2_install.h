// GRUB 2 for BIOS installed on disk images as GRUB's own installer would:
// grub-mkimage builds the core image, boot.img from grub-pc-bin goes into
// sector 0 (the BIOS parameter block and the partition table kept, the
// kernel sector set, the boot drive 0xFF), and the core image's first sector
// gets the block list of the rest: a contiguous run when it is embedded
// after the MBR or in a BIOS boot partition, the file's sectors as
// grub-fstest lists them when it stays a file (core.img on ext2).
//
// The tree FillGrub2Tree makes boots to a marker text: grub.cfg echoes it,
// with the modules of GRUB's normal mode beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// A core image of grub-mkimage for BIOS disks with this prefix and these
// modules embedded.
std::vector<std::uint8_t> MakeGrub2Core(const std::string& prefix, const std::vector<std::string>& modules);

// Fills `tree` with boot/grub/grub.cfg (prints `marker`), the normal mode's
// modules in boot/grub/i386-pc and boot/grub/core.img = `core`.
void FillGrub2Tree(const std::filesystem::path& tree, const std::vector<std::uint8_t>& core, const std::string& marker);

// Sector runs {first, count}.
using SectorRuns = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The sectors of a file as grub-fstest lists them, relative to the start of
// partition `number` ("msdos" or "gpt" scheme).
SectorRuns Grub2FileSectors(const std::filesystem::path& image, const std::string& scheme, int number,
                            const std::string& path);

// boot.img into sector 0, pointing at `kernelSector`.
void WriteGrub2BootImage(const std::filesystem::path& image, std::uint64_t kernelSector);

// The core image at `first` (contiguous) with its block list, and sector 0
// pointing at it.
void EmbedGrub2Core(const std::filesystem::path& image, std::uint64_t first, const std::vector<std::uint8_t>& core);

// core.img of partition `number` (starting at `start`) as it lies there: its
// first sector gets the block list of the others and sector 0 points at it.
// Returns the file's runs on the disk.
SectorRuns LinkGrub2Core(const std::filesystem::path& image, const std::string& scheme, int number,
                         std::uint64_t start, const std::string& path);

// The block list stored in a core image's first sector (the slots from 0x1F4
// down), as {first, count} runs.
SectorRuns StoredBlockList(const std::vector<std::uint8_t>& firstSector);

// Boots the image (a copy, so the image stays as it is) in qemu with SeaBIOS
// and answers whether the screen shows `marker` within `limit`.
bool Grub2BootsToMarker(const std::filesystem::path& image, const std::string& marker, std::chrono::seconds limit);

}  // namespace testkit

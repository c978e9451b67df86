// GRUB legacy for BIOS installed on disk images from the stage files of
// Debian's grub-legacy (0.97, /usr/lib/grub/x86_64-pc): stage1 into sector
// 0 (the BIOS parameter block and the partition table kept), and either a
// stage 1.5 or stage 2 copied into the sectors after it with the block list
// of its own rest, or stage1 pointing at the file stage2 of an ext2 volume,
// whose first sector gets the block list of the file's sectors as debugfs
// lists its data blocks. The stage headers' device fields name the
// partition: a stage 1.5's stage 2 device on drive 0xFF (the boot drive), a
// stage 2's install partition with its top byte 0.
//
// The tree FillGrub1Tree makes boots to a menu whose one title is a marker
// (Grub2BootsToMarker of grub2_install.h looks for it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// A stage file of grub-legacy ("stage1", "stage2", "e2fs_stage1_5", ...).
std::vector<std::uint8_t> Grub1StageFile(const std::string& name);

// Fills `tree` with boot/grub/stage2, boot/grub/e2fs_stage1_5,
// boot/grub/fat_stage1_5 and boot/grub/menu.lst, whose one entry is titled
// `marker`.
void FillGrub1Tree(const std::filesystem::path& tree, const std::string& marker);

// Sector runs {first, count}.
using Grub1Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// stage1 into sector 0, loading the sector `first` at `segment` from the
// boot drive.
void WriteGrub1Stage1(const std::filesystem::path& image, std::uint64_t first, std::uint16_t segment);

// The stage file `name` copied to the sectors from `first` with the block
// list of its rest, its device fields naming partition `partition` (from
// 0), and stage1 pointing at it.
void EmbedGrub1Stage(const std::filesystem::path& image, std::uint64_t first, const std::string& name,
                     std::uint8_t partition);

// The sectors of the file `path` of the ext2 volume at `start` of the
// image, from the data blocks debugfs's stat lists.
Grub1Runs Grub1FileSectors(const std::filesystem::path& image, std::uint64_t start, std::uint64_t sectors,
                           const std::string& path);

// The file stage2 of the ext2 partition `partition` (from 0, at `start`, of
// `sectors`) as it lies: its first sector gets the block list of the rest
// and the partition, stage1 points at it. Returns the file's runs.
Grub1Runs LinkGrub1Stage2(const std::filesystem::path& image, std::uint64_t start, std::uint64_t sectors,
                          std::uint8_t partition);

// The block list stored in a stage's first sector, as {first, count} runs.
Grub1Runs StoredGrub1BlockList(const std::vector<std::uint8_t>& firstSector);

}  // namespace testkit

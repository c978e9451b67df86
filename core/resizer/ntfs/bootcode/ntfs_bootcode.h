// The boot program that the NTFS format puts in the first clusters of $Boot.
//
// Sector 0 carries the parameter fields of an NTFS boot sector with their fixed
// values (jump EB 52 90, "NTFS    ", media 0xF8 at 0x15, 0x80 at 0x24 and
// 0x26, index block code 8 at 0x44, 55 AA at 0x1FE) and zeros where the format
// writes the volume's figures. Started at 0000:7C00 with DL = the BIOS disk, it
// reads the rest of itself and the volume through extended (LBA) reads from the
// hidden-sector start, looks "BOOTMGR" (else "NTLDR") up in the root folder's
// $I30 index through $MFT's run list, loads that file's unnamed $DATA to
// 2000:0000 and jumps there with DL = the BIOS disk.
// When it cannot, it shows "A disk read error occurred", "BOOTMGR is missing"
// or "BOOTMGR is compressed" (a loader it cannot load) and "Press
// Ctrl+Alt+Del to restart", and halts. The boot restore writes the same
// program as the boot manager's boot record of a partition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace resizer {

inline constexpr std::size_t kNtfsBootProgramSize = 4096;

// The program's bytes, assembled from ntfs_boot.asm by the build.
std::span<const std::uint8_t, kNtfsBootProgramSize> NtfsBootProgram();

}  // namespace resizer

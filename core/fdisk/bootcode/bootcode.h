// The loader that our MBR carries in bytes 0-425 of sector 0.
//
// It moves itself to 0000:0600, starts the boot sector named by a valid
// advanced-boot record (bytes 426-439) or else the first active partition's
// boot sector at 0000:7C00 with DL = its BIOS disk and DS:SI = its partition
// entry, and prints a short line and halts when nothing can be started. It
// leaves bytes 426-511 (advanced-boot area, disk signature, partition entries,
// 55 AA) to whoever writes the sector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Fdisk {

inline constexpr std::size_t kBuiltinMbrBootCodeSize = 426;

// The loader's bytes, assembled from mbr_boot.asm by the build.
std::span<const std::uint8_t, kBuiltinMbrBootCodeSize> BuiltinMbrBootCode();

}  // namespace Fdisk

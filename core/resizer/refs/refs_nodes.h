// What the ReFS processors of both versions share: the boot-sector check, the
// rows of a tree node's index area, and the backup boot sector a move writes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/resizer/generic/fs_processor.h"

namespace resizer::refs {

// The geometry a checked boot sector gives.
struct BootGeometry {
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t clusters = 0;
};
// Reads sector 0 of `processor` and checks it as a boot sector of `version`
// (1: 64 KiB clusters only; 3: 4 or 64 KiB); InvalidFileSystem when it is
// not one, "Invalid partition size." when it is larger than the partition,
// LimitOf32Bit past 2^32 - 1 clusters. `serial` gets the serial number's
// 8 bytes.
BootGeometry CheckBootSector(FSProcessor& processor, std::uint8_t version, std::uint8_t (&serial)[8]);

// One row of a node: its key and value, where they lie in the row, and the
// row's flags.
struct NodeRow {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
  std::uint32_t keyOffset = 0;
  std::uint32_t valueOffset = 0;
  std::uint16_t flags = 0;
};
// The rows of a node's index area (the node from its body on) in key order,
// every bound checked; CorruptNode on any that fails. Version 1 keeps the end
// of its key index at 24 of the header and whole 32-bit row offsets.
std::vector<NodeRow> ParseIndexArea(std::span<const std::uint8_t> area, bool version1);

// Writes the boot sector again to the file system's last sector, the place
// of its backup.
void WriteBackupBootSector(FSProcessor& processor);

}  // namespace resizer::refs

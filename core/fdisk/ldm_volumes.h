// What the classic model reaches of the dynamic-disk layer, which sits above
// it and installs these at start-up: the sector device of a composed volume
// built from its layout record (for vol_handler::CreateMapped) and the
// creation of dynamic volumes through the classic model. Without an
// installed layer both refuse.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/error.h"
#include "core/fdisk/parttypes.h"

class holder;
class stddisk;
class vol_handler;

// A composed volume built from a layout record: its device (a disk of the
// classic model over the volume), size in sectors and volume GUID.
struct MappedVolume {
  std::unique_ptr<stddisk> disk;
  std::uint64_t sectorCount = 0;
  GuidBytes volumeGuid{};
};
using MappedDiskFactory = Common::Error (*)(std::span<const std::uint8_t> layoutRecord, MappedVolume& out);
void SetMappedDiskFactory(MappedDiskFactory factory);
// Builds through the installed factory; refused without one.
Common::Error BuildMappedVolume(std::span<const std::uint8_t> layoutRecord, MappedVolume& out);

namespace Fdisk::Old {

// What a creation takes and gives back: the volume id (0 for a new one), the
// boot flag, the id the new holder takes (when the volume id is not 0) and
// the volume handler handed to the new holder (one reference, taken over).
struct CreateRecord {
  std::uint32_t volumeId = 0;
  std::uint8_t boot = 0;
  std::uint32_t holderId = 0;
  vol_handler* handler = nullptr;
};

using CreatePartitionHook = holder* (*)(bool real, holder* source, CreateRecord& record, std::uint64_t size,
                                         stddisk* disk, bool retain);
void SetCreatePartitionHook(CreatePartitionHook hook);
// Passes its arguments to the installed creation unchanged; null without one.
holder* CreatePartitionForward(bool real, holder* source, CreateRecord& record, std::uint64_t size, stddisk* disk,
                               bool retain);

}  // namespace Fdisk::Old

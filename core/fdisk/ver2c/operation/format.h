// What the create request hands to the file-system formatter. The formatter
// lives in a higher layer (the resizers); it installs itself through
// SetFormatPartition, and without it a create cannot finish.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/include/fdisk/ver2/simpdisk.h"

class ResizerCallback;  // progress callback of the formatter

namespace Fdisk::Operation {

// File-system kind numbers of the formatter's kind table.
enum class FsKind : std::int32_t { Fat16 = 14, Fat32 = 15, Exfat = 16, Ntfs = 10 };

struct TargetParameters {
  std::int32_t wantedKind = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t reservedSectors = 0;
  std::uint8_t fatCount = 0;
  std::uint16_t rootSize = 0;
  bool enable64KClusters = false;
  std::uint32_t bytesPerInode = 0;
  std::uint32_t fsOptions = 0;
  std::uint32_t fsOptionsMask = 0;
  bool disableFitting = false;
  bool minimizeSize = false;
  bool newSerialNumber = false;
  bool setLabel = false;
  std::u16string label;
  std::uint32_t extPartitionStart = 0;
  bool noGeometryFixUp = false;
  ResizerCallback* callback = nullptr;
  bool forceCheck = false;
};

// The region to format: `length` sectors from `start` of `disk`.
struct PartitionParameters {
  std::uint32_t sectorSize = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  SimpleDisk* disk = nullptr;
};

using FormatPartitionFn = std::function<Common::Error(const PartitionParameters&, const TargetParameters&)>;
void SetFormatPartition(FormatPartitionFn format);
const FormatPartitionFn& GetFormatPartition();

}  // namespace Fdisk::Operation

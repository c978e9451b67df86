// Reiser4 volumes from outside: the input is the start of a volume of 16 MiB
// (the rest reads as zeros), so the superblocks, the first bitmap block, the
// journal header and footer and a log near the start lie in it. The
// processor reads the superblocks, loads the bitmap, walks and checks the
// log, hands out the copy's bitmap and sets a label (into the in-memory
// copy). Every failure must be one of the resizer's errors, never a crash
// or a hang.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/common/error.h"
#include "core/resizer/reiser4/fs_reis4.h"
#include "fuzz/input_disk.h"

namespace {
constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectors = 16 * 2048;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::InputDisk disk(data, std::min<std::size_t>(size, 1 << 20), kSectorSize, kSectors);
  resizer::Reiser4Processor processor;
  processor.SetPlacement(&disk, kSectorSize, 0, kSectors, nullptr, 0);
  try {
    processor.ReadSuperblock();
    processor.ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    processor.GetBitmap(used);
    resizer::PartitionParameters info;
    processor.GetInformation(info);
    resizer::TargetParameters target;
    target.setLabel = 1;
    std::memcpy(target.label, u"fuzz", 10);
    processor.SetVolumeLabel(target);
  } catch (const Common::Error&) {
    // A refused volume: the expected outcome for most inputs.
  }
  return 0;
}

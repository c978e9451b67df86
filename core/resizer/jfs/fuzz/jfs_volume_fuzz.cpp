// JFS aggregates from outside: the input is the start of a volume of 32 MiB
// (the rest reads as zeros). The processor reads the superblock, the quick
// counts, the full check and the used-block bitmap, and sets a label (into
// the in-memory copy). Every failure must be one of the resizer's errors.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/common/error.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "fuzz/input_disk.h"

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectors = 32 * 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::InputDisk disk(data, std::min<std::size_t>(size, 1 << 20), kSectorSize, kSectors);
  for (std::uint32_t mode : {1u, 0u}) {
    resizer::JFSProcessor processor;
    processor.SetPlacement(&disk, kSectorSize, 0, kSectors, nullptr, 0);
    try {
      processor.ReadSuperblock();
      processor.ReadControlStructures(mode, nullptr);
      if (mode == 0) {
        resizer::Bitmap used;
        processor.GetBitmap(used);
        resizer::TargetParameters target;
        target.setLabel = 1;
        std::memcpy(target.label, u"fuzz", 10);
        processor.SetVolumeLabel(target);
      }
    } catch (const Common::Error&) {
      // A refused volume: the expected outcome for most inputs.
    }
  }
  return 0;
}

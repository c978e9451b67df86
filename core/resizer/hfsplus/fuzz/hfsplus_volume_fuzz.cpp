// HFS+ and HFSX volumes from outside: the input is the start of a volume of
// 16 MiB (the rest reads as zeros), so a journal whose header and
// transactions lie in it is replayed too. Both processors read the header,
// replay the journal in memory, load the B-trees, build the used-block
// bitmap and read the label; then the journal is written home (into the
// in-memory copy). Every failure must be one of the resizer's errors, never
// a crash or a hang.
#include <algorithm>
#include <cstdint>

#include "core/common/error.h"
#include "core/resizer/hfsplus/hfsplus_processor.h"
#include "fuzz/input_disk.h"

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectors = 16 * 2048;

template <typename Processor>
void Drive(fuzzdisk::InputDisk& disk) {
  Processor processor;
  processor.SetPlacement(&disk, kSectorSize, 0, kSectors, nullptr, 0);
  try {
    processor.ReadSuperblock();
    processor.ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    processor.GetBitmap(used);
    resizer::PartitionParameters info;
    processor.GetInformation(info);
    processor.FixAfterRestore(resizer::TargetParameters{});
  } catch (const Common::Error&) {
    // A refused volume: the expected outcome for most inputs.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::InputDisk disk(data, std::min<std::size_t>(size, 1 << 20), kSectorSize, kSectors);
  Drive<resizer::HFSPlusProcessor>(disk);
  Drive<resizer::HFSXProcessor>(disk);
  return 0;
}

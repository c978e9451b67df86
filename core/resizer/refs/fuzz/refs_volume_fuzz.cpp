// ReFS volumes from outside for the resizer's processors (version 3, then
// 1): a 512 MiB volume of which the input names the 4 KiB chunks that are
// not zero (fuzz/chunk_map_disk.h; the same input form as the ReFS
// drivers' target). Each processor reads the boot sector, a superblock, the
// checkpoints, its tables (container, object, volume information, cluster
// allocator) and builds the used-cluster bitmap. Every failure must be one
// of the resizer's errors, never a crash or a hang.
#include <cstdint>

#include "core/common/error.h"
#include "core/resizer/refs/refs_processor.h"
#include "core/resizer/refs/refs_v1_processor.h"
#include "fuzz/chunk_map_disk.h"

namespace {

constexpr std::uint64_t kVolumeBytes = 512ull << 20;

template <typename Processor>
void Drive(fuzzdisk::ChunkMapDisk& disk) {
  Processor processor;
  processor.SetPlacement(&disk, 512, 0, kVolumeBytes / 512, nullptr, 0);
  try {
    processor.ReadSuperblock();
    processor.ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    processor.GetBitmap(used);
    resizer::PartitionParameters info;
    processor.GetInformation(info);
  } catch (const Common::Error&) {
    // A refused volume: the expected outcome for most inputs.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::ChunkMapDisk disk(data, size, kVolumeBytes);
  Drive<resizer::ReFSProcessor>(disk);
  Drive<resizer::ReFSv1Processor>(disk);
  return 0;
}

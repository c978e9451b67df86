// XFS volumes from outside: a volume of 32 MiB made of the 4 KiB chunks the
// input names (fuzz/sparse_input_disk.h), so that the headers of every
// allocation group and the log can be reached by small inputs. The processor
// reads the superblock, builds the used-block bitmap from the free-space
// trees and free lists, looks at the log, and writes a label (into the
// in-memory copy). Every failure must be one of the resizer's errors, never a
// crash or a hang.
#include <cstdint>

#include "core/common/error.h"
#include "core/resizer/xfs/xfs_processor.h"
#include "fuzz/memory_disk.h"
#include "fuzz/sparse_input_disk.h"

namespace {

constexpr std::uint64_t kVolumeBytes = 32 << 20;
constexpr std::uint32_t kChunkBytes = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = fuzzdisk::FromChunks(data, size, kVolumeBytes, kChunkBytes);
  fuzzdisk::MemorySimpleDisk disk(bytes);
  resizer::XFSProcessor processor;
  processor.SetPlacement(&disk, bytes.sectorSize, 0, bytes.Sectors(), nullptr, 0);
  try {
    processor.ReadSuperblock();
    processor.ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    processor.GetBitmap(used);
    resizer::PartitionParameters info;
    processor.GetInformation(info);
    resizer::TargetParameters target;
    target.setLabel = 1;
    target.label[0] = u'F';
    processor.SetVolumeLabel(target);
  } catch (const Common::Error&) {
    // A refused volume: the expected outcome for most inputs.
  }
  return 0;
}

// ReiserFS volumes from outside: the input is the start of a volume of 8 MiB
// (the rest reads as zeros), so a journal of small blocks lies in it. The
// processor reads the superblock, replays the journal into its remap table,
// loads the used-block bitmap, walks the whole tree, hands out the replay view and sets a label
// (into the in-memory copy). Every failure must be one of the resizer's
// errors, never a crash or a hang.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/common/error.h"
#include "core/resizer/reiserfs/fs_reis.h"
#include "fuzz/input_disk.h"

namespace {
constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectors = 8 * 2048;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::InputDisk disk(data, std::min<std::size_t>(size, 1 << 20), kSectorSize, kSectors);
  resizer::ReiserFSProcessor processor;
  processor.SetPlacement(&disk, kSectorSize, 0, kSectors, nullptr, 0);
  try {
    processor.ReadSuperblock();
    processor.ReadControlStructures(1, nullptr);
    resizer::Bitmap used;
    processor.GetBitmap(used);
    processor.PerformFullCheck();
    resizer::PartitionParameters info;
    processor.GetInformation(info);
    auto view = processor.GetJournalReplayDisk();
    resizer::TargetParameters target;
    target.setLabel = 1;
    std::memcpy(target.label, u"fuzz", 10);
    processor.SetVolumeLabel(target);
  } catch (const Common::Error&) {
    // A refused volume: the expected outcome for most inputs.
  }
  return 0;
}

// FAT and exFAT volumes from outside: the input is the start of a volume of
// 64 MiB (the rest reads as zeros). Each of the three processors reads its
// boot sector and, when that passes, its FATs and directories; then each FAT
// processor walks the tree with a file filter and fixes the volume after a
// restore with the walk's filter bitmap (deleting entries, writing
// directories and FATs into the in-memory copy). Every failure must be one of
// the resizer's errors.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/resizer/exfat/exfat_processor.h"
#include "core/resizer/fat/fat_processor.h"
#include "fuzz/input_disk.h"

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectors = 64 * 2048;

template <typename P>
void Read(fuzzdisk::InputDisk& disk) {
  P processor;
  processor.SetPlacement(&disk, kSectorSize, 0, kSectors, nullptr, 0);
  try {
    processor.ReadSuperblock();
    processor.ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    processor.GetBitmap(used);
  } catch (const Common::Error&) {
    // A refused volume: the expected outcome for most inputs.
  }
}

// Answers 0 to 4 from a hash of the path: every decision is taken somewhere.
class HashFilter : public BackupFileFilter {
 public:
  std::int32_t Filter(const char16_t* path) override {
    std::uint32_t h = 0;
    for (; *path; ++path) h = h * 31 + *path;
    return static_cast<std::int32_t>(h % 5);
  }
};

template <typename P>
void FilterAndRestore(fuzzdisk::InputDisk& disk) {
  try {
    resizer::Bitmap kept;
    resizer::FileFilterArg filter{&kept};
    {
      P walker;
      walker.SetPlacement(&disk, kSectorSize, 0, kSectors, nullptr, 0);
      walker.ReadSuperblock();
      HashFilter visitor;
      walker.TraverseDirectoryTree(&visitor, u"1", false);
      walker.GetFilterBitmap(&filter);
      resizer::Bitmap used;
      walker.GetBitmap(used);
    }
    P restorer;
    restorer.SetPlacement(&disk, kSectorSize, 0, kSectors, nullptr, 0);
    restorer.ReadSuperblock();
    restorer.SetFileFilterBitmap(&filter);
    resizer::TargetParameters target;
    target.keepBootGeometry = 1;
    restorer.FixAfterRestore(target);
  } catch (const Common::Error&) {
    // A refused volume: the expected outcome for most inputs.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::InputDisk disk(data, std::min<std::size_t>(size, 1 << 20), kSectorSize, kSectors);
  Read<resizer::FAT16Processor>(disk);
  Read<resizer::FAT32Processor>(disk);
  Read<resizer::ExFATProcessor>(disk);
  FilterAndRestore<resizer::FAT16Processor>(disk);
  FilterAndRestore<resizer::FAT32Processor>(disk);
  return 0;
}

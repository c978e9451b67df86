// An NTFS volume from outside, walked by the file filter and repaired as
// after a filtered restore: the input is the start of a 2 MiB volume of
// 512-byte sectors (the rest reads as zeros). The processor reads the boot
// sector, walks the directory tree with a filter that answers from a hash of
// each path, and a second processor removes the left-out files from an
// in-memory copy (freeing records, rewriting bitmaps and folder indexes).
// Every failure must be one of the resizer's errors; none may hang.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/common/error.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "fuzz/input_disk.h"

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectors = 2 * 2048;

// Answers 0 to 4 from a hash of the path: every decision is taken somewhere.
class HashFilter : public BackupFileFilter {
 public:
  std::int32_t Filter(const char16_t* path) override {
    std::uint32_t h = 0;
    for (; *path; ++path) h = h * 31 + *path;
    return static_cast<std::int32_t>(h % 5);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::InputDisk disk(data, size, kSectorSize, kSectors);
  try {
    resizer::Bitmap value;
    const resizer::FileFilterArg filter{&value};
    {
      resizer::NTFSProcessor walker;
      walker.SetPlacement(&disk, kSectorSize, 0, kSectors, nullptr, 0);
      walker.ReadSuperblock();
      HashFilter visitor;
      walker.TraverseDirectoryTree(&visitor, u"1", false);
      walker.GetFilterBitmap(&filter);
    }
    if (!filter.Present()) return 0;
    resizer::NTFSProcessor restorer;
    restorer.SetPlacement(&disk, kSectorSize, 0, kSectors, nullptr, 0);
    restorer.ReadSuperblock();
    restorer.SetFileFilterBitmap(&filter);
    resizer::TargetParameters target;
    target.keepBootGeometry = 1;
    restorer.FixAfterRestore(target);
  } catch (const Common::Error&) {
    // A refused volume: the expected outcome for most inputs.
  }
  return 0;
}

// JFS aggregates from outside: the input's first 512 KiB are the start of a
// volume of 32 MiB, the rest lies at the start of its last MiB, where the
// inline log of an aggregate of that size begins; everything else reads as
// zeros. The processor reads the superblock, the quick counts, the full check
// (with the log replayed into its overlay when the aggregate was left
// mounted) and the used-block bitmap, sets a label, replays the log in write
// mode (into the in-memory copy), shrinks the aggregate into 20 MiB of
// another disk that keeps nothing, and moves it 1 MiB right over itself
// while shrinking it to 20 MiB (the donor's case). Every failure must be one
// of the resizer's errors.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/common/error.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "core/resizer/jfs/jfs_processor.h"

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectors = 32 * 2048;
constexpr std::size_t kHead = 512 * 1024;
constexpr std::uint64_t kTailAt = 31 * 1024 * 1024;

// The two held pieces of the volume; writes change them, the rest is zeros.
class SplitDisk : public Fdisk::SimpleDisk {
 public:
  SplitDisk(const std::uint8_t* data, std::size_t size) {
    const std::size_t head = std::min(size, kHead);
    head_.assign(data, data + head);
    tail_.assign(data + head, data + size);
    sectorSize_ = kSectorSize;
    size_ = kSectors - 1;
  }
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = (first + i) * kSectorSize;
      std::uint8_t* sector = bytes + i * kSectorSize;
      std::vector<std::uint8_t>& held = at >= kTailAt ? tail_ : head_;
      const std::uint64_t offset = at >= kTailAt ? at - kTailAt : at;
      const std::size_t n = offset < held.size() ? std::min<std::size_t>(kSectorSize, held.size() - offset) : 0;
      if (op == Fdisk::kIoWrite) {
        if (n) std::memcpy(held.data() + offset, sector, n);
        continue;
      }
      std::memset(sector, 0, kSectorSize);
      if (n) std::memcpy(sector, held.data() + offset, n);
    }
    return {};
  }

 private:
  std::vector<std::uint8_t> head_, tail_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SplitDisk disk(data, std::min<std::size_t>(size, 1 << 20));
  for (std::uint32_t mode : {1u, 0u, 2u, 3u, 4u}) {
    resizer::JFSProcessor processor;
    processor.SetPlacement(&disk, kSectorSize, 0, kSectors, nullptr, 0);
    try {
      processor.ReadSuperblock();
      if (mode == 3 || mode == 4) {
        SplitDisk elsewhere(nullptr, 0);
        resizer::JFSProcessor destination;
        if (mode == 3)
          destination.SetPlacement(&elsewhere, kSectorSize, 0, 20 * 2048, nullptr, 0);
        else
          destination.SetPlacement(&disk, kSectorSize, 2048, 20 * 2048, nullptr, 0);
        destination.CalculateParameters(resizer::TargetParameters{}, &processor);
        destination.Resize(processor);
        continue;
      }
      if (mode == 2) {
        processor.FixAfterRestore(resizer::TargetParameters{});
        continue;
      }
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

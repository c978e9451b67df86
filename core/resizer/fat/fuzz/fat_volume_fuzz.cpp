// FAT and exFAT volumes from outside: the input is the start of a volume of
// 64 MiB (the rest reads as zeros). Each of the three processors reads its
// boot sector and, when that passes, its FATs and directories; every failure
// must be one of the resizer's errors.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/resizer/exfat/exfat_processor.h"
#include "core/resizer/fat/fat_processor.h"

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectors = 64 * 2048;

class InputDisk : public Fdisk::SimpleDisk {
 public:
  InputDisk(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {
    sectorSize_ = kSectorSize;
    size_ = kSectors - 1;
  }
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = (first + i) * kSectorSize;
      std::uint8_t* sector = out + i * kSectorSize;
      if (op == Fdisk::kIoWrite) continue;  // nothing here writes; drop it if it did
      std::memset(sector, 0, kSectorSize);
      if (at < bytes_.size()) std::memcpy(sector, bytes_.data() + at, std::min<std::uint64_t>(kSectorSize, bytes_.size() - at));
    }
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

template <typename P>
void Read(InputDisk& disk) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputDisk disk(data, std::min<std::size_t>(size, 1 << 20));
  Read<resizer::FAT16Processor>(disk);
  Read<resizer::FAT32Processor>(disk);
  Read<resizer::ExFATProcessor>(disk);
  return 0;
}

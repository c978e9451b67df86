// FAT volumes from outside, read by the engine's FAT driver: the input is the
// start of a volume of 64 MiB with 512-byte sectors (the rest reads as
// zeros). When the driver accepts it, every entry of the tree is listed and
// every file read through the adapters, as a copy of the volume would. Every
// failure must be an error recorded in an adapter, never a crash or a hang.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/file/filesys/fat.h"
#include "fuzz/driver_walk.h"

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
    if (count > kSectors || first > kSectors - count)
      return Common::Error(CORVANE_HERE, 0x102001, u"Transfer beyond the end of the disk.");
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = (first + i) * kSectorSize;
      std::uint8_t* sector = out + i * kSectorSize;
      if (op == Fdisk::kIoWrite) {
        if (at < bytes_.size())
          std::memcpy(bytes_.data() + at, sector, std::min<std::uint64_t>(kSectorSize, bytes_.size() - at));
        continue;
      }
      std::memset(sector, 0, kSectorSize);
      if (at < bytes_.size())
        std::memcpy(sector, bytes_.data() + at, std::min<std::uint64_t>(kSectorSize, bytes_.size() - at));
    }
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputDisk disk(data, size);
  ProbeArguments arguments;
  arguments.device = &disk;
  arguments.sectorCount = kSectors;
  arguments.cacheKey = 1;
  FileSystemDriver* driver = FATDriver::Probe(arguments);
  if (!driver) return 0;
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());  // the driver goes with the last adapter
  char16_t label[16];
  root->GetVolumeLabel(label, 16);
  std::uint64_t total = 0, free = 0, available = 0;
  root->GetDriveSize(&total, &free, &available);
  std::vector<std::uint8_t> buffer;
  int entries = 0;
  fuzzdisk::WalkTree(*root, fuzzdisk::WalkLimits{}, 0, entries, buffer);
  return 0;
}

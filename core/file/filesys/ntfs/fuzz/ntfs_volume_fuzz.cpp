// An NTFS volume from outside: the input is the start of a 16 MiB volume of
// 512-byte sectors (the rest reads as zeros). When the driver mounts it, the
// first records are opened and every attribute record of each is read (up to
// 1 MiB), mapped and located; then the write gate runs (the $Volume flags, the
// root index looked up for the hibernation file, the $LogFile restart pages
// checked and cleaned; its writes go nowhere). Every failure must be one of
// the driver's errors; none may hang.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "core/common/error.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/include/fdisk/ver2/simpdisk.h"

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectors = 16 * 2048;
constexpr std::uint64_t kRecords = 96;
constexpr std::uint64_t kReadLimit = 1 << 20;

class InputDisk : public Fdisk::SimpleDisk {
 public:
  InputDisk(const std::uint8_t* data, std::size_t size) : bytes_(data, data + std::min<std::size_t>(size, kSectors * kSectorSize)) {
    sectorSize_ = kSectorSize;
    size_ = kSectors - 1;
  }
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    if (op != Fdisk::kIoRead) return {};  // writes are taken and dropped; the input stays as it is
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = (first + i) * kSectorSize;
      std::uint8_t* sector = out + i * kSectorSize;
      std::memset(sector, 0, kSectorSize);
      if (at < bytes_.size()) std::memcpy(sector, bytes_.data() + at, std::min<std::uint64_t>(kSectorSize, bytes_.size() - at));
    }
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

void ReadRecord(ntfs::NTFSDriver& driver, std::uint64_t number, std::vector<std::uint8_t>& scratch) {
  ntfs::RecordHold record(driver, driver.RecordCache().Open(number));
  for (ntfs::Attribute* a = record->NextAttributeRecord(nullptr); a;) {
    try {
      const std::uint64_t n = std::min(a->Size(), kReadLimit);
      (void)a->Read(0, n, scratch.data());
      std::map<std::uint64_t, std::uint64_t> map;
      (void)a->GetAllocationMap(0, ~std::uint64_t{0}, map);
      std::uint64_t first = 0, count = 0;
      a->GetPhysLocation(0, first, count);
    } catch (const Common::Error&) {
      // Damage inside one attribute; the walk goes on.
    }
    ntfs::Attribute* next = nullptr;
    try {
      next = record->NextAttributeRecord(a);
    } catch (const Common::Error&) {
      next = nullptr;
    }
    record->ReleaseAttribute(a);
    a = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputDisk disk(data, size);
  std::vector<std::uint8_t> scratch(kReadLimit);
  try {
    ntfs::NTFSDriver driver(&disk, 0, kSectors, 0x4E544655, {}, nullptr, 0);
    std::uint64_t total = 0, free = 0, available = 0;
    driver.GetSizes(&total, &free, &available);
    for (std::uint64_t number = 0; number < kRecords; ++number) {
      try {
        ReadRecord(driver, number, scratch);
      } catch (const Common::Error&) {
        // A free or damaged record.
      }
    }
    try {
      driver.PrepareLogFile();
    } catch (const Common::Error&) {
      // An unclean volume is refused; damage on the way is raised.
    }
  } catch (const Common::Error&) {
    // A refused volume.
  }
  return 0;
}

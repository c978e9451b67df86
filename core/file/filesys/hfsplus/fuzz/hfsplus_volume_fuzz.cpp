// HFS+ volumes from outside, mounted read-only by the engine's HFS+ driver
// through its probe factory. The input's first byte chooses the sector size
// (bit 0: 4096 bytes, which the driver refuses), the rest is the volume from
// its first byte on. A volume shorter than its header's totalBlocks says
// (up to 32 MiB) is padded with zeros to that size, and its primary header
// is copied to where the alternate one lies, so that a seed needs to hold
// only the bytes up to its last used block. When the driver accepts the
// volume, every folder is listed, every file read and every link target
// read. Every failure must be an error recorded in an adapter, never a
// crash, a hang or a write.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "fuzz/disk_bytes.h"
#include "fuzz/driver_walk.h"
#include "fuzz/memory_disk.h"

namespace {

namespace H = Codec::HfsPlus;

constexpr std::uint64_t kMaxVolumeBytes = 32ull << 20;

// The volume the header asks for, its alternate header in place.
void CompleteVolume(fuzzdisk::DiskBytes& disk) {
  constexpr std::size_t kHeaderAt = H::kVolumeHeaderOffset;
  if (disk.bytes.size() < kHeaderAt + H::kVolumeHeaderSize) return;
  const H::ConstVolumeHeaderView header(std::span<const std::uint8_t, H::kVolumeHeaderSize>(disk.bytes.data() + kHeaderAt, H::kVolumeHeaderSize));
  const std::uint64_t wanted = std::uint64_t{header.TotalBlocks()} * header.BlockSize();
  if (wanted > disk.bytes.size() && wanted <= kMaxVolumeBytes && wanted % disk.sectorSize == 0)
    disk.bytes.resize(wanted, 0);
  const std::size_t alternate = disk.bytes.size() - 1024;
  if (alternate <= kHeaderAt) return;
  if (std::all_of(disk.bytes.begin() + static_cast<std::ptrdiff_t>(alternate),
                  disk.bytes.begin() + static_cast<std::ptrdiff_t>(alternate + H::kVolumeHeaderSize),
                  [](std::uint8_t b) { return b == 0; }))
    std::memcpy(disk.bytes.data() + alternate, disk.bytes.data() + kHeaderAt, H::kVolumeHeaderSize);
}

// Refuses every write: the mount is read-only and must not try one.
class ReadOnlyMemoryDisk : public fuzzdisk::MemorySimpleDisk {
 public:
  using MemorySimpleDisk::MemorySimpleDisk;
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    if (op == Fdisk::kIoWrite) __builtin_trap();
    return MemorySimpleDisk::IoOp(op, first, buffer, count);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = fuzzdisk::FromInput(data, size);
  if (bytes.bytes.size() > kMaxVolumeBytes) return 0;
  CompleteVolume(bytes);
  ReadOnlyMemoryDisk disk(bytes);
  ProbeArguments arguments;
  arguments.device = &disk;
  arguments.sectorCount = bytes.Sectors();
  arguments.cacheKey = 1;
  arguments.extra2 = 1;  // the read-only request
  FileSystemDriver* driver = hfsplus::HFSPlusDriver::Probe(arguments);
  if (!driver) return 0;
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());  // the driver goes with the last adapter
  char16_t label[32];
  root->GetVolumeLabel(label, 32);
  std::vector<std::uint8_t> buffer;
  int entries = 0;
  fuzzdisk::WalkTree(*root, fuzzdisk::WalkLimits{}, 0, entries, buffer);
  return 0;
}

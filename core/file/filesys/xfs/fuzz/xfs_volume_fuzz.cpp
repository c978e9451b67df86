// XFS volumes from outside, read by the engine's XFS driver: the input is the
// start of a volume of 320 MiB (the first byte chooses the sector size; the
// rest of the volume reads as zeros, so the input needs to hold only the
// metadata near the start). When the driver accepts it, the whole tree is
// listed, every file read, and every entry backed up. Every failure must be
// an error recorded in an adapter, never a crash or a hang.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/file/filesys/xfs/xfs.h"
#include "fuzz/disk_bytes.h"
#include "fuzz/driver_walk.h"

namespace {

constexpr std::uint64_t kVolumeBytes = 320ull << 20;

// The input's bytes, then zeros up to the volume's size.
class ZeroTailDisk : public Fdisk::SimpleDisk {
 public:
  explicit ZeroTailDisk(const fuzzdisk::DiskBytes& bytes) : bytes_(bytes) {
    SetSectorSize(bytes.sectorSize);
    geometry_.sectorsPerTrack = 63;
    geometry_.highestHead = 254;
    SetSize(kVolumeBytes / bytes.sectorSize - 1);
  }
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    if (op != Fdisk::kIoRead) return Common::Error(CORVANE_HERE, 0x100404, u"Only reads.");
    const std::uint64_t sectors = kVolumeBytes / bytes_.sectorSize;
    if (count > sectors || first > sectors - count)
      return Common::Error(CORVANE_HERE, 0x102001, u"Transfer beyond the end of the disk.");
    const std::uint64_t from = first * bytes_.sectorSize, length = count * bytes_.sectorSize;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out, 0, static_cast<std::size_t>(length));
    if (from < bytes_.bytes.size())
      std::memcpy(out, bytes_.bytes.data() + from, static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes_.bytes.size() - from)));
    return {};
  }

 private:
  const fuzzdisk::DiskBytes& bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzdisk::DiskBytes bytes = fuzzdisk::FromInput(data, size);
  ZeroTailDisk disk(bytes);
  ProbeArguments arguments;
  arguments.device = &disk;
  arguments.sectorCount = kVolumeBytes / bytes.sectorSize;
  arguments.cacheKey = 1;
  FileSystemDriver* driver = xfs::XFSDriver::Probe(arguments);
  if (!driver) return 0;
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());  // the driver goes with the last adapter
  char16_t label[17];
  root->GetVolumeLabel(label, 17);
  std::vector<std::uint8_t> buffer;
  int entries = 0;
  fuzzdisk::WalkTree(*root, fuzzdisk::WalkLimits{}, 0, entries, buffer);
  // Backups of the root's entries, with their attributes and data.
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  for (int n = 0; it && !it->Failed() && n < 50; it->Next(), ++n) {
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    fuzzdisk::BackUpEntry(*root, id.get());
    std::unique_ptr<i_dir::iterator> again(root->GetIterator(it->FileName().c_str()));
  }
  return 0;
}

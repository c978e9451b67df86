// ext volumes from outside, walked for a file-level backup and repaired as
// after a filtered restore: the input names the non-zero 1 KiB chunks of a
// 4 MiB volume. The processor walks the directory tree with a filter that
// answers from a hash of each path while it computes the files' digests,
// hands out its filter and used-block bitmaps, another hashes the whole
// volume against those digests (following the orphan list), one repairs a
// copy of the volume as after a whole restore (the orphan list settled:
// deletions dropped, pending truncations finished) and a last processor
// removes the left-out files from the same in-memory volume (directory
// entries, inodes, counts, bitmaps). Every failure must be one of the
// resizer's errors; none may hang.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/file/filesys/extfs/fuzz/ext_fuzz_volume.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/file_filter.h"

namespace {

constexpr std::uint32_t kExtKinds =
    (1u << resizer::kFSExt2) | (1u << resizer::kFSExt3) | (1u << resizer::kFSExt4);

// Answers 0 to 4 from a hash of the path: every decision is taken somewhere.
class HashFilter : public BackupFileFilter {
 public:
  std::int32_t Filter(const char16_t* path) override {
    std::uint32_t h = 0;
    for (; *path; ++path) h = h * 31 + *path;
    return static_cast<std::int32_t>(h % 5);
  }
};

std::unique_ptr<resizer::FSProcessor> Detect(Fdisk::SimpleDisk& disk, std::uint64_t sectors) {
  resizer::PartitionParameters record;
  record.disk = &disk;
  record.sectorSize = disk.GetSectorSize();
  record.partitionSectors = sectors;
  record.candidateKinds = kExtKinds;
  return resizer::DetectSourceFSProcessor(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    resizer::RegisterExt2Processor();
    resizer::RegisterExt3Processor();
    resizer::RegisterExt4Processor();
    return true;
  }();
  static_cast<void>(registered);
  fuzzdisk::DiskBytes bytes = extfs_fuzz::VolumeOf(data, size);
  fuzzdisk::MemorySimpleDisk disk(bytes);
  try {
    resizer::Bitmap kept, blocks, hashed, unchanged, metadata, starts;
    std::vector<std::uint8_t> digests;
    const resizer::FileFilterArg filter{&kept};
    {
      // As a backup runs it: the walk set up, then done by the hash.
      std::unique_ptr<resizer::FSProcessor> walker = Detect(disk, bytes.Sectors());
      HashFilter visitor;
      walker->SetHashOption(16);
      walker->TraverseDirectoryTree(&visitor, u"1", true);
      const std::uintptr_t args[3] = {reinterpret_cast<std::uintptr_t>(&hashed),
                                      reinterpret_cast<std::uintptr_t>(&digests),
                                      reinterpret_cast<std::uintptr_t>(&unchanged)};
      walker->GetIncrementalHash(args);
      const std::uintptr_t fsArgs[2] = {reinterpret_cast<std::uintptr_t>(&metadata),
                                        reinterpret_cast<std::uintptr_t>(&starts)};
      walker->GetFSBitmaps(fsArgs);
      walker->GetFilterBitmap(&filter);
      walker->GetBitmap(blocks);
    }
    {
      // The whole volume's hash, with the digests just made as the previous ones.
      std::unique_ptr<resizer::FSProcessor> hasher = Detect(disk, bytes.Sectors());
      const std::uintptr_t args[3] = {reinterpret_cast<std::uintptr_t>(&hashed),
                                      reinterpret_cast<std::uintptr_t>(&digests),
                                      reinterpret_cast<std::uintptr_t>(&unchanged)};
      hasher->GetIncrementalHash(args);
    }
    {
      // A whole restore's fix-up, on a copy: the filtered one below starts
      // from the volume as the backup saw it.
      fuzzdisk::DiskBytes copy = bytes;
      fuzzdisk::MemorySimpleDisk copyDisk(copy);
      try {
        Detect(copyDisk, copy.Sectors())->FixAfterRestore(resizer::TargetParameters{});
      } catch (const Common::Error&) {
      }
    }
    if (!filter.Present()) return 0;
    std::unique_ptr<resizer::FSProcessor> restorer = Detect(disk, bytes.Sectors());
    restorer->SetFileFilterBitmap(&filter);
    restorer->FixAfterRestore(resizer::TargetParameters{});
  } catch (const Common::Error&) {
    // A refused volume: the expected outcome for most inputs.
  }
  return 0;
}

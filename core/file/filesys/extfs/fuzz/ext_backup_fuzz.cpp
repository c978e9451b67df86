// ext volumes from outside, backed up entry by entry through the driver
// base's backup pump: the input names the non-zero 1 KiB chunks of a 4 MiB
// volume. Every entry of the tree (to a depth) and every folder itself is
// backed up into a writer that drops the chunks, so the records the backup
// reads (inodes, the in-inode and block extended attributes and ACLs, block
// maps and extent trees around holes, link targets) come from the input.
// Every failure must be an error recorded in an adapter, never a crash or a
// hang.
#include <cstdint>
#include <memory>

#include "core/file/filesys/extfs/fuzz/ext_fuzz_volume.h"
#include "fuzz/driver_walk.h"

namespace {

constexpr int kMaxDepth = 4;
constexpr int kMaxEntries = 300;

void BackUpTree(i_dir& dir, int depth, int& entries) {
  fuzzdisk::BackUpEntry(dir, nullptr);
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  for (; it && !it->Failed() && entries < kMaxEntries; it->Next(), ++entries) {
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    if (!id) continue;
    // Alternately with and without the data streams.
    fuzzdisk::BackUpEntry(dir, id.get(), (entries & 1) ? BackupFlag::kNoDataStreams : 0);
    if (it->FileType() != FileType::kDirectory || depth >= kMaxDepth) continue;
    std::unique_ptr<i_dir> sub(dir.OpenDir(it.get()));
    if (sub) BackUpTree(*sub, depth + 1, entries);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = extfs_fuzz::VolumeOf(data, size);
  fuzzdisk::MemorySimpleDisk disk(bytes);
  FileSystemDriver* driver = extfs_fuzz::ProbeExt(disk, bytes.Sectors());
  if (!driver) return 0;
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());  // the driver goes with the last adapter
  int entries = 0;
  if (root) BackUpTree(*root, 0, entries);
  return 0;
}

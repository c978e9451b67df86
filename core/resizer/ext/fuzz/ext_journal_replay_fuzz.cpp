// ext volumes whose journal needs recovery, from outside: the input names the
// non-zero 1 KiB chunks of a 4 MiB volume. The ext driver mounts the volume
// through the resizer's journal-replay view (the opener the program
// installs) and walks it; then the resizer opens the replayed view itself,
// every sector is read through it, its Commit writes the replay home, and the
// driver walks the volume the commit left. Every failure must be an engine
// error, never a crash or a hang.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/file/filesys/extfs/fuzz/ext_fuzz_volume.h"
#include "core/resizer/generic/journal_replay_opener.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/block_remap.h"
#include "fuzz/driver_walk.h"

namespace {

constexpr std::uint32_t kExtKinds =
    (1u << resizer::kFSExt2) | (1u << resizer::kFSExt3) | (1u << resizer::kFSExt4);
constexpr std::uint64_t kReadSectors = 128;

void ReplayAndCommit(fuzzdisk::MemorySimpleDisk& disk, std::uint64_t sectors) {
  resizer::PartitionParameters record;
  record.disk = &disk;
  record.sectorSize = disk.GetSectorSize();
  record.partitionSectors = sectors;
  record.candidateKinds = kExtKinds;
  std::unique_ptr<Fdisk::SimpleDisk> replay;
  if (resizer::OpenJournalReplayDisk(record, replay).HasError() || !replay) return;
  std::vector<std::uint8_t> buffer(kReadSectors * disk.GetSectorSize());
  for (std::uint64_t s = 0; s < sectors; s += kReadSectors)
    if (replay->IoOp(Fdisk::kIoRead, s, buffer.data(), kReadSectors).HasError()) return;
  if (auto* journal = dynamic_cast<resizer::JournalReplayDisk*>(replay.get()))
    static_cast<void>(journal->Commit());  // a failed commit is an answer like any other
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = [] {
    resizer::RegisterExt2Processor();
    resizer::RegisterExt3Processor();
    resizer::RegisterExt4Processor();
    resizer::InstallJournalReplayOpener();
    return true;
  }();
  static_cast<void>(installed);
  fuzzdisk::DiskBytes bytes = extfs_fuzz::VolumeOf(data, size);
  fuzzdisk::MemorySimpleDisk disk(bytes);
  fuzzdisk::WalkVolume(extfs_fuzz::ProbeExt(disk, bytes.Sectors()));
  ReplayAndCommit(disk, bytes.Sectors());
  // Another cache key: nothing cached before the commit is read after it.
  fuzzdisk::WalkVolume(extfs_fuzz::ProbeExt(disk, bytes.Sectors(), 2));
  return 0;
}

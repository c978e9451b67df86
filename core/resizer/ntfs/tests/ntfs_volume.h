// A volume file under test: the image device, a recorder of every transfer
// over it, and the partition record the resizer's entry functions take.
#pragma once

#include <filesystem>
#include <string>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/recording_disk.h"
#include "testing/testkit.h"

namespace resizer::ntfs_test {

// Registers the kinds the tests detect among (once per process).
inline void RegisterKinds() {
  static const bool done = [] {
    RegisterNoFSProcessor();
    RegisterNTFSProcessor();
    return true;
  }();
  (void)done;
}

struct Volume {
  Volume(const std::filesystem::path& file, std::uint32_t sectorSize = 512)
      : disk(file, sectorSize), recorder(disk) {
    RegisterKinds();
    record.disk = &recorder;
    record.sectorSize = sectorSize;
    record.startSector = 0;
    record.partitionSectors = std::filesystem::file_size(file) / sectorSize;
    record.kind = kFSNTFS;
    record.candidateKinds = 1u << kFSNTFS;
  }
  // Writes that reached the volume.
  std::uint64_t Writes() const {
    std::uint64_t n = 0;
    for (const auto& t : recorder.Transfers()) n += t.op == Fdisk::kIoWrite;
    return n;
  }
  testkit::ImageDisk disk;
  testkit::RecordingDisk recorder;
  PartitionParameters record;
};

// A processor placed on the whole volume with its boot sector read.
inline std::unique_ptr<NTFSProcessor> OpenProcessor(Volume& v) {
  auto p = std::make_unique<NTFSProcessor>();
  p->SetPlacement(&v.recorder, v.record.sectorSize, 0, v.record.partitionSectors, nullptr, 0);
  p->ReadSuperblock();
  return p;
}

// The message ids of an error chain, head first.
inline std::vector<Common::MessageId> Chain(const Common::Error& error) {
  std::vector<Common::MessageId> ids;
  for (const Common::ErrorRecord* r = error.Head(); r; r = r->cause) ids.push_back(r->messageId);
  return ids;
}

}  // namespace resizer::ntfs_test

// A volume file under test: the image device, a recorder of every transfer
// over it, and the partition record the resizer's entry functions take.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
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

// Our own full check of a volume file, as a source of a later resize reads
// it: what our resizer writes (the $MFTMirr copies included) must pass it.
inline void ExpectOwnCheckPasses(const std::filesystem::path& volume) {
  Volume v(volume);
  const Common::Error read = ReadControlStructures(v.record);
  EXPECT_TRUE(read.IsOk()) << std::hex << read.GetCode();
}

// A processor placed on the whole volume with its boot sector read.
inline std::unique_ptr<NTFSProcessor> OpenProcessor(Volume& v) {
  auto p = std::make_unique<NTFSProcessor>();
  p->SetPlacement(&v.recorder, v.record.sectorSize, 0, v.record.partitionSectors, nullptr, 0);
  p->ReadSuperblock();
  return p;
}

// A volume file made by mkntfs and filled by wimapply with a generated tree.
inline void MakeTreeVolume(const std::filesystem::path& volume, std::uint64_t bytes, const testkit::NtfsFormat& format,
                           const testkit::NtfsTreeShape& shape) {
  testkit::MakeNtfsVolume(volume, bytes, format);
  const testkit::TempDir work;
  testkit::WriteNtfsTree(work / "tree", shape);
  testkit::ApplyTreeToNtfs(volume, work / "tree", work.path());
}

// Sector ranges {first, count}.
using SectorRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The sectors of a volume file (512-byte sectors) whose contents a move
// needs, counted from `first`, where the volume lies on the image: its used
// clusters, less the metadata that is written anew without being read
// ($LogFile, $Bitmap, $MFT:$BITMAP, and $MFTMirr, rewritten from $MFT).
inline SectorRanges NeededSectors(const std::filesystem::path& volume, std::uint64_t first) {
  namespace ntfs = Codec::Ntfs;
  const std::uint64_t cluster = testkit::NtfsClusterBytes(volume);
  const std::uint64_t spc = cluster / 512;
  std::vector<std::uint8_t> bits;
  for (const auto& r : testkit::NtfsAttributeRuns(volume, ntfs::kBitmapRecord, ntfs::kData)) {
    const auto part = testkit::ReadBytes(volume, r.lcn * cluster, r.length * cluster);
    bits.insert(bits.end(), part.begin(), part.end());
  }
  // The bitmap's bits past the last cluster are set; the sector after the
  // last cluster holds the backup boot sector, which is written anew.
  std::vector<bool> used((std::filesystem::file_size(volume) / 512 - 1) / spc, false);
  for (std::size_t c = 0; c < used.size(); ++c) used[c] = bits[c / 8] & (1u << (c % 8));
  for (const auto& [record, type] : {std::pair{ntfs::kLogFileRecord, ntfs::kData}, std::pair{ntfs::kBitmapRecord, ntfs::kData},
                                     std::pair{ntfs::kMftRecord, ntfs::kBitmap}, std::pair{ntfs::kMftMirrRecord, ntfs::kData}}) {
    for (const auto& r : testkit::NtfsAttributeRuns(volume, record, type)) {
      for (std::uint64_t c = r.lcn; c < r.lcn + r.length; ++c) used[c] = false;
    }
  }
  SectorRanges needed;
  for (std::size_t c = 0; c < used.size(); ++c) {
    if (!used[c]) continue;
    if (!needed.empty() && needed.back().first + needed.back().second == first + c * spc) {
      needed.back().second += spc;
    } else {
      needed.push_back({first + c * spc, spc});
    }
  }
  return needed;
}

// The message ids of an error chain, head first.
inline std::vector<Common::MessageId> Chain(const Common::Error& error) {
  std::vector<Common::MessageId> ids;
  for (const Common::ErrorRecord* r = error.Head(); r; r = r->cause) ids.push_back(r->messageId);
  return ids;
}

}  // namespace resizer::ntfs_test

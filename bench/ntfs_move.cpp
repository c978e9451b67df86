// The NTFS move of the main job against the usual Linux pipeline: a 4 GiB
// donor about 30 % used, with files spread over it, whose start moves forward
// by 1 GiB while its end stays. Ours moves it in place; the pipeline shrinks a
// copy with ntfsresize and then moves the shrunken volume forward with dd, in
// chunks from its end backwards. Printed: both times and their ratio, and the
// bytes we write against the floor (the used bytes of the donated area plus
// the rebuilt metadata).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

#include "bench/timer.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "testing/image_disk.h"
#include "testing/ntfs_images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGapSectors = 2048;
constexpr std::uint64_t kVolumeBytes = 4096 * kMiB;
constexpr std::uint64_t kMoveBytes = 1024 * kMiB;
constexpr std::uint64_t kChunk = 64 * kMiB;

using bench::Seconds;

void NtfsMoveForward(benchmark::State& state) {
  resizer::RegisterNoFSProcessor();
  resizer::RegisterNTFSProcessor();
  testkit::TempDir dir;
  const auto volume = dir / "donor.vol";
  testkit::MakeNtfsVolume(volume, kVolumeBytes, {512, 4096, "DONOR", kGapSectors});
  testkit::NtfsTreeShape shape;
  shape.folders = 60;
  shape.filesPerFolder = 20;
  shape.maxFileBytes = 2 * kMiB;  // about 1.2 GB in 1200 files
  testkit::WriteNtfsTree(dir / "tree", shape);
  testkit::ApplyTreeToNtfs(volume, dir / "tree", dir.path());
  std::filesystem::remove_all(dir / "tree");
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, kGapSectors * 512 + kVolumeBytes);
  testkit::RunOk({"dd", "if=" + volume.string(), "of=" + image.string(), "bs=16M",
                  "seek=" + std::to_string(kGapSectors * 512), "oflag=seek_bytes", "conv=notrunc,sparse",
                  "status=none"});
  std::filesystem::remove(volume);

  double ours = 0, theirs = 0;
  std::uint64_t written = 0, floor = 0;
  for (auto _ : state) {
    const auto work = dir / "work.img";
    testkit::RunOk({"cp", "--sparse=always", image.string(), work.string()});
    {
      testkit::ImageDisk disk(work);
      testkit::RecordingDisk recorder(disk);
      resizer::PartitionParameters source = testkit::PlaceRecord(&recorder, kGapSectors, kVolumeBytes / 512);
      source.candidateKinds = 1u << resizer::kFSNTFS;
      resizer::TargetParameters wanted;
      wanted.kind = resizer::kFSNTFS;
      resizer::PartitionParameters destination = testkit::PlaceRecord(
          &recorder, kGapSectors + kMoveBytes / 512, (kVolumeBytes - kMoveBytes) / 512);
      const double t = Seconds([&] {
        if (resizer::QueryPartitionInfo(source).HasError() ||
            resizer::ResizePartition(destination, source, wanted, nullptr).HasError())
          state.SkipWithError("move failed");
      });
      state.SetIterationTime(t);
      ours += t;
      written = recorder.BytesWritten();
      // The floor: the used clusters of the donated area, and the new
      // $LogFile, $Bitmap and $MFT:$BITMAP.
      floor = (destination.logFileClusters + (destination.blockCount + 8 * 4096 - 1) / (8 * 4096)) * 4096;
    }
    {
      testkit::ImageDisk disk(image);
      resizer::NTFSProcessor p;
      p.SetPlacement(&disk, 512, kGapSectors, kVolumeBytes / 512, nullptr, 0);
      p.ReadSuperblock();
      p.ReadControlStructures(0, nullptr);
      floor += std::uint64_t{p.VolumeBitmap().CountUsed(0, static_cast<std::uint32_t>(kMoveBytes / 4096))} * 4096;
    }
    // The pipeline on a copy of the volume alone.
    const auto copy = dir / "pipeline.vol";
    testkit::RunOk({"dd", "if=" + image.string(), "of=" + copy.string(), "bs=16M", "skip=" + std::to_string(kGapSectors * 512),
                    "iflag=skip_bytes", "conv=sparse", "status=none"});
    theirs += Seconds([&] {
      testkit::RunOk({"ntfsresize", "-f", "-f", "-s", std::to_string(kVolumeBytes - kMoveBytes), copy.string()});
      for (std::uint64_t end = kVolumeBytes - kMoveBytes; end > 0;) {
        const std::uint64_t from = end > kChunk ? end - kChunk : 0;
        testkit::RunOk({"dd", "if=" + copy.string(), "of=" + copy.string(), "bs=1M",
                        "skip=" + std::to_string(from), "seek=" + std::to_string(from + kMoveBytes),
                        "count=" + std::to_string(end - from), "iflag=skip_bytes,count_bytes",
                        "oflag=seek_bytes", "conv=notrunc", "status=none"});
        end = from;
      }
    });
    std::filesystem::remove(copy);
    std::filesystem::remove(work);
  }
  state.counters["pipeline_seconds"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio_to_pipeline"] = ours / theirs;
  state.counters["bytes_written"] = static_cast<double>(written);
  state.counters["floor_bytes"] = static_cast<double>(floor);
}

BENCHMARK(NtfsMoveForward)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

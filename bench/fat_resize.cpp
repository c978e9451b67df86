// FAT32 resizes of the main job against fatresize, on the same disk image (an
// MBR partition at 1 MiB):
// - a 2 GiB donor of 4 KiB clusters, about 1 GiB of files of which every other
//   one is then deleted, shrinks at its end to 768 MiB keeping its cluster
//   size (the files past the new end move into the holes);
// - the same donor's start moves forward by 512 MiB with its end kept, the
//   main job's donor step; the peer is fatresize to 1.5 GiB followed by a dd
//   move of the shrunken volume, in 64 MiB chunks from its end backwards;
// - a 256 MiB rescue of 512-byte clusters holding about 150 MB grows in place
//   to 2 GiB, once with the cluster size the destination geometry chooses (4
//   KiB: every cluster is rewritten) and once keeping 512-byte clusters;
// - a 512 MiB rescue of 4 KiB clusters (FAT32 needs 65525 clusters at least)
//   holding about 150 MB grows in place to 2 GiB keeping them.
// Each side runs three times on its own copy of the image, the file data
// synced to disk before its clock stops. Printed per case: our mean time,
// fatresize's, their ratio, the bytes we write and the 1-minute load average
// when the case started.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "bench/timer.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "testing/fat_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGapSectors = 2048;
constexpr std::uint64_t kChunk = 64 * kMiB;

using bench::Seconds;

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// About `fillBytes` of files (64 KiB to 4 MiB, random contents) in eight
// folders of the volume file; with `holes`, every other file is deleted
// afterwards so that the rest lies spread over the filled area.
void FillVolume(const std::filesystem::path& volume, const std::filesystem::path& scratch, std::uint64_t fillBytes,
                bool holes) {
  std::mt19937_64 random(7);
  std::vector<std::string> names;
  std::uint64_t total = 0;
  for (int n = 0; total < fillBytes; ++n) {
    const std::string folder = "D" + std::to_string(n % 8);
    std::filesystem::create_directories(scratch / folder);
    const std::uint64_t size = 64 * 1024 + random() % (4 * kMiB - 64 * 1024);
    std::string contents(size, '\0');
    for (std::size_t k = 0; k + 8 <= contents.size(); k += 8) {
      const std::uint64_t v = random();
      std::memcpy(&contents[k], &v, 8);
    }
    const std::string name = folder + "/F" + std::to_string(n) + ".BIN";
    testkit::WriteFile(scratch / name, contents);
    names.push_back(name);
    total += size;
  }
  std::vector<std::string> copy = {testkit::FindTool("mcopy"), "-s", "-i", volume.string()};
  for (int f = 0; f < 8; ++f) copy.push_back((scratch / ("D" + std::to_string(f))).string());
  copy.push_back("::");
  testkit::RunOk(copy);
  if (holes) {
    std::vector<std::string> del = {testkit::FindTool("mdel"), "-i", volume.string()};
    for (std::size_t i = 0; i < names.size(); i += 2) del.push_back("::" + names[i]);
    testkit::RunOk(del);
  }
  std::filesystem::remove_all(scratch);
}

// A disk image with one FAT partition (type 0x0C) at 1 MiB holding `volume`,
// `diskBytes` long.
void MakeDisk(const std::filesystem::path& volume, const std::filesystem::path& image, std::uint64_t diskBytes) {
  testkit::MakeSparseFile(image, diskBytes);
  const std::uint64_t sectors = std::filesystem::file_size(volume) / 512;
  testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()},
                 "start=" + std::to_string(kGapSectors) + ", size=" + std::to_string(sectors) + ", type=c\n");
  testkit::CopyInto(image, kGapSectors * 512, volume);
}

struct Resize {
  std::uint64_t volumeBytes;
  std::uint32_t clusterSectors;  // of the source
  std::uint64_t fillBytes;
  bool holes;
  std::uint64_t newBytes;
  std::uint32_t wantedClusterSectors;  // 0: the destination geometry chooses
  std::uint64_t shift = 0;             // the start moves forward by this many bytes
};

void RunResize(benchmark::State& state, const Resize& c) {
  resizer::RegisterNoFSProcessor();
  resizer::RegisterFAT16Processor();
  resizer::RegisterFAT32Processor();
  state.counters["load_avg_1m"] = LoadAverage();
  testkit::TempDir dir;
  const auto volume = dir / "volume.vol";
  testkit::MakeFatVolume(volume, {c.volumeBytes, 32, static_cast<int>(c.clusterSectors), 2, "BENCH", kGapSectors});
  FillVolume(volume, dir / "tree", c.fillBytes, c.holes);
  const auto image = dir / "disk.img";
  const std::uint64_t diskBytes = kGapSectors * 512 + std::max(c.volumeBytes, c.newBytes) + kMiB;
  MakeDisk(volume, image, diskBytes);
  std::filesystem::remove(volume);

  double ours = 0, theirs = 0;
  std::uint64_t written = 0;
  int peerExit = 0;
  for (auto _ : state) {
    const auto work = dir / "work.img";
    testkit::RunOk({"cp", "--sparse=always", image.string(), work.string()});
    testkit::RunOk({"sync", work.string()});
    {
      testkit::ImageDisk disk(work);
      testkit::RecordingDisk recorder(disk);
      resizer::PartitionParameters source = testkit::PlaceRecord(&recorder, kGapSectors, c.volumeBytes / 512);
      source.candidateKinds = 1u << resizer::kFSFAT32;
      resizer::TargetParameters wanted;
      wanted.kind = resizer::kFSFAT32;
      wanted.wantedClusterSectors = c.wantedClusterSectors;
      resizer::PartitionParameters destination =
          testkit::PlaceRecord(&recorder, kGapSectors + c.shift / 512, c.newBytes / 512);
      bool changed = false;
      const double t = Seconds([&] {
        if (resizer::QueryPartitionInfo(source).HasError() ||
            resizer::ResizePartition(destination, source, wanted, &changed).HasError())
          state.SkipWithError("resize failed");
        // On the disk, as the peer's run ends.
        testkit::RunOk({"sync", work.string()});
      });
      state.SetIterationTime(t);
      ours += t;
      written = recorder.BytesWritten();
      // Figures count only for a result that fsck.fat accepts.
      const auto result = dir / "result.vol";
      testkit::CopyOut(work, destination.startSector * 512, destination.fsSectors * 512, result);
      if (!testkit::CheckFat(result).ok) state.SkipWithError("fsck.fat refuses the result");
      std::filesystem::remove(result);
    }
    std::filesystem::remove(work);
    const auto peer = dir / "peer.img";
    testkit::RunOk({"cp", "--sparse=always", image.string(), peer.string()});
    testkit::RunOk({"sync", peer.string()});
    theirs += Seconds([&] {
      peerExit = testkit::Run({testkit::FindTool("fatresize"), "-f", "-q", "-n", "1", "-s",
                               std::to_string(c.newBytes / kMiB) + "Mi", peer.string()})
                     .exitCode;
      // Then the shrunken volume moves forward, in chunks from its end
      // backwards so that no chunk overwrites one not yet copied.
      const std::uint64_t base = kGapSectors * 512;
      for (std::uint64_t end = c.newBytes; c.shift != 0 && peerExit == 0 && end > 0;) {
        const std::uint64_t from = end > kChunk ? end - kChunk : 0;
        testkit::RunOk({"dd", "if=" + peer.string(), "of=" + peer.string(), "bs=1M",
                        "skip=" + std::to_string(base + from), "seek=" + std::to_string(base + from + c.shift),
                        "count=" + std::to_string(end - from), "iflag=skip_bytes,count_bytes", "oflag=seek_bytes",
                        "conv=notrunc", "status=none"});
        end = from;
      }
      testkit::RunOk({"sync", peer.string()});
    });
    std::filesystem::remove(peer);
  }
  state.counters["bytes_written"] = static_cast<double>(written);
  // fatresize cannot make every change (it refuses to grow a FAT32 whose FAT
  // must grow past its reserved room, as with 512-byte clusters).
  state.counters["fatresize_exit"] = peerExit;
  if (peerExit == 0) {
    state.counters["fatresize_seconds"] = theirs / static_cast<double>(state.iterations());
    state.counters["ratio_to_fatresize"] = ours / theirs;
  }
}

void FatDonorShrinksAtItsEnd(benchmark::State& state) {
  RunResize(state, {2048 * kMiB, 8, 1024 * kMiB, true, 768 * kMiB, 8});
}
void FatRescueGrowsChangingClusterSize(benchmark::State& state) {
  RunResize(state, {256 * kMiB, 1, 150 * kMiB, false, 2048 * kMiB, 0});
}
void FatRescueGrowsKeepingClusterSize(benchmark::State& state) {
  RunResize(state, {256 * kMiB, 1, 150 * kMiB, false, 2048 * kMiB, 1});
}

void FatDonorStartMovesForward(benchmark::State& state) {
  RunResize(state, {2048 * kMiB, 8, 1024 * kMiB, true, 1536 * kMiB, 8, 512 * kMiB});
}
void FatRescueOf4KiBClustersGrows(benchmark::State& state) {
  RunResize(state, {512 * kMiB, 8, 150 * kMiB, false, 2048 * kMiB, 8});
}

BENCHMARK(FatDonorShrinksAtItsEnd)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(FatDonorStartMovesForward)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(FatRescueGrowsChangingClusterSize)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(FatRescueGrowsKeepingClusterSize)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(FatRescueOf4KiBClustersGrows)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The raw-copy processor against dd on the same bytes: a 256 MiB area copied
// image to image (reads and the write thread overlap) and the same area moved
// up by 64 MiB over itself on one image (copied from the end backwards). The
// figure that matters is the ratio (ours / dd, below 1 is faster).
//
// Each iteration is a round of paired runs whose order turns every round (the
// first writer of a round meets the page cache the last one left dirty, so no
// side always pays for it); the counters are medians over the rounds. The
// "Synced" cases end both runs with the target on disk: dd with conv=fsync,
// ours with an fsync of the target image, inside the timed run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kAreaMiB = 256;
constexpr std::uint64_t kShiftMiB = 64;
constexpr std::uint64_t kSectorsPerMiB = 2048;

resizer::PartitionParameters Record(Fdisk::SimpleDisk* disk, std::uint64_t startMiB) {
  resizer::PartitionParameters r;
  r.disk = disk;
  r.sectorSize = 512;
  r.startSector = startMiB * kSectorsPerMiB;
  r.partitionSectors = kAreaMiB * kSectorsPerMiB;
  return r;
}

void SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

void Copy(benchmark::State& state, bool overlapping, bool synced) {
  resizer::RegisterNoFSProcessor();
  testkit::TempDir dir;
  const std::string source = (dir / "source.img").string();
  const std::string target = overlapping ? source : (dir / "target.img").string();
  const std::string size = std::to_string(kAreaMiB + kShiftMiB);
  // Real blocks, not holes, on both sides, on disk before the first round.
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + source, "bs=1M", "count=" + size, "status=none", "conv=fsync"});
  if (!overlapping)
    testkit::RunOk({"dd", "if=/dev/zero", "of=" + target, "bs=1M", "count=" + size, "status=none", "conv=fsync"});
  testkit::ImageDisk from(source);
  std::unique_ptr<testkit::ImageDisk> to;
  if (!overlapping) to = std::make_unique<testkit::ImageDisk>(target);
  std::vector<std::string> dd = {"dd", "if=" + source, "of=" + target, "bs=16M",
                                 "count=" + std::to_string(kAreaMiB / 16), "status=none",
                                 overlapping ? "seek=" + std::to_string(kShiftMiB / 16) : "seek=0"};
  dd.push_back(synced ? "conv=notrunc,fsync" : "conv=notrunc");
  const auto ours = [&] {
    resizer::PartitionParameters src = Record(&from, 0);
    resizer::PartitionParameters dst = Record(overlapping ? &from : to.get(), overlapping ? kShiftMiB : 0);
    resizer::TargetParameters wanted;
    if (resizer::QueryPartitionInfo(src).HasError() || resizer::ResizePartition(dst, src, wanted, nullptr).HasError())
      state.SkipWithError("copy failed");
    if (synced) SyncFile(target);
  };
  const auto theirs = [&] { testkit::Run(dd); };
  std::vector<double> oursWall, theirsWall, ratios, oursCpu;
  std::size_t round = 0;
  for (auto _ : state) {
    // Nothing dirty from the last round is left for this one's first run.
    SyncFile(target);
    bench::Cost mine, other;
    if (round++ % 2 == 0) {
      mine = bench::Measure(false, ours);
      other = bench::Measure(true, theirs);
    } else {
      other = bench::Measure(true, theirs);
      mine = bench::Measure(false, ours);
    }
    state.SetIterationTime(mine.wall);
    oursWall.push_back(mine.wall);
    oursCpu.push_back(mine.processor);
    theirsWall.push_back(other.wall);
    ratios.push_back(mine.wall / other.wall);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kAreaMiB << 20)));
  state.counters["ours_seconds"] = bench::Median(oursWall);
  state.counters["ours_cpu_seconds"] = bench::Median(oursCpu);
  state.counters["dd_seconds"] = bench::Median(theirsWall);
  // The median of the rounds' ratios: each pairs two runs of one round.
  state.counters["ratio_to_dd"] = bench::Median(ratios);
}

void ImageToImage(benchmark::State& state) { Copy(state, false, false); }
void ImageToImageSynced(benchmark::State& state) { Copy(state, false, true); }
void MoveUpOverItself(benchmark::State& state) { Copy(state, true, false); }
void MoveUpOverItselfSynced(benchmark::State& state) { Copy(state, true, true); }
BENCHMARK(ImageToImage)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(ImageToImageSynced)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(MoveUpOverItself)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(MoveUpOverItselfSynced)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

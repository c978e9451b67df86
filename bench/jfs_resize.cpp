// The JFS processor's resizes of a guest-written 3 GiB aggregate holding
// about 1 GB (mkfs.jfs's, filled by Linux in the guest: 20 directories of
// 100 small files and 60 files of 16 MiB, unmounted cleanly), against the
// floor: no Linux tool resizes a JFS offline, so the peer is dd of the
// aggregate's used ranges (one dd per run of used blocks, from the bitmap
// the processor's full check builds). Both read from the page cache.
//   Shrink: onto 2 GiB of another image.
//   Donor:  the main job's donor over itself on one image: its start moves
//           right by 1 GiB and its end stays (a 2 GiB aggregate); each run
//           starts from a fresh copy of the source image, made untimed.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/guest_volumes.h"
#include "bench/timer.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kBytes = std::uint64_t{3} << 30;
constexpr std::uint64_t kSmaller = std::uint64_t{2} << 30;

// The guest-written aggregate and the dd script of its used ranges, made
// once for the program.
struct Filled {
  fs::path volume;
  fs::path ddScript;
  fs::path ddCopy;
};
const Filled* FilledJfs(benchmark::State& state) {
  static testkit::TempDir dir;
  static Filled filled;
  if (!filled.volume.empty()) return &filled;
  const fs::path volume = dir / "jfs.img";
  testkit::MakeSparseFile(volume, kBytes);
  testkit::RunOk({testkit::FindTool("mkfs.jfs"), "-q", volume.string()});
  if (!bench::FillInGuest(state, volume, "-t jfs", bench::FillLines(20, 100, 60, "/dev/zero"))) return nullptr;
  testkit::ImageDisk disk(volume);
  resizer::Bitmap used;
  {
    resizer::JFSProcessor p;
    p.SetPlacement(&disk, 512, 0, kBytes / 512, nullptr, 0);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    p.GetBitmap(used);
  }
  filled.ddCopy = dir / "dd.img";
  filled.ddScript = bench::DdUsedRuns(dir.path(), used, 4096, volume, filled.ddCopy);
  filled.volume = volume;
  return &filled;
}

void CachePages(const fs::path& image) { testkit::Run({"sh", "-c", "cat '" + image.string() + "' > /dev/null"}); }

void Dd(const Filled& filled) {
  fs::remove(filled.ddCopy);
  testkit::MakeSparseFile(filled.ddCopy, kBytes);
  testkit::Run({"sh", filled.ddScript.string()});
}

bool ResizeJfs(Fdisk::SimpleDisk& from, Fdisk::SimpleDisk& to, std::uint64_t at, std::uint64_t bytes) {
  resizer::PartitionParameters source = testkit::PlaceRecord(&from, 0, kBytes / 512);
  source.candidateKinds = 1u << resizer::kFSJFS;
  resizer::PartitionParameters destination = testkit::PlaceRecord(&to, at / 512, bytes / 512);
  resizer::TargetParameters wanted;
  wanted.kind = resizer::kFSJFS;
  return !resizer::ResizePartition(destination, source, wanted, nullptr).HasError();
}

// The benchmarks' common start: the kind registered, an empty drive table,
// the filled aggregate.
struct Setup {
  explicit Setup(benchmark::State& state) : filled((resizer::RegisterJFSProcessor(), FilledJfs(state))) {}
  testkit::TempDir dir;
  testkit::ScopedEnv drives{"CORVANE_DRIVES", (dir / "drives").string()};
  const Filled* filled;
};

void Shrink(benchmark::State& state) {
  Setup setup(state);
  if (!setup.filled) return;
  testkit::ImageDisk disk(setup.filled->volume);
  const fs::path copy = setup.dir / "copy.img";
  CachePages(setup.filled->volume);
  bench::TimeAgainstPeer(
      state, "dd",
      [&] {
        fs::remove(copy);
        testkit::MakeSparseFile(copy, kSmaller);
        testkit::ImageDisk to(copy);
        if (!ResizeJfs(disk, to, 0, kSmaller)) state.SkipWithError("shrink failed");
      },
      [&] { Dd(*setup.filled); });
}
BENCHMARK(Shrink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void Donor(benchmark::State& state) {
  Setup setup(state);
  if (!setup.filled) return;
  const fs::path work = setup.dir / "donor.img";
  bench::TimeAgainstPeer(
      state, "dd",
      [&] {
        testkit::ImageDisk disk(work);
        if (!ResizeJfs(disk, disk, kBytes - kSmaller, kSmaller)) state.SkipWithError("move and shrink failed");
      },
      [&] { Dd(*setup.filled); },
      [&] {
        fs::remove(work);
        testkit::CopyImage(setup.filled->volume, work);
        CachePages(work);
        CachePages(setup.filled->volume);
      });
  // The last run's result, judged by fsck.jfs -n (1: clean).
  const fs::path moved = setup.dir / "moved.img";
  testkit::CopyOut(work, kBytes - kSmaller, kSmaller, moved);
  state.counters["fsck_clean"] = testkit::Run({testkit::FindTool("fsck.jfs"), "-n", moved.string()}).exitCode == 0;
}
BENCHMARK(Donor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

// ReiserFS and Reiser4 against their own tools, on images in the page cache:
//   Copy:   our copy of a guest-written 1 GiB ReiserFS volume (20 folders of
//           100 small files and 24 files of 16 MiB) to another image against
//           dd of the same used blocks (one dd per run).
//   Grow:   our grow in place of that volume from 1 GiB to 3 GiB against
//           resize_reiserfs -f on a copy of the same image.
//   Move4:  our copy of a 1 GiB Reiser4 volume from mkfs.reiser4 to another
//           image against partclone.reiser4 -b.
//   Shrink: our shrink in place of a guest-written 3 GiB ReiserFS volume
//           (about 1 GB of files) to 2 GiB against resize_reiserfs -s on a
//           copy of the same image.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/guest_volumes.h"
#include "bench/timer.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/reiser4/fs_reis4.h"
#include "core/resizer/reiserfs/fs_reis.h"
#include "testing/image_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;

// The guest-written volume, made once for the program.
const fs::path& FilledReiserfs(benchmark::State& state) {
  static testkit::TempDir dir;
  static fs::path volume;
  if (!volume.empty()) return volume;
  const fs::path image = dir / "reiserfs.img";
  testkit::MakeSparseFile(image, kBytes);
  testkit::RunOk({testkit::FindTool("mkreiserfs"), "-q", "-f", image.string()});
  if (!bench::FillInGuest(state, image, "-t reiserfs", bench::FillLines(20, 100, 24, "/dev/urandom"))) return volume;
  volume = image;
  return volume;
}

bool Copy(const fs::path& from, std::uint64_t fromBytes, const fs::path& to, std::uint64_t toBytes,
          std::uint32_t kind) {
  testkit::ImageDisk source(from);
  testkit::ImageDisk destination(to);
  resizer::PartitionParameters s = testkit::PlaceRecord(&source, 0, fromBytes / 512);
  s.candidateKinds = 1u << kind;
  resizer::PartitionParameters d = testkit::PlaceRecord(&destination, 0, toBytes / 512);
  resizer::TargetParameters wanted;
  wanted.kind = kind;
  return resizer::ResizePartition(d, s, wanted, nullptr).IsOk();
}

void CopyReiserfs(benchmark::State& state) {
  resizer::RegisterReiserFSProcessor();
  testkit::TempDir dir;
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir / "drives").string());
  const fs::path& volume = FilledReiserfs(state);
  if (volume.empty()) return;
  resizer::Bitmap used;
  {
    testkit::ImageDisk disk(volume);
    resizer::ReiserFSProcessor p;
    p.SetPlacement(&disk, 512, 0, kBytes / 512, nullptr, 0);
    p.ReadSuperblock();
    p.GetCopiedBlocks(used);
  }
  const fs::path copy = dir / "copy.img", ddCopy = dir / "dd.img";
  const fs::path script = bench::DdUsedRuns(dir.path(), used, 4096, volume, ddCopy);
  testkit::Run({"sh", "-c", "cat '" + volume.string() + "' > /dev/null"});
  bench::TimeAgainstPeer(
      state, "dd",
      [&] {
        fs::remove(copy);
        testkit::MakeSparseFile(copy, kBytes);
        if (!Copy(volume, kBytes, copy, kBytes, resizer::kFSReiserFS)) state.SkipWithError("copy failed");
      },
      [&] {
        fs::remove(ddCopy);
        testkit::MakeSparseFile(ddCopy, kBytes);
        testkit::Run({"sh", script.string()});
      });
}
BENCHMARK(CopyReiserfs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void GrowReiserfs(benchmark::State& state) {
  resizer::RegisterReiserFSProcessor();
  testkit::TempDir dir;
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir / "drives").string());
  const fs::path& volume = FilledReiserfs(state);
  if (volume.empty()) return;
  const fs::path ours = dir / "ours.img", theirs = dir / "theirs.img";
  double oursTotal = 0, theirsTotal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(volume, ours, fs::copy_options::overwrite_existing);
    fs::copy_file(volume, theirs, fs::copy_options::overwrite_existing);
    fs::resize_file(ours, 3 * kBytes);
    fs::resize_file(theirs, 3 * kBytes);
    state.ResumeTiming();
    const double mine = bench::Seconds([&] {
      if (!Copy(ours, kBytes, ours, 3 * kBytes, resizer::kFSReiserFS)) state.SkipWithError("grow failed");
    });
    const double other = bench::Seconds([&] { testkit::Run({testkit::FindTool("resize_reiserfs"), "-f", "-q", theirs.string()}, "y\n"); });
    state.SetIterationTime(mine);
    oursTotal += mine;
    theirsTotal += other;
  }
  state.counters["resize_reiserfs_seconds"] = theirsTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_resize_reiserfs"] = oursTotal / theirsTotal;
}
BENCHMARK(GrowReiserfs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void ShrinkReiserfs(benchmark::State& state) {
  resizer::RegisterReiserFSProcessor();
  testkit::TempDir dir;
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir / "drives").string());
  const fs::path volume = dir / "large.img";
  testkit::MakeSparseFile(volume, 3 * kBytes);
  testkit::RunOk({testkit::FindTool("mkreiserfs"), "-q", "-f", volume.string()});
  if (!bench::FillInGuest(state, volume, "-t reiserfs", bench::FillLines(20, 100, 60, "/dev/urandom"))) return;
  const fs::path ours = dir / "ours.img", theirs = dir / "theirs.img";
  double oursTotal = 0, theirsTotal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(volume, ours, fs::copy_options::overwrite_existing);
    fs::copy_file(volume, theirs, fs::copy_options::overwrite_existing);
    testkit::Run({"sh", "-c", "cat '" + ours.string() + "' '" + theirs.string() + "' > /dev/null"});
    state.ResumeTiming();
    const double mine = bench::Seconds([&] {
      if (!Copy(ours, 3 * kBytes, ours, 2 * kBytes, resizer::kFSReiserFS)) state.SkipWithError("shrink failed");
    });
    const double other = bench::Seconds(
        [&] { testkit::Run({testkit::FindTool("resize_reiserfs"), "-f", "-q", "-s", "2G", theirs.string()}, "y\n"); });
    state.SetIterationTime(mine);
    oursTotal += mine;
    theirsTotal += other;
  }
  state.counters["resize_reiserfs_seconds"] = theirsTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_resize_reiserfs"] = oursTotal / theirsTotal;
}
BENCHMARK(ShrinkReiserfs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void MoveReiser4(benchmark::State& state) {
  resizer::RegisterReiser4Processor();
  testkit::TempDir dir;
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir / "drives").string());
  const fs::path volume = dir / "reiser4.img";
  testkit::MakeSparseFile(volume, kBytes);
  testkit::RunOk({testkit::FindTool("mkfs.reiser4"), "-f", "-y", volume.string()});
  const fs::path copy = dir / "copy.img", peer = dir / "partclone.img";
  testkit::Run({"sh", "-c", "cat '" + volume.string() + "' > /dev/null"});
  bench::TimeAgainstPeer(
      state, "partclone",
      [&] {
        fs::remove(copy);
        testkit::MakeSparseFile(copy, kBytes);
        if (!Copy(volume, kBytes, copy, kBytes, resizer::kFSReiser4)) state.SkipWithError("move failed");
      },
      [&] {
        fs::remove(peer);
        testkit::MakeSparseFile(peer, kBytes);
        testkit::Run({testkit::FindTool("partclone.reiser4"), "-q", "-b", "-s", volume.string(), "-O", peer.string()});
      });
}
BENCHMARK(MoveReiser4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

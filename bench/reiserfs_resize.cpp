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
//   Donor:  the main job's donor case on that volume: our move of its start
//           1 GiB to the right with a shrink to 2 GiB, over itself on one
//           image, against resize_reiserfs -s 2G followed by a backward dd
//           of the shrunk volume's 2 GiB to 1 GiB further (64 MiB at a time,
//           the last piece first, so nothing is overwritten before it is read).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// A guest-written volume of `bytes` with 20 folders of 100 small files and
// `bigFiles` files of 16 MiB, made once for the program.
const fs::path& FilledReiserfs(benchmark::State& state, std::uint64_t bytes, int bigFiles) {
  static testkit::TempDir dir;
  static std::map<std::uint64_t, fs::path> volumes;
  fs::path& volume = volumes[bytes];
  if (!volume.empty()) return volume;
  const fs::path image = dir / ("reiserfs-" + std::to_string(bytes >> 20) + ".img");
  testkit::MakeSparseFile(image, bytes);
  testkit::RunOk({testkit::FindTool("mkreiserfs"), "-q", "-f", image.string()});
  if (!bench::FillInGuest(state, image, "-t reiserfs", bench::FillLines(20, 100, bigFiles, "/dev/urandom"))) return volume;
  volume = image;
  return volume;
}
const fs::path& FilledReiserfs(benchmark::State& state) { return FilledReiserfs(state, kBytes, 24); }
const fs::path& LargeReiserfs(benchmark::State& state) { return FilledReiserfs(state, 3 * kBytes, 60); }

// The volume at the start of `from` (of `fromBytes`) resized or moved into
// `toBytes` from byte `toOffset` of `to`.
bool Copy(const fs::path& from, std::uint64_t fromBytes, const fs::path& to, std::uint64_t toBytes,
          std::uint32_t kind, std::uint64_t toOffset = 0) {
  testkit::ImageDisk source(from);
  testkit::ImageDisk destination(to);
  resizer::PartitionParameters s = testkit::PlaceRecord(&source, 0, fromBytes / 512);
  s.candidateKinds = 1u << kind;
  resizer::PartitionParameters d = testkit::PlaceRecord(&destination, toOffset / 512, toBytes / 512);
  resizer::TargetParameters wanted;
  wanted.kind = kind;
  return resizer::ResizePartition(d, s, wanted, nullptr).IsOk();
}

// Times `ours` against the peer's `theirs`, each run on a fresh copy of
// `volume` (grown to `bytes` when that is larger) read once into the page
// cache; the copies are made untimed.
void TimeOnCopies(benchmark::State& state, const fs::path& volume, std::uint64_t bytes, const std::string& peer,
                  const std::function<bool(const fs::path&)>& ours, const std::function<void(const fs::path&)>& theirs) {
  if (volume.empty()) return;
  resizer::RegisterReiserFSProcessor();
  testkit::TempDir dir;
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir / "drives").string());
  const fs::path mine = dir / "ours.img", peers = dir / "theirs.img";
  bench::TimeAgainstPeer(
      state, peer, [&] { if (!ours(mine)) state.SkipWithError("our run failed"); }, [&] { theirs(peers); },
      [&] {
        for (const fs::path& copy : {mine, peers}) {
          fs::copy_file(volume, copy, fs::copy_options::overwrite_existing);
          if (fs::file_size(copy) < bytes) fs::resize_file(copy, bytes);
        }
        testkit::Run({"sh", "-c", "cat '" + mine.string() + "' '" + peers.string() + "' > /dev/null"});
      });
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

void ResizeReiserfs(const fs::path& image, const std::string& size) {
  std::vector<std::string> argv = {testkit::FindTool("resize_reiserfs"), "-f", "-q"};
  if (!size.empty()) argv.insert(argv.end(), {"-s", size});
  argv.push_back(image.string());
  testkit::Run(argv, "y\n");
}

void GrowReiserfs(benchmark::State& state) {
  TimeOnCopies(
      state, FilledReiserfs(state), 3 * kBytes, "resize_reiserfs",
      [](const fs::path& ours) { return Copy(ours, kBytes, ours, 3 * kBytes, resizer::kFSReiserFS); },
      [](const fs::path& theirs) { ResizeReiserfs(theirs, ""); });
}
BENCHMARK(GrowReiserfs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void ShrinkReiserfs(benchmark::State& state) {
  TimeOnCopies(
      state, LargeReiserfs(state), 0, "resize_reiserfs",
      [](const fs::path& ours) { return Copy(ours, 3 * kBytes, ours, 2 * kBytes, resizer::kFSReiserFS); },
      [](const fs::path& theirs) { ResizeReiserfs(theirs, "2G"); });
}
BENCHMARK(ShrinkReiserfs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void DonorReiserfs(benchmark::State& state) {
  constexpr std::uint64_t kPiece = 64 << 20;
  TimeOnCopies(
      state, LargeReiserfs(state), 0, "resize_reiserfs_and_dd",
      [](const fs::path& ours) { return Copy(ours, 3 * kBytes, ours, 2 * kBytes, resizer::kFSReiserFS, kBytes); },
      [](const fs::path& theirs) {
        ResizeReiserfs(theirs, "2G");
        const std::string file = "'" + theirs.string() + "'";
        testkit::Run({"sh", "-c",
                      "i=" + std::to_string(2 * kBytes / kPiece - 1) + "; while [ $i -ge 0 ]; do dd if=" + file +
                          " of=" + file + " bs=64M skip=$i seek=$((i + " + std::to_string(kBytes / kPiece) +
                          ")) count=1 conv=notrunc status=none; i=$((i - 1)); done"});
      });
}
BENCHMARK(DonorReiserfs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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

// The copy-only movers against the peers that copy the same file systems:
// the XFS processor's copy of a 1 GiB volume (mkfs.xfs from a protofile:
// 400 small files and 24 files of 16 MiB) to another image against
// `xfs_copy -d` and `partclone.xfs -b`, and the ReFS processor's copy of a
// 1 GiB builder volume (6 files of 8 MiB: the builder fills one 64 MiB
// container) against dd of the same used ranges (one dd per run of used
// clusters). Every copy reads from the page cache; the counters give each
// peer's seconds and our ratio to it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/guest_volumes.h"
#include "bench/timer.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/refs/refs_processor.h"
#include "core/resizer/xfs/xfs_processor.h"
#include "testing/image_disk.h"
#include "testing/refs_builder.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/xfs_images.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;

// Our copy of the volume at `volume` (kind `kind`) into a fresh image `copy`.
void CopyWithResizer(benchmark::State& state, const fs::path& volume, const fs::path& copy, std::uint32_t kind) {
  fs::remove(copy);
  testkit::MakeSparseFile(copy, kBytes);
  testkit::ImageDisk from(volume);
  testkit::ImageDisk to(copy);
  resizer::PartitionParameters source = testkit::PlaceRecord(&from, 0, kBytes / 512);
  source.candidateKinds = 1u << kind;
  resizer::PartitionParameters destination = testkit::PlaceRecord(&to, 0, kBytes / 512);
  resizer::TargetParameters wanted;
  wanted.kind = kind;
  if (resizer::ResizePartition(destination, source, wanted, nullptr).HasError()) state.SkipWithError("move failed");
}

const fs::path& XfsVolume(const fs::path& dir) {
  static const fs::path volume = [&] {
    const fs::path files = dir / "files";
    fs::create_directories(files);
    testkit::XfsProtoEntry root;
    root.type = 'd';
    for (int d = 0; d < 4; ++d) {
      testkit::XfsProtoEntry folder{"d" + std::to_string(d), 'd', 0755};
      for (int f = 0; f < 100; ++f) {
        const fs::path host = files / ("s" + std::to_string(d) + "-" + std::to_string(f));
        testkit::WriteFile(host, std::string(1000 + 37 * f, static_cast<char>('a' + d)));
        folder.children.push_back({"f" + std::to_string(f), '-', 0644, 0, 0, host.string()});
      }
      root.children.push_back(folder);
    }
    testkit::XfsProtoEntry big{"big", 'd', 0755};
    for (int i = 0; i < 24; ++i) {
      const fs::path host = files / ("big" + std::to_string(i));
      const std::vector<std::uint8_t> noise = testkit::NoiseBytes(16 << 20, static_cast<std::uint32_t>(i));
      testkit::WriteFile(host, noise.data(), noise.size());
      big.children.push_back({"f" + std::to_string(i), '-', 0644, 0, 0, host.string()});
    }
    root.children.push_back(big);
    const fs::path proto = dir / "proto";
    testkit::WriteFile(proto, testkit::XfsProtoText(root));
    const fs::path v = dir / "xfs.img";
    testkit::MakeXfs(v, kBytes, {}, proto);
    fs::remove_all(files);
    testkit::Run({"sh", "-c", "cat '" + v.string() + "' > /dev/null"});  // into the page cache
    return v;
  }();
  return volume;
}

void XfsAgainst(benchmark::State& state, const std::string& peer) {
  resizer::RegisterXFSProcessor();
  static testkit::TempDir dir;
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir / "drives").string());
  const fs::path& volume = XfsVolume(dir.path());
  const fs::path copy = dir / "copy.img", theirs = dir / "theirs.img";
  bench::TimeAgainstPeer(
      state, peer, [&] { CopyWithResizer(state, volume, copy, resizer::kFSXFS); },
      [&] {
        fs::remove(theirs);
        if (peer == "xfs_copy") {
          testkit::Run({testkit::FindTool("xfs_copy"), "-d", volume.string(), theirs.string()});
        } else {
          testkit::MakeSparseFile(theirs, kBytes);
          testkit::Run({testkit::FindTool("partclone.xfs"), "-b", "-s", volume.string(), "-O", theirs.string(), "-L",
                        (dir / "partclone.log").string()});
        }
      });
}
void XfsMoveAgainstXfsCopy(benchmark::State& state) { XfsAgainst(state, "xfs_copy"); }
void XfsMoveAgainstPartclone(benchmark::State& state) { XfsAgainst(state, "partclone"); }
BENCHMARK(XfsMoveAgainstXfsCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(XfsMoveAgainstPartclone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void RefsMoveAgainstDd(benchmark::State& state) {
  resizer::RegisterReFSProcessor();
  testkit::TempDir dir;
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir / "drives").string());
  testkit::refs::Options options;
  options.allocatorTable = true;
  options.volumeBytes = kBytes;
  testkit::refs::DirPlan root;
  for (int i = 0; i < 6; ++i) {
    const std::vector<std::uint8_t> noise = testkit::NoiseBytes(8 << 20, static_cast<std::uint32_t>(i));
    root.files.push_back({u"f" + std::u16string(1, static_cast<char16_t>(u'a' + i)), noise});
  }
  const fs::path volume = dir / "refs.img";
  testkit::refs::Build(options, root).Write(volume);
  // The used runs, as dd commands over the same clusters.
  resizer::Bitmap used;
  {
    testkit::ImageDisk disk(volume);
    resizer::ReFSProcessor p;
    p.SetPlacement(&disk, 512, 0, kBytes / 512, nullptr, 0);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    p.GetBitmap(used);
  }
  const fs::path copy = dir / "copy.img", ddCopy = dir / "dd.img";
  const fs::path scriptFile = bench::DdUsedRuns(dir.path(), used, 4096, volume, ddCopy);
  testkit::Run({"sh", "-c", "cat '" + volume.string() + "' > /dev/null"});
  bench::TimeAgainstPeer(
      state, "dd", [&] { CopyWithResizer(state, volume, copy, resizer::kFSReFS); },
      [&] {
        fs::remove(ddCopy);
        testkit::MakeSparseFile(ddCopy, kBytes);
        testkit::Run({"sh", scriptFile.string()});
      });
}
BENCHMARK(RefsMoveAgainstDd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

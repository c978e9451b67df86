// Sequential full-row transfers through a RAID-5 volume of 4 columns
// (128-sector chunks) over image files, against dd moving the same bytes to
// and from one image file: 256 MiB written in requests of 8 stripe rows, then
// read back the same way. The figure that matters is the ratio (ours / dd,
// below 1 is faster); a RAID-5 write also computes and writes the parity
// (a third more bytes on the disks).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/fdisk/ver2c/devicemapper/fast_plextor_io.h"
#include "core/fdisk/ver2c/devicemapper/plextor.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

using namespace Fdisk::DM;
using bench::Seconds;

// Builds a RAID-5 volume over four image files, then times whole-volume passes through it against
// dd runs of the same length. Both benchmarks go through Transfer, which takes the direction as a
// flag and sets up its own volume and dd files, so the read case reads the zeros laid down at
// setup, not the other case's data.
constexpr std::uint64_t kVolumeMiB = 256;
constexpr std::uint32_t kColumns = 4;
constexpr std::uint64_t kChunk = 128;
constexpr std::uint64_t kRow = (kColumns - 1) * kChunk;  // data sectors of one stripe row
constexpr std::uint64_t kRowsPerRequest = 8;
// Rounded up so the rows hold the whole volume: 524288 sectors / 384 per row gives 1366 rows, 256
// sectors more than needed.
constexpr std::uint64_t kRows = (kVolumeMiB * 2048 + kRow - 1) / kRow;

struct Volume {
  explicit Volume(const testkit::TempDir& dir) {
    DiskMap map;
    for (std::uint32_t c = 0; c < kColumns; ++c) {
      const auto image = dir / ("column" + std::to_string(c) + ".img");
      // All-zero columns already have matching parity, since the XOR of zeros is zero.
      testkit::RunOk({"dd", "if=/dev/zero", "of=" + image.string(), "bs=512",
                      "count=" + std::to_string(kRows * kChunk), "status=none"});
      disks.push_back(std::make_unique<testkit::ImageDisk>(image));
      // The map takes a raw pointer; the disk stays at that address when the vector grows, because
      // only the unique_ptr moves.
      map[c] = disks.back().get();
    }
    PlextorBuilder builder(Fdisk::NamedVars::Bag(), map);
    Fdisk::NamedVars::Bag plex;
    static_cast<void>(plex.Set(Fdisk::Keys::kPlexTypeName, PlexType::Raid5));
    static_cast<void>(plex.Set(Fdisk::Keys::kChunkSize, static_cast<std::uint32_t>(kChunk)));
    static_cast<void>(plex.Set(Fdisk::Keys::kLayoutName, LayoutType::LeftSymmetric));
    const std::uint32_t id = builder.AddPlex(plex);
    for (std::uint32_t c = 0; c < kColumns; ++c) builder.AddSubDisk(id, c, 0, kRows * kChunk, c, true);
    holder = builder.Release();
  }
  FastPlextorIO& IO() { return holder->GetPlextor().GetIO(); }

  // Declared before holder so that it is destroyed after it: the plex was built on pointers to
  // these disks.
  std::vector<std::unique_ptr<testkit::ImageDisk>> disks;
  std::unique_ptr<PlextorHolder> holder;
};

void Transfer(benchmark::State& state, bool write) {
  testkit::TempDir dir;
  Volume volume(dir);
  const std::uint64_t sectors = kVolumeMiB * 2048;
  // One request's worth, 8 * 384 * 512 = 1572864 bytes, reused at every offset.
  std::vector<std::uint8_t> data = testkit::NoiseBytes(kRowsPerRequest * kRow * 512, 1);
  const auto source = dir / "source.img", target = dir / "target.img";
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + source.string(), "bs=1M", "count=" + std::to_string(kVolumeMiB),
                  "status=none"});
  testkit::RunOk({"dd", "if=/dev/zero", "of=" + target.string(), "bs=1M", "count=" + std::to_string(kVolumeMiB),
                  "status=none"});
  const std::string bs = "bs=" + std::to_string(kRowsPerRequest * kRow * 512);
  // conv=notrunc makes dd overwrite the target's existing blocks instead of truncating the file
  // first.
  const std::vector<std::string> dd =
      write ? std::vector<std::string>{"dd", "if=" + source.string(), "of=" + target.string(), bs, "conv=notrunc",
                                       "status=none"}
            : std::vector<std::string>{"dd", "if=" + target.string(), "of=/dev/null", bs, "status=none"};
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double t = Seconds([&] {
      for (std::uint64_t at = 0; at < sectors; at += kRowsPerRequest * kRow) {
        // The last request is shorter: after 170 requests of 3072 sectors 2048 remain, which is
        // five full rows and one chunk of a sixth.
        const std::uint64_t count = std::min(kRowsPerRequest * kRow, sectors - at);
        if (volume.IO().IoOp(write ? Fdisk::kIoWrite : Fdisk::kIoRead, at, data.data(), count).HasError()) {
          state.SkipWithError("transfer failed");
          // Leaves only the lambda; the rest of this round still runs.
          return;
        }
      }
    });
    state.SetIterationTime(t);
    ours += t;
    theirs += Seconds([&] { testkit::Run(dd); });
    for (auto& d : volume.disks) d->Image().ClearTransfers();
  }
  // Counts data bytes only, without parity.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kVolumeMiB << 20)));
  state.counters["dd_seconds"] = theirs / static_cast<double>(state.iterations());
  // A ratio of totals over all rounds, so the iteration count cancels out.
  state.counters["ratio_to_dd"] = ours / theirs;
}

void FullRowWrites(benchmark::State& state) { Transfer(state, true); }
void FullRowReads(benchmark::State& state) { Transfer(state, false); }
BENCHMARK(FullRowWrites)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(FullRowReads)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

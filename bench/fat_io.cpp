// The FAT driver through the file adapters: 256 MiB written to a fresh FAT32
// volume (through to the unmount) against mcopy and dd moving the same bytes,
// medians of wall and processor time over rounds that turn the tools' order,
// and the file read back and compared; and
// 5,000 files created in one directory through to the unmount (each name
// checked against the folder's name index, short-name tails picked from it),
// the volume judged by fsck.fat -n. mcopy is no peer here: it reads the
// folder per file, so 1,000 files into one folder take it tens of seconds.
// Ratios (ours / peer, below 1 is faster) are the figures that matter.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/common/text_convert.h"
#include "testing/fat_driver_mount.h"
#include "testing/fat_images.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kFileMiB = 256;
constexpr std::uint32_t kChunk = 1 << 20;
constexpr int kFiles = 5000;

using bench::Seconds;

void MakeVolume(const std::filesystem::path& volume, std::uint64_t megabytes) {
  testkit::FatVolumeShape shape;
  shape.bytes = megabytes << 20;
  shape.fatBits = 32;
  testkit::MakeFatVolume(volume, shape);
}

void WriteAndRead(benchmark::State& state) {
  testkit::TempDir dir;
  const auto source = dir / "source.bin";
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + source.string(), "bs=1M", "count=" + std::to_string(kFileMiB),
                  "status=none"});
  const std::vector<std::uint8_t> data = testkit::ReadFile(source);
  std::vector<std::uint8_t> back(kChunk);
  const auto volume = dir / "ours.img";
  const auto peer = dir / "peer.img";
  const auto copy = dir / "dd.bin";
  // Ours: the file written and closed and the volume unmounted, so that the
  // table reaches both copies on the image as mcopy's does.
  auto ours = [&] {
    testkit::FatDriverMount mount(volume);
    std::unique_ptr<rio_file> f(mount.Root().Create(u"big.bin", false, nullptr));
    for (std::size_t at = 0; at < data.size(); at += kChunk) f->Write(data.data() + at, kChunk);
    if (f->Failed()) state.SkipWithError("write failed");
  };
  auto mcopy = [&] { testkit::RunOk({"mcopy", "-i", peer.string(), source.string(), "::big.bin"}); };
  auto dd = [&] { testkit::RunOk({"dd", "if=" + source.string(), "of=" + copy.string(), "bs=1M", "status=none"}); };
  std::vector<double> write, writeCpu, mcopyWall, mcopyCpu, ddWall, read;
  std::size_t round = 0;
  for (auto _ : state) {
    MakeVolume(volume, kFileMiB + 64);
    MakeVolume(peer, kFileMiB + 64);
    std::filesystem::remove(copy);
    // The first writer of a round meets the page cache the last one left
    // dirty: the order turns each round so that no tool always pays for it.
    for (std::size_t turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0: {
          const bench::Cost cost = bench::Measure(false, ours);
          write.push_back(cost.wall);
          writeCpu.push_back(cost.processor);
          state.SetIterationTime(cost.wall);
          break;
        }
        case 1: {
          const bench::Cost cost = bench::Measure(true, mcopy);
          mcopyWall.push_back(cost.wall);
          mcopyCpu.push_back(cost.processor);
          break;
        }
        default:
          ddWall.push_back(Seconds(dd));
      }
    }
    ++round;
    testkit::FatDriverMount mount(volume);
    read.push_back(Seconds([&] {
      std::unique_ptr<ri_file> f(mount.root->OpenI(u"big.bin", true));
      for (std::size_t at = 0; at < data.size(); at += kChunk) {
        f->Read(back.data(), kChunk);
        if (f->Failed() || std::memcmp(back.data(), data.data() + at, kChunk) != 0) state.SkipWithError("read back differs");
      }
    }));
  }
  using bench::Median;
  state.counters["write_s"] = Median(write);
  state.counters["write_cpu_s"] = Median(writeCpu);
  state.counters["read_s"] = Median(read);
  state.counters["mcopy_s"] = Median(mcopyWall);
  state.counters["mcopy_cpu_s"] = Median(mcopyCpu);
  state.counters["dd_s"] = Median(ddWall);
  state.counters["write_ratio_to_mcopy"] = Median(write) / Median(mcopyWall);
  state.counters["write_cpu_ratio_to_mcopy"] = Median(writeCpu) / Median(mcopyCpu);
  state.counters["write_ratio_to_dd"] = Median(write) / Median(ddWall);
}

void ManyCreates(benchmark::State& state) {
  testkit::TempDir dir;
  for (auto _ : state) {
    const auto volume = dir / "many.img";
    MakeVolume(volume, 64);
    testkit::FatDriverMount mount(volume);
    mount.Root().CreateDir(u"many", nullptr);
    const double seconds = Seconds([&] {
      for (int i = 0; i < kFiles; ++i) {
        const std::u16string name = Common::NarrowToWide("Some long file name " + std::to_string(i) + ".txt");
        std::unique_ptr<rio_file> f(mount.Root().Create((u"many\\" + name).c_str(), false, nullptr));
      }
      // Through the flush: the table and the folder reach the image.
      mount.Unmount();
    });
    if (!testkit::CheckFat(volume).ok) state.SkipWithError("fsck.fat -n found faults");
    state.SetIterationTime(seconds);
  }
  state.counters["files"] = kFiles;
}

BENCHMARK(WriteAndRead)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(ManyCreates)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The FAT driver through the file adapters: 256 MiB written to and read back
// from a fresh FAT32 volume against mcopy and dd moving the same bytes, and
// 5,000 files created in one directory (cluster allocation and short-name
// tails scan the table and the directory: their cost shows here). Ratios
// (ours / peer, below 1 is faster) are the figures that matter.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/common/text_convert.h"
#include "testing/fat_driver_mount.h"
#include "testing/fat_images.h"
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
  double writeTotal = 0, readTotal = 0, mcopyTotal = 0, ddTotal = 0;
  for (auto _ : state) {
    const auto volume = dir / "ours.img";
    MakeVolume(volume, kFileMiB + 64);
    {
      testkit::FatDriverMount mount(volume);
      const double write = Seconds([&] {
        std::unique_ptr<rio_file> f(mount.Root().Create(u"big.bin", false, nullptr));
        for (std::size_t at = 0; at < data.size(); at += kChunk) f->Write(data.data() + at, kChunk);
        f.reset();  // the close writes the file's entry
      });
      writeTotal += write;
      state.SetIterationTime(write);
      readTotal += Seconds([&] {
        std::unique_ptr<ri_file> f(mount.root->OpenI(u"big.bin", true));
        for (std::size_t at = 0; at < data.size(); at += kChunk) f->Read(back.data(), kChunk);
      });
    }
    const auto peer = dir / "peer.img";
    MakeVolume(peer, kFileMiB + 64);
    mcopyTotal += Seconds([&] { testkit::RunOk({"mcopy", "-i", peer.string(), source.string(), "::big.bin"}); });
    ddTotal += Seconds([&] {
      testkit::RunOk({"dd", "if=" + source.string(), "of=" + (dir / "dd.bin").string(), "bs=1M", "status=none"});
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["write_s"] = writeTotal / n;
  state.counters["read_s"] = readTotal / n;
  state.counters["mcopy_s"] = mcopyTotal / n;
  state.counters["dd_s"] = ddTotal / n;
  state.counters["write_ratio_to_mcopy"] = writeTotal / mcopyTotal;
  state.counters["write_ratio_to_dd"] = writeTotal / ddTotal;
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
    });
    state.SetIterationTime(seconds);
  }
  state.counters["files"] = kFiles;
}

BENCHMARK(WriteAndRead)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(ManyCreates)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The HFS+ driver's data path against peers on the same page-cached image: a
// 256 MiB file of a xorriso volume read through the file adapter (1 MiB per
// call; data moves one allocation block at a time through the sector cache)
// against `7zz x` of the same file and dd of its extents, the same file
// written again through the adapter against dd writing its extents, and
// 10,000 files created in one folder (catalog inserts, each with its thread
// record and its parent's valence).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/file/dir.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "testing/driver_reads.h"
#include "testing/hfsplus_driver_mount.h"
#include "testing/hfsplus_images.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kFileMiB = 256;
constexpr std::uint32_t kChunk = 1 << 20;
constexpr int kFiles = 10000;

// dd commands over the file's runs of sectors, as the driver places them.
std::string DdScript(const std::filesystem::path& volume, bool write) {
  std::string script;
  testkit::HfsMount mount(volume, true);
  std::unique_ptr<hfsplus::HeldFile> file(
      new hfsplus::HeldFile(static_cast<hfsplus::HFSPlusFileObject*>(mount.Dir().Open(u"big.bin"))));
  const std::uint64_t size = (*file)->Size();
  for (std::uint64_t at = 0; at < size;) {
    std::uint64_t first = 0, span = 0;
    (*file)->GetPhysLocation(at, first, span);
    const std::uint64_t sectors = std::min<std::uint64_t>(span + 1, (size - at + 511) / 512);
    // Byte offsets and counts, moved in 1 MiB pieces.
    const std::string offset = std::to_string(first * 512), count = std::to_string(sectors * 512);
    script += write ? "dd if=/dev/zero of=" + volume.string() + " conv=notrunc oflag=seek_bytes iflag=count_bytes seek=" + offset
                    : "dd if=" + volume.string() + " of=/dev/null iflag=skip_bytes,count_bytes skip=" + offset;
    script += " bs=1M count=" + count + " status=none; ";
    at += sectors * 512;
  }
  return script;
}

std::filesystem::path MakeBigVolume(const testkit::TempDir& dir) {
  const auto tree = dir / "tree";
  std::filesystem::create_directories(tree);
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + (tree / "big.bin").string(), "bs=1M",
                  "count=" + std::to_string(kFileMiB), "status=none"});
  const auto volume = dir / "volume.hfs";
  testkit::MakeHfsPlus(volume, tree, 0, true);
  std::filesystem::remove_all(tree);
  return volume;
}

void ReadLargeFile(benchmark::State& state) {
  testkit::TempDir dir;
  const auto volume = MakeBigVolume(dir);
  const std::vector<std::string> dd = {"sh", "-c", DdScript(volume, false)};
  const std::vector<std::string> sevenZip = {"sh", "-c", "7zz e -thfs -so " + volume.string() + " '*/big.bin' > /dev/null"};
  testkit::Run(dd);  // everything reads from the page cache
  std::vector<char> buffer(kChunk);
  testkit::HfsMount mount(volume, true);
  const auto ours = [&] {
    std::unique_ptr<ri_file> f(mount.Root().OpenI(u"big.bin", true));
    std::uint32_t done = 0;
    for (std::uint64_t at = 0; at < (kFileMiB << 20); at += kChunk) {
      f->Read(buffer.data(), kChunk, done);
      benchmark::DoNotOptimize(done);
    }
  };
  bench::TimeAgainstPeer(state, "dd", ours, [&] { testkit::Run(dd); });
  state.counters["7zz_s"] = bench::Seconds([&] { testkit::Run(sevenZip); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kFileMiB << 20)));
}
BENCHMARK(ReadLargeFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void WriteLargeFile(benchmark::State& state) {
  testkit::TempDir dir;
  const auto volume = MakeBigVolume(dir);
  const std::vector<std::string> dd = {"sh", "-c", DdScript(volume, true)};
  const std::string bytes = testkit::Pattern(kChunk, 5);
  bench::TimeAgainstPeer(
      state, "dd",
      [&] {
        // Emptied and written again: the blocks are freed and taken anew.
        testkit::HfsMount mount(volume);
        std::unique_ptr<rio_file> f(mount.Root().OpenIO(u"big.bin", true));
        f->Truncate(0);
        std::uint32_t done = 0;
        for (std::uint64_t at = 0; at < (kFileMiB << 20); at += kChunk) {
          f->Write(bytes.data(), kChunk, done);
          benchmark::DoNotOptimize(done);
        }
        f.reset();
        mount.Unmount();
      },
      [&] { testkit::Run(dd); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kFileMiB << 20)));
}
BENCHMARK(WriteLargeFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void CreateManyFiles(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testkit::TempDir dir;
    const auto volume = testkit::MakeSampleHfsPlus(dir.path(), 32 * testkit::kMiB);
    testkit::HfsMount mount(volume);
    mount.Root().CreateDir(u"many", nullptr);
    auto& many = mount.Dir(u"/many");
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      std::unique_ptr<hfsplus::HeldFile> made(
          new hfsplus::HeldFile(static_cast<hfsplus::HFSPlusFileObject*>(many.Create(u"file-" + testkit::Wide(std::to_string(i))))));
      benchmark::DoNotOptimize(made);
    }
    mount.Unmount();
    state.PauseTiming();
    // 7zz, fsstat, fls and grub-fstest take the volume.
    state.counters["volume_checked"] = testkit::CheckHfsPlus(volume).ok ? 1 : 0;
    state.ResumeTiming();
  }
}
BENCHMARK(CreateManyFiles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

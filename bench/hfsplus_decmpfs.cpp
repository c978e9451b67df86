// Reading a compressed HFS+ file: a 64 MiB file compressed into its resource
// fork (1,024 zlib chunks of 64 KiB) read through the file adapter, 1 MiB per
// call, against `7zz e` of the same file from the same page-cached image.
// Each chunk is read from the fork and decoded once; the peer decodes the
// same zlib streams.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/file/dir.h"
#include "testing/hfsplus_compressed_images.h"
#include "testing/hfsplus_driver_mount.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kFileBytes = 64ull << 20;
constexpr std::uint32_t kChunk = 1 << 20;

void ReadCompressedFile(benchmark::State& state) {
  testkit::TempDir dir;
  const std::vector<std::uint8_t> content = testkit::TextBytes(kFileBytes, 1);
  testkit::HfsHandFile file;
  file.name = "packed.txt";
  file.compressedFlag = true;
  file.decmpfs = testkit::DecmpfsValue(4, content.size());
  file.resourceFork = testkit::DecmpfsResourceFork(testkit::DecmpfsChunks(content));
  const testkit::HfsHandVolume volume = testkit::MakeHandHfsPlus(dir.path(), {file}, 32 * testkit::kMiB);
  const std::vector<std::string> sevenZip = {
      "sh", "-c", "7zz e -thfs -so " + volume.path.string() + " '*/packed.txt' > /dev/null"};
  testkit::Run(sevenZip);  // the image in the page cache
  std::vector<char> buffer(kChunk);
  testkit::HfsMount mount(volume.path, true);
  std::uint64_t read = 0;
  bench::TimeAgainstPeer(
      state, "7zz",
      [&] {
        std::unique_ptr<ri_file> f(mount.Root().OpenI(u"packed.txt", true));
        std::uint32_t done = 0;
        read = 0;
        for (std::uint64_t at = 0; at < kFileBytes; at += kChunk) {
          f->Read(buffer.data(), kChunk, done);
          read += done;
          benchmark::DoNotOptimize(done);
        }
      },
      [&] { testkit::Run(sevenZip); });
  state.counters["bytes_read_ok"] = read == kFileBytes ? 1 : 0;
  state.counters["resource_fork_MiB"] = static_cast<double>(file.resourceFork.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(ReadCompressedFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

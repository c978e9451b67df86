// The HFS+ B-tree engine: 100,000 extents overflow records inserted in random
// order into a xorriso volume's extents overflow file (2,048-byte nodes, one
// node per clump), then deleted in another random order, each phase flushed
// to the image at its end. Beside the time: the flushes that misses on a
// full node cache forced, and the nodes the tree reached.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "bench/timer.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "testing/hfsplus_host.h"
#include "testing/hfsplus_images.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint32_t kRecords = 100000;

struct Key {
  std::uint32_t fileId, start;
};

void InsertAndDeleteExtentsRecords(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testkit::TempDir dir;
    testkit::WriteSampleHfsTree(dir / "tree");
    const auto volume = dir / "volume.hfs";
    testkit::MakeHfsPlus(volume, dir / "tree", 32 * testkit::kMiB, true);
    std::vector<Key> keys;
    for (std::uint32_t i = 0; i < kRecords; ++i) keys.push_back({16 + i % 1999, i / 1999 * 8});
    std::mt19937 random(100);
    std::ranges::shuffle(keys, random);
    testkit::HfsPlusHost host(volume);
    hfsplus::HFSPlusMetadata m = hfsplus::OpenMetadata(host.context, false);
    hfsplus::OpenBTreeFiles(host.context, m);
    m.allocation->LoadBitmap();
    hfsplus::ExtentsOverflowFile& tree = *m.extents;
    const std::array<std::uint8_t, 64> data{};
    state.ResumeTiming();

    const double insert = bench::Seconds([&] {
      for (const Key& k : keys) tree.AddRecord(hfsplus::ExtentsOverflowFileKey(0, k.fileId, k.start).Bytes(), data, 1);
      tree.Flush();
      host.driver->Flush();
    });
    const std::uint64_t insertFlushes = tree.Cache().FullMisses();
    const std::uint32_t nodes = tree.HeaderRecord().TotalNodes();
    const std::uint32_t depth = tree.HeaderRecord().TreeDepth();
    std::ranges::shuffle(keys, random);
    const double remove = bench::Seconds([&] {
      for (const Key& k : keys) {
        const hfsplus::ExtentsOverflowFileKey key(0, k.fileId, k.start);
        tree.DeleteRecord(key.Bytes(), tree.FindPositionByKey(key.Bytes(), 1));
      }
      tree.Flush();
      host.driver->Flush();
    });
    state.counters["insert_s"] = insert;
    state.counters["delete_s"] = remove;
    state.counters["insert_miss_flushes"] = static_cast<double>(insertFlushes);
    state.counters["delete_miss_flushes"] = static_cast<double>(tree.Cache().FullMisses() - insertFlushes);
    state.counters["total_nodes"] = nodes;
    state.counters["tree_depth"] = depth;
    state.counters["records_left"] = tree.HeaderRecord().LeafRecords();
  }
}
BENCHMARK(InsertAndDeleteExtentsRecords)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

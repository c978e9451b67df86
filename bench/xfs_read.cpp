// The XFS driver's hot paths against peers on the same page-cached image: a
// 1 GiB file read through the driver (1 MiB per call; file data goes block
// by block through the sector cache) against dd reading the file's extents,
// and the listing of a 100,000-entry B+tree directory against xfs_db's ls.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/file/filesys/xfs/xfs.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"
#include "testing/xfs_images.h"

namespace {

constexpr std::uint64_t kFileMiB = 1024;
constexpr std::uint32_t kChunk = 1 << 20;
constexpr int kEntries = 100000;

// The driver on a volume file, alive while the root adapter is.
struct Mounted {
  explicit Mounted(const std::filesystem::path& volume) : disk(volume) {
    auto* driver = new xfs::XFSDriver(&disk, 0, disk.SectorCount(), 1);
    root.reset(driver->OpenRootDirectory());
  }
  testkit::ImageDisk disk;
  std::unique_ptr<i_dir> root;
};

std::uint64_t InodeOf(const std::filesystem::path& volume, const std::string& name) {
  std::istringstream in(testkit::XfsDb(volume, {"ls /"}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string offset, inode, type, hash, length, entry;
    if (fields >> offset >> inode >> type >> hash >> length >> entry && entry == name) return std::stoull(inode);
  }
  return 0;
}

void ReadLargeFile(benchmark::State& state) {
  testkit::TempDir dir;
  const auto source = dir / "big.bin";
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + source.string(), "bs=1M", "count=" + std::to_string(kFileMiB),
                  "status=none"});
  testkit::XfsProtoEntry root{"", 'd', 0755};
  root.children.push_back({"big.bin", '-', 0644, 0, 0, source.string()});
  testkit::WriteFile(dir / "proto", testkit::XfsProtoText(root));
  const auto volume = dir / "volume.img";
  testkit::MakeXfs(volume, (kFileMiB + 300) << 20, {"-m", "crc=1,bigtime=0"}, dir / "proto");
  std::filesystem::remove(source);
  // dd of every extent: "data offset O startblock B (AG/BLOCK) count C flag F".
  const std::uint64_t agBlocks = std::stoull(testkit::XfsDbField(volume, {"sb 0"}, "agblocks"));
  std::istringstream extents(testkit::XfsDb(volume, {"inode " + std::to_string(InodeOf(volume, "big.bin")), "bmap"}));
  std::string script;
  for (std::string line; std::getline(extents, line);) {
    unsigned long long offset = 0, start = 0, ag = 0, block = 0, count = 0;
    if (std::sscanf(line.c_str(), "data offset %llu startblock %llu (%llu/%llu) count %llu", &offset, &start, &ag,
                    &block, &count) == 5)
      script += "dd if=" + volume.string() + " of=/dev/null bs=4096 skip=" + std::to_string(ag * agBlocks + block) +
                " count=" + std::to_string(count) + " status=none; ";
  }
  const std::vector<std::string> dd = {"sh", "-c", script};
  testkit::Run(dd);  // both read from the page cache
  Mounted m(volume);
  std::vector<char> buffer(kChunk);
  bench::TimeAgainstPeer(
      state, "dd",
      [&] {
        std::unique_ptr<ri_file> f(m.root->OpenI(u"big.bin", true));
        std::uint32_t done = 0;
        for (std::uint64_t at = 0; at < (kFileMiB << 20); at += kChunk) {
          f->Read(buffer.data(), kChunk, done);
          benchmark::DoNotOptimize(done);
        }
      },
      [&] { testkit::Run(dd); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kFileMiB << 20)));
}

BENCHMARK(ReadLargeFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void ListLargeDirectory(benchmark::State& state) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "empty", "");
  testkit::XfsProtoEntry big{"big", 'd', 0755};
  for (int i = 0; i < kEntries; ++i) big.children.push_back({"entry-" + std::to_string(i), '-', 0644, 0, 0, (dir / "empty").string()});
  testkit::XfsProtoEntry root{"", 'd', 0755};
  root.children.push_back(big);
  testkit::WriteFile(dir / "proto", testkit::XfsProtoText(root));
  const auto volume = dir / "volume.img";
  testkit::MakeXfs(volume, 320 << 20, {"-m", "crc=1,bigtime=0"}, dir / "proto");
  const std::vector<std::string> ls = {"xfs_db", "-r", "-c", "ls /big", volume.string()};
  testkit::Run(ls);
  int listed = 0;
  bench::TimeAgainstPeer(
      state, "xfs_db",
      [&] {
        Mounted m(volume);
        std::unique_ptr<i_dir> sub(m.root->OpenDir(u"big"));
        std::unique_ptr<i_dir::iterator> it(sub->GetIterator());
        for (listed = 0; it && !it->Failed(); it->Next()) {
          benchmark::DoNotOptimize(it->FileName());
          ++listed;
        }
      },
      [&] { testkit::Run(ls); });
  if (listed != kEntries) state.SkipWithError("the listing is incomplete");
}

BENCHMARK(ListLargeDirectory)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

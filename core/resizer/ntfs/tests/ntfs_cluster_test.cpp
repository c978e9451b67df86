// The run-list conversion of a resize into larger clusters, on synthetic run
// lists: which source cluster names each destination cluster, where holes
// stay, and the group an extent shares with the extent before it.
#include <gtest/gtest.h>

#include <cstring>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/resizer/ntfs/bootcode/ntfs_bootcode.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/resizer_records.h"

namespace resizer::ntfs_cluster_test {
namespace {

using GrowRun = NTFSProcessor::ClusterRun;
constexpr std::uint64_t kHole = Codec::Ntfs::kSparseLcn;

struct GrowConvertCase {
  const char* what;
  std::uint32_t ratio;
  std::uint64_t lowVcn;
  std::uint64_t highVcn;
  std::vector<GrowRun> runs;
  bool converted;
  std::vector<GrowRun> expected;  // clusters as the source names them (identity remap)
  std::uint64_t dataGroups;
};

TEST(NtfsClusterGrowth, ConvertRuns) {
  const GrowConvertCase cases[] = {
      {"an extent from VCN 5 leaves its first cluster to the previous extent", 2, 5, 9, {{100, 5}}, true,
       {{101, 1}, {103, 1}}, 2},
      {"five clusters fill two destination clusters; the next run completes the second", 4, 0, 7,
       {{200, 5}, {300, 3}}, true, {{200, 1}, {204, 1}}, 2},
      {"nine sparse clusters: two whole holes, the third decided by the next run", 4, 0, 11, {{kHole, 9}, {50, 3}},
       true, {{kHole, 2}, {50, 1}}, 1},
      {"a hole that covers a whole destination cluster at the end stays a hole", 4, 0, 4, {{60, 2}, {kHole, 3}}, true,
       {{60, 1}, {kHole, 1}}, 1},
      {"data from VCN 3 names its first destination cluster by that cluster", 4, 0, 8, {{kHole, 3}, {70, 6}}, true,
       {{70, 2}, {75, 1}}, 3},
      {"a run spread over non-adjacent clusters", 2, 0, 5, {{10, 1}, {40, 1}, {kHole, 2}, {80, 2}}, true,
       {{10, 1}, {kHole, 1}, {80, 1}}, 2},
      {"an extent inside one destination cluster holds none of its own", 4, 5, 6, {{90, 2}}, false, {}, 0},
  };
  for (const GrowConvertCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<GrowRun> out;
    std::uint64_t groups = 99;
    const bool converted = NTFSProcessor::ConvertRuns(
        c.runs, c.lowVcn, c.highVcn, c.ratio, [](std::uint64_t cluster) { return static_cast<std::uint32_t>(cluster); },
        out, groups);
    EXPECT_EQ(converted, c.converted);
    if (!converted) continue;
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(groups, c.dataGroups);
    // The destination extent covers exactly the groups from ceil(low / R) to
    // floor(high / R).
    std::uint64_t length = 0;
    for (const GrowRun& r : out) length += r.length;
    EXPECT_EQ(length, c.highVcn / c.ratio - (c.lowVcn + c.ratio - 1) / c.ratio + 1);
  }
}

// Our boot program reads index blocks of at least a cluster: when the
// clusters grow past the index block size, boot code of its family is
// written anew over the destination's $Boot (the boot sector's parameters
// stay); other boot code is copied as it is.
TEST(NtfsClusterGrowth, BootCodeOfOurFamilyIsRenewed) {
  namespace fs = std::filesystem;
  constexpr std::uint64_t kBytes = 48ull * 1024 * 1024;
  const auto program = NtfsBootProgram();
  testkit::TempDir dir;
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "our format" : "mkntfs");
    const fs::path source = dir / "source.vol";
    if (ours) {
      testkit::MakeSparseFile(source, kBytes);
      ntfs_test::Volume v(source);
      TargetParameters format;
      format.kind = kFSNTFS;
      format.wantedClusterSectors = 8;
      ASSERT_TRUE(FormatPartition(v.record, format).IsOk());
      // A damaged byte of the boot code, which the renewal puts right.
      const std::uint8_t junk = static_cast<std::uint8_t>(~program[3000]);
      testkit::WriteBytes(source, 3000, &junk, 1);
    } else {
      testkit::MakeNtfsVolume(source, kBytes, {512, 4096, "GROW"});
    }
    const auto before = testkit::ReadBytes(source, 0, 16384);
    const fs::path other = dir / "other.vol";
    testkit::MakeSparseFile(other, kBytes);
    {
      testkit::ImageDisk disk(source);
      testkit::ImageDisk target(other);
      PartitionParameters from = testkit::PlaceRecord(&disk, 0, kBytes / 512);
      from.candidateKinds = 1u << kFSNTFS;
      ASSERT_TRUE(QueryPartitionInfo(from).IsOk());
      PartitionParameters to = testkit::PlaceRecord(&target, 0, kBytes / 512);
      TargetParameters wanted;
      wanted.kind = kFSNTFS;
      wanted.wantedClusterSectors = 32;
      const Common::Error e = ResizePartition(to, from, wanted, nullptr);
      ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    }
    const auto after = testkit::ReadBytes(other, 0, 16384);
    if (ours) {
      EXPECT_EQ(std::memcmp(after.data(), program.data(), 11), 0);
      EXPECT_EQ(std::memcmp(after.data() + 84, program.data() + 84, 512 - 84 - 2), 0);
      EXPECT_EQ(std::memcmp(after.data() + 512, program.data() + 512, program.size() - 512), 0);
      EXPECT_TRUE(std::all_of(after.begin() + program.size(), after.end(), [](std::uint8_t b) { return b == 0; }));
    } else {
      EXPECT_EQ(std::memcmp(after.data() + 512, before.data() + 512, 8192 - 512), 0);
    }
    EXPECT_EQ(Codec::Ntfs::DecodeBootSector(after).sectorsPerClusterCode, 32);
    const testkit::Verdict check = testkit::CheckNtfs(other);
    EXPECT_TRUE(check.ok) << check.output;
    const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", other.string()});
    EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
    ntfs_test::ExpectOwnCheckPasses(other);
    fs::remove(source);
    fs::remove(other);
  }
}

}  // namespace
}  // namespace resizer::ntfs_cluster_test

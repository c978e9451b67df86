// Reading NTFS volumes that mkntfs made and wimapply filled: the figures of
// the information record against ntfsinfo, blkid and sleuthkit's listing.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/codec/le.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"

namespace resizer::ntfs_test {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

struct Counts {
  std::uint64_t files = 0, directories = 0, bytes = 0, extraNames = 0;
};

// Files, folders, data bytes and extra names of the user's part of the tree,
// as sleuthkit lists it (every name of a file, the folders, the root).
Counts CountTree(const fs::path& volume) {
  Counts c;
  std::set<std::uint64_t> files, directories;
  std::uint64_t names = 0;
  for (const auto& e : testkit::ListNtfsTree(volume)) {
    if (e.path.empty() || e.path[0] == '$' || e.path.find(':') != std::string::npos) continue;
    // The type after the slash is the record's own ("-/r": sleuthkit could
    // not tell the name's type from the index on 64 KiB clusters).
    const std::string meta = e.type.substr(e.type.find('/') + 1);
    if (meta == "d") {
      directories.insert(e.record);
    } else if (meta == "r") {
      ++names;
      if (files.insert(e.record).second) c.bytes += e.size;
    }
  }
  c.files = files.size();
  c.directories = directories.size() + 1;  // and the root
  c.extraNames = names - files.size();
  return c;
}

struct ReadCase {
  const char* name;
  std::uint32_t sectorSize;
  std::uint32_t clusterSize;
};

class NtfsRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NtfsRead, InformationAgreesWithTheTools) {
  const ReadCase c = GetParam();
  testkit::TempDir dir;
  const fs::path volume = dir / "ntfs.img";
  testkit::MakeNtfsVolume(volume, 96 * kMiB, {c.sectorSize, c.clusterSize, "READ ME"});
  testkit::NtfsTreeShape shape;
  shape.bigFolderEntries = 5000;
  shape.hardLinks = 3;
  shape.sparseFile = true;
  testkit::WriteNtfsTree(dir / "tree", shape);
  testkit::ApplyTreeToNtfs(volume, dir / "tree", dir.path());
  const testkit::NtfsInfo info = testkit::ReadNtfsInfo(volume);
  const Counts counts = CountTree(volume);

  Volume v(volume, c.sectorSize);
  const Common::Error error = ReadControlStructures(v.record);
  ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
  EXPECT_EQ(v.record.kind, kFSNTFS);
  EXPECT_EQ(v.record.sectorsPerBlock * c.sectorSize, info.clusterSize);
  EXPECT_EQ(v.record.blockCount, info.clusters);
  EXPECT_EQ(v.record.freeBlocks, info.freeClusters);
  char serial[17];
  std::snprintf(serial, sizeof serial, "%016llX",
                static_cast<unsigned long long>(Codec::LoadLe64(v.record.volumeId)));
  EXPECT_EQ(testkit::ProbeBlkid(volume)["UUID"], serial);
  EXPECT_EQ(std::u16string(v.record.label), u"READ ME");
  EXPECT_EQ(v.record.fileCount, counts.files);
  EXPECT_EQ(v.record.directoryCount, counts.directories);
  EXPECT_EQ(v.record.fileBytes, counts.bytes);
  EXPECT_EQ(v.record.extraLinkCount, counts.extraNames);
  EXPECT_EQ(v.record.fileRecordSize, info.recordSize);
  EXPECT_TRUE(v.record.informationValid);
  // mkntfs leaves the backup boot sector past the last cluster.
  EXPECT_FALSE(v.record.backupBootInMiddle);
  EXPECT_EQ(v.record.flags & NTFSProcessor::kFlagUnownedClusters, 0u);
  // The volume was only read, and it may be written.
  EXPECT_EQ(v.Writes(), 0u);
  EXPECT_EQ(v.record.flags & NTFSProcessor::kCleanStateFlags, NTFSProcessor::kFlagCleanChecked);
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsRead,
                         ::testing::Values(ReadCase{"Clusters512", 512, 512}, ReadCase{"Clusters4K", 512, 4096},
                                           ReadCase{"Clusters64K", 512, 65536},
                                           ReadCase{"Sectors4K", 4096, 4096}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace resizer::ntfs_test

namespace resizer::ntfs_test {
namespace {

// $MFT whose $DATA lies in two extents named by an attribute list: ntfs-3g
// reads it, and so do we, every record of the second extent included.
TEST(NtfsReadMft, AnMftWithAnAttributeListIsReadWhole) {
  testkit::TempDir dir;
  const fs::path volume = dir / "ntfs.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {512, 4096, "EXTENTS"});
  testkit::NtfsTreeShape shape;
  shape.bigFolderEntries = 400;
  testkit::WriteNtfsTree(dir / "tree", shape);
  testkit::ApplyTreeToNtfs(volume, dir / "tree", dir.path());
  const Counts counts = CountTree(volume);

  // Records 0 to 15 (4 clusters of 4 KiB) stay in record 0's extent.
  testkit::SplitMftData(volume, 4, 15);
  EXPECT_NE(testkit::NtfsInodeDump(volume, 0).find("$ATTRIBUTE_LIST"), std::string::npos);
  const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  EXPECT_TRUE(check.ok) << check.output;
  EXPECT_EQ(CountTree(volume).files, counts.files);

  Volume v(volume);
  const Common::Error error = ReadControlStructures(v.record);
  ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
  EXPECT_EQ(v.record.fileCount, counts.files);
  EXPECT_EQ(v.record.directoryCount, counts.directories);
  // Every record of $MFT, as ntfsinfo gives its size.
  const std::string dump = testkit::NtfsInodeDump(volume, 0);
  std::smatch m;
  const std::string data = dump.substr(dump.find("attribute $DATA"));
  ASSERT_TRUE(std::regex_search(data, m, std::regex(R"(Data size:\s+(\d+))")));
  EXPECT_EQ(v.record.mftRecordCount * v.record.fileRecordSize, std::stoull(m[1]));
}

}  // namespace
}  // namespace resizer::ntfs_test

// The NTFS format (0x0180) judged by ntfs-3g's tools and sleuthkit: the new
// volume is clean for ntfsfix and ntfsresize, lists its system files, takes a
// file that reads back equal, and passes our own check.
#include <gtest/gtest.h>

#include <cstring>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/codec/le.h"
#include "core/resizer/library/upcase_table.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"

namespace resizer::ntfs_test {
namespace {

namespace fs = std::filesystem;
namespace ntfs = Codec::Ntfs;
constexpr std::uint64_t kMiB = 1024 * 1024;

TargetParameters FormatTarget(const char16_t* label) {
  TargetParameters target;
  target.kind = kFSNTFS;
  target.setLabel = 1;
  std::memcpy(target.label, label, 2 * (std::char_traits<char16_t>::length(label) + 1));
  return target;
}

struct FormatCase {
  const char* name;
  std::uint64_t bytes;
  std::uint32_t sectorSize;
  // Compared both with sectorsPerBlock * sectorSize from the record and with the cluster size the
  // tools read back. For Sparse8GiB that means 8 sectors of 512 bytes, for Sectors4K one sector of
  // 4096.
  std::uint32_t clusterBytes;  // what the format chooses
};

class NtfsFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NtfsFormat, ToolsFindACleanVolume) {
  const FormatCase& c = GetParam();
  testkit::TempDir dir;
  const fs::path volume = dir / "ntfs.img";
  testkit::MakeSparseFile(volume, c.bytes);
  {
    // Lives only inside this block, so the Volume is destroyed before any outside tool opens the
    // image.
    Volume v(volume, c.sectorSize);
    const Common::Error error = FormatPartition(v.record, FormatTarget(u"FORMATTED"));
    ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
    EXPECT_EQ(v.record.sectorsPerBlock * c.sectorSize, c.clusterBytes);
  }

  // With -n ntfsfix only reports and writes nothing. It and the checks below run before any file
  // is added, so they judge the format's own output.
  const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  EXPECT_TRUE(check.ok) << check.output;
  const testkit::NtfsInfo info = testkit::ReadNtfsInfo(volume);
  EXPECT_EQ(info.version, "1.2");
  EXPECT_EQ(info.volumeName, "FORMATTED");
  EXPECT_EQ(info.clusterSize, c.clusterBytes);
  EXPECT_EQ(testkit::ProbeBlkid(volume)["LABEL"], "FORMATTED");

  const std::string listing = testkit::RunOk({"ntfsls", "-a", "-s", volume.string()});
  for (const char* name : {"$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$LogFile", "$MFT", "$MFTMirr", "$Quota",
                           "$UpCase", "$Volume", "."}) {
    // The newline ends the match at the end of a name; without it "$MFT" would also be found
    // inside "$MFTMirr".
    EXPECT_NE(listing.find(std::string(name) + "\n"), std::string::npos) << name << " in\n" << listing;
  }

  // A file put in by ntfs-3g reads back equal through sleuthkit.
  const auto files = testkit::SampleFiles(3, 100000, 7);
  testkit::AddNtfsFiles(volume, files);
  // Compares whole maps of name to contents, so a missing, extra or altered file fails.
  EXPECT_EQ(testkit::ReadAllFiles(volume), files);

  // Our own check reads what we wrote, and ntfs-3g's writes.
  Volume again(volume, c.sectorSize);
  const Common::Error read = ReadControlStructures(again.record);
  EXPECT_TRUE(read.IsOk()) << std::hex << read.GetCode();
  // The count must equal the added files alone; the system files listed above are not part of it.
  EXPECT_EQ(again.record.fileCount, files.size());
  // The mask keeps just the clean-state bits, and any of them set besides kFlagCleanChecked fails
  // the comparison.
  EXPECT_EQ(again.record.flags & NTFSProcessor::kCleanStateFlags, NTFSProcessor::kFlagCleanChecked);
}

// A cluster cannot be smaller than a sector, so the 300 MiB volume that gets 512-byte clusters on
// 512-byte sectors needs 4096 on 4 KiB sectors. The names become part of the test names, where
// gtest accepts only letters, digits and underscores, without duplicates.
INSTANTIATE_TEST_SUITE_P(Volumes, NtfsFormat,
                         ::testing::Values(FormatCase{"Small300MiB", 300 * kMiB, 512, 512},
                                           FormatCase{"Sparse8GiB", 8192 * kMiB, 512, 4096},
                                           FormatCase{"Sectors4K", 300 * kMiB, 4096, 4096}),
                         [](const auto& p) { return std::string(p.param.name); });

// With 4 KiB clusters the system files lie in a fixed order from cluster 0.
TEST(NtfsFormatLayout, FourKiBClusters) {
  testkit::TempDir dir;
  const fs::path volume = dir / "ntfs.img";
  testkit::MakeSparseFile(volume, 8192 * kMiB);
  Volume v(volume);
  ASSERT_TRUE(FormatPartition(v.record, FormatTarget(u"LAYOUT")).IsOk());
  const auto boot = ntfs::DecodeBootSector(testkit::ReadBytes(volume, 0, 512));
  EXPECT_EQ(boot.mftLcn, 3u);
  EXPECT_EQ(boot.mftMirrLcn, 49u);
  // One expected run, in clusters. The rows leave no gaps: each lcn + length is the next row's
  // lcn, as 7 + 32 = 39 and 39 + 9 = 48. Changing one length therefore moves every later row, the
  // two boot sector values above and the $LogFile start below.
  struct Expected {
    std::uint64_t record;
    std::uint32_t type;
    std::u16string name;
    std::uint64_t lcn, length;
  } expected[] = {
      {ntfs::kBootRecord, ntfs::kData, u"", 0, 2},      {ntfs::kMftRecord, ntfs::kBitmap, u"", 2, 1},
      {ntfs::kMftRecord, ntfs::kData, u"", 3, 4},       {ntfs::kUpCaseRecord, ntfs::kData, u"", 7, 32},
      {ntfs::kAttrDefRecord, ntfs::kData, u"", 39, 9},  {ntfs::kRootRecord, ntfs::kIndexAllocation, u"$I30", 48, 1},
      {ntfs::kMftMirrRecord, ntfs::kData, u"", 49, 1},
  };
  for (const Expected& e : expected) {
    const auto runs = testkit::NtfsAttributeRuns(volume, e.record, e.type, e.name);
    // Must be an ASSERT, since runs[0] is read next; it also requires the attribute to lie in a
    // single run.
    ASSERT_EQ(runs.size(), 1u) << e.record;
    EXPECT_EQ(runs[0].lcn, e.lcn) << e.record;
    EXPECT_EQ(runs[0].length, e.length) << e.record;
  }
  EXPECT_EQ(testkit::NtfsAttributeRuns(volume, ntfs::kLogFileRecord, ntfs::kData).at(0).lcn, 50u);
  // Records 11 to 15 are in use, 16 is not.
  const auto bitmap = testkit::NtfsAttributeRuns(volume, ntfs::kMftRecord, ntfs::kBitmap);
  // Each byte covers eight records, lowest bit first: byte 1 holds records 8 to 15 and byte 2
  // begins with record 16. Indexing bitmap[0] relies on the loop above having found exactly one
  // run for this attribute.
  const auto bits = testkit::ReadBytes(volume, bitmap[0].lcn * 4096, 4);
  EXPECT_EQ(bits[0], 0xFF);
  EXPECT_EQ(bits[1], 0xFF);
  EXPECT_EQ(bits[2], 0x00);
  // $UpCase holds the shared table, entry by entry.
  const auto upcase = testkit::ReadBytes(volume, 7 * 4096, 2 * kUpcaseEntries);
  const auto& table = ExpandedUpcaseTable();
  std::size_t differing = 0;
  // Counts the mismatches, so a wrong table gives one failure with a total instead of one per
  // entry.
  for (std::size_t i = 0; i < kUpcaseEntries; ++i) differing += Codec::LoadLe16(&upcase[2 * i]) != table[i];
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace resizer::ntfs_test

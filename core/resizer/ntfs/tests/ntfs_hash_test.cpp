// The incremental hash: digests of the user files' records, compared with the
// previous backup's, decide which data clusters need not be read again. A read
// of a file (its access time) changes nothing; a write does.
#include <gtest/gtest.h>

#include <set>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"

namespace resizer::ntfs_test {
namespace {

namespace fs = std::filesystem;
namespace ntfs = Codec::Ntfs;
constexpr std::uint64_t kMiB = 1024 * 1024;

struct Backup {
  Bitmap hashed;
  std::vector<std::uint8_t> digests;
};

// One backup's hash: updates `previous` and returns the unchanged clusters.
Bitmap Hash(const fs::path& volume, Backup& previous, std::uint32_t option = 0, Bitmap* runStarts = nullptr) {
  Volume v(volume);
  auto p = OpenProcessor(v);
  p->SetHashOption(option);
  Bitmap unchanged;
  const std::uintptr_t args[3] = {reinterpret_cast<std::uintptr_t>(&previous.hashed),
                                  reinterpret_cast<std::uintptr_t>(&previous.digests),
                                  reinterpret_cast<std::uintptr_t>(&unchanged)};
  p->GetIncrementalHash(args);
  if (runStarts) {
    Bitmap metadata;
    const std::uintptr_t bitmaps[2] = {reinterpret_cast<std::uintptr_t>(&metadata),
                                       reinterpret_cast<std::uintptr_t>(runStarts)};
    p->GetFSBitmaps(bitmaps);
    EXPECT_TRUE(metadata.IsSet(0));  // the boot sector's cluster is metadata
  }
  EXPECT_EQ(v.Writes(), 0u);
  return unchanged;
}

std::set<std::uint32_t> Clusters(const Bitmap& bitmap) {
  std::set<std::uint32_t> out;
  for (std::uint32_t i = 0; i < bitmap.BitCount(); ++i) {
    if (bitmap.IsSet(i)) out.insert(i);
  }
  return out;
}

std::set<std::uint32_t> DataClusters(const fs::path& volume, std::uint64_t record) {
  std::set<std::uint32_t> out;
  for (const auto& run : testkit::NtfsAttributeRuns(volume, record, ntfs::kData)) {
    for (std::uint64_t c = 0; c < run.length; ++c) out.insert(static_cast<std::uint32_t>(run.lcn + c));
  }
  return out;
}

class NtfsHash : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::MakeNtfsVolume(volume_, 32 * kMiB, {512, 4096, "HASH"});
    files_ = testkit::SampleFiles(6, 60000, 3);
    files_["SMALL.TXT"] = "resident";
    files_["BIG.BIN"] = std::string(100000, 'b');
    testkit::AddNtfsFiles(volume_, files_);
    for (const auto& e : testkit::ListNtfsTree(volume_)) records_[e.path] = e.record;
  }
  std::set<std::uint32_t> AllDataClusters() {
    std::set<std::uint32_t> all;
    for (const auto& [name, contents] : files_) {
      if (contents.size() < 1000) continue;  // resident: no clusters, no digest
      const auto clusters = DataClusters(volume_, records_.at(name));
      all.insert(clusters.begin(), clusters.end());
    }
    return all;
  }
  testkit::TempDir dir_;
  fs::path volume_ = dir_ / "ntfs.img";
  std::map<std::string, std::string> files_;
  std::map<std::string, std::uint64_t> records_;
};

TEST_F(NtfsHash, UnchangedFilesKeepTheirClusters) {
  Backup backup;
  const Bitmap first = Hash(volume_, backup);
  EXPECT_EQ(first.BitCount(), 0u);  // the first backup has nothing to compare with
  EXPECT_EQ(backup.digests.size(), 16u * 7);  // the resident file gets no digest
  EXPECT_FALSE(backup.hashed.IsSet(static_cast<std::uint32_t>(records_.at("SMALL.TXT"))));

  const Bitmap second = Hash(volume_, backup);
  EXPECT_EQ(Clusters(second), AllDataClusters());
}

TEST_F(NtfsHash, AWrittenFileLosesItsClustersAReadOneKeepsThem) {
  Backup backup;
  (void)Hash(volume_, backup);
  // FILE0001.BIN grows by one byte, written through ntfs-3g.
  testkit::AddNtfsFiles(volume_, {{"FILE0001.BIN", files_.at("FILE0001.BIN") + "!"}});
  // One byte of FILE0003.BIN changes in place. ntfscp leaves the record as it
  // was; a file system's write also moves the modification time, which is
  // what the record's digest sees.
  std::string changed = files_.at("FILE0003.BIN");
  changed[changed.size() / 2] ^= 1;
  testkit::AddNtfsFiles(volume_, {{"FILE0003.BIN", changed}});
  testkit::PatchNtfsRecord(volume_, records_.at("FILE0003.BIN"), [](std::span<std::uint8_t> r) {
    const std::size_t at = testkit::FindNtfsAttribute(r, ntfs::kStandardInformation);
    const auto h = ntfs::DecodeAttributeHeader(r.subspan(at));
    Codec::ViewOver<ntfs::StandardInformationView>(r.data() + at + h.valueOffset).SetModificationTime(0x01D0000000000001ull);
  });
  // FILE0002.BIN is only read: its access times move.
  testkit::PatchNtfsRecord(volume_, records_.at("FILE0002.BIN"), [](std::span<std::uint8_t> r) {
    for (const std::uint32_t type : {ntfs::kStandardInformation, ntfs::kFileName}) {
      const std::size_t at = testkit::FindNtfsAttribute(r, type);
      const auto h = ntfs::DecodeAttributeHeader(r.subspan(at));
      std::uint8_t* value = r.data() + at + h.valueOffset;
      if (type == ntfs::kFileName) {
        Codec::ViewOver<ntfs::FileNameHeadView>(value).SetAccessTime(0x01D0000000000000ull);
      } else {
        Codec::ViewOver<ntfs::StandardInformationView>(value).SetAccessTime(0x01D0000000000000ull);
      }
    }
  });
  const Bitmap unchanged = Hash(volume_, backup);
  std::set<std::uint32_t> expected = AllDataClusters();
  for (const char* written : {"FILE0001.BIN", "FILE0003.BIN"}) {
    for (const std::uint32_t c : DataClusters(volume_, records_.at(written))) expected.erase(c);
  }
  EXPECT_EQ(Clusters(unchanged), expected);
  for (const std::uint32_t c : DataClusters(volume_, records_.at("FILE0002.BIN"))) EXPECT_TRUE(unchanged.IsSet(c));
}

// With option 8, every run marks its first cluster, and a run that begins off
// an 8-cluster boundary also marks the cluster where it crosses the next one.
TEST_F(NtfsHash, RunStartsWithOptionEight) {
  const std::uint64_t record = records_.at("BIG.BIN");
  const auto runs = testkit::NtfsAttributeRuns(volume_, record, ntfs::kData);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_GE(runs[0].length, 12u);
  const std::uint64_t lcn = runs[0].lcn;
  const std::uint64_t length = runs[0].length;
  // The file's one run becomes two: VCNs 0-4 and 5 to the end, same clusters.
  testkit::PatchNtfsRecord(volume_, record, [&](std::span<std::uint8_t> r) {
    const std::size_t at = testkit::FindNtfsAttribute(r, ntfs::kData);
    const auto h = ntfs::DecodeAttributeHeader(r.subspan(at));
    const auto pairs = r.subspan(at + h.mappingPairsOffset, h.length - h.mappingPairsOffset);
    std::fill(pairs.begin(), pairs.end(), 0);
    const std::size_t first = ntfs::EncodeRun(pairs, 5, static_cast<std::int64_t>(lcn), false);
    const std::size_t second = ntfs::EncodeRun(pairs.subspan(first), length - 5, 5, false);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_LT(first + second, pairs.size());
  });
  Backup backup;
  Bitmap runStarts;
  (void)Hash(volume_, backup, 8, &runStarts);
  EXPECT_TRUE(runStarts.IsSet(static_cast<std::uint32_t>(lcn)));
  EXPECT_TRUE(runStarts.IsSet(static_cast<std::uint32_t>(lcn + 5)));
  EXPECT_TRUE(runStarts.IsSet(static_cast<std::uint32_t>(lcn + 8)));
  for (const std::uint64_t c : {lcn + 1, lcn + 4, lcn + 6, lcn + 7, lcn + 9}) {
    EXPECT_FALSE(runStarts.IsSet(static_cast<std::uint32_t>(c))) << c - lcn;
  }
}

// A file the filter leaves out, or a page file of the root folder when page
// files are left out, gets no digest and its clusters are not marked used.
TEST_F(NtfsHash, LeftOutFilesAreNeitherHashedNorMarked) {
  testkit::AddNtfsFiles(volume_, {{"pagefile.sys", std::string(50000, 'p')}});
  for (const auto& e : testkit::ListNtfsTree(volume_)) records_[e.path] = e.record;
  const auto sequenceOf = [&](std::uint64_t record) {
    const auto header = testkit::ReadBytes(volume_, testkit::NtfsRecordOffset(volume_, record) + 0x10, 2);
    return static_cast<std::uint16_t>(header[0] | (header[1] << 8));
  };
  struct Case {
    const char* what;
    std::string leftOut;
    bool pagefiles;
  };
  for (const Case& c : {Case{"filter", "BIG.BIN", false}, Case{"page files", "pagefile.sys", true}}) {
    SCOPED_TRACE(c.what);
    const std::uint64_t record = records_.at(c.leftOut);
    Volume v(volume_);
    auto p = OpenProcessor(v);
    Bitmap value;
    if (!c.pagefiles) {
      value.Create(32 + 64, 12);
      Codec::ViewOver<ntfs::RecordFilterHeadView>(value.Bits()).SetMagic(NTFSProcessor::kExcludeListMagic);
      Codec::ViewOver<ntfs::RecordFilterEntryView>(value.Bits() + ntfs::RecordFilterEntryOffset(0))
          .SetReference(ntfs::MakeReference(record, sequenceOf(record)));
      const FileFilterArg arg{&value};
      p->SetFileFilterBitmap(&arg);
    }
    p->SetExcludePagefiles(c.pagefiles);
    Backup backup;
    Bitmap unchanged;
    const std::uintptr_t args[3] = {reinterpret_cast<std::uintptr_t>(&backup.hashed),
                                    reinterpret_cast<std::uintptr_t>(&backup.digests),
                                    reinterpret_cast<std::uintptr_t>(&unchanged)};
    p->GetIncrementalHash(args);
    EXPECT_FALSE(backup.hashed.IsSet(static_cast<std::uint32_t>(record)));
    EXPECT_TRUE(backup.hashed.IsSet(static_cast<std::uint32_t>(records_.at(c.pagefiles ? "BIG.BIN" : "pagefile.sys"))));
    Bitmap used;
    p->GetBitmap(used);
    for (const std::uint32_t cluster : DataClusters(volume_, record)) EXPECT_FALSE(used.IsSet(cluster)) << cluster;
    EXPECT_EQ(v.Writes(), 0u);
  }
}

}  // namespace
}  // namespace resizer::ntfs_test

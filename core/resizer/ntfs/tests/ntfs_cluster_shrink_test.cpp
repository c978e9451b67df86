// Resizing an NTFS volume of 8 KiB clusters to 4 KiB clusters. The donor,
// made by mkntfs and wimapply, has a folder whose index spans many blocks
// (their VCNs count 512-byte units with 8 KiB clusters, clusters with
// 4 KiB ones), and a file whose $DATA lies in two extents named by an
// attribute list that lives in a cluster of its own (the second extent's
// starting VCN doubles). ntfs-3g's tools, which check every index block's
// VCN on the way, and sleuthkit judge the result.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/resizer_records.h"

namespace resizer::ntfs_test {
// Named: the tests of this folder are compiled together.
namespace cluster_shrink {

namespace fs = std::filesystem;
namespace ntfs = Codec::Ntfs;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMiBSectors = kMiB / 512;
constexpr std::uint64_t kGap = kMiBSectors;
constexpr std::uint64_t kVolumeBytes = 48 * kMiB;
constexpr std::uint64_t kVolumeSectors = kVolumeBytes / 512;
constexpr std::uint64_t kExtension = 40;  // a record ntfs-3g leaves free
// Named streams whose 255-unit names push the attribute list out of the
// record.
const std::string kStreamNames[] = {std::string(255, 'p'), std::string(255, 'q')};

// The two-extent file: the largest user file below 1 MiB.
std::uint64_t TwoExtentRecord(const fs::path& image, std::uint64_t start) {
  std::uint64_t record = 0;
  std::uint64_t size = 0;
  for (const testkit::FlsEntry& e : testkit::ListNtfsTree(image, start)) {
    if (e.type == "r/r" && e.path[0] != '$' && e.size > size && e.size < kMiB) {
      size = e.size;
      record = e.record;
    }
  }
  return record;
}

std::string StreamValue(const std::string& name) { return "value of " + name.substr(0, 1); }

// The non-zero numbers that follow `label` in an ntfsinfo dump.
std::vector<std::uint64_t> LaterVcns(const std::string& dump, const std::string& label) {
  std::vector<std::uint64_t> vcns;
  for (std::size_t at = dump.find(label); at != std::string::npos; at = dump.find(label, at + 1)) {
    const std::uint64_t vcn = std::stoull(dump.substr(at + label.size()));
    if (vcn != 0) vcns.push_back(vcn);
  }
  return vcns;
}

class NtfsClusterShrink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    const fs::path shared = testkit::SharedFixture("cluster-shrink-donor", "1", MakeDonor);
    image_ = *dir_ / "donor.img";
    testkit::CopyImage(shared / "donor.img", image_);
    needed_ = new SectorRanges(NeededSectors(shared / "donor.vol", kGap));
    files_ = new std::map<std::string, std::string>(testkit::ReadAllFiles(image_, kGap));
    record_ = TwoExtentRecord(image_, kGap);
    const fs::path volume = *dir_ / "listing.vol";
    testkit::CopyOut(image_, kGap * 512, kVolumeBytes, volume);
    listing_ = new std::string(testkit::RunOk({"ntfsls", "-R", "-a", "-f", "-s", volume.string()}));
    fs::remove(volume);
  }
  static void MakeDonor(const fs::path& folder) {
    const fs::path volume = folder / "donor.vol";
    MakeTreeVolume(volume, kVolumeBytes, {512, 8192, "SHRINK", kGap},
                   {.folders = 3, .filesPerFolder = 6, .bigFolderEntries = 600, .hardLinks = 2, .sparseFile = true,
                    .maxFileBytes = 300000});
    const std::uint64_t record = TwoExtentRecord(volume, 0);
    ASSERT_NE(record, 0u);
    testkit::SplitNtfsData(volume, record, 3, kExtension);
    const testkit::TempDir work;
    for (const std::string& name : kStreamNames) {
      const fs::path value = work / "stream";
      { std::ofstream(value, std::ios::binary) << StreamValue(name); }
      std::string path;
      for (const testkit::FlsEntry& e : testkit::ListNtfsTree(volume)) {
        if (e.record == record && e.path.find(':') == std::string::npos) path = e.path;
      }
      testkit::RunOk({"ntfscp", "-N", name, volume.string(), value.string(), "/" + path});
    }
    const std::string dump = testkit::NtfsInodeDump(volume, record);
    // The list lies in clusters and names $DATA's second extent.
    const std::size_t list = dump.find("Dumping attribute $ATTRIBUTE_LIST");
    ASSERT_NE(list, std::string::npos) << dump;
    ASSERT_NE(testkit::NtfsAttributeRuns(volume, record, ntfs::kAttributeList).size(), 0u) << dump;
    ASSERT_NE(dump.find("from mft record 40 (0x28)"), std::string::npos) << dump;
    const testkit::Verdict check = testkit::CheckNtfs(volume);
    ASSERT_TRUE(check.ok) << check.output;
    const fs::path image = folder / "donor.img";
    testkit::MakeSparseFile(image, (kGap + kVolumeSectors) * 512);
    testkit::CopyInto(image, kGap * 512, volume);
  }
  static void TearDownTestSuite() {
    delete listing_;
    delete files_;
    delete needed_;
    delete dir_;
  }

  fs::path Copy(const std::string& name) {
    const fs::path copy = *dir_ / name;
    testkit::RunOk({"cp", "--sparse=always", image_.string(), copy.string()});
    return copy;
  }

  // The volume at [start, end) of the image: 4 KiB clusters for ntfsinfo,
  // clean for ntfsresize's check and ntfsfix, the same tree for ntfsls
  // (which reads every index block through ntfs-3g), every file equal for
  // sleuthkit and the named streams equal for ntfscat.
  void ExpectShrunkClusters(const fs::path& image, std::uint64_t start, std::uint64_t end) {
    const auto boot = ntfs::DecodeBootSector(testkit::ReadBytes(image, start * 512, 512));
    EXPECT_EQ(boot.hiddenSectors, start);
    EXPECT_LE(start + boot.totalSectors, end - 1);
    EXPECT_EQ(testkit::ReadBytes(image, (end - 1) * 512, 512), testkit::ReadBytes(image, start * 512, 512));
    const fs::path volume = *dir_ / "shrunk.vol";
    testkit::CopyOut(image, start * 512, (end - start) * 512, volume);
    const testkit::NtfsInfo info = testkit::ReadNtfsInfo(volume);
    EXPECT_EQ(info.clusterSize, 4096u);
    EXPECT_EQ(info.indexBlockSize, 4096u);
    const testkit::Verdict check = testkit::CheckNtfs(volume);
    EXPECT_TRUE(check.ok) << check.output;
    const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume.string()});
    EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
    ExpectOwnCheckPasses(volume);
    EXPECT_EQ(testkit::RunOk({"ntfsls", "-R", "-a", "-f", "-s", volume.string()}), *listing_);
    for (const std::string& name : kStreamNames) {
      EXPECT_EQ(testkit::NtfsCat(volume, record_, ntfs::kData, name), StreamValue(name));
    }
    // $DATA's second extent starts at VCN 6 of 4 KiB (3 of 8 KiB), in its
    // record and in the list's entry that ntfs-3g finds it by.
    const std::string dump = testkit::NtfsInodeDump(volume, record_);
    EXPECT_NE(dump.find("from mft record 40 (0x28)"), std::string::npos) << dump;
    EXPECT_EQ(LaterVcns(dump, "Lowest VCN"), std::vector<std::uint64_t>{6}) << dump;
    EXPECT_EQ(LaterVcns(dump, "Starting VCN:"), std::vector<std::uint64_t>{6}) << dump;
    fs::remove(volume);
    const auto now = testkit::ReadAllFiles(image, start);
    std::string differ;
    for (const auto& [name, data] : *files_) {
      const auto it = now.find(name);
      if (it == now.end()) differ += " missing:" + name;
      else if (it->second != data) differ += " changed:" + name;
    }
    EXPECT_EQ(now.size(), files_->size());
    EXPECT_TRUE(differ.empty()) << differ;
  }

  static testkit::TempDir* dir_;
  static fs::path image_;
  static SectorRanges* needed_;
  static std::map<std::string, std::string>* files_;
  static std::string* listing_;
  static std::uint64_t record_;
};

testkit::TempDir* NtfsClusterShrink::dir_ = nullptr;
fs::path NtfsClusterShrink::image_;
SectorRanges* NtfsClusterShrink::needed_ = nullptr;
std::map<std::string, std::string>* NtfsClusterShrink::files_ = nullptr;
std::string* NtfsClusterShrink::listing_ = nullptr;
std::uint64_t NtfsClusterShrink::record_ = 0;

TargetParameters FourKiBClusters() {
  TargetParameters t;
  t.kind = kFSNTFS;
  t.wantedClusterSectors = 8;
  return t;
}

// Over itself on one image (the start forward, or the end in), and to
// another image.
TEST_F(NtfsClusterShrink, EightToFourKiB) {
  struct Case {
    const char* what;
    std::uint64_t start;  // sectors after kGap
    std::uint64_t cut;    // sectors cut from the end
    bool otherImage;
  };
  const Case cases[] = {{"start forward", 12 * kMiBSectors + 5, 0, false},
                        {"end in", 0, 8 * kMiBSectors, false},
                        {"to another image", 0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = Copy("case.img");
    const fs::path other = *dir_ / "other.img";
    const std::uint64_t start = kGap + c.start;
    const std::uint64_t end = kGap + kVolumeSectors - c.cut;
    PartitionParameters destination;
    {
      testkit::ImageDisk disk(image);
      testkit::RecordingDisk recorder(disk);
      for (const auto& [first, count] : *needed_) recorder.MarkNeeded(first, count);
      RegisterKinds();
      PartitionParameters source = testkit::PlaceRecord(&recorder, kGap, kVolumeSectors);
      source.candidateKinds = 1u << kFSNTFS;
      ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
      std::unique_ptr<testkit::ImageDisk> target;
      if (c.otherImage) {
        testkit::MakeSparseFile(other, (kGap + kVolumeSectors) * 512);
        target = std::make_unique<testkit::ImageDisk>(other);
      }
      destination = testkit::PlaceRecord(c.otherImage ? static_cast<Fdisk::SimpleDisk*>(target.get()) : &recorder,
                                         start, end - start);
      const Common::Error e = ResizePartition(destination, source, FourKiBClusters(), nullptr);
      ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
      for (const auto& t : recorder.Violations()) ADD_FAILURE() << "written before read: " << t.firstSector << "+" << t.count;
    }
    EXPECT_EQ(destination.startSector + destination.partitionSectors, end);
    ExpectShrunkClusters(c.otherImage ? other : image, destination.startSector, end);
    fs::remove(image);
    fs::remove(other);
  }
}

}  // namespace cluster_shrink
}  // namespace resizer::ntfs_test

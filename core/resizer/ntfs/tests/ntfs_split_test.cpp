// Files whose run lists outgrow their records when a volume shrinks. The
// donor is made by ntfs-3g's tools so that the only free clusters below the
// new end are single clusters between small files, and a file with a long
// name (its record nearly full) lies past the new end: the shrink scatters
// that file's tail over the single free clusters, one run each.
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
namespace {

namespace fs = std::filesystem;
namespace ntfs = Codec::Ntfs;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kCluster = 4096;
constexpr std::uint64_t kVolumeBytes = 32 * kMiB;
constexpr std::uint64_t kVolumeSectors = kVolumeBytes / 512;
// Enough single free clusters that the long-named file's $DATA takes more
// runs than one record holds (3 bytes a run).
constexpr std::size_t kSmallFiles = 330;

void WriteRandomFile(const fs::path& file, std::size_t bytes, std::mt19937& random) {
  std::string data(bytes, '\0');
  for (char& c : data) c = static_cast<char>(random());
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The long-named file, at the top of the volume.
std::string BigName() { return "a" + std::string(199, 'x') + ".bin"; }

std::uint64_t FreeClusters(const fs::path& volume) { return testkit::ReadNtfsInfo(volume).freeClusters; }

class NtfsSplit : public ::testing::Test {
 protected:
  // wimapply writes the files in name order from the middle of the volume
  // up, then wraps to the low clusters: the long-named file takes the top of
  // the volume, the small files follow it low. A padding file then takes
  // every free cluster but a few, and the small files are cut to their first
  // cluster, which frees the second one of each.
  // The donor is made once for every test process of the build (it takes
  // seconds); each process works on its own copy.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    volume_ = *dir_ / "donor.vol";
    testkit::CopyImage(testkit::SharedFixture("split-donor", "1", MakeDonor) / "donor.vol", volume_);
    for (const testkit::FlsEntry& e : testkit::ListNtfsTree(volume_)) {
      if (e.path.size() > 200) bigRecord_ = e.record;
    }
    ASSERT_NE(bigRecord_, 0u);
    files_ = new std::map<std::string, std::string>(testkit::ReadAllFiles(volume_));
  }
  static void MakeDonor(const fs::path& folder) {
    const fs::path volume = folder / "donor.vol";
    testkit::MakeNtfsVolume(volume, kVolumeBytes, {512, kCluster, "SPLIT"});
    const testkit::TempDir work;
    const fs::path tree = work / "tree";
    fs::create_directories(tree);
    std::mt19937 random(21);
    WriteRandomFile(tree / BigName(), 3600 * kCluster, random);
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "b%03zu.bin", i);
      WriteRandomFile(tree / name, 5000, random);
    }
    testkit::ApplyTreeToNtfs(volume, tree, work.path());
    const fs::path pad = work / "pad";
    WriteRandomFile(pad, (FreeClusters(volume) - 4) * kCluster, random);
    testkit::RunOk({"ntfscp", volume.string(), pad.string(), "/pad.bin"});
    fs::remove(pad);
    std::uint64_t bigRecord = 0;
    for (const testkit::FlsEntry& e : testkit::ListNtfsTree(volume)) {
      if (e.path.size() == 8 && e.path[0] == 'b') {
        testkit::RunOk({"ntfstruncate", volume.string(), std::to_string(e.record), std::to_string(kCluster)});
      }
      if (e.path.size() > 200) bigRecord = e.record;
    }
    ASSERT_NE(bigRecord, 0u);
    const testkit::Verdict check = testkit::CheckNtfs(volume);
    ASSERT_TRUE(check.ok) << check.output;
    ASSERT_EQ(testkit::NtfsInodeDump(volume, bigRecord).find("$ATTRIBUTE_LIST"), std::string::npos);
  }
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
  }

  static testkit::TempDir* dir_;
  static fs::path volume_;
  static std::uint64_t bigRecord_;
  static std::map<std::string, std::string>* files_;
};

testkit::TempDir* NtfsSplit::dir_ = nullptr;
fs::path NtfsSplit::volume_;
std::uint64_t NtfsSplit::bigRecord_ = 0;
std::map<std::string, std::string>* NtfsSplit::files_ = nullptr;

// The record that holds a file's $DATA, as ntfsinfo shows it.
std::uint64_t DataRecord(const std::string& dump) {
  const std::string marker = "Dumping attribute $DATA (0x80) from mft record ";
  const std::size_t at = dump.find(marker);
  if (at == std::string::npos) return 0;
  return std::stoull(dump.substr(at + marker.size()));
}

// The volume shrunk in place to its minimum and `spare` clusters; the image
// is cut to the new partition. Checks the records are written after the data
// they describe has moved, and over nothing that was still to be read (but
// the sectors of `slack`, which hold nothing).
void ShrinkToMinimum(const fs::path& image, const SectorRanges& slack = {}, std::uint64_t spare = 0,
                     std::uint32_t sectorsPerCluster = 0) {
  TargetParameters target;
  target.kind = kFSNTFS;
  target.wantedClusterSectors = sectorsPerCluster;
  target.minimalSize = 1;
  PartitionParameters destination;
  const SectorRanges needed = NeededSectors(image, 0);
  {
    Volume v(image);
    for (const auto& [first, count] : needed) {
      for (std::uint64_t s = first; s < first + count; ++s) {
        const bool free = std::any_of(slack.begin(), slack.end(),
                                      [s](const auto& r) { return s >= r.first && s < r.first + r.second; });
        if (!free) v.recorder.MarkNeeded(s, 1);
      }
    }
    PartitionParameters source = v.record;
    ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
    ASSERT_TRUE(ReadControlStructures(source).IsOk());
    destination = testkit::PlaceRecord(&v.recorder, 0, kVolumeSectors);
    Common::Error e = CalculateCopyParameters(destination, source, target);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    const std::uint64_t minimum = destination.fsSectors + spare * (kCluster / 512);
    ASSERT_LT(minimum, kVolumeSectors - 64 * 8);
    destination = testkit::PlaceRecord(&v.recorder, 0, minimum);
    // With spare clusters the volume fills its partition ($LogFile grows
    // into them by 16 KiB at a time).
    target.minimalSize = spare == 0;
    e = ResizePartition(destination, source, target, nullptr);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    for (const auto& t : v.recorder.Violations()) ADD_FAILURE() << "written before read: " << t.firstSector << "+" << t.count;
  }
  testkit::RunOk({"truncate", "-s", std::to_string(destination.partitionSectors * 512), image.string()});
}

// ntfsresize's check, ntfsfix and every file's contents.
void ExpectCleanWithFiles(const fs::path& image, const std::map<std::string, std::string>& files) {
  const testkit::Verdict check = testkit::CheckNtfs(image);
  EXPECT_TRUE(check.ok) << check.output;
  const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", image.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
  ExpectOwnCheckPasses(image);
  const std::map<std::string, std::string> now = testkit::ReadAllFiles(image);
  EXPECT_EQ(now.size(), files.size());
  for (const auto& [name, contents] : files) {
    const auto it = now.find(name);
    EXPECT_TRUE(it != now.end() && it->second == contents)
        << name << " differs (" << (it == now.end() ? 0 : it->second.size()) << " bytes)";
  }
}

// Whether the file's attribute list lies in clusters of its own.
bool ListNonResident(const std::string& dump) {
  const std::size_t at = dump.find("Dumping attribute $ATTRIBUTE_LIST");
  if (at == std::string::npos) return false;
  const std::size_t resident = dump.find("Resident:", at);
  const std::size_t line = dump.find('\n', resident);
  return resident != std::string::npos && dump.substr(resident, line - resident).find("No") != std::string::npos;
}

// The length of the file's attribute list, as ntfsinfo shows it.
std::uint64_t ListLength(const std::string& dump) {
  const std::size_t at = dump.find("Data size:", dump.find("Dumping attribute $ATTRIBUTE_LIST"));
  return at == std::string::npos ? 0 : std::stoull(dump.substr(at + 10));
}

// Shrunk to the minimum in place, the long-named file's tail fills the
// single free clusters and its record cannot hold the runs. A file without
// an attribute list gets one and takes a free record for its $DATA; a file
// whose $DATA already lies in two extents, the one that grows in the base
// record, is split again over its own extension record and new ones; also
// when the clusters become 2 KiB, where the list's entries name the extents
// by the doubled VCNs. Every file reads back equal.
TEST_F(NtfsSplit, ShrinkSplitsTheFileWhoseRunsNoLongerFit) {
  constexpr std::uint64_t kExtension = 40;  // a free record
  struct Case {
    const char* what;
    bool twoExtents;
    std::uint32_t sectorsPerCluster;  // 0: kept
  };
  for (const Case c : {Case{"one record", false, 0}, Case{"base and extension record", true, 0},
                       Case{"base and extension record, 2 KiB clusters", true, 4}}) {
    SCOPED_TRACE(c.what);
    const fs::path image = *dir_ / "shrink.vol";
    testkit::RunOk({"cp", "--sparse=always", volume_.string(), image.string()});
    if (c.twoExtents) {
      // The first run (the top of the volume) stays in the base record.
      const auto runs = testkit::NtfsAttributeRuns(image, bigRecord_, ntfs::kData);
      testkit::SplitNtfsData(image, bigRecord_, runs.front().length, kExtension);
      const testkit::Verdict before = testkit::CheckNtfs(image);
      ASSERT_TRUE(before.ok) << before.output;
      ASSERT_EQ(DataRecord(testkit::NtfsInodeDump(image, bigRecord_)), bigRecord_);
    }
    ShrinkToMinimum(image, {}, 0, c.sectorsPerCluster);
    ExpectCleanWithFiles(image, *files_);
    EXPECT_EQ(testkit::ReadNtfsInfo(image).clusterSize, c.sectorsPerCluster ? c.sectorsPerCluster * 512 : kCluster);
    const std::string dump = testkit::NtfsInodeDump(image, bigRecord_);
    EXPECT_NE(dump.find("$ATTRIBUTE_LIST"), std::string::npos) << dump;
    const std::uint64_t dataRecord = DataRecord(dump);
    EXPECT_NE(dataRecord, bigRecord_) << dump;
    // The extension record the file had is used again.
    if (c.twoExtents) EXPECT_NE(dump.find("from mft record 40 (0x28)"), std::string::npos) << dump;
    fs::remove(image);
  }
}

// A file whose attribute list ntfs-3g keeps in a cluster (two named streams
// with names of 255 characters make the list longer than a record) is split
// the same way: the list is read from its cluster, rebuilt there, and the
// named streams and every file read back equal.
TEST_F(NtfsSplit, ShrinkSplitsAFileWhoseAttributeListLiesInClusters) {
  const fs::path image = *dir_ / "list.vol";
  testkit::RunOk({"cp", "--sparse=always", volume_.string(), image.string()});
  std::mt19937 random(33);
  std::map<std::string, std::string> streams;
  for (const char tag : {'p', 'q'}) {
    const std::string name = std::string(254, tag) + "s";
    const fs::path value = *dir_ / "stream";
    WriteRandomFile(value, 200, random);
    std::ifstream in(value, std::ios::binary);
    streams[name] = std::string(std::istreambuf_iterator<char>(in), {});
    testkit::RunOk({"ntfscp", "-N", name, image.string(), value.string(), "/" + BigName()});
  }
  std::string dump = testkit::NtfsInodeDump(image, bigRecord_);
  ASSERT_TRUE(ListNonResident(dump)) << dump;
  const testkit::Verdict before = testkit::CheckNtfs(image);
  ASSERT_TRUE(before.ok) << before.output;
  const std::uint64_t dataBefore = DataRecord(dump);
  // The list is read by its length; the rest of its cluster is slack.
  const std::uint64_t listSectors = (ListLength(dump) + 511) / 512;
  ASSERT_GT(listSectors, 0u) << dump;
  SectorRanges slack;
  for (const testkit::NtfsRun& r : testkit::NtfsAttributeRuns(image, bigRecord_, ntfs::kAttributeList)) {
    slack.push_back({r.lcn * (kCluster / 512) + listSectors, kCluster / 512 - listSectors});
  }
  ASSERT_EQ(slack.size(), 1u);

  ShrinkToMinimum(image, slack);
  ExpectCleanWithFiles(image, *files_);
  dump = testkit::NtfsInodeDump(image, bigRecord_);
  EXPECT_TRUE(ListNonResident(dump)) << dump;
  EXPECT_NE(DataRecord(dump), dataBefore) << dump;
  for (const auto& [name, value] : streams) {
    EXPECT_EQ(testkit::RunOk({"ntfscat", "-a", "0x80", "-n", name, image.string(), "/" + BigName()}), value);
  }
  fs::remove(image);
}

// A list in one full cluster (named streams, the last one's name chosen for
// that) gains the entry of $DATA's second extent when the split cuts $DATA
// in two: the list keeps its cluster and takes one more that the new volume
// leaves free.
TEST_F(NtfsSplit, ShrinkGivesAGrowingAttributeListAFreeCluster) {
  // Fewer spare clusters than $LogFile grows by (16 KiB at a time): they
  // stay free, as holes of the kept region.
  constexpr std::uint64_t kSpare = 3;
  constexpr std::uint64_t kLongEntry = 536;  // an entry with a name of 255 units
  const fs::path image = *dir_ / "grow.vol";
  testkit::RunOk({"cp", "--sparse=always", volume_.string(), image.string()});
  const fs::path value = *dir_ / "stream";
  { std::ofstream(value, std::ios::binary) << "v"; }
  std::vector<std::string> names;
  auto addStream = [&](std::string name) {
    testkit::RunOk({"ntfscp", "-N", name, image.string(), value.string(), "/" + BigName()});
    names.push_back(std::move(name));
  };
  // Entries of up to 536 bytes (names of up to 255 units) until the list
  // fills its cluster exactly.
  char tag = 'p';
  for (std::uint64_t left; (left = kCluster - ListLength(testkit::NtfsInodeDump(image, bigRecord_))) != 0; ++tag) {
    ASSERT_TRUE(left % 8 == 0 && left >= 32 && left <= kCluster) << left;
    const std::uint64_t entry = left <= kLongEntry ? left : std::min(kLongEntry, left - 32);
    addStream(std::string((entry - 26) / 2, tag));
  }
  std::string dump = testkit::NtfsInodeDump(image, bigRecord_);
  ASSERT_EQ(ListLength(dump), kCluster) << dump;
  ASSERT_EQ(testkit::NtfsAttributeRuns(image, bigRecord_, ntfs::kAttributeList).size(), 1u);
  const testkit::Verdict before = testkit::CheckNtfs(image);
  ASSERT_TRUE(before.ok) << before.output;
  ShrinkToMinimum(image, {}, kSpare);
  ExpectCleanWithFiles(image, *files_);
  dump = testkit::NtfsInodeDump(image, bigRecord_);
  EXPECT_EQ(ListLength(dump), kCluster + 32) << dump;
  // The old list's cluster and one that nothing else takes in the new
  // volume (ntfsresize's check finds no cluster owned twice).
  std::uint64_t listClusters = 0;
  for (const testkit::NtfsRun& r : testkit::NtfsAttributeRuns(image, bigRecord_, ntfs::kAttributeList)) {
    listClusters += r.length;
  }
  EXPECT_EQ(listClusters, 2u) << dump;
  for (const std::string& name : names) {
    EXPECT_EQ(testkit::RunOk({"ntfscat", "-a", "0x80", "-n", name, image.string(), "/" + BigName()}), "v") << name;
  }
  fs::remove(image);
}

// The first cluster of every small file ("bNNN.bin"), by record.
std::map<std::uint64_t, std::uint64_t> SmallFileClusters(const fs::path& volume) {
  std::map<std::uint64_t, std::uint64_t> clusters;
  for (const testkit::FlsEntry& e : testkit::ListNtfsTree(volume)) {
    if (e.path.size() != 8 || e.path[0] != 'b') continue;
    const auto runs = testkit::NtfsAttributeRuns(volume, e.record, ntfs::kData);
    if (!runs.empty()) clusters[e.record] = runs.front().lcn;
  }
  return clusters;
}

// The long-named file emptied, the top of the volume is free and the end
// comes in to a little above the last cluster in use. Packing the new
// $LogFile into the single free clusters between the small files, where
// the kept region would put it, gives it more runs than its record holds,
// so the kept region is made shorter: it ends where the free clusters
// before it are those the new volume leaves free. Those stay free where
// they are, with the small files around them, and everything behind packs
// after it; packing the whole volume instead would move every small file.
TEST_F(NtfsSplit, ShrinkKeepsAShorterRegionWhenItsHolesCannotTakeTheLog) {
  const fs::path image = *dir_ / "shorter.vol";
  testkit::RunOk({"cp", "--sparse=always", volume_.string(), image.string()});
  testkit::RunOk({"ntfstruncate", image.string(), std::to_string(bigRecord_), "0"});
  const testkit::Verdict before = testkit::CheckNtfs(image);
  ASSERT_TRUE(before.ok) << before.output;
  const std::map<std::string, std::string> files = testkit::ReadAllFiles(image);
  const std::map<std::uint64_t, std::uint64_t> placed = SmallFileClusters(image);
  ASSERT_EQ(placed.size(), kSmallFiles);
  // The last cluster in use, from $Bitmap.
  const std::string bits = testkit::NtfsCat(image, ntfs::kBitmapRecord);
  std::uint64_t last = testkit::ReadNtfsInfo(image).clusters - 1;
  while (!((bits[last / 8] >> (last % 8)) & 1)) --last;

  TargetParameters target;
  target.kind = kFSNTFS;
  const std::uint64_t sectors = (last + 1 + 64) * (kCluster / 512) + 1;
  {
    Volume v(image);
    for (const auto& [first, count] : NeededSectors(image, 0)) v.recorder.MarkNeeded(first, count);
    PartitionParameters source = v.record;
    ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
    PartitionParameters destination = testkit::PlaceRecord(&v.recorder, 0, sectors);
    const Common::Error e = ResizePartition(destination, source, target, nullptr);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    EXPECT_EQ(destination.startSector, 0u);
    for (const auto& t : v.recorder.Violations()) ADD_FAILURE() << "written before read: " << t.firstSector << "+" << t.count;
  }
  testkit::RunOk({"truncate", "-s", std::to_string(sectors * 512), image.string()});
  ExpectCleanWithFiles(image, files);
  EXPECT_EQ(testkit::NtfsAttributeRuns(image, ntfs::kLogFileRecord, ntfs::kData).size(), 1u);
  std::size_t stayed = 0;
  for (const auto& [record, cluster] : SmallFileClusters(image)) stayed += placed.at(record) == cluster;
  EXPECT_GT(stayed, kSmallFiles / 2);
  fs::remove(image);
}

// $MFT grown in small pieces into the top of the volume (the long-named
// file emptied, then 1500 one-byte files put on the volume) is scattered over
// the single free clusters by a shrink to the minimum: its run list no
// longer fits record 0, and record 15 becomes its extension record, named
// by an attribute list, with the first extent mapping at least the first 16
// records.
TEST_F(NtfsSplit, ShrinkSplitsTheMftOverRecord15) {
  const fs::path image = *dir_ / "mft.vol";
  testkit::RunOk({"cp", "--sparse=always", volume_.string(), image.string()});
  testkit::RunOk({"ntfstruncate", image.string(), std::to_string(bigRecord_), "0"});
  {
    const testkit::TempDir work;
    fs::create_directories(work / "tree" / "many");
    // One byte each: resident, so that only $MFT takes clusters.
    for (int i = 0; i < 1500; ++i) std::ofstream(work / "tree" / "many" / ("e" + std::to_string(i))) << 'x';
    testkit::ApplyTreeToNtfs(image, work / "tree", work.path());
  }
  std::string dump = testkit::NtfsInodeDump(image, ntfs::kMftRecord);
  ASSERT_EQ(dump.find("$ATTRIBUTE_LIST"), std::string::npos) << dump;
  ASSERT_GT(testkit::NtfsAttributeRuns(image, ntfs::kMftRecord, ntfs::kData).size(), 20u);
  const testkit::Verdict before = testkit::CheckNtfs(image);
  ASSERT_TRUE(before.ok) << before.output;
  const std::map<std::string, std::string> files = testkit::ReadAllFiles(image);

  ShrinkToMinimum(image);
  ExpectCleanWithFiles(image, files);
  dump = testkit::NtfsInodeDump(image, ntfs::kMftRecord);
  EXPECT_NE(dump.find("Dumping attribute $ATTRIBUTE_LIST (0x20) from mft record 0 (0x0)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Dumping attribute $DATA (0x80) from mft record 15 (0xf)"), std::string::npos) << dump;
  // The first extent maps records 0 to 15 at least.
  const auto head = testkit::NtfsAttributeRuns(image, ntfs::kMftRecord, ntfs::kData);
  std::uint64_t clusters = 0;
  for (const testkit::NtfsRun& r : head) clusters += r.length;
  EXPECT_GE(clusters * kCluster, 16u * 1024) << dump;
  EXPECT_EQ(testkit::ListNtfsTree(image).size(), testkit::ListNtfsTree(volume_).size() + 1501) << dump;
  fs::remove(image);
}

}  // namespace
}  // namespace resizer::ntfs_test

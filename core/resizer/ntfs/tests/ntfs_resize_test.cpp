// Moving and shrinking NTFS volumes on one disk image, judged by ntfs-3g's
// tools (ntfsresize's check, ntfsfix) and sleuthkit's reading of every file
// from the volume's new start. The donor lies behind a 1 MiB gap, as a
// partition behind a small one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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
constexpr std::uint64_t kMiBSectors = kMiB / 512;
constexpr std::uint64_t kGap = kMiBSectors;  // the donor's first sector
constexpr std::uint64_t kVolumeBytes = 64 * kMiB;
constexpr std::uint64_t kVolumeSectors = kVolumeBytes / 512;

// One donor volume filled by wimapply, made once and copied for each case.
class NtfsResize : public ::testing::Test {
 protected:
  // The volume and the image are made once for every test process of the
  // build; each process works on its own copy of the image.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    const fs::path shared = testkit::SharedFixture("resize-donor", "1", MakeDonor);
    image_ = *dir_ / "donor.img";
    testkit::CopyImage(shared / "donor.img", image_);
    needed_ = new SectorRanges(NeededSectors(shared / "donor.vol", kGap));
    files_ = new std::map<std::string, std::string>(testkit::ReadAllFiles(image_, kGap));
  }
  static void MakeDonor(const fs::path& folder) {
    const fs::path volume = folder / "donor.vol";
    MakeTreeVolume(volume, kVolumeBytes, {512, 4096, "DONOR", kGap},
                   {.folders = 4, .filesPerFolder = 8, .bigFolderEntries = 40, .hardLinks = 3, .sparseFile = true,
                    .maxFileBytes = 400000});
    const fs::path image = folder / "donor.img";
    testkit::MakeSparseFile(image, (kGap + kVolumeSectors) * 512);
    testkit::RunOk({"dd", "if=" + volume.string(), "of=" + image.string(), "bs=1M", "seek=1", "conv=notrunc,sparse",
                    "status=none"});
  }
  static void TearDownTestSuite() {
    delete files_;
    delete needed_;
    delete dir_;
  }

  // The donor at kGap on `disk`, detected as the façade does before a move.
  static PartitionParameters Donor(Fdisk::SimpleDisk* disk, std::uint64_t sectors = kVolumeSectors) {
    RegisterKinds();
    PartitionParameters source = testkit::PlaceRecord(disk, kGap, sectors);
    source.candidateKinds = 1u << kFSNTFS;
    const Common::Error e = QueryPartitionInfo(source);
    EXPECT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    return source;
  }

  struct Run {
    Common::Error error;
    PartitionParameters destination;
    bool changed = false;
    std::vector<testkit::Transfer> violations;
    std::vector<testkit::Transfer> writes;
  };

  // Moves the donor on a copy of the image to [start, start + sectors).
  Run Move(const fs::path& image, std::uint64_t start, std::uint64_t sectors, const TargetParameters& target) {
    testkit::ImageDisk disk(image);
    testkit::RecordingDisk recorder(disk);
    for (const auto& [first, count] : *needed_) recorder.MarkNeeded(first, count);
    PartitionParameters source = Donor(&recorder);
    Run run;
    run.destination = testkit::PlaceRecord(&recorder, start, sectors);
    run.error = ResizePartition(run.destination, source, target, &run.changed);
    run.violations = recorder.Violations();
    for (const auto& t : recorder.Transfers()) {
      if (t.op == Fdisk::kIoWrite) run.writes.push_back(t);
    }
    return run;
  }

  // The volume at `start` of the image: clean for ntfs-3g's tools, every
  // file equal, boot sector and its backup as they must be.
  void ExpectGoodVolume(const fs::path& image, std::uint64_t start, std::uint64_t partitionEnd, std::uint64_t hidden,
                        bool full = false, std::uint32_t clusterBytes = 4096) {
    const auto boot = ntfs::DecodeBootSector(testkit::ReadBytes(image, start * 512, 512));
    const std::uint64_t total = boot.totalSectors;
    EXPECT_EQ(boot.hiddenSectors, hidden);
    EXPECT_EQ(total % (clusterBytes / 512), 0u);
    EXPECT_LE(start + total, partitionEnd - 1);
    EXPECT_EQ(testkit::ReadBytes(image, (partitionEnd - 1) * 512, 512), testkit::ReadBytes(image, start * 512, 512));

    const fs::path volume = *dir_ / "moved.vol";
    testkit::CopyOut(image, start * 512, (partitionEnd - start) * 512, volume);
    EXPECT_EQ(testkit::ReadNtfsInfo(volume).clusterSize, clusterBytes);
    const testkit::Verdict check = testkit::CheckNtfs(volume);
    EXPECT_TRUE(check.ok) << check.output;
    const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume.string()});
    EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
    ExpectOwnCheckPasses(volume);
    // Its size advice fails on a volume without a free cluster, which a
    // move to the minimum makes on purpose.
    if (!full) {
      const testkit::RunResult info = testkit::Run({"ntfsresize", "-i", "-f", "-n", volume.string()});
      EXPECT_EQ(info.exitCode, 0) << info.out << info.err;
    }
    fs::remove(volume);
    // Only the names of the files that differ: contents would flood the log.
    const auto now = testkit::ReadAllFiles(image, start);
    std::string differ;
    for (const auto& [name, data] : *files_) {
      const auto it = now.find(name);
      if (it == now.end()) differ += " missing:" + name;
      else if (it->second != data) differ += " changed:" + name + "(" + std::to_string(data.size()) + ")";
    }
    for (const auto& [name, data] : now) {
      if (!files_->count(name)) differ += " added:" + name;
    }
    EXPECT_TRUE(differ.empty()) << differ;
  }

  fs::path Copy(const std::string& name) {
    const fs::path copy = *dir_ / name;
    testkit::RunOk({"cp", "--sparse=always", image_.string(), copy.string()});
    return copy;
  }

  static testkit::TempDir* dir_;
  static fs::path image_;
  static SectorRanges* needed_;
  static std::map<std::string, std::string>* files_;
};

testkit::TempDir* NtfsResize::dir_ = nullptr;
fs::path NtfsResize::image_;
SectorRanges* NtfsResize::needed_ = nullptr;
std::map<std::string, std::string>* NtfsResize::files_ = nullptr;

std::string Describe(const std::vector<testkit::Transfer>& violations) {
  std::string text = "written before they were read:";
  for (const auto& t : violations) text += " " + std::to_string(t.firstSector) + "+" + std::to_string(t.count);
  return text;
}

TargetParameters Ntfs() {
  TargetParameters t;
  t.kind = kFSNTFS;
  return t;
}

TEST_F(NtfsResize, StartMovesForwardAndEndStays) {
  struct Case {
    const char* what;
    std::uint64_t delta;  // sectors the partition's start moves forward
    std::uint64_t shift;  // sectors the file system then begins after the partition
  };
  const Case cases[] = {
      {"by whole clusters", 16 * kMiBSectors, 0},
      {"by a cluster and a sector", 16 * kMiBSectors + 9, 7},
      {"by less than a cluster", 3, 5},
  };
  const std::uint64_t end = kGap + kVolumeSectors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = Copy("case.img");
    const Run run = Move(image, kGap + c.delta, kVolumeSectors - c.delta, Ntfs());
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    EXPECT_TRUE(run.violations.empty()) << Describe(run.violations);
    EXPECT_EQ(run.destination.startSector, kGap + c.delta + c.shift);
    EXPECT_EQ(run.destination.startSector + run.destination.partitionSectors, end);
    ExpectGoodVolume(image, run.destination.startSector, end, run.destination.startSector);
    fs::remove(image);
  }
}

// $MFT moves with the start: the clusters of $MFT whose records the walk
// over it kept (every one in use and naming clusters) are copied from those
// images, so the resize reads them once (the walk), where the copy used to
// read them again; the moved volume is as sound as one copied by reads.
TEST_F(NtfsResize, MftClustersOfKeptRecordsAreReadOnce) {
  const fs::path volume = *dir_ / "mft.vol";
  testkit::CopyOut(image_, kGap * 512, kVolumeBytes, volume);
  constexpr std::uint64_t spc = 4096 / 512;
  const std::string mft = testkit::NtfsCat(volume, ntfs::kMftRecord);
  const std::uint32_t recordBytes = 1024;
  // A record the walk keeps: in use, with a non-resident attribute.
  const auto kept = [&](std::uint64_t r) {
    if ((r + 1) * recordBytes > mft.size()) return false;
    std::vector<std::uint8_t> record(mft.begin() + static_cast<std::ptrdiff_t>(r * recordBytes),
                                     mft.begin() + static_cast<std::ptrdiff_t>((r + 1) * recordBytes));
    const ntfs::FileRecordHeader h = ntfs::DecodeFileRecordHeader(record);
    if (h.magic != ntfs::kFileMagic || !(h.flags & ntfs::kRecordInUse)) return false;
    // ntfscat may hand the records with their update sequence undone already.
    std::vector<std::uint8_t> fixed = record;
    if (ntfs::RemoveFixups(fixed, ntfs::kRecordUsaMinimum)) record = fixed;
    for (std::size_t at = h.firstAttributeOffset; at + 16 <= record.size();) {
      const auto head = Codec::ViewOver<ntfs::ConstAttributeHeadView>(&record[at]);
      if (head.Type() == 0xFFFFFFFFu || head.Length() == 0) break;
      if (head.NonResident() != 0) return true;
      at += head.Length();
    }
    return false;
  };
  // The disk sectors of the $MFT clusters past the system records whose four
  // records are all kept.
  std::vector<std::uint64_t> clusters;
  std::uint64_t vcn = 0;
  for (const testkit::NtfsRun& run : testkit::NtfsAttributeRuns(volume, ntfs::kMftRecord, ntfs::kData)) {
    for (std::uint64_t i = 0; i < run.length; ++i, ++vcn) {
      const std::uint64_t first = vcn * 4;
      if (first < ntfs::kFirstUserRecord) continue;
      if (kept(first) && kept(first + 1) && kept(first + 2) && kept(first + 3))
        clusters.push_back(kGap + (run.lcn + i) * spc);
    }
  }
  ASSERT_GE(clusters.size(), 4u) << "the donor has too few records of files with clusters (" << mft.size()
                                 << " bytes of $MFT, " << vcn << " clusters)";

  const fs::path image = Copy("reads.img");
  testkit::ImageDisk disk(image);
  testkit::RecordingDisk recorder(disk);
  for (const auto& [first, count] : *needed_) recorder.MarkNeeded(first, count);
  PartitionParameters source = Donor(&recorder);
  const std::size_t before = recorder.Transfers().size();
  const std::uint64_t delta = 16 * kMiBSectors;
  PartitionParameters destination = testkit::PlaceRecord(&recorder, kGap + delta, kVolumeSectors - delta);
  bool changed = false;
  const Common::Error error = ResizePartition(destination, source, Ntfs(), &changed);
  ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
  EXPECT_TRUE(recorder.Violations().empty()) << Describe(recorder.Violations());
  const std::vector<testkit::Transfer> transfers = recorder.Transfers();
  for (const std::uint64_t first : clusters) {
    for (std::uint64_t sector = first; sector < first + spc; ++sector) {
      std::size_t reads = 0;
      for (std::size_t i = before; i < transfers.size(); ++i) {
        const testkit::Transfer& t = transfers[i];
        reads += t.op == Fdisk::kIoRead && sector >= t.firstSector && sector < t.firstSector + t.count;
      }
      EXPECT_EQ(reads, 1u) << "sector " << sector << " of $MFT";
    }
  }
  ExpectGoodVolume(image, destination.startSector, kGap + kVolumeSectors, destination.startSector);
  fs::remove(image);
}

// The start moves so far that the used clusters behind the new start keep
// their place, while the head of $MFT, before it, is packed in front of them:
// the front is then one cluster short of the head. The head must stay
// contiguous, and the kept clusters must still stay where they are instead
// of everything being packed anew.
TEST_F(NtfsResize, HeadOfMftPackedInFrontOfTheKeptClusters) {
  const fs::path volume = *dir_ / "layout.vol";
  testkit::CopyOut(image_, kGap * 512, kVolumeBytes, volume);
  constexpr std::uint64_t spc = 4096 / 512;
  // The clusters the placement counts: what the move needs, and $MFTMirr.
  std::vector<bool> used(kVolumeSectors / spc, false);
  for (const auto& [first, count] : *needed_) {
    for (std::uint64_t c = (first - kGap) / spc; c < (first - kGap + count) / spc; ++c) used[c] = true;
  }
  for (const auto& r : testkit::NtfsAttributeRuns(volume, ntfs::kMftMirrRecord, ntfs::kData)) {
    for (std::uint64_t c = r.lcn; c < r.lcn + r.length; ++c) used[c] = true;
  }
  const std::uint64_t mftLcn = testkit::NtfsAttributeRuns(volume, ntfs::kMftRecord, ntfs::kData).at(0).lcn;
  fs::remove(volume);
  const auto rankOfMft = static_cast<std::uint64_t>(std::count(used.begin(), used.begin() + mftLcn, true));
  // A used cluster at least 16 MiB in, after enough free ones that the new
  // start ($Boot's clusters after it) falls among them.
  std::uint64_t kept = 0;
  for (std::uint64_t c = 16 * kMiB / 4096; c < used.size() && kept == 0; ++c) {
    if (used[c] && std::none_of(used.begin() + (c - rankOfMft - 2), used.begin() + c, [](bool b) { return b; })) kept = c;
  }
  ASSERT_NE(kept, 0u) << "the donor has no used cluster behind a gap";
  // The kept region's first cluster becomes cluster rankOfMft + 1: the first
  // cluster of $MFT's head is packed right before it.
  const std::uint64_t delta = (kept - rankOfMft - 1) * spc;
  const std::uint64_t end = kGap + kVolumeSectors;
  const fs::path image = Copy("head.img");
  const Run run = Move(image, kGap + delta, kVolumeSectors - delta, Ntfs());
  ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
  EXPECT_TRUE(run.violations.empty()) << Describe(run.violations);
  EXPECT_EQ(run.destination.startSector, kGap + delta);
  // A used cluster a little behind: the region may start later to make room
  // for the head, but not that much later. Packing everything anew would
  // write over it.
  const auto probe = static_cast<std::uint64_t>(std::find(used.begin() + kept + 16, used.end(), true) - used.begin());
  ASSERT_LT(probe, used.size());
  const std::uint64_t probeSector = kGap + probe * spc;
  for (const auto& t : run.writes) {
    EXPECT_FALSE(t.firstSector < probeSector + spc && probeSector < t.firstSector + t.count)
        << "a cluster that may stay was written over: " << t.firstSector << "+" << t.count;
  }
  ExpectGoodVolume(image, run.destination.startSector, end, run.destination.startSector);
}

TEST_F(NtfsResize, ShrinkThenMoveAsTwoSteps) {
  const fs::path image = Copy("steps.img");
  const std::uint64_t end = kGap + kVolumeSectors - 8 * kMiBSectors;
  // Shrink at the end only.
  Run run = Move(image, kGap, end - kGap, Ntfs());
  ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
  EXPECT_EQ(run.destination.startSector, kGap);
  ExpectGoodVolume(image, kGap, end, kGap);
  // Then the start forward; the source is now the shrunken volume.
  testkit::ImageDisk disk(image);
  PartitionParameters source = Donor(&disk, end - kGap);
  PartitionParameters destination = testkit::PlaceRecord(&disk, kGap + 16 * kMiBSectors, end - kGap - 16 * kMiBSectors);
  const Common::Error moved = ResizePartition(destination, source, Ntfs(), nullptr);
  ASSERT_TRUE(moved.IsOk()) << std::hex << moved.GetCode();
  ExpectGoodVolume(image, destination.startSector, end, destination.startSector);
}

TEST_F(NtfsResize, MoveAndShrinkToTheMinimum) {
  const fs::path image = Copy("minimum.img");
  TargetParameters smallest = Ntfs();
  smallest.minimalSize = 1;
  std::uint64_t minimum = 0;
  {
    testkit::ImageDisk disk(image);
    PartitionParameters source = Donor(&disk);
    ASSERT_TRUE(ReadControlStructures(source).IsOk());
    PartitionParameters planned = testkit::PlaceRecord(&disk, kGap + 20 * kMiBSectors, kVolumeSectors - 20 * kMiBSectors);
    const Common::Error e = CalculateCopyParameters(planned, source, smallest);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    minimum = planned.fsSectors;
    ASSERT_LT(minimum, kVolumeSectors - 20 * kMiBSectors);
  }
  const std::uint64_t start = kGap + 20 * kMiBSectors;
  const Run run = Move(image, start, minimum, smallest);
  ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
  EXPECT_TRUE(run.violations.empty()) << Describe(run.violations);
  ExpectGoodVolume(image, run.destination.startSector, start + minimum, run.destination.startSector, true);
}

// To another image, with the same or larger clusters.
TEST_F(NtfsResize, CopyToAnotherImage) {
  struct Case {
    std::uint32_t sectorsPerCluster;  // 0: the source's
    std::uint64_t start;              // sectors after kGap
    std::uint64_t sectors;
  };
  const Case cases[] = {{0, 3, kVolumeSectors - 3 * kMiBSectors}, {32, 0, kVolumeSectors - 8 * kMiBSectors}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectorsPerCluster);
    const fs::path other = *dir_ / "other.img";
    testkit::MakeSparseFile(other, (kGap + kVolumeSectors) * 512);
    {
      testkit::ImageDisk disk(image_);
      testkit::ImageDisk target(other);
      PartitionParameters source = Donor(&disk);
      PartitionParameters destination = testkit::PlaceRecord(&target, kGap + c.start, c.sectors);
      TargetParameters wanted = Ntfs();
      wanted.wantedClusterSectors = c.sectorsPerCluster;
      const Common::Error e = ResizePartition(destination, source, wanted, nullptr);
      ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
      EXPECT_EQ(destination.startSector, kGap + c.start);
    }
    ExpectGoodVolume(other, kGap + c.start, kGap + c.start + c.sectors, kGap + c.start, false,
                     c.sectorsPerCluster ? c.sectorsPerCluster * 512 : 4096);
    fs::remove(other);
  }
}

// Smaller clusters: every source cluster becomes several clusters, placed
// unit by unit around the kept region; run lists, the VCNs of attribute
// lists and index blocks, and the boot sector follow. The start moves by
// whole and by partial clusters, or stays while the end comes in, and every
// source sector is read before anything is written over it.
TEST_F(NtfsResize, ClustersShrinkWhileTheStartMoves) {
  struct Case {
    std::uint64_t start;  // sectors after kGap
    std::uint64_t end;    // sectors before the donor's end
    std::uint32_t sectorsPerCluster;
  };
  const Case cases[] = {
      {16 * kMiBSectors, 0, 4}, {16 * kMiBSectors + 3, 0, 2}, {0, 8 * kMiBSectors, 1}, {5, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.end) + ", " + std::to_string(c.sectorsPerCluster) +
                 " sectors per cluster");
    const fs::path image = Copy("shrink.img");
    const std::uint64_t end = kGap + kVolumeSectors - c.end;
    TargetParameters wanted = Ntfs();
    wanted.wantedClusterSectors = c.sectorsPerCluster;
    const Run run = Move(image, kGap + c.start, end - kGap - c.start, wanted);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    EXPECT_TRUE(run.violations.empty()) << Describe(run.violations);
    EXPECT_EQ(run.destination.startSector + run.destination.partitionSectors, end);
    ExpectGoodVolume(image, run.destination.startSector, end, run.destination.startSector, false,
                     c.sectorsPerCluster * 512);
    fs::remove(image);
  }
}

// Larger clusters: every file's data is regrouped into the new clusters over
// the old volume, whose start moves forward (or back), and every source
// cluster is read before anything is written over it. The start may move on
// by less than a new cluster, so that more clusters stay where they are.
TEST_F(NtfsResize, ClustersGrowWhileTheStartMoves) {
  struct Case {
    std::uint64_t start;
    std::uint32_t sectorsPerCluster;
  };
  const std::uint64_t end = kGap + kVolumeSectors;
  // 32 sectors per cluster are grown in the copy and the two-extent tests.
  const Case cases[] = {{kGap + 16 * kMiBSectors, 16}, {kGap + 16 * kMiBSectors, 128}, {kGap / 2, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ", " + std::to_string(c.sectorsPerCluster) + " sectors per cluster");
    const fs::path image = Copy("grow.img");
    TargetParameters wanted = Ntfs();
    wanted.wantedClusterSectors = c.sectorsPerCluster;
    const Run run = Move(image, c.start, end - c.start, wanted);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    EXPECT_TRUE(run.violations.empty()) << Describe(run.violations);
    EXPECT_GE(run.destination.startSector, c.start);
    EXPECT_LT(run.destination.startSector - c.start, c.sectorsPerCluster);
    ExpectGoodVolume(image, run.destination.startSector, end, run.destination.startSector, false,
                     c.sectorsPerCluster * 512);
    fs::remove(image);
  }
}

// A file whose $DATA lies in two extents (the second in another record,
// named by an attribute list), cut where a new cluster takes clusters of both
// extents or on a new cluster's boundary: both extents and the list's
// starting VCN are converted.
TEST_F(NtfsResize, ClustersGrowOverAFileInTwoExtents) {
  constexpr std::uint64_t kExtension = 40;  // a record ntfs-3g leaves free
  std::uint64_t record = 0;
  std::uint64_t size = 0;
  for (const testkit::FlsEntry& e : testkit::ListNtfsTree(image_, kGap)) {
    // The largest ordinary file (the sparse one is larger).
    if (e.type == "r/r" && e.size > size && e.size < 1024 * 1024) {
      size = e.size;
      record = e.record;
    }
  }
  ASSERT_GT(size, 8u * 4096);
  struct Case {
    std::uint64_t keep;  // clusters in the first extent
    std::uint32_t sectorsPerCluster;
  };
  const std::uint64_t end = kGap + kVolumeSectors;
  for (const Case c : {Case{3, 16}, Case{4, 32}, Case{5, 32}}) {
    SCOPED_TRACE(std::to_string(c.keep) + " clusters kept, " + std::to_string(c.sectorsPerCluster) + " sectors");
    const fs::path image = Copy("extents.img");
    const fs::path volume = *dir_ / "extents.vol";
    testkit::CopyOut(image, kGap * 512, kVolumeBytes, volume);
    testkit::SplitNtfsData(volume, record, c.keep, kExtension);
    const testkit::Verdict before = testkit::CheckNtfs(volume);
    ASSERT_TRUE(before.ok) << before.output;
    testkit::CopyInto(image, kGap * 512, volume);
    fs::remove(volume);
    TargetParameters wanted = Ntfs();
    wanted.wantedClusterSectors = c.sectorsPerCluster;
    const Run run = Move(image, kGap + 16 * kMiBSectors, kVolumeSectors - 16 * kMiBSectors, wanted);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    EXPECT_TRUE(run.violations.empty()) << Describe(run.violations);
    ExpectGoodVolume(image, run.destination.startSector, end, run.destination.startSector, false,
                     c.sectorsPerCluster * 512);
    fs::remove(image);
  }
}

// A destination sector that cannot be written (here the backup boot sector,
// written after the data) stops the run with the write error, and the caller
// learns that the destination was changed.
TEST_F(NtfsResize, WriteErrorOnTheOtherImageIsReported) {
  const fs::path other = *dir_ / "failing.img";
  testkit::MakeSparseFile(other, (kGap + kVolumeSectors) * 512);
  testkit::ImageDisk disk(image_);
  testkit::ImageDisk target(other);
  target.Image().AddBadSector(kGap + kVolumeSectors - 1, -1, Fdisk::kIoWrite);
  PartitionParameters source = Donor(&disk);
  PartitionParameters destination = testkit::PlaceRecord(&target, kGap, kVolumeSectors);
  bool changed = false;
  const Common::Error e = ResizePartition(destination, source, Ntfs(), &changed);
  EXPECT_EQ(e.GetCode(), Msg::Id::ResizerWriteError);
  EXPECT_TRUE(changed);
}

// A volume with a bad cluster in $BadClus:$Bad is refused before anything is
// written when the new extent overlaps the old one; to another image it is
// copied.
TEST_F(NtfsResize, BadClusterRefusesAnOverlappingMove) {
  const fs::path volume = *dir_ / "bad.vol";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {512, 4096, "BAD"});
  testkit::AddNtfsFiles(volume, testkit::SampleFiles(6, 50000));
  const std::uint64_t clusters = (32 * kMiBSectors - 1) / 8;
  const std::uint64_t bad = clusters - 20;
  // The cluster becomes used in $Bitmap and named by $Bad.
  const auto bitmap = testkit::NtfsAttributeRuns(volume, ntfs::kBitmapRecord, ntfs::kData);
  ASSERT_EQ(bitmap.size(), 1u);
  auto byte = testkit::ReadBytes(volume, bitmap[0].lcn * 4096 + bad / 8, 1);
  ASSERT_EQ(byte[0] & (1u << (bad % 8)), 0u);
  byte[0] |= static_cast<std::uint8_t>(1u << (bad % 8));
  testkit::WriteBytes(volume, bitmap[0].lcn * 4096 + bad / 8, byte.data(), 1);
  testkit::PatchNtfsRecord(volume, ntfs::kBadClusRecord, [&](std::span<std::uint8_t> r) {
    const std::size_t at = testkit::FindNtfsAttribute(r, ntfs::kData, u"$Bad");
    ASSERT_NE(at, ~std::size_t{0});
    const ntfs::AttributeHeader h = ntfs::DecodeAttributeHeader(r.subspan(at));
    // One cluster at `bad`, then a hole over the rest.
    const std::uint8_t pairs[] = {0x21, 0x01, static_cast<std::uint8_t>(bad), static_cast<std::uint8_t>(bad >> 8),
                                  0x02, static_cast<std::uint8_t>(clusters - 1), static_cast<std::uint8_t>((clusters - 1) >> 8),
                                  0x00};
    ASSERT_LE(h.mappingPairsOffset + sizeof pairs, h.length);
    std::memcpy(r.data() + at + h.mappingPairsOffset, pairs, sizeof pairs);
  });
  const std::string before = testkit::Sha256File(volume);
  RegisterKinds();
  {
    testkit::ImageDisk disk(volume);
    PartitionParameters source = testkit::PlaceRecord(&disk, 0, 32 * kMiBSectors);
    source.candidateKinds = 1u << kFSNTFS;
    ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
    PartitionParameters moved = testkit::PlaceRecord(&disk, 2048, 32 * kMiBSectors - 2048);
    bool changed = true;
    EXPECT_EQ(ResizePartition(moved, source, Ntfs(), &changed).GetCode(), Msg::Id::ResizerBadBlocks);
    EXPECT_FALSE(changed);
  }
  EXPECT_EQ(testkit::Sha256File(volume), before);

  const fs::path other = *dir_ / "copy.img";
  testkit::MakeSparseFile(other, 32 * kMiB);
  {
    testkit::ImageDisk disk(volume);
    testkit::ImageDisk target(other);
    PartitionParameters source = testkit::PlaceRecord(&disk, 0, 32 * kMiBSectors);
    source.candidateKinds = 1u << kFSNTFS;
    ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
    PartitionParameters copy = testkit::PlaceRecord(&target, 0, 32 * kMiBSectors);
    const Common::Error e = ResizePartition(copy, source, Ntfs(), nullptr);
    EXPECT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  }
  const testkit::Verdict check = testkit::CheckNtfs(other);
  EXPECT_TRUE(check.ok) << check.output;
}

}  // namespace
}  // namespace resizer::ntfs_test

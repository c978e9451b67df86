// Compressed files in a resize into larger clusters: which destination
// clusters keep their compressed layout and which are decompressed, the
// attribute header for the new cluster, and whole volumes written by
// ntfs-3g's own compression (mkntfs -C, ntfscp) grown on another image and
// over themselves, read back by ntfscat.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/resizer/ntfs/bootcode/ntfs_bootcode.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"

namespace resizer::ntfs_compressed_test {
namespace {

namespace fs = std::filesystem;
namespace ntfs = Codec::Ntfs;
using Unpack = NTFSProcessor::RowUnpack;
constexpr std::uint32_t kNo = kNone32;

struct MarkCase {
  const char* what;
  std::uint32_t ratio;
  std::uint32_t unit;
  std::vector<std::uint64_t> rowVcns;
  std::vector<std::uint32_t> slots;  // ratio per row
  bool refused;
  std::vector<Unpack> marks;
};

Unpack Region(std::uint32_t region, std::uint32_t part) { return {0, region, part}; }
Unpack InRow(std::uint32_t unit) { return {unit, kNo, 0}; }

TEST(NtfsCompressedGrowth, MarkCompressedRows) {
  const MarkCase cases[] = {
      {"a unit stored in 5 of 16 clusters keeps its layout in 3 clusters of 2", 2, 16, {0, 1, 2},
       {10, 11, 12, 13, 14, kNo}, false, {{}, {}, {}}},
      {"a unit stored in 15 of 16 would fill all 8 clusters of 2: decompressed together", 2, 16,
       {8, 9, 10, 11, 12, 13, 14, 15},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, kNo}, false,
       {Region(5, 0), Region(5, 1), Region(5, 2), Region(5, 3), Region(5, 4), Region(5, 5), Region(5, 6),
        Region(5, 7)}},
      {"a unit stored whole is plain data", 4, 16, {0, 1, 2, 3},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, false, {{}, {}, {}, {}}},
      {"13 of 16 in clusters of 4 fills the unit; 3 of 16 after it keeps its layout", 4, 16, {0, 1, 2, 3, 4},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, kNo, kNo, kNo, 20, 21, 22, kNo}, false,
       {Region(5, 0), Region(5, 1), Region(5, 2), Region(5, 3), {}}},
      {"a unit in one cluster of 16: its compressed data is decompressed there", 16, 16, {0},
       {1, 2, 3, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo}, false, {InRow(16)}},
      {"two units in a cluster of 32: one compressed, one stored whole", 32, 16, {0},
       {1,  2,  kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo,
        20, 21, 22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35}, false, {InRow(16)}},
      {"a stored unit and a hole in a cluster of 32 stay as they are", 32, 16, {3},
       {20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,
        kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo}, false, {{}}},
      {"data after a hole inside a unit", 2, 16, {0, 1}, {1, kNo, 2, 3}, true, {}},
      {"a unit whose first clusters are a hole", 2, 16, {1}, {5, 6}, true, {}},
      {"a hole then data inside a unit of one cluster", 16, 16, {0},
       {kNo, 1, 2, 3, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo}, true, {}},
  };
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.slots.size(), c.rowVcns.size() * c.ratio);
    std::vector<Unpack> marks(c.rowVcns.size());
    std::uint32_t regions = 5;
    if (c.refused) {
      EXPECT_THROW(NTFSProcessor::MarkCompressedRows(c.slots, c.rowVcns, c.ratio, c.unit, marks, regions),
                   NTFSProcessor::FullCopyingRequired);
      continue;
    }
    NTFSProcessor::MarkCompressedRows(c.slots, c.rowVcns, c.ratio, c.unit, marks, regions);
    EXPECT_EQ(marks, c.marks);
    const bool region = std::any_of(c.marks.begin(), c.marks.end(), [](const Unpack& m) { return m.region != kNo; });
    EXPECT_EQ(regions, region ? 6u : 5u);
  }
}

TEST(NtfsCompressedGrowth, CompressionUnitForLargerClusters) {
  struct Case {
    std::uint16_t flags;
    std::uint8_t unit;
    std::uint32_t ratio;
    std::uint16_t newFlags;
    std::uint8_t newUnit;
  };
  const Case cases[] = {
      {0x0001, 4, 2, 0x0001, 3},   {0x0001, 4, 8, 0x0001, 1},   {0x0001, 4, 16, 0x0000, 0},
      {0x0001, 4, 32, 0x0000, 0},  {0x8001, 4, 64, 0x8000, 0},  {0x8000, 0, 4, 0x8000, 0},
      {0x0000, 0, 4, 0x0000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + "/" + std::to_string(c.unit) + " x" + std::to_string(c.ratio));
    ntfs::AttributeHeader h;
    h.nonResident = 1;
    h.flags = c.flags;
    h.compressionUnit = c.unit;
    NTFSProcessor::ConvertCompressionUnit(h, c.ratio);
    EXPECT_EQ(h.flags, c.newFlags);
    EXPECT_EQ(h.compressionUnit, c.newUnit);
  }
}

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kVolumeBytes = 64 * kMiB;
constexpr std::uint64_t kVolumeSectors = kVolumeBytes / 512;
constexpr std::uint64_t kGap = 2048;

std::string RandomBytes(std::mt19937& random, std::size_t n) {
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(random() & 0xFF);
  return s;
}

// Files that ntfs-3g stores compressed in every layout a unit can have.
std::map<std::string, std::string> CompressedFiles() {
  std::mt19937 random(7);
  std::map<std::string, std::string> files;
  std::string text;
  for (int i = 0; text.size() < 700000; ++i) text += "line " + std::to_string(i) + " of some compressible text\n";
  files["text.txt"] = text;                          // units in 2 or 3 clusters
  files["random.bin"] = RandomBytes(random, 70000);  // a stored unit, a short last one
  std::string fifteen;
  std::string thirteen;
  for (int u = 0; u < 3; ++u) {
    // 4 KiB chunks that do not compress and some that do: units in 15 and
    // 13 of their 16 clusters.
    fifteen += RandomBytes(random, 14 * 4096) + std::string(2 * 4096, 'z');
    thirteen += RandomBytes(random, 12 * 4096) + std::string(4 * 4096, '\0');
  }
  files["fifteen.bin"] = fifteen;
  files["thirteen.bin"] = thirteen;
  files["small.txt"] = "resident";
  return files;
}

// The $DATA header of a file as ntfsinfo prints it: flags and unit.
std::pair<unsigned, unsigned> DataHeader(const fs::path& volume, const std::string& name) {
  const testkit::RunResult r = testkit::Run({"ntfsinfo", "-v", "-F", "/" + name, volume.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::size_t at = r.out.find("Dumping attribute $DATA");
  if (at == std::string::npos) return {~0u, ~0u};
  const std::string tail = r.out.substr(at);
  std::smatch flags, unit;
  if (!std::regex_search(tail, flags, std::regex("Attribute flags:\\s+0x([0-9a-fA-F]+)"))) return {~0u, ~0u};
  const bool resident = !std::regex_search(tail, unit, std::regex("Compression unit:\\s+(\\d+)"));
  return {static_cast<unsigned>(std::stoul(flags[1], nullptr, 16)), resident ? 0u : static_cast<unsigned>(std::stoul(unit[1]))};
}

class NtfsCompressedVolume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    files_ = new std::map<std::string, std::string>(CompressedFiles());
    volume_ = *dir_ / "compressed.vol";
    testkit::MakeSparseFile(volume_, kVolumeBytes);
    testkit::RunOk({"mkntfs", "-q", "-F", "-f", "-C", "-c", "4096", "-L", "PACKED", volume_.string()});
    for (const auto& [name, data] : *files_) {
      const fs::path source = *dir_ / name;
      testkit::WriteFile(source, data.data(), data.size());
      testkit::RunOk({"ntfscp", "-f", volume_.string(), source.string(), name});
      fs::remove(source);
    }
  }
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
  }

  // The volume clean for ntfs-3g's tools, every file equal as sleuthkit
  // reads it and, once the files are no longer compressed, as ntfscat does
  // (ntfs-3g reads only units of 16 clusters).
  static void ExpectGoodVolume(const fs::path& volume, std::uint32_t clusterBytes) {
    EXPECT_EQ(testkit::ReadNtfsInfo(volume).clusterSize, clusterBytes);
    const testkit::Verdict check = testkit::CheckNtfs(volume);
    EXPECT_TRUE(check.ok) << check.output;
    const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume.string()});
    EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
    ntfs_test::ExpectOwnCheckPasses(volume);
    const auto read = testkit::ReadAllFiles(volume);
    for (const auto& [name, data] : *files_) {
      const auto it = read.find(name);
      ASSERT_NE(it, read.end()) << name;
      EXPECT_TRUE(it->second == data) << name << " differs (" << it->second.size() << " bytes read)";
      if (clusterBytes < 65536) continue;
      const testkit::RunResult cat = testkit::Run({"ntfscat", volume.string(), name});
      EXPECT_EQ(cat.exitCode, 0) << name << ": " << cat.err;
      EXPECT_TRUE(cat.out == data) << name << " differs (" << cat.out.size() << " bytes read by ntfscat)";
    }
    // Compression survives while a unit spans several clusters.
    const auto [flags, unit] = DataHeader(volume, "text.txt");
    if (clusterBytes < 65536) {
      EXPECT_EQ(flags & 0xFF, 1u);
      EXPECT_EQ(std::uint64_t{1} << unit, 65536u / clusterBytes);
    } else {
      EXPECT_EQ(flags, 0u);
      EXPECT_EQ(unit, 0u);
    }
  }

  static testkit::TempDir* dir_;
  static fs::path volume_;
  static std::map<std::string, std::string>* files_;
};

testkit::TempDir* NtfsCompressedVolume::dir_ = nullptr;
fs::path NtfsCompressedVolume::volume_;
std::map<std::string, std::string>* NtfsCompressedVolume::files_ = nullptr;

// The fixture holds what the tests are about: units stored in part, among
// them ones of 15 and 13 clusters.
TEST_F(NtfsCompressedVolume, FixtureHoldsCompressedUnits) {
  for (const auto& [name, lead] : std::vector<std::pair<std::string, std::uint64_t>>{{"fifteen.bin", 15},
                                                                                     {"thirteen.bin", 13}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DataHeader(volume_, name), (std::pair<unsigned, unsigned>{1, 4}));
    std::uint64_t record = 0;
    for (const testkit::FlsEntry& e : testkit::ListNtfsTree(volume_)) {
      if (e.path == name) record = e.record;
    }
    ASSERT_NE(record, 0u);
    const auto runs = testkit::NtfsAttributeRuns(volume_, record, ntfs::kData);
    ASSERT_FALSE(runs.empty());
    EXPECT_NE(runs[0].lcn, ~std::uint64_t{0});
    EXPECT_EQ(runs[0].length, lead);
  }
}

// Grows `volume` into `other` (made here) with clusters of the given sectors.
Common::Error GrowInto(const fs::path& volume, const fs::path& other, std::uint32_t sectorsPerCluster) {
  testkit::MakeSparseFile(other, kVolumeBytes);
  ntfs_test::RegisterKinds();
  testkit::ImageDisk disk(volume);
  testkit::ImageDisk target(other);
  PartitionParameters source = testkit::PlaceRecord(&disk, 0, kVolumeSectors);
  source.candidateKinds = 1u << kFSNTFS;
  const Common::Error detected = QueryPartitionInfo(source);
  if (detected.HasError()) return detected;
  PartitionParameters destination = testkit::PlaceRecord(&target, 0, kVolumeSectors);
  TargetParameters wanted;
  wanted.kind = kFSNTFS;
  wanted.wantedClusterSectors = sectorsPerCluster;
  return ResizePartition(destination, source, wanted, nullptr);
}

// Also into smaller clusters, where every unit keeps its 64 KiB and counts
// more clusters.
TEST_F(NtfsCompressedVolume, GrowsOnAnotherImage) {
  for (const std::uint32_t sectorsPerCluster : {16u, 32u, 128u, 4u, 2u}) {
    SCOPED_TRACE(std::to_string(sectorsPerCluster) + " sectors per cluster");
    const fs::path other = *dir_ / "other.vol";
    const Common::Error e = GrowInto(volume_, other, sectorsPerCluster);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    ExpectGoodVolume(other, sectorsPerCluster * 512);
    fs::remove(other);
  }
}

// Clusters that would hold more records than $MFT has (here 128 KiB, 128
// records, against the fixture's 69) are refused before anything is
// written: readers expect a cluster of records to mirror.
TEST_F(NtfsCompressedVolume, ClustersLargerThanTheMftAreRefused) {
  const fs::path other = *dir_ / "other.vol";
  const std::string before = testkit::Sha256File(volume_);
  const Common::Error e = GrowInto(volume_, other, 256);
  EXPECT_EQ(e.GetCode(), Msg::Id::ResizerResizeImpossible);
  EXPECT_EQ(testkit::Sha256File(volume_), before);
  const auto written = testkit::ReadBytes(other, 0, 65536);
  EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](std::uint8_t b) { return b == 0; }));
  fs::remove(other);
}

// A compressed unit whose LZNT1 stream is malformed (its first chunk claims
// to be stored in 100 bytes) would reach the larger clusters as zeros where it
// is decompressed: the resize refuses the volume before anything is written.
TEST_F(NtfsCompressedVolume, AMalformedUnitThatWouldBeDecompressedIsRefused) {
  const struct {
    const char* file;
    std::uint32_t sectorsPerCluster;  // where that file's first unit is decompressed
  } cases[] = {{"text.txt", 128}, {"fifteen.bin", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path damaged = *dir_ / "damaged.vol";
    testkit::RunOk({"cp", "--sparse=always", volume_.string(), damaged.string()});
    std::uint64_t record = 0;
    for (const testkit::FlsEntry& e : testkit::ListNtfsTree(damaged)) {
      if (e.path == c.file) record = e.record;
    }
    ASSERT_NE(record, 0u);
    const auto runs = testkit::NtfsAttributeRuns(damaged, record, ntfs::kData);
    ASSERT_FALSE(runs.empty());
    const std::uint8_t header[2] = {0x63, 0x30};
    testkit::WriteBytes(damaged, runs[0].lcn * 4096, header, sizeof header);
    const std::string before = testkit::Sha256File(damaged);
    const fs::path other = *dir_ / "other.vol";
    const Common::Error e = GrowInto(damaged, other, c.sectorsPerCluster);
    EXPECT_EQ(e.GetCode(), Msg::Id::ResizerCorruptFileRecord);
    EXPECT_EQ(testkit::Sha256File(damaged), before);
    const auto written = testkit::ReadBytes(other, 0, 65536);
    EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](std::uint8_t b) { return b == 0; }));
    fs::remove(other);
    fs::remove(damaged);
  }
}

// A compressed file whose $DATA lies in two records, cut on a unit: both
// extents are converted, and the compressed size in the first counts the
// clusters of both.
TEST_F(NtfsCompressedVolume, GrowsOverACompressedFileInTwoExtents) {
  constexpr std::uint64_t kExtension = 40;  // a record ntfs-3g leaves free
  std::uint64_t record = 0;
  for (const testkit::FlsEntry& e : testkit::ListNtfsTree(volume_)) {
    if (e.path == "fifteen.bin") record = e.record;
  }
  ASSERT_NE(record, 0u);
  for (const std::uint64_t keep : {16u, 32u}) {
    const fs::path split = *dir_ / "split.vol";
    testkit::RunOk({"cp", "--sparse=always", volume_.string(), split.string()});
    testkit::SplitNtfsData(split, record, keep, kExtension);
    const testkit::Verdict before = testkit::CheckNtfs(split);
    ASSERT_TRUE(before.ok) << before.output;
    ASSERT_EQ(testkit::RunOk({"ntfscat", split.string(), "fifteen.bin"}), files_->at("fifteen.bin"));
    for (const std::uint32_t sectorsPerCluster : {16u, 128u}) {
      SCOPED_TRACE(std::to_string(keep) + " clusters kept, " + std::to_string(sectorsPerCluster) + " sectors");
      const fs::path other = *dir_ / "other.vol";
      const Common::Error e = GrowInto(split, other, sectorsPerCluster);
      ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
      ExpectGoodVolume(other, sectorsPerCluster * 512);
      // The compressed size covers the clusters of both extents.
      const testkit::RunResult info = testkit::Run({"ntfsinfo", "-v", "-F", "/fifteen.bin", other.string()});
      std::smatch size;
      if (sectorsPerCluster < 128) {
        ASSERT_TRUE(std::regex_search(info.out, size, std::regex("Compressed size:\\s+(\\d+)"))) << info.out;
        // Three units of 15 clusters, 8 clusters of 8 KiB each.
        EXPECT_EQ(std::stoull(size[1]), 3u * 8 * 8192);
      }
      fs::remove(other);
    }
    fs::remove(split);
  }
}

// Grows the volume over itself on a copy of the image: its partition
// [start, end) after one at kGap. Returns the new start and the bytes
// written; every source sector must be read before it is written.
struct InPlace {
  std::uint64_t start = 0;
  std::uint64_t written = 0;
};
InPlace GrowInPlace(const fs::path& volume, const fs::path& image, std::uint64_t start, std::uint64_t end,
                    std::uint32_t sectorsPerCluster) {
  const ntfs_test::SectorRanges needed = ntfs_test::NeededSectors(volume, kGap);
  testkit::MakeSparseFile(image, (kGap + kVolumeSectors) * 512);
  testkit::CopyInto(image, kGap * 512, volume);
  ntfs_test::RegisterKinds();
  testkit::ImageDisk disk(image);
  testkit::RecordingDisk recorder(disk);
  for (const auto& [first, count] : needed) recorder.MarkNeeded(first, count);
  PartitionParameters source = testkit::PlaceRecord(&recorder, kGap, kVolumeSectors);
  source.candidateKinds = 1u << kFSNTFS;
  EXPECT_TRUE(QueryPartitionInfo(source).IsOk());
  PartitionParameters destination = testkit::PlaceRecord(&recorder, start, end - start);
  TargetParameters wanted;
  wanted.kind = kFSNTFS;
  wanted.wantedClusterSectors = sectorsPerCluster;
  const Common::Error e = ResizePartition(destination, source, wanted, nullptr);
  EXPECT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  EXPECT_TRUE(recorder.Violations().empty()) << recorder.Violations().size() << " writes before reads";
  return {destination.startSector, recorder.BytesWritten()};
}

// Over itself, the start moved forward: every source sector is read before
// it is written, the decompressed regions included. The start may move on by
// less than a new cluster.
TEST_F(NtfsCompressedVolume, GrowsWhileTheStartMoves) {
  for (const std::uint32_t sectorsPerCluster : {16u, 32u, 128u}) {
    SCOPED_TRACE(std::to_string(sectorsPerCluster) + " sectors per cluster");
    const fs::path image = *dir_ / "moving.img";
    const std::uint64_t start = kGap + 8 * kMiB / 512;
    const std::uint64_t end = kGap + kVolumeSectors;
    const InPlace run = GrowInPlace(volume_, image, start, end, sectorsPerCluster);
    EXPECT_GE(run.start, start);
    EXPECT_LT(run.start - start, sectorsPerCluster);
    const fs::path moved = *dir_ / "moved.vol";
    testkit::CopyOut(image, run.start * 512, (end - run.start) * 512, moved);
    ExpectGoodVolume(moved, sectorsPerCluster * 512);
    fs::remove(moved);
    fs::remove(image);
  }
}

// Grown where it lies, a volume keeps the clusters whose data already sits
// in a new cluster of its own: fewer bytes are written than in a copy to
// another image, and the result is the same volume.
TEST_F(NtfsCompressedVolume, ClustersThatAlreadyFitStayInPlace) {
  // Files of whole 64 KiB units that do not compress, so that many new
  // clusters of 8 KiB find their two old ones in place.
  const fs::path volume = *dir_ / "plain.vol";
  testkit::RunOk({"cp", "--sparse=always", volume_.string(), volume.string()});
  std::mt19937 random(11);
  std::map<std::string, std::string> added;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "stored" + std::to_string(i) + ".bin";
    added[name] = RandomBytes(random, 65536 * (3 + i));
    const fs::path host = *dir_ / name;
    testkit::WriteFile(host, added[name].data(), added[name].size());
    testkit::RunOk({"ntfscp", "-f", volume.string(), host.string(), name});
    fs::remove(host);
  }
  const std::uint64_t end = kGap + kVolumeSectors;
  const fs::path other = *dir_ / "copied.vol";
  std::uint64_t copied = 0;
  {
    testkit::MakeSparseFile(other, kVolumeBytes);
    ntfs_test::RegisterKinds();
    testkit::ImageDisk disk(volume);
    testkit::ImageDisk target(other);
    testkit::RecordingDisk recorder(target);
    PartitionParameters source = testkit::PlaceRecord(&disk, 0, kVolumeSectors);
    source.candidateKinds = 1u << kFSNTFS;
    ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
    PartitionParameters destination = testkit::PlaceRecord(&recorder, 0, kVolumeSectors);
    TargetParameters wanted;
    wanted.kind = kFSNTFS;
    wanted.wantedClusterSectors = 16;
    const Common::Error e = ResizePartition(destination, source, wanted, nullptr);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    copied = recorder.BytesWritten();
  }
  fs::remove(other);
  const fs::path image = *dir_ / "inplace.img";
  const InPlace run = GrowInPlace(volume, image, kGap, end, 16);
  // At least half of the added files' data stays (moving every row writes
  // about as much as the copy does).
  std::uint64_t addedBytes = 0;
  for (const auto& [name, data] : added) addedBytes += data.size();
  EXPECT_LT(run.written + addedBytes / 2, copied) << run.written << " written in place, " << copied << " copied";
  EXPECT_LT(run.start - kGap, 16u);
  const fs::path grown = *dir_ / "grown.vol";
  testkit::CopyOut(image, run.start * 512, (end - run.start) * 512, grown);
  ExpectGoodVolume(grown, 8192);
  const auto read = testkit::ReadAllFiles(grown);
  for (const auto& [name, data] : added) {
    const auto it = read.find(name);
    ASSERT_NE(it, read.end()) << name;
    EXPECT_TRUE(it->second == data) << name << " differs";
  }
  fs::remove(grown);
  fs::remove(image);
  fs::remove(volume);
}

// $Boot whose boot code is renewed is written even when the volume grows
// where it lies and its first new cluster already holds it (16 clusters of
// 512 bytes into one).
TEST(NtfsGrowInPlace, BootCodeIsRenewedWhereItLies) {
  constexpr std::uint64_t kBytes = 48 * kMiB;
  const auto program = NtfsBootProgram();
  testkit::TempDir dir;
  const fs::path volume = dir / "ours.vol";
  testkit::MakeSparseFile(volume, kBytes);
  {
    ntfs_test::Volume v(volume);
    TargetParameters format;
    format.kind = kFSNTFS;
    format.wantedClusterSectors = 1;
    ASSERT_TRUE(FormatPartition(v.record, format).IsOk());
  }
  const std::uint8_t junk = static_cast<std::uint8_t>(~program[3000]);
  testkit::WriteBytes(volume, 3000, &junk, 1);
  {
    ntfs_test::RegisterKinds();
    testkit::ImageDisk disk(volume);
    PartitionParameters source = testkit::PlaceRecord(&disk, 0, kBytes / 512);
    source.candidateKinds = 1u << kFSNTFS;
    ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
    PartitionParameters destination = testkit::PlaceRecord(&disk, 0, kBytes / 512);
    TargetParameters wanted;
    wanted.kind = kFSNTFS;
    wanted.wantedClusterSectors = 16;
    const Common::Error e = ResizePartition(destination, source, wanted, nullptr);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  }
  const auto after = testkit::ReadBytes(volume, 0, program.size());
  EXPECT_EQ(std::memcmp(after.data() + 512, program.data() + 512, program.size() - 512), 0);
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  EXPECT_TRUE(check.ok) << check.output;
}

}  // namespace
}  // namespace resizer::ntfs_compressed_test

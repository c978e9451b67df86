// Moving and shrinking NTFS volumes whose files keep attributes in extension
// records: names moved out of a base record that outgrew it, data whose run
// lists span several extension records (files grown by small appends taken
// in turn, so that their clusters interleave), an attribute list that lives
// in clusters of its own, many hard links and many named streams on one
// file. The volumes are written by the engine's NTFS driver and ntfs-3g's
// ntfscp; after the resize ntfs-3g's tools (ntfsfix -n, ntfsresize's check)
// judge the volume, sleuthkit and ntfscat read every file and stream back
// byte for byte, and the driver opens and reads every file again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/driver_reads.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_driver_mount.h"
#include "testing/ntfs_images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"

namespace resizer::ntfs_test {
// Named: the tests of this folder are compiled together.
namespace extension_records {

namespace fs = std::filesystem;
namespace ntfs = Codec::Ntfs;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMiBSectors = kMiB / 512;
constexpr std::uint64_t kGap = kMiBSectors;
constexpr std::uint64_t kVolumeBytes = 40 * kMiB;
constexpr std::uint64_t kVolumeSectors = kVolumeBytes / 512;
constexpr std::uint32_t kCluster = 4096;

// The files of the donor, each of a shape that puts attributes in extension
// records.
constexpr std::size_t kWoven = 2;       // files whose clusters alternate
constexpr std::size_t kWovenClusters = 400;  // clusters each: a run list over two extension records
constexpr std::size_t kSpilled = 4;     // files whose first write no longer fit their record
constexpr std::size_t kLinks = 40;      // extra names of one file: a list in clusters
constexpr std::size_t kStreams = 24;    // named streams of one file: a list in clusters
const char kLinked[] = "linked.bin";
const char kStreamed[] = "streamed.bin";

std::string WovenName(std::size_t i) { return "woven" + std::to_string(i) + ".bin"; }
std::string SpilledName(std::size_t i) { return "spilled" + std::to_string(i) + ".bin"; }
// Long names, so that few fit in a record.
std::string LinkName(std::size_t i) { return "link" + std::to_string(i) + "_" + std::string(120, 'l'); }
std::string StreamName(std::size_t i) { return "stream" + std::to_string(i) + "_" + std::string(200, 's'); }
// Some resident, some in clusters of their own.
std::string StreamValue(std::size_t i) {
  return testkit::Pattern(i % 3 == 0 ? 9000 + i : 40 + i, static_cast<unsigned>(900 + i));
}
std::string WovenBytes(std::size_t i) { return testkit::Pattern(kWovenClusters * kCluster, static_cast<unsigned>(10 + i)); }
// The first 900 bytes, written alone, stay resident and no longer fit beside
// the name; the rest makes the data non-resident.
constexpr std::size_t kSpilledFirst = 900;
std::string SpilledBytes(std::size_t i) { return testkit::Pattern(kSpilledFirst + 4096 + 30000 * i, static_cast<unsigned>(20 + i)); }

void WriteWhole(FileSystemDriver::FileObject& file, const std::string& bytes, std::uint64_t at, std::size_t length) {
  std::uint32_t done = 0;
  file.Write(bytes.data() + at, at, static_cast<std::uint32_t>(length), done);
  ASSERT_EQ(done, length);
}

// The clusters of the volume's $Bitmap, which must lie in one run.
std::uint64_t BitmapOffset(const fs::path& volume) {
  const auto runs = testkit::NtfsAttributeRuns(volume, ntfs::kBitmapRecord, ntfs::kData);
  EXPECT_EQ(runs.size(), 1u);
  return runs.at(0).lcn * kCluster;
}

// Marks free clusters of `count` from `first` used (every other one when
// `alternate`, so that a file written next takes clusters one at a time);
// returns the clusters it marked, which ClearClusters frees again.
std::vector<std::uint64_t> HoldClusters(const fs::path& volume, std::uint64_t first, std::uint64_t count,
                                        bool alternate) {
  const std::uint64_t at = BitmapOffset(volume);
  auto bits = testkit::ReadBytes(volume, at + first / 8, (count + 7) / 8 + 1);
  std::vector<std::uint64_t> marked;
  bool take = false;
  for (std::uint64_t c = first; c < first + count; ++c) {
    const std::uint64_t i = c / 8 - first / 8;
    const auto bit = static_cast<std::uint8_t>(1u << (c % 8));
    if (bits[i] & bit) continue;
    take = !alternate || !take;
    if (!take) continue;
    bits[i] |= bit;
    marked.push_back(c);
  }
  testkit::WriteBytes(volume, at + first / 8, bits.data(), bits.size());
  return marked;
}

void ClearClusters(const fs::path& volume, const std::vector<std::uint64_t>& clusters) {
  const std::uint64_t at = BitmapOffset(volume);
  for (const std::uint64_t c : clusters) {
    auto byte = testkit::ReadBytes(volume, at + c / 8, 1);
    ASSERT_TRUE(byte[0] & (1u << (c % 8))) << c;
    byte[0] = static_cast<std::uint8_t>(byte[0] & ~(1u << (c % 8)));
    testkit::WriteBytes(volume, at + c / 8, byte.data(), 1);
  }
}

// Writes the files through the driver, and the streams with ntfscp. The
// files land from cluster `from` on: the free clusters below it are held
// while they are written, and the free space after it is cut into single
// clusters for the woven files.
void FillVolume(const fs::path& volume, std::uint64_t from) {
  std::vector<std::uint64_t> held = HoldClusters(volume, 0, from, false);
  const std::vector<std::uint64_t> alternate = HoldClusters(volume, from, 8 * kMiB / kCluster, true);
  held.insert(held.end(), alternate.begin(), alternate.end());
  {
    testkit::NtfsDriverMount m(volume, 0x4E580001);
    for (std::size_t i = 0; i < kWoven; ++i) {
      std::unique_ptr<FileSystemDriver::FileObject> file(m.Folder().Create(testkit::Wide(WovenName(i))));
      ASSERT_TRUE(file);
      const std::string bytes = WovenBytes(i);
      WriteWhole(*file, bytes, 0, bytes.size());
    }
    for (std::size_t i = 0; i < kSpilled; ++i) {
      const std::string bytes = SpilledBytes(i);
      std::unique_ptr<FileSystemDriver::FileObject> file(m.Folder().Create(testkit::Wide(SpilledName(i))));
      ASSERT_TRUE(file);
      WriteWhole(*file, bytes, 0, kSpilledFirst);
      WriteWhole(*file, bytes, kSpilledFirst, bytes.size() - kSpilledFirst);
    }
    {
      std::unique_ptr<FileSystemDriver::FileObject> file(m.Folder().Create(testkit::Wide(kLinked)));
      ASSERT_TRUE(file);
      const std::string bytes = testkit::Pattern(30000, 7);
      WriteWhole(*file, bytes, 0, bytes.size());
    }
    for (std::size_t i = 0; i < kLinks; ++i) {
      m.Root().CreateHardLink(testkit::Wide(LinkName(i)).c_str(), testkit::Wide(kLinked).c_str());
      ASSERT_FALSE(m.Root().Failed()) << i << " " << std::hex << m.Root().LastError().GetCode();
    }
    {
      std::unique_ptr<FileSystemDriver::FileObject> file(m.Folder().Create(testkit::Wide(kStreamed)));
      ASSERT_TRUE(file);
      const std::string bytes = testkit::Pattern(20000, 8);
      WriteWhole(*file, bytes, 0, bytes.size());
    }
  }
  const testkit::TempDir work;
  for (std::size_t i = 0; i < kStreams; ++i) {
    const fs::path value = work / "stream";
    testkit::WriteFile(value, StreamValue(i));
    testkit::RunOk({"ntfscp", "-N", StreamName(i), volume.string(), value.string(), std::string("/") + kStreamed});
  }
  ClearClusters(volume, held);
}

// The files as written, by path from the root.
std::map<std::string, std::string> ExpectedFiles() {
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < kWoven; ++i) files[WovenName(i)] = WovenBytes(i);
  for (std::size_t i = 0; i < kSpilled; ++i) files[SpilledName(i)] = SpilledBytes(i);
  files[kLinked] = testkit::Pattern(30000, 7);
  for (std::size_t i = 0; i < kLinks; ++i) files[LinkName(i)] = files[kLinked];
  files[kStreamed] = testkit::Pattern(20000, 8);
  return files;
}

// Where the donor's files lie: from its first free cluster, or from 24 MiB
// on, past where a shrink to 20 MiB ends.
struct Donor {
  const char* name;
  std::uint64_t from;  // clusters
};
constexpr Donor kLow{"extension-low", 0};
constexpr Donor kHigh{"extension-high", 24 * kMiB / kCluster};

// The donor lies at kGap of an image with room for it to grow by kRoom.
constexpr std::uint64_t kRoom = 8 * kMiBSectors;

void MakeDonor(const fs::path& folder, std::uint64_t from) {
  const fs::path volume = folder / "donor.vol";
  testkit::MakeNtfsVolume(volume, kVolumeBytes, {512, kCluster, "EXTENSION", kGap});
  FillVolume(volume, from);
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  ASSERT_TRUE(check.ok) << check.output;
  const fs::path image = folder / "donor.img";
  testkit::MakeSparseFile(image, (kGap + kVolumeSectors + kRoom) * 512);
  testkit::CopyInto(image, kGap * 512, volume);
}

class NtfsExtensionRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    // The engine looks at no drive of the machine.
    testkit::WriteFile(*dir_ / "drives.txt", std::string());
    drives_ = new testkit::ScopedEnv("CORVANE_DRIVES", (*dir_ / "drives.txt").string());
  }
  static void TearDownTestSuite() {
    delete drives_;
    delete dir_;
  }

  // A copy of a donor's image, made once for every test process.
  static fs::path Image(const Donor& donor, const std::string& name) {
    const fs::path shared = testkit::SharedFixture(donor.name, "1", [&](const fs::path& f) { MakeDonor(f, donor.from); });
    const fs::path image = *dir_ / name;
    testkit::CopyImage(shared / "donor.img", image);
    return image;
  }

  // The donor's shape, as ntfs-3g reads it: each kind of file has what it
  // is meant to have, so that the resize meets it.
  static void ExpectShapes(const fs::path& image) {
    const fs::path volume = *dir_ / "shape.vol";
    testkit::CopyOut(image, kGap * 512, kVolumeBytes, volume);
    const auto dumpOf = [&](const std::string& name) {
      return testkit::NtfsInodeDump(volume, testkit::NtfsInodeOf(volume, "/" + name));
    };
    const auto count = [](const std::string& text, const std::string& what) {
      std::size_t n = 0;
      for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    // Data in two extension records, none of it in the base record.
    const std::string woven = dumpOf(WovenName(0));
    EXPECT_EQ(count(woven, "Dumping attribute $DATA (0x80)"), 2u) << woven;
    EXPECT_EQ(count(woven, "Dumping attribute $DATA (0x80) from mft record " +
                               std::to_string(testkit::NtfsInodeOf(volume, "/" + WovenName(0)))),
              0u);
    // The name outside the base record.
    const std::uint64_t spilled = testkit::NtfsInodeOf(volume, "/" + SpilledName(0));
    const std::string spilledDump = dumpOf(SpilledName(0));
    EXPECT_NE(spilledDump.find("Dumping attribute $ATTRIBUTE_LIST"), std::string::npos) << spilledDump;
    EXPECT_EQ(spilledDump.find("Dumping attribute $FILE_NAME (0x30) from mft record " + std::to_string(spilled) + " "),
              std::string::npos)
        << spilledDump;
    // Lists that live in clusters.
    for (const char* name : {kLinked, kStreamed}) {
      EXPECT_FALSE(testkit::NtfsAttributeRuns(volume, testkit::NtfsInodeOf(volume, std::string("/") + name),
                                              ntfs::kAttributeList)
                       .empty())
          << dumpOf(name);
    }
    fs::remove(volume);
  }

  // The volume at [start, end) of the image: boot sector and its backup in
  // place, clean for ntfsfix -n and ntfsresize's check and our own check,
  // every file and stream as written for sleuthkit and ntfscat, and every
  // file opened and read by the driver.
  static void ExpectSound(const fs::path& image, std::uint64_t start, std::uint64_t end) {
    const auto boot = ntfs::DecodeBootSector(testkit::ReadBytes(image, start * 512, 512));
    EXPECT_EQ(boot.hiddenSectors, start);
    EXPECT_LE(start + boot.totalSectors, end - 1);
    EXPECT_EQ(testkit::ReadBytes(image, (end - 1) * 512, 512), testkit::ReadBytes(image, start * 512, 512));
    const fs::path volume = *dir_ / "after.vol";
    testkit::CopyOut(image, start * 512, (end - start) * 512, volume);
    const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume.string()});
    EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
    const testkit::Verdict check = testkit::CheckNtfs(volume);
    EXPECT_TRUE(check.ok) << check.output;
    ExpectOwnCheckPasses(volume);

    const std::map<std::string, std::string> expected = ExpectedFiles();
    const auto now = testkit::ReadAllFiles(image, start);
    std::string differ;
    for (const auto& [name, data] : expected) {
      const auto it = now.find(name);
      if (it == now.end()) differ += " missing:" + name;
      else if (it->second != data) differ += " changed:" + name;
    }
    for (const auto& [name, data] : now) {
      if (!expected.count(name)) differ += " added:" + name;
    }
    EXPECT_TRUE(differ.empty()) << differ;
    const std::uint64_t streamed = testkit::NtfsInodeOf(volume, std::string("/") + kStreamed);
    for (std::size_t i = 0; i < kStreams; ++i) {
      EXPECT_TRUE(testkit::NtfsCat(volume, streamed, ntfs::kData, StreamName(i)) == StreamValue(i)) << StreamName(i);
    }
    {
      testkit::NtfsDriverMount m(volume, nextCacheKey_++);
      for (const auto& [name, data] : expected) {
        EXPECT_TRUE(testkit::ReadAll(m.Root(), testkit::Wide(name)) == data) << name;
      }
    }
    fs::remove(volume);
  }

  static testkit::TempDir* dir_;
  static testkit::ScopedEnv* drives_;
  static std::uint32_t nextCacheKey_;
};

testkit::TempDir* NtfsExtensionRecords::dir_ = nullptr;
testkit::ScopedEnv* NtfsExtensionRecords::drives_ = nullptr;
std::uint32_t NtfsExtensionRecords::nextCacheKey_ = 0x4E580100;

// The donor moved or resized on its image: [kGap + start, end).
Common::Error Resize(const fs::path& image, std::uint64_t start, std::uint64_t end, PartitionParameters& destination,
                     Fdisk::SimpleDisk* through = nullptr) {
  RegisterKinds();
  testkit::ImageDisk disk(image);
  Fdisk::SimpleDisk* d = through ? through : &disk;
  PartitionParameters source = testkit::PlaceRecord(d, kGap, kVolumeSectors);
  source.candidateKinds = 1u << kFSNTFS;
  Common::Error e = QueryPartitionInfo(source);
  if (e.HasError()) return e;
  destination = testkit::PlaceRecord(d, start, end - start);
  TargetParameters target;
  target.kind = kFSNTFS;
  return ResizePartition(destination, source, target, nullptr);
}

// What the main job does to the donor (its start forward, its end kept), a
// shrink at the end and a growth, on donors whose files lie where each of
// them moves their clusters.
TEST_F(NtfsExtensionRecords, MovedShrunkAndGrown) {
  struct Case {
    const char* what;
    Donor donor;
    std::uint64_t start;  // sectors from kGap
    std::uint64_t end;    // sectors from kGap
  };
  const Case cases[] = {
      {"start forward over the files", kLow, 12 * kMiBSectors, kVolumeSectors},
      {"start forward by a cluster and a sector", kLow, 12 * kMiBSectors + 9, kVolumeSectors},
      {"start forward, files behind it", kHigh, 12 * kMiBSectors, kVolumeSectors},
      {"end in over the files", kHigh, 0, 20 * kMiBSectors},
      {"end in, files before it", kLow, 0, 20 * kMiBSectors},
      {"grown", kHigh, 0, kVolumeSectors + kRoom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = Image(c.donor, "case.img");
    PartitionParameters destination;
    const Common::Error e = Resize(image, kGap + c.start, kGap + c.end, destination);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    EXPECT_EQ(destination.startSector + destination.partitionSectors, kGap + c.end);
    ExpectSound(image, destination.startSector, kGap + c.end);
    fs::remove(image);
  }
}

TEST_F(NtfsExtensionRecords, DonorsHaveTheirShapes) {
  for (const Donor& donor : {kLow, kHigh}) {
    SCOPED_TRACE(donor.name);
    const fs::path image = Image(donor, "shape.img");
    ExpectShapes(image);
    ExpectSound(image, kGap, kGap + kVolumeSectors);
    fs::remove(image);
  }
}
}  // namespace extension_records
}  // namespace resizer::ntfs_test

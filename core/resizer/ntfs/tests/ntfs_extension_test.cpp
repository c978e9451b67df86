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
#include "messages/core_resizer_ntfs_ids.h"
#include "testing/driver_reads.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_driver_mount.h"
#include "testing/ntfs_images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/thrown_code.h"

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
// the name; the rest makes the data non-resident (up to 440 clusters).
constexpr std::size_t kSpilledFirst = 900;
std::string SpilledBytes(std::size_t i) {
  return testkit::Pattern(kSpilledFirst + 4096 + 600000 * i, static_cast<unsigned>(20 + i));
}

void WriteWhole(FileSystemDriver::FileObject& file, const std::string& bytes, std::uint64_t at, std::size_t length) {
  std::uint32_t done = 0;
  const Common::MessageId thrown = testkit::ThrownCode(
      [&] { file.Write(bytes.data() + at, at, static_cast<std::uint32_t>(length), done); });
  ASSERT_EQ(thrown, 0u) << std::hex << thrown;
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

// The free clusters among `count` from `first`.
std::uint64_t FreeClusters(const fs::path& volume, std::uint64_t first, std::uint64_t count) {
  const auto bits = testkit::ReadBytes(volume, BitmapOffset(volume) + first / 8, (count + 7) / 8 + 1);
  std::uint64_t free = 0;
  for (std::uint64_t c = first; c < first + count; ++c) free += !(bits[c / 8 - first / 8] & (1u << (c % 8)));
  return free;
}

constexpr std::uint64_t kClusters = (kVolumeSectors - 1) / (kCluster / 512);
const char kSpacer[] = "spacer.bin";
std::string SpacerBytes(std::uint64_t clusters) { return testkit::Pattern(clusters * kCluster, 5); }

// Writes the files through the driver, and the streams with ntfscp. The
// files land from cluster `from` on: the free clusters below it are held
// while they are written, and the free space after it is cut into single
// clusters for the woven files. With `scattered`, a spacer file first takes
// every other free cluster below `from`, the others left free, and the files
// are written whole after it: a shrink then scatters their clusters over the
// free ones one by one. `spacer` gets the spacer's clusters.
void FillVolume(const fs::path& volume, std::uint64_t from, bool scattered, std::uint64_t& spacer) {
  std::vector<std::uint64_t> held;
  spacer = 0;
  if (scattered) {
    // The last clusters stay free for the records and the attribute list
    // the spacer's run list needs.
    held = HoldClusters(volume, 0, from, true);
    const std::vector<std::uint64_t> rest = HoldClusters(volume, from, kClusters - from - 64, false);
    spacer = FreeClusters(volume, 0, from) - 16;
    {
      testkit::NtfsDriverMount m(volume, 0x4E580002);
      std::unique_ptr<FileSystemDriver::FileObject> file(m.Folder().Create(testkit::Wide(kSpacer)));
      ASSERT_TRUE(file);
      const std::string bytes = SpacerBytes(spacer);
      WriteWhole(*file, bytes, 0, bytes.size());
    }
    ClearClusters(volume, rest);
  }
  const std::vector<std::uint64_t> below = HoldClusters(volume, 0, from, false);
  held.insert(held.end(), below.begin(), below.end());
  if (!scattered) {
    const std::vector<std::uint64_t> alternate = HoldClusters(volume, from, 8 * kMiB / kCluster, true);
    held.insert(held.end(), alternate.begin(), alternate.end());
  }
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

// The files as written, by path from the root (a spacer of `spacer`
// clusters when it has one).
std::map<std::string, std::string> ExpectedFiles(std::uint64_t spacer) {
  std::map<std::string, std::string> files;
  if (spacer != 0) files[kSpacer] = SpacerBytes(spacer);
  for (std::size_t i = 0; i < kWoven; ++i) files[WovenName(i)] = WovenBytes(i);
  for (std::size_t i = 0; i < kSpilled; ++i) files[SpilledName(i)] = SpilledBytes(i);
  files[kLinked] = testkit::Pattern(30000, 7);
  for (std::size_t i = 0; i < kLinks; ++i) files[LinkName(i)] = files[kLinked];
  files[kStreamed] = testkit::Pattern(20000, 8);
  return files;
}

// Where the donor's files lie: from its first free cluster, or from 24 MiB
// on, past where a shrink to 20 MiB ends, or whole from 16 MiB on with
// single free clusters below.
struct Donor {
  const char* name;
  std::uint64_t from;  // clusters
  bool scattered;
  bool holed = false;  // FillHoled
};
constexpr Donor kLow{"extension-low", 0, false};
constexpr Donor kHigh{"extension-high", 24 * kMiB / kCluster, false};
constexpr Donor kScattered{"extension-scattered", 16 * kMiB / kCluster, true};
constexpr Donor kHoled{"extension-holed", 0, false, true};

// The files from the first free cluster on, all of them before 12 MiB (where
// the start moves to), and from there a spacer on every other cluster up to
// 4 MiB before the end: a move forward has room for the new metadata after
// the spacer, but the files it moves go into the single free clusters
// between the spacer's, their runs cut into single clusters.
void FillHoled(const fs::path& volume, std::uint64_t& spacer) {
  const std::uint64_t cut = 12 * kMiB / kCluster;
  const std::uint64_t spaced = kClusters - cut - 576;
  std::vector<std::uint64_t> held = HoldClusters(volume, 0, cut, false);
  const std::vector<std::uint64_t> alternate = HoldClusters(volume, cut, spaced, true);
  held.insert(held.end(), alternate.begin(), alternate.end());
  spacer = FreeClusters(volume, cut, spaced) - 16;
  {
    testkit::NtfsDriverMount m(volume, 0x4E580003);
    std::unique_ptr<FileSystemDriver::FileObject> file(m.Folder().Create(testkit::Wide(kSpacer)));
    ASSERT_TRUE(file);
    const std::string bytes = SpacerBytes(spacer);
    WriteWhole(*file, bytes, 0, bytes.size());
  }
  ClearClusters(volume, held);
  const std::vector<std::uint64_t> past = HoldClusters(volume, cut, kClusters - cut, false);
  std::uint64_t none = 0;
  FillVolume(volume, 0, false, none);
  ClearClusters(volume, past);
}

// The donor lies at kGap of an image with room for it to grow by kRoom.
constexpr std::uint64_t kRoom = 8 * kMiBSectors;

void MakeDonor(const fs::path& folder, const Donor& donor) {
  const fs::path volume = folder / "donor.vol";
  testkit::MakeNtfsVolume(volume, kVolumeBytes, {512, kCluster, "EXTENSION", kGap});
  std::uint64_t spacer = 0;
  if (donor.holed) {
    FillHoled(volume, spacer);
  } else {
    FillVolume(volume, donor.from, donor.scattered, spacer);
  }
  testkit::WriteFile(folder / "spacer.txt", std::to_string(spacer));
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
    const fs::path image = *dir_ / name;
    testkit::CopyImage(Shared(donor) / "donor.img", image);
    return image;
  }
  // The same with the files it holds and the sectors a move of it needs.
  static fs::path Image(const Donor& donor, const std::string& name, std::map<std::string, std::string>& files,
                        SectorRanges* needed = nullptr) {
    const fs::path image = Image(donor, name);
    files = ExpectedFiles(std::stoull(testkit::ReadFileText(Shared(donor) / "spacer.txt")));
    if (needed) *needed = NeededSectors(Shared(donor) / "donor.vol", kGap);
    return image;
  }
  static fs::path Shared(const Donor& donor) {
    return testkit::SharedFixture(donor.name, "3", [&](const fs::path& f) { MakeDonor(f, donor); });
  }

  // The donor's shape, as ntfs-3g reads it: each kind of file has what it
  // is meant to have, so that the resize meets it.
  static void ExpectShapes(const fs::path& image, bool scattered) {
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
    // Data in two extension records or more, none of it in the base record.
    const std::string fragmented = scattered ? kSpacer : WovenName(0);
    const std::string runs = dumpOf(fragmented);
    EXPECT_GE(count(runs, "Dumping attribute $DATA (0x80)"), 2u) << runs;
    EXPECT_EQ(count(runs, "Dumping attribute $DATA (0x80) from mft record " +
                              std::to_string(testkit::NtfsInodeOf(volume, "/" + fragmented)) + " "),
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
  static void ExpectSound(const fs::path& image, std::uint64_t start, std::uint64_t end,
                          const std::map<std::string, std::string>& expected) {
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

  // Whether the volume at [start, end) of the image is clean for ntfsfix -n
  // and ntfsresize's check with every file and stream as written; `why`
  // gets what is wrong.
  static bool Whole(const fs::path& image, std::uint64_t start, std::uint64_t end,
                    const std::map<std::string, std::string>& expected, std::string& why) {
    const fs::path volume = *dir_ / "stopped.vol";
    testkit::CopyOut(image, start * 512, (end - start) * 512, volume);
    const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume.string()});
    if (fix.exitCode != 0) why += " ntfsfix: " + fix.out + fix.err;
    const testkit::Verdict check = testkit::CheckNtfs(volume);
    if (!check.ok) why += " ntfsresize: " + check.output;
    if (why.empty()) {
      const auto now = testkit::ReadAllFiles(image, start);
      for (const auto& [name, data] : expected) {
        const auto it = now.find(name);
        if (it == now.end() || it->second != data) why += " changed:" + name;
      }
      const std::uint64_t streamed = testkit::NtfsInodeOf(volume, std::string("/") + kStreamed);
      for (std::size_t i = 0; i < kStreams; ++i) {
        if (testkit::NtfsCat(volume, streamed, ntfs::kData, StreamName(i)) != StreamValue(i)) why += " " + StreamName(i);
      }
    }
    fs::remove(volume);
    return why.empty();
  }

  static testkit::TempDir* dir_;
  static testkit::ScopedEnv* drives_;
  static std::uint32_t nextCacheKey_;
};

testkit::TempDir* NtfsExtensionRecords::dir_ = nullptr;
testkit::ScopedEnv* NtfsExtensionRecords::drives_ = nullptr;
std::uint32_t NtfsExtensionRecords::nextCacheKey_ = 0x4E580100;

// The donor moved or resized on its image to [start, end), or, with `end`
// 0, shrunk to its minimum from `start`, through a disk that records every
// transfer; `destination` gets the new volume's record. Every sector the
// move needs must be read before it is written over.
// `stopAfter` (when not 0) makes the disk vanish after that many transfers;
// `transfers` (when given) gets every transfer of the image.
Common::Error Resize(const fs::path& image, const SectorRanges& needed, std::uint64_t start, std::uint64_t end,
                     PartitionParameters& destination, std::uint64_t stopAfter = 0,
                     std::vector<testkit::Transfer>* transfers = nullptr,
                     std::vector<std::size_t>* barrierWrites = nullptr) {
  RegisterKinds();
  testkit::ImageDisk disk(image);
  testkit::BarrierLog barriers(disk.Image());
  if (stopAfter != 0) disk.Image().VanishAfter(stopAfter);
  testkit::RecordingDisk recorder(disk);
  for (const auto& [first, count] : needed) recorder.MarkNeeded(first, count);
  PartitionParameters source = testkit::PlaceRecord(&recorder, kGap, kVolumeSectors);
  source.candidateKinds = 1u << kFSNTFS;
  Common::Error e = QueryPartitionInfo(source);
  if (e.HasError()) return e;
  TargetParameters target;
  target.kind = kFSNTFS;
  target.writeBarrier = &testkit::BarrierLog::Note;
  if (end == 0) {
    target.minimalSize = 1;
    e = ReadControlStructures(source);
    if (e.HasError()) return e;
    PartitionParameters planned = testkit::PlaceRecord(&recorder, start, kGap + kVolumeSectors - start);
    e = CalculateCopyParameters(planned, source, target);
    if (e.HasError()) return e;
    end = start + planned.fsSectors;
  }
  destination = testkit::PlaceRecord(&recorder, start, end - start);
  e = ResizePartition(destination, source, target, nullptr);
  if (transfers) *transfers = disk.Image().Transfers();
  if (barrierWrites) *barrierWrites = barriers.Writes();
  std::string early;
  for (const auto& t : recorder.Violations()) early += " " + std::to_string(t.firstSector) + "+" + std::to_string(t.count);
  EXPECT_TRUE(early.empty()) << "written before they were read:" << early;
  return e;
}

// What the main job does to the donor (its start forward, its end kept), a
// shrink at the end and a growth, on donors whose files lie where each of
// them moves their clusters.
TEST_F(NtfsExtensionRecords, MovedShrunkAndGrown) {
  struct Case {
    const char* what;
    Donor donor;
    std::uint64_t start;  // sectors from kGap
    std::uint64_t end;    // sectors from kGap; 0: the minimum
  };
  const Case cases[] = {
      {"start forward over the files", kLow, 12 * kMiBSectors, kVolumeSectors},
      {"start forward by a cluster and a sector", kLow, 12 * kMiBSectors + 9, kVolumeSectors},
      {"start forward, files behind it", kHigh, 12 * kMiBSectors, kVolumeSectors},
      {"end in over the files", kHigh, 0, 20 * kMiBSectors},
      {"end in, files before it", kLow, 0, 20 * kMiBSectors},
      {"grown", kHigh, 0, kVolumeSectors + kRoom},
      {"end in, the files scattered over single clusters", kScattered, 0, 20 * kMiBSectors},
      {"to the minimum, the files scattered over single clusters", kScattered, 0, 0},
      {"start forward, the files scattered over single clusters", kScattered, 12 * kMiBSectors, kVolumeSectors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> files;
    SectorRanges needed;
    const fs::path image = Image(c.donor, "case.img", files, &needed);
    PartitionParameters destination;
    const Common::Error e = Resize(image, needed, kGap + c.start, c.end ? kGap + c.end : 0, destination);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    const std::uint64_t end = destination.startSector + destination.partitionSectors;
    if (c.end != 0) EXPECT_EQ(end, kGap + c.end);
    ExpectSound(image, destination.startSector, end, files);
    fs::remove(image);
  }
}

// The main job's move stopped right after its first write, the copy of the
// data into clusters the old volume leaves free (the disk gone from then
// on), or at that write: the old volume is whole where it was.
TEST_F(NtfsExtensionRecords, AMoveStoppedInItsDataCopyLeavesTheOldVolumeWhole) {
  std::map<std::string, std::string> files;
  SectorRanges needed;
  const std::uint64_t start = kGap + 12 * kMiBSectors;
  const std::uint64_t end = kGap + kVolumeSectors;
  std::size_t firstWrite = 0;
  {
    const fs::path image = Image(kLow, "whole.img", files, &needed);
    PartitionParameters destination;
    std::vector<testkit::Transfer> transfers;
    const Common::Error e = Resize(image, needed, start, end, destination, 0, &transfers);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    while (firstWrite < transfers.size() && transfers[firstWrite].op != Fdisk::kIoWrite) ++firstWrite;
    ASSERT_LT(firstWrite, transfers.size());
    fs::remove(image);
  }
  for (const std::size_t stop : {firstWrite, firstWrite + 1}) {
    SCOPED_TRACE(stop - firstWrite);
    const fs::path image = Image(kLow, "stopped.img", files);
    PartitionParameters destination;
    const Common::Error e = Resize(image, needed, start, end, destination, stop);
    EXPECT_TRUE(e.HasError());
    std::string why;
    EXPECT_TRUE(Whole(image, kGap, end, files, why)) << why;
    fs::remove(image);
  }
}

// One sweep of the stops: a donor and the new start of its move.
struct StopCase {
  const char* name;
  Donor donor;
  std::uint64_t start;
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

// Each sweep is a test of its own, so that they run beside one another.
class NtfsMoveStops : public NtfsExtensionRecords, public ::testing::WithParamInterface<StopCase> {};

// The main job's move stopped after each one of its writes (the disk gone
// from then on), on a donor whose $MFT grew into the part that stays (its
// clusters among the files from 24 MiB on), on one whose files with
// extension records lie where the rescue grows (also moved past all of
// them, so that nothing stays where it lies), on one whose spacer is
// scattered over single clusters up to and past the new start, and on one
// whose files go into single free clusters past it (their runs cut into
// single clusters, so that records of theirs are split; the copy then writes
// a cluster at a time, and the stops are its first and last writes and a
// few between): up to the new boot sector the old volume is whole where it
// was, from then on the old or the new one, each judged by ntfsfix -n and
// ntfsresize's check with every file and stream read back by sleuthkit and
// ntfscat. Where the new $Boot
// lies over clusters the old volume uses, the new volume's backup boot
// sector (the old one's too: the end stays) is written just before it: a
// stop between the two leaves the old volume with all its clusters and the
// new volume's backup, whole again once its own backup is put back.
TEST_P(NtfsMoveStops, AMoveStoppedAfterAnyWriteLeavesOneVolumeWhole) {
  const std::uint64_t end = kGap + kVolumeSectors;
  // Each write of a whole run: the transfers up to and including it, and its
  // first sector.
  struct Write {
    std::size_t transfers;
    std::uint64_t firstSector;
  };
  struct Sweep {
    Donor donor;
    std::uint64_t start;
    std::map<std::string, std::string> files;
    SectorRanges needed;
    std::vector<Write> writes;
  };
  // Every donor's whole run first, so that its image is made before any
  // stop can fail the test.
  std::vector<Sweep> sweeps;
  {
    const Donor& donor = GetParam().donor;
    const std::uint64_t start = GetParam().start;
    Sweep& sweep = sweeps.emplace_back(Sweep{donor, start, {}, {}, {}});
    const fs::path image = Image(donor, "whole.img", sweep.files, &sweep.needed);
    // The extents of the spilled files' data, in the volume at `first`.
    const auto dataExtents = [&](std::uint64_t first) {
      const fs::path volume = *dir_ / "extents.vol";
      testkit::CopyOut(image, first * 512, (end - first) * 512, volume);
      std::size_t n = 0;
      for (std::size_t i = 0; i < kSpilled; ++i) {
        const std::string dump = testkit::NtfsInodeDump(volume, testkit::NtfsInodeOf(volume, "/" + SpilledName(i)));
        for (std::size_t at = dump.find("Dumping attribute $DATA (0x80)"); at != std::string::npos;
             at = dump.find("Dumping attribute $DATA (0x80)", at + 1)) {
          ++n;
        }
      }
      fs::remove(volume);
      return n;
    };
    const std::size_t extentsBefore = donor.holed ? dataExtents(kGap) : 0;
    PartitionParameters destination;
    std::vector<testkit::Transfer> transfers;
    std::vector<std::size_t> barriers;
    const Common::Error e = Resize(image, sweep.needed, start, end, destination, 0, &transfers, &barriers);
    ASSERT_TRUE(e.IsOk()) << donor.name << " " << std::hex << e.GetCode();
    ASSERT_EQ(destination.startSector, start) << donor.name;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (transfers[i].op == Fdisk::kIoWrite) sweep.writes.push_back({i + 1, transfers[i].firstSector});
    }
    // The boot sectors are the last writes (the new one alone before the
    // rest of $Boot when the backup goes first): a write barrier before the
    // first of them, between each two and after the last, so that a drive
    // that puts buffered writes on the disk in its own order keeps this
    // order.
    const std::size_t count = sweep.writes.size();
    ASSERT_GE(count, 3u);
    const bool backupFirst = sweep.writes[count - 3].firstSector == end - 1;
    const std::size_t switchWrites = backupFirst ? 3 : 2;
    std::set<std::uint64_t> last;
    for (std::size_t i = count - switchWrites; i < count; ++i) last.insert(sweep.writes[i].firstSector);
    const std::set<std::uint64_t> expected =
        backupFirst ? std::set<std::uint64_t>{start, start + 1, end - 1} : std::set<std::uint64_t>{start, end - 1};
    EXPECT_EQ(last, expected) << donor.name;
    for (std::size_t at = count - switchWrites; at <= count; ++at) {
      EXPECT_NE(std::find(barriers.begin(), barriers.end(), at), barriers.end())
          << donor.name << ": no write barrier after " << at << " writes of " << count;
    }
    // Cut into single clusters, the runs of a spilled file took more
    // extension records.
    if (donor.holed) EXPECT_GT(dataExtents(start), extentsBefore);
    fs::remove(image);
  }
  for (const Sweep& sweep : sweeps) {
    SCOPED_TRACE(std::string(sweep.donor.name) + " from sector " + std::to_string(sweep.start));
    const std::uint64_t start = sweep.start;
    const std::vector<Write>& writes = sweep.writes;
    // The new boot sector.
    const auto boot = std::find_if(writes.begin(), writes.end(), [&](const Write& w) { return w.firstSector == start; });
    ASSERT_NE(boot, writes.end());
    // Every write; of a run that fills single free clusters one transfer
    // each, its first and last writes and some between.
    std::vector<std::size_t> points;
    constexpr std::size_t kEnds = 10;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (writes.size() <= 3 * kEnds || i < kEnds || i >= writes.size() - kEnds || i % (writes.size() / kEnds) == 0) {
        points.push_back(i);
      }
    }
    std::size_t backupOnly = 0;
    for (const std::size_t i : points) {
      const auto w = writes.begin() + static_cast<std::ptrdiff_t>(i);
      SCOPED_TRACE("after write " + std::to_string(i + 1) + " of " + std::to_string(writes.size()));
      const std::map<std::string, std::string>& files = sweep.files;
      const fs::path image = Image(sweep.donor, "stopped.img");
      PartitionParameters destination;
      // After its last write the run has nothing left to do on the disk.
      const Common::Error e = Resize(image, sweep.needed, start, end, destination, w->transfers);
      EXPECT_TRUE(e.HasError() || w + 1 == writes.end());
      // From the write before the new boot sector on, the run is made
      // again on what the stop left, as a second run of the job would (the
      // partition table still names the old place): it finishes with the
      // new volume whole, whether it moves the old volume again or finds
      // the move finished.
      // Where the new $Boot went over structures of the old volume, the old
      // one no longer reads: the second run refuses and writes nothing.
      const auto again = [&] {
        if (w + 1 < boot) return;
        const std::string before = testkit::Sha256File(image);
        PartitionParameters second;
        // (A run that takes the finished move writes the rest of the new
        // $Boot over sectors the old volume needed: not checked here.)
        const Common::Error e2 = Resize(image, {}, start, end, second, 0);
        if (e2.HasError()) {
          EXPECT_FALSE(e2.FindCode(Msg::Id::NtfsMovedBefore).IsOk()) << std::hex << e2.GetCode();
          EXPECT_EQ(testkit::Sha256File(image), before);
        } else {
          EXPECT_EQ(second.startSector, start);
          // A finished move is taken as it lies: nothing changes.
          if (w + 1 == writes.end()) EXPECT_EQ(testkit::Sha256File(image), before);
        }
        std::string why;
        EXPECT_TRUE(Whole(image, start, end, files, why)) << "after the second run:" << why;
      };
      std::string whyOld;
      std::string whyNew;
      if (Whole(image, kGap, end, files, whyOld) || (w >= boot && Whole(image, start, end, files, whyNew))) {
        again();
        fs::remove(image);
        continue;
      }
      if (w + 1 == boot && w->firstSector == end - 1) {
        // The new backup boot sector, written over the old one's.
        ++backupOnly;
        again();
      } else {
        ADD_FAILURE() << "old volume:" << whyOld << "\nnew volume:" << whyNew;
      }
      fs::remove(image);
    }
    EXPECT_LE(backupOnly, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, NtfsMoveStops,
                         ::testing::Values(StopCase{"High", kHigh, kGap + 12 * kMiBSectors},
                                           StopCase{"Low", kLow, kGap + 12 * kMiBSectors},
                                           StopCase{"Scattered", kScattered, kGap + 12 * kMiBSectors},
                                           // Past every cluster the files use: nothing of the old
                                           // volume is kept where it lies.
                                           StopCase{"LowPastTheFiles", kLow, kGap + 24 * kMiBSectors},
                                           StopCase{"Holed", kHoled, kGap + 12 * kMiBSectors}),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// A second run after a move that was finished all but the partition table,
// on a donor whose new $Boot goes over clusters the old volume uses and on
// one whose new $Boot goes over free ones: the same move (and one asked a
// few sectors off the cluster grid, which the first run took later) ends
// with the new volume whole; a move elsewhere refuses before writing; a
// file put into the old volume in between (its table still names it) is
// neither lost nor reported as moved: the old volume whole under its new
// $Boot is moved again with the file, otherwise the run refuses.
TEST_F(NtfsExtensionRecords, ASecondRunAfterAFinishedMoveTakesItOnlyAsItWasLeft) {
  const std::uint64_t end = kGap + kVolumeSectors;
  enum class Between { kNothing, kOtherSize, kNewFile };
  const struct {
    Donor donor;
    std::uint64_t offGrid;
    Between between;
  } cases[] = {
      {kScattered, 0, Between::kNothing}, {kScattered, 9, Between::kNothing}, {kScattered, 0, Between::kOtherSize},
      {kScattered, 0, Between::kNewFile}, {kLow, 9, Between::kNothing},       {kLow, 0, Between::kNewFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.donor.name) + " off the grid by " + std::to_string(c.offGrid) + ", case " +
                 std::to_string(static_cast<int>(c.between)));
    std::map<std::string, std::string> files;
    SectorRanges needed;
    const fs::path image = Image(c.donor, "finished.img", files, &needed);
    const std::uint64_t asked = kGap + 12 * kMiBSectors + c.offGrid;
    PartitionParameters first;
    std::vector<testkit::Transfer> transfers;
    ASSERT_TRUE(Resize(image, needed, asked, end, first, 0, &transfers).IsOk());
    const std::uint64_t start = first.startSector;
    bool oldUnderBoot = false;
    for (const testkit::Transfer& t : transfers) {
      if (t.op != Fdisk::kIoWrite) continue;
      if (t.firstSector == end - 1) oldUnderBoot = true;
      if (t.firstSector == start) break;
    }
    std::uint64_t again = asked;
    if (c.between == Between::kOtherSize) again = asked + kMiBSectors;
    if (c.between == Between::kNewFile) {
      const fs::path old = *dir_ / "old.vol";
      testkit::CopyOut(image, kGap * 512, (end - kGap) * 512, old);
      std::string data(300 * 1024, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
      const fs::path payload = *dir_ / "after.bin";
      testkit::WriteFile(payload, data);
      const testkit::RunResult cp = testkit::Run({"ntfscp", "-f", old.string(), payload.string(), "after.bin"});
      ASSERT_EQ(cp.exitCode, 0) << cp.out << cp.err;
      testkit::CopyInto(image, kGap * 512, old);
      fs::remove(old);
      files["after.bin"] = data;
    }
    const std::string before = testkit::Sha256File(image);
    PartitionParameters second;
    const Common::Error e = Resize(image, {}, again, end, second);
    const bool refuses = oldUnderBoot && c.between != Between::kNothing;
    if (refuses) {
      EXPECT_FALSE(e.FindCode(Msg::Id::NtfsMovedBefore).IsOk()) << std::hex << e.GetCode();
      EXPECT_EQ(testkit::Sha256File(image), before);
    } else {
      ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
      if (c.between == Between::kNothing) {
        EXPECT_EQ(second.startSector, start);
        if (oldUnderBoot) EXPECT_EQ(testkit::Sha256File(image), before);
      }
      std::string why;
      EXPECT_TRUE(Whole(image, second.startSector, end, files, why)) << why;
    }
    fs::remove(image);
  }
}

// The main job's move stopped between the new boot sector and the
// partition table, where the new $Boot lies over the head of the old
// volume's $LogFile (its restart pages then read as $Boot), with the end
// kept and with the end grown into free space behind the volume (the new
// backup boot sector then lies past the old volume, which keeps its own):
// the old volume is whole but for its log, and a second run of the same
// move takes the new volume as the first run left it, whole with every
// file; a second run of another move refuses before writing anything.
TEST_F(NtfsExtensionRecords, ASecondRunFinishesAMoveWhoseNewBootWentOverTheLog) {
  const struct {
    const char* what;
    std::uint64_t end;  // sectors
    bool otherSize;
  } cases[] = {
      {"end kept", kGap + kVolumeSectors, false},
      {"end grown", kGap + kVolumeSectors + kRoom, false},
      {"end grown, another size asked again", kGap + kVolumeSectors + kRoom, true},
  };
  std::uint64_t start = 0;
  {
    const fs::path volume = *dir_ / "log.vol";
    testkit::CopyOut(Shared(kLow) / "donor.img", kGap * 512, kVolumeBytes, volume);
    const auto log = testkit::NtfsAttributeRuns(volume, ntfs::kLogFileRecord, ntfs::kData);
    ASSERT_FALSE(log.empty());
    start = kGap + log.front().lcn * (kCluster / 512);
    fs::remove(volume);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> files;
    SectorRanges needed;
    const fs::path image = Image(kLow, "overlog.img", files, &needed);
    PartitionParameters first;
    std::vector<testkit::Transfer> transfers;
    ASSERT_TRUE(Resize(image, needed, start, c.end, first, 0, &transfers).IsOk());
    ASSERT_EQ(first.startSector, start);
    // The new backup boot sector, then the new boot sector alone, then the
    // rest of $Boot: the transfers after each of the last two.
    std::vector<std::size_t> stops;
    bool backupFirst = false;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const testkit::Transfer& t = transfers[i];
      if (t.op != Fdisk::kIoWrite) continue;
      if (t.firstSector == c.end - 1 && stops.empty()) backupFirst = true;
      if (t.firstSector == start || (!stops.empty() && stops.size() < 2)) stops.push_back(i + 1);
    }
    ASSERT_TRUE(backupFirst);
    ASSERT_EQ(stops.size(), 2u);
    fs::remove(image);
    for (const std::size_t stop : stops) {
      SCOPED_TRACE("stopped after transfer " + std::to_string(stop));
      const fs::path stopped = Image(kLow, "overlog.img");
      PartitionParameters cut;
      // (The rest of $Boot is the move's last write.)
      const Common::Error stoppedRun = Resize(stopped, needed, start, c.end, cut, stop);
      if (stop == stops.front()) EXPECT_TRUE(stoppedRun.HasError());
      const std::string before = testkit::Sha256File(stopped);
      PartitionParameters second;
      const Common::Error e = Resize(stopped, {}, c.otherSize ? start + kMiBSectors : start, c.end, second);
      if (c.otherSize) {
        EXPECT_FALSE(e.FindCode(Msg::Id::NtfsMovedBefore).IsOk()) << std::hex << e.GetCode();
        EXPECT_EQ(testkit::Sha256File(stopped), before);
      } else {
        ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
        EXPECT_EQ(second.startSector, start);
        ExpectSound(stopped, start, c.end, files);
      }
      fs::remove(stopped);
    }
  }
}

TEST_F(NtfsExtensionRecords, DonorsHaveTheirShapes) {
  for (const Donor& donor : {kLow, kHigh, kScattered, kHoled}) {
    SCOPED_TRACE(donor.name);
    std::map<std::string, std::string> files;
    const fs::path image = Image(donor, "shape.img", files);
    ExpectShapes(image, donor.scattered);
    ExpectSound(image, kGap, kGap + kVolumeSectors, files);
    fs::remove(image);
  }
}
}  // namespace extension_records
}  // namespace resizer::ntfs_test

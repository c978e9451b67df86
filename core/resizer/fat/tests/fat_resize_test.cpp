// FAT resizes on images made by mkfs.fat and filled by mtools, judged by
// fsck.fat -n, blkid -p, the files read back by sleuthkit, the hidden-sector
// field, and by RecordingDisk: no write lands on used source data not yet read.
#include <gtest/gtest.h>

#include <optional>

#include "core/codec/le.h"
#include "core/resizer/fat/fat_processor.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "testing/fat_fixture.h"
#include "testing/fat_images.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/testkit.h"

namespace resizer {
namespace {

constexpr std::uint64_t kMiBSectors = 2048;

using FatResize = testkit::FatProcessorsTest;

// Marks the first sector of every used cluster of the FAT volume at `start`
// (the rest of a file's last cluster may lie past its size and is not read),
// and gives the disk sectors the volume uses, [first, end): its boot area,
// FATs and root, and its used clusters.
std::vector<std::pair<std::uint64_t, std::uint64_t>> MarkUsedData(testkit::RecordingDisk& recorder,
                                                                  Fdisk::SimpleDisk& disk, std::uint64_t start,
                                                                  std::uint64_t sectors, std::uint32_t kind) {
  std::unique_ptr<FATProcessor> p;
  if (kind == kFSFAT32)
    p = std::make_unique<FAT32Processor>();
  else
    p = std::make_unique<FAT16Processor>();
  p->SetPlacement(&disk, 0, start, sectors, nullptr, 0);
  p->ReadSuperblock();
  p->ReadControlStructures(0, nullptr);
  Bitmap used;
  p->GetBitmap(used);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> inUse = {{start, start + p->FirstDataSector()}};
  for (std::uint32_t c = 0; c < used.BitCount(); ++c) {
    if (!used.IsSet(c)) continue;
    const std::uint64_t first = start + p->FirstDataSector() + std::uint64_t{c} * p->SectorsPerBlock();
    recorder.MarkNeeded(first, 1);
    inUse.push_back({first, first + p->SectorsPerBlock()});
  }
  return inUse;
}

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return Codec::LoadLe32(b.data() + at);
}

struct Case {
  const char* what;
  testkit::FatVolumeShape shape;
  std::uint64_t sourceStart;
  std::int64_t shift;            // destination start minus source start, in sectors
  std::uint64_t destSectors;
  std::uint32_t kind;            // destination kind
  std::uint32_t clusterSectors;  // wanted, 0 = chosen
  bool otherImage;
  std::uint32_t expectSpc;       // 0 = not checked
  std::uint64_t bigFileMiB = 0;  // a large file that fills most of the volume
  // A move over itself that never writes a sector the old volume uses: the
  // new boot area and FATs lie over its free space, and so do the units.
  bool sparesSource = false;
  // A file of 2 MiB put this far behind the small files (a filler taken
  // out again leaves the space before it free).
  std::uint64_t middleFileAtMiB = 0;
};
const Case kCases[] = {
    {"rescue FAT32 grows in place 64 MiB to 512 MiB",
     {64 * testkit::kMiB, 32, 0, 2, "CORVANE PX"},
     kMiBSectors,
     0,
     512 * kMiBSectors,
     kFSFAT32,
     0,
     false,
     8},
    {"donor FAT32 shrinks and its start moves forward",
     {160 * testkit::kMiB, 32, 1, 2, "DONOR"},
     kMiBSectors,
     48 * kMiBSectors,
     112 * kMiBSectors,
     kFSFAT32,
     1,
     false,
     1,
     0,
     true},
    {"donor FAT32 start moves forward with a cluster-size change",
     {160 * testkit::kMiB, 32, 1, 2, "DONOR"},
     kMiBSectors,
     40 * kMiBSectors + 5,
     120 * kMiBSectors - 5,
     kFSFAT32,
     0,
     false,
     0,
     0,
     true},
    {"FAT16 becomes FAT32 while growing",
     {64 * testkit::kMiB, 16, 4, 2, "SIXTEEN"},
     kMiBSectors,
     0,
     300 * kMiBSectors,
     kFSFAT32,
     0,
     false,
     8},
    {"FAT32 becomes FAT16 while shrinking and moving",
     {80 * testkit::kMiB, 32, 1, 2, "THIRTYTWO"},
     kMiBSectors,
     8 * kMiBSectors,
     64 * kMiBSectors,
     kFSFAT16,
     0,
     false,
     0,
     0,
     true},
    // The lowest clusters behind the new FATs hold a file the move must not
    // overwrite before the table names the new place.
    {"donor FAT32 moves forward over a file right behind its new FATs",
     {160 * testkit::kMiB, 32, 2, 2, "DONOR"},
     kMiBSectors,
     40 * kMiBSectors + 5,
     120 * kMiBSectors - 5,
     kFSFAT32,
     1,
     false,
     1,
     0,
     true,
     42},
    {"FAT12 moves forward by 100 sectors",
     {3 * testkit::kMiB, 12, 0, 2, "TWELVE"},
     kMiBSectors,
     100,
     3 * kMiBSectors,
     kFSFAT16,
     0,
     false,
     0},
    {"FAT16 with one FAT moves backwards",
     {40 * testkit::kMiB, 16, 0, 1, "ONEFAT"},
     8 * kMiBSectors,
     -static_cast<std::int64_t>(5 * kMiBSectors) - 3,
     40 * kMiBSectors,
     kFSFAT16,
     0,
     false,
     0},
    {"nearly full FAT32 donor shrinks and its start moves forward",
     {64 * testkit::kMiB, 32, 1, 2, "FULL"},
     kMiBSectors,
     10 * kMiBSectors,
     54 * kMiBSectors,
     kFSFAT32,
     0,
     false,
     1,
     44},
    // No bridge with either cluster size: the new one stays, in the old order.
    {"FAT32 with one FAT copy grows in place",
     {260 * testkit::kMiB, 32, 1, 1, "ONEFAT32"},
     kMiBSectors,
     0,
     400 * kMiBSectors,
     kFSFAT32,
     0,
     false,
     8},
    {"FAT32 to another image with smaller clusters",
     {300 * testkit::kMiB, 32, 8, 2, "COPYME"},
     kMiBSectors,
     0,
     300 * kMiBSectors,
     kFSFAT32,
     2,
     true,
     2},
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class FatResizeCase : public FatResize, public ::testing::WithParamInterface<Case> {};

TEST_P(FatResizeCase, KeepsEveryFile) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.what);
  const auto volume = dir / "volume.img";
  testkit::FatVolumeShape shape = c.shape;
  shape.hiddenSectors = c.sourceStart;
  testkit::MakeFatVolume(volume, shape);
  testkit::FillFatVolume(volume, 40, 30000);
  if (c.middleFileAtMiB) {
    testkit::AddFatFiles(volume, {{"FILLER.BIN", std::string(c.middleFileAtMiB * testkit::kMiB, 'f')}});
    const std::vector<std::uint8_t> middle = testkit::NoiseBytes(2 * testkit::kMiB, 5);
    testkit::AddFatFiles(volume, {{"MIDDLE.BIN", std::string(middle.begin(), middle.end())}});
    testkit::RunOk({"mdel", "-i", volume.string(), "::/FILLER.BIN"});
  }
  if (c.bigFileMiB) {
    std::string big(c.bigFileMiB * testkit::kMiB, '\0');
    for (std::size_t k = 0; k < big.size(); k += 512) big[k] = static_cast<char>(k / 512);
    testkit::AddFatFiles(volume, {{"BIG.BIN", big}});
  }
  const auto before = testkit::ReadFatFiles(volume);
  const auto probe = testkit::ProbeBlkid(volume);
  ASSERT_GT(before.size(), 40u);

  const std::uint64_t sourceSectors = c.shape.bytes / 512;
  const std::uint64_t destStart = c.sourceStart + c.shift;
  const auto image = dir / "disk.img";
  const auto other = dir / "other.img";
  std::filesystem::remove(image);
  std::filesystem::remove(other);
  testkit::MakeSparseFile(image, (std::max(c.sourceStart + sourceSectors, destStart + c.destSectors) + 2048) * 512);
  testkit::CopyInto(image, c.sourceStart * 512, volume);
  if (c.otherImage) testkit::MakeSparseFile(other, (destStart + c.destSectors + 2048) * 512);

  testkit::ImageDisk disk(image);
  testkit::RecordingDisk recorder(disk);
  std::unique_ptr<testkit::ImageDisk> otherDisk;
  Fdisk::SimpleDisk* target = &recorder;
  if (c.otherImage) target = (otherDisk = std::make_unique<testkit::ImageDisk>(other)).get();
  const auto inUse =
      MarkUsedData(recorder, disk, c.sourceStart, sourceSectors, c.shape.fatBits == 32 ? kFSFAT32 : kFSFAT16);

  PartitionParameters source = testkit::PlaceRecord(&recorder, c.sourceStart, sourceSectors);
  source.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
  ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
  PartitionParameters destination = testkit::PlaceRecord(target, destStart, c.destSectors);
  TargetParameters wanted;
  wanted.kind = c.kind;
  wanted.wantedClusterSectors = c.clusterSectors;
  bool changed = false;
  const Common::Error e = ResizePartition(destination, source, wanted, &changed);
  ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  for (const auto& v : recorder.Violations()) ADD_FAILURE() << "write before read at " << v.firstSector << " +" << v.count;
  if (c.sparesSource) {
    std::size_t over = 0;
    for (const testkit::Transfer& t : recorder.Transfers())
      for (const auto& [first, end] : inUse)
        over += t.op == Fdisk::kIoWrite && t.firstSector < end && first < t.firstSector + t.count;
    EXPECT_EQ(over, 0u) << "writes over sectors the old volume uses";
  }
  EXPECT_EQ(destination.kind, c.kind);
  if (c.expectSpc) EXPECT_EQ(destination.sectorsPerBlock, c.expectSpc);
  EXPECT_LE(destination.fsSectors, c.destSectors);

  const auto moved = dir / "moved.img";
  std::filesystem::remove(moved);
  testkit::CopyOut(c.otherImage ? other : image, destStart * 512, destination.fsSectors * 512, moved);
  const auto verdict = testkit::CheckFat(moved);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  EXPECT_EQ(verdict.output.find("bad cluster"), std::string::npos) << verdict.output;
  const auto after = testkit::ProbeBlkid(moved);
  EXPECT_EQ(after.at("UUID"), probe.at("UUID"));
  EXPECT_EQ(after.at("LABEL"), probe.at("LABEL"));
  EXPECT_EQ(after.at("VERSION"), c.kind == kFSFAT32 ? "FAT32" : "FAT16");
  const auto boot = testkit::ReadBytes(moved, 0, 512);
  EXPECT_EQ(Le32(boot, 28), destStart);
  EXPECT_EQ(testkit::ReadFatFiles(moved), before);
}

INSTANTIATE_TEST_SUITE_P(Table, FatResizeCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::to_string(param.index); });

// --- A growth in place stopped at any write ---------------------------------

// The rescue partition's FAT32 grows where it lies into space its partition
// has just gained. A drive that goes after any write of the growth leaves a
// volume that checks clean with every file as it was, and a second growth
// from what is left completes the job with two FAT copies.
struct GrowStopCase {
  const char* what;
  testkit::FatVolumeShape shape;
  std::uint64_t destSectors;
  std::uint32_t expectSpc;
  std::size_t noiseMiB = 20;
};
const GrowStopCase kGrowStops[] = {
    {"512-byte clusters become 4 KiB", {40 * testkit::kMiB, 32, 1, 2, "CORVANE PX"}, 300 * kMiBSectors, 8},
    {"4 KiB clusters stay", {260 * testkit::kMiB, 32, 8, 2, "CORVANE PX"}, 400 * kMiBSectors, 8},
    // Too full for copies of every file: the growth keeps 512-byte clusters.
    {"nearly full, 512-byte clusters stay", {250 * testkit::kMiB, 32, 1, 2, "CORVANE PX"}, 270 * kMiBSectors, 1, 225},
};
void PrintTo(const GrowStopCase& c, std::ostream* os) { *os << c.what; }

// How many writes the disk had seen at each write barrier of the last growth.
std::vector<std::size_t> g_barriers;

class FatGrowStop : public FatResize, public ::testing::WithParamInterface<GrowStopCase> {
 protected:
  static constexpr std::uint64_t kStart = kMiBSectors;

  // Grows the volume at kStart of `image` to the case's size; with
  // `vanishAfter`, the drive goes after that many transfers of the growth.
  // `writes` receives the transfer numbers (from the growth's first) of its
  // writes and their first sectors.
  Common::Error Grow(const std::filesystem::path& image, std::optional<std::uint64_t> vanishAfter,
                     std::vector<std::pair<std::size_t, std::uint64_t>>* writes = nullptr) {
    const GrowStopCase& c = GetParam();
    testkit::ImageDisk disk(image);
    PartitionParameters source = testkit::PlaceRecord(&disk, kStart, c.destSectors);
    source.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
    if (Common::Error e = QueryPartitionInfo(source); e.HasError()) return e;
    PartitionParameters destination = testkit::PlaceRecord(&disk, kStart, c.destSectors);
    TargetParameters wanted;
    wanted.kind = kFSFAT32;
    testkit::BarrierLog barriers(disk.Image());
    wanted.writeBarrier = &testkit::BarrierLog::Note;
    const std::size_t before = disk.Image().Transfers().size();
    if (vanishAfter) disk.Image().VanishAfter(*vanishAfter);
    bool changed = false;
    Common::Error e = ResizePartition(destination, source, wanted, &changed);
    const auto& transfers = disk.Image().Transfers();
    for (std::size_t i = before; writes && i < transfers.size(); ++i)
      if (transfers[i].op == Fdisk::kIoWrite) writes->push_back({i - before, transfers[i].firstSector - kStart});
    g_barriers = barriers.Writes();
    return e;
  }

  // What is wrong with the volume on `image`: fsck.fat's verdict, and the
  // files that differ from `files`.
  std::string Faults(const std::filesystem::path& image, const std::map<std::string, std::string>& files) {
    const auto volume = dir / "check.img";
    std::filesystem::remove(volume);
    testkit::CopyOut(image, kStart * 512, GetParam().destSectors * 512, volume);
    std::string why;
    const testkit::Verdict verdict = testkit::CheckFat(volume);
    if (!verdict.ok) why += verdict.output;
    if (testkit::ReadFatFiles(volume) != files) why += "files differ\n";
    return why;
  }
};

TEST_P(FatGrowStop, ADriveGoneAfterAnyWriteLeavesEveryFileAndASecondGrowthCompletes) {
  const GrowStopCase& c = GetParam();
  const auto volume = dir / "volume.img";
  testkit::FatVolumeShape shape = c.shape;
  shape.hiddenSectors = kStart;
  testkit::MakeFatVolume(volume, shape);
  testkit::FillFatVolume(volume, 30, 200000);
  const std::vector<std::uint8_t> noise = testkit::NoiseBytes(c.noiseMiB * testkit::kMiB, 5);
  testkit::AddFatFiles(volume, {{"SOURCES/INSTALL.WIM", std::string(noise.begin(), noise.end())}});
  const auto files = testkit::ReadFatFiles(volume);
  const auto pristine = dir / "pristine.img";
  testkit::MakeSparseFile(pristine, (kStart + c.destSectors) * 512);
  testkit::CopyInto(pristine, kStart * 512, volume);
  std::filesystem::remove(volume);

  // A whole growth: its writes, and a barrier right before the first write
  // of every stage (the units, a boot sector that switches layouts, the FAT
  // and reserved sectors of a layout, the free count), so that no stage
  // reaches the medium before the one it builds on.
  const auto image = dir / "disk.img";
  testkit::CopyImage(pristine, image);
  std::vector<std::pair<std::size_t, std::uint64_t>> writes;
  ASSERT_TRUE(Grow(image, std::nullopt, &writes).IsOk());
  ASSERT_EQ(Faults(image, files), "");
  const auto grown = testkit::ReadBytes(image, kStart * 512, 512);
  const std::uint64_t dataStart = Codec::LoadLe16(grown.data() + 14) + std::uint64_t{grown[16]} * Le32(grown, 36);
  auto stage = [&](std::uint64_t sector) {
    if (sector == 0 || sector == 6) return 0;  // a boot sector and its backup
    return sector < dataStart ? 1 : 2;          // metadata, data
  };
  std::size_t switches = 0, stages = 0;
  for (std::size_t w = 0; w < writes.size(); ++w) {
    switches += writes[w].second == 0;
    if (w > 0 && stage(writes[w].second) == stage(writes[w - 1].second)) continue;
    ++stages;
    if (w > 0)
      EXPECT_NE(std::find(g_barriers.begin(), g_barriers.end(), w), g_barriers.end())
          << "no barrier before write " << w << " at sector " << writes[w].second;
  }
  EXPECT_EQ(switches, 3u);  // to one FAT copy, to the bridge, to the grown volume
  EXPECT_EQ(stages, 7u);    // units, one FAT, bridge FAT, bridge, new FATs, grown volume, free count

  for (const auto& [transfer, sector] : writes) {
    SCOPED_TRACE("drive gone after the write at sector " + std::to_string(sector) + ", transfer " +
                 std::to_string(transfer));
    testkit::CopyImage(pristine, image);
    (void)Grow(image, transfer + 1);
    EXPECT_EQ(Faults(image, files), "");
    ASSERT_TRUE(Grow(image, std::nullopt).IsOk());
    EXPECT_EQ(Faults(image, files), "");
    const auto boot = testkit::ReadBytes(image, kStart * 512, 512);
    EXPECT_EQ(boot[13], c.expectSpc);
    EXPECT_EQ(boot[16], 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FatGrowStop, ::testing::ValuesIn(kGrowStops),
                         [](const ::testing::TestParamInfo<GrowStopCase>& param) { return std::to_string(param.index); });

}  // namespace
}  // namespace resizer

// FAT reading boundaries, destination geometry, format and labels, checked
// against fsck.fat, minfo and blkid.
#include <gtest/gtest.h>

#include <fstream>

#include "core/codec/fat/fat_codec.h"
#include "core/codec/le.h"
#include "core/resizer/fat/fat_processor.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "testing/fat_fixture.h"
#include "testing/fat_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/resizer_records.h"
#include "testing/testkit.h"

namespace resizer {
namespace {

// Sectors per MiB at 512 bytes a sector (2048 * 512 = 1048576); sizes in MiB become the sector
// counts that the records take.
constexpr std::uint64_t kMiBSectors = 2048;

using FatVolume = testkit::FatProcessorsTest;

TEST_F(FatVolume, ClusterCountDecidesTheFatWidthAsTheChecker) {
  // FAT16 volumes of one-sector clusters whose total sector count is patched
  // to give exactly the cluster count wanted (the FAT is large enough).
  struct Case {
    // Smallest size of the image file; it grows when the patched sector total needs more room. The
    // 65524-cluster case does: its tables and root alone add at least 544 sectors, which passes
    // the 65536 sectors of 32 MiB.
    std::uint64_t imageMiB;
    std::uint32_t clusters;
    const char* fsckWidth;  // what fsck.fat -v reports ("" when it refuses)
    std::uint32_t kind;
  };
  const Case cases[] = {
      {4, 4084, "12 bit entries", kFSFAT16},
      {4, 4085, "16 bit entries", kFSFAT16},
      {32, 65524, "16 bit entries", kFSFAT16},
      {32, 65525, "", kFSNone},  // too many clusters for FAT16: not taken as FAT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clusters);
    const auto volume = dir / "b.img";
    std::filesystem::remove(volume);
    testkit::MakeSparseFile(volume, c.imageMiB * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("mkfs.fat"), "-F", "16", "-s", "1", "-r", "512", volume.string()});
    // A FAT of 256 sectors holds the entries of 65534 clusters.
    namespace fat = Codec::Fat;
    auto boot = testkit::ReadBytes(volume, 0, fat::kBootSectorSize);
    fat::BootSector b = fat::DecodeBootSector(boot, fat::Layout::kFat16);
    // The larger FAT also moves the second copy, the root directory and the data area as the boot
    // sector describes them, so the first data sector is worked out again from the patched value.
    b.fatSectors16 = 256;
    const std::uint32_t firstData = b.reservedSectors + 2u * b.fatSectors16 + 32;  // and 32 root sectors
    const std::uint32_t total = firstData + c.clusters;
    // The file must reach the last sector the boot sector claims, and the maximum keeps it from
    // shrinking below its first size.
    std::filesystem::resize_file(volume, std::max<std::uint64_t>(std::uint64_t{total} * 512, c.imageMiB * testkit::kMiB));
    // The 16-bit field holds totals up to 65535. A larger one needs zero here and the count in the
    // 32-bit field: 4085 clusters fit the short field, while 65524 clusters plus 544 sectors of
    // FATs and root do not.
    b.totalSectors16 = total < 0x10000 ? static_cast<std::uint16_t>(total) : 0;
    if (total >= 0x10000) b.totalSectors32 = total;
    fat::EncodeBootSector(b, boot, fat::Layout::kFat16);
    testkit::WriteBytes(volume, 0, boot.data(), boot.size());
    // Only the text of the report is judged, not the exit code, because the patched geometry no
    // longer matches the FAT copies mkfs.fat wrote and other complaints may appear.
    const auto fsck = testkit::Run({testkit::FindTool("fsck.fat"), "-v", "-n", volume.string()});
    const std::string report = fsck.out + fsck.err;
    if (*c.fsckWidth)
      EXPECT_NE(report.find(c.fsckWidth), std::string::npos) << report;
    else
      EXPECT_NE(report.find("Too many clusters"), std::string::npos) << report;

    testkit::ImageDisk disk(volume);
    PartitionParameters record = testkit::PlaceRecord(&disk, 0, std::filesystem::file_size(volume) / 512);
    record.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
    // The query has to succeed in the 65525 case too: a volume that is not recognised is a result,
    // kFSNone, and not an error.
    ASSERT_TRUE(QueryPartitionInfo(record).IsOk());
    EXPECT_EQ(record.kind, c.kind);
    if (c.kind == kFSFAT16) {
      EXPECT_EQ(record.blockCount, c.clusters);
      // Volumes with 12-bit entries share the kind kFSFAT16, so bit 0 of fatFlags is what tells
      // them apart: set at 4084 clusters, clear at 4085.
      EXPECT_EQ(record.fatFlags & 1, c.clusters < 4085 ? 1u : 0u);
    }
  }
}

// Here the cluster count must not decide the kind. 32 MiB is 65536 sectors, and after the reserved
// area and two FATs fewer than 65525 one-sector clusters remain, yet the volume has to be read as
// FAT32 because fsck.fat accepts it with exit code 0.
TEST_F(FatVolume, SmallFat32IsReadAsTheCheckerOnlyWarns) {
  const auto volume = dir / "small32.img";
  testkit::MakeFatVolume(volume, {32 * testkit::kMiB, 32, 1, 2, "SMALL"});
  const auto fsck = testkit::Run({testkit::FindTool("fsck.fat"), "-n", volume.string()});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
  testkit::ImageDisk disk(volume);
  PartitionParameters record = testkit::PlaceRecord(&disk, 0, 32 * kMiBSectors);
  record.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
  ASSERT_TRUE(ReadControlStructures(record).IsOk());
  EXPECT_EQ(record.kind, kFSFAT32);
  // Proves that the volume really is below the limit; with more clusters the kind check above
  // would show nothing special.
  EXPECT_LT(record.blockCount, 65525u);
}

// A read counts the free clusters as fsck.fat does and tells whether the
// second FAT copy differs from the first, also when the difference is in the
// last 256 KiB piece of a FAT32 table.
TEST_F(FatVolume, ReadCountsFreeClustersAndSeesADifferentSecondCopy) {
  struct Case {
    std::uint64_t mib;
    int bits;
  };
  for (const Case c : {Case{16, 16}, Case{64, 32}}) {
    SCOPED_TRACE(c.bits);
    const auto volume = dir / ("copies" + std::to_string(c.bits) + ".img");
    testkit::MakeFatVolume(volume, {c.mib * testkit::kMiB, c.bits, 1, 2, "COPIES"});
    testkit::AddFatFiles(volume, {{"A.BIN", std::string(300000, 'a')}, {"D/B.TXT", "b"}});
    // Opens the image anew for each read, so the second read sees the patched bytes. ASSERT_TRUE
    // needs a function returning void, and a failure leaves only this lambda, not the whole test.
    auto read = [&](PartitionParameters& record) {
      testkit::ImageDisk disk(volume);
      record = testkit::PlaceRecord(&disk, 0, c.mib * kMiBSectors);
      record.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
      ASSERT_TRUE(ReadControlStructures(record).IsOk());
      // The disk is local to the lambda while the record outlives it, so the pointer is cleared
      // before it would dangle.
      record.disk = nullptr;
    };
    PartitionParameters whole;
    read(whole);
    const auto counted = testkit::CheckFatCounting(volume);
    ASSERT_TRUE(counted.ok) << counted.output;
    EXPECT_EQ(std::int64_t(whole.freeBlocks), counted.freeClusters);
    // Bit 0x02 reports differing FAT copies. It has to be clear here, so that finding it set later
    // can only come from the patch below.
    EXPECT_EQ(whole.flags & 0x02u, 0u);
    // Makes sure the table is longer than one 256 KiB piece. 64 MiB holds fewer than 131072
    // one-sector clusters, so the table stays under 512 KiB and its last entry falls in the second
    // piece.
    if (c.bits == 32) EXPECT_GT(whole.blockCount * 4, 0x40000u) << "one piece only";

    // The second copy marks the last cluster used.
    std::string boot(512, '\0');
    std::fstream file(volume, std::ios::in | std::ios::out | std::ios::binary);
    file.read(boot.data(), 512);
    const auto* b = reinterpret_cast<const std::uint8_t*>(boot.data());
    const std::uint64_t reserved = Codec::LoadLe16(b + 14);
    // FAT32 keeps its sectors per FAT as 32 bits at offset 36; FAT16 has 16 bits at offset 22.
    const std::uint64_t fatSectors = c.bits == 32 ? Codec::LoadLe32(b + 36) : Codec::LoadLe16(b + 22);
    // Clusters are numbered from 2, so a volume of N clusters ends with number N + 1; 100 clusters
    // would run from 2 to 101.
    const std::uint64_t entry = whole.blockCount + 1;
    // The second copy starts right after the reserved area and the first copy. An entry takes 2
    // bytes in FAT16 and 4 in FAT32.
    const std::uint64_t at = (reserved + fatSectors) * 512 + entry * (c.bits / 8);
    const std::string end = c.bits == 32 ? std::string("\xFF\xFF\xFF\x0F", 4) : std::string("\xFF\xFF", 2);
    // A file stream needs a seek between reading and writing, so this call also makes the switch
    // to output valid.
    file.seekp(static_cast<std::streamoff>(at));
    file.write(end.data(), static_cast<std::streamsize>(end.size()));
    // Closing pushes the buffered bytes into the image before the next read opens it on its own.
    file.close();
    PartitionParameters differing;
    read(differing);
    EXPECT_EQ(differing.flags & 0x02u, 0x02u);
    EXPECT_EQ(differing.freeBlocks, whole.freeBlocks);  // the first copy counts
  }
}

TEST_F(FatVolume, DestinationClusterSizes) {
  struct Case {
    std::uint32_t kind;
    std::uint64_t mib;
    bool allowSmall;
    std::uint32_t spc;
  };
  // 128 MiB is 262144 sectors: clusters of 4 give at most 65536 before the FATs are taken off, so
  // too few remain, and 2 is chosen. Allowing a small FAT32 accepts 8, with under 32768 clusters.
  // 64 MiB as FAT16 is 131072 sectors: one-sector clusters are too many, while 2 leaves fewer than
  // 65518 after the tables and root.
  const Case cases[] = {
      {kFSFAT32, 1024, false, 8},  // 64 to 16 give too few clusters, 4 lies outside the preferred range
      {kFSFAT32, 128, false, 2},   // the first size that reaches 65536 clusters
      {kFSFAT32, 128, true, 8},
      {kFSFAT16, 64, false, 2},    // the smallest size whose count stays at or below 65518
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mib) + " MiB kind " + std::to_string(c.kind));
    // Only sizes are filled in and no disk is set, so the geometry has to follow from these
    // numbers alone.
    PartitionParameters destination;
    destination.sectorSize = 512;
    destination.partitionSectors = c.mib * kMiBSectors;
    TargetParameters wanted;
    wanted.kind = c.kind;
    wanted.allowSmallFat32 = c.allowSmall;
    ASSERT_TRUE(CalculateParameters(destination, wanted).IsOk());
    EXPECT_EQ(destination.sectorsPerBlock, c.spc);
    EXPECT_LE(destination.fsSectors, c.mib * kMiBSectors);
  }
}

TEST_F(FatVolume, FormatsThatTheCheckersAccept) {
  struct Case {
    std::uint32_t kind;
    std::uint64_t mib;
    const char* version;
  };
  // The 2 MiB case asks for kFSFAT16 but must come out as FAT12: 4096 sectors less the two FATs
  // leave fewer than 4085 clusters even at one sector each.
  const Case cases[] = {{kFSFAT32, 300, "FAT32"}, {kFSFAT16, 40, "FAT16"}, {kFSFAT16, 2, "FAT12"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const auto volume = dir / "new.img";
    std::filesystem::remove(volume);
    testkit::MakeSparseFile(volume, c.mib * testkit::kMiB);
    testkit::ImageDisk disk(volume);
    PartitionParameters destination = testkit::PlaceRecord(&disk, 0, c.mib * kMiBSectors);
    TargetParameters wanted;
    wanted.kind = c.kind;
    wanted.setLabel = 1;
    const std::u16string label = u"Fresh_Vol";
    std::copy(label.begin(), label.end(), wanted.label);
    ASSERT_TRUE(FormatPartition(destination, wanted).IsOk());
    const auto verdict = testkit::CheckFat(volume);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    const auto probe = testkit::ProbeBlkid(volume);
    EXPECT_EQ(probe.at("VERSION"), c.version);
    EXPECT_EQ(probe.at("LABEL"), "Fresh_Vol");
    if (c.kind == kFSFAT32) {
      const auto info = testkit::RunOk({testkit::FindTool("minfo"), "-i", volume.string(), "::"});
      // 32 reserved sectors, and a few more that bring the data area onto 4 KiB.
      EXPECT_GE(destination.reservedSectors, 32u);
      // FAT32 has no fixed root area, so the data begins right after the FATs, and 8 sectors of
      // 512 bytes make 4 KiB. Two FATs of 595 sectors, for example, need 34 reserved sectors: 34 +
      // 1190 = 1224 = 153 * 8.
      EXPECT_EQ((destination.reservedSectors + 2ull * destination.fatSectors) % 8, 0u);
      EXPECT_NE(info.find("reserved (boot) sectors: " + std::to_string(destination.reservedSectors)), std::string::npos)
          << info;
      const auto boot = testkit::ReadBytes(volume, 0, 7 * 512);
      EXPECT_EQ(std::vector<std::uint8_t>(boot.begin(), boot.begin() + 512),
                std::vector<std::uint8_t>(boot.begin() + 6 * 512, boot.end()));  // the backup boot sector
    }
  }
}

TEST_F(FatVolume, LabelsAreCutAndKeepTheirFirstByteOutOfTheDeletedMark) {
  struct Case {
    std::u16string label;
    const char* expected;
  };
  // A directory entry whose first byte is 0xE5 counts as deleted, so a label starting with that
  // byte would vanish from the root; another character has to stand in its place. The first case
  // has 12 characters, one more than the 11 a label can hold.
  const Case cases[] = {
      {u"TWELVECHARSX", "TWELVECHARS"},
      {u"\u03C3igma", "xigma"},  // σ is byte 0xE5 in code page 437
  };
  // Both widths are tried because the label entry goes into a root of fixed size on FAT16 and into
  // a cluster chain on FAT32.
  for (const int bits : {16, 32}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.expected) + " FAT" + std::to_string(bits));
      const auto volume = dir / "label.img";
      std::filesystem::remove(volume);
      testkit::MakeFatVolume(volume, {bits == 32 ? 64 * testkit::kMiB : 16 * testkit::kMiB, bits, 0, 2, "OLD"});
      testkit::AddFatFiles(volume, {{"A.TXT", "a"}, {"DIR/B.TXT", "b"}});
      testkit::ImageDisk disk(volume);
      PartitionParameters record = testkit::PlaceRecord(&disk, 0, testkit::ReadFile(volume).size() / 512);
      record.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
      ASSERT_TRUE(QueryPartitionInfo(record).IsOk());
      // Made anew for each case, since the copy below writes no terminator and a longer label from
      // the case before would leave its tail behind.
      TargetParameters wanted;
      wanted.setLabel = 1;
      std::copy(c.label.begin(), c.label.end(), wanted.label);
      bool changed = false;
      ASSERT_TRUE(SetVolumeLabel(record, wanted, &changed).IsOk());
      const auto probe = testkit::ProbeBlkid(volume);
      EXPECT_EQ(probe.at("LABEL"), c.expected);
      const auto verdict = testkit::CheckFat(volume);
      EXPECT_TRUE(verdict.ok) << verdict.output;
      // Both files, one in the root and one in a folder, must still be found after the label entry
      // is written.
      EXPECT_EQ(testkit::ReadFatFiles(volume).size(), 2u);
    }
  }
}

TEST_F(FatVolume, PlannedCopyMatchesTheCopy) {
  const auto volume = dir / "plan.img";
  testkit::MakeFatVolume(volume, {96 * testkit::kMiB, 32, 1, 2, "PLAN"});
  testkit::FillFatVolume(volume, 10, 20000);
  testkit::ImageDisk disk(volume);
  PartitionParameters source = testkit::PlaceRecord(&disk, 0, 96 * kMiBSectors);
  source.candidateKinds = 1u << kFSFAT32;
  ASSERT_TRUE(ReadControlStructures(source).IsOk());
  for (const bool minimal : {false, true}) {
    SCOPED_TRACE(minimal);
    TargetParameters wanted;
    wanted.kind = kFSFAT32;
    wanted.minimalSize = minimal;
    // A minimal volume here stays below 10 MiB, or 20480 sectors, which cannot hold the 65525
    // clusters of a regular FAT32, so small ones have to be allowed.
    wanted.allowSmallFat32 = minimal;
    PartitionParameters planned;
    planned.sectorSize = 512;
    planned.partitionSectors = 80 * kMiBSectors;
    ASSERT_TRUE(CalculateCopyParameters(planned, source, wanted).IsOk());
    EXPECT_GT(planned.blockCount, 0u);
    // The planned size must be exactly the reserved area, the FATs and whole clusters. Sectors
    // left over in the 80 MiB partition that fill no cluster may not be counted, and FAT32 adds no
    // fixed root area.
    EXPECT_EQ(planned.fsSectors, std::uint64_t{planned.blockCount} * planned.sectorsPerBlock +
                                     planned.reservedSectors + std::uint64_t{planned.fatCount} * planned.fatSectors);
    if (minimal) EXPECT_LT(planned.fsSectors, 10 * kMiBSectors);
  }
}

TEST(FatCodec, TwelveBitEntriesPackIntoThreeBytes) {
  // Entry n starts at byte n * 3 / 2, so five entries take 7.5 bytes and the buffer has 8.
  std::vector<std::uint8_t> fat(8, 0);
  Codec::Fat::WriteFatEntry(fat, 12, 0, 0xFF8);
  Codec::Fat::WriteFatEntry(fat, 12, 1, 0xFFF);
  Codec::Fat::WriteFatEntry(fat, 12, 2, 3);      // cluster 2 -> 3
  Codec::Fat::WriteFatEntry(fat, 12, 3, 0xFFF);  // end of chain
  Codec::Fat::WriteFatEntry(fat, 12, 4, 0xFF7);  // bad
  // An even entry fills one byte and the low half of the next; an odd one takes the high half and
  // the byte after. Entry 2 (0x003) gives 03 and a low 0, entry 3 (0xFFF) adds the high F and FF,
  // hence 03 F0 FF. The last byte is 0F because entry 5 was not written.
  const std::vector<std::uint8_t> expected = {0xF8, 0xFF, 0xFF, 0x03, 0xF0, 0xFF, 0xF7, 0x0F};
  EXPECT_EQ(fat, expected);
  EXPECT_EQ(Codec::Fat::ReadFatEntry(fat, 12, 3), 0xFFFu);
  // The bad mark of 12 bits has to widen to the common constant, so that code comparing against
  // kFatBad need not know the entry width.
  EXPECT_EQ(Codec::Fat::WidenFatValue(0xFF7, 12), Codec::Fat::kFatBad);
}

}  // namespace
}  // namespace resizer

namespace resizer {
namespace {

// Runs the bitmap request of a backup on the FAT volume of `image`.
void ReadBackupMaps(const std::filesystem::path& image, bool excludePagefiles, Bitmap& used, NumberArray& regions,
                    PartitionParameters& record) {
  // The disk ends with this function, so callers may use the numbers left in `record` but not its
  // disk.
  testkit::ImageDisk disk(image);
  record = testkit::PlaceRecord(&disk, 0, std::filesystem::file_size(image) / 512);
  record.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
  Operation op;
  op.flags = kOpBitmaps | kOpLoadSource | kOpReadFull | kOpWriteInformation;
  op.source = &record;
  op.destination = &record;
  op.bitmap = &used;
  op.metadataRegions = &regions;
  op.excludePagefiles = excludePagefiles;
  op.Execute();
}

TEST_F(FatVolume, BackupLeavesOutRootPageFilesAndSavesOneFatCopy) {
  const auto volume = dir / "backup.img";
  testkit::MakeFatVolume(volume, {64 * testkit::kMiB, 32, 1, 2, "BACKUP"});
  // With one-sector clusters the two page files take 100 and 10 clusters. The sizes differ so that
  // the drop in used clusters tells which was left out: 100 for the root one, 110 for both.
  testkit::AddFatFiles(volume, {{"PAGEFILE.SYS", std::string(100 * 512, 'p')},
                                {"SUB/PAGEFILE.SYS", std::string(10 * 512, 'q')},
                                {"KEEP.TXT", "keep"}});
  Bitmap all, lean;
  // The second request gets an array of its own, so `regions` holds only what the first one
  // reported.
  NumberArray regions, unused;
  PartitionParameters record;
  ReadBackupMaps(volume, false, all, regions, record);
  ReadBackupMaps(volume, true, lean, unused, record);
  const std::uint32_t usedAll = all.CountUsed(0, all.BitCount());
  const std::uint32_t usedLean = lean.CountUsed(0, lean.BitCount());
  // The root page file's 100 clusters go; the one in a folder stays.
  EXPECT_EQ(usedAll - usedLean, 100u);
  // Regions: reserved area and FAT copy 0 to save, copy 1 skipped.
  ASSERT_EQ(regions.Count(), 3u);
  EXPECT_EQ(regions.Get(0), 0u);
  // The numbers are sector positions where saving and skipping alternate. With 32 reserved sectors
  // and FATs of 1009, they would be 0, 1041 and 2050: save up to 1041, skip up to 2050.
  EXPECT_EQ(regions.Get(1), record.reservedSectors + record.fatSectors);
  EXPECT_EQ(regions.Get(2), record.reservedSectors + 2 * record.fatSectors);
}

}  // namespace
}  // namespace resizer

namespace resizer {
namespace {

TEST_F(FatVolume, LabelOnAFullFixedRootRewritesTheVolume) {
  // A FAT16 root of 512 entries, all taken by files: the label entry needs a
  // larger root, which only a rewrite of the whole file system gives.
  const auto volume = dir / "full-root.img";
  testkit::MakeSparseFile(volume, 16 * testkit::kMiB);
  // No label is given, so no label entry takes a slot in the root. The fixed volume ID lets the
  // test see below that the rewrite keeps it.
  testkit::RunOk({testkit::FindTool("mkfs.fat"), "-F", "16", "-r", "512", "-i", "12345678", volume.string()});
  const auto files = dir / "files";
  std::filesystem::create_directory(files);
  std::vector<std::string> argv = {testkit::FindTool("mcopy"), "-i", volume.string()};
  // Names such as F511.TXT fit the short form and need no long-name entries, so 512 files take
  // exactly the 512 root entries. Length and fill letter vary, so contents that were cut or mixed
  // up would show in the comparison.
  for (int i = 0; i < 512; ++i) {
    const auto name = files / ("F" + std::to_string(i) + ".TXT");
    testkit::WriteFile(name, std::string(100 + 37 * i, static_cast<char>('A' + i % 26)));
    argv.push_back(name.string());
  }
  argv.push_back("::");
  testkit::RunOk(argv);
  const auto before = testkit::ReadFatFiles(volume);
  ASSERT_EQ(before.size(), 512u);

  testkit::ImageDisk disk(volume);
  PartitionParameters record = testkit::PlaceRecord(&disk, 0, 16 * kMiBSectors);
  record.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
  ASSERT_TRUE(QueryPartitionInfo(record).IsOk());
  TargetParameters wanted;
  wanted.setLabel = 1;
  const std::u16string label = u"NEWLABEL";
  std::copy(label.begin(), label.end(), wanted.label);
  bool changed = false;
  const Common::Error e = SetVolumeLabel(record, wanted, &changed);
  ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  const auto verdict = testkit::CheckFat(volume);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  const auto probe = testkit::ProbeBlkid(volume);
  EXPECT_EQ(probe.at("LABEL"), "NEWLABEL");
  EXPECT_EQ(probe.at("UUID"), "1234-5678");
  EXPECT_EQ(testkit::ReadFatFiles(volume), before);
  const auto boot = testkit::ReadBytes(volume, 0, 512);
  // Offset 17 of the boot sector holds the number of root entries.
  EXPECT_GT(Codec::LoadLe16(&boot[17]), 512u);  // the root grew
}

}  // namespace
}  // namespace resizer

namespace resizer {
namespace {

// The state carried from one update to the next: `hashed` marks the clusters that have a digest,
// `digests` holds 16 bytes for each of them, and `unchanged` marks those found equal to the
// previous update. It stays empty after the first update, which has nothing to compare with.
struct Snapshot {
  Bitmap hashed;
  std::vector<std::uint8_t> digests;
  Bitmap unchanged;
};

void UpdateSnapshot(const std::filesystem::path& image, Snapshot& s) {
  testkit::ImageDisk disk(image);
  PartitionParameters record = testkit::PlaceRecord(&disk, 0, std::filesystem::file_size(image) / 512);
  record.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
  Bitmap used;
  Operation op;
  op.flags = kOpUpdateSnapshot;
  op.source = &record;
  op.destination = &record;
  op.bitmap = &used;
  // The three results travel as addresses stored in integers, so no type check guards their order:
  // hashed, digests, unchanged. The snapshot must stay alive until Execute returns.
  op.hashArgs[0] = reinterpret_cast<std::uintptr_t>(&s.hashed);
  op.hashArgs[1] = reinterpret_cast<std::uintptr_t>(&s.digests);
  op.hashArgs[2] = reinterpret_cast<std::uintptr_t>(&s.unchanged);
  op.Execute();
}

// The first cluster of the file whose 11-byte short name is `name`; flips the
// bits of `mask` in the byte at `offset` of its entry, so the byte always
// changes whatever time stamp the file was made with.
std::uint32_t PatchEntry(const std::filesystem::path& image, const char* name, std::size_t offset, std::uint8_t mask) {
  // The root directory lies in the first 2 MiB of these volumes.
  auto bytes = testkit::ReadBytes(image, 0, 2 * testkit::kMiB);
  // `name` must have all 11 bytes, padded with spaces and without a dot, as the directory stores
  // it. The search takes the first match in the raw bytes.
  const auto it = std::search(bytes.begin(), bytes.end(), name, name + 11);
  EXPECT_NE(it, bytes.end());
  const std::size_t at = static_cast<std::size_t>(it - bytes.begin());
  const std::uint8_t value = bytes[at + offset] ^ mask;
  testkit::WriteBytes(image, at + offset, &value, 1);
  const auto entry = Codec::ViewOver<Codec::Fat::ConstDirEntryView>(&bytes[at]);
  // FAT32 splits the first cluster into two 16-bit halves; a high half of 1 and a low half of 5
  // make 65541.
  return entry.ClusterLow() | std::uint32_t{entry.ClusterHigh()} << 16;
}

TEST_F(FatVolume, DigestsIgnoreAccessDatesAndSeeOtherChanges) {
  const auto volume = dir / "digest.img";
  testkit::MakeFatVolume(volume, {64 * testkit::kMiB, 32, 1, 2, "DIGEST"});
  testkit::AddFatFiles(volume, {{"KEEP.TXT", std::string(3000, 'k')}, {"EDIT.TXT", std::string(2000, 'e')}});
  Snapshot s;
  UpdateSnapshot(volume, s);
  EXPECT_EQ(s.unchanged.BitCount(), 0u);  // no previous backup
  ASSERT_GT(s.digests.size(), 0u);
  EXPECT_EQ(s.digests.size(), 16u * s.hashed.CountUsed(0, s.hashed.BitCount()));

  // Bitmaps count from the first data cluster, whose number is 2, so cluster 3 is bit 1.
  const std::uint32_t keep = PatchEntry(volume, "KEEP    TXT", Codec::Fat::kEntryAccessDateAt, 0x21) - 2;
  const std::uint32_t edit = PatchEntry(volume, "EDIT    TXT", Codec::Fat::kEntryWriteTimeAt, 0x42) - 2;
  UpdateSnapshot(volume, s);
  EXPECT_TRUE(s.unchanged.IsSet(keep));
  // 3000 bytes need 6 clusters of 512 bytes, since 5 hold only 2560. The test relies on them lying
  // in a row on the freshly made volume, so the last is bit keep + 5.
  EXPECT_TRUE(s.unchanged.IsSet(keep + 5));  // its whole chain (6 clusters)
  // The contents of EDIT.TXT were not touched. Its cluster counts as changed only because the
  // write time in its directory entry differs, so the digests must cover that field as well as the
  // data.
  EXPECT_FALSE(s.unchanged.IsSet(edit));
}

}  // namespace
}  // namespace resizer

// exFAT moves, refusals and format, judged by fsck.exfat -n, dump.exfat, the
// files read back by sleuthkit and sha256 of untouched images.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "core/codec/exfat/exfat_codec.h"
#include "core/codec/le.h"
#include "core/resizer/exfat/exfat_processor.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/upcase_table.h"
#include "testing/exfat_images.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/testkit.h"

namespace resizer {
namespace {

// Tests exFAT moves, interrupted moves, refusals and formatting on image files in a temporary
// directory. The fixture builds a populated volume, checks it and copies it into a larger image at
// a sector offset. Partition records then describe source and destination, and Move detects the
// source before it resizes. Results are copied out as standalone volumes, so that outside tools
// and the file reader judge them rather than the code under test alone. Offsets and lengths are in
// 512-byte sectors unless a helper takes bytes, hence the many multiplications by 512.
constexpr std::uint64_t kMiBSectors = 2048;

class Exfat : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterNoFSProcessor();
    RegisterExFATProcessor();
  }
  // A volume of `mib` MiB with files (one fragmented), placed at `start` in `image`.
  std::map<std::string, std::string> MakeFilled(const std::filesystem::path& image, std::uint64_t start,
                                                std::uint64_t mib, std::uint64_t imageMiB) {
    const auto volume = dir / "exfat.img";
    // The loop in the first move test calls this again with the same paths, so the volume and the
    // image of the previous case are removed before new ones are made.
    std::filesystem::remove(volume);
    testkit::MakeSparseFile(volume, mib * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("mkfs.exfat"), "-L", "EXVOL", volume.string()});
    testkit::ExfatWriter writer(volume);
    std::map<std::string, std::string> files;
    for (int i = 0; i < 12; ++i) {
      // Sizes run from 1000 bytes (i = 0) to 88109 (i = 11), so files end at varied places in
      // their clusters. Adding i to the pattern makes each file start with a different byte, so
      // swapped contents show up as a mismatch.
      std::string contents(1000 + 7919 * i, '\0');
      for (std::size_t k = 0; k < contents.size(); ++k) contents[k] = static_cast<char>((k * 13 + i) & 0xFF);
      const std::string name = "file number " + std::to_string(i) + ".bin";
      writer.AddFile(name, contents, i == 5);
      files[name] = contents;
    }
    // Checking the volume before it is placed separates a badly built fixture from damage done by
    // the move.
    const auto check = testkit::Run({testkit::FindTool("fsck.exfat"), "-n", volume.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    std::filesystem::remove(image);
    testkit::MakeSparseFile(image, imageMiB * testkit::kMiB);
    testkit::CopyInto(image, start * 512, volume);
    return files;
  }
  std::string Sha(const std::filesystem::path& image) { return testkit::Sha256File(image); }
  testkit::TempDir dir;
};

// Detection must come first, as it fills the source record that ResizePartition works from. If
// detection fails, its error is returned and *changed keeps the value the caller gave it. Callers
// that don't need the flag pass null.
Common::Error Move(PartitionParameters& source, PartitionParameters& destination, const TargetParameters& target,
                   bool* changed) {
  Common::Error detected = QueryPartitionInfo(source);
  if (detected.HasError()) return detected;
  return ResizePartition(destination, source, target, changed);
}

TEST_F(Exfat, MovesOverItselfAndIntoLargerPartitions) {
  struct Case {
    const char* what;
    std::int64_t shift;
    std::uint64_t destMiB;
  };
  // With the source at sector 16384 (8 MiB), the destinations start at 18432, 10235 and 16384. The
  // first two overlap the 64 MiB source, and the extra 5 sectors make the second start unaligned.
  // The last ends at 88 MiB, well inside the 200 MiB image.
  const Case cases[] = {
      {"1 MiB to the right over itself", static_cast<std::int64_t>(kMiBSectors), 64},
      {"3 MiB + 5 sectors to the left", -static_cast<std::int64_t>(3 * kMiBSectors + 5), 64},
      {"same start, larger partition", 0, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto image = dir / "disk.img";
    const std::uint64_t start = 8 * kMiBSectors;
    const auto files = MakeFilled(image, start, 64, 200);
    testkit::ImageDisk disk(image);
    testkit::RecordingDisk recorder(disk);
    {
      // The used clusters and the FAT must be read before anything lands on them.
      ExFATProcessor reader;
      // The reader works on the disk itself, not through the recorder, so these preparatory reads
      // are not recorded as part of the move.
      reader.SetPlacement(&disk, 0, start, 64 * kMiBSectors, nullptr, 0);
      reader.ReadSuperblock();
      reader.ReadControlStructures(0, nullptr);
      PartitionParameters info;
      reader.GetInformation(info);
      Bitmap used;
      reader.GetBitmap(used);
      // Bits count from zero at the first sector after the reserved area, without the offset of 2
      // found in on-disk cluster numbers. Bit n covers sectorsPerBlock sectors from start +
      // reservedSectors + n * sectorsPerBlock.
      for (std::uint32_t cluster = 0; cluster < used.BitCount(); ++cluster)
        if (used.IsSet(cluster)) recorder.MarkNeeded(start + info.reservedSectors + std::uint64_t{cluster} * info.sectorsPerBlock, info.sectorsPerBlock);
      const auto boot = Codec::ExFat::DecodeBootSector(testkit::ReadBytes(image, start * 512, 512));
      recorder.MarkNeeded(start + boot.fatOffset, boot.fatLength);
    }
    PartitionParameters source = testkit::PlaceRecord(&recorder, start, 64 * kMiBSectors);
    // The mask has one bit per file system kind; with a single bit set, detection considers exFAT
    // alone.
    source.candidateKinds = 1u << kFSExFAT;
    // A negative shift is converted to unsigned and wraps, which still gives the right sum: 16384
    // - 6149 = 10235.
    const std::uint64_t destStart = start + c.shift;
    PartitionParameters destination = testkit::PlaceRecord(&recorder, destStart, c.destMiB * kMiBSectors);
    TargetParameters wanted;
    wanted.kind = kFSExFAT;
    bool changed = false;
    const Common::Error e = Move(source, destination, wanted, &changed);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    EXPECT_EQ(destination.kind, kFSExFAT);
    EXPECT_TRUE(recorder.Violations().empty());

    const auto moved = dir / "moved.img";
    std::filesystem::remove(moved);
    testkit::CopyOut(image, destStart * 512, c.destMiB * testkit::kMiB, moved);
    const auto check = testkit::Run({testkit::FindTool("fsck.exfat"), "-n", moved.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    const auto boot = Codec::ExFat::DecodeBootSector(testkit::ReadBytes(moved, 0, 512));
    // Both boot sector fields must follow the partition: the offset names the new start, and the
    // length fills the destination, 163840 sectors in the 80 MiB case.
    EXPECT_EQ(boot.partitionOffset, destStart);
    EXPECT_EQ(boot.volumeLength, c.destMiB * kMiBSectors);
    const auto dump = testkit::RunOk({testkit::FindTool("dump.exfat"), moved.string()});
    EXPECT_NE(dump.find("Volume Length(sectors): \t\t" + std::to_string(c.destMiB * kMiBSectors)), std::string::npos)
        << dump;
    const auto after = testkit::ReadAllFiles(moved);
    std::string listing;
    for (const auto& [name, contents] : after) listing += name + "\n";
    for (const auto& [name, contents] : files) {
      // This has to be an assertion that stops the test, because at() on the next line throws for
      // a missing name.
      ASSERT_TRUE(after.count(name)) << name << " not in\n" << listing;
      EXPECT_EQ(after.at(name), contents) << name;
    }
  }
}

// A move right over itself stopped after some transfer (a pulled cable) is
// a shift the next run cannot read as exFAT: it moves the partition raw,
// and the raw mover finishes the shift and gives the boot regions the new
// offset, so that the volume checks clean with every file.
TEST_F(Exfat, AMoveOverItselfStoppedAnywhereIsFinishedByARawMove) {
  const std::uint64_t start = 8 * kMiBSectors, shift = kMiBSectors;
  const auto base = dir / "base.img";
  const auto files = MakeFilled(base, start, 64, 80);
  TargetParameters wanted;
  wanted.kind = kFSExFAT;
  // Runs one move on a freshly opened disk and returns its error with the number of transfers
  // made. A stop limit therefore applies to that run only. Every run, resumed ones included, names
  // the same source and destination; only the target kind differs for a raw move.
  auto move = [&](const std::filesystem::path& image, std::optional<std::uint64_t> stopAfter, bool raw) {
    testkit::ImageDisk disk(image);
    if (stopAfter) disk.Image().VanishAfter(*stopAfter);
    PartitionParameters source = testkit::PlaceRecord(&disk, start, 64 * kMiBSectors);
    source.candidateKinds = 1u << kFSExFAT;
    PartitionParameters destination = testkit::PlaceRecord(&disk, start + shift, 64 * kMiBSectors);
    TargetParameters target = wanted;
    if (raw) target.kind = kFSNone;
    const Common::Error e = Move(source, destination, target, nullptr);
    return std::make_pair(e, disk.Image().Transfers().size());
  };
  const auto image = dir / "disk.img";
  testkit::CopyImage(base, image);
  // An uninterrupted run first proves that the move works and yields the transfer count from which
  // the stopping points are spread.
  const auto [whole, total] = move(image, std::nullopt, false);
  ASSERT_TRUE(whole.IsOk()) << std::hex << whole.GetCode();
  // The step is at least 1, since total / 12 is 0 for fewer than 12 transfers and the loop would
  // never end. With 120 transfers the step is 10, and the stops are 3, 13 and so on up to 113.
  for (std::uint64_t stop = 3; stop < total; stop += std::max<std::uint64_t>(1, total / 12)) {
    SCOPED_TRACE("stopped after transfer " + std::to_string(stop) + " of " + std::to_string(total));
    // Each stopping point starts from the untouched base, so damage from one round cannot reach
    // the next.
    testkit::CopyImage(base, image);
    EXPECT_TRUE(move(image, stop, false).first.HasError());
    // What is left is the old volume as it was or a shift: the next move
    // takes it as exFAT or, unreadable, as raw sectors.
    const auto [again, unused] = move(image, std::nullopt, false);
    if (again.HasError()) {
      const auto [finished, count] = move(image, std::nullopt, true);
      ASSERT_TRUE(finished.IsOk()) << std::hex << finished.GetCode();
    }
    const auto moved = dir / "moved.img";
    std::filesystem::remove(moved);
    testkit::CopyOut(image, (start + shift) * 512, 64 * testkit::kMiB, moved);
    const auto check = testkit::Run({testkit::FindTool("fsck.exfat"), "-n", moved.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(Codec::ExFat::DecodeBootSector(testkit::ReadBytes(moved, 0, 512)).partitionOffset, start + shift);
    // Comparing the whole maps also catches files that appear from nowhere, not just lost or
    // altered ones.
    EXPECT_EQ(testkit::ReadAllFiles(moved), files);
  }
}

TEST_F(Exfat, RefusalsLeaveTheDiskUntouched) {
  const auto image = dir / "disk.img";
  const std::uint64_t start = 2 * kMiBSectors;
  MakeFilled(image, start, 64, 80);
  const std::string before = Sha(image);
  {
    // The inner block destroys the disk object before the image is hashed again.
    testkit::ImageDisk disk(image);
    PartitionParameters source = testkit::PlaceRecord(&disk, start, 64 * kMiBSectors);
    source.candidateKinds = 1u << kFSExFAT;
    // A shrink: the file system's size never changes.
    PartitionParameters smaller = testkit::PlaceRecord(&disk, start + kMiBSectors, 63 * kMiBSectors);
    TargetParameters wanted;
    wanted.kind = kFSExFAT;
    // Starts as true so that the later check proves the refusal itself cleared the flag. The
    // destination ends where the source ends but is 1 MiB shorter.
    bool changed = true;
    EXPECT_EQ(Move(source, smaller, wanted, &changed).GetCode(), Msg::Id::ResizerResizeImpossible);
    EXPECT_FALSE(changed);
  }
  EXPECT_EQ(Sha(image), before);

  // Two FATs (TexFAT): detection stops at exFAT with the version error.
  std::uint8_t two = 2;
  testkit::WriteBytes(image, start * 512 + 0x6E, &two, 1);
  testkit::ImageDisk disk(image);
  PartitionParameters record = testkit::PlaceRecord(&disk, start, 64 * kMiBSectors);
  // Bits 1 to 23 are set, so detection has many candidates. With the FAT16 and FAT32 processors
  // registered as well, a result of exFAT shows that the version error ended the search instead of
  // passing the volume on to another kind.
  record.candidateKinds = 0x00FFFFFE;
  RegisterFAT16Processor();
  RegisterFAT32Processor();
  EXPECT_EQ(QueryPartitionInfo(record).GetCode(), Msg::Id::ResizerUnsupportedVersion);
  EXPECT_EQ(record.kind, kFSExFAT);
}

TEST_F(Exfat, HeadersAskingForHugeClustersAreRefused) {
  const auto image = dir / "disk.img";
  MakeFilled(image, 0, 64, 64);
  // 512-byte sectors and 2^26-sector... a cluster of 2^9 << 17 = 64 MiB.
  std::uint8_t shift = 17;
  // exFAT limits a cluster to 32 MiB, so for 512-byte sectors 16 is the largest valid shift and 17
  // the first one past it.
  testkit::WriteBytes(image, 0x6D, &shift, 1);
  testkit::ImageDisk disk(image);
  ExFATProcessor processor;
  processor.SetPlacement(&disk, 0, 0, 64 * kMiBSectors, nullptr, 0);
  // Calling the processor directly lets the test see the exception type, which the other tests
  // meet only as an error code.
  EXPECT_THROW(processor.ReadSuperblock(), InvalidFileSystem);
}

TEST_F(Exfat, FormatPassesTheCheckerWithTheStandardUpcaseTable) {
  const struct {
    std::uint64_t mib;
    bool emptyLabel;
  } cases[] = {{3, false}, {40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mib);
    const auto image = dir / "fmt.img";
    std::filesystem::remove(image);
    testkit::MakeSparseFile(image, c.mib * testkit::kMiB);
    testkit::ImageDisk disk(image);
    PartitionParameters destination = testkit::PlaceRecord(&disk, 0, c.mib * kMiBSectors);
    TargetParameters wanted;
    wanted.kind = kFSExFAT;
    const std::u16string label = u"Fresh";
    if (!c.emptyLabel) std::copy(label.begin(), label.end(), wanted.label);
    ASSERT_TRUE(FormatPartition(destination, wanted).IsOk());
    const auto check = testkit::Run({testkit::FindTool("fsck.exfat"), "-n", image.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    const auto boot = Codec::ExFat::DecodeBootSector(testkit::ReadBytes(image, 0, 512));
    // The FAT starts at 1 MiB. In the 3 MiB volume the cluster heap starts at 2 MiB, leaving 1 MiB
    // for clusters; the same offsets would leave none in the 2 MiB volume refused below.
    EXPECT_EQ(boot.fatOffset, 2048u);
    if (c.mib == 3) EXPECT_EQ(boot.clusterHeapOffset, 4096u);
    // Cluster numbers start at 2, so the root lies (rootCluster - 2) clusters into the heap. With
    // a heap at 4096, root cluster 5 and shift 3, that is sector 4096 + (3 << 3) = 4120. The 96
    // bytes hold three 32-byte entries: the label at 0, the up-case table at 64 and its checksum
    // at 64 + 4.
    const auto root = testkit::ReadBytes(image, (boot.clusterHeapOffset + ((boot.rootCluster - 2) << boot.sectorsPerClusterShift)) * 512, 96);
    EXPECT_EQ(root[0], c.emptyLabel ? Codec::ExFat::kEntryLabelEmpty : Codec::ExFat::kEntryLabel);
    EXPECT_EQ(root[64], Codec::ExFat::kEntryUpcase);
    EXPECT_EQ(Codec::LoadLe32(&root[68]), kCompressedUpcaseChecksum);
    // The -p option makes blkid probe the image directly instead of using its cache. For a volume
    // without a label it prints nothing, not even a newline.
    const auto probe = testkit::Run({testkit::FindTool("blkid"), "-p", "-s", "LABEL", "-o", "value", image.string()});
    EXPECT_EQ(probe.out, c.emptyLabel ? "" : "Fresh\n");
  }
  const auto tiny = dir / "tiny.img";
  testkit::MakeSparseFile(tiny, 2 * testkit::kMiB);
  testkit::ImageDisk disk(tiny);
  PartitionParameters destination = testkit::PlaceRecord(&disk, 0, 2 * kMiBSectors);
  TargetParameters wanted;
  wanted.kind = kFSExFAT;
  EXPECT_EQ(FormatPartition(destination, wanted).GetCode(), Msg::Id::ResizerFormatImpossible);
}

}  // namespace
}  // namespace resizer

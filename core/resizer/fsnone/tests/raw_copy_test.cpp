// Raw copies and moves of kind 0, judged by sha256 of the bytes, by the
// transfer log of RecordingDisk (no write lands on a sector before it was
// read), and for a carried FAT32 volume by fsck.fat and blkid.
#include "core/resizer/fsnone/no_fs_processor.h"

#include <gtest/gtest.h>

#include <random>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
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

void FillRandom(const std::filesystem::path& image, std::uint64_t offset, std::uint64_t bytes, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
  for (std::uint64_t done = 0; done < bytes; done += chunk.size() * 8) {
    for (auto& w : chunk) w = rng();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, chunk.size() * 8));
    testkit::WriteBytes(image, offset + done, chunk.data(), n);
  }
}

std::string AreaSha(const testkit::TempDir& dir, const std::filesystem::path& image, std::uint64_t start,
                    std::uint64_t sectors, std::uint32_t sectorSize = 512) {
  const auto out = dir / "area.bin";
  testkit::CopyOut(image, start * sectorSize, sectors * sectorSize, out);
  return testkit::Sha256File(out);
}

// Detects the source as the façade does before a move, then moves it.
Common::Error Move(PartitionParameters& source, PartitionParameters& destination, const TargetParameters& target,
                   bool* changed) {
  Common::Error detected = QueryPartitionInfo(source);
  if (detected.HasError()) return detected;
  return ResizePartition(destination, source, target, changed);
}

PartitionParameters Record(Fdisk::SimpleDisk* disk, std::uint64_t start, std::uint64_t sectors) {
  return testkit::PlaceRecord(disk, start, sectors);
}

class RawCopy : public ::testing::Test {
 protected:
  void SetUp() override { RegisterNoFSProcessor(); }
  testkit::TempDir dir;
};

TEST_F(RawCopy, MovesAndCopiesKeepEveryByte) {
  struct Case {
    const char* what;
    std::uint64_t areaMiB;
    std::int64_t shift;    // sectors; the destination start minus the source start
    bool twoObjects;       // the destination reached through a second object over the image
    bool otherImage;
  };
  const Case cases[] = {
      {"overlapping move up by 16 MiB + 7 sectors", 100, static_cast<std::int64_t>(16 * kMiBSectors + 7), false, false},
      {"the same through two objects over one image", 100, static_cast<std::int64_t>(16 * kMiBSectors + 7), true, false},
      {"overlapping move down", 24, -static_cast<std::int64_t>(3 * kMiBSectors + 5), false, false},
      {"copy to another image", 24, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t area = c.areaMiB * kMiBSectors;
    const std::uint64_t srcStart = 4 * kMiBSectors;
    const std::uint64_t dstStart = srcStart + c.shift;
    const auto image = dir / "disk.img";
    const auto other = dir / "other.img";
    testkit::MakeSparseFile(image, (srcStart + area + 20 * kMiBSectors) * 512);
    FillRandom(image, srcStart * 512, area * 512, 42);
    const std::string before = AreaSha(dir, image, srcStart, area);

    testkit::ImageDisk disk(image);
    testkit::RecordingDisk recorder(disk);
    std::unique_ptr<testkit::ImageDisk> second;
    Fdisk::SimpleDisk* target = &recorder;
    if (c.twoObjects) target = (second = std::make_unique<testkit::ImageDisk>(image)).get();
    if (c.otherImage) {
      testkit::MakeSparseFile(other, (srcStart + area + kMiBSectors) * 512);
      target = (second = std::make_unique<testkit::ImageDisk>(other)).get();
    }
    recorder.MarkNeeded(srcStart, area);

    PartitionParameters source = Record(&recorder, srcStart, area);
    PartitionParameters destination = Record(target, dstStart, area);
    TargetParameters wanted;
    bool changed = true;
    const Common::Error e = Move(source, destination, wanted, &changed);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    EXPECT_FALSE(changed);
    EXPECT_EQ(AreaSha(dir, c.otherImage ? other : image, dstStart, area), before);
    EXPECT_TRUE(recorder.Violations().empty());
    EXPECT_EQ(destination.fsSectors, area);
    EXPECT_EQ(destination.startSector, dstStart);
  }
}

TEST_F(RawCopy, CarriedFat32IsRepairedAfterTheMove) {
  const auto volume = dir / "fat.img";
  const std::uint64_t sectors = 40 * kMiBSectors;
  testkit::MakeFat(volume, sectors * 512, "MOVEDVOL", 32, 2048);
  const auto probe = testkit::ProbeBlkid(volume);
  ASSERT_EQ(probe.at("TYPE"), "vfat");
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, (2048 + sectors + 8 * kMiBSectors) * 512);
  testkit::CopyInto(image, 2048 * 512, volume);

  testkit::ImageDisk disk(image);
  testkit::RecordingDisk recorder(disk);
  recorder.MarkNeeded(2048, sectors);
  // What the façade knows of the volume: FAT32 of 8-sector clusters.
  PartitionParameters source = Record(&recorder, 2048, sectors);
  source.kind = kFSFAT32;
  source.fsSectors = sectors;
  source.sectorsPerBlock = 8;
  source.blockCount = sectors / 8;
  source.informationValid = 1;
  const std::uint64_t newStart = 2048 + 3 * kMiBSectors + 3;
  PartitionParameters destination = Record(&recorder, newStart, sectors + kMiBSectors);
  TargetParameters target;  // kind 0: a raw move that carries the FAT32 record
  target.hiddenSectorsBase = 1000;
  bool changed = false;
  const Common::Error e = ResizePartition(destination, source, target, &changed);
  ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  EXPECT_TRUE(recorder.Violations().empty());
  EXPECT_EQ(destination.kind, kFSFAT32);  // the destination still knows what it holds

  const auto moved = dir / "moved.img";
  testkit::CopyOut(image, newStart * 512, sectors * 512, moved);
  const auto boot = testkit::ReadBytes(moved, 0, 512);
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{boot[at]} | std::uint32_t{boot[at + 1]} << 8 | std::uint32_t{boot[at + 2]} << 16 |
           std::uint32_t{boot[at + 3]} << 24;
  };
  EXPECT_EQ(le32(28), newStart - 1000);
  EXPECT_EQ(le32(24), 63u | (255u << 16));  // sectors per track, heads of the destination disk
  const auto verdict = testkit::CheckFat(moved);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  const auto after = testkit::ProbeBlkid(moved);
  EXPECT_EQ(after.at("UUID"), probe.at("UUID"));
  EXPECT_EQ(after.at("LABEL"), "MOVEDVOL");

  // To a disk of 4096-byte sectors the FAT32 volume cannot go: refused before
  // any write.
  const auto big = dir / "big.img";
  testkit::MakeSparseFile(big, 64 * testkit::kMiB);
  testkit::ImageDisk bigDisk(big, 4096);
  testkit::RecordingDisk bigRecorder(bigDisk);
  PartitionParameters far = Record(&bigRecorder, 256, 12 * 256);
  const Common::Error mismatch = ResizePartition(far, source, target, &changed);
  EXPECT_EQ(mismatch.GetCode(), Msg::Id::ResizerSectorSizeMismatch);
  EXPECT_EQ(bigRecorder.BytesWritten(), 0u);
  EXPECT_FALSE(changed);
}

TEST_F(RawCopy, AreasBeyond32BitSectorCounts) {
  const std::uint64_t n = (std::uint64_t{1} << 32) + 9;
  testkit::NullDisk a(n + 10, 512), b(n + 200, 512);
  testkit::RecordingDisk from(a), to(b);
  PartitionParameters source = Record(&from, 0, n);
  PartitionParameters destination = Record(&to, 100, n);
  TargetParameters target;
  ASSERT_TRUE(Move(source, destination, target, nullptr).IsOk());
  std::uint64_t written = 0, lastEnd = 0, readEnd = 0;
  for (const auto& t : to.Transfers()) {
    if (t.op != Fdisk::kIoWrite) continue;
    EXPECT_EQ(t.firstSector, 100 + written);  // in order, no gap, no overlap
    written += t.count;
    lastEnd = t.firstSector + t.count;
  }
  for (const auto& t : from.Transfers()) readEnd = std::max(readEnd, t.firstSector + t.count);
  EXPECT_EQ(written, n);
  EXPECT_EQ(lastEnd, 100 + n);
  EXPECT_EQ(readEnd, n);
  EXPECT_EQ(destination.fsSectors, n);
}

TEST_F(RawCopy, WriteErrorAndCancel) {
  const std::uint64_t area = 40 * kMiBSectors;
  const auto image = dir / "a.img";
  const auto other = dir / "b.img";
  testkit::MakeSparseFile(image, (area + kMiBSectors) * 512);
  testkit::MakeSparseFile(other, (area + kMiBSectors) * 512);
  testkit::ImageDisk disk(image), otherDisk(other);
  testkit::RecordingDisk from(disk), to(otherDisk);
  const std::uint64_t bad = 100 + 20 * kMiBSectors + 3;
  otherDisk.FailSector(bad);
  otherDisk.SetFailWrites(true);
  PartitionParameters source = Record(&from, 0, area);
  PartitionParameters destination = Record(&to, 100, area);
  TargetParameters target;
  bool changed = false;
  const Common::Error e = Move(source, destination, target, &changed);
  EXPECT_EQ(e.GetCode(), Msg::Id::ResizerWriteError);
  EXPECT_FALSE(e.FindCode(testkit::kImageIoErrorId).IsEmpty());  // the disk's own error below
  EXPECT_TRUE(changed);
  // The failed transfer is the last write: no later region was written.
  const auto transfers = to.Transfers();
  ASSERT_FALSE(transfers.empty());
  EXPECT_TRUE(transfers.back().failed);
  for (const auto& t : transfers)
    if (!t.failed) EXPECT_LE(t.firstSector + t.count, bad);

  // Cancel: the copy stops after the transfer in progress.
  otherDisk.SetFailWrites(false);
  from.ClearLog();
  to.ClearLog();
  std::uint8_t cancel = 1;
  source.cancelFlag = &cancel;
  changed = true;
  const Common::Error c = ResizePartition(destination, source, target, &changed);
  EXPECT_EQ(c.GetCode(), Msg::Id::ResizerCanceled);
  EXPECT_EQ(from.Transfers().size(), 1u);
  EXPECT_EQ(to.BytesWritten(), 0u);
  EXPECT_FALSE(changed);
}

// A move over itself to a later place, stopped after any transfer (a pulled
// cable: nothing after it reaches the disk), is finished by the next raw
// move of the same partition to the same place: every byte arrives, and
// until the move is done no detection takes the half-moved sectors for the
// old volume (the record stands where the volume began). A next move to
// another place refuses before writing.
TEST_F(RawCopy, AMoveOverItselfStoppedAnywhereIsFinishedByTheNextMove) {
  const std::uint64_t area = 10 * kMiBSectors;
  const std::uint64_t srcStart = 2 * kMiBSectors;
  const std::uint64_t shift = 3 * kMiBSectors + 5;
  const auto base = dir / "base.img";
  testkit::MakeSparseFile(base, (srcStart + area + shift + kMiBSectors) * 512);
  FillRandom(base, srcStart * 512, area * 512, 7);
  const std::string before = AreaSha(dir, base, srcStart, area);
  TargetParameters wanted;

  // The transfers of a whole move.
  std::uint64_t total = 0;
  {
    const auto image = dir / "whole.img";
    testkit::CopyImage(base, image);
    testkit::ImageDisk disk(image);
    PartitionParameters source = Record(&disk, srcStart, area), destination = Record(&disk, srcStart + shift, area);
    ASSERT_TRUE(Move(source, destination, wanted, nullptr).IsOk());
    total = disk.Image().Transfers().size();
    EXPECT_EQ(AreaSha(dir, image, srcStart + shift, area), before);
  }
  ASSERT_GT(total, 10u);
  for (std::uint64_t stop = 1; stop < total; ++stop) {
    SCOPED_TRACE("stopped after transfer " + std::to_string(stop) + " of " + std::to_string(total));
    const auto image = dir / "stopped.img";
    testkit::CopyImage(base, image);
    {
      testkit::ImageDisk disk(image);
      disk.Image().VanishAfter(stop);
      PartitionParameters source = Record(&disk, srcStart, area), destination = Record(&disk, srcStart + shift, area);
      EXPECT_TRUE(Move(source, destination, wanted, nullptr).HasError());
    }
    testkit::ImageDisk disk(image);
    if (stop == total / 2) {
      // Another place: refused, the disk as the stop left it.
      const std::string stopped = AreaSha(dir, image, srcStart, area + shift);
      PartitionParameters source = Record(&disk, srcStart, area), elsewhere = Record(&disk, srcStart + shift - 8, area);
      const Common::Error refused = Move(source, elsewhere, wanted, nullptr);
      EXPECT_EQ(refused.GetCode(), Msg::Id::ResizerResizeImpossible);
      EXPECT_EQ(AreaSha(dir, image, srcStart, area + shift), stopped);
    }
    PartitionParameters source = Record(&disk, srcStart, area), destination = Record(&disk, srcStart + shift, area);
    const Common::Error e = Move(source, destination, wanted, nullptr);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    EXPECT_EQ(AreaSha(dir, image, srcStart + shift, area), before);
  }
}

TEST_F(RawCopy, EdgeCases) {
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 8 * testkit::kMiB);
  // A FAT-like boot sector at sector 100.
  std::uint8_t boot[512] = {0xEB, 0x58, 0x90};
  boot[510] = 0x55;
  boot[511] = 0xAA;
  testkit::WriteBytes(image, 100 * 512, boot, 512);
  testkit::ImageDisk disk(image);
  testkit::RecordingDisk recorder(disk);
  TargetParameters target;

  // Same disk and start: nothing is copied, the boot sector is still repaired.
  PartitionParameters source = Record(&recorder, 100, 1000);
  source.kind = kFSFAT16;
  source.fsSectors = 1000;
  source.sectorsPerBlock = 4;
  source.blockCount = 250;
  PartitionParameters same = Record(&recorder, 100, 1000);
  ASSERT_TRUE(ResizePartition(same, source, target, nullptr).IsOk());
  EXPECT_EQ(recorder.BytesWritten(), 512u);
  auto sector = testkit::ReadBytes(image, 100 * 512, 512);
  EXPECT_EQ(sector[28], 100);  // hidden sectors = start

  // A sector 0 that is no boot sector is left alone.
  std::uint8_t plain[512] = {0x00, 0x58, 0x90};
  plain[510] = 0x55;
  plain[511] = 0xAA;
  testkit::WriteBytes(image, 3000 * 512, plain, 512);
  PartitionParameters notBoot = Record(&recorder, 3000, 10);
  notBoot.kind = kFSFAT16;
  notBoot.fsSectors = 10;
  notBoot.sectorsPerBlock = 1;
  notBoot.blockCount = 10;
  PartitionParameters moved = Record(&recorder, 5000, 10);
  ASSERT_TRUE(ResizePartition(moved, notBoot, target, nullptr).IsOk());
  EXPECT_EQ(testkit::ReadBytes(image, 5000 * 512, 512), std::vector<std::uint8_t>(plain, plain + 512));

  // A 4096-byte-sector destination for an area without a file system: the
  // last unit is filled with zeros past the source.
  const auto big = dir / "big.img";
  testkit::MakeSparseFile(big, 8 * testkit::kMiB);
  FillRandom(image, 6000 * 512, 13 * 512, 9);
  testkit::ImageDisk bigDisk(big, 4096);
  PartitionParameters raw = Record(&recorder, 6000, 13);
  PartitionParameters wide = Record(&bigDisk, 10, 4);
  ASSERT_TRUE(Move(raw, wide, target, nullptr).IsOk());
  EXPECT_EQ(wide.fsSectors, 2u);
  auto copied = testkit::ReadBytes(big, 10 * 4096, 2 * 4096);
  EXPECT_EQ(std::vector<std::uint8_t>(copied.begin(), copied.begin() + 13 * 512),
            testkit::ReadBytes(image, 6000 * 512, 13 * 512));
  EXPECT_EQ(std::vector<std::uint8_t>(copied.begin() + 13 * 512, copied.end()), std::vector<std::uint8_t>(3 * 512, 0));

  // Format of a 100-sector area: all of it in the first write, nothing more.
  recorder.ClearLog();
  PartitionParameters area = Record(&recorder, 7000, 100);
  ASSERT_TRUE(FormatPartition(area, target).IsOk());
  const auto transfers = recorder.Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].firstSector, 7000u);
  EXPECT_EQ(transfers[0].count, 100u);
}

}  // namespace
}  // namespace resizer

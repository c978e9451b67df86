#include "testing/images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/testkit.h"

namespace {

using testkit::kMiB;

// The sample disk is what the main job's tests start from: both tables and
// both file systems must pass the outside checkers, and sleuthkit must read
// back exactly the files that were put in.
// The digests are sha256sum's over the same bytes: of a range within the
// file, across a hole and cut short by the end of the file, and of whole
// files that begin or end in a hole, hold no data or end in data.
TEST(Images, Sha256DigestsAreSha256sumsOfTheBytes) {
  testkit::TempDir dir;
  const auto image = dir / "ranges.img";
  testkit::MakeSparseFile(image, 3 * kMiB + 1024);
  const std::vector<std::uint8_t> noise = testkit::NoiseBytes(1536 * 1024, 7);
  testkit::WriteBytes(image, 512, noise.data(), noise.size());
  struct Range {
    std::uint64_t start, sectors;
  };
  for (const Range r : {Range{0, 1}, Range{1, 3000}, Range{2000, 4000}, Range{6000, 200}, Range{6100, 50}, Range{5000, 0}}) {
    SCOPED_TRACE(std::to_string(r.start) + "+" + std::to_string(r.sectors));
    const std::string expected =
        testkit::RunOk({"sh", "-c", "dd if=\"$1\" bs=1M iflag=skip_bytes,count_bytes skip=$2 count=$3 status=none | sha256sum",
                        "sh", image.string(), std::to_string(r.start * 512), std::to_string(r.sectors * 512)});
    EXPECT_EQ(testkit::Sha256Range(image, r.start, r.sectors), expected.substr(0, 64));
  }
  EXPECT_THROW(testkit::Sha256Range(dir / "missing.img", 0, 1), std::runtime_error);

  const auto holeFirst = dir / "hole-first.img";
  testkit::MakeSparseFile(holeFirst, 5 * kMiB + 512);
  testkit::WriteBytes(holeFirst, 5 * kMiB - 1000, noise.data(), 1512);
  const auto empty = dir / "empty.img";
  testkit::MakeSparseFile(empty, 0);
  const auto holes = dir / "holes.img";
  testkit::MakeSparseFile(holes, 2 * kMiB + 3);
  for (const auto& file : {image, holeFirst, empty, holes}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(testkit::Sha256File(file), testkit::RunOk({"sha256sum", file.string()}).substr(0, 64));
  }
  EXPECT_THROW(testkit::Sha256File(dir / "missing.img"), std::runtime_error);
}

TEST(Images, SampleUsbDiskPassesTheCheckers) {
  testkit::TempDir dir;
  auto files = testkit::SampleFiles(40, 5000);
  auto disk = testkit::MakeSampleUsbDisk(dir / "usb.img", 160, 40, files);

  auto dump = testkit::ReadTable(dir / "usb.img");
  EXPECT_EQ(dump.label, "dos");
  ASSERT_EQ(dump.partitions.size(), 2u);
  EXPECT_EQ(dump.partitions[0].start, 2048u);
  EXPECT_EQ(dump.partitions[0].size, 40 * kMiB / 512);
  EXPECT_EQ(dump.partitions[0].type, "c");
  EXPECT_TRUE(dump.partitions[0].bootable);
  EXPECT_EQ(dump.partitions[1].start, disk.dataStart);
  EXPECT_EQ(dump.partitions[1].type, "7");

  auto mbr = testkit::VerifyMbr(dir / "usb.img");
  EXPECT_TRUE(mbr.ok) << mbr.output;
  auto fat = testkit::CheckFatAt(dir / "usb.img", disk.rescueStart, disk.rescueSectors, dir.path());
  EXPECT_TRUE(fat.ok) << fat.output;
  auto ntfs = testkit::CheckNtfsAt(dir / "usb.img", disk.dataStart, disk.dataSectors, dir.path());
  EXPECT_TRUE(ntfs.ok) << ntfs.output;
  EXPECT_EQ(testkit::ReadAllFiles(dir / "usb.img", disk.dataStart), files);
}

TEST(Images, SampleUsbDiskOnGpt) {
  testkit::TempDir dir;
  auto files = testkit::SampleFiles(5, 3000, 7);
  auto disk = testkit::MakeSampleUsbDisk(dir / "usb.img", 100, 40, files, "CORVANE PX", true);
  auto gpt = testkit::VerifyGpt(dir / "usb.img");
  EXPECT_TRUE(gpt.ok) << gpt.output;
  auto dump = testkit::ReadTable(dir / "usb.img");
  ASSERT_EQ(dump.partitions.size(), 2u);
  EXPECT_EQ(dump.partitions[0].name, "Rescue");
  EXPECT_EQ(dump.partitions[1].start + dump.partitions[1].size, disk.dataStart + disk.dataSectors);
  auto fat = testkit::CheckFatAt(dir / "usb.img", disk.rescueStart, disk.rescueSectors, dir.path());
  EXPECT_TRUE(fat.ok) << fat.output;
  EXPECT_EQ(testkit::ReadAllFiles(dir / "usb.img", disk.dataStart), files);
}

TEST(Images, GptTableWithNamesReadsBack) {
  testkit::TempDir dir;
  testkit::MakeSparseFile(dir / "gpt.img", 64 * kMiB);
  testkit::WriteGptTable(dir / "gpt.img", {{2048, 20480, "ef00", "EFI system"}, {0, 0, "0700", "Data, more"}});
  auto v = testkit::VerifyGpt(dir / "gpt.img");
  EXPECT_TRUE(v.ok) << v.output;
  auto dump = testkit::ReadTable(dir / "gpt.img");
  EXPECT_EQ(dump.label, "gpt");
  ASSERT_EQ(dump.partitions.size(), 2u);
  EXPECT_EQ(dump.partitions[0].type, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(dump.partitions[0].name, "EFI system");
  EXPECT_EQ(dump.partitions[1].name, "Data, more");
  EXPECT_EQ(dump.partitions[1].start, 2048u + 20480u);
}

// The checkers must be able to say no, or a test that trusts them proves nothing.
TEST(Images, CheckersRejectDamage) {
  testkit::TempDir dir;
  testkit::MakeFat(dir / "fat", 40 * kMiB, "CORVANE PX", 32);
  testkit::AddFatFiles(dir / "fat", {{"DIR/SUB/A.TXT", "alpha"}, {"B.TXT", std::string(9000, 'b')}});
  EXPECT_TRUE(testkit::CheckFat(dir / "fat").ok);
  auto files = testkit::ReadAllFiles(dir / "fat");
  EXPECT_EQ(files["DIR/SUB/A.TXT"], "alpha");
  EXPECT_EQ(files["B.TXT"], std::string(9000, 'b'));
  // Different values in the two FAT copies' first entry: fsck.fat notices.
  const unsigned char junk[4] = {0x12, 0x34, 0x56, 0x07};
  auto boot = testkit::ReadBytes(dir / "fat", 0, 512);
  std::uint32_t reserved = boot[14] | (boot[15] << 8);
  testkit::WriteBytes(dir / "fat", reserved * 512 + 8, junk, 4);
  EXPECT_FALSE(testkit::CheckFat(dir / "fat").ok);

  testkit::MakeNtfs(dir / "ntfs", 20 * kMiB, "DATA");
  EXPECT_TRUE(testkit::CheckNtfs(dir / "ntfs").ok);
  testkit::WriteBytes(dir / "ntfs", 3, "XXXXXXXX", 8);  // the OEM name "NTFS    "
  EXPECT_FALSE(testkit::CheckNtfs(dir / "ntfs").ok);

  testkit::MakeSparseFile(dir / "mbr.img", 32 * kMiB);
  testkit::WriteMbrTable(dir / "mbr.img", {{2048, 20480, "c"}, {24576, 20480, "7"}});
  EXPECT_TRUE(testkit::VerifyMbr(dir / "mbr.img").ok);
  const unsigned char start4096[4] = {0x00, 0x10, 0x00, 0x00};  // second entry's start LBA -> overlap
  testkit::WriteBytes(dir / "mbr.img", 446 + 16 + 8, start4096, 4);
  EXPECT_FALSE(testkit::VerifyMbr(dir / "mbr.img").ok);
}

// A volume copied into an image over older data: the range reads back as the
// volume, its holes and zero blocks as zeros, and the bytes around it stay.
TEST(Images, CopyIntoOverwritesOldDataWithTheVolumesHolesAsZeros) {
  testkit::TempDir dir;
  const auto image = dir / "image.img";
  const auto volume = dir / "volume.img";
  const std::vector<std::uint8_t> old = testkit::NoiseBytes(12 * kMiB, 3);
  testkit::WriteFile(image, old.data(), old.size());
  // Data, a hole, a written block of zeros, data up to an odd end, then a
  // hole to the volume's end.
  testkit::MakeSparseFile(volume, 9 * kMiB);
  const std::vector<std::uint8_t> a = testkit::NoiseBytes(kMiB + 4096, 5), b = testkit::NoiseBytes(kMiB - 512, 6);
  const std::vector<std::uint8_t> zeros(2 * kMiB, 0);
  testkit::WriteBytes(volume, 0, a.data(), a.size());
  testkit::WriteBytes(volume, 3 * kMiB, zeros.data(), zeros.size());
  testkit::WriteBytes(volume, 5 * kMiB + 512, b.data(), b.size());
  const std::uint64_t at = kMiB + 512;
  testkit::CopyInto(image, at, volume);
  std::vector<std::uint8_t> want = old;
  const std::vector<std::uint8_t> in = testkit::ReadFile(volume);
  std::copy(in.begin(), in.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
  EXPECT_TRUE(testkit::ReadFile(image) == want);
}

}  // namespace

#include "core/platform/drvgate/partition_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/images.h"
#include "testing/testkit.h"

namespace drvgate::detail {
namespace {

// An image file as the table code sees it.
struct ImageDisk {
  explicit ImageDisk(const std::string& path) : path(path) {
    disk.sectorSize = 512;
    disk.sectorCount = std::filesystem::file_size(path) / 512;
    disk.read = [this](std::uint64_t s, std::uint32_t n, void* b) {
      auto data = testkit::ReadBytes(this->path, s * 512, n * 512ull);
      std::memcpy(b, data.data(), data.size());
      return data.size() == n * 512ull ? kSuccess : kReadFault;
    };
    disk.write = [this](std::uint64_t s, std::uint32_t n, const void* b) {
      testkit::WriteBytes(this->path, s * 512, b, n * 512ull);
      return kSuccess;
    };
  }
  std::string path;
  Disk disk;
};

TEST(PartitionTable, DamagedPrimaryGptFallsBackToTheBackup) {
  testkit::TempDir dir;
  std::string img = (dir / "g.img").string();
  testkit::MakeSparseFile(img, 8 << 20);
  testkit::WriteGptTable(img, {{2048, 4096, "0700"}, {6144, 2048, "0700"}});
  ImageDisk d(img);
  std::uint8_t junk[512] = {1, 2, 3};
  testkit::WriteBytes(img, 512, junk, 512);  // the primary header
  PartitionTable t = ReadPartitionTable(d.disk);
  ASSERT_EQ(t.style, PartitionTable::kGpt);
  ASSERT_EQ(t.partitions.size(), 2u);
  EXPECT_EQ(t.partitions[1].first, 6144u);
  // Both copies gone: no table, no volumes.
  testkit::WriteBytes(img, (8 << 20) - 512, junk, 512);
  EXPECT_EQ(ReadPartitionTable(d.disk).style, PartitionTable::kRaw);
}

TEST(PartitionTable, DamagedEntriesAreRefusedNotTrusted) {
  testkit::TempDir dir;
  std::string img = (dir / "g.img").string();
  testkit::MakeSparseFile(img, 8 << 20);
  testkit::WriteGptTable(img, {{2048, 4096, "0700"}});
  ImageDisk d(img);
  // A flipped byte in the primary entry array breaks its CRC; the backup serves.
  std::uint8_t b = testkit::ReadBytes(img, 1024 + 32, 1)[0] ^ 0xFF;
  testkit::WriteBytes(img, 1024 + 32, &b, 1);
  PartitionTable t = ReadPartitionTable(d.disk);
  ASSERT_EQ(t.partitions.size(), 1u);
  EXPECT_EQ(t.partitions[0].first, 2048u);
}

TEST(PartitionTable, HeaderWithValidCrcButAbsurdSizesIsRefused) {
  testkit::TempDir dir;
  std::string img = (dir / "g.img").string();
  testkit::MakeSparseFile(img, 8 << 20);
  testkit::WriteGptTable(img, {{2048, 4096, "0700"}});
  ImageDisk d(img);
  struct Case {
    const char* what;
    void (*spoil)(Codec::GptHeader&);
  } cases[] = {
      {"4G entries", [](Codec::GptHeader& h) { h.entryCount = 0xFFFFFFFF; }},
      {"huge entries", [](Codec::GptHeader& h) { h.entrySize = 0x80000000; }},
      {"odd entry size", [](Codec::GptHeader& h) { h.entrySize = 130; }},
      {"array past the end", [](Codec::GptHeader& h) { h.entriesLba = ~0ull - 1; }},
      {"usable past the end", [](Codec::GptHeader& h) { h.lastUsableLba = 1ull << 40; }},
  };
  auto original = testkit::ReadBytes(img, 512, 512);
  for (const Case& c : cases) {
    // A header whose checksum is right but whose sizes are not: the primary
    // copy is not trusted and the backup serves.
    Codec::GptHeader h = Codec::DecodeGptHeader(original.data());
    c.spoil(h);
    std::vector<std::uint8_t> sector(512, 0);
    Codec::EncodeGptHeader(h, sector.data(), sector.size());
    testkit::WriteBytes(img, 512, sector.data(), sector.size());
    PartitionTable t = ReadPartitionTable(d.disk);
    ASSERT_EQ(t.partitions.size(), 1u) << c.what;
    EXPECT_EQ(t.backupHeaderLba, (8u << 20) / 512 - 1) << c.what;
  }
}

TEST(PartitionTable, EbrLoopAndOutOfDiskEntriesEndCleanly) {
  testkit::TempDir dir;
  std::string img = (dir / "m.img").string();
  testkit::MakeSparseFile(img, 8 << 20);
  testkit::WriteMbrTable(img, {{2048, 2048, "83"}, {4096, 12288, "5"}, {6144, 2048, "83"}, {10240, 2048, "83"}});
  ImageDisk d(img);
  ASSERT_EQ(ReadPartitionTable(d.disk).partitions.size(), 3u);
  // Point the second EBR's link back at the first EBR.
  auto first = testkit::ReadBytes(img, 4096 * 512ull, 512);
  std::uint32_t linkRel = 0;
  std::memcpy(&linkRel, &first[446 + 16 + 8], 4);
  ASSERT_NE(linkRel, 0u);
  std::uint64_t second = 4096 + linkRel;
  std::uint8_t loop[16] = {0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0, 0};  // relative 0 = the first EBR
  testkit::WriteBytes(img, second * 512 + 446 + 16, loop, 16);
  PartitionTable t = ReadPartitionTable(d.disk);
  EXPECT_EQ(t.partitions.size(), 3u);
  // A primary entry that runs past the end of the disk is not a volume.
  std::uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0x00};
  testkit::WriteBytes(img, 446 + 12, huge, 4);
  t = ReadPartitionTable(d.disk);
  for (const Partition& p : t.partitions) EXPECT_NE(p.number, 1u);
}

}  // namespace
}  // namespace drvgate::detail

// Completing MBR and EBR entries whose CHS or LBA fields were zeroed: the
// result must be what sfdisk wrote for the same extents.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/walker.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

using Entry = std::array<std::uint8_t, 16>;

struct TableEntry {
  std::uint64_t tableLba;
  int slot;
  Entry bytes;
};

// Every used entry of the MBR and of the EBR chain behind its extended entry.
std::vector<TableEntry> UsedEntries(const std::filesystem::path& image) {
  std::vector<TableEntry> out;
  auto readTable = [&](std::uint64_t lba) {
    const auto sector = testkit::ReadBytes(image, lba * 512, 512);
    std::vector<Entry> entries(4);
    for (int i = 0; i < 4; ++i) {
      std::memcpy(entries[i].data(), sector.data() + 446 + 16 * i, 16);
      if (entries[i][4] != 0) out.push_back({lba, i, entries[i]});
    }
    return entries;
  };
  auto lbaOf = [](const Entry& e) {
    std::uint32_t v;
    std::memcpy(&v, e.data() + 8, 4);
    return v;
  };
  std::uint64_t base = 0;
  for (const Entry& e : readTable(0)) {
    if (e[4] == 0x05 || e[4] == 0x0F) base = lbaOf(e);
  }
  for (std::uint64_t ebr = base; ebr != 0;) {
    const std::vector<Entry> entries = readTable(ebr);
    ebr = 0;
    for (const Entry& e : entries) {
      if (e[4] == 0x05 || e[4] == 0x0F) ebr = base + lbaOf(e);
    }
  }
  return out;
}

TEST(EntryFill, ZeroedFieldsComeBackAsSfdiskWroteThem) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 128 * testkit::kMiB);
  // Cylinder-aligned extents under sfdisk's 255 heads and 63 sectors (16065
  // sectors a cylinder), so that every end is a true CHS address: a FAT32
  // primary, an extended partition with two logicals, a Linux primary.
  testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()},
                 "label: dos\nstart=63, size=32067, type=c\nstart=32130, size=64260, type=5\n"
                 "start=32193, size=16002, type=83\nstart=48258, size=16002, type=7\n"
                 "start=96390, size=32130, type=83\n");
  const std::vector<TableEntry> entries = UsedEntries(image);
  ASSERT_EQ(entries.size(), 6u);  // 3 in the MBR, a logical and a link in EBR 1, a logical in EBR 2
  testkit::ImagePlainDisk disk(image);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);

  struct Damage {
    const char* what;
    int from, length;
  };
  const Damage damages[] = {
      {"start CHS", 1, 3},
      {"end CHS", 5, 3},
      {"both CHS", 1, 3},
      {"start LBA", 8, 4},
      {"sector count", 12, 4},
  };
  for (const TableEntry& t : entries) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(d.what) + " of slot " + std::to_string(t.slot) + " in the table at " +
                   std::to_string(t.tableLba));
      Entry e = t.bytes;
      std::memset(e.data() + d.from, 0, d.length);
      if (std::string(d.what) == "both CHS") std::memset(e.data() + 5, 0, 3);
      EXPECT_TRUE(FillEntryChsOrLba(e.data(), disk, t.tableLba));
      EXPECT_EQ(e, t.bytes);
    }
    // An entry with both forms is left alone.
    Entry whole = t.bytes;
    EXPECT_FALSE(FillEntryChsOrLba(whole.data(), disk, t.tableLba));
    EXPECT_EQ(whole, t.bytes);
  }
}

TEST(EntryFill, UnusableAddressesChangeNothing) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::ImagePlainDisk disk(image);  // 255 heads, 63 sectors, 8 cylinders
  struct Case {
    const char* what;
    Entry bytes;
  };
  const Case cases[] = {
      {"empty entry", {}},
      // Start CHS with sector 0 and no LBA: no address to take.
      {"sector 0", {0, 1, 0, 0, 0x83, 0xFE, 0x3F, 0x05, 0, 0, 0, 0, 0x10, 0, 0, 0}},
      // Cylinder 1023 on a disk of 8 cylinders: beyond the geometry.
      {"cylinder past the disk", {0, 0, 0xC1, 0xFF, 0x83, 0xFE, 0xFF, 0xFF, 0, 0, 0, 0, 0x10, 0, 0, 0}},
      // An end before the start would give a count of zero or less.
      {"end before start", {0, 0, 0x01, 0x02, 0x83, 0xFE, 0x3F, 0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Entry e = c.bytes;
    EXPECT_FALSE(FillEntryChsOrLba(e.data(), disk, 0));
    EXPECT_EQ(e, c.bytes);
  }
}

}  // namespace

// Alignment rules, CHS arithmetic and the CHS fields of MBR entries.
#include <gtest/gtest.h>

#include <cstring>

#include "core/fdisk/align.h"
#include "core/fdisk/stddisk.h"

namespace {

constexpr std::uint64_t kLarge = (1ull << 24) - 1;  // last sector of an 8 GiB disk
constexpr std::uint64_t k4GiB = (1ull << 23) - 1;   // last sector of exactly 4 GiB

// One row of the rule table. A row with ok false repeats its input in out, because a rule that
// fails must leave the position as it was.
struct RuleCase {
  const char* what;
  std::uint64_t lastSector;
  std::uint32_t physOffset;  // alignment offset in logical sectors
  std::uint32_t physBytes;   // 0: as logical
  // The unit in sectors comes first, with 0 leaving its choice to the mode, followed by the mode.
  AlignmentSetting setting;
  int kind;
  std::uint64_t in;
  bool ok;
  std::uint64_t out;
};

// Positions are 512-byte sectors, so a 1 MiB unit is 2048 of them and 2049 moves up to 4096 or
// down to 2048. With 4096-byte physical sectors and offset 1, boundaries shift by 7: 2049 moves up
// to 2055, the first shifted boundary not below it, and not to 4103. The mixed kind 5 row ends one
// sector before such a boundary, 4096 + 7 - 1 = 4102. A unit of 3 sectors gets no shift, so 4
// simply goes up to 6.
const RuleCase kRuleCases[] = {
    // Unit size switch at 4 GiB.
    {"4 GiB uses 64 KiB units", k4GiB, 0, 0, {0, kAlignMegabyte}, 2, 1, true, 128},
    {"one sector more uses 1 MiB units", k4GiB + 1, 0, 0, {0, kAlignMegabyte}, 2, 1, true, 2048},
    // Zero positions.
    {"kind 2 at 0", kLarge, 0, 0, {0, kAlignMegabyte}, 2, 0, true, 2048},
    {"kind 0 at 0 fails", kLarge, 0, 0, {0, kAlignMegabyte}, 0, 0, false, 0},
    {"kind 6 at 0", kLarge, 0, 0, {0, kAlignMegabyte}, 6, 0, true, 2048},
    {"whole-disk kind 2 at 0", kLarge, 0, 0, {0, kAlignWholeDisk}, 2, 0, true, 0},
    // Moving kinds on 1 MiB units.
    {"kind 2 rounds up", kLarge, 0, 0, {0, kAlignMegabyte}, 2, 2049, true, 4096},
    {"kind 2 keeps a boundary", kLarge, 0, 0, {0, kAlignMegabyte}, 2, 4096, true, 4096},
    {"kind 0 rounds down", kLarge, 0, 0, {0, kAlignMegabyte}, 0, 2049, true, 2048},
    {"kind 4 ends before", kLarge, 0, 0, {0, kAlignMegabyte}, 4, 2049, true, 2047},
    {"kind 4 in unit 0 fails", kLarge, 0, 0, {0, kAlignMegabyte}, 4, 100, false, 100},
    {"kind 9 ends the unit", kLarge, 0, 0, {0, kAlignMegabyte}, 9, 2049, true, 4095},
    {"kind 12 at a boundary steps back", kLarge, 0, 0, {0, kAlignMegabyte}, 12, 2048, true, 0},
    {"kind 12 inside a unit", kLarge, 0, 0, {0, kAlignMegabyte}, 12, 3000, true, 2048},
    {"kind 2 in the last unit fails", kLarge, 0, 0, {0, kAlignMegabyte}, 2, kLarge, false, kLarge},
    // Test-only kinds never move.
    {"kind 14 off a boundary", kLarge, 0, 0, {0, kAlignMegabyte}, 14, 2049, false, 2049},
    {"kind 16 off a boundary", kLarge, 0, 0, {0, kAlignMegabyte}, 16, 2049, false, 2049},
    {"kind 16 on a boundary", kLarge, 0, 0, {0, kAlignMegabyte}, 16, 2048, true, 2048},
    {"kind 19 at a unit end", kLarge, 0, 0, {0, kAlignMegabyte}, 19, 4095, true, 4095},
    {"kind 19 elsewhere", kLarge, 0, 0, {0, kAlignMegabyte}, 19, 4094, false, 4094},
    {"kind 21 has no class", kLarge, 0, 0, {0, kAlignMegabyte}, 21, 2049, false, 2049},
    // CHS geometry 63 x 16 (1008 sectors per cylinder).
    {"CHS kind 2", kLarge, 0, 0, {0, kAlignChs}, 2, 1009, true, 2016},
    {"CHS kind 6 next track", kLarge, 0, 0, {0, kAlignChs}, 6, 62, true, 63},
    {"CHS kind 7 at a track start", kLarge, 0, 0, {0, kAlignChs}, 7, 63, true, 63},
    {"CHS kind 11 previous track end", kLarge, 0, 0, {0, kAlignChs}, 11, 100, true, 62},
    {"CHS kind 11 first track fails", kLarge, 0, 0, {0, kAlignChs}, 11, 10, false, 10},
    {"CHS kind 17 head 1", kLarge, 0, 0, {0, kAlignChs}, 17, 63, true, 63},
    {"unknown mode acts as CHS", kLarge, 0, 0, {0, 9}, 2, 1009, true, 2016},
    {"sector mode keeps everything", kLarge, 0, 0, {0, kAlignSector}, 2, 12345, true, 12345},
    // 512-byte logical, 4096-byte physical sectors.
    {"offset 1 gives boundary + 7", kLarge, 1, 4096, {0, kAlignMegabyte}, 2, 2049, true, 2055},
    {"offset 1 raises small positions", kLarge, 1, 4096, {0, kAlignMegabyte}, 2, 3, true, 2055},
    {"offset 1 keeps a corrected boundary", kLarge, 1, 4096, {0, kAlignMegabyte}, 2, 2055, true, 2055},
    {"offset 8 gives boundary + 8", kLarge, 8, 4096, {0, kAlignMegabyte}, 2, 2049, true, 2056},
    {"class 2 kind gets no correction", kLarge, 1, 4096, {0, kAlignMegabyte}, 3, 2049, true, 4096},
    {"unit 3 is no multiple of 8", kLarge, 1, 4096, {3, kAlignChs}, 2, 4, true, 6},
    {"unit 16 is corrected", kLarge, 1, 4096, {16, kAlignChs}, 2, 9, true, 23},
    {"CHS mode gets no correction", kLarge, 1, 4096, {0, kAlignChs}, 2, 1009, true, 2016},
    // Mixed mode: class-1 kinds on CHS, the rest on megabyte units.
    {"mixed kind 4 on CHS", kLarge, 1, 4096, {0, kAlignMixed}, 4, 2049, true, 2015},
    {"mixed kind 5 on units, corrected", kLarge, 1, 4096, {0, kAlignMixed}, 5, 5000, true, 4102},
};

TEST(AlignmentRules, Table) {
  for (const RuleCase& c : kRuleCases) {
    // A new disk for each row keeps the size and the physical pair of one row from reaching the
    // next; its sector size is the 512 bytes set by the constructor.
    stddisk disk;
    disk.SetLastSector(c.lastSector);
    disk.SetReportedPhysicalSector(c.physOffset, c.physBytes);
    std::uint64_t position = c.in;
    EXPECT_EQ(ApplyAlignmentRule(c.kind, position, disk, c.setting), c.ok) << c.what;
    // Checked for failing rules as well, which is how a position changed before a failure would
    // show up.
    EXPECT_EQ(position, c.out) << c.what;
  }
}

TEST(AlignmentRules, OverrideReplacesTheReportedPair) {
  stddisk disk;
  disk.SetLastSector(kLarge);
  // The reported pair has to be stored before the override, because SetPhysicalSectorOverride
  // compares against it to decide whether there is anything to override.
  disk.SetReportedPhysicalSector(0, 512);
  disk.SetPhysicalSectorOverride(1, 4096);
  std::uint64_t position = 2049;
  ASSERT_TRUE(ApplyAlignmentRuleWithMode(2, position, disk, kAlignMegabyte));
  EXPECT_EQ(position, 2055u);
  // Taking the override reports that it was set and drops it in the same step, so the second call
  // finds nothing.
  EXPECT_TRUE(disk.TakePhysicalSectorOverride());
  EXPECT_FALSE(disk.TakePhysicalSectorOverride());
  // The rule rewrote the variable, so the start value is needed again. With the reported pair back
  // in force the result is the plain boundary 4096 and no longer 2055.
  position = 2049;
  ASSERT_TRUE(ApplyAlignmentRuleWithMode(2, position, disk, kAlignMegabyte));
  EXPECT_EQ(position, 4096u);
  // Storing the reported pair clears the override.
  disk.SetPhysicalSectorOverride(0, 512);
  EXPECT_FALSE(disk.TakePhysicalSectorOverride());
}

TEST(AlignmentRules, AlignedSizeEndsOnATrack) {
  stddisk disk;
  disk.SetLastSector(1000);  // 63 x 16 geometry: track ends at 62, 125, ... 944, 1007
  // Sector 1000 lies in the track from 945 to 1007, which the disk does not hold completely, so
  // the result is the end of the track before it.
  EXPECT_EQ(disk.GetAlignedSize(), 944u);
}

TEST(Chs, ConversionsRoundTrip) {
  // 63 sectors per track, heads 0 to 254 and cylinders 0 to 1000, which makes 255 * 63 = 16065
  // sectors per cylinder.
  DiskGeometry g{63, 254, 1000};
  // The values sit on both sides of a track edge (62, 63) and of a cylinder edge (16064, 16065).
  // The last one falls in cylinder 7684, beyond the geometry's 1000, so the conversion must not
  // clamp.
  for (std::uint64_t lba : {0ull, 62ull, 63ull, 16064ull, 16065ull, 123456789ull}) {
    ChsAddress chs = LbaToChs(lba, g);
    EXPECT_EQ(ChsToLba(chs, g), lba);
  }
  ChsAddress a = LbaToChs(2048, g);
  EXPECT_EQ(a.cylinder, 0u);
  EXPECT_EQ(a.head, 32);
  // 2048 is 32 * 63 + 32, and sectors count from 1, so the remainder 32 is sector 33 of head 32.
  EXPECT_EQ(a.sector, 33);
  // The fields are sector, head and cylinder. The largest address still fits, while sector 64,
  // sector 0 and cylinder 1001 each fall outside.
  EXPECT_TRUE(ChsFitsGeometry({63, 254, 1000}, g));
  EXPECT_FALSE(ChsFitsGeometry({64, 0, 0}, g));
  EXPECT_FALSE(ChsFitsGeometry({0, 0, 0}, g));
  EXPECT_FALSE(ChsFitsGeometry({1, 0, 1001}, g));
}

TEST(Chs, EntryFields) {
  stddisk disk;
  disk.SetLastSector(100'000'000 - 1);
  disk.SetCHSGeometry(63, 254);
  std::uint8_t entry[16] = {};
  // The status and type bytes next to the address fields are filled so that the checks below
  // notice if an update spills into them.
  entry[0] = 0x80;
  entry[4] = 0x07;
  // Start 2048: C/H/S 0/32/33.
  EXPECT_TRUE(UpdateEntryChs(entry, 2048, disk, false));
  EXPECT_EQ(entry[0], 0x80);
  EXPECT_EQ(entry[1], 32);
  EXPECT_EQ(entry[2], 33);
  EXPECT_EQ(entry[3], 0);
  // The same address a second time changes no byte, and the result says so.
  EXPECT_FALSE(UpdateEntryChs(entry, 2048, disk, false));
  // An end inside a cylinder is written as the largest address.
  EXPECT_TRUE(UpdateEntryChs(entry + 4, 20000, disk, true));
  // Passing entry + 4 puts the three address bytes at 5 to 7, so the type byte takes the place of
  // the status byte and must survive.
  EXPECT_EQ(entry[4], 0x07);
  EXPECT_EQ(entry[5], 254);
  // 20000 lies in cylinder 1 at head 62, not at a cylinder end. The largest address is head 254,
  // sector 63, cylinder 1023, whose two top bits share this byte with the sector.
  EXPECT_EQ(entry[6], 63 | 0xC0);
  EXPECT_EQ(entry[7], 0xFF);
  // A start beyond cylinder 1023 keeps its true head and sector.
  const std::uint64_t lba = 2000ull * 255 * 63 + 5 * 63 + 9;
  EXPECT_TRUE(UpdateEntryChs(entry, lba, disk, false));
  EXPECT_EQ(entry[1], 5);
  // The position is cylinder 2000, head 5, sector 10. Only the cylinder is cut to 1023, which
  // fills the two top bits here and the whole next byte.
  EXPECT_EQ(entry[2], 10 | 0xC0);
  EXPECT_EQ(entry[3], 0xFF);
}

}  // namespace

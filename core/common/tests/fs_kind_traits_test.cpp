/*
 * Pins down the tables that map a filesystem kind number to its label length, serial size,
 * families and compatibility. Kinds 0 to 23 are checked against plain number ranges, so
 * renumbering a kind breaks these tests. Numbers outside the table must answer 0 or false.
 */
#include "core/common/fs_kind_traits.h"

#include <gtest/gtest.h>

namespace {

TEST(FsKindTraitsTest, LabelsAndSerials) {
  struct Case {
    std::int32_t kind;
    std::uint32_t label;
    std::uint32_t serial;
  };
  // The last three rows lie outside the table: one past the end, negative, and far too large for
  // an index.
  const Case cases[] = {{0, 0, 0},   {1, 16, 16},  {9, 12, 16},  {10, 32, 8}, {13, 11, 4}, {15, 11, 4},
                        {16, 15, 4}, {17, 16, 16}, {18, 0, 0},   {19, 0, 16}, {20, 0, 0},  {21, 0, 16},
                        {22, 0, 0},  {23, 32, 16}, {24, 0, 0},   {-1, 0, 0},  {1 << 30, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(GetFsMaxLabelLength(c.kind), c.label) << c.kind;
    EXPECT_EQ(GetFsSerialSize(c.kind), c.serial) << c.kind;
  }
}

TEST(FsKindTraitsTest, Families) {
  EXPECT_TRUE(FsKindIsReiserJfsExtOrVinum(21));
  EXPECT_FALSE(FsKindIsReiserJfsExtOrVinum(7));
  EXPECT_TRUE(FsKindIsReiserExtOrHfs(7));
  EXPECT_FALSE(FsKindIsReiserExtOrHfs(3));
  // HPFS is Windows-native but not readable; swap has a label but no family;
  // XFS is Linux-native but neither ext nor Reiser.
  EXPECT_TRUE(FsKindIsWindowsNative(13));
  EXPECT_FALSE(IsFsTypeReadable(13));
  // The predicates share one signature, so the list deduces to function pointers and one loop can
  // try the same kinds on each.
  for (auto family : {FsKindIsExtNtfsOrFat, FsKindIsReiserExtOrHfs, FsKindIsReiserJfsExtOrVinum, FsKindIsExt,
                      FsKindIsFatFamily, IsFsTypeReadable, FsKindIsLinuxNative, FsKindIsWindowsNative}) {
    EXPECT_FALSE(family(17));
    EXPECT_FALSE(family(24));
    EXPECT_FALSE(family(-1));
  }
  EXPECT_TRUE(FsKindIsLinuxNative(9));
  EXPECT_FALSE(FsKindIsExt(9));
  EXPECT_FALSE(FsKindIsReiserJfsExtOrVinum(9));
  for (std::int32_t kind = 0; kind < 24; ++kind) {
    EXPECT_EQ(FsKindIsExt(kind), kind >= 4 && kind <= 6) << kind;
    EXPECT_EQ(FsKindIsFatFamily(kind), kind >= 14 && kind <= 16) << kind;
    EXPECT_EQ(FsKindIsWindowsNative(kind), kind >= 10 && kind <= 16) << kind;
    EXPECT_EQ(FsKindIsLinuxNative(kind), (kind >= 1 && kind <= 6) || kind == 9) << kind;
    // Kind 13 is the gap in the readable range, although it counts as Windows-native.
    EXPECT_EQ(IsFsTypeReadable(kind), (kind >= 1 && kind <= 12) || (kind >= 14 && kind <= 16)) << kind;
    EXPECT_EQ(FsKindIsExtNtfsOrFat(kind), FsKindIsExt(kind) || kind == 10 || FsKindIsFatFamily(kind)) << kind;
  }
}

TEST(FsKindTraitsTest, Compatibility) {
  struct Case {
    std::int32_t expected, offered;
    bool accepted;
  };
  // The relation is neither symmetric nor reflexive. Kind 6 accepts 4 but 4 does not accept 6,
  // while 14 and 15 accept each other. Equal kinds are not enough either: 10 accepts itself, but
  // 16, 1, 9 and 22 do not.
  const Case cases[] = {{6, 4, true},   {4, 6, false},  {5, 6, true},   {14, 15, true}, {15, 14, true},
                        {16, 16, false}, {0, 0, true},   {10, 10, true}, {10, 14, false}, {17, 17, true},
                        {1, 1, false},   {9, 9, false},  {22, 22, false}, {24, 24, false}, {-1, -1, false},
                        {15, 16, false}, {5, 24, false}};
  for (const Case& c : cases)
    EXPECT_EQ(IsFsTypeCompatible(c.expected, c.offered), c.accepted) << c.expected << " <- " << c.offered;
}

}  // namespace

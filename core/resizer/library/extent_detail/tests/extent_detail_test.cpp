// The extent collection: extents kept in logical order whatever the order of
// arrival, blocks that continue the last extent joining it, and every
// overlap (a block met twice) refused without changing what is held.
#include <gtest/gtest.h>

#include "core/resizer/library/errors.h"
#include "core/resizer/library/extent_detail/extent_detail.h"
#include "testing/thrown_code.h"

namespace extent_detail_test {

using Collection = resizer::ExtentCollectionDetail<>;

TEST(ExtentCollection, KeepsOrderJoinsBlocksAndFinds) {
  Collection c;
  EXPECT_EQ(c.Append({0, 900, 4, true}), 4u);
  EXPECT_EQ(c.Append({100, 5000, 10, false}), 110u);
  c.AddBlock(110, 5010);  // continues the extent appended last
  c.AddBlock(111, 7000);  // physically elsewhere: a new extent
  c.AddBlock(50, 50);
  c.AddBlock(51, 51);
  ASSERT_EQ(c.Count(), 4u);
  EXPECT_EQ(c.Get(0).start, 0u);
  EXPECT_EQ(c.Get(1).start, 50u);
  EXPECT_EQ(c.Get(1).count, 2u);
  EXPECT_EQ(c.Get(2).count, 11u);
  EXPECT_EQ(c.Get(3).physical, 7000u);
  EXPECT_EQ(c.Total(), 4u + 2 + 11 + 1);
  EXPECT_EQ(c.End(), 112u);
  EXPECT_EQ(c.Find(3)->start, 0u);
  EXPECT_EQ(c.Find(4)->start, 50u);   // in a gap: the next extent
  EXPECT_EQ(c.Find(105)->start, 100u);
  EXPECT_EQ(c.Find(112), nullptr);
  EXPECT_EQ(testkit::ThrownCode([&] { static_cast<void>(c.Get(4)); }), Msg::Id::ResizerCorruptInode);

  Collection other;
  other.AppendBlock(0);  // block 0 is never gathered
  other.AppendBlock(9);
  c.Swap(other);
  EXPECT_EQ(c.Count(), 1u);
  EXPECT_EQ(other.Count(), 4u);
  other.Clear();
  EXPECT_EQ(other.Count() + other.Total() + other.End(), 0u);
}

TEST(ExtentCollection, RefusesOverlapsAndEmptyExtents) {
  struct Case {
    resizer::ExtentRecord extent;
  } cases[] = {{{10, 10, 1, false}},  {{19, 19, 1, false}}, {{5, 5, 6, false}},
               {{15, 15, 10, false}}, {{0, 0, 100, false}}, {{30, 30, 0, false}}};
  for (const Case& k : cases) {
    Collection c;
    c.Append({10, 10, 10, false});
    EXPECT_EQ(testkit::ThrownCode([&] { c.Append(k.extent); }), Msg::Id::ResizerCorruptInode) << k.extent.start;
    EXPECT_EQ(c.Count(), 1u);
    EXPECT_EQ(c.Total(), 10u);
  }
  // A block freed twice: it lies inside the last extent, or the last extent
  // would grow into the next one.
  Collection c;
  c.AppendBlock(20);
  c.AppendBlock(10);
  c.AppendBlock(11);
  EXPECT_EQ(testkit::ThrownCode([&] { c.AppendBlock(20); }), Msg::Id::ResizerCorruptInode);
  Collection d;
  d.AppendBlock(12);
  d.AppendBlock(10);
  d.AppendBlock(11);
  EXPECT_EQ(testkit::ThrownCode([&] { d.AppendBlock(12); }), Msg::Id::ResizerCorruptInode);
  EXPECT_EQ(d.Total(), 3u);
}

}  // namespace extent_detail_test

// The property-name table: the batch text relies on its order and lookups.
#include "core/da_api/property_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "properties/property_ids.h"

namespace {

// The order check accepts equal neighbours because vol_mount_point fills two rows, both numbered
// 401.
TEST(PropertyNames, HoldsEveryNameOnceInByteOrderClosedByAnEmptyRow) {
  const auto rows = DaPropertyNames();
  ASSERT_EQ(rows.size(), 397u);  // 396 names and the closing row
  EXPECT_EQ(rows.back().name, nullptr);
  EXPECT_EQ(rows.back().number, 0u);
  int mountPoints = 0;
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    ASSERT_NE(rows[i].name, nullptr);
    if (std::strcmp(rows[i].name, "vol_mount_point") == 0) {
      ++mountPoints;
      EXPECT_EQ(rows[i].number, 401u);
    }
    // The closing row has a null name, which strcmp must not receive. With 397 rows the last pair
    // compared is 394 and 395; at i = 395 the neighbour would be the closing row.
    if (i + 2 < rows.size()) EXPECT_LE(std::strcmp(rows[i].name, rows[i + 1].name), 0) << rows[i].name;
  }
  EXPECT_EQ(mountPoints, 2);
}

TEST(PropertyNames, LookupsGoBothWays) {
  struct Case {
    const char* name;
    std::uint64_t number;
  };
  for (const Case& c : {Case{"unknown", 0}, Case{"begin", DaProp::kBegin}, Case{"size", DaProp::kSize},
                        Case{"sector_size", DaProp::kSectorSize}, Case{"op_mark", DaProp::kOpMark},
                        Case{"tmp", DaProp::kTmp}, Case{"disk_size1", DaProp::kDiskSize1}, Case{"commit", 411},
                        Case{"restore_files", 413}, Case{"vol_mount_point", 401}}) {
    // No case expects 12345, so a lookup that returns true without storing a number fails the next
    // check, even for "unknown", whose number is 0.
    std::uint64_t number = 12345;
    EXPECT_TRUE(DaPropertyNumberOf(c.name, number)) << c.name;
    EXPECT_EQ(number, c.number) << c.name;
    // 401 has two rows, but both hold the same name, so the reverse lookup may return either.
    EXPECT_STREQ(DaPropertyNameOf(c.number), c.name);
  }
  std::uint64_t number = 0;
  EXPECT_FALSE(DaPropertyNumberOf("Begin", number));  // bytes compare exactly
  EXPECT_FALSE(DaPropertyNumberOf(nullptr, number));
  EXPECT_EQ(DaPropertyNameOf(31), nullptr);  // a number without a name
  EXPECT_EQ(DaPropertyNameOf(76), nullptr);
}

}  // namespace

/*
 * Checks the multi-string helpers and the order of the RegValueData alternatives on data in
 * memory, with no registry behind them.
 */
#include "core/common/registry/reg_key.h"

#include <gtest/gtest.h>

namespace {

TEST(RegKeyTest, MultiStringJoinAndSplit) {
  const std::u16string joined = Common::JoinMultiString({u"a", u"bc"});
  // The length is passed because the literal contains 0 characters, and a conversion without it
  // would stop at the first.
  EXPECT_EQ(joined, std::u16string(u"a\0bc\0\0", 6));
  EXPECT_EQ(Common::TextBytes(joined).size(), 12u);
  EXPECT_EQ(Common::JoinMultiString({}), std::u16string(u"\0", 1));
  // An empty string ends the list; so does the end of the data.
  const std::u16string stored(u"a\0\0b\0", 5);
  EXPECT_EQ(Common::SplitMultiString(stored.data(), stored.size()), (std::vector<std::u16string>{u"a"}));
  const std::u16string open(u"x\0yz", 4);
  EXPECT_EQ(Common::SplitMultiString(open.data(), open.size()), (std::vector<std::u16string>{u"x", u"yz"}));
  EXPECT_TRUE(Common::SplitMultiString(nullptr, 0).empty());
}

// Reordering the alternatives would still compile, yet change the indexes that callers rely on.
TEST(RegKeyTest, VariantIndexesAreTheInterface) {
  Common::RegValueData d = std::uint32_t{5};
  EXPECT_EQ(d.index(), 2u);
  d = std::uint64_t{5};
  EXPECT_EQ(d.index(), 3u);
  d = std::vector<std::uint8_t>{};
  EXPECT_EQ(d.index(), 4u);
}

}  // namespace

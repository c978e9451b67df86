/*
 * Checks the built-in message catalogue at byte level, the acceptance test for catalogue blocks,
 * and the text lookup. The first test walks the self-relative offsets of the raw block, while the
 * later ones go through the public calls and change a private copy where they need a bad block. A
 * separate test steers the IsWinPE answer through a registry text file that the CORVANE_REGISTRY
 * environment variable names.
 */
#include "core/common/message_catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "messages/core_common.h"
#include "testing/testkit.h"

namespace {

std::uint32_t U32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The built-in block must be a valid catalogue: size word, layout value, every
// slot pointing inside the block at a terminated text of the slot's kind.
TEST(CatalogTest, BuiltinBlockIsWellFormed) {
  const unsigned char* c = Common::BuiltinCatalog();
  const std::size_t size = Common::BuiltinCatalogSize();
  // The reads in the loop below are bounded by this size, so a wrong size word has to stop the
  // test here.
  ASSERT_EQ(U32(c), size);
  ASSERT_EQ(U32(c + 4), Common::kCatalogLayout);
  const std::size_t firstText = 8 + 4 * std::size_t{Common::kCatalogSlots};
  EXPECT_EQ(firstText, 15904u);
  const unsigned char* kinds = Common::BuiltinSlotKinds();
  for (std::uint32_t k = 0; k < Common::kCatalogSlots; ++k) {
    std::int32_t d;
    std::memcpy(&d, c + 8 + 4 * k, 4);
    // An offset counts from its own slot word, not from the block start: for a text at byte 15904,
    // slot 0 (at byte 8) would hold 15896 and slot 1 (at byte 12) 15892.
    std::int64_t at = 8 + 4 * std::int64_t{k} + d;
    ASSERT_GE(at, static_cast<std::int64_t>(firstText)) << k;
    ASSERT_LT(at, static_cast<std::int64_t>(size)) << k;
    if (kinds[k] == 2) {
      ASSERT_EQ(at % 2, 0) << k;
      // Moves by whole 16-bit units, because a single zero byte is normal in UTF-16 text. The walk
      // ends with p + 1 inside the block just when it met a zero pair.
      std::int64_t p = at;
      while (p + 1 < static_cast<std::int64_t>(size) && (c[p] | c[p + 1])) p += 2;
      ASSERT_LT(p + 1, static_cast<std::int64_t>(size)) << "unterminated wide text in slot " << k;
    } else {
      ASSERT_NE(std::memchr(c + at, 0, size - at), nullptr) << k;
    }
  }
}

TEST(CatalogTest, LookupGivesBuiltinEnglish) {
  EXPECT_EQ(std::u16string(Common::LocalizeText(Msg::NullReference)), u"Attempt to use null reference.");
}

TEST(CatalogTest, AcceptsOnlyRightSizeAndLayout) {
  std::vector<unsigned char> block(Common::BuiltinCatalog(), Common::BuiltinCatalog() + Common::BuiltinCatalogSize());
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(block.data() + at, &v, 4); };
  EXPECT_TRUE(Common::IsAcceptableCatalog(block.data(), block.size()));
  EXPECT_FALSE(Common::IsAcceptableCatalog(block.data(), block.size() - 4));  // size word differs from the file size
  // 3974 is the slot count, (15904 - 8) / 4, which must not pass as the layout value.
  put(4, 3974);
  EXPECT_FALSE(Common::IsAcceptableCatalog(block.data(), block.size()));
  put(4, 3978);
  put(0, 16);
  EXPECT_FALSE(Common::IsAcceptableCatalog(block.data(), 16));  // the header alone
  EXPECT_FALSE(Common::IsAcceptableCatalog(block.data(), 0));
  EXPECT_FALSE(Common::IsAcceptableCatalog(nullptr, 16));
}

TEST(CatalogTest, LookupKeepsErrno) {
  errno = 1234;
  Common::LocalizeText(Msg::NullReference);
  EXPECT_EQ(errno, 1234);
}

}  // namespace

namespace {

TEST(WinPeTest, AnsweredByTheMiniNtKey) {
  testkit::TempDir dir;
  ::setenv("CORVANE_REGISTRY", (dir / "registry.reg").c_str(), 1);
  EXPECT_FALSE(Common::IsWinPE());  // no registry file at all
  testkit::WriteFile(dir / "registry.reg",
                     "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control]\n");
  EXPECT_FALSE(Common::IsWinPE());
  testkit::WriteFile(dir / "other.reg",
                     "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\MiniNT]\n");
  ::setenv("CORVANE_REGISTRY", (dir / "other.reg").c_str(), 1);
  // The bare key is enough, with no values under it. The checks do not abort the test, so a failed
  // one still reaches the unsetenv.
  EXPECT_TRUE(Common::IsWinPE());
  ::unsetenv("CORVANE_REGISTRY");
}

}  // namespace

/*
 * Checks which hive files are refused at open, how cells are handed out and freed during a
 * session, and what the close leaves on disk. The tests that open a hive start from an empty one
 * of 8192 bytes, a 4096-byte base block and one bin, and some patch it first. Releasing the last
 * provider pointer closes the hive, so checks of the final bytes come after the scope that holds
 * it. Cell offsets count from the end of the base block and file positions from its start, hence
 * the 4096 added between them.
 */
#include "core/common/registry/raw/file_pro.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hive_test_util.h"

namespace {

using Common::hive_provider;
using hivetest::Le32;

// The folder object dies on return, so the provider must work without it. Callers that expect a
// refusal pass `error` and get a null pointer; the root offset is dropped because these tests work
// on cells, not keys.
std::shared_ptr<hive_provider> OpenProvider(const testkit::TempDir& tmp, const char16_t* name, bool readOnly,
                                            Common::Error* error = nullptr) {
  std::unique_ptr<posix_dir> dir(posix_dir::Open(tmp.path().string()));
  std::shared_ptr<hive_provider> p;
  std::uint64_t root = 0;
  Common::Error e = hive_provider::Create(*dir, name, readOnly, p, root);
  if (error) *error = e;
  return p;
}

// Stores v with its low byte first, so 0x12345678 becomes 78 56 34 12. The base block's checksum
// is not updated; a caller that wants a valid one must recompute it afterwards.
void Patch32(const std::filesystem::path& file, std::uint64_t at, std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  testkit::WriteBytes(file, at, b, 4);
}

TEST(HiveProviderTest, ChecksumRule) {
  std::uint8_t block[4096] = {};
  EXPECT_EQ(Common::hive::BaseBlockChecksum(block), 1u) << "an XOR of 0 is stored as 1";
  // The XOR is now 0xFFFFFFFF, which is stored as 0xFFFFFFFE. The next step gets the same result
  // without that replacement, as 0xFFFFFFFF ^ 1.
  std::memset(block, 0xFF, 4);
  EXPECT_EQ(Common::hive::BaseBlockChecksum(block), 0xFFFFFFFEu);
  block[4] = 0x01;
  EXPECT_EQ(Common::hive::BaseBlockChecksum(block), 0xFFFFFFFEu) << "a true XOR of 0xFFFFFFFE stays";
  block[0x1FC] = 0x55;  // the checksum field itself is not part of the sum
  EXPECT_EQ(Common::hive::BaseBlockChecksum(block), 0xFFFFFFFEu);
}

TEST(HiveProviderTest, BadBaseBlocksAreRefusedUntouched) {
  // Sizes at 0x28 leave out the base block: 4000 is no multiple of 4096, and 8192 is more than the
  // 4096 bytes of bins present. Positions from 4096 on lie in the first bin's header, which the
  // checksum does not cover, so those cases need no new one.
  struct Case {
    const char* what;
    std::uint64_t at;
    std::uint32_t value;
    bool fixChecksum;
  } cases[] = {
      {"checksum", 0x1FC, 0x12345678, false}, {"signature", 0, 0x66676572 ^ 1, true},
      {"minor 0", 0x18, 0, true},             {"minor 6", 0x18, 6, true},
      {"major 2", 0x14, 2, true},             {"format 2", 0x20, 2, true},
      {"size not whole blocks", 0x28, 4000, true}, {"size past the file", 0x28, 8192, true},
      {"first bin offset", 4096 + 4, 0x1000, false}, {"bin size 0", 4096 + 8, 0, false},
      {"bin signature", 4096, 0x6E696268 ^ 0x20, false},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    const auto path = tmp / "H";
    testkit::MakeEmptyHive(path);
    Patch32(path, c.at, c.value);
    // With a stale checksum the open could fail for that alone, and the patched field would go
    // untested. The checksum case skips this, since it would undo the patch.
    if (c.fixChecksum) testkit::FixHiveChecksum(path);
    const auto before = testkit::ReadFile(path);
    // The writable pass matters for the comparison below: a writable open may change the file, so
    // a refusal has to come before any write.
    for (bool readOnly : {true, false}) {
      Common::Error e;
      EXPECT_EQ(OpenProvider(tmp, u"H", readOnly, &e), nullptr) << c.what;
      EXPECT_EQ(e.GetCode(), 0xBE004Fu) << c.what;
    }
    EXPECT_EQ(testkit::ReadFile(path), before) << c.what;
  }
}

// Sequence numbers that differ mark a hive whose last write was cut short:
// it is neither read nor changed, and the file is left as it is.
TEST(HiveProviderTest, ADirtyHiveIsRefusedAndLeftAsItIs) {
  // The numbers differ in both directions and by 1 as well as 2, so no order or distance is
  // accepted. The checksum is made valid again to leave this as the only defect.
  struct Case {
    std::uint32_t primary, secondary;
  } cases[] = {{7, 5}, {5, 7}, {6, 5}};
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    const auto path = tmp / "H";
    testkit::MakeEmptyHive(path);
    Patch32(path, 4, c.primary);
    Patch32(path, 8, c.secondary);
    testkit::FixHiveChecksum(path);
    const auto before = testkit::ReadFile(path);
    for (bool readOnly : {true, false}) {
      Common::Error e;
      EXPECT_EQ(OpenProvider(tmp, u"H", readOnly, &e), nullptr) << c.primary << " " << c.secondary;
      EXPECT_EQ(e.GetCode(), Common::hive::DirtyHiveId());
    }
    EXPECT_EQ(testkit::ReadFile(path), before);
  }
}

TEST(HiveProviderTest, WritableOpenCutsTrailingBytes) {
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  testkit::WriteBytes(path, 8192, "tail", 4);
  // The returned pointer is a temporary, gone before the next line reads the size. A read-only
  // open accepts the four extra bytes and keeps them; the writable one cuts the file back to 4096
  // + 4096.
  ASSERT_NE(OpenProvider(tmp, u"H", true), nullptr);
  EXPECT_EQ(std::filesystem::file_size(path), 8196u);
  ASSERT_NE(OpenProvider(tmp, u"H", false), nullptr);
  EXPECT_EQ(std::filesystem::file_size(path), 8192u);
}

TEST(HiveProviderTest, NewBinSizes) {
  // A 4060-byte request plus 4 bytes of cell size and 32 of bin header fills 4096 exactly; one
  // byte more needs a second block.
  struct Case {
    std::uint32_t request;
    std::uint64_t binSize;
  } cases[] = {{4060, 4096}, {4061, 8192}, {8129, 12288}};
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    const auto path = tmp / "H";
    testkit::MakeEmptyHive(path);
    {
      auto p = OpenProvider(tmp, u"H", false);
      ASSERT_NE(p, nullptr);
      std::uint64_t cell = 0;
      std::uint8_t* data = p->AllocateCell(c.request, cell);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(cell, 4096u + 0x20) << "the cell opens a new bin behind the first";
      std::memset(data, 0xAB, c.request);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 8192u + c.binSize) << c.request;
    const auto bin = testkit::ReadBytes(path, 8192, 32);
    EXPECT_EQ(std::memcmp(bin.data(), "hbin", 4), 0);
    // The bin records its own offset without the base block, so the one at file position 8192
    // holds 4096.
    EXPECT_EQ(Le32(bin, 4), 4096u);
    EXPECT_EQ(Le32(bin, 8), c.binSize);
    const auto base = testkit::ReadBytes(path, 0, 4096);
    EXPECT_EQ(Le32(base, 0x28), 4096u + c.binSize);
    EXPECT_EQ(Le32(base, 0x1FC), Common::hive::BaseBlockChecksum(base.data()));
  }
}

// A cell made in this session is free for reuse at once; the smallest free
// cell that holds a request is taken, whole when less than a cell would be
// left over, else split.
TEST(HiveProviderTest, FreeCellsAreTakenWholeOrSplit) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  auto p = OpenProvider(tmp, u"H", false);
  ASSERT_NE(p, nullptr);
  auto sizeAt = [&](std::uint64_t cell) {
    std::uint8_t raw[4];
    EXPECT_TRUE(p->HiveReadFromCache(cell + 4096, raw, 4));
    // A size is negative while the cell is allocated and positive when free. The top byte is
    // widened to unsigned before the shift, because 0xFF << 24 does not fit an int.
    return static_cast<std::int32_t>(raw[0] | raw[1] << 8 | raw[2] << 16 | std::uint32_t(raw[3]) << 24);
  };
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  ASSERT_NE(p->AllocateCell(60, a), nullptr);  // a 64-byte cell
  ASSERT_NE(p->AllocateCell(4, b), nullptr);
  ASSERT_TRUE(p->FreeCell(a));
  EXPECT_FALSE(p->FreeCell(a)) << "freeing twice fails";
  ASSERT_NE(p->AllocateCell(52, c), nullptr);  // needs 56: 8 left over, taken whole
  EXPECT_EQ(c, a);
  EXPECT_EQ(sizeAt(c), -64);
  ASSERT_TRUE(p->FreeCell(c));
  ASSERT_NE(p->AllocateCell(44, d), nullptr);  // needs 48: 16 left over, split
  EXPECT_EQ(d, a);
  EXPECT_EQ(sizeAt(d), -48);
  EXPECT_EQ(sizeAt(d + 48), 16);
  EXPECT_EQ(sizeAt(b), -8);
}

// Cells of the file stay as they are until the close: a crash before the
// close finds every cell the old hive refers to intact. At the close they
// are freed and joined with their free neighbours, and the next session
// reuses them.
TEST(HiveProviderTest, CellsOfTheFileAreFreedAtTheCloseAndJoined) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  std::uint64_t a = 0, b = 0, c = 0;
  {
    auto p = OpenProvider(tmp, u"H", false);
    ASSERT_NE(p->AllocateCell(60, a), nullptr);
    ASSERT_NE(p->AllocateCell(60, b), nullptr);
    // c stays allocated behind the other two, so the joined cell measured later ends there: 64 +
    // 64 = 128.
    ASSERT_NE(p->AllocateCell(60, c), nullptr);
  }
  {
    auto p = OpenProvider(tmp, u"H", false);
    ASSERT_TRUE(p->FreeCell(a));
    ASSERT_TRUE(p->FreeCell(b));
    EXPECT_FALSE(p->FreeCell(b)) << "freeing twice fails";
    std::uint64_t e = 0;
    // A request of the same size would fit a or b exactly if they were already free.
    ASSERT_NE(p->AllocateCell(60, e), nullptr);
    EXPECT_NE(e, a);
    EXPECT_NE(e, b);
    EXPECT_EQ(p->CellCapacity(a), 60u) << "still allocated until the close";
  }
  auto p = OpenProvider(tmp, u"H", false);
  std::uint8_t raw[4];
  ASSERT_TRUE(p->HiveReadFromCache(a + 4096, raw, 4));
  EXPECT_EQ(Le32(std::vector<std::uint8_t>(raw, raw + 4), 0), 128u) << "the two freed cells are one";
  std::uint64_t f = 0;
  // 120 + 4 is 124, rounded up to 128, so the joined cell is taken whole.
  ASSERT_NE(p->AllocateCell(120, f), nullptr);
  EXPECT_EQ(f, a);
}

TEST(HiveProviderTest, CloseUpdatesBaseBlock) {
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  // One 64-bit number, low byte first. It lies in the checksummed part, so the checksum must be
  // fixed before the open.
  const std::uint8_t stamp[8] = {0x10, 0x20, 0, 0, 0, 0, 0, 0x01};
  testkit::WriteBytes(path, 0x0C, stamp, 8);
  testkit::FixHiveChecksum(path);
  {
    auto p = OpenProvider(tmp, u"H", false);
    std::uint64_t cell;
    // Each cell takes 104 bytes, 20800 in all, so the hive must grow by several blocks while the
    // time still rises by only 1.
    for (int i = 0; i < 200; ++i) ASSERT_NE(p->AllocateCell(100, cell), nullptr);
  }
  const auto base = testkit::ReadBytes(path, 0, 4096);
  EXPECT_EQ(Le32(base, 0x28), std::filesystem::file_size(path) - 4096);
  EXPECT_EQ(Le32(base, 0x1FC), Common::hive::BaseBlockChecksum(base.data()));
  EXPECT_EQ(Le32(base, 4), Le32(base, 8)) << "the sequence numbers agree";
  EXPECT_EQ(base[0x0C], 0x11) << "the last written time grew by 1";
  EXPECT_EQ(base[0x13], 0x01);
  testkit::RunOk({"hivexml", path.string()});
}

TEST(HiveProviderTest, ReadOnlyHiveIsNeverWritten) {
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  const auto before = testkit::ReadFile(path);
  {
    auto p = OpenProvider(tmp, u"H", true);
    std::uint8_t x[4] = {1, 2, 3, 4};
    // Direct writes and writes to existing cells fail, while a new cell is still granted. The
    // comparison follows the release of p, so it also shows that the close does not write that
    // cell out.
    EXPECT_FALSE(p->WriteDirect(0, x, 4));
    EXPECT_FALSE(p->WriteCell(0x20, x, 4)) << "cells of the file are not written";
    std::uint64_t cell;
    EXPECT_NE(p->AllocateCell(100, cell), nullptr) << "allocations succeed in memory";
  }
  EXPECT_EQ(testkit::ReadFile(path), before);
}

}  // namespace

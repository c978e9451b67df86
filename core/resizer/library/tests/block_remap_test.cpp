// The remapping table and the journal-replayed view: over an image whose
// every sector holds its own number, reads must return the replacement's
// sectors exactly where the table says, and Commit must write them home.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/resizer/library/block_remap.h"
#include "core/resizer/library/errors.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace resizer::block_remap_test {

constexpr std::uint32_t kNone = BlockRemapTable::kNone;
constexpr std::uint64_t kStart = 8;       // the partition's first sector
constexpr std::uint32_t kPerBlock = 2;    // sectors per block
constexpr std::uint64_t kSectors = 64;

TEST(BlockRemapTable, CommitKeepsTheLastRemappingAndDropsRemovedBlocks) {
  BlockRemapTable t;
  t.AddUncommited(9, 100, false);
  t.AddUncommited(3, 50, true);
  t.AddUncommited(9, 200, false);  // added last: wins
  EXPECT_EQ(t.GetUncommited(2), 200u);
  t.Commit();
  ASSERT_EQ(t.CommittedCount(), 2u);
  EXPECT_EQ(t.UncommittedCount(), 0u);
  EXPECT_EQ(t.Get(0), 3u);
  EXPECT_TRUE(t.GetEscaped(0));
  EXPECT_EQ(t.Get(1), 9u);
  EXPECT_EQ(t.GetWhere(1), 200u);

  std::uint32_t where = 0;
  bool escaped = true;
  EXPECT_EQ(t.Find(4, where, escaped), 9u);
  EXPECT_EQ(where, 200u);
  EXPECT_FALSE(escaped);
  EXPECT_EQ(t.Find(10, where, escaped), kNone);
  EXPECT_EQ(where, kNone);

  // A dropped remapping of a committed block removes it; of an unknown block
  // adds nothing.
  t.AddUncommited(3, kNone, false);
  t.AddUncommited(5, kNone, false);
  t.Commit();
  ASSERT_EQ(t.CommittedCount(), 1u);
  EXPECT_EQ(t.Get(0), 9u);
  // Indices past the counts.
  for (const std::function<void()>& past : {std::function<void()>([&] { (void)t.Get(1); }),
                                            std::function<void()>([&] { (void)t.GetUncommited(0); })}) {
    try {
      past();
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), Msg::Id::ResizerInternalError);
    }
  }
}

// A base device that marks the first four bytes of a block it unescapes.
class EscapingDisk : public BlockRemapDisk {
 public:
  using BlockRemapDisk::BlockRemapDisk;
  void Unescape(std::span<std::uint8_t> block) override { std::fill_n(block.begin(), 4, 0xEE); }
};

class BlockRemapDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    testkit::WriteNumberedSectors(image_, kSectors);
  }
  // The sector number each 512-byte sector of `bytes` holds (0xEE where the
  // first bytes were unescaped).
  static std::vector<int> Tags(const std::vector<std::uint8_t>& bytes) {
    std::vector<int> tags;
    for (std::size_t i = 0; i < bytes.size(); i += 512) tags.push_back(bytes[i + 4]);
    return tags;
  }
  testkit::TempDir dir_;
  std::filesystem::path image_;
};

TEST_F(BlockRemapDiskTest, ReadsServeRemappedBlocksFromTheirReplacements) {
  testkit::ImageDisk base(image_);
  BlockRemapTable table;
  table.AddUncommited(3, 20, false);  // partition sectors 6-7 from 40-41
  table.AddUncommited(5, 21, true);   // partition sectors 10-11 from 42-43, escaped
  table.Commit();
  EscapingDisk disk(base, kStart, kPerBlock, table);
  EXPECT_EQ(table.CommittedCount(), 0u);
  EXPECT_EQ(disk.GetSize(), base.GetSize());

  struct Case {
    std::uint64_t first, count;
    std::vector<int> tags;
    bool firstUnescaped;
  };
  for (const Case& c : {Case{12, 8, {12, 13, 48, 49, 16, 17, 50, 51}, false},  // whole blocks among direct ones
                       Case{15, 2, {49, 16}, false},                           // the second half of a block
                       Case{18, 1, {50}, true},                                // the escaped block's first half
                       Case{19, 3, {51, 20, 21}, false},                       // its second half, then direct
                       Case{30, 4, {30, 31, 32, 33}, false}}) {                // past every remapped block
    SCOPED_TRACE(c.first);
    std::vector<std::uint8_t> out(c.count * 512);
    ASSERT_TRUE(disk.IoOp(Fdisk::kIoRead, c.first, out.data(), c.count).IsOk());
    EXPECT_EQ(Tags(out), c.tags);
    EXPECT_EQ(out[0] == 0xEE, c.firstUnescaped);
  }
  // The escaped block read whole is unescaped at its start only.
  std::vector<std::uint8_t> whole(2 * 512);
  ASSERT_TRUE(disk.Read(18, whole.data(), 2).IsOk());
  EXPECT_EQ(whole[0], 0xEE);
  EXPECT_EQ(whole[512], 51);

  std::vector<std::uint8_t> sector(512);
  EXPECT_EQ(disk.IoOp(Fdisk::kIoRead, kStart - 1, sector.data(), 2).GetCode(), Msg::Id::ResizerInternalError);
  EXPECT_EQ(disk.IoOp(Fdisk::kIoWrite, kStart, sector.data(), 1).GetCode(), Msg::Id::ResizerInternalError);
  base.FailSector(48);
  const Common::Error e = disk.IoOp(Fdisk::kIoRead, 14, sector.data(), 1);
  EXPECT_EQ(e.GetCode(), Msg::Id::ResizerReadError);
}

TEST_F(BlockRemapDiskTest, CommitWritesTheReplacementsHome) {
  {
    testkit::ImageDisk base(image_);
    BlockRemapTable table;
    table.AddUncommited(3, 20, false);
    table.AddUncommited(4, 21, false);  // consecutive: one transfer each way
    table.AddUncommited(9, 25, true);
    table.Commit();
    EscapingDisk disk(base, kStart, kPerBlock, table);
    ASSERT_TRUE(disk.Commit().IsOk());
    EXPECT_EQ(disk.Table().CommittedCount(), 0u);
  }
  testkit::ImageDisk base(image_);
  std::vector<std::uint8_t> out(kSectors * 512);
  ASSERT_TRUE(base.IoOp(Fdisk::kIoRead, 0, out.data(), kSectors).IsOk());
  const std::vector<int> tags = Tags(out);
  EXPECT_EQ(std::vector<int>(tags.begin() + 12, tags.begin() + 18), (std::vector<int>{12, 13, 48, 49, 50, 51}));
  EXPECT_EQ(std::vector<int>(tags.begin() + 26, tags.begin() + 28), (std::vector<int>{58, 59}));
  EXPECT_EQ(out[26 * 512], 0xEE);  // unescaped on the way home
  EXPECT_EQ(out[27 * 512], 59);
  EXPECT_EQ(tags[48], 48);  // the replacements stay where they were
}

TEST_F(BlockRemapDiskTest, WithoutAnUnescaperAnEscapedBlockIsAnInternalError) {
  testkit::ImageDisk base(image_);
  BlockRemapTable table;
  table.AddUncommited(3, 20, true);
  table.Commit();
  BlockRemapDisk disk(base, kStart, kPerBlock, table);
  std::vector<std::uint8_t> out(2 * 512);
  EXPECT_EQ(disk.IoOp(Fdisk::kIoRead, 14, out.data(), 2).GetCode(), Msg::Id::ResizerInternalError);
  EXPECT_EQ(disk.Commit().GetCode(), Msg::Id::ResizerInternalError);
}

}  // namespace resizer::block_remap_test

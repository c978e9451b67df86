// The ReiserFS journal replay: the guest's crash image replayed in memory and
// compared with the copy reiserfsck replayed, and journals written by hand
// into a fresh volume (a table of cases: a clean chain, a commit that does not
// match, a chain that laps the journal, logged blocks that point into the
// journal or past the volume, a logged superblock of another volume, the
// header's first unflushed transaction, and the scan's mount-id floor).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/codec/reiserfs/reiserfs_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/reiserfs/tests/reiserfs_test_images.h"
#include "testing/scoped_env.h"
#include "testing/thrown_code.h"

namespace resizer::reiserfs_journal_test {
namespace {

namespace fs = std::filesystem;
namespace R = Codec::Reiserfs;
using namespace reiserfs_tests;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kSuper = 16;
constexpr std::uint32_t kBitmap = 17;
constexpr std::uint32_t kJournal = 18;
constexpr std::uint32_t kJournalSize = 8192;

std::vector<std::uint8_t> ReadBlock(const fs::path& image, std::uint32_t block) {
  return testkit::ReadBytes(image, std::uint64_t{block} * kBlock, kBlock);
}
void WriteBlock(const fs::path& image, std::uint32_t block, const std::vector<std::uint8_t>& bytes) {
  testkit::WriteBytes(image, std::uint64_t{block} * kBlock, bytes.data(), bytes.size());
}

// One transaction written by hand: its description at journal offset
// `offset`, the logged blocks after it and the commit after them.
struct Logged {
  std::uint32_t home;
  std::vector<std::uint8_t> bytes;  // empty: the home block's own contents
};
void PutTransaction(const fs::path& image, std::uint32_t offset, std::uint32_t id, std::uint32_t mount,
                    const std::vector<Logged>& blocks, std::uint32_t commitId = 0) {
  std::vector<std::uint8_t> description(kBlock, 0), commit(kBlock, 0);
  const auto length = static_cast<std::uint32_t>(blocks.size());
  auto head = Codec::ViewOver<R::DescriptionHeadView>(description.data());
  head.SetTransactionId(id);
  head.SetLength(length);
  head.SetMountId(mount);
  R::SetDescriptionMagic(description);
  auto tail = Codec::ViewOver<R::CommitHeadView>(commit.data());
  tail.SetTransactionId(commitId ? commitId : id);
  tail.SetLength(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    R::SetHomeBlock(description, commit, i, blocks[i].home);
    const std::uint32_t at = kJournal + (offset + 1 + i) % kJournalSize;
    if (!blocks[i].bytes.empty()) WriteBlock(image, at, blocks[i].bytes);
    else if (blocks[i].home < 10240) WriteBlock(image, at, ReadBlock(image, blocks[i].home));
  }
  WriteBlock(image, kJournal + offset, description);
  WriteBlock(image, kJournal + (offset + length + 1) % kJournalSize, commit);
}

void EditHeader(const fs::path& image, const std::function<void(R::JournalHeaderView)>& edit) {
  std::vector<std::uint8_t> block = ReadBlock(image, kJournal + kJournalSize);
  edit(Codec::ViewOver<R::JournalHeaderView>(block.data()));
  WriteBlock(image, kJournal + kJournalSize, block);
}

// The bitmap block with blocks 10000 to 10009 marked, and the superblock
// with ten free blocks fewer: what allocating them logs.
std::vector<std::uint8_t> BitmapWithTen(const fs::path& image) {
  std::vector<std::uint8_t> bitmap = ReadBlock(image, kBitmap);
  for (std::uint32_t b = 10000; b < 10010; ++b) bitmap[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
  return bitmap;
}
std::vector<std::uint8_t> SuperblockWith(const fs::path& image, const std::function<void(R::SuperblockView)>& edit) {
  std::vector<std::uint8_t> block = ReadBlock(image, kSuper);
  edit(Codec::ViewOver<R::SuperblockView>(block.data()));
  return block;
}

class ReiserfsJournal : public testing::Test {
 protected:
  void SetUp() override { RegisterReiserFSProcessor(); }
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

// Our replay, in memory, gives the bitmap and the blocks that reiserfsck's
// replay writes; the source is not changed.
TEST_F(ReiserfsJournal, CrashImageReplaysAsReiserfsckReplays) {
  const fs::path source = GuestImage("crash");
  const std::string sha = testkit::Sha256File(source);
  Opened ours(source);
  Bitmap replayed;
  ours.processor.GetBitmap(replayed);
  EXPECT_GT(ours.processor.RemapTable().CommittedCount(), 0u);
  const std::unique_ptr<Fdisk::SimpleDisk> view = ours.processor.GetJournalReplayDisk();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(testkit::Sha256File(source), sha);

  const fs::path theirs = dir_ / "replayed.img";
  testkit::CopyImage(source, theirs);
  const testkit::RunResult check = Check(theirs);
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_NE(check.out.find(": 5 transactions replayed"), std::string::npos) << check.out;
  Opened after(theirs);
  Bitmap home;
  after.processor.GetBitmap(home);
  ASSERT_EQ(home.BitCount(), replayed.BitCount());
  EXPECT_EQ(std::memcmp(home.Bits(), replayed.Bits(), replayed.WordBytes()), 0);
  EXPECT_EQ(ours.processor.FreeBlocks(), DebugField(theirs, kFreeLabel));
  EXPECT_EQ(ours.processor.RootBlock(), after.processor.RootBlock());

  // Every replayed block reads through the view as reiserfsck wrote it home.
  const BlockRemapTable& table = ours.processor.RemapTable();
  std::vector<std::uint8_t> block(kBlock);
  for (std::uint32_t i = 0; i < table.CommittedCount(); ++i) {
    const std::uint32_t b = table.Get(i);
    // reiserfsck stamps its own state, mount count and time into the
    // superblock; its counts are compared above.
    if (b == kSuper) continue;
    ASSERT_TRUE(view->IoOp(Fdisk::kIoRead, std::uint64_t{b} * 8, block.data(), 8).IsOk());
    EXPECT_EQ(block, ReadBlock(theirs, b)) << "block " << b;
  }
}

struct Journal {
  const char* what;
  std::function<void(const fs::path&)> write;
  Common::MessageId code;
  std::uint32_t remapped;    // committed remappings after the replay
  bool tenAllocated;         // blocks 10000 to 10009 are used after it
  bool judgeWithReiserfsck;  // compare with reiserfsck's replay
};

TEST_F(ReiserfsJournal, HandMadeJournals) {
  const auto bitmapTx = [](const fs::path& v, std::uint32_t offset, std::uint32_t id, std::uint32_t mount) {
    PutTransaction(v, offset, id, mount, {{kBitmap, BitmapWithTen(v)}});
  };
  const auto superTx = [](const fs::path& v, std::uint32_t offset, std::uint32_t id, std::uint32_t commitId = 0) {
    PutTransaction(v, offset, id, 10, {{kSuper, SuperblockWith(v, [](auto s) { s.SetFreeBlocks(s.FreeBlocks() - 10); })}},
                   commitId);
  };
  const Journal cases[] = {
      {"two transactions",
       [&](const fs::path& v) {
         bitmapTx(v, 0, 10, 10);
         superTx(v, 3, 11);
       },
       0, 2, true, true},
      {"second commit does not match: the replay stops before it",
       [&](const fs::path& v) {
         bitmapTx(v, 0, 10, 10);
         superTx(v, 3, 11, 12);
       },
       0, 1, true, false},
      {"first unflushed transaction named by the header (mount id below 9)",
       [&](const fs::path& v) {
         bitmapTx(v, 5, 10, 3);
         EditHeader(v, [](auto h) {
           h.SetLastFlushedId(9);
           h.SetFirstUnflushedOffset(5);
           h.SetMountId(3);
         });
       },
       0, 1, true, true},
      {"a scan takes no mount id below 9", [&](const fs::path& v) { bitmapTx(v, 0, 10, 3); }, 0, 0, false, false},
      {"logged block inside the journal",
       [](const fs::path& v) { PutTransaction(v, 0, 10, 10, {{kJournal + 100, std::vector<std::uint8_t>(kBlock, 0)}}); },
       Msg::Id::ResizerUnfinishedTransactions, 0, false, false},
      {"logged block past the volume",
       [](const fs::path& v) { PutTransaction(v, 0, 10, 10, {{10240, std::vector<std::uint8_t>(kBlock, 0)}}); },
       Msg::Id::ResizerUnfinishedTransactions, 0, false, false},
      {"logged superblock of another volume",
       [](const fs::path& v) {
         PutTransaction(v, 0, 10, 10, {{kSuper, SuperblockWith(v, [](auto s) { s.SetBlockCount(9000); })}});
       },
       Msg::Id::ResizerUnfinishedTransactions, 0, false, false},
      // Five transactions of 1638 blocks end 8 blocks past the journal's
      // start: the fifth wraps over the first one's description (one of its
      // logged blocks holds a copy of it), and a sixth begins inside the
      // first one's logged blocks. A replay that went on would read the
      // journal a second time.
      {"chain that laps the journal",
       [](const fs::path& v) {
         EditHeader(v, [](auto h) { h.SetMaxTransaction(2000); });
         std::vector<Logged> blocks(1638, Logged{10000, {}});
         for (std::uint32_t t = 0; t < 4; ++t) PutTransaction(v, t * 1640, 10 + t, 10, blocks);
         blocks[kJournalSize - 4 * 1640 - 1] = Logged{10000, ReadBlock(v, kJournal)};
         PutTransaction(v, 4 * 1640, 14, 10, blocks);
         PutTransaction(v, 8, 15, 10, std::vector<Logged>(100, Logged{10000, {}}));
       },
       Msg::Id::ResizerInternalError, 0, false, false},
  };
  for (const Journal& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir_ / "journal.img";
    testkit::CopyImage(MkfsImage("v36"), image);
    const std::uint64_t freeBefore = DebugField(image, kFreeLabel);
    // As a kernel that mounted the volume with mount id 10 leaves it.
    EditHeader(image, [](auto h) { h.SetMountId(10); });
    c.write(image);
    const std::string sha = testkit::Sha256File(image);
    Opened v(image);
    Bitmap used;
    EXPECT_EQ(testkit::ThrownCode([&] { v.processor.GetBitmap(used); }), c.code);
    EXPECT_EQ(testkit::Sha256File(image), sha);
    if (c.code != 0) continue;
    EXPECT_EQ(v.processor.RemapTable().CommittedCount(), c.remapped);
    EXPECT_EQ(used.IsSet(10000) && used.IsSet(10009), c.tenAllocated);
    EXPECT_EQ(v.processor.FreeBlocks(), freeBefore - (c.tenAllocated ? 10 : 0));
    if (c.remapped == 0) EXPECT_EQ(v.processor.NextMountId(), 10u);
    if (!c.judgeWithReiserfsck) continue;
    // reiserfsck replays into the image; the ten blocks are then unreferenced.
    const testkit::RunResult check = Check(image);
    EXPECT_NE(check.out.find(": " + std::to_string(c.remapped) + " transactions replayed"), std::string::npos) << check.out;
    Opened after(image);
    Bitmap home;
    after.processor.GetBitmap(home);
    EXPECT_EQ(std::memcmp(home.Bits(), used.Bits(), used.WordBytes()), 0) << check.out;
  }
}

}  // namespace
}  // namespace resizer::reiserfs_journal_test

// The JFS log replay on the guest's crash image (superblock left mounted, the
// late files' metadata only in the log): in overlay mode the full check sees
// the replayed metadata and nothing is written; in write mode (the fix-up
// after a restore) fsck.jfs finds the aggregate clean and Linux reads the
// late files as the guest wrote them. A damaged log stops the replay with a
// clear error before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/jfs/tests/jfs_guest_images.h"
#include "core/resizer/jfs/tests/jfs_tool_output.h"
#include "core/resizer/library/errors.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/linux_guest.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::jfs_replay_test {
namespace {

namespace fs = std::filesystem;
namespace J = Codec::Jfs;
using jfs_tests::CodeOf;
using jfs_tests::Failure;
using jfs_tests::FsckJfs;
using jfs_tests::GuestImage;
using jfs_tests::Hex;
using jfs_tests::Opened;
constexpr Common::MessageId kInternal = 0x70001;

class JfsReplay : public testing::Test {
 protected:
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;

  fs::path CrashCopy(const std::string& name) {
    const fs::path image = dir_ / name;
    testkit::CopyImage(GuestImage("crash"), image);
    return image;
  }
};

// The byte offset of the inline log in an image (its superblock read).
std::uint64_t LogOffset(const fs::path& image) {
  Opened o(image);
  return std::uint64_t{o.processor.LogStart()} * o.processor.BlockSize();
}

// Rewrites log page `page` (head and trailer: page number and end of
// records).
void SetPageEnds(const fs::path& image, std::uint64_t log, std::uint32_t page, std::uint32_t number,
                 std::uint16_t end) {
  auto bytes = testkit::ReadBytes(image, log + std::uint64_t{page} * J::kPageSize, J::kPageSize);
  for (std::size_t at : {std::size_t{0}, J::kLogTrailerOffset}) {
    const auto ends = Codec::ViewOver<J::LogPageEndView>(bytes.data() + at);
    ends.SetPage(number);
    ends.SetEndOfRecords(end);
  }
  testkit::WriteBytes(image, log + std::uint64_t{page} * J::kPageSize, bytes.data(), bytes.size());
}

// The log's end as its pages tell it: the page with the largest number.
std::uint64_t LogEnd(const fs::path& image, std::uint64_t log) {
  const auto super = testkit::ReadBytes(image, log + J::kPageSize, J::kPageSize);
  const std::uint32_t pages = Codec::ViewOver<const J::ConstLogSuperView>(super.data()).Pages();
  std::uint32_t best = 0, bestNumber = 0;
  std::uint16_t bestEnd = 0;
  for (std::uint32_t k = 2; k < pages; ++k) {
    const auto head = testkit::ReadBytes(image, log + std::uint64_t{k} * J::kPageSize, 8);
    const auto ends = Codec::ViewOver<const J::ConstLogPageEndView>(head.data());
    if (best == 0 || ends.Page() > bestNumber) best = k, bestNumber = ends.Page(), bestEnd = ends.EndOfRecords();
  }
  return std::uint64_t{best} * J::kPageSize + bestEnd;
}

// Edits the descriptor of the record that ends at the log's end.
void EditLastRecord(const fs::path& image, std::uint64_t log, const std::function<void(J::LogRecordView)>& change) {
  const std::uint64_t at = log + LogEnd(image, log) - J::kLogRecordSize;
  auto bytes = testkit::ReadBytes(image, at, J::kLogRecordSize);
  change(Codec::ViewOver<J::LogRecordView>(bytes.data()));
  testkit::WriteBytes(image, at, bytes.data(), bytes.size());
}

void EditLogSuper(const fs::path& image, std::uint64_t log, const std::function<void(J::LogSuperView)>& change) {
  auto bytes = testkit::ReadBytes(image, log + J::kPageSize, J::kPageSize);
  change(Codec::ViewOver<J::LogSuperView>(bytes.data()));
  testkit::WriteBytes(image, log + J::kPageSize, bytes.data(), bytes.size());
}

TEST_F(JfsReplay, OverlayModeChecksTheCrashImageAndWritesNothing) {
  const fs::path image = GuestImage("crash");
  const std::string before = testkit::Sha256File(image);
  Opened o(image);
  ASSERT_EQ(Failure([&] { o.processor.ReadControlStructures(0, nullptr); }), "");
  JFSProcessor& p = o.processor;
  EXPECT_GT(p.ReplayPieceCount(), 0u);
  // The early files were synced, the late ones only reached the log: all 60
  // are seen through the replay.
  EXPECT_EQ(p.RegularFiles(), 60u);
  EXPECT_EQ(p.Directories(), 3u);
  EXPECT_EQ(testkit::Sha256File(image), before);
}

TEST_F(JfsReplay, WriteModeLeavesAnAggregateLinuxReads) {
  const fs::path image = CrashCopy("fixed.img");
  {
    Opened o(image);
    ASSERT_EQ(Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); }), "");
  }
  const std::string fsck = FsckJfs(image);
  EXPECT_EQ(fsck.substr(0, 2), "0\n") << fsck;
  EXPECT_EQ(fsck.find("dirty"), std::string::npos) << fsck;
  {
    // Clean now: the full check compares its bitmap with the rebuilt block
    // map, and finds the same files as through the overlay.
    Opened o(image);
    EXPECT_EQ(o.processor.StateWord() & J::kStateDirty, 0u);
    ASSERT_EQ(Failure([&] { o.processor.ReadControlStructures(0, nullptr); }), "");
    EXPECT_EQ(o.processor.RegularFiles(), 60u);
    EXPECT_EQ(o.processor.ReplayPieceCount(), 0u);
    // A second fix-up finds nothing to do.
    const std::string sha = testkit::Sha256File(image);
    ASSERT_EQ(Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); }), "");
    EXPECT_EQ(testkit::Sha256File(image), sha);
  }
  const testkit::LinuxGuestRun run = testkit::LinuxGuest().Run(R"(set -e
mount -t jfs -o ro $1 /mnt
cd /mnt/late && md5sum f*
)",
                                                               {image});
  ASSERT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  const auto md5 = testkit::ReadFile(testkit::SourceDir() / "testing/fixtures/linux_guest/crash-late.md5");
  const std::string expected(md5.begin(), md5.end());
  EXPECT_EQ(run.output, expected);
}

// What the overlay shows is what write mode writes: every block in use after
// the fixed metadata, read through the overlay of the untouched image, equals
// the block of the fixed image, but for the inode map's pages, whose
// summaries only write mode rebuilds.
TEST_F(JfsReplay, OverlayShowsWhatWriteModeWrites) {
  const fs::path fixed = CrashCopy("fixed.img");
  {
    Opened o(fixed);
    ASSERT_EQ(Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); }), "");
  }
  Opened o(GuestImage("crash"));
  JFSProcessor& p = o.processor;
  ASSERT_EQ(Failure([&] { p.ReadControlStructures(0, nullptr); }), "");
  // Up to the last block in use.
  Bitmap used;
  p.GetBitmap(used);
  const std::uint32_t last = used.FindNthUsed(0, used.CountUsed(0, p.BlockCount()) - 1, p.BlockCount());
  const std::uint32_t from = p.FixedAreaEnd(), blocks = last + 1 - from;
  AlignedBuffer seen;
  p.ReadMetadataBlocks(from, blocks, seen);
  const auto written = testkit::ReadBytes(fixed, std::uint64_t{from} * p.BlockSize(), std::size_t{blocks} * p.BlockSize());
  const auto& mapPages = p.InodeMapPages();
  std::uint32_t differing = 0;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const std::size_t at = std::size_t{b} * p.BlockSize();
    if (std::find(mapPages.begin(), mapPages.end(), from + b) != mapPages.end()) continue;
    if (std::memcmp(seen.Data() + at, written.data() + at, p.BlockSize()) != 0) ++differing;
  }
  EXPECT_EQ(differing, 0u);
  // A list of blocks reads each through the overlay into its place.
  const std::uint32_t list[] = {from + 3, from + 4, from + 1, last};
  AlignedBuffer listed;
  p.ReadBlockList(list, 4, listed);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(std::memcmp(listed.Data() + i * p.BlockSize(), seen.Data() + std::size_t{list[i] - from} * p.BlockSize(),
                          p.BlockSize()),
              0)
        << i;
  // The replay did change blocks there: the disk under the overlay differs.
  const auto disk = testkit::ReadBytes(GuestImage("crash"), std::uint64_t{from} * p.BlockSize(), written.size());
  EXPECT_NE(disk, written);
}

// A log marked replayed is not read, even with the superblock left mounted.
// A fix-up stopped at any of its writes (a failing write, a drive pulled
// out) leaves the aggregate marked dirty with its log still to replay, and
// the next fix-up completes it: the log's and the aggregate's marks are the
// last writes.
TEST_F(JfsReplay, FixUpStoppedAtAnyWriteIsCompletedByTheNext) {
  std::vector<testkit::Transfer> writes;
  {
    const fs::path image = CrashCopy("recorded.img");
    Opened o(image);
    ASSERT_EQ(Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); }), "");
    for (const testkit::Transfer& t : o.disk.Image().Transfers())
      if (t.op == Fdisk::kIoWrite) writes.push_back(t);
  }
  ASSERT_GE(writes.size(), 3u);
  for (std::size_t k = 0; k < writes.size(); ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes.size()) + " fails");
    const fs::path image = CrashCopy("stopped.img");
    {
      Opened o(image);
      o.disk.Image().AddBadSector(writes[k].firstSector, 1, Fdisk::kIoWrite);
      EXPECT_NE(Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); }), "");
    }
    {
      // Only the last write, the secondary superblock's copy, comes after
      // the primary superblock's clean mark.
      Opened o(image);
      if (k + 1 < writes.size()) EXPECT_NE(o.processor.StateWord() & J::kStateDirty, 0u);
      ASSERT_EQ(Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); }), "");
    }
    const std::string fsck = FsckJfs(image);
    EXPECT_EQ(fsck.substr(0, 2), "0\n") << fsck;
    EXPECT_EQ(fsck.find("dirty"), std::string::npos) << fsck;
    fs::remove(image);
  }
}

TEST_F(JfsReplay, LogMarkedReplayedIsNotRead) {
  const fs::path image = CrashCopy("redone.img");
  EditLogSuper(image, LogOffset(image), [](auto s) { s.SetState(J::kLogStateRedone); });
  const std::string before = testkit::Sha256File(image);
  Opened o(image);
  ASSERT_EQ(Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); }), "");
  EXPECT_EQ(testkit::Sha256File(image), before);
  Failure([&] { o.processor.ReadControlStructures(0, nullptr); });
  EXPECT_EQ(o.processor.ReplayPieceCount(), 0u);
}

// A forged fault of the crash image's log and the error both modes give.
struct LogFault {
  const char* what;
  std::function<void(const fs::path&, std::uint64_t log)> edit;
  Common::MessageId code;
};

// mkfs.jfs's aggregate marked mounted with its log not replayed: the log
// holds one sync point. The replay reads it, rebuilds the maps as mkfs.jfs
// wrote them and marks superblock and log clean; nothing else changes.
// A new aggregate of mkfs.jfs (32 MiB).
fs::path MkfsImage(const fs::path& image) {
  testkit::MakeSparseFile(image, 32 * 1024 * 1024);
  testkit::RunOk({testkit::FindTool("mkfs.jfs"), "-q", image.string()});
  return image;
}

// The aggregate marked mounted, its log not replayed.
fs::path MarkMounted(const fs::path& image) {
  testkit::WriteBytes(image, J::kSuperblockOffset + 40, "\1", 1);
  EditLogSuper(image, LogOffset(image), [](auto s) { s.SetState(0); });
  return image;
}

TEST_F(JfsReplay, FreshLogRebuildsTheMapsAsTheyWere) {
  const fs::path image = MkfsImage(dir_ / "fresh.img");
  const std::string made = testkit::Sha256File(image);
  const std::uint64_t log = LogOffset(image);
  const auto logSuper = testkit::ReadBytes(image, log + J::kPageSize, J::kPageSize);
  MarkMounted(image);
  {
    Opened o(image);
    ASSERT_EQ(Failure([&] { o.processor.ReadControlStructures(0, nullptr); }), "");
    EXPECT_EQ(o.processor.ReplayPieceCount(), 0u);
    ASSERT_EQ(Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); }), "");
  }
  // The log's end is where mkfs.jfs put it.
  EXPECT_EQ(Codec::ViewOver<const J::ConstLogSuperView>(logSuper.data()).End(), 8236u);
  testkit::WriteBytes(image, log + J::kPageSize, logSuper.data(), logSuper.size());
  EXPECT_EQ(testkit::Sha256File(image), made);
}

// Records written after mkfs.jfs's sync point, each a redo of the first 128
// bytes of the root directory's inode with its access time changed: only
// committed transactions count, and of two records for the same bytes the
// newer one wins, in both modes.
TEST_F(JfsReplay, CommittedNewestRedoWins) {
  struct Redo {
    std::uint32_t transaction, accessTime;
  };
  struct Case {
    const char* what;
    std::vector<Redo> redos;  // in log order
    std::vector<std::uint32_t> commits;
    std::uint32_t expected;  // 0: the time mkfs.jfs wrote
  };
  const Case cases[] = {
      {"not committed", {{5, 1111}}, {}, 0},
      {"committed", {{5, 1111}}, {5}, 1111},
      {"the newer of one transaction", {{5, 1111}, {5, 2222}}, {5}, 2222},
      {"the newer of two transactions", {{5, 1111}, {6, 2222}}, {5, 6}, 2222},
      {"the newer one not committed", {{5, 1111}, {6, 2222}}, {5}, 1111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = MarkMounted(MkfsImage(dir_ / "records.img"));
    // The page of the root directory's inode (fileset inode 2): the first
    // page of the first inode extent, named by IAG 0.
    const std::uint64_t log = LogOffset(image);
    std::uint64_t page = 0;
    std::vector<std::uint8_t> inode;
    {
      // A clean copy is checked for the fileset inode map's pages.
      fs::path copy = dir_ / "clean.img";
      fs::remove(copy);
      testkit::CopyImage(image, copy);
      testkit::WriteBytes(copy, J::kSuperblockOffset + 40, "\0", 1);
      Opened o(copy);
      ASSERT_EQ(Failure([&] { o.processor.ReadControlStructures(0, nullptr); }), "");
      const auto iagBytes = testkit::ReadBytes(copy, std::uint64_t{o.processor.InodeMapPages().at(1)} * J::kPageSize,
                                               J::kPageSize);
      page = J::ConstIagView(std::span<const std::uint8_t, J::kPageSize>(iagBytes.data(), J::kPageSize)).Extent(0).Address();
      inode = testkit::ReadBytes(copy, page * J::kPageSize + 2 * J::kInodeSize, 128);
    }
    const std::uint32_t madeTime = Codec::ViewOver<const J::ConstInodeView>(inode.data()).AccessTime();
    // Log page 2 after mkfs.jfs's sync point (8 + 36 bytes).
    auto logPage = testkit::ReadBytes(image, log + 2 * J::kPageSize, J::kPageSize);
    std::size_t at = J::kLogHeaderSize + J::kLogRecordSize;
    std::vector<std::uint32_t> started;
    for (const Redo& r : c.redos) {
      Codec::ViewOver<J::InodeView>(inode.data()).SetAccessTime(r.accessTime);
      std::memcpy(logPage.data() + at, inode.data(), 128);
      const auto segment = Codec::ViewOver<J::LogSegmentView>(logPage.data() + at + 128);
      segment.SetFirstLine(2 * 4);  // inode slot 2, bytes 0 to 127
      segment.SetLines(1);
      at += 132;
      const auto record = Codec::ViewOver<J::LogRecordView>(logPage.data() + at);
      std::memset(logPage.data() + at, 0, J::kLogRecordSize);
      record.SetTransaction(r.transaction);
      const bool first = std::find(started.begin(), started.end(), r.transaction) == started.end();
      record.SetBackLink(first ? 0 : static_cast<std::uint32_t>(2 * J::kPageSize + at - 132));
      started.push_back(r.transaction);
      record.SetType(J::LogType::kRedoPage);
      record.SetLength(132);
      record.SetInode(J::kFilesetInodeMapInode);
      record.SetPageKind(J::LogPage::kInode);
      record.SetLog2LineSize(7);
      record.Extent().Set(1, page);
      at += J::kLogRecordSize;
    }
    for (const std::uint32_t t : c.commits) {
      std::memset(logPage.data() + at, 0, J::kLogRecordSize);
      const auto record = Codec::ViewOver<J::LogRecordView>(logPage.data() + at);
      record.SetTransaction(t);
      record.SetType(J::LogType::kCommit);
      at += J::kLogRecordSize;
    }
    for (std::size_t end : {std::size_t{0}, J::kLogTrailerOffset})
      Codec::ViewOver<J::LogPageEndView>(logPage.data() + end).SetEndOfRecords(static_cast<std::uint16_t>(at));
    testkit::WriteBytes(image, log + 2 * J::kPageSize, logPage.data(), logPage.size());
    const std::uint32_t expected = c.expected ? c.expected : madeTime;

    Opened o(image);
    ASSERT_EQ(Failure([&] { o.processor.ReadControlStructures(0, nullptr); }), "");
    AlignedBuffer seen;
    o.processor.ReadMetadataBlocks(static_cast<std::uint32_t>(page), 1, seen);
    EXPECT_EQ(Codec::ViewOver<const J::ConstInodeView>(seen.Data() + 2 * J::kInodeSize).AccessTime(), expected);
    ASSERT_EQ(Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); }), "");
    const auto written = testkit::ReadBytes(image, page * J::kPageSize + 2 * J::kInodeSize, 128);
    EXPECT_EQ(Codec::ViewOver<const J::ConstInodeView>(written.data()).AccessTime(), expected);
    const std::string fsck = FsckJfs(image);
    EXPECT_EQ(fsck.substr(0, 2), "0\n") << fsck;
  }
}

TEST_F(JfsReplay, DamagedLogStopsCleanly) {
  const LogFault cases[] = {
      {"log magic", [](const fs::path& v, std::uint64_t log) { EditLogSuper(v, log, [](auto s) { s.SetMagic(0x12345678); }); },
       Msg::Id::ResizerInvalidFormat},
      {"log version 2", [](const fs::path& v, std::uint64_t log) { EditLogSuper(v, log, [](auto s) { s.SetVersion(2); }); },
       Msg::Id::ResizerUnsupportedVersion},
      {"log larger than its extent",
       [](const fs::path& v, std::uint64_t log) { EditLogSuper(v, log, [](auto s) { s.SetPages(s.Pages() + 1); }); },
       Msg::Id::ResizerInvalidFormat},
      {"record data longer than a page",
       [](const fs::path& v, std::uint64_t log) { EditLastRecord(v, log, [](auto r) { r.SetLength(4100); }); }, kInternal},
      {"record of an unknown type",
       [](const fs::path& v, std::uint64_t log) { EditLastRecord(v, log, [](auto r) { r.SetType(0x0100); }); }, kInternal},
      {"end of records past the last record position",
       [](const fs::path& v, std::uint64_t log) {
         // The log ends on its last page, whose records would run into the
         // trailer.
         const auto endPage = static_cast<std::uint32_t>(LogEnd(v, log) / J::kPageSize);
         EditLogSuper(v, log, [&](auto s) { s.SetPages(endPage + 1); });
         const auto head = testkit::ReadBytes(v, log + std::uint64_t{endPage} * J::kPageSize, 8);
         SetPageEnds(v, log, endPage, Codec::ViewOver<const J::ConstLogPageEndView>(head.data()).Page(),
                     J::kLogTrailerOffset);
       },
       Msg::Id::ResizerUnfinishedTransactions},
      {"records in a circle without a sync point",
       [](const fs::path& v, std::uint64_t log) {
         // Three pages of records hold 340 mount records exactly: the walk
         // goes round the log without meeting a sync point.
         EditLogSuper(v, log, [](auto s) { s.SetPages(5); });
         std::uint8_t record[J::kLogRecordSize] = {};
         Codec::ViewOver<J::LogRecordView>(record).SetType(J::LogType::kMount);
         const std::uint32_t numbers[] = {7, 8, 6};
         std::size_t streamed = 0;
         for (std::uint32_t k = 2; k < 5; ++k) {
           std::vector<std::uint8_t> page(J::kPageSize);
           for (std::size_t at = J::kLogHeaderSize; at < J::kLogTrailerOffset; ++at, ++streamed)
             page[at] = record[streamed % J::kLogRecordSize];
           for (std::size_t at : {std::size_t{0}, J::kLogTrailerOffset}) {
             const auto ends = Codec::ViewOver<J::LogPageEndView>(page.data() + at);
             ends.SetPage(numbers[k - 2]);
             ends.SetEndOfRecords(J::kLogTrailerOffset);
           }
           testkit::WriteBytes(v, log + std::uint64_t{k} * J::kPageSize, page.data(), page.size());
         }
       },
       kInternal},
  };
  for (const LogFault& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir_ / "forged.img";
    fs::remove(image);
    testkit::CopyImage(GuestImage("crash"), image);
    c.edit(image, LogOffset(image));
    const std::string before = testkit::Sha256File(image);
    {
      Opened o(image);
      const std::string failure = Failure([&] { o.processor.ReadControlStructures(0, nullptr); });
      EXPECT_EQ(CodeOf(failure), Hex(c.code)) << failure;
    }
    {
      Opened o(image);
      const std::string failure = Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); });
      EXPECT_EQ(CodeOf(failure), Hex(c.code)) << failure;
    }
    EXPECT_EQ(testkit::Sha256File(image), before);
  }
}

}  // namespace
}  // namespace resizer::jfs_replay_test

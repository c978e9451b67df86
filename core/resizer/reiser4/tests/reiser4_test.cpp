// The Reiser4 processor on volumes from mkfs.reiser4: detection and the
// superblocks against debugfs.reiser4, faults edited into them, the
// used-block bitmap against partclone.reiser4's domain list, moves on one
// disk and copies to another judged by fsck.reiser4, and wandered-block logs
// written by hand (no Debian tool or kernel writes one) as one table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/reiser4/reiser4_codec.h"
#include "core/common/checksum.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/reiser4/fs_reis4.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/recording_disk.h"
#include "testing/reiser4_images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace resizer::reiser4_test {
namespace {

namespace fs = std::filesystem;
namespace R = Codec::Reiser4;
constexpr std::uint64_t kMiB = 1024 * 1024;
// The numbers in the tests hang on this size: 32 MiB is 65536 sectors of 512 bytes, or 8192 blocks
// of 4096 bytes numbered 0 to 8191. A change here moves the limits used below, such as root block
// 8192 and 8180 free blocks.
constexpr std::uint64_t kVolumeBytes = 32 * kMiB;
constexpr std::uint64_t kSectors = kVolumeBytes / 512;
constexpr std::uint32_t kBlock = R::kBlockSize;

// An empty volume from mkfs.reiser4 with a label, shared by the tests.
fs::path Fixture() {
  // The tests share this image, so a test that edits the volume must take a copy through Copy
  // first. The fixed label and UUID let SuperblocksAgreeWithDebugfs compare against constants. The
  // file is sparse before mkfs runs, so blocks that mkfs leaves alone read as zeros.
  const fs::path folder = testkit::SharedFixture("mkfs-reiser4", "1", [](const fs::path& dir) {
    const fs::path image = dir / "plain.img";
    testkit::MakeSparseFile(image, kVolumeBytes);
    testkit::RunOk({testkit::FindTool("mkfs.reiser4"), "-f", "-y", "-L", "R4LABEL", "-U",
                    "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", image.string()});
  });
  return folder / "plain.img";
}

// Returns the text after the first occurrence of the label up to the end of that line, without
// leading blanks, or "?" when the label is absent. Because the first match wins, a label that is
// also the tail of another one, as "blocks:" is of "free blocks:", takes whichever line is printed
// first.
std::string Debugfs(const fs::path& image, const std::string& label) {
  const std::string out = testkit::Run({testkit::FindTool("debugfs.reiser4"), image.string()}).out;
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return "?";
  const std::size_t end = out.find('\n', at);
  // When the last line has no newline, end is npos and the length is far too large; substr then
  // cuts it to what is left of the output.
  std::string value = out.substr(at + label.size(), end - at - label.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  return value;
}

std::vector<std::uint8_t> ReadBlock(const fs::path& image, std::uint32_t block) {
  return testkit::ReadBytes(image, std::uint64_t{block} * kBlock, kBlock);
}
void WriteBlock(const fs::path& image, std::uint32_t block, const std::vector<std::uint8_t>& bytes) {
  testkit::WriteBytes(image, std::uint64_t{block} * kBlock, bytes.data(), bytes.size());
}

// The used blocks that partclone.reiser4 -D lists ('+' ranges of its
// ddrescue domain log).
std::vector<bool> PartcloneUsed(const fs::path& image, const fs::path& dir) {
  const fs::path domain = dir / "domain.log";
  testkit::Run({testkit::FindTool("partclone.reiser4"), "-D", "-s", image.string(), "-o", domain.string()});
  std::vector<bool> used(fs::file_size(image) / kBlock, false);
  const std::vector<std::uint8_t> text = testkit::ReadFile(domain);
  std::istringstream lines(std::string(text.begin(), text.end()));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string pos, size, status;
    // A line with fewer than three fields leaves status empty and is passed over like a range with
    // another status.
    fields >> pos >> size >> status;
    if (status != "+") continue;
    // Positions and sizes are hexadecimal bytes. A line "0x10000 0x2000 +" gives from = 16 and to
    // = 18, so blocks 16 and 17 are marked. The loop also stops at the image's block count, so a
    // range reaching past the end cannot index outside the vector.
    const std::uint64_t from = std::stoull(pos, nullptr, 16) / kBlock;
    const std::uint64_t to = from + std::stoull(size, nullptr, 16) / kBlock;
    for (std::uint64_t b = from; b < to && b < used.size(); ++b) used[b] = true;
  }
  return used;
}

class Reiser4 : public testing::Test {
 protected:
  void SetUp() override { RegisterReiser4Processor(); }

  // Runs detection through the generic entry point on a partition that starts at sector 0. A
  // smaller byte count shortens only the partition in the record, while the image file keeps its
  // full length.
  Common::Error Query(const fs::path& image, PartitionParameters& record, std::uint64_t bytes = kVolumeBytes) {
    testkit::ImageDisk disk(image);
    record = testkit::PlaceRecord(&disk, 0, bytes / 512);
    record.candidateKinds = 1u << kFSReiser4;
    Common::Error e = ReadControlStructures(record);
    // The disk object dies when this function returns, so the caller's record must not keep a
    // pointer to it.
    record.disk = nullptr;
    return e;
  }
  fs::path Copy(const std::string& name) {
    const fs::path to = dir_ / (name + ".img");
    testkit::CopyImage(Fixture(), to);
    return to;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

TEST_F(Reiser4, SuperblocksAgreeWithDebugfs) {
  PartitionParameters record;
  ASSERT_TRUE(Query(Fixture(), record).IsOk());
  EXPECT_EQ(record.kind, kFSReiser4);
  EXPECT_EQ(record.sectorsPerBlock, 8u);
  EXPECT_EQ(std::to_string(record.blockCount), Debugfs(Fixture(), "blocks:"));
  EXPECT_EQ(std::to_string(record.freeBlocks), Debugfs(Fixture(), "free blocks:"));
  EXPECT_EQ(std::u16string(record.label), u"R4LABEL");
  // The bytes stand in the order in which the UUID string given to mkfs is written; no group of it
  // is byte-swapped.
  const std::uint8_t uuid[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  EXPECT_EQ(std::memcmp(record.volumeId, uuid, 16), 0);
}

TEST_F(Reiser4, BitmapEqualsPartclone) {
  const std::vector<bool> theirs = PartcloneUsed(Fixture(), dir_.path());
  testkit::ImageDisk disk(Fixture());
  Reiser4Processor p;
  p.SetPlacement(&disk, 512, 0, kSectors, nullptr, 0);
  p.ReadSuperblock();
  Bitmap used;
  // GetBitmap is called without ReadControlStructures before it, so the test also depends on the
  // used-block bitmap being loaded on demand.
  p.GetBitmap(used);
  // The sizes must agree before the loop, which indexes both bitmaps by the same block number.
  ASSERT_EQ(used.BitCount(), theirs.size());
  for (std::uint32_t b = 0; b < used.BitCount(); ++b) ASSERT_EQ(used.IsSet(b), theirs[b]) << "block " << b;
}

// One row of the fault table: an edit made to a copy of the fixture, the partition length to claim
// for it, and the error code expected, where 0 means the volume is accepted.
struct Fault {
  const char* what;
  std::function<void(const fs::path&)> edit;
  Common::MessageId code;
  std::uint64_t partitionBytes = kVolumeBytes;
};

// Reads the whole block, lets the callback change it in memory and writes it back. The callback
// must keep the vector's length, since that many bytes are written. Checksums are left as they
// were unless the callback renews them.
void EditBlock(const fs::path& image, std::uint32_t block, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  std::vector<std::uint8_t> bytes = ReadBlock(image, block);
  edit(bytes);
  WriteBlock(image, block, bytes);
}

TEST_F(Reiser4, DamagedOrForeignSuperblocks) {
  const auto master = [](std::function<void(R::MasterView)> f) {
    // The returned function holds its own copy of f, because it runs from the table long after
    // master has returned. The inner lambda may capture by reference, as EditBlock calls it before
    // returning.
    return [f](const fs::path& v) { EditBlock(v, R::kMasterBlock, [&](auto& b) { f(Codec::ViewOver<R::MasterView>(b.data())); }); };
  };
  const auto format = [](std::function<void(R::FormatSuperblockView)> f) {
    return [f](const fs::path& v) {
      EditBlock(v, R::kFormatBlock, [&](auto& b) { f(Codec::ViewOver<R::FormatSuperblockView>(b.data())); });
    };
  };
  // Several rows sit right at a limit. A block count of 2^32 would become 0 if narrowed to 32 bits
  // before the check. Root 8192 is the first block past a volume whose last block is 8191. With
  // 8180 free blocks only 12 of 8192 would be used. The partition one block too short holds 8191
  // blocks, and 80 KiB holds 20. The bitmap checksum row flips a bit and leaves the stored
  // checksum stale.
  const Fault faults[] = {
      {"sound", [](const fs::path&) {}, 0},
      {"block size 2048", master([](auto m) { m.SetBlockSize(2048); }), Msg::Id::ResizerInvalidFormat},
      {"longer magic", master([](auto m) { m.Magic()[7] = 'X'; }), Msg::Id::ResizerInvalidFormat},
      {"no format magic", format([](auto f) { f.Magic()[0] = 'x'; }), Msg::Id::ResizerUnsupportedVersion},
      {"no status magic", [](const fs::path& v) { EditBlock(v, R::kStatusBlock, [](auto& b) { b[0] = 'x'; }); },
       Msg::Id::ResizerUnsupportedVersion},
      {"volume longer than the partition", [](const fs::path&) {}, Msg::Id::ResizerInvalidPartitionSize,
       kVolumeBytes - kBlock},
      {"block count past 32 bits", format([](auto f) { f.SetBlockCount(std::uint64_t{1} << 32); }),
       Msg::Id::ResizerInvalidPartitionSize},
      {"root in the fixed blocks", format([](auto f) { f.SetRootBlock(16); }), Msg::Id::ResizerInvalidFormat},
      {"root past the volume", format([](auto f) { f.SetRootBlock(8192); }), Msg::Id::ResizerInvalidFormat},
      {"more free blocks than there can be", format([](auto f) { f.SetFreeBlocks(8180); }), Msg::Id::ResizerInvalidFormat},
      {"partition too short for the fixed blocks", [](const fs::path&) {}, Msg::Id::ResizerInvalidFormat, 80 * 1024},
      {"bitmap checksum", [](const fs::path& v) { EditBlock(v, R::kFirstBitmapBlock, [](auto& b) { b[100] ^= 1; }); },
       Msg::Id::ResizerCorruptBlockBitmap},
      {"bitmap without the fixed blocks",
       [](const fs::path& v) {
         EditBlock(v, R::kFirstBitmapBlock, [](auto& b) {
           // The bits start after the 4-byte checksum, so bit 0 of byte 4 stands for block 0. The
           // checksum is computed anew so that the volume gets past the checksum test and is
           // refused for the missing block itself.
           b[4] &= 0xFE;
           R::SetStoredChecksum(b, Common::Adler32(b.data() + 4, kBlock - 4, 1));
         });
       },
       Msg::Id::ResizerCorruptBlockBitmap},
      {"bitmap without the root",
       [](const fs::path& v) {
         EditBlock(v, R::kFirstBitmapBlock, [](auto& b) {
           // For root block 23 the byte is 4 + 23 / 8 = 6 and the bit is 23 % 8 = 7. As in the row
           // before, the checksum is renewed so that the cleared bit is the only fault.
           b[4 + 23 / 8] &= static_cast<std::uint8_t>(~(1u << (23 % 8)));
           R::SetStoredChecksum(b, Common::Adler32(b.data() + 4, kBlock - 4, 1));
         });
       },
       Msg::Id::ResizerCorruptBlockBitmap},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    const fs::path image = Copy("fault");
    f.edit(image);
    PartitionParameters record;
    EXPECT_EQ(Query(image, record, f.partitionBytes).GetCode(), f.code);
    // fsck.reiser4, whose verdict judges the moves below, finds each damage
    // in the volume too: a checker that passed everything would judge nothing.
    const bool damaged = f.code != 0 && f.partitionBytes == kVolumeBytes;
    const testkit::Verdict check = testkit::CheckReiser4(image);
    // The two rows with a shortened partition leave the image itself whole, so fsck.reiser4 must
    // pass them although the processor refuses them.
    EXPECT_EQ(check.ok, !damaged) << check.output;
  }
}

// The master superblock has a backup that fsck.reiser4 compares it with: a
// label request fails and changes nothing.
TEST_F(Reiser4, LabelRequestIsRefused) {
  const fs::path image = Copy("label");
  const std::string sha = testkit::Sha256File(image);
  testkit::ImageDisk disk(image);
  PartitionParameters record = testkit::PlaceRecord(&disk, 0, kSectors);
  record.candidateKinds = 1u << kFSReiser4;
  TargetParameters target;
  target.setLabel = 1;
  std::memcpy(target.label, u"Backups", 14);
  EXPECT_EQ(SetVolumeLabel(record, target, nullptr).GetCode(), Msg::Id::ResizerCannotSetLabel);
  EXPECT_EQ(testkit::Sha256File(image), sha);
  const testkit::Verdict check = testkit::CheckReiser4(image);
  EXPECT_TRUE(check.ok) << check.output;
}

// A log written by hand into free blocks of the volume: transaction heads,
// log records and wandered copies.
struct TxPlan {
  std::uint32_t head;
  // The oldest transaction has 0 here, the same value the tests put into the journal footer as
  // last flushed. The walk back through the heads ends when it reaches that value.
  std::uint32_t previous;
  std::vector<std::uint32_t> records;  // each record's block
  // Needs one inner list for each element of records, since WriteTx indexes both with the same
  // number.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> entries;  // per record: (home, wandered)
  std::uint32_t recordCount = 0;      // 0: records.size()
  std::uint32_t lastLink = 0;         // the last record's next link (0: back to the head)
  bool badRecordMagic = false;
};

// Writes the head first, then for each record its wandered copies and the record block. The
// on-disk bitmap and the journal header and footer are not touched: SetJournal makes the log
// visible to the processor, and MarkLogUsed marks its blocks where a test needs that.
void WriteTx(const fs::path& image, const TxPlan& t) {
  std::vector<std::uint8_t> head(kBlock, 0);
  auto h = Codec::ViewOver<R::TxHeadView>(head.data());
  R::SetMagic(h.Magic(), R::kTxMagic);
  h.SetRecordCount(t.recordCount ? t.recordCount : static_cast<std::uint32_t>(t.records.size()));
  h.SetPrevious(t.previous);
  // Without records the link points back to the head, which ends the walk over the records at
  // once.
  h.SetFirstRecord(t.records.empty() ? t.head : t.records[0]);
  // The counts at commit: those of the volume as it is.
  const std::vector<std::uint8_t> formatBlock = ReadBlock(image, R::kFormatBlock);
  const auto format = Codec::ViewOver<R::ConstFormatSuperblockView>(formatBlock.data());
  // A replay copies these counts from the head of the newest accepted transaction into the footer
  // and the format superblock. As they equal the volume's present counts, the superblock still
  // fits the volume afterwards.
  h.SetFreeBlocks(format.FreeBlocks());
  h.SetFileCount(format.FileCount());
  h.SetNextObjectId(format.NextObjectId());
  WriteBlock(image, t.head, head);
  for (std::size_t r = 0; r < t.records.size(); ++r) {
    std::vector<std::uint8_t> record(kBlock, 0);
    auto head = Codec::ViewOver<R::LogRecordHeadView>(record.data());
    // The wrong magic makes the check return before it stores the record or reads its entries, so
    // such a transaction is listed with its head alone.
    R::SetMagic(head.Magic(), t.badRecordMagic ? "LogMagcX" : R::kLogMagic);
    // The records form a ring that closes at the head. The walk ends on reaching the head or after
    // the head's record count, whichever comes first; lastLink replaces the closing link to build
    // a broken ring.
    head.SetNext(r + 1 < t.records.size() ? t.records[r + 1] : (t.lastLink ? t.lastLink : t.head));
    for (std::size_t i = 0; i < t.entries[r].size(); ++i) {
      auto e = R::EntryOf(std::span<std::uint8_t>(record), static_cast<std::uint32_t>(i));
      e.SetHome(t.entries[r][i].first);
      e.SetWandered(t.entries[r][i].second);
      // The wandered copy holds the home block as it is: a replay changes
      // nothing a checker could object to.
      WriteBlock(image, t.entries[r][i].second, ReadBlock(image, t.entries[r][i].first));
    }
    WriteBlock(image, t.records[r], record);
  }
}

// Call it after WriteTx. An entry may name a fixed block as its wandered copy, as the table row
// with block 20 does, and a later WriteTx could then overwrite what is set here.
void SetJournal(const fs::path& image, std::uint32_t committed, std::uint32_t flushed) {
  EditBlock(image, R::kJournalHeaderBlock, [&](auto& b) { Codec::ViewOver<R::JournalHeaderView>(b.data()).SetLastCommitted(committed); });
  EditBlock(image, R::kJournalFooterBlock, [&](auto& b) { Codec::ViewOver<R::JournalFooterView>(b.data()).SetLastFlushed(flushed); });
}

struct LogCase {
  const char* what;
  std::vector<TxPlan> log;  // oldest first
  std::uint32_t committed;  // the journal header's transaction (0: the newest head)
  Common::MessageId code;
  // One flag per transaction, oldest first like the log. It stays empty when the walk is expected
  // to throw, since there is no list to compare then.
  std::vector<bool> accepted;
};

// Blocks 4000 and up are free on the fresh volume; 23 is the root, 24 a
// leaf.
TEST_F(Reiser4, HandMadeLogs) {
  // The numbers after a plan's entries are its record count and last link. Count 5 with two
  // records passes because the second links back to head 4000. Home 23 logged again with wandered
  // block 4002 matches the known pair; with 4012 it conflicts with the pair 23 and 4002 and is
  // refused. Count 2 with last link 4001 makes record 4001 follow itself, so it is met twice. In
  // the loop the walk goes 4010, 4000, then 4010 again and throws. Block 4030 holds no head, so
  // the walk throws on its first step.
  const LogCase cases[] = {
      {"one transaction", {{4000, 0, {4001}, {{{23, 4002}, {24, 4003}}}}}, 0, 0, {true}},
      {"records that wrap back to the head before their count",
       {{4000, 0, {4001, 4002}, {{{23, 4003}}, {{24, 4004}}}, 5}}, 0, 0, {true}},
      {"two transactions, one after the other",
       {{4000, 0, {4001}, {{{23, 4002}}}}, {4010, 4000, {4011}, {{{24, 4012}}}}}, 0, 0, {true, true}},
      {"same home logged twice, same wandered block",
       {{4000, 0, {4001}, {{{23, 4002}}}}, {4010, 4000, {4011}, {{{23, 4002}}}}}, 0, 0, {true, true}},
      {"same home logged twice, other wandered block",
       {{4000, 0, {4001}, {{{23, 4002}}}}, {4010, 4000, {4011}, {{{23, 4012}}}}}, 0, 0, {true, false}},
      {"bad record magic drops it and every newer one",
       {{4000, 0, {4001}, {{{23, 4002}}}},
        {4010, 4000, {4011}, {{{24, 4012}}}, 0, 0, true},
        {4020, 4010, {4021}, {{{25, 4022}}}}},
       0, 0, {true, false, false}},
      {"wandered block among the fixed blocks", {{4000, 0, {4001}, {{{23, 20}}}}}, 0, 0, {false}},
      {"home block below the master", {{4000, 0, {4001}, {{{3, 4002}}}}}, 0, 0, {false}},
      {"record claimed twice", {{4000, 0, {4001}, {{{23, 4002}}}, 2, 4001}}, 0, 0, {false}},
      {"heads in a loop", {{4000, 4010, {4001}, {{{23, 4002}}}}, {4010, 4000, {4011}, {{{24, 4012}}}}}, 0,
       Msg::Id::ResizerInternalError, {}},
      {"head without its magic", {}, 4030, Msg::Id::ResizerInternalError, {}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = Copy("log");
    for (const TxPlan& t : c.log) WriteTx(image, t);
    // The row with an empty log must name its committed block, because back() is called only when
    // committed is 0 and needs an element.
    SetJournal(image, c.committed ? c.committed : c.log.back().head, 0);
    // The hash is taken once the log is in place, so comparing it after GetBitmap shows that
    // walking and checking the log writes nothing to the volume.
    const std::string sha = testkit::Sha256File(image);
    testkit::ImageDisk disk(image);
    Reiser4Processor p;
    p.SetPlacement(&disk, 512, 0, kSectors, nullptr, 0);
    p.ReadSuperblock();
    Bitmap used;
    EXPECT_EQ(testkit::ThrownCode([&] { p.GetBitmap(used); }), c.code);
    EXPECT_EQ(testkit::Sha256File(image), sha);
    if (c.code != 0) continue;
    // Refused transactions stay in the list with accepted false, so its size equals the number of
    // heads walked and not the number accepted.
    ASSERT_EQ(p.Transactions().size(), c.accepted.size());
    for (std::size_t i = 0; i < c.accepted.size(); ++i) {
      const auto& t = p.Transactions()[i];
      EXPECT_EQ(t.accepted, c.accepted[i]) << "transaction " << i;
      // Whatever a transaction names goes with a copy.
      EXPECT_TRUE(used.IsSet(t.head));
      for (std::uint32_t r : t.records) EXPECT_TRUE(used.IsSet(r));
      // This holds for refused entries too. Home 3 and wandered block 20 break the rules for a
      // log, but both lie inside the volume, so the check keeps the pair before it judges it.
      for (const auto& [home, wandered] : t.entries) EXPECT_TRUE(used.IsSet(home) && used.IsSet(wandered));
    }
  }
  // A clean log is not walked.
  testkit::ImageDisk disk(Fixture());
  Reiser4Processor p;
  p.SetPlacement(&disk, 512, 0, kSectors, nullptr, 0);
  p.ReadSuperblock();
  Bitmap used;
  p.GetBitmap(used);
  EXPECT_TRUE(p.Transactions().empty());
}

// The log's blocks marked used in the on-disk bitmap, as a commit leaves
// them.
void MarkLogUsed(const fs::path& image, std::initializer_list<std::uint32_t> blocks) {
  // Editing the first bitmap block is enough: the volume's 8192 bits fill only 1024 of its bytes.
  // Block 4010, for example, is bit 2 of byte 501 after the checksum, as 501 * 8 + 2 = 4010. The
  // superblock's free count is left as it was.
  EditBlock(image, R::kFirstBitmapBlock, [&](auto& b) {
    for (std::uint32_t block : blocks)
      b[R::kBitmapBitsAt + block / 8] |= static_cast<std::uint8_t>(1u << (block % 8));
    // One new checksum after the last bit suffices; without it loading the bitmap would fail.
    R::SetStoredChecksum(b, Common::Adler32(b.data() + 4, kBlock - 4, 1));
  });
}

bool OnDiskBit(const fs::path& image, std::uint32_t block) {
  const std::vector<std::uint8_t> b = ReadBlock(image, R::kFirstBitmapBlock);
  return (b[R::kBitmapBitsAt + block / 8] >> (block % 8)) & 1;
}

// The replay in place after a restore: the accepted transaction's wandered
// copies reach their homes, the log's blocks are freed on disk, the footer
// names the last committed transaction, fsck.reiser4 finds the volume
// consistent, and a second run changes nothing. The refused newer
// transaction is not replayed.
TEST_F(Reiser4, FixAfterRestoreReplaysTheLogInPlace) {
  const fs::path image = Copy("replay");
  MarkLogUsed(image, {4000, 4001, 4002, 4003, 4010, 4011, 4012});
  // The status block is a home here so that the replay's effect can be seen in a block that
  // fsck.reiser4 also reads.
  WriteTx(image, {4000, 0, {4001}, {{{R::kStatusBlock, 4002}, {24, 4003}}}});
  // Must follow WriteTx, which fills 4002 with the present content of the status block. The
  // changed byte makes the wandered copy differ from its home, so finding 0x55 there later proves
  // that the copy was made.
  EditBlock(image, 4002, [](auto& b) { b[2000] = 0x55; });
  // The bad record magic gets this transaction refused, while 4000, which is older, stays
  // accepted.
  WriteTx(image, {4010, 4000, {4011}, {{{25, 4012}}}, 0, 0, true});
  SetJournal(image, 4010, 0);
  testkit::ImageDisk disk(image);
  {
    Reiser4Processor p;
    p.SetPlacement(&disk, 512, 0, kSectors, nullptr, 0);
    p.ReadSuperblock();
    ASSERT_EQ(testkit::ThrownCode([&] { p.FixAfterRestore(TargetParameters{}); }), 0u);
    EXPECT_TRUE(p.IsLogClean());
    Bitmap used;
    EXPECT_EQ(testkit::ThrownCode([&] { p.GetBitmap(used); }), 0u);  // checksums hold
  }
  EXPECT_EQ(ReadBlock(image, R::kStatusBlock)[2000], 0x55);
  // These are the head, the record and the two wandered copies of the accepted transaction.
  for (std::uint32_t b : {4000u, 4001u, 4002u, 4003u}) EXPECT_FALSE(OnDiskBit(image, b)) << b;
  EXPECT_TRUE(OnDiskBit(image, 24));
  EXPECT_TRUE(OnDiskBit(image, 4010));  // the refused transaction's blocks are left
  const std::vector<std::uint8_t> footer = ReadBlock(image, R::kJournalFooterBlock);
  // The footer names 4010 although that transaction was refused. Header and footer then agree, so
  // the log counts as clean and the dropped transaction is not tried again.
  EXPECT_EQ(Codec::ViewOver<R::ConstJournalFooterView>(footer.data()).LastFlushed(), 4010u);
  const std::string sha = testkit::Sha256File(image);
  {
    Reiser4Processor p;
    p.SetPlacement(&disk, 512, 0, kSectors, nullptr, 0);
    p.ReadSuperblock();
    p.FixAfterRestore(TargetParameters{});
  }
  EXPECT_EQ(testkit::Sha256File(image), sha);
  EditBlock(image, R::kFirstBitmapBlock, [](auto& b) {
    // Block 4010 is bit 2 of byte 501. The mask keeps bits 0 and 1 (4008 and 4009) and clears bits
    // 2 to 7, that is 4010 to 4015, of which 4013 to 4015 were free anyway. The three blocks have
    // to go because the free count never included them as used, and fsck.reiser4 is to find bitmap
    // and count in agreement.
    b[R::kBitmapBitsAt + 4010 / 8] &= 0x03;  // 4010 to 4012: the refused transaction's, left used
    R::SetStoredChecksum(b, Common::Adler32(b.data() + 4, kBlock - 4, 1));
  });
  const testkit::Verdict check = testkit::CheckReiser4(image);
  EXPECT_TRUE(check.ok) << check.output;
}

struct Move {
  const char* what;
  // Both are start sectors of the volume on its disk, not blocks.
  std::uint64_t from, to;
  bool otherDisk;
  bool withLog;
};

// Moves on one disk (both directions, overlapping) and a copy to another
// disk: every block the source uses arrives, nothing is written before it is
// read, fsck.reiser4 finds the result consistent, and its debugfs fields
// equal the source's.
TEST_F(Reiser4, MovesAndCopies) {
  // The volume is 65536 sectors long, so both moves on one disk overlap their source. The distance
  // 2053 is not a multiple of the 8 sectors in a block, so blocks land off the source's block
  // grid.
  const Move moves[] = {
      {"to another disk", 0, 2048, true, false},
      {"to another disk with a log", 0, 2048, true, true},
      {"right on one disk", 0, 2048 + 5, false, false},
      {"left on one disk with a log", 4096, 8, false, true},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.what);
    const fs::path volume = Copy("volume");
    if (m.withLog) {
      // The log's blocks are not marked in the on-disk bitmap here. They reach the copy only
      // because GetBitmap adds what the log names.
      WriteTx(volume, {4000, 0, {4001}, {{{23, 4002}, {24, 4003}}}});
      SetJournal(volume, 4000, 0);
    }
    const std::vector<std::uint8_t> original = testkit::ReadFile(volume);
    const fs::path image = dir_ / "disk.img";
    const fs::path other = dir_ / "other.img";
    fs::remove(image);
    fs::remove(other);
    // The spare 4 MiB are 8192 sectors, more than the largest start sector in the table, 4096, so
    // the volume fits at each position.
    testkit::MakeSparseFile(image, kVolumeBytes + 4 * kMiB);
    testkit::MakeSparseFile(other, kVolumeBytes + 4 * kMiB);
    testkit::WriteBytes(image, m.from * 512, original.data(), original.size());
    Bitmap used;
    {
      testkit::ImageDisk disk(volume);
      Reiser4Processor p;
      p.SetPlacement(&disk, 512, 0, kSectors, nullptr, 0);
      p.ReadSuperblock();
      // The expected set comes from the separate volume file, before the move. It drives the
      // sectors marked as needed, the expected byte count and the comparison at the end.
      p.GetBitmap(used);
    }
    {
      testkit::ImageDisk disk(image);
      testkit::RecordingDisk recorder(disk);
      testkit::ImageDisk otherDisk(other);
      testkit::RecordingDisk otherRecorder(otherDisk);
      for (std::uint32_t b = 0; b < used.BitCount(); ++b)
        if (used.IsSet(b)) recorder.MarkNeeded(m.from + std::uint64_t{b} * 8, 8);
      PartitionParameters source = testkit::PlaceRecord(&recorder, m.from, kSectors);
      source.candidateKinds = 1u << kFSReiser4;
      ASSERT_TRUE(ReadControlStructures(source).IsOk());
      // On one disk the same recorder sees both reads and writes, which lets it notice a needed
      // sector that is overwritten before it was read.
      testkit::RecordingDisk& target = m.otherDisk ? otherRecorder : recorder;
      PartitionParameters destination = testkit::PlaceRecord(&target, m.to, kSectors);
      TargetParameters wanted;
      wanted.kind = kFSReiser4;
      // Detection has already read from the source. Clearing the log here keeps those reads from
      // being taken for reads of the move.
      recorder.ClearLog();
      ASSERT_TRUE(ResizePartition(destination, source, wanted, nullptr).IsOk());
      EXPECT_TRUE(recorder.Violations().empty());
      testkit::ExpectMovedBytes(target.BytesWritten(), std::uint64_t{used.CountUsed(0, used.BitCount())} * kBlock,
                                !m.otherDisk && m.to > m.from, kSectors, m.to - m.from);
    }
    const std::vector<std::uint8_t> moved = testkit::ReadBytes(m.otherDisk ? other : image, m.to * 512, kVolumeBytes);
    // Only used blocks are compared. Free ones are not copied, so they may hold zeros or, on one
    // disk, what lay there before.
    for (std::uint32_t b = 0; b < used.BitCount(); ++b)
      if (used.IsSet(b))
        ASSERT_TRUE(std::equal(original.begin() + std::size_t{b} * kBlock, original.begin() + std::size_t{b + 1} * kBlock,
                               moved.begin() + std::size_t{b} * kBlock))
            << "block " << b;
    const fs::path result = dir_ / "result.img";
    // The moved volume goes into a file of its own, starting at offset 0, because the tools are
    // given an image and no start sector.
    testkit::WriteFile(result, moved.data(), moved.size());
    const testkit::Verdict check = testkit::CheckReiser4(result);
    EXPECT_TRUE(check.ok) << check.output;
    EXPECT_EQ(Debugfs(result, "free blocks:"), Debugfs(volume, "free blocks:"));
  }
}

}  // namespace
}  // namespace resizer::reiser4_test

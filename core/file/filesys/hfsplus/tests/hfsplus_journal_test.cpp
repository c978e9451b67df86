// The journal on grown xorriso volumes that the test kit gave a journal:
// reads see the journaled blocks while the disk keeps the old ones, the
// first change takes them home and empties the journal, damaged journals
// are refused before anything is written.
#include <gtest/gtest.h>

#include <functional>

#include "core/file/file.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "testing/hfsplus_host.h"
#include "testing/hfsplus_images.h"
#include "testing/thrown_code.h"
#include "testing/fixture_cache.h"

namespace hfsplus_journal_test {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
using hfsplus::HFSPlusReplayItem;
using hfsplus::SectorArea;
using testkit::HfsJournalBlock;
using testkit::HfsJournalPlan;

// Homes, item ranges and run lengths are counted in these sectors; image file offsets are in
// bytes, hence the multiplications by kSector below.
constexpr std::uint32_t kSector = 512;

// A run of volume sectors as a metadata object.
class SectorRun : public hfsplus::JournaledFileSystemObject {
 public:
  // `first` is an absolute sector of the volume. Reads and writes use the base class, so they take
  // the journal into account, unlike OnDisk().
  SectorRun(hfsplus::VolumeContext& volume, std::uint64_t first, std::uint64_t count)
      : JournaledFileSystemObject(volume), first_(first), count_(count) {}
  std::uint64_t Size() override { return count_ * kSector; }
  // Gives the rest of the run from the sector that holds `offset`, not just that sector: in a run
  // of 8 from 20000, offset 1024 gives 20002 to 20007. At or past the end the area is empty.
  SectorArea AreaByOffset(std::uint64_t offset) override {
    const std::uint64_t skip = offset / kSector;
    return skip < count_ ? SectorArea::FromStart(first_ + skip, count_ - skip) : SectorArea();
  }
  // A short read fails the test but does not stop it; the bytes that were not read stay zero in
  // the result.
  std::vector<std::uint8_t> ReadAll() {
    std::vector<std::uint8_t> bytes(Size());
    std::uint32_t done = 0;
    Read(bytes.data(), 0, static_cast<std::uint32_t>(bytes.size()), done);
    EXPECT_EQ(done, bytes.size());
    return bytes;
  }

 private:
  std::uint64_t first_, count_;
};

// The sample volume is built once for the suite and stays unchanged after setup, because tests
// mount only copies of it made by Journaled().
class HfsPlusJournal : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    // 12 MiB make the 24,576 sectors that the home sectors and the "past the volume" case count
    // on.
    original_ = testkit::MakeSampleHfsPlus(dir_->path(), 12 * testkit::kMiB);
    // The old contents of the home sectors the journals below use.
    for (const std::uint64_t home : {kHomeA, kHomeB, kHomeC, kOther}) {
      // The seed is the home sector's own number, so a test can compute the old contents again
      // with NoiseBytes(kNode, home) instead of keeping them.
      const auto bytes = testkit::NoiseBytes(kNode, static_cast<std::uint32_t>(home));
      testkit::WriteBytes(original_, home * kSector, bytes.data(), bytes.size());
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  // The plan is written into a fresh copy, so a test may damage or replay it freely. `layout` may
  // be null; it is for tests that look at the raw journal on disk.
  static fs::path Journaled(const std::string& name, const HfsJournalPlan& plan,
                            testkit::HfsJournalLayout* layout = nullptr) {
    const fs::path copy = *dir_ / name;
    testkit::CopyImage(original_, copy);
    const testkit::HfsJournalLayout made = testkit::AddHfsJournal(copy, plan);
    if (layout) *layout = made;
    return copy;
  }
  // New contents for a home. The offset puts the seeds at 1001 and up, apart from the old
  // contents' seeds of 20000 to 23000.
  static std::vector<std::uint8_t> Node(std::uint32_t seed) { return testkit::NoiseBytes(kNode, seed + 1000); }
  // Reads the image file itself, past the driver and the journal, so it shows what has really been
  // written home.
  static std::vector<std::uint8_t> OnDisk(const fs::path& volume, std::uint64_t sector, std::size_t bytes = kNode) {
    return testkit::ReadBytes(volume, sector * kSector, bytes);
  }

  // Home sectors far behind xorriso's blocks and the journal (the volume has
  // 24,576 sectors).
  static constexpr std::uint64_t kHomeA = 20000, kHomeB = 21000, kHomeC = 22000, kOther = 23000;
  // 8 sectors, which is why whole nodes are read as runs of 8. The homes lie 1,000 sectors apart,
  // so nodes never overlap.
  static constexpr std::size_t kNode = 4096;
  static testkit::TempDir* dir_;
  static fs::path original_;
};
testkit::TempDir* HfsPlusJournal::dir_ = nullptr;
fs::path HfsPlusJournal::original_;

TEST_F(HfsPlusJournal, ReadsSeeTheJournalUntilTheFirstWriteTakesItHome) {
  // Two transactions: a node, then a newer volume header with another file
  // count.
  auto sector2 = testkit::ReadBytes(original_, 1024, kSector);
  // Changes only the copy in memory. On disk sector 2 keeps the old count, so 77 can only come
  // from the journal.
  H::VolumeHeaderView(std::span<std::uint8_t, 512>(sector2.data(), 512)).SetFileCount(77);
  HfsJournalPlan plan;
  plan.transactions = {{{kHomeA, Node(1)}}, {{2, sector2}}};
  testkit::HfsJournalLayout layout;
  const fs::path volume = Journaled("pending.hfs", plan, &layout);
  // Taken after the journal was added, so a later difference can only come from mounting the
  // volume.
  const std::string before = testkit::Sha256File(volume);

  {
    testkit::HfsPlusHost host(volume);
    hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, true);
    EXPECT_FALSE(metadata.journal->Clean());
    EXPECT_EQ(metadata.primary->View().FileCount(), 77u);
    EXPECT_EQ(SectorRun(host.context, kHomeA, 8).ReadAll(), Node(1));
    EXPECT_EQ(OnDisk(volume, kHomeA), testkit::NoiseBytes(kNode, kHomeA));
    // Pushes out anything the mount may have left dirty, so that a stray write would show in the
    // hash below.
    host.driver->Flush();
  }
  EXPECT_EQ(testkit::Sha256File(volume), before) << "a read-only mount wrote";

  {
    testkit::HfsPlusHost host(volume);
    hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, false);
    // A read of the node's first sector alone leaves a one-sector buffer in
    // the cache where the node starts: the replay home must still write all
    // of the node.
    const auto node = Node(1);
    EXPECT_EQ(SectorRun(host.context, kHomeA, 1).ReadAll(), std::vector<std::uint8_t>(node.begin(), node.begin() + kSector));
    EXPECT_EQ(SectorRun(host.context, kHomeA, 8).ReadAll(), node);
    EXPECT_EQ(OnDisk(volume, kHomeA), testkit::NoiseBytes(kNode, kHomeA));
    // The first metadata write takes the journal home before it changes
    // anything.
    SectorRun other(host.context, kOther, 8);
    // The written sector belongs to no transaction, so new bytes at kHomeA and in sector 2 must
    // come from the replay and not from this write.
    const std::uint8_t one = 0x5A;
    std::uint32_t done = 0;
    other.Write(&one, 0, 1, done);
    EXPECT_TRUE(metadata.journal->Clean());
    // Checked before any flush: the journal is already empty here, so its blocks must be in the
    // image by now and not merely in the cache.
    EXPECT_EQ(OnDisk(volume, kHomeA), Node(1));
    EXPECT_EQ(OnDisk(volume, 2, kSector), sector2);
    other.Flush();
    host.driver->Flush();
  }
  EXPECT_EQ(OnDisk(volume, kOther, 1)[0], 0x5A);
  // Equal start and end mean an empty journal. The checksum is computed again because moving the
  // start changes the header it covers.
  const auto jh = testkit::ReadBytes(volume, layout.offset, 44);
  const H::ConstJournalHeaderView header(std::span<const std::uint8_t, 44>(jh.data(), 44));
  EXPECT_EQ(header.Start(), header.End());
  EXPECT_EQ(header.Checksum(), H::JournalHeaderChecksum(header));
  EXPECT_EQ(testkit::HfsFsstat(volume).at("Number of files"), "77");
}

// A drive lost at any point of taking the journal home: the journal is
// emptied only after the blocks it held are home, so either it still holds
// the transaction or the home sectors are new.
TEST_F(HfsPlusJournal, ADriveLostWhileTheJournalGoesHomeLosesNoTransaction) {
  HfsJournalPlan plan;
  plan.transactions = {{{kHomeA, Node(3)}, {kHomeB, Node(4)}}};
  testkit::HfsJournalLayout layout;
  const fs::path original = Journaled("lost-original.hfs", plan, &layout);
  bool sawPending = false;
  bool sawHome = false;
  // Each pass lets one more transfer through before the drive goes. The loop ends at the first
  // pass that gets everything home; 40 only keeps a failing run from going on forever.
  for (std::uint64_t transfers = 0; !sawHome && transfers < 40; ++transfers) {
    const fs::path volume = *dir_ / "lost.hfs";
    testkit::CopyImage(original, volume);
    {
      testkit::HfsPlusHost host(volume);
      hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, false);
      // Set after the mount, so the transfers that opened the volume do not count and the loss
      // falls on the write and the flushes.
      host.disk->Image().VanishAfter(transfers);
      SectorRun other(host.context, kOther, 8);
      const std::uint8_t one = 0x5A;
      std::uint32_t done = 0;
      // The error may come from the write or from either flush, or not at all. Any of these is
      // fine; the verdict comes from the disk afterwards.
      try {
        other.Write(&one, 0, 1, done);
        other.Flush();
        host.driver->Flush();
      } catch (const Common::Error&) {
      }
      // The drive stays gone while the host lets go of the volume.
    }
    const auto jh = testkit::ReadBytes(volume, layout.offset, 44);
    const H::ConstJournalHeaderView header(std::span<const std::uint8_t, 44>(jh.data(), 44));
    // Both nodes belong to one transaction, so one new and one old node does not count as home.
    // With the journal still pending such a mix is allowed, since a replay can write both again.
    const bool home = OnDisk(volume, kHomeA) == Node(3) && OnDisk(volume, kHomeB) == Node(4);
    if (header.Start() == header.End()) {
      EXPECT_TRUE(home) << "the journal was emptied over old blocks after " << transfers << " transfers";
      sawHome = home;
    } else {
      sawPending = true;
    }
  }
  // Both outcomes must have occurred: otherwise the loss never interrupted the replay, or no pass
  // finished it, and the check in the loop proved little.
  EXPECT_TRUE(sawPending);
  EXPECT_TRUE(sawHome);
}

TEST_F(HfsPlusJournal, ATransactionThatWrapsIsReadAcrossTheWrap) {
  // The node starts 1,024 bytes before the data area's end: its first two
  // sectors lie there, the other six at the area's start (read in pieces of
  // at most one 2048-byte block).
  HfsJournalPlan plan;
  plan.checksums = true;
  // The block list comes first and takes blhdrSize bytes, which leaves exactly 1,024 bytes for the
  // node before the end.
  plan.start = plan.journalBytes - plan.blhdrSize - 1024;
  plan.transactions = {{{kHomeB, Node(2)}}};
  testkit::HfsJournalLayout layout;
  const fs::path volume = Journaled("wrapped.hfs", plan, &layout);
  testkit::HfsPlusHost host(volume);
  hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, true);
  // The journal header holds the first sector, so the wrap leads back to the sector after it and
  // not to the journal's own start.
  const std::uint64_t journal = layout.offset / kSector, areaStart = journal + 1;
  const std::uint64_t areaEnd = journal + layout.size / kSector;
  // Both ends of a SectorArea are inclusive. The 8 sectors split into 2 before the wrap, then 4
  // (one 2048-byte block), then the last 2.
  const std::vector<HFSPlusReplayItem> expected = {
      HFSPlusReplayItem(SectorArea(kHomeB, kHomeB + 1), SectorArea(areaEnd - 2, areaEnd - 1)),
      HFSPlusReplayItem(SectorArea(kHomeB + 2, kHomeB + 5), SectorArea(areaStart, areaStart + 3)),
      HFSPlusReplayItem(SectorArea(kHomeB + 6, kHomeB + 7), SectorArea(areaStart + 4, areaStart + 5))};
  EXPECT_EQ(host.context.replayItems.Items(), expected);
  EXPECT_EQ(SectorRun(host.context, kHomeB, 8).ReadAll(), Node(2));
  // A read that starts inside an item still finds it.
  const auto node = Node(2);
  // Sectors 3 and 4 of the node lie in the second item, which covers 2 to 5, so the source must be
  // moved on by one sector as well.
  EXPECT_EQ(SectorRun(host.context, kHomeB + 3, 2).ReadAll(),
            std::vector<std::uint8_t>(node.begin() + 3 * kSector, node.begin() + 5 * kSector));
}

TEST_F(HfsPlusJournal, ABlockWithABadChecksumEndsTheReplayBeforeItsTransaction) {
  HfsJournalPlan plan;
  plan.checksums = true;
  // The `true` spoils the checksum of the third transaction's block. The mount still succeeds: the
  // two earlier transactions count, and kHomeC reads as its old contents.
  plan.transactions = {{{kHomeA, Node(1)}}, {{kHomeB, Node(2)}}, {{kHomeC, Node(3), true}}};
  const fs::path volume = Journaled("badsum.hfs", plan);
  testkit::HfsPlusHost host(volume);
  hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, true);
  EXPECT_EQ(SectorRun(host.context, kHomeA, 8).ReadAll(), Node(1));
  EXPECT_EQ(SectorRun(host.context, kHomeB, 8).ReadAll(), Node(2));
  EXPECT_EQ(SectorRun(host.context, kHomeC, 8).ReadAll(), testkit::NoiseBytes(kNode, kHomeC));
}

TEST_F(HfsPlusJournal, DamagedJournalsAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(HfsJournalPlan&)> edit;
  };
  // Turns an edit of the block list into an edit of the plan. The edit runs only when the journal
  // is built, so `f` is captured by value.
  auto list = [](std::function<void(H::BlockListHeaderView, std::span<std::uint8_t>)> f) {
    return [f](HfsJournalPlan& s) {
      s.editFirstList = [f](std::span<std::uint8_t> bytes) {
        f(H::BlockListHeaderView(std::span<std::uint8_t, 32>(bytes.data(), 32)), bytes);
      };
    };
  };
  // The first block entry, 16 bytes right behind the 32-byte list header. Cases below hold this
  // lambda by reference, so it must live as long as they do.
  auto entry = [](std::span<std::uint8_t> bytes) {
    return H::BlockInfoView(std::span<std::uint8_t, 16>(bytes.data() + 32, 16));
  };
  // Several values sit just over a limit: 300 entries need 32 + 300 * 16 = 4,832 bytes, 4000 bytes
  // are 7.8 sectors, and a node of 8 sectors placed 4 before the volume's end runs 4 past it.
  const Case cases[] = {
      {"a header stored big-endian", [](HfsJournalPlan& s) { s.bigEndian = true; }},
      {"a block list whose entries pass its size",
       list([](H::BlockListHeaderView h, std::span<std::uint8_t>) { h.SetNumBlocks(300); })},
      {"bytes_used not the list and its blocks",
       list([](H::BlockListHeaderView h, std::span<std::uint8_t>) { h.SetBytesUsed(h.BytesUsed() + 512); })},
      {"a block of 0 bytes", list([&](H::BlockListHeaderView, std::span<std::uint8_t> b) { entry(b).SetBsize(0); })},
      {"a block not whole sectors",
       list([&](H::BlockListHeaderView, std::span<std::uint8_t> b) { entry(b).SetBsize(4000); })},
      {"a block past the volume",
       list([&](H::BlockListHeaderView, std::span<std::uint8_t> b) { entry(b).SetBnum(24576 - 4); })},
      {"a block list size below 4096", [](HfsJournalPlan& s) { s.blhdrSize = 2048; }},
      {"a journal below 8 MiB", [](HfsJournalPlan& s) { s.journalBytes = 8 * testkit::kMiB - 4096; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HfsJournalPlan plan;
    plan.transactions = {{{kHomeA, Node(1)}}};
    c.edit(plan);
    const fs::path volume = Journaled("damaged.hfs", plan);
    const std::string before = testkit::Sha256File(volume);
    {
      testkit::HfsPlusHost host(volume);
      // The mount is writable on purpose, so only the refusal itself keeps the volume unchanged.
      // No journal may stay attached to the context after it.
      EXPECT_EQ(testkit::ThrownCode([&] { hfsplus::OpenMetadata(host.context, false); }), Msg::Id::FileCorrupted);
      EXPECT_EQ(host.context.journal, nullptr);
      host.driver->Flush();
    }
    EXPECT_EQ(testkit::Sha256File(volume), before);
  }
}

TEST_F(HfsPlusJournal, AJournalThatAsksForInitialisationGetsItOnlyOnAWritableMount) {
  HfsJournalPlan plan;
  plan.needsInit = true;
  testkit::HfsJournalLayout layout;
  const fs::path volume = Journaled("init.hfs", plan, &layout);
  const std::string before = testkit::Sha256File(volume);
  // The order matters, as both passes use the same image: the read-only mount must meet the
  // journal while it still asks for initialisation.
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    {
      testkit::HfsPlusHost host(volume);
      hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, readOnly);
      host.driver->Flush();
    }
    // infoBlock counts 2048-byte allocation blocks, not sectors.
    const auto info = testkit::ReadBytes(volume, std::uint64_t{layout.infoBlock} * 2048, 180);
    const H::ConstJournalInfoBlockView ib(std::span<const std::uint8_t, 180>(info.data(), 180));
    if (readOnly) {
      EXPECT_EQ(testkit::Sha256File(volume), before);
      EXPECT_TRUE(ib.Flags() & H::JournalFlag::kNeedsInit);
      continue;
    }
    // Compared as a whole, so the request for initialisation must be gone and not merely joined by
    // another flag.
    EXPECT_EQ(ib.Flags(), H::JournalFlag::kInFileSystem);
    const auto jh = testkit::ReadBytes(volume, layout.offset, kSector);
    const H::ConstJournalHeaderView h(std::span<const std::uint8_t, 44>(jh.data(), 44));
    EXPECT_EQ(h.Magic(), H::kJournalMagic);
    // Start and end both point at the first byte behind the header's sector, which is how an empty
    // journal looks.
    EXPECT_EQ(h.Start(), kSector);
    EXPECT_EQ(h.End(), kSector);
    EXPECT_EQ(h.JhdrSize(), kSector);
    EXPECT_EQ(h.BlhdrSize(), 131072u);
    EXPECT_EQ(h.Size(), layout.size);
    EXPECT_EQ(h.Checksum(), H::JournalHeaderChecksum(h));
    // The initialised journal mounts again, empty.
    testkit::HfsPlusHost host(volume);
    hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, true);
    EXPECT_TRUE(metadata.journal->Clean());
  }
}

TEST(HfsPlusReplayItems, ANewerItemWinsEverySectorItShares) {
  // Builds an item whose source is as long as its target: item(100, 107, 5000) takes sectors 100
  // to 107 from 5000 to 5007.
  auto item = [](std::uint64_t first, std::uint64_t last, std::uint64_t source) {
    return HFSPlusReplayItem(SectorArea(first, last), SectorArea::FromStart(source, last - first + 1));
  };
  struct Case {
    const char* what;
    std::vector<HFSPlusReplayItem> added;
    std::vector<HFSPlusReplayItem> expected;
  };
  // What is left of an older item keeps its pairing of sectors: when 104 to 111 from 5000 loses
  // its front up to 107, sector 108 is 4 further on and so comes from 5004.
  const Case cases[] = {
      {"the same range replaces", {item(100, 107, 5000), item(100, 107, 6000)}, {item(100, 107, 6000)}},
      {"over the front of an older one: its tail stays, its source moved on",
       {item(104, 111, 5000), item(100, 107, 6000)},
       {item(100, 107, 6000), item(108, 111, 5004)}},
      {"inside an older one that starts in front: both ends stay",
       {item(100, 111, 5000), item(104, 107, 6000)},
       {item(100, 103, 5000), item(104, 107, 6000), item(108, 111, 5008)}},
      {"over several older ones", {item(100, 101, 5000), item(102, 103, 5100), item(99, 104, 6000)},
       {item(99, 104, 6000)}},
      {"an empty target is ignored", {HFSPlusReplayItem()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hfsplus::HFSPlusReplayItemsMap map;
    // The order of adding is the age: a later item is the newer one. Items() lists them by target
    // sector instead.
    for (const HFSPlusReplayItem& i : c.added) map.Add(i);
    EXPECT_EQ(map.Items(), c.expected);
  }
  hfsplus::HFSPlusReplayItemsMap map;
  map.Add(item(100, 107, 5000));
  // The lookup gives the whole item, not cut to the sectors asked for. Sector 108 is just behind
  // its inclusive end, so the next lookup finds an empty item.
  EXPECT_EQ(map.For(SectorArea(103, 200)).Current(), item(100, 107, 5000));
  EXPECT_EQ(map.For(SectorArea(108, 200)).Current(), HFSPlusReplayItem());
  // Two target sectors with one source sector cannot be paired, so the constructor throws.
  EXPECT_EQ(testkit::ThrownCode([] { HFSPlusReplayItem(SectorArea(1, 2), SectorArea(1, 1)); }),
            Msg::Id::FileNotSupported);
}

}  // namespace hfsplus_journal_test

// The HFS+ processor's journal replay on journals that the test kit writes
// into xorriso volumes (no Debian tool writes HFS+ journals): the in-memory
// replay changes no byte of the image and lets reads see the journaled
// copies; FixAfterRestore writes them home and empties the journal; damaged
// journals fail with the replay's errors instead of looping.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/common/text_convert.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/hfsplus/hfsplus_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_hfsplus.h"
#include "testing/fixture_cache.h"
#include "testing/hfsplus_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::hfsplus_journal_test {
namespace {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
constexpr std::uint64_t kMiB = 1024 * 1024;
// A free block far behind the journal of the 16 MiB sample volume: the
// journaled blocks go home there.
constexpr std::uint64_t kHome = 7000 * 4;

fs::path Sample() {
  return testkit::SharedFixture("hfsplus-journal", "1", [](const fs::path& dir) {
           testkit::MakeSampleHfsPlus(dir, 16 * kMiB);
         }) /
         "original.hfs";
}

std::vector<std::uint8_t> Fill(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 512);
  return v;
}

struct Expect {
  std::uint64_t sector;
  std::vector<std::uint8_t> bytes;
};

struct Case {
  const char* what;
  std::function<testkit::HfsJournalPlan()> plan;
  // What the home sectors hold after the replay (empty: nothing changes).
  std::vector<Expect> expect;
  const char* error = nullptr;  // the replay's internal error, or null
};

std::vector<Case> Cases() {
  const auto a = Fill(4096, 1), b = Fill(1024, 90), big = Fill(40 * 1024, 33);
  std::vector<std::uint8_t> overlapped = a;
  std::memcpy(overlapped.data() + 1024, b.data(), b.size());
  const auto plan = [](std::vector<std::vector<testkit::HfsJournalBlock>> t, bool checksums) {
    testkit::HfsJournalPlan p;
    p.transactions = std::move(t);
    p.checksums = checksums;
    return p;
  };
  std::vector<Case> cases = {
      {"plain list", [=] { return plan({{{kHome, a}, {kHome + 16, b}}}, false); }, {{kHome, a}, {kHome + 16, b}}},
      {"checksummed list", [=] { return plan({{{kHome, a}}, {{kHome + 16, b}}}, true); }, {{kHome, a}, {kHome + 16, b}}},
      {"a later block wins sector by sector", [=] { return plan({{{kHome, a}}, {{kHome + 2, b}}}, false); },
       {{kHome, overlapped}}},
      {"a block wrapping round the ring's end",
       [=] {
         testkit::HfsJournalPlan p = plan({{{kHome, a}}}, true);
         p.start = p.journalBytes - 4096 - 1024;  // the list fits, the block wraps
         return p;
       },
       {{kHome, a}}},
      {"a block over 32 KiB without checksums", [=] { return plan({{{kHome, big}}}, false); }, {{kHome, big}}},
      {"a skipped entry still takes its bytes",
       [=] { return plan({{{~std::uint64_t{0}, b}, {kHome, a}}}, true); }, {{kHome, a}}},
      {"a transaction with a bad block checksum ends the replay",
       [=] {
         testkit::HfsJournalPlan p = plan({{{kHome, a}}, {{kHome + 16, b}}}, true);
         p.transactions[1][0].badChecksum = true;
         return p;
       },
       {{kHome, a}, {kHome + 16, std::vector<std::uint8_t>(b.size(), 0)}}},
      {"a journal that asks for initialisation",
       [=] {
         testkit::HfsJournalPlan p = plan({}, false);
         p.needsInit = true;
         return p;
       },
       {}},
      {"a block over 32 KiB with checksums", [=] { return plan({{{kHome, big}}}, true); }, {},
       "Internal error: Journal buffer is corrupted"},
      {"a big-endian header", [=] {
         testkit::HfsJournalPlan p = plan({{{kHome, a}}}, false);
         p.bigEndian = true;
         return p;
       },
       {}, "Internal error: Journal header is corrupted"},
      {"a list whose bytes used disagree with its blocks",
       [=] {
         testkit::HfsJournalPlan p = plan({{{kHome, a}}, {{kHome + 16, b}}}, true);
         p.editFirstList = [](std::span<std::uint8_t> list) {
           const auto head = Codec::ViewOver<H::BlockListHeaderView>(list.data());
           head.SetBytesUsed(head.BytesUsed() + 512);
         };
         return p;
       },
       {}, "Internal error: Journal buffer is corrupted"},
      {"a list that claims more entries than its header holds",
       [=] {
         testkit::HfsJournalPlan p = plan({{{kHome, a}}}, false);
         p.editFirstList = [](std::span<std::uint8_t> list) {
           Codec::ViewOver<H::BlockListHeaderView>(list.data()).SetNumBlocks(4096 / 16);
         };
         return p;
       },
       {}, "Internal error: Journal buffer is corrupted"},
  };
  return cases;
}

class HfsJournal : public testing::Test {
 protected:
  void SetUp() override {
    RegisterHFSPlusProcessor();
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", (dir_ / "drives").string());
  }

  std::unique_ptr<HFSPlusProcessor> Open(const fs::path& image) {
    disk_ = std::make_unique<testkit::ImageDisk>(image);
    PartitionParameters record = testkit::PlaceRecord(disk_.get(), 0, fs::file_size(image) / 512);
    return std::unique_ptr<HFSPlusProcessor>(static_cast<HFSPlusProcessor*>(InitSourceFSProcessor(record, kFSHFSPlus).release()));
  }

  static std::string ErrorText(const Common::Error& e) { return e.HasError() ? Common::WideToUtf8(e.GetText()) : ""; }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ScopedEnv> env_;
  std::unique_ptr<testkit::ImageDisk> disk_;
};

TEST_F(HfsJournal, ReplayInMemoryThenWriteBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir_ / "journaled.hfs";
    testkit::CopyImage(Sample(), image);
    const testkit::HfsJournalLayout layout = testkit::AddHfsJournal(image, c.plan());
    ASSERT_NE(layout.infoBlock, 0u);
    const std::string before = testkit::Sha256File(image);

    auto p = Open(image);
    Common::Error error;
    try {
      p->ReadControlStructures(0, nullptr);
    } catch (const Common::Error& e) {
      error = e;
    }
    EXPECT_EQ(testkit::Sha256File(image), before);
    if (c.error) {
      EXPECT_EQ(error.GetCode(), Msg::Id::ResizerInternalError);
      EXPECT_NE(ErrorText(error).find(c.error), std::string::npos) << ErrorText(error);
      // The write-back refuses the same journal before it writes anything.
      auto writer = Open(image);
      Common::Error written;
      try {
        writer->FixAfterRestore(TargetParameters{});
      } catch (const Common::Error& e) {
        written = e;
      }
      EXPECT_EQ(written.GetCode(), Msg::Id::ResizerInternalError) << ErrorText(written);
      EXPECT_EQ(testkit::Sha256File(image), before);
      continue;
    }
    ASSERT_TRUE(error.IsOk()) << ErrorText(error);
    EXPECT_EQ(p->JournalBlocks(), layout.size / 2048);
    for (const Expect& e : c.expect) {
      AlignedBuffer buffer(e.bytes.size(), 512);
      p->GetJournal().Read(e.sector, e.bytes.size() / 512, buffer.Span());
      EXPECT_EQ(std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + e.bytes.size()), e.bytes);
    }

    // Written home; the journal header then has start = end.
    p->FixAfterRestore(TargetParameters{});
    for (const Expect& e : c.expect) EXPECT_EQ(testkit::ReadBytes(image, e.sector * 512, e.bytes.size()), e.bytes);
    if (!c.expect.empty()) {
      const auto header = testkit::ReadBytes(image, layout.offset, H::JournalHeaderView::kSize);
      const H::ConstJournalHeaderView jh(std::span<const std::uint8_t, 44>(header.data(), 44));
      EXPECT_EQ(jh.Start(), jh.End());
      EXPECT_EQ(H::JournalHeaderChecksum(jh), jh.Checksum());
    }
    // A new processor finds nothing to replay and reads the volume.
    auto again = Open(image);
    again->ReadControlStructures(0, nullptr);
    EXPECT_FALSE(again->GetJournal().HasItems());
  }
}

// The volume header itself journaled: the counts come from the newer copy.
TEST_F(HfsJournal, HeaderIsTakenAgainFromTheJournal) {
  const fs::path image = dir_ / "header.hfs";
  testkit::CopyImage(Sample(), image);
  testkit::HfsJournalPlan plan;
  plan.transactions = {{{2, {}}}};
  // The info block's number and the journaled bit are set by AddHfsJournal:
  // journal a header that already carries them, with other counts.
  testkit::HfsJournalLayout layout = testkit::AddHfsJournal(image, plan);  // to learn the layout
  testkit::CopyImage(Sample(), image);
  std::vector<std::uint8_t> sector = testkit::ReadBytes(image, 1024, 512);
  const H::VolumeHeaderView h(std::span<std::uint8_t, 512>(sector.data(), 512));
  h.SetAttributes(h.Attributes() | H::VolumeAttribute::kJournaled);
  h.SetJournalInfoBlock(layout.infoBlock);
  h.SetFileCount(4321);
  h.SetFolderCount(17);
  plan.transactions = {{{2, sector}}};
  layout = testkit::AddHfsJournal(image, plan);
  auto p = Open(image);
  p->ReadControlStructures(0, nullptr);
  PartitionParameters info;
  p->GetInformation(info);
  EXPECT_EQ(info.fileCount, 4321u);
  EXPECT_EQ(info.directoryCount, 17u);
}

// A journal whose transactions run round the ring without meeting the end
// the header names: the replay stops with an error instead of spinning.
TEST_F(HfsJournal, ATransactionChainThatNeverMeetsTheEndFails) {
  const fs::path image = dir_ / "cycle.hfs";
  testkit::CopyImage(Sample(), image);
  testkit::HfsJournalPlan plan;
  // One transaction that fills the whole ring: behind it the walk is back at
  // its own start.
  const std::uint64_t ring = plan.journalBytes - 512;
  plan.transactions = {{{kHome, Fill(ring - plan.blhdrSize, 5)}}};
  const testkit::HfsJournalLayout layout = testkit::AddHfsJournal(image, plan);
  std::vector<std::uint8_t> header = testkit::ReadBytes(image, layout.offset, H::JournalHeaderView::kSize);
  const H::JournalHeaderView jh(std::span<std::uint8_t, 44>(header.data(), 44));
  jh.SetEnd(jh.Start() + 512);  // inside the transaction
  jh.SetChecksum(H::JournalHeaderChecksum(H::ConstJournalHeaderView(jh.Bytes())));
  testkit::WriteBytes(image, layout.offset, header.data(), header.size());
  auto p = Open(image);
  try {
    p->ReadControlStructures(0, nullptr);
    ADD_FAILURE() << "replayed";
  } catch (const Common::Error& e) {
    EXPECT_NE(ErrorText(e).find("Internal error: Journal buffer is corrupted"), std::string::npos) << ErrorText(e);
  }
}

}  // namespace
}  // namespace resizer::hfsplus_journal_test

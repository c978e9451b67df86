// Edits of the classic disk model that once crashed, damaged data or wrote
// invalid tables, each with the layout and the request that showed it. The
// images are made by sfdisk and sgdisk and every sector outside the tables
// carries a mark; after the request (and the write-back of what it left
// pending) the partitioning library must find the tables sound, no mark may be
// gone, and both the model and a fresh read must show what the disk holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "core/fdisk/computer.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/walker.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/sector_marks.h"
#include "testing/table_oracle.h"
#include "testing/fixture_cache.h"

namespace {

using Part = testkit::Extent;

// The partitions a disk's current list shows: MBR and GPT partitions and the
// GPT's reserved partition (a table holder under the GPT).
std::vector<Part> ModelView(stddisk& disk) {
  std::vector<Part> out;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    const bool reserved = h->IsTableHolder() && h->Parent() && !h->IsMbrScheme();
    if (h->OccupiesSpace() || reserved) out.push_back({h->FirstSector(), h->SectorCount()});
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Classic {
 public:
  Classic(const std::filesystem::path& image)
      : path_(image), disk_(std::make_unique<testkit::ImagePlainDisk>(image)) {
    computer_.AppendDisk(disk_.get());
    da_computer::Register(&computer_);
    RescanHoldersWithFlags(&computer_, false, disk_.get(), 0, nullptr);
    ReconcileTableRecords(disk_.get());  // the saved layout that a restore goes back to
  }
  ~Classic() { computer_.UnlinkDisk(disk_.get()); }

  testkit::ImagePlainDisk& Disk() { return *disk_; }
  testkit::ImageFile& Image() { return disk_->Image(); }
  const std::filesystem::path& Path() const { return path_; }
  MbrTableHolder* Mbr() { return dynamic_cast<MbrTableHolder*>(disk_->GetTableRecord(kRecordCurrent)->mbrHolder); }
  GptTableHolder* Gpt() { return dynamic_cast<GptTableHolder*>(disk_->GetTableRecord(kRecordCurrent)->schemeHolder); }
  holder* At(std::uint64_t start) {
    for (holder* h = disk_->CurrentHolders().first; h; h = h->Next())
      if (h->OccupiesSpace() && h->FirstSector() == start) return h;
    ADD_FAILURE() << "no partition at " << start;
    return nullptr;
  }
  // Writes back every table the model holds as changed; true when a write failed.
  bool WriteBack() {
    bool failed = false;
    RescanHoldersWithFlags(&computer_, true, disk_.get(), 0, &failed);
    return failed;
  }
  holder* CreatePrimary(std::uint64_t start, std::uint64_t count, std::uint8_t type, bool notify = true) {
    HolderInfoRecord record;
    record.primary = true;
    record.mbrType = type;
    record.typeGuid = PartitionTypeGuid(kGuidBasicData);
    holder* table = Gpt() ? static_cast<holder*>(Gpt()) : Mbr();
    return table->CreatePartition(start, start, count, record, notify);
  }
  // Whether a table holder reports a write that failed since the last call.
  bool TakeWriteFailure() {
    bool failed = false;
    for (holder* h = disk_->CurrentHolders().first; h; h = h->Next()) {
      if (h->IsTableHolder() && (h->StateFlags() & kHolderWriteFailed) != 0) failed = true;
      h->ClearStateBits(kHolderWriteFailed);
    }
    return failed;
  }
  // Reads the layout again: the model forgets what it holds and walks the disk.
  void Reread() {
    disk_->RescanHolders();
    RescanHoldersWithFlags(&computer_, false, disk_.get(), 0, nullptr);
  }
  holder* CreateLogical(std::uint64_t start, std::uint64_t relativeStart, std::uint64_t count) {
    HolderInfoRecord record;
    record.mbrType = 0x83;
    return Mbr()->CreatePartition(start, relativeStart, count, record, true);
  }

 private:
  plain_computer computer_;
  std::filesystem::path path_;
  std::unique_ptr<testkit::ImagePlainDisk> disk_;
};

struct Row {
  const char* name;
  bool gpt;
  std::uint64_t diskMiB;
  std::vector<testkit::PartitionLayout> layout;
  std::function<void(Classic&)> act;
  std::vector<Part> after;  // the partitions at the end
  // In between, a partition may be missing from the table (each one shown
  // still has an extent of before or after).
  bool partsMayBeMissing = false;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"an MBR edit while the drive is gone does not break the next one", false, 64,
     {{2048, 8192, "7"}, {10240, 8192, "83"}},
     [](Classic& c) {
       c.Image().VanishAfter(0);
       c.At(10240)->SetActive(true);
       c.Image().Reappear();
       EXPECT_NE(c.CreatePrimary(20480, 4096, 0x83), nullptr);
     },
     {{2048, 8192}, {10240, 8192}, {20480, 4096}}},
    {"a disk cleared to GPT while the drive is gone takes the next edit", false, 64,
     {},
     [](Classic& c) {
       c.Image().VanishAfter(0);
       ASSERT_TRUE(ClearToGpt(&c.Disk(), nullptr, true, false).IsOk());
       EXPECT_TRUE(c.WriteBack()) << "the failed write is reported";
       c.Image().Reappear();
       EXPECT_NE(c.CreatePrimary(81920, 4096, 0), nullptr);
     },
     {{34, 65536}, {81920, 4096}}},
    {"an EBR is never placed inside a partition", false, 64,
     {{2048, 30720, "5"}, {4096, 8192, "83"}},
     [](Classic& c) { EXPECT_EQ(c.CreateLogical(20480, 12480, 4096), nullptr); },
     {{4096, 8192}}},
    {"a logical partition does not stretch the extended partition over a primary one", false, 64,
     {{2048, 16384, "5"}, {4096, 4096, "83"}, {30720, 4096, "83"}},
     [](Classic& c) { EXPECT_EQ(c.CreateLogical(40960, 1, 4096), nullptr); },
     {{4096, 4096}, {30720, 4096}}},
    {"a logical partition past the end of the extended partition makes it grow", false, 64,
     {{2048, 16384, "5"}, {4096, 4096, "83"}},
     [](Classic& c) { EXPECT_NE(c.CreateLogical(16384, 2048, 8192), nullptr); },
     {{4096, 4096}, {16384, 8192}}},
    {"a trial logical partition past the extended partition is written back with it grown", false, 64,
     {{2048, 8192, "5"}, {4096, 4096, "83"}},
     [](Classic& c) {
       HolderInfoRecord record;
       record.mbrType = 0x83;
       EXPECT_NE(c.Mbr()->CreatePartition(20480, 2048, 4096, record, false), nullptr);
       EXPECT_FALSE(c.WriteBack());
     },
     {{4096, 4096}, {20480, 4096}}},
    {"a primary partition is not made between logical partitions", false, 64,
     {{2048, 30720, "5"}, {4096, 4096, "83"}, {20480, 4096, "83"}},
     [](Classic& c) { EXPECT_EQ(c.CreatePrimary(10240, 4096, 0x83), nullptr); },
     {{4096, 4096}, {20480, 4096}}},
    {"a primary partition in the unused end of the extended partition shortens it", false, 64,
     {{2048, 30720, "5"}, {4096, 4096, "83"}},
     [](Classic& c) { EXPECT_NE(c.CreatePrimary(20480, 4096, 0x83), nullptr); },
     {{4096, 4096}, {20480, 4096}}},
    {"a trial extended partition is written back with the entry that links to its EBR", false, 64,
     {{2048, 8192, "83"}},
     [](Classic& c) { EXPECT_NE(c.CreatePrimary(20480, 8192, 0x0F, false), nullptr); },
     {{2048, 8192}}},
    {"a disk gets no second extended partition", false, 64,
     {{2048, 8192, "5"}, {4096, 4096, "83"}},
     [](Classic& c) { EXPECT_EQ(c.CreatePrimary(20480, 8192, 0x05), nullptr); },
     {{4096, 4096}}},
    {"no partition gets the GPT protective type", false, 64,
     {{2048, 8192, "83"}, {12288, 8192, "5"}, {14336, 4096, "83"}},
     [](Classic& c) {
       EXPECT_EQ(c.CreatePrimary(40960, 4096, 0xEE), nullptr);
       EXPECT_FALSE(c.At(2048)->SetType(0xEE, true));
       EXPECT_FALSE(c.At(14336)->SetType(0xEE, true));
     },
     {{2048, 8192}, {14336, 4096}}},
    {"trial edits reach no disk", false, 64,
     {{2048, 8192, "7"}},
     [](Classic& c) {
       SaveAllDiskLayouts();
       ASSERT_TRUE(c.At(2048)->DeletePartition(0, nullptr));
       EXPECT_NE(c.CreatePrimary(2048, 8192, 0x05, false), nullptr);
       RestoreAllDiskLayouts();
       EXPECT_EQ(ModelView(c.Disk()), (std::vector<Part>{{2048, 8192}}));
     },
     {{2048, 8192}}},
    {"a small disk cleared to GPT gets no reserved partition over its backup table", false, 32,
     {},
     [](Classic& c) { ASSERT_TRUE(ClearToGpt(&c.Disk(), nullptr, true, false).IsOk()); },
     {}},
    {"a disk cleared to GPT gets the reserved partition where it fits", false, 64,
     {},
     [](Classic& c) { ASSERT_TRUE(ClearToGpt(&c.Disk(), nullptr, true, false).IsOk()); },
     {{34, 65536}}},
    // Links count from the extended partition's start: a logical partition
    // in front of the chain moves it and every EBR is rewritten before
    // sector 0. Sector 0 failing must leave the chain as it was.
    {"a logical partition in front of the chain is written whole or not at all", false, 64,
     {{4096, 30720, "5"}, {6144, 4096, "83"}, {14336, 4096, "83"}},
     [](Classic& c) {
       const std::vector<std::uint8_t> before = testkit::ReadBytes(c.Path(), 0, 16 * testkit::kMiB);
       c.Image().AddBadSector(0, -1, Fdisk::kIoWrite);
       c.CreateLogical(2111, 63, 1024);
       EXPECT_TRUE(c.WriteBack()) << "the failed write is reported";
       EXPECT_EQ(testkit::ReadBytes(c.Path(), 0, 16 * testkit::kMiB), before) << "the disk changed";
       c.Image().ClearBadSectors();
     },
     {{2111, 1024}, {6144, 4096}, {14336, 4096}}},
    {"a GPT write that fails stays pending until the drive takes it", true, 64,
     {{2048, 8192, "8300"}, {10240, 8192, "8300"}},
     [](Classic& c) {
       c.Image().AddBadSector(c.Disk().GetSize(), -1, Fdisk::kIoWrite);  // the backup header
       EXPECT_TRUE(c.At(10240)->DeletePartition(1, nullptr));
       ASSERT_NE(c.Gpt(), nullptr);
       EXPECT_TRUE(c.Gpt()->Trailing()->IsModified());
       EXPECT_TRUE(c.WriteBack()) << "the failed write is reported";
       c.Image().ClearBadSectors();
     },
     {{2048, 8192}}},
};

class ClassicTableFaults : public ::testing::TestWithParam<Row> {};

// Makes the row's image with the outside tool and marks every sector but its
// tables; the table sectors.
std::set<std::uint64_t> MakeMarkedImage(const std::filesystem::path& image, const Row& row) {
  testkit::MakeSparseFile(image, row.diskMiB * testkit::kMiB);
  if (row.gpt) {
    testkit::WriteGptTable(image, row.layout);
  } else {
    testkit::WriteMbrTable(image, row.layout);
  }
  const testkit::OracleView before = testkit::InspectTables(image);
  EXPECT_TRUE(before.problems.empty()) << testkit::Describe(before);
  std::set<std::uint64_t> tables(before.tableSectors.begin(), before.tableSectors.end());
  testkit::MarkSectors(image, 512, tables);
  return tables;
}

TEST_P(ClassicTableFaults, EditKeepsDataAndTablesSound) {
  const Row& row = GetParam();
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  std::set<std::uint64_t> tables = MakeMarkedImage(image, row);
  {
    Classic model(image);
    row.act(model);
    EXPECT_FALSE(model.WriteBack()) << "what the edits left pending could not be written";
    const testkit::OracleView after = testkit::InspectTables(image);
    tables.insert(after.tableSectors.begin(), after.tableSectors.end());
    EXPECT_TRUE(after.problems.empty()) << testkit::Describe(after);
    EXPECT_EQ(testkit::DataExtents(after), row.after) << testkit::Describe(after);
    EXPECT_EQ(ModelView(model.Disk()), testkit::DataExtents(after)) << "the model is not the disk";
  }
  testkit::ImagePlainDisk fresh(image);
  WalkDisk(&fresh, kWalkBuildList | kWalkUpdateRecord);
  EXPECT_EQ(ModelView(fresh), row.after) << "a fresh read differs";
  EXPECT_EQ(testkit::LostMarks(image, 512, tables), std::vector<std::uint64_t>{});
  const testkit::Verdict verdict =
      testkit::InspectTables(image).label == "gpt" ? testkit::VerifyGpt(image) : testkit::VerifyMbr(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

INSTANTIATE_TEST_SUITE_P(Rows, ClassicTableFaults, ::testing::ValuesIn(kRows),
                         [](const auto& p) { return testkit::TestName(p.param.name); });

// Only the first entry of an EBR holds its logical partition for other
// programs, but ours reads any slot: an EBR whose partition went to slot 2
// or 3 is not empty, and a logical partition placed past it gets an EBR of
// its own instead of taking the first one's place.
Row MovedSlotRow(const char* name, std::uint32_t slot) {
  return Row{name,
             false,
             64,
             {{2048, 8192, "5"}, {4096, 4096, "83"}},
             [slot](Classic& c) {
               c.At(4096)->MoveToSlot(slot, true);
               EXPECT_NE(c.CreateLogical(20480, 2048, 4096), nullptr);
             },
             {{4096, 4096}, {20480, 4096}}};
}

INSTANTIATE_TEST_SUITE_P(
    Slots, ClassicTableFaults,
    ::testing::Values(MovedSlotRow("a logical partition in slot 2 of its EBR stays when one is placed past it", 2),
                      MovedSlotRow("a logical partition in slot 3 of its EBR stays when one is placed past it", 3)),
    [](const auto& p) { return testkit::TestName(p.param.name); });

// Edits whose write-back is cut off by a drive that goes away: the sectors
// kept before the writes cannot be put back then, so whatever part of the
// writes reached the disk must leave sound tables, every mark in place, and
// the partitions of before or those of after.
const Row kInterrupted[] = {
    {"a logical partition past the extended partition is linked only once sector 0 covers it", false, 20,
     {{2048, 8192, "5"}, {4096, 4096, "83"}},
     [](Classic& c) { c.CreateLogical(20480, 2048, 4096); },
     {{4096, 4096}, {20480, 4096}}},
    {"two trial logical partitions past the extended partition are linked only once sector 0 covers them", false, 20,
     {{2048, 8192, "5"}, {4096, 4096, "83"}},
     [](Classic& c) {
       HolderInfoRecord record;
       record.mbrType = 0x83;
       EXPECT_NE(c.Mbr()->CreatePartition(20480, 2048, 4096, record, false), nullptr);
       EXPECT_NE(c.Mbr()->CreatePartition(30720, 2048, 4096, record, false), nullptr);
     },
     {{4096, 4096}, {20480, 4096}, {30720, 4096}}},
    {"a logical partition between two others is linked only once its EBR is written", false, 20,
     {{2048, 30720, "5"}, {4096, 4096, "83"}, {20480, 4096, "83"}},
     [](Classic& c) { c.CreateLogical(12288, 2048, 4096); },
     {{4096, 4096}, {12288, 4096}, {20480, 4096}}},
    {"a middle logical partition is unlinked in one write", false, 20,
     {{2048, 30720, "5"}, {4096, 4096, "83"}, {12288, 4096, "83"}, {20480, 4096, "83"}},
     [](Classic& c) { c.At(12288)->DeletePartition(1, nullptr); },
     {{4096, 4096}, {20480, 4096}}},
    {"the first logical partition is unlinked without moving the extended partition's start", false, 20,
     {{2048, 30720, "5"}, {4096, 4096, "83"}, {12288, 4096, "83"}, {20480, 4096, "83"}},
     [](Classic& c) { c.At(4096)->DeletePartition(1, nullptr); },
     {{12288, 4096}, {20480, 4096}}},
    // Links count from the extended partition's start, which a logical
    // partition made in front of the chain moves: the chain is cut behind its
    // first EBR before the others are rewritten, and joined again last.
    {"a logical partition in front of a chain of three shows every partition at its place after each write", false,
     20,
     {{4096, 30720, "5"}, {6144, 4096, "83"}, {14336, 4096, "83"}, {22528, 4096, "83"}},
     [](Classic& c) { c.CreateLogical(2111, 63, 1024); },
     {{2111, 1024}, {6144, 4096}, {14336, 4096}, {22528, 4096}},
     true},
};

class ClassicInterruptedWriteBack : public ::testing::TestWithParam<Row> {};

TEST_P(ClassicInterruptedWriteBack, EveryPrefixOfTheWritesLeavesSoundTables) {
  const Row& row = GetParam();
  testkit::TempDir dir;
  // The whole edit first: any prefix may have written the tables it writes.
  std::set<std::uint64_t> tables;
  {
    const auto image = dir / "whole.img";
    tables = MakeMarkedImage(image, row);
    Classic model(image);
    row.act(model);
    EXPECT_FALSE(model.WriteBack()) << "the whole edit could not be written";
    const testkit::OracleView after = testkit::InspectTables(image);
    tables.insert(after.tableSectors.begin(), after.tableSectors.end());
    ASSERT_EQ(testkit::DataExtents(after), row.after) << testkit::Describe(after);
  }
  std::vector<Part> before;
  for (const testkit::PartitionLayout& p : row.layout)
    if (p.type != "5") before.push_back({p.start, p.size});
  for (std::uint64_t transfers = 0;; ++transfers) {
    ASSERT_LT(transfers, 64u) << "the drive never went away";
    SCOPED_TRACE("the drive goes away after " + std::to_string(transfers) + " transfers");
    const auto image = dir / ("cut" + std::to_string(transfers) + ".img");
    MakeMarkedImage(image, row);
    bool vanished = false;
    {
      Classic model(image);
      model.Image().VanishAfter(transfers);
      row.act(model);
      // The failure is the point here; what the disk holds is checked below.
      static_cast<void>(model.WriteBack());
      vanished = model.Image().Vanished();
    }
    const testkit::OracleView now = testkit::InspectTables(image);
    EXPECT_TRUE(now.problems.empty()) << testkit::Describe(now);
    EXPECT_EQ(testkit::LostMarks(image, 512, tables), std::vector<std::uint64_t>{});
    const std::vector<Part> data = testkit::DataExtents(now);
    if (row.partsMayBeMissing) {
      for (const Part& p : data) {
        const bool known = std::find(before.begin(), before.end(), p) != before.end() ||
                           std::find(row.after.begin(), row.after.end(), p) != row.after.end();
        EXPECT_TRUE(known) << p << "\n" << testkit::Describe(now);
      }
      const testkit::Verdict verdict = testkit::VerifyMbr(image);
      EXPECT_TRUE(verdict.ok) << verdict.output;
    } else {
      EXPECT_TRUE(data == before || data == row.after) << testkit::Describe(now);
    }
    std::filesystem::remove(image);
    if (!vanished) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClassicInterruptedWriteBack, ::testing::ValuesIn(kInterrupted),
                         [](const auto& p) { return testkit::TestName(p.param.name); });

// The classic model writes a GPT as both copies (entry array, then header)
// and then sector 0. A write that fails at any of those sectors, or a sector
// it cannot read to keep first, fails the edit: a table holder reports it,
// and what the edit wrote before goes back, so the disk is as it was.
TEST(ClassicGptFaults, AFailedWriteAtAnyTableSectorIsReportedAndLeavesTheDiskAsItWas) {
  constexpr std::uint64_t kLast = 64 * testkit::kMiB / 512 - 1;
  struct Bad {
    const char* where;
    std::uint64_t sector;
    std::uint32_t op;  // 0: reads fail too
  };
  const Bad kBad[] = {
      {"sector 0", 0, Fdisk::kIoWrite},
      {"primary header", 1, Fdisk::kIoWrite},
      {"primary entry array", 2, Fdisk::kIoWrite},
      {"backup entry array", kLast - 32, Fdisk::kIoWrite},
      {"backup header", kLast, Fdisk::kIoWrite},
      {"primary header, unreadable too", 1, 0},
      {"backup header, unreadable too", kLast, 0},
  };
  testkit::TempDir dir;
  const auto original = dir / "original.img", image = dir / "disk.img";
  std::set<std::uint64_t> tables =
      MakeMarkedImage(original, Row{"", true, 64, {{2048, 8192, "0700"}, {10240, 8192, "8300"}}, {}, {}});
  const std::string before = testkit::Sha256File(original);
  for (const Bad& bad : kBad) {
    SCOPED_TRACE(bad.where);
    testkit::CopyImage(original, image);
    Classic c(image);
    c.Image().AddBadSector(bad.sector, -1, bad.op);
    const std::vector<std::pair<const char*, std::function<void()>>> edits = {
        {"create", [&] { EXPECT_NE(c.CreatePrimary(20480, 4096, 0), nullptr); }},
        {"delete", [&] { EXPECT_TRUE(c.At(10240)->DeletePartition(1, nullptr)); }},
        {"hide", [&] { c.At(2048)->SetHiddenState(1, true); }},
        {"active", [&] { c.At(2048)->SetActive(true); }},
        {"new GUIDs", [&] { EXPECT_TRUE(c.Gpt()->CopyDiskSignatures(1, true, nullptr).IsOk()); }},
    };
    for (const auto& [name, edit] : edits) {
      SCOPED_TRACE(name);
      c.TakeWriteFailure();
      edit();
      EXPECT_TRUE(c.TakeWriteFailure()) << "the failed write is not reported";
      EXPECT_EQ(testkit::Sha256File(image), before) << "the disk changed";
    }
    // Back, the drive takes what the edits left pending.
    c.Image().ClearBadSectors();
    EXPECT_FALSE(c.WriteBack());
    EXPECT_EQ(c.At(2048)->GetHiddenState(), 1u);
    const testkit::Verdict verdict = testkit::VerifyGpt(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    const testkit::OracleView after = testkit::InspectTables(image);
    EXPECT_EQ(testkit::DataExtents(after), (std::vector<Part>{{2048, 8192}, {20480, 4096}}));
    std::set<std::uint64_t> written = tables;
    written.insert(after.tableSectors.begin(), after.tableSectors.end());
    EXPECT_EQ(testkit::LostMarks(image, 512, written), std::vector<std::uint64_t>{});
  }
}

// A re-read while the drive does not answer (it fails every transfer after
// the first N of the read) must not turn the disk into an empty, an
// unpartitioned or an MBR disk in the model: the disk keeps the layout it
// had, takes no edit and writes no table until a re-read succeeds, and then
// shows what the disk holds.
struct RereadRow {
  const char* name;
  bool gpt;
  std::vector<testkit::PartitionLayout> layout;
  std::vector<Part> parts;  // the data partitions of the layout
  // An edit that must be refused while the disk is unread (and that would
  // damage the tables if it were taken from a wrong view).
  std::function<bool(Classic&)> refused;
  // An edit that the disk takes once it was read again.
  std::function<bool(Classic&)> taken;
  std::vector<Part> after;
};

void PrintTo(const RereadRow& row, std::ostream* out) { *out << row.name; }

const RereadRow kRereadRows[] = {
    {"an empty GPT stays a GPT",
     true,
     {{2048, 8192, "8300"}},
     {{2048, 8192}},
     [](Classic& c) {
       HolderInfoRecord record;
       record.primary = true;
       record.mbrType = 0x27;
       record.typeGuid = PartitionTypeGuid(kGuidBasicData);
       PartitionTableRecord* r = c.Disk().GetTableRecord(kRecordCurrent);
       holder* table = r->schemeHolder ? r->schemeHolder : r->mbrHolder;
       return table && table->CreatePartition(20480, 20480, 20480, record, true) != nullptr;
     },
     [](Classic& c) { return c.CreatePrimary(20480, 20480, 0x27) != nullptr; },
     {{2048, 8192}, {20480, 20480}}},
    {"an MBR keeps its logical partitions",
     false,
     {{2048, 8192, "83"}, {10240, 40960, "5"}, {12288, 8192, "83"}, {22528, 8192, "7"}},
     {{2048, 8192}, {12288, 8192}, {22528, 8192}},
     [](Classic& c) {
       // A primary partition on top of logical 5.
       HolderInfoRecord record;
       record.primary = true;
       record.mbrType = 0x83;
       holder* table = c.Disk().GetTableRecord(kRecordCurrent)->mbrHolder;
       const bool created = table && table->CreatePartition(12288, 12288, 4096, record, true) != nullptr;
       holder* logical = c.At(22528);
       return created || (logical && logical->DeletePartition(1, nullptr));
     },
     [](Classic& c) { return c.CreatePrimary(55296, 4096, 0x83) != nullptr; },
     {{2048, 8192}, {12288, 8192}, {22528, 8192}, {55296, 4096}}},
};

class ClassicRereadOutage : public ::testing::TestWithParam<RereadRow> {};

TEST_P(ClassicRereadOutage, AnUnreadDiskKeepsItsLayoutAndTakesNoEditUntilReadAgain) {
  const RereadRow& row = GetParam();
  testkit::TempDir dir;
  const auto original = dir / "original.img", image = dir / "disk.img";
  std::set<std::uint64_t> tables = MakeMarkedImage(original, Row{"", row.gpt, 32, row.layout, {}, {}});
  const std::string before = testkit::Sha256File(original);
  for (std::uint64_t transfers = 0; transfers < 4; ++transfers) {
    SCOPED_TRACE("the drive fails every transfer after " + std::to_string(transfers));
    testkit::CopyImage(original, image);
    {
      Classic c(image);
      c.Image().VanishAfter(transfers);
      c.Reread();
      const bool unread = c.Disk().LayoutUnread();
      EXPECT_EQ(unread, c.Image().Vanished()) << "only a read that failed leaves the disk unread";
      EXPECT_EQ(ModelView(c.Disk()), row.parts) << "the model lost the layout";
      c.Image().Reappear();
      if (unread) {
        EXPECT_FALSE(row.refused(c)) << "an edit of the unread disk was taken";
        EXPECT_EQ(ModelView(c.Disk()), row.parts);
        EXPECT_EQ(testkit::Sha256File(image), before) << "the unread disk was written";
      }
      c.Reread();
      EXPECT_FALSE(c.Disk().LayoutUnread());
      EXPECT_EQ(ModelView(c.Disk()), row.parts) << "the read after the outage";
      EXPECT_TRUE(row.taken(c)) << "the disk read again takes edits";
      EXPECT_FALSE(c.WriteBack());
      const testkit::OracleView after = testkit::InspectTables(image);
      EXPECT_TRUE(after.problems.empty()) << testkit::Describe(after);
      EXPECT_EQ(testkit::DataExtents(after), row.after) << testkit::Describe(after);
      EXPECT_EQ(ModelView(c.Disk()), row.after) << "the model is not the disk";
      std::set<std::uint64_t> written = tables;
      written.insert(after.tableSectors.begin(), after.tableSectors.end());
      EXPECT_EQ(testkit::LostMarks(image, 512, written), std::vector<std::uint64_t>{});
    }
    const testkit::Verdict verdict = row.gpt ? testkit::VerifyGpt(image) : testkit::VerifyMbr(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClassicRereadOutage, ::testing::ValuesIn(kRereadRows),
                         [](const auto& p) { return testkit::TestName(p.param.name); });

}  // namespace

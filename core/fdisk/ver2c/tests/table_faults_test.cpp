// Requests to the scheme engine that once damaged data or wrote invalid
// tables, each with the layout and the request that showed it. The images are
// made by sfdisk and sgdisk, every sector outside the tables carries a mark,
// and after the request the partitioning library must find the tables sound,
// no mark may be gone, and the engine's view (without a refresh) and a fresh
// read must both show what the disk holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "core/fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "testing/images.h"
#include "testing/sector_marks.h"
#include "testing/table_oracle.h"

namespace {

using Fdisk::GptLocation;
using Fdisk::MbrLocation;
using Fdisk::NamedVars::ULong;

constexpr Common::MessageId kCrosses = 0x108405;
constexpr Common::MessageId kNotAligned = 0x108406;
constexpr Common::MessageId kInvalidParameter = 0x100404;
constexpr Common::MessageId kTableWriteFailed = 0x10840E;
constexpr Common::MessageId kCannotHide = 0x10840C;
constexpr Common::MessageId kNotReachable = 0x100410;

// kVanish: the drive stops answering after `at` more transfers until kHeal,
// which also ends failing writes; kClear: the stage's clear-disk request;
// kRefresh: the computer reads every disk again.
enum class Do { kCreate, kCreateInRegion, kDelete, kChange, kClear, kFailWrites, kVanish, kHeal, kRefresh };

// One request. `at` names the partition by its first sector (for a create in
// a free region: a sector of that region); `expect` is 0 when the request
// must succeed, else the id of the cause it must fail with.
struct Step {
  Do what;
  std::uint64_t at = 0;
  std::uint64_t start = 0, size = 0;
  int type = 0x83;
  bool primary = true;
  std::optional<std::uint64_t> newStart, newSize;
  std::optional<int> newType;
  bool newGptType = false;  // the GPT partition becomes an EFI system partition
  std::optional<bool> toPrimary;
  Common::MessageId expect = 0;
};

using Part = testkit::Extent;

struct Row {
  const char* name;
  bool gpt;
  std::vector<testkit::PartitionLayout> layout;
  std::vector<Step> steps;
  std::vector<Part> after;  // the data partitions at the end
  std::vector<std::string> types = {};  // their types at the end, when given
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"a moved logical partition's EBR would land on the logical partition in front",
     false,
     {{2048, 60000, "5"}, {4096, 8192, "83"}, {16128, 8192, "83"}},
     {{.what = Do::kChange, .at = 16128, .newStart = 12222, .expect = kCrosses}},
     {{4096, 8192}, {16128, 8192}}},
    {"a primary partition turned logical would put its EBR on the primary in front",
     false,
     {{2048, 2110, "83"}, {4158, 4096, "83"}},
     {{.what = Do::kChange, .at = 4158, .toPrimary = false, .expect = kCrosses}},
     {{2048, 2110}, {4158, 4096}}},
    {"free space begins behind a partition's last sector",
     false,
     {{2048, 2048, "83"}},
     {{.what = Do::kCreateInRegion, .at = 8000, .size = 4096, .primary = false}},
     {{2048, 2048}, {4221, 4033}}},
    {"a logical partition behind a primary one would stretch the extended partition over it",
     false,
     {{2048, 10240, "5"}, {4096, 4096, "83"}, {20480, 4096, "83"}},
     {{.what = Do::kCreate, .start = 30000, .size = 4096, .primary = false, .expect = kCrosses}},
     {{4096, 4096}, {20480, 4096}}},
    {"a middle logical partition turned primary would lie inside the extended partition",
     false,
     {{2048, 30720, "5"}, {4096, 4096, "83"}, {10240, 4096, "83"}, {16384, 4096, "83"}},
     {{.what = Do::kChange, .at = 10240, .toPrimary = true, .expect = kCrosses},
      {.what = Do::kChange, .at = 16384, .toPrimary = true}},
     {{4096, 4096}, {10240, 4096}, {16384, 4096}}},
    {"a logical partition in front of the chain keeps the extended partition around the others",
     false,
     {{2048, 30720, "5"}, {12288, 4096, "83"}},
     {{.what = Do::kCreate, .start = 4096, .size = 4096, .primary = false}},
     {{4158, 4034}, {12288, 4096}}},
    {"a change refused half-way is not written by the next create",
     false,
     {{4184, 7057, "7"}},
     {{.what = Do::kChange, .at = 4184, .newSize = 3528, .newType = 0x83, .toPrimary = false, .expect = kNotAligned},
      {.what = Do::kCreate, .start = 20480, .size = 4096}},
     {{4184, 7057}, {20480, 4096}}},
    {"a create whose sector 0 could not be written is not written by the next create",
     false,
     {},
     {{.what = Do::kFailWrites, .at = 0},
      {.what = Do::kCreate, .start = 2048, .size = 4096, .expect = kTableWriteFailed},
      {.what = Do::kHeal},
      {.what = Do::kCreate, .start = 2048, .size = 8192}},
     {{2048, 8192}}},
    {"a delete whose sector 0 could not be written is not carried out by the next create",
     false,
     {{2048, 4096, "83"}},
     {{.what = Do::kFailWrites, .at = 0},
      {.what = Do::kDelete, .at = 2048, .expect = kTableWriteFailed},
      {.what = Do::kHeal},
      {.what = Do::kCreate, .start = 20480, .size = 4096}},
     {{2048, 4096}, {20480, 4096}}},
    {"a grown extended partition is written before the EBR link that reaches into it",
     false,
     {{2048, 10240, "5"}, {4096, 4096, "83"}},
     {{.what = Do::kFailWrites, .at = 0},
      {.what = Do::kCreate, .start = 30000, .size = 4096, .primary = false, .expect = kTableWriteFailed},
      {.what = Do::kHeal},
      {.what = Do::kCreate, .start = 30000, .size = 4096, .primary = false}},
     {{4096, 4096}, {30051, 4045}}},
    {"a shrunk extended partition is written after the EBR link that leaves the space",
     false,
     {{2048, 30720, "5"}, {4096, 4096, "83"}, {16384, 4096, "83"}},
     {{.what = Do::kFailWrites, .at = 2048},
      {.what = Do::kDelete, .at = 16384, .expect = kTableWriteFailed},
      {.what = Do::kHeal},
      {.what = Do::kCreate, .start = 30000, .size = 4096, .primary = false}},
     {{4096, 4096}, {16384, 4096}, {30051, 4045}}},
    {"the first EBR stays empty when its logical partition goes, and the chain takes the next one made there",
     false,
     {{2048, 30720, "5"}, {4096, 4096, "83"}, {12288, 4096, "83"}},
     {{.what = Do::kDelete, .at = 4096}, {.what = Do::kCreate, .start = 4096, .size = 4096, .primary = false}},
     {{4158, 4034}, {12288, 4096}}},
    {"an edit does not move the start of an extended partition whose chain counts from it",
     false,
     {{2048, 40000, "5"}, {20000, 4096, "83"}, {30000, 4096, "83"}},
     {{.what = Do::kFailWrites, .at = 0}, {.what = Do::kChange, .at = 30000, .newType = 0x07}},
     {{20000, 4096}, {30000, 4096}}},
    // Links count from the extended partition's start: an edit that moves it
    // rewrites every EBR and sector 0, last of all. Sector 0 failing then
    // must leave the chain as it was, not linked from the other start.
    {"a logical partition made in front of the chain is taken back when sector 0 cannot be written",
     false,
     {{4096, 30720, "5"}, {6144, 4096, "83"}, {14336, 4096, "83"}},
     {{.what = Do::kFailWrites, .at = 0},
      {.what = Do::kCreate, .start = 2048, .size = 1024, .primary = false, .expect = kTableWriteFailed},
      {.what = Do::kHeal},
      {.what = Do::kCreate, .start = 2048, .size = 1024, .primary = false}},
     {{2079, 993}, {6144, 4096}, {14336, 4096}}},
    {"an extended type is refused for a logical partition",
     false,
     {{2048, 4096, "83"}},
     {{.what = Do::kCreate, .start = 20480, .size = 4096, .type = 0x05, .primary = false, .expect = kInvalidParameter}},
     {{2048, 4096}}},
    {"an extended type is refused for a primary partition beside an extended one",
     false,
     {{2048, 20480, "5"}, {4096, 4096, "83"}},
     {{.what = Do::kCreate, .start = 40960, .size = 4096, .type = 0x0F, .expect = kInvalidParameter}},
     {{4096, 4096}}},
    {"a partition is not retyped to an extended type",
     false,
     {{2048, 4096, "83"}},
     {{.what = Do::kChange, .at = 2048, .newType = 0x05, .expect = kInvalidParameter}},
     {{2048, 4096}}},
    {"the GPT protective type is refused for a new partition",
     false,
     {{2048, 4096, "83"}},
     {{.what = Do::kCreate, .start = 20480, .size = 4096, .type = 0xEE, .expect = kInvalidParameter},
      {.what = Do::kCreate, .start = 20480, .size = 4096, .type = 0xEE, .primary = false, .expect = kInvalidParameter}},
     {{2048, 4096}}},
    {"a partition is not retyped to the GPT protective type",
     false,
     {{2048, 4096, "83"}, {8192, 20480, "5"}, {10240, 4096, "83"}},
     {{.what = Do::kChange, .at = 2048, .newType = 0xEE, .expect = kInvalidParameter},
      {.what = Do::kChange, .at = 10240, .newType = 0xEE, .expect = kInvalidParameter}},
     {{2048, 4096}, {10240, 4096}}},
    {"a GPT create whose primary header could not be written is not written later",
     true,
     {{2048, 4096, "8300"}},
     {{.what = Do::kFailWrites, .at = 1},
      {.what = Do::kCreate, .start = 10240, .size = 4096, .expect = testkit::kImageIoErrorId},
      {.what = Do::kHeal},
      {.what = Do::kCreate, .start = 20480, .size = 4096}},
     {{2048, 4096}, {20480, 4096}}},
    // A disk that cannot be read after a failed commit keeps the table the
    // engine last knew and refuses edits until it reads again: an unread
    // GPT is not taken for its protective MBR, nor an unread MBR for no table.
    {"a GPT disk whose retype failed with the drive gone stays a GPT disk and takes edits once the drive is back",
     true,
     {{2048, 16384, "8300"}},
     {{.what = Do::kVanish},
      {.what = Do::kChange, .at = 2048, .newGptType = true, .expect = testkit::kImageIoErrorId},
      {.what = Do::kDelete, .at = 2048, .expect = kNotReachable},
      {.what = Do::kCreate, .start = 40960, .size = 4096, .expect = kNotReachable},
      {.what = Do::kHeal},
      {.what = Do::kChange, .at = 2048, .newGptType = true},
      {.what = Do::kDelete, .at = 2048},
      {.what = Do::kCreate, .start = 2048, .size = 4096}},
     {{2048, 4096}}},
    {"an MBR disk whose retype failed with the drive gone keeps its partitions and is cleared once the drive is back",
     false,
     {{2048, 8192, "83"}, {12288, 8192, "7"}},
     {{.what = Do::kVanish},
      {.what = Do::kChange, .at = 2048, .newType = 0x07, .expect = testkit::kImageIoErrorId},
      {.what = Do::kClear, .expect = kNotReachable},
      {.what = Do::kChange, .at = 12288, .newType = 0x83, .expect = kNotReachable},
      {.what = Do::kHeal},
      {.what = Do::kClear}},
     {}},
    // A refresh while the drive does not answer keeps what the engine knew
    // of the disk, says that it failed, and refuses edits until the disk
    // reads again: the disk never shows empty or as its protective MBR.
    {"an MBR disk refreshed while the drive stops after 4 transfers keeps its partitions",
     false,
     {{2048, 8192, "83"}, {10240, 40960, "5"}, {12288, 8192, "83"}, {22528, 8192, "7"}},
     {{.what = Do::kVanish, .at = 4},
      {.what = Do::kRefresh, .expect = kNotReachable},
      {.what = Do::kCreate, .start = 55296, .size = 4096, .expect = kNotReachable},
      {.what = Do::kHeal},
      {.what = Do::kRefresh},
      {.what = Do::kCreate, .start = 55296, .size = 4096}},
     {{2048, 8192}, {12288, 8192}, {22528, 8192}, {55296, 4096}}},
    {"an MBR disk refreshed while the drive does not answer at all keeps its partitions",
     false,
     {{2048, 8192, "83"}, {10240, 40960, "5"}, {12288, 8192, "83"}, {22528, 8192, "7"}},
     {{.what = Do::kVanish},
      {.what = Do::kRefresh, .expect = kNotReachable},
      {.what = Do::kDelete, .at = 22528, .expect = kNotReachable},
      {.what = Do::kHeal},
      {.what = Do::kDelete, .at = 22528}},
     {{2048, 8192}, {12288, 8192}}},
    {"a GPT disk refreshed twice while the drive does not answer stays a GPT disk",
     true,
     {{2048, 8192, "8300"}},
     {{.what = Do::kVanish},
      {.what = Do::kRefresh, .expect = kNotReachable},
      {.what = Do::kRefresh, .expect = kNotReachable},
      {.what = Do::kCreate, .start = 20480, .size = 4096, .expect = kNotReachable},
      {.what = Do::kHeal},
      {.what = Do::kRefresh},
      {.what = Do::kCreate, .start = 20480, .size = 4096}},
     {{2048, 8192}, {20480, 4096}}},
    {"a GPT disk refreshed twice while the drive stops after 3 transfers stays a GPT disk",
     true,
     {{2048, 8192, "8300"}},
     {{.what = Do::kVanish, .at = 3},
      {.what = Do::kRefresh, .expect = kNotReachable},
      {.what = Do::kRefresh, .expect = kNotReachable},
      {.what = Do::kHeal},
      {.what = Do::kRefresh},
      {.what = Do::kCreate, .start = 20480, .size = 4096}},
     {{2048, 8192}, {20480, 4096}}},
    {"a hidden logical partition is not made primary, which would show it",
     false,
     {{10000, 30000, "5"}, {10063, 20000, "1c"}},
     {{.what = Do::kChange, .at = 10063, .toPrimary = true, .expect = kCannotHide}},
     {{10063, 20000}},
     {"1c"}},
    {"a GPT delete whose backup header could not be written shows as on the disk",
     true,
     {{2048, 4096, "8300"}, {10240, 4096, "8300"}},
     {{.what = Do::kFailWrites, .at = (64ull << 20) / 512 - 1},
      {.what = Do::kDelete, .at = 2048, .expect = testkit::kImageIoErrorId},
      {.what = Do::kHeal},
      {.what = Do::kCreate, .start = 20480, .size = 4096}},
     {{10240, 4096}, {20480, 4096}}},
};

class TableFaults : public enginetest::EngineTest, public ::testing::WithParamInterface<Row> {
 protected:
  static constexpr Fdisk::ObjectId kDisk = 2;

  // The data partitions of the engine's head layer, as the engine holds them now.
  std::vector<Part> EngineView() {
    std::vector<Part> out;
    for (auto [id, l] : Head<MbrLocation>())
      if (l->GetDiskId() == kDisk) out.push_back({l->GetStart(), l->GetEntryLength()});
    for (auto [id, l] : Head<GptLocation>())
      if (l->GetDiskId() == kDisk) out.push_back({l->GetStart(), l->GetSize()});
    std::sort(out.begin(), out.end());
    return out;
  }
  Fdisk::ObjectId PortionAt(std::uint64_t sector, bool free) {
    for (auto [id, l] : Head<MbrLocation>(true))
      if (l->GetDiskId() == kDisk && (l->GetType() == 0) == free &&
          (free ? l->GetStart() <= sector && sector < l->GetStart() + l->GetLength() : l->GetStart() == sector))
        return id;
    for (auto [id, l] : Head<GptLocation>(true))
      if (l->GetDiskId() == kDisk && l->GetGuid().IsZero() == free &&
          (free ? l->GetStart() <= sector && sector < l->GetStart() + l->GetSize() : l->GetStart() == sector))
        return id;
    return 0;
  }
  // Any free region of the disk: the driver places a partition by its start,
  // not by the region named.
  Fdisk::ObjectId AnyFreeRegion() {
    for (auto [id, l] : Head<MbrLocation>(true))
      if (l->GetDiskId() == kDisk && l->GetType() == 0) return id;
    for (auto [id, l] : Head<GptLocation>(true))
      if (l->GetDiskId() == kDisk && l->GetGuid().IsZero()) return id;
    return 0;
  }
  std::uint64_t RegionStart(Fdisk::ObjectId id) {
    for (auto [pid, l] : Head<MbrLocation>(true))
      if (pid == id) return l->GetStart();
    for (auto [pid, l] : Head<GptLocation>(true))
      if (pid == id) return l->GetStart();
    return 0;
  }

  Common::Error Run(const Step& s, bool gpt) {
    Fdisk::NamedVars::Bag p;
    switch (s.what) {
      case Do::kCreate:
      case Do::kCreateInRegion: {
        Fdisk::ObjectId region = s.what == Do::kCreate ? PortionAt(s.start, true) : PortionAt(s.at, true);
        if (!region) region = AnyFreeRegion();
        const std::uint64_t start = s.what == Do::kCreate ? s.start : RegionStart(region);
        EXPECT_TRUE(p.Set(Fdisk::Keys::kPortionID, ULong(region)).IsOk());
        EXPECT_TRUE(p.Set(Fdisk::Keys::kDiskID, ULong(kDisk)).IsOk());
        EXPECT_TRUE(p.Set(Fdisk::Keys::kStart, static_cast<unsigned long long>(start)).IsOk());
        EXPECT_TRUE(p.Set(Fdisk::Keys::kSize, static_cast<unsigned long long>(s.size)).IsOk());
        if (gpt) {
          EXPECT_TRUE(p.Set(Fdisk::Keys::kPartitionType, Fdisk::GptTypes::kBasicData).IsOk());
        } else {
          EXPECT_TRUE(p.Set(Fdisk::Keys::kType, ULong(s.type)).IsOk());
          EXPECT_TRUE(p.Set(Fdisk::Keys::kPrimaryFlag, s.primary).IsOk());
          EXPECT_TRUE(p.Set(Fdisk::Keys::kBeginAligned, false).IsOk());
          EXPECT_TRUE(p.Set(Fdisk::Keys::kEndAligned, false).IsOk());
        }
        return Manager().CreatePortion(p).error;
      }
      case Do::kDelete:
        EXPECT_TRUE(p.Set(Fdisk::Keys::kPortionID, ULong(PortionAt(s.at, false))).IsOk());
        return Manager().DeletePortion(p);
      case Do::kChange:
        EXPECT_TRUE(p.Set(Fdisk::Keys::kPortionID, ULong(PortionAt(s.at, false))).IsOk());
        if (s.newStart) EXPECT_TRUE(p.Set(Fdisk::Keys::kStart, static_cast<unsigned long long>(*s.newStart)).IsOk());
        if (s.newSize) EXPECT_TRUE(p.Set(Fdisk::Keys::kSize, static_cast<unsigned long long>(*s.newSize)).IsOk());
        if (s.newType) EXPECT_TRUE(p.Set(Fdisk::Keys::kType, ULong(*s.newType)).IsOk());
        if (s.newGptType) EXPECT_TRUE(p.Set(Fdisk::Keys::kPartitionType, Fdisk::GptTypes::kEfiSystem).IsOk());
        if (s.toPrimary) EXPECT_TRUE(p.Set(Fdisk::Keys::kPrimaryFlag, *s.toPrimary).IsOk());
        return Manager().ChangePortion(p);
      case Do::kClear: {
        EXPECT_TRUE(p.Set(Fdisk::Keys::kStageID, ULong(stageId_)).IsOk());
        EXPECT_TRUE(p.Set(Fdisk::Keys::kComputerID, ULong(computer_->GetId())).IsOk());
        EXPECT_TRUE(p.Set(Fdisk::Keys::kDiskID, ULong(kDisk)).IsOk());
        try {
          return Fdisk::Master::Instance()->GetStage(stageId_)->ClearDisk(p);
        } catch (const Common::Error& refused) {
          return refused;
        }
      }
      case Do::kFailWrites:
        Device(*disks_.front()).Image().AddBadSector(s.at, -1, Fdisk::kIoWrite);
        return {};
      case Do::kVanish:
        Device(*disks_.front()).Image().VanishAfter(s.at);
        return {};
      case Do::kRefresh:
        try {
          Refresh();
        } catch (const Common::Error& failed) {
          return failed;
        }
        return {};
      case Do::kHeal:
        Device(*disks_.front()).Image().ClearBadSectors();
        Device(*disks_.front()).Image().Reappear();
        return {};
    }
    return {};
  }
};

// The id of the innermost cause: the manager reports 0x100401 with the
// driver's error behind it, and a write error carries the device's error.
bool HasCause(const Common::Error& e, Common::MessageId id) {
  for (const Common::ErrorRecord* r = e.Head(); r; r = r->cause)
    if (r->messageId == id) return true;
  return false;
}

std::vector<std::vector<std::uint8_t>> ReadSectors(const std::filesystem::path& image,
                                                   const std::vector<std::uint64_t>& sectors) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint64_t s : sectors) out.push_back(testkit::ReadBytes(image, s * 512, 512));
  return out;
}

TEST_P(TableFaults, RequestKeepsDataAndTablesSound) {
  const Row& row = GetParam();
  AddImage("disk.img", kDisk);
  const auto image = dir_ / "disk.img";
  if (row.gpt) {
    testkit::WriteGptTable(image, row.layout);
  } else {
    testkit::WriteMbrTable(image, row.layout);
  }
  const testkit::OracleView before = testkit::InspectTables(image);
  ASSERT_TRUE(before.problems.empty()) << testkit::Describe(before);
  std::set<std::uint64_t> tables(before.tableSectors.begin(), before.tableSectors.end());
  testkit::MarkSectors(image, 512, tables);
  Refresh();

  bool gone = false;  // the drive does not answer
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    const Step& step = row.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const testkit::OracleView now = testkit::InspectTables(image);
    const auto tableBytes = ReadSectors(image, now.tableSectors);
    const std::string hash = testkit::Sha256File(image);
    if (step.what == Do::kVanish) gone = true;
    if (step.what == Do::kHeal) gone = false;
    const Common::Error e = Run(step, row.gpt);
    if (step.expect == 0) {
      EXPECT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    } else {
      EXPECT_TRUE(HasCause(e, step.expect)) << std::hex << e.GetCode();
    }
    const bool refused = step.expect != 0 && step.expect != testkit::kImageIoErrorId &&
                         step.expect != kTableWriteFailed;
    if (refused) EXPECT_EQ(ReadSectors(image, now.tableSectors), tableBytes) << "a refused request wrote a table";
    if (refused || gone) EXPECT_EQ(testkit::Sha256File(image), hash) << "the image changed";
    const testkit::OracleView after = testkit::InspectTables(image);
    tables.insert(after.tableSectors.begin(), after.tableSectors.end());
    // A GPT write that failed may leave a damaged copy behind (the other
    // copy holds); MBR tables are sound after every single write. The view
    // must be what the disk gives either way.
    const bool failedWrite = step.expect == testkit::kImageIoErrorId || step.expect == kTableWriteFailed;
    if (!failedWrite || !row.gpt) EXPECT_TRUE(after.problems.empty()) << testkit::Describe(after);
    EXPECT_EQ(EngineView(), testkit::DataExtents(after)) << "the engine's view is not the disk";
  }

  const testkit::OracleView last = testkit::InspectTables(image);
  EXPECT_TRUE(last.problems.empty()) << testkit::Describe(last);
  EXPECT_EQ(testkit::DataExtents(last), row.after) << testkit::Describe(last);
  if (!row.types.empty()) {
    std::vector<std::string> types;
    for (const testkit::OraclePartition& p : last.partitions)
      if (!p.container) types.push_back(p.type);
    EXPECT_EQ(types, row.types) << testkit::Describe(last);
  }
  EXPECT_EQ(testkit::LostMarks(image, 512, tables), std::vector<std::uint64_t>{});
  Refresh();
  EXPECT_EQ(EngineView(), testkit::DataExtents(last)) << "a fresh read differs";
  // A cleared disk has no table for the tools to verify.
  if (!last.label.empty()) {
    const testkit::Verdict verdict = row.gpt ? testkit::VerifyGpt(image) : testkit::VerifyMbr(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TableFaults, ::testing::ValuesIn(kRows),
                         [](const auto& p) { return testkit::TestName(p.param.name); });

// A GPT that cannot be read when the engine first reads the disk leaves its
// protective MBR partition in the layer, but that partition is no way to
// edit the disk: a read failure is not a disk without a GPT.
// A logical partition made in front of a chain of three EBRs moves the
// extended partition's start, and every link counts from that start. The
// disk is stopped after each single write of the commit (the drive goes away,
// so nothing is put back either): every such state must be a sound table
// whose partitions each have an extent of before or after the edit. A logical
// partition missing from the chain for a while is allowed.
TEST_F(TableFaults, ALogicalMadeInFrontOfAChainIsSoundAfterEverySingleWrite) {
  const std::vector<testkit::PartitionLayout> layout = {
      {4096, 30720, "5"}, {6144, 4096, "83"}, {14336, 4096, "83"}, {22528, 4096, "83"}};
  const Step create{.what = Do::kCreate, .start = 2048, .size = 1024, .primary = false};
  const auto image = dir_ / "disk.img";
  // A fresh engine over a fresh image holding the layout; its image file.
  auto fresh = [&]() -> testkit::ImageFile& {
    TearDown();
    disks_.clear();
    SetUp();
    std::filesystem::remove(image);
    enginetest::FakeClassicDisk& disk = AddImage("disk.img", kDisk);
    testkit::WriteMbrTable(image, layout);
    Refresh();
    Device(disk).Image().ClearTransfers();
    return Device(disk).Image();
  };

  // The whole commit once: where its writes fall among its transfers, and
  // the partitions it leaves.
  std::vector<std::uint64_t> writeAt;
  {
    testkit::ImageFile& file = fresh();
    ASSERT_TRUE(Run(create, false).IsOk());
    const auto& transfers = file.Transfers();
    for (std::size_t i = 0; i < transfers.size(); ++i)
      if (transfers[i].op == Fdisk::kIoWrite) writeAt.push_back(i);
  }
  const testkit::OracleView done = testkit::InspectTables(image);
  ASSERT_TRUE(done.problems.empty()) << testkit::Describe(done);
  const std::vector<Part> final = testkit::DataExtents(done);
  ASSERT_EQ(final.size(), 4u) << testkit::Describe(done);
  ASSERT_GE(writeAt.size(), 4u);  // the EBRs of the chain and sector 0

  for (std::size_t k = 0; k < writeAt.size(); ++k) {
    SCOPED_TRACE("stopped after " + std::to_string(k) + " writes");
    testkit::ImageFile& file = fresh();
    file.VanishAfter(writeAt[k]);
    EXPECT_FALSE(Run(create, false).IsOk());
    file.Reappear();
    const testkit::OracleView now = testkit::InspectTables(image);
    EXPECT_TRUE(now.problems.empty()) << testkit::Describe(now);
    for (const Part& p : testkit::DataExtents(now))
      EXPECT_NE(std::find(final.begin(), final.end(), p), final.end()) << p << "\n" << testkit::Describe(now);
    const testkit::Verdict verdict = testkit::VerifyMbr(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
}

TEST_F(TableFaults, AnUnreadGptIsNotEditedThroughItsProtectiveMbr) {
  AddImage("disk.img", kDisk);
  const auto image = dir_ / "disk.img";
  testkit::WriteGptTable(image, {{2048, 16384, "8300"}});
  testkit::ImageFile& file = Device(*disks_.front()).Image();
  for (std::uint64_t header : {std::uint64_t{1}, std::uint64_t{(64ull << 20) / 512 - 1}})
    file.AddBadSector(header, -1, Fdisk::kIoRead);
  EXPECT_TRUE(HasCause(Run({.what = Do::kRefresh}, true), kNotReachable)) << "the unread GPT is reported";
  Fdisk::ObjectId protective = 0;
  for (auto [id, l] : Head<MbrLocation>())
    if (l->GetDiskId() == kDisk && l->GetType() == 0xEE) protective = id;
  ASSERT_NE(protective, 0u) << "the protective partition stands for the unread GPT";
  const std::string hash = testkit::Sha256File(image);
  Fdisk::NamedVars::Bag retype;
  ASSERT_TRUE(retype.Set(Fdisk::Keys::kPortionID, ULong(protective)).IsOk());
  ASSERT_TRUE(retype.Set(Fdisk::Keys::kType, ULong(0x83)).IsOk());
  EXPECT_TRUE(HasCause(Manager().ChangePortion(retype), kNotReachable));
  Fdisk::NamedVars::Bag remove;
  ASSERT_TRUE(remove.Set(Fdisk::Keys::kPortionID, ULong(protective)).IsOk());
  EXPECT_TRUE(HasCause(Manager().DeletePortion(remove), kNotReachable));
  EXPECT_TRUE(HasCause(Run({.what = Do::kClear}, true), kNotReachable));
  EXPECT_EQ(testkit::Sha256File(image), hash) << "a refused request wrote";

  // Readable again, the disk shows its GPT at the next request, which names
  // a partition that is no longer there.
  file.ClearBadSectors();
  try {
    EXPECT_FALSE(Manager().ChangePortion(retype).IsOk());
  } catch (const Common::Error&) {
    // The protective portion left the layer before the request was looked at.
  }
  EXPECT_EQ(EngineView(), (std::vector<Part>{{2048, 16384}}));
  EXPECT_EQ(testkit::Sha256File(image), hash);
  EXPECT_TRUE(testkit::VerifyGpt(image).ok);
}

// A GPT commit writes the primary copy first. When the alternate's write
// fails, the re-read that follows must not take the alternate (the table of
// before) for the disk's because the primary's entries could not be read
// just then: the disk counts as unread until they read, and the next request
// finds the table the primary holds, as every other reader does.
TEST_F(TableFaults, AnUnreadPrimaryGptAfterAFailedCommitIsNotReplacedByTheOlderAlternate) {
  AddImage("disk.img", kDisk);
  const auto image = dir_ / "disk.img";
  testkit::WriteGptTable(image, {{2048, 4096, "8300"}, {10240, 4096, "8300"}});
  Refresh();
  testkit::ImageFile& file = Device(*disks_.front()).Image();
  const std::uint64_t last = (64ull << 20) / 512 - 1;
  file.AddBadSector(last - 32, 1, Fdisk::kIoWrite);  // the alternate's entries
  file.AddBadSector(2, 1, Fdisk::kIoRead);           // the primary's entries, once
  EXPECT_TRUE(HasCause(Run({.what = Do::kDelete, .at = 2048}, true), testkit::kImageIoErrorId));
  EXPECT_EQ(testkit::DataExtents(testkit::InspectTables(image)), (std::vector<Part>{{10240, 4096}}));
  const auto create = [&] {
    try {
      return Run({.what = Do::kCreate, .start = 20480, .size = 4096}, true);
    } catch (const Common::Error& thrown) {
      return thrown;
    }
  };
  // The next request reads the disk first (the free region it names may be
  // gone with the view it was taken from): the engine then holds the
  // primary's table, and the request after it goes through.
  static_cast<void>(create());
  EXPECT_EQ(EngineView(), (std::vector<Part>{{10240, 4096}}));
  EXPECT_TRUE(create().IsOk());
  const std::vector<Part> expected = {{10240, 4096}, {20480, 4096}};
  EXPECT_EQ(testkit::DataExtents(testkit::InspectTables(image)), expected);
  EXPECT_EQ(EngineView(), expected);
  const testkit::Verdict verdict = testkit::VerifyGpt(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

// Requests whose commit is cut off by a drive that goes away: the sectors
// kept before the writes cannot be put back then, so whatever part of the
// writes reached the disk must leave sound tables, every mark in place, and
// the partitions of before or those of after.
const Row kInterrupted[] = {
    {"a logical partition past the extended partition is linked only once sector 0 covers it",
     false,
     {{2048, 10240, "5"}, {4096, 4096, "83"}},
     {{.what = Do::kCreate, .start = 30000, .size = 4096, .primary = false}},
     {{4096, 4096}, {30051, 4045}}},
    {"a logical partition moved past the extended partition is linked only once sector 0 covers it",
     false,
     {{2048, 10240, "5"}, {4096, 2048, "83"}, {8192, 2048, "83"}},
     {{.what = Do::kChange, .at = 8192, .newStart = 30051}},
     {{4096, 2048}, {30051, 2048}}},
    {"the extended partition shrinks only once no link leaves the space it gives up",
     false,
     {{2048, 30720, "5"}, {4096, 4096, "83"}, {16384, 4096, "83"}},
     {{.what = Do::kDelete, .at = 16384}},
     {{4096, 4096}}},
    {"the first logical partition is unlinked without moving the extended partition's start",
     false,
     {{2048, 30720, "5"}, {4096, 4096, "83"}, {12288, 4096, "83"}, {20480, 4096, "83"}},
     {{.what = Do::kDelete, .at = 4096}},
     {{12288, 4096}, {20480, 4096}}},
    {"a logical partition between two others is linked only once its EBR is written",
     false,
     {{2048, 30720, "5"}, {4096, 4096, "83"}, {20480, 4096, "83"}},
     {{.what = Do::kCreate, .start = 12288, .size = 4096, .primary = false}},
     {{4096, 4096}, {12348, 4036}, {20480, 4096}}},
};

class InterruptedCommits : public TableFaults {
 protected:
  // A new marked image of the row's layout as the engine's only disk; its
  // table sectors.
  std::set<std::uint64_t> UseNewImage(const std::string& name, const Row& row) {
    disks_.clear();
    AddImage(name, kDisk, 20ull << 20);
    const auto image = dir_ / name;
    testkit::WriteMbrTable(image, row.layout);
    const testkit::OracleView before = testkit::InspectTables(image);
    EXPECT_TRUE(before.problems.empty()) << testkit::Describe(before);
    std::set<std::uint64_t> tables(before.tableSectors.begin(), before.tableSectors.end());
    testkit::MarkSectors(image, 512, tables);
    Refresh();
    return tables;
  }
};

TEST_P(InterruptedCommits, EveryPrefixOfTheWritesLeavesSoundTables) {
  const Row& row = GetParam();
  // The whole request first: any prefix may have written the tables it writes.
  std::set<std::uint64_t> tables = UseNewImage("whole.img", row);
  for (const Step& step : row.steps) EXPECT_TRUE(Run(step, false).IsOk());
  const testkit::OracleView whole = testkit::InspectTables(dir_ / "whole.img");
  tables.insert(whole.tableSectors.begin(), whole.tableSectors.end());
  ASSERT_EQ(testkit::DataExtents(whole), row.after) << testkit::Describe(whole);

  std::vector<Part> before;
  for (const testkit::PartitionLayout& p : row.layout)
    if (p.type != "5") before.push_back({p.start, p.size});
  for (std::uint64_t transfers = 0;; ++transfers) {
    ASSERT_LT(transfers, 64u) << "the drive never went away";
    SCOPED_TRACE("the drive goes away after " + std::to_string(transfers) + " transfers");
    const std::string name = "cut" + std::to_string(transfers) + ".img";
    UseNewImage(name, row);
    testkit::ImageFile& file = Device(*disks_.front()).Image();
    file.VanishAfter(transfers);
    // The failure is the point here; what the disk holds is checked below.
    for (const Step& step : row.steps) static_cast<void>(Run(step, false));
    const bool vanished = file.Vanished();
    file.Reappear();
    const testkit::OracleView now = testkit::InspectTables(dir_ / name);
    EXPECT_TRUE(now.problems.empty()) << testkit::Describe(now);
    EXPECT_EQ(testkit::LostMarks(dir_ / name, 512, tables), std::vector<std::uint64_t>{});
    const std::vector<Part> data = testkit::DataExtents(now);
    EXPECT_TRUE(data == before || data == row.after) << testkit::Describe(now);
    if (!vanished) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, InterruptedCommits, ::testing::ValuesIn(kInterrupted),
                         [](const auto& p) { return testkit::TestName(p.param.name); });

}  // namespace

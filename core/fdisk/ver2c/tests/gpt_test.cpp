// The GPT scheme read and edited through the engine, judged by sgdisk and sfdisk.
#include <gtest/gtest.h>


#include "core/codec/gpt_codec.h"
#include "core/fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "core/fdisk/ver2c/tests/test_util.h"
#include "testing/images.h"

namespace {

using Fdisk::GptLocation;
using Fdisk::NamedVars::ULong;

// 131072 sectors, which must match the default image size of AddImage. The backup header is in the
// last one, 131071, and its array starts at 131039.
constexpr std::uint64_t kSectors = (64ull << 20) / 512;

// One partition in a form both the engine and sfdisk can be brought to, so that whole tables
// compare with ==. The end is the last sector itself, not the one after it.
struct Row {
  std::uint64_t start, end;
  std::string type, uuid;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << "{" << r.start << "-" << r.end << " " << r.type << " " << r.uuid << "}";
}

// Partitions as sfdisk reads them back: first and last sector, type and
// unique GUIDs.
std::vector<Row> ToolView(const std::filesystem::path& image) {
  std::vector<Row> rows;
  for (const testkit::TableEntry& e : testkit::ReadTable(image).partitions) {
    // A start of 2048 and a size of 20480 give the last sector 22527.
    rows.push_back(Row{e.start, e.start + e.size - 1, e.type, e.uuid});
  }
  return rows;
}

// Works on a single image with disk number 4, and turns the engine's portions and the edit calls
// into short helpers.
class GptTest : public enginetest::EngineTest {
 protected:
  std::filesystem::path MakeGpt() {
    // AddImage comes first because it creates the file that sgdisk then partitions. The number 4
    // is the disk id that Create and the array lookup use later.
    AddImage("gpt.img", 4);
    const auto image = dir_ / "gpt.img";
    // Partition 1 takes 20480 sectors, 2048 to 22527, and partition 2 takes 10240, 30720 to 40959.
    // The gaps around them are the free ranges the tests create in.
    testkit::RunOk({"sgdisk", "-n", "1:2048:+10M", "-t", "1:0700", "-c", "1:DATA", "-n", "2:30720:+5M", "-t",
                    "2:8300", image.string()});
    return image;
  }
  std::vector<Row> EngineView() {
    std::vector<Row> rows;
    for (auto [id, l] : Head<GptLocation>())
      rows.push_back(Row{l->GetStart(), l->GetStart() + l->GetSize() - 1, Fdisk::FormatGuid(l->GetTypeGuid()),
                         Fdisk::FormatGuid(l->GetGuid())});
    // Head gives portion-id order, which need not be the order on the disk.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.start < b.start; });
    return rows;
  }
  // A free range is told from a partition by its zero unique GUID. When nothing matches, the
  // failure is recorded and 0 returned, so the test runs on with an id that names no portion it
  // found.
  Fdisk::ObjectId PortionAt(std::uint64_t start, bool free) {
    for (auto [id, l] : Head<GptLocation>(true))
      if (l->GetStart() == start && l->GetGuid().IsZero() == free) return id;
    ADD_FAILURE() << "no portion at " << start;
    return 0;
  }
  // The bag holds the portion id and whatever fill adds. A property left out keeps its value: a
  // move that sets just the start keeps the size.
  Common::Error Change(Fdisk::ObjectId id, const std::function<void(Fdisk::NamedVars::Bag&)>& fill) {
    Fdisk::NamedVars::Bag p;
    EXPECT_TRUE(p.Set(Fdisk::Keys::kPortionID, ULong(id)).IsOk());
    fill(p);
    return Manager().ChangePortion(p);
  }
  // The free range is named by its own start, apart from the start asked for, so a test can
  // request sectors outside that range and see the engine refuse them.
  Common::Result Create(std::uint64_t start, std::uint64_t size, std::uint64_t freeStart) {
    Fdisk::NamedVars::Bag p;
    EXPECT_TRUE(p.Set(Fdisk::Keys::kPortionID, ULong(PortionAt(freeStart, true))).IsOk());
    EXPECT_TRUE(p.Set(Fdisk::Keys::kDiskID, ULong(4)).IsOk());
    EXPECT_TRUE(p.Set(Fdisk::Keys::kStart, static_cast<unsigned long long>(start)).IsOk());
    EXPECT_TRUE(p.Set(Fdisk::Keys::kSize, static_cast<unsigned long long>(size)).IsOk());
    EXPECT_TRUE(p.Set(Fdisk::Keys::kPartitionType, Fdisk::GptTypes::kBasicData).IsOk());
    return Manager().CreatePortion(p);
  }
};

TEST_F(GptTest, LoadsFromThePrimaryOrTheBackup) {
  const auto image = MakeGpt();
  const std::vector<Row> expected = ToolView(image);
  ASSERT_EQ(expected.size(), 2u);
  Refresh();
  EXPECT_EQ(EngineView(), expected);

  // Free ranges around the partitions, from the first to the last usable sector.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> free;
  for (auto [id, l] : Head<GptLocation>(true))
    if (l->GetGuid().IsZero()) free.emplace_back(l->GetStart(), l->GetStart() + l->GetSize() - 1);
  std::sort(free.begin(), free.end());
  // Sector 0, the header in sector 1 and the array in 2 to 33 put the first usable sector at 34.
  // The last is 131072 - 34 = 131038, just before the backup array.
  EXPECT_EQ(free, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                      {34, 2047}, {22528, 30719}, {40960, kSectors - 34}}));

  const std::vector<std::uint8_t> zero(512, 0);
  // One sector is damaged at a time and put back before the next round. With sector 2 zeroed the
  // header itself is still whole, so the array has to be checked as well.
  for (std::uint64_t damaged : {1ull, 2ull}) {  // the primary header, then the primary array
    const auto saved = testkit::ReadBytes(image, damaged * 512, 512);
    testkit::WriteBytes(image, damaged * 512, zero.data(), zero.size());
    Refresh();
    EXPECT_EQ(EngineView(), expected) << "sector " << damaged << " damaged";
    testkit::WriteBytes(image, damaged * 512, saved.data(), saved.size());
  }
  // Nothing is written by a refresh: the damage is still there for sgdisk to see.
  testkit::WriteBytes(image, 512, zero.data(), zero.size());
  Refresh();
  EXPECT_EQ(testkit::ReadBytes(image, 512, 512), zero);
}

// After edits both copies of the table agree: the headers differ only in the
// fields that name their own place, and the arrays are the same bytes.
void ExpectTwinHeaders(const std::filesystem::path& image) {
  const auto primary = testkit::ReadBytes(image, 512, 512);
  const auto backup = testkit::ReadBytes(image, (kSectors - 1) * 512, 512);
  Codec::GptHeader p = Codec::DecodeGptHeader(primary.data());
  Codec::GptHeader b = Codec::DecodeGptHeader(backup.data());
  EXPECT_EQ(p.myLba, 1u);
  EXPECT_EQ(p.alternateLba, kSectors - 1);
  EXPECT_EQ(b.myLba, kSectors - 1);
  EXPECT_EQ(b.alternateLba, 1u);
  EXPECT_EQ(p.entriesLba, 2u);
  EXPECT_EQ(b.entriesLba, kSectors - 33);
  // Each checksum covers the fields that give the header's own place, so two correct headers
  // cannot share one.
  EXPECT_NE(p.headerCrc32, b.headerCrc32);
  // Evening out the four fields that rightly differ lets one comparison cover all the others.
  b.myLba = p.myLba, b.alternateLba = p.alternateLba, b.entriesLba = p.entriesLba, b.headerCrc32 = p.headerCrc32;
  EXPECT_EQ(p, b);
  // 32 sectors are 16384 bytes, room for 128 entries of 128 bytes.
  EXPECT_EQ(testkit::ReadBytes(image, 2 * 512, 32 * 512), testkit::ReadBytes(image, (kSectors - 33) * 512, 32 * 512));
}

TEST_F(GptTest, EditsPassSgdiskVerify) {
  const auto image = MakeGpt();
  Refresh();
  const std::vector<Row> before = EngineView();
  // Takes sectors 50000 to 54095 from the free range behind partition 2.
  const Common::Result made = Create(50000, 4096, 40960);
  ASSERT_TRUE(made.IsOk()) << made.error.GetCode();
  const Fdisk::ObjectId first = PortionAt(2048, false);
  // The new place, 4096 to 24575, overlaps the old one, 2048 to 22527, so a partition's own
  // sectors must not count as taken when it moves. It still ends before partition 2 at 30720.
  ASSERT_TRUE(Change(first, [](auto& p) {
                EXPECT_TRUE(p.Set(Fdisk::Keys::kStart, 4096ull).IsOk());
                EXPECT_TRUE(p.Set(Fdisk::Keys::kFriendlyName, std::u16string(u"MOVED")).IsOk());
              }).IsOk());
  Fdisk::NamedVars::Bag del;
  EXPECT_TRUE(del.Set(Fdisk::Keys::kPortionID, ULong(PortionAt(30720, false))).IsOk());
  ASSERT_TRUE(Manager().DeletePortion(del).IsOk());

  testkit::Verdict verdict = testkit::VerifyGpt(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  EXPECT_NE(verdict.output.find("No problems found"), std::string::npos) << verdict.output;
  ExpectTwinHeaders(image);

  const std::vector<Row> after = ToolView(image);
  ASSERT_EQ(after.size(), 2u);
  // A move keeps the size, the type and the unique GUID.
  EXPECT_EQ(after[0], (Row{4096, 4096 + 20480 - 1, before[0].type, before[0].uuid}));
  EXPECT_EQ(after[1].start, 50000u);
  EXPECT_EQ(after[1].end, 50000u + 4095);
  // The type is spelled out so that the engine's own constant is not the judge of itself.
  EXPECT_EQ(after[1].type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_NE(testkit::RunOk({"sgdisk", "-i", "1", image.string()}).find("'MOVED'"), std::string::npos);

  // The moved portion reads at its new place.
  const std::string marker = "moved data";
  // The marker goes straight into the image after the move, so the read below finds it just when
  // the window has followed the partition. The portion id taken before the move is still valid,
  // and sector 0 of the window is disk sector 4096.
  testkit::WriteBytes(image, 4096ull * 512, marker.data(), marker.size());
  std::vector<char> sector(512);
  Fdisk::PSDriver& driver = computer_->GetDriverFactory()->GetDriver(Manager().FindPortion(first).GetDriverId());
  ASSERT_TRUE(driver.GetPortions().at(first).GetWindow().IoOp(Fdisk::kIoRead, 0, sector.data(), 1).IsOk());
  EXPECT_EQ(std::string(sector.data(), marker.size()), marker);
}

// The "needed by the system" flag is bit 0 alone: clearing it keeps the
// partition hidden and unmounted (bits 62 and 63), as sgdisk reads them.
TEST_F(GptTest, TheNeededBySystemFlagChangesBitZeroOnly) {
  const auto image = MakeGpt();
  testkit::RunOk({"sgdisk", "-A", "1:set:0", "-A", "1:set:62", "-A", "1:set:63", image.string()});
  Refresh();
  auto flags = [&] {
    const std::string info = testkit::RunOk({"sgdisk", "-i", "1", image.string()});
    const std::size_t at = info.find("Attribute flags: ");
    // The label is 17 characters long and 16 hex digits follow. Without the label the result is
    // empty and the comparison fails.
    return at == std::string::npos ? std::string() : info.substr(at + 17, 16);
  };
  // Bits 63 and 62 make the leading digit 8 + 4 = C, and bit 0 makes the final 1.
  ASSERT_EQ(flags(), "C000000000000001");
  for (const auto& [flag, want] : {std::pair{false, "C000000000000000"}, std::pair{true, "C000000000000001"}}) {
    ASSERT_TRUE(Change(PortionAt(2048, false), [flag = flag](auto& p) {
                  EXPECT_TRUE(p.Set(Fdisk::Keys::kFlagPartitionAsHardwarePart, flag).IsOk());
                }).IsOk());
    EXPECT_EQ(flags(), want) << "flag " << flag;
  }
}

TEST_F(GptTest, PartitionsStayInsideTheUsableRange) {
  const auto image = MakeGpt();
  Refresh();
  // Sectors 0 to 33 hold everything in front of the usable range: sector 0, the header and the
  // primary array.
  const auto tableBefore = testkit::ReadBytes(image, 0, 34 * 512);
  struct Case {
    std::uint64_t start, size, freeStart;
  };
  // The third case covers 131032 to 131051 and so crosses the last usable sector, 131038. In the
  // last one start + size wraps round to 89, so a check on that sum alone would take the end for a
  // small sector number.
  for (const Case& c : std::vector<Case>{{2, 100, 34},                        // over the primary array
                                         {0, 2048, 34},                       // over sector 0 and the header
                                         {kSectors - 40, 20, 40960},          // over the backup array
                                         {20000, 4096, 34},                   // over partition 1
                                         {UINT64_MAX - 10, 100, 40960}}) {   // wraps
    Common::Result r = Create(c.start, c.size, c.freeStart);
    EXPECT_TRUE(r.HasError()) << c.start;
    // The reason for the refusal is in the cause, which the next line reads through the pointer.
    ASSERT_NE(r.error.Head()->cause, nullptr);
    EXPECT_EQ(r.error.Head()->cause->messageId, 0x108001u) << c.start;
  }
  EXPECT_EQ(testkit::ReadBytes(image, 0, 34 * 512), tableBefore);
}

// Headers whose numbers would send a read or a later write outside the GPT's
// own areas are taken as damaged, even with a correct checksum.
TEST_F(GptTest, UntrustedHeaderFieldsAreRefused) {
  const auto image = MakeGpt();
  const std::vector<Row> expected = ToolView(image);
  struct Case {
    const char* what;
    std::function<void(Codec::GptHeader&)> damage;
  };
  // Each case spoils one field. A count of 0x10000000 with entries of 128 bytes would mean reading
  // 32 GiB, sector 4000 lies inside partition 1, and a usable range up to 131070 would take in the
  // backup array.
  for (const Case& c : std::vector<Case>{
           {"entry count", [](auto& h) { h.entryCount = 0x10000000; }},
           {"entry size", [](auto& h) { h.entrySize = 4096; }},
           {"array in the usable range", [](auto& h) { h.entriesLba = 4000; }},
           {"alternate past the disk", [](auto& h) { h.alternateLba = kSectors + 100; }},
           {"usable range over the backup", [](auto& h) { h.lastUsableLba = kSectors - 2; }}}) {
    const auto saved = testkit::ReadBytes(image, 512, 512);
    std::vector<std::uint8_t> sector = saved;
    // The header is encoded again after the change so that its checksum fits, which leaves the
    // field's value as the one sign of damage.
    Codec::GptHeader h = Codec::DecodeGptHeader(sector.data());
    c.damage(h);
    Codec::EncodeGptHeader(h, sector.data(), 512);  // with a correct checksum
    testkit::WriteBytes(image, 512, sector.data(), sector.size());
    Refresh();
    EXPECT_EQ(EngineView(), expected) << c.what << ": the table comes from the backup";
    testkit::WriteBytes(image, 512, saved.data(), saved.size());
  }
}

TEST_F(GptTest, FailedWriteIsReportedAndKeptForTheNextCommit) {
  const auto image = MakeGpt();
  Refresh();
  auto& device = Device(*disks_.front());
  device.FailSector(kSectors - 1);  // the backup header
  // Turning write failures off again further down is enough for the commit to succeed.
  device.SetFailWrites(true);
  const Common::Result made = Create(50000, 4096, 40960);
  EXPECT_TRUE(made.HasError());
  auto& gpt = dynamic_cast<Fdisk::PSGptDriver&>(
      computer_->GetDriverFactory()->GetDriver(Manager().FindPortion(PortionAt(2048, false)).GetDriverId()));
  // The array of disk 4 stays dirty after the failed write, which is how the edit is kept.
  ASSERT_TRUE(gpt.GetArray(4)->IsDirty());
  device.SetFailWrites(false);
  // No edit is repeated here: the commit writes what the failed create left in memory.
  ASSERT_TRUE(gpt.Commit().IsOk());
  EXPECT_TRUE(testkit::VerifyGpt(image).ok);
  // The two partitions from MakeGpt and the one whose create reported an error.
  EXPECT_EQ(ToolView(image).size(), 3u);
}

}  // namespace

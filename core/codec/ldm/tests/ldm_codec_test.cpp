// The database layouts checked against an independent writer (the test
// kit's dynamic-disk images, which ldmtool reads too): every record it
// writes decodes and encodes back to its own bytes, the headers read as
// written, and damaged streams fail instead of reading past their bytes.
#include "core/codec/ldm/ldm_codec.h"

#include <gtest/gtest.h>

#include "testing/ldm_images.h"
#include "testing/testkit.h"

namespace {

using namespace Codec::Ldm;
using Codec::ViewOver;
using Bytes = std::vector<std::uint8_t>;

testkit::LdmGroupPlan SpannedMirrorPlan() {
  testkit::LdmGroupPlan plan;
  plan.disks = 2;
  testkit::LdmVolumePlan spanned{.name = "Volume1", .size = 3000};
  spanned.plexes.push_back({.layout = 2, .subdisks = {{.disk = 0, .start = 0, .size = 2000},
                                                      {.disk = 1, .start = 0, .size = 1000, .volOffset = 2000}}});
  testkit::LdmVolumePlan mirror{.name = "Volume2", .size = 4096, .mountName = std::string(150, 'M')};
  mirror.plexes.push_back({.layout = 2, .subdisks = {{.disk = 0, .start = 2000, .size = 4096}}});
  mirror.plexes.push_back({.layout = 2, .subdisks = {{.disk = 1, .start = 1000, .size = 4096}}});
  testkit::LdmVolumePlan raid{.name = "Volume3", .typeText = "raid5", .type = 4, .size = 4096};
  raid.plexes.push_back({.layout = 3, .stripe = 128, .columns = 2,
                         .subdisks = {{.disk = 0, .start = 8192, .size = 4096, .column = 0},
                                      {.disk = 1, .start = 8192, .size = 4096, .column = 1}}});
  plan.volumes = {spanned, mirror, raid};
  return plan;
}

struct RoundTripCase {
  const char* name;
  bool gpt;
  bool revision4;
  bool groupVersion;
};

class LdmRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Each record of the fixture decodes, encodes to the same data and lays out
// over the same slots, byte for byte (the group record's version fields
// included: they are carried as stored).
TEST_P(LdmRoundTrip, EveryRecordPacksBackToItsOwnBytes) {
  testkit::TempDir dir;
  auto plan = SpannedMirrorPlan();
  plan.gpt = GetParam().gpt;
  plan.revision4Identities = GetParam().revision4;
  plan.groupVersionFields = GetParam().groupVersion;
  const auto set = testkit::WriteLdmGroup(plan, dir.path());
  ASSERT_GE(set.recordSlots.size(), 10u);
  std::uint32_t slot = kFirstRecordSlot;
  bool sawMultiSlot = false;
  for (std::size_t i = 0; i < set.recordSlots.size(); ++i) {
    const Bytes& slots = set.recordSlots[i];
    SCOPED_TRACE(i);
    sawMultiSlot |= slots.size() > kSlotSize;
    const auto head = ViewOver<ConstSlotView>(slots.data());
    const auto data = GatherData(slots);
    ASSERT_TRUE(data);
    auto record = DecodeRecord(head.KindRevision(), head.Flags(), head.Status(), *data);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->tail.empty() || record->kind == Kind::kDiskGroup);
    const Bytes encoded = EncodeRecord(*record);
    EXPECT_EQ(encoded, *data);
    EXPECT_EQ(LayOutSlots(*record, encoded, static_cast<std::uint32_t>(i + 1), slot), slots);
    slot += static_cast<std::uint32_t>(slots.size() / kSlotSize);
  }
  EXPECT_TRUE(sawMultiSlot);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LdmRoundTrip,
                         ::testing::Values(RoundTripCase{"mbr", false, false, false},
                                           RoundTripCase{"gpt_rev4", true, true, false},
                                           RoundTripCase{"group_version_fields", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fields the engine relies on decode to what the writer put there, and
// ldmtool (an independent reader) sees the same group.
TEST(LdmCodec, RecordsAndHeadersReadAsWritten) {
  testkit::TempDir dir;
  const auto plan = SpannedMirrorPlan();
  const auto set = testkit::WriteLdmGroup(plan, dir.path());
  std::vector<Record> records;
  for (const auto& slots : set.recordSlots) {
    const auto head = ViewOver<ConstSlotView>(slots.data());
    records.push_back(*DecodeRecord(head.KindRevision(), head.Flags(), 0, *GatherData(slots)));
  }
  EXPECT_EQ(records[0].kind, Kind::kDiskGroup);
  EXPECT_EQ(records[0].guid_text, set.groupGuid);
  EXPECT_EQ(records[1].kind, Kind::kDisk);
  EXPECT_EQ(records[1].guid_text, set.disks[0].diskGuid);
  const Record* raid = nullptr;
  const Record* raidPlex = nullptr;
  for (const auto& r : records) {
    if (r.kind == Kind::kVolume && r.name == "Volume3") raid = &r;
    if (r.kind == Kind::kPlex && r.name == "Volume3-01") raidPlex = &r;
  }
  ASSERT_TRUE(raid && raidPlex);
  EXPECT_EQ(raid->vol_type_text, "raid5");
  EXPECT_EQ(raid->vol_size, 4096u);
  EXPECT_EQ(raid->revision, 5);
  EXPECT_EQ(raidPlex->layout, 3);
  EXPECT_EQ(raidPlex->stripe_size, 128u);
  EXPECT_EQ(raidPlex->columns, 2u);
  EXPECT_EQ(raidPlex->parent, raid->rid);

  const auto image = testkit::ReadBytes(set.images[0], set.disks[0].firstPrivHead * 512, 512);
  const auto ph = ViewOver<ConstPrivHeadView>(image.data());
  EXPECT_TRUE(HasMagic(ph.Magic(), "PRIVHEAD"));
  EXPECT_EQ(ph.PrivateStart(), set.disks[0].privateStart);
  EXPECT_EQ(ph.PublicLength(), set.disks[0].publicLength);
  EXPECT_EQ(FieldText(ph.DiskGuid()), set.disks[0].diskGuid);
  EXPECT_EQ(ph.Checksum(), HeaderChecksum(std::span<const std::uint8_t, 512>(image.data(), 512)));
  const auto tocBytes = testkit::ReadBytes(set.images[0], (set.disks[0].privateStart + 1) * 512, 512);
  const auto toc = ViewOver<ConstTocBlockView>(tocBytes.data());
  EXPECT_EQ(FieldText(toc.Area(0).Name()), "config");
  EXPECT_EQ(toc.Area(1).Start(), 1498u);
  const auto vmdbBytes = testkit::ReadBytes(set.images[0], set.disks[0].configStart * 512, 512);
  const auto vmdb = ViewOver<ConstVmdbView>(vmdbBytes.data());
  EXPECT_EQ(vmdb.SlotCount(), 5924u);
  EXPECT_EQ(vmdb.UpdateStatus(), 1);

  const auto dg = testkit::LdmTool(set.images).Show({"diskgroup", set.groupGuid});
  EXPECT_EQ(dg["name"], plan.groupName);
  EXPECT_EQ(dg["volumes"].size(), 3u);
}

TEST(LdmCodec, VariableNumbersTakeTheFewestBytes) {
  const std::vector<std::pair<std::uint64_t, Bytes>> table = {
      {0, {0x00}},
      {0xFF, {0x01, 0xFF}},
      {0x100, {0x02, 0x01, 0x00}},
      {0x1'0000'0000, {0x05, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {~0ULL, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [value, bytes] : table) {
    StreamWriter out;
    out.Variable(value);
    EXPECT_EQ(out.Bytes(), bytes) << value;
    StreamReader in(bytes);
    EXPECT_EQ(in.Variable(), value);
    EXPECT_TRUE(in.Ok());
    EXPECT_EQ(in.Position(), bytes.size());
  }
}

TEST(LdmCodec, LongTextKeepsItsFirstCharactersAndSkipsTheRest) {
  StreamWriter out;
  const std::string forty(40, 'N');
  out.Text(forty);
  out.Variable(7);
  StreamReader in(out.Bytes());
  EXPECT_EQ(in.Text(32), std::string(31, 'N'));
  EXPECT_EQ(in.Position(), 41u);
  EXPECT_EQ(in.Variable(), 7u);
  EXPECT_TRUE(in.Ok());
}

// A first slot holds 104 data bytes; the 105th goes to a second slot whose
// data start at its offset 0x10, and the data length says 105.
TEST(LdmCodec, RecordSlotCountFollowsTheDataLength) {
  EXPECT_EQ(SlotsForData(0), 1u);
  EXPECT_EQ(SlotsForData(104), 1u);
  EXPECT_EQ(SlotsForData(105), 2u);
  EXPECT_EQ(SlotsForData(216), 2u);
  EXPECT_EQ(SlotsForData(217), 3u);
  Record r;
  r.kind = Kind::kDisk;
  Bytes data(105);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  const Bytes slots = LayOutSlots(r, data, 3, 9);
  ASSERT_EQ(slots.size(), 2 * kSlotSize);
  const auto second = ViewOver<ConstSlotView>(slots.data() + kSlotSize);
  EXPECT_EQ(second.Sequence(), 10u);
  EXPECT_EQ(second.FragmentIndex(), 1);
  EXPECT_EQ(second.FragmentCount(), 2);
  EXPECT_EQ(slots[kSlotSize + 0x10], 105);
  EXPECT_EQ(ViewOver<ConstSlotView>(slots.data()).DataLength(), 105u);
  EXPECT_EQ(GatherData(slots), data);
}

// Damaged streams end the decode with a failure and never read past their
// bytes (ASan watches the reads).
TEST(LdmCodec, DamagedRecordsFailInsideTheirBuffer) {
  // A variable number with a length byte above 8.
  const Bytes wideBytes{0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  StreamReader wide(wideBytes);
  wide.Variable();
  EXPECT_FALSE(wide.Ok());
  // A counted string longer than what is left.
  const Bytes textBytes{0x40, 'a', 'b'};
  StreamReader text(textBytes);
  EXPECT_EQ(text.Text(32), "");
  EXPECT_FALSE(text.Ok());

  // A data length past the record's slots.
  Record r;
  r.kind = Kind::kDisk;
  r.revision = 3;
  r.name = "Disk1";
  r.guid_text = "x";
  Bytes data = EncodeRecord(r);
  Bytes slots = LayOutSlots(r, data, 1, 4);
  ViewOver<SlotView>(slots.data()).SetDataLength(105);
  EXPECT_FALSE(GatherData(slots));
  ViewOver<SlotView>(slots.data()).SetDataLength(0xFFFFFFFF);
  EXPECT_FALSE(GatherData(slots));
  // Every cut of a valid record's data fails to decode.
  for (std::size_t cut = 0; cut < data.size(); ++cut) {
    const Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(DecodeRecord(0x34, 0, 0, part)) << cut;
  }
  // Kinds and revisions the system does not read.
  EXPECT_FALSE(DecodeRecord(0x36, 0, 0, data));
  EXPECT_FALSE(DecodeRecord(0x24, 0, 0, data));
  EXPECT_FALSE(DecodeRecord(0x42, 0, 0, data));
}

TEST(LdmCodec, GuidTextIsLowerCaseWithTheFirstGroupsLittleEndian) {
  const std::array<std::uint8_t, 16> g = {0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F,
                                          0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD};
  EXPECT_EQ(GuidText(g), "af9b60a0-1431-4f62-bc68-3311714a69ad");
}

}  // namespace

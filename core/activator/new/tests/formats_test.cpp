// The loader's records as tables: the activation header, the MBR's loader
// record, the boot record's checks and patch record, and the loader
// identification, each read and written through the activator's objects
// over small image files.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/activator/new/activate_params.h"
#include "core/activator/new/boot_objects.h"
#include "core/activator/new/header.h"
#include "core/activator/new/loader_dir.h"
#include "messages/core_activator_ids.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

using namespace LoaderActivator;
namespace L = Codec::Loader;

// The error id an expression throws; 0 when it throws none.
template <typename F>
Common::MessageId ThrownId(F&& f) {
  // Only Common::Error is caught; any other exception leaves the helper and fails the test.
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

// The view writes into the bytes of h, so the setters fill the header itself. Sealing has to come
// last, because the checksum covers the fields set before it.
std::vector<std::uint8_t> GoodHeader() {
  ActivatorHeader h;
  const L::ActivationHeaderView v{h.Bytes()};
  v.SetSectorSize(512);
  v.SetBlockSize(4096);
  v.SetContentOffset(4096);
  v.SetContentSize(8192);
  L::SealHeader(v);
  return std::vector<std::uint8_t>(h.Bytes().begin(), h.Bytes().end());
}

// Each row takes a sealed header and adds delta to one byte. A delta of 0 keeps it sealed and is
// the control that proves the starting header valid.
TEST(ActivatorHeaderTest, ValidityTable) {
  ActivatorHeader fresh;
  EXPECT_EQ(std::vector<std::uint8_t>(fresh.Bytes().begin(), fresh.Bytes().begin() + 8),
            (std::vector<std::uint8_t>{'c', 'r', 'v', 'n', 0x53, 0x03, 0x07, 0x20}));
  const struct {
    const char* what;
    std::size_t at;
    std::uint8_t delta;
    bool valid;
  } rows[] = {
      {"sealed", 0, 0, true},
      {"checksum off by one", 36, 1, false},
      {"signature letter", 0, 1, false},
      {"version byte", 7, 1, false},
      {"uninterpreted byte 8 changed", 8, 1, false},  // the sum still covers it
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::uint8_t> bytes = GoodHeader();
    // The cast back to a byte lets the addition wrap at 256.
    bytes[row.at] = static_cast<std::uint8_t>(bytes[row.at] + row.delta);
    ActivatorHeader h;
    std::copy(bytes.begin(), bytes.end(), h.Bytes().begin());
    EXPECT_EQ(h.IsValid(), row.valid);
  }
  // A byte outside the fields that is changed together with the checksum
  // keeps the header valid: only signature, version and sum count.
  std::vector<std::uint8_t> bytes = GoodHeader();
  // Adding 5 at byte 34 and taking 5 away at byte 36 cancel out in the sum, so the checksum cannot
  // notice the change.
  bytes[34] = static_cast<std::uint8_t>(bytes[34] + 5);
  bytes[36] = static_cast<std::uint8_t>(bytes[36] - 5);
  ActivatorHeader h;
  std::copy(bytes.begin(), bytes.end(), h.Bytes().begin());
  EXPECT_TRUE(h.IsValid());
}

// An MBR sector with our loader record naming `lba` on `drive`.
std::vector<std::uint8_t> LoaderMbr(std::uint32_t lba, std::uint8_t drive, std::uint8_t flags = 0) {
  // Everything outside the boot signature and the record stays zero. The record is sealed after
  // its last field is set, since a later change would break the sum; the rows below use just that
  // to spoil it.
  std::vector<std::uint8_t> mbr(512, 0);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  const L::MbrRecordView r = Codec::ViewOver<L::MbrRecordView>(mbr.data() + L::kMbrRecordAt);
  r.SetBootRecordSector(lba);
  r.SetBiosDrive(drive);
  r.SetFlags(flags);
  r.SetLength(L::kMbrRecordLength);
  L::SealMbrRecord(r);
  return mbr;
}

TEST(MbrObjectTest, LoaderRecordTable) {
  testkit::TempDir dir;
  // The row "sum off" raises byte 430 alone. The row "length 13" lowers byte 438 and raises byte
  // 430 by one each, so the sum still holds and the wrong length is the sole reason for the
  // refusal.
  const struct {
    const char* what;
    std::vector<std::uint8_t> mbr;
    bool acceptFlagged;
    bool loader;
  } rows[] = {
      {"record on a hard disk", LoaderMbr(2048, 0x80), false, true},
      {"drive below 0x80", LoaderMbr(2048, 0x00), false, false},
      {"drive below 0x80, flagged, accepted", LoaderMbr(2048, 0x00, 0x02), true, true},
      {"drive below 0x80, flagged, not accepted", LoaderMbr(2048, 0x00, 0x02), false, false},
      {"sector 0", LoaderMbr(0, 0x80), false, false},
      {"sum off", [] { auto m = LoaderMbr(2048, 0x80); ++m[430]; return m; }(), false, false},
      {"length 13", [] { auto m = LoaderMbr(2048, 0x80); --m[438]; ++m[430]; return m; }(), false, false},
      {"no 55 AA", [] { auto m = LoaderMbr(2048, 0x80); m[511] = 0; return m; }(), false, false},
      {"zero sector", std::vector<std::uint8_t>(512, 0), false, false},
  };
  for (const std::uint32_t sectorSize : {512u, 4096u}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + " / " + std::to_string(sectorSize));
      const auto image = dir / "mbr.img";
      // The 0xEE filler stands behind the record's 512 bytes in a 4096-byte sector; if the object
      // took more than the first 512 bytes, the comparison of the image would show it.
      std::vector<std::uint8_t> sector(sectorSize, 0xEE);
      std::copy(row.mbr.begin(), row.mbr.end(), sector.begin());
      testkit::WriteFile(image, sector.data(), sector.size());
      auto disk = std::make_shared<testkit::ImageDisk>(image, sectorSize);
      MbrObject mbr;
      mbr.Init(disk);
      mbr.Read();
      // The image holds the first 512 bytes of the sector whatever its size.
      EXPECT_EQ(std::vector<std::uint8_t>(mbr.Image().begin(), mbr.Image().end()), row.mbr);
      const Common::MessageId id = ThrownId([&] { mbr.CheckForActiveBrambleMbr(row.acceptFlagged); });
      EXPECT_EQ(id, row.loader ? 0u : Msg::Id::ActMbrNotLoader);
      if (row.loader) {
        // A sound record sums to 0 with its checksum byte included, so 0 means intact here, not
        // missing.
        EXPECT_EQ(mbr.GetChecksum(), 0);
        EXPECT_EQ(mbr.GetBootRecordSector(), 2048u);
      }
    }
  }
}

// Returns a copy of its own, which the tests may damage without touching the template.
std::vector<std::uint8_t> Template() {
  const auto t = BootRecordTemplate();
  return std::vector<std::uint8_t>(t.begin(), t.end());
}

TEST(BootRecordTest, TemplateLayout) {
  const std::vector<std::uint8_t> t = Template();
  ASSERT_EQ(t.size(), 512u);
  // E9 is a near jump with a 16-bit little-endian displacement, here 0x00CA, or 202. The validity
  // table below relies on that 202.
  EXPECT_EQ(std::vector<std::uint8_t>(t.begin(), t.begin() + 3), (std::vector<std::uint8_t>{0xE9, 0xCA, 0x00}));
  // 187 lies 72 bytes behind the record's start at 115, which is dword 18. The twelve letters
  // "PATCH FIELDS" therefore fill dwords 18 to 20 of the 21 until real values replace them.
  EXPECT_EQ(ActivateParams::GetPatchFieldsPosition(t), 187u);  // the record at [115, 199)
  EXPECT_EQ(std::string(t.begin() + 187, t.begin() + 199), "PATCH FIELDS");
  EXPECT_EQ(std::string(t.begin() + 477, t.begin() + 488), "BRAMBLE SYS");
  const std::string text(t.begin(), t.end());
  EXPECT_NE(text.find(std::string("Non-system disk, press any key...") + '\x07'), std::string::npos);
  EXPECT_EQ(t[510], 0x55);
  EXPECT_EQ(t[511], 0xAA);
}

TEST(BootRecordTest, ValidityTable) {
  testkit::TempDir dir;
  // Applies one change to a fresh template, so no row inherits the damage of another.
  const auto with = [](auto change) {
    std::vector<std::uint8_t> t = Template();
    change(t);
    return t;
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> record;
    Common::MessageId id;
  } rows[] = {
      {"template", Template(), 0},
      {"short jump EB", with([](auto& t) { t[0] = 0xEB; }), Msg::Id::ActInvalidBootCode},
      {"no 55 AA", with([](auto& t) { t[510] = 0; }), Msg::Id::ActInvalidBootCode},
      // The marker is looked for from the displacement's low byte (0xCA) on.
      {"marker before byte 202",
       with([](auto& t) {
         // The marker at 477 is wiped first; otherwise the search would find it there and the
         // moved copy would prove nothing.
         std::fill(t.begin() + 477, t.begin() + 488, 0);
         std::memcpy(t.data() + 150, "BRAMBLE SYS", 11);
       }),
       Msg::Id::ActInvalidBootCode},
      {"marker at byte 202", with([](auto& t) {
         std::fill(t.begin() + 477, t.begin() + 488, 0);
         // 202 is the first byte of the search, so a marker starting right there still counts.
         std::memcpy(t.data() + 202, "BRAMBLE SYS", 11);
       }),
       0},
      {"marker one byte before the displacement's low byte",
       with([](auto& t) {
         // The displacement's low byte is now 255, so the search starts at 255 and a marker at 254
         // is missed by one byte.
         t[1] = 0xFF;
         std::fill(t.begin() + 477, t.begin() + 488, 0);
         std::memcpy(t.data() + 254, "BRAMBLE SYS", 11);
       }),
       Msg::Id::ActInvalidBootCode},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto image = dir / "boot.img";
    std::vector<std::uint8_t> sectors(1024, 0);
    // The record goes into the second sector, in step with the sector 1 passed to Init below; the
    // first sector stays zero.
    std::copy(row.record.begin(), row.record.end(), sectors.begin() + 512);
    testkit::WriteFile(image, sectors.data(), sectors.size());
    BrambleBootsectorObject boot;
    EXPECT_EQ(ThrownId([&] { boot.Init(std::make_shared<testkit::ImageDisk>(image), 100, 1); }), row.id);
  }
}

// Numbers the dwords so that each value tells where it came from, then checks the lookup of a
// sector and the exchange of the slots. Sectors passed to the lookup count from the 1000 given to
// Init: 3 stands for the stored 1003.
TEST(BootRecordTest, PatchFieldsSlotsAndSwap) {
  testkit::TempDir dir;
  std::vector<std::uint8_t> t = Template();
  const L::PatchRecordView p = Codec::ViewOver<L::PatchRecordView>(t.data() + 115);
  for (std::size_t i = 0; i < 21; ++i) p.SetDword(i, static_cast<std::uint32_t>(1000 + i));
  p.SetDword(18, 1003);  // the same sector as dword 3
  const auto image = dir / "boot.img";
  testkit::WriteFile(image, t.data(), t.size());
  BrambleBootsectorObject boot;
  boot.Init(std::make_shared<testkit::ImageDisk>(image), 1000, 0);
  // 9 is neither a valid group nor a valid copy, so an output left unset would show.
  std::uint32_t group = 9, copy = 9;
  // Dwords 0 to 14 are preferred over dword 18.
  ASSERT_TRUE(boot.FindPatchFieldsSlot(3, group, copy));
  // Among dwords 0 to 14, group g and copy c lie at dword 2 * g + c - 1. Dword 3 is thus group 2,
  // copy 0, and dword 0 is group 0, copy 1.
  EXPECT_EQ(group, 2u);
  EXPECT_EQ(copy, 0u);
  ASSERT_TRUE(boot.FindPatchFieldsSlot(0, group, copy));  // dword 0: sector 1000
  EXPECT_EQ(group, 0u);
  EXPECT_EQ(copy, 1u);
  // 50 would be the stored value 1050, which no dword holds.
  EXPECT_FALSE(boot.FindPatchFieldsSlot(50, group, copy));
  ASSERT_TRUE(boot.IsPatchRecordComplete());
  boot.SwapPatchFields();
  const auto swapped = boot.GetPatchFields();
  // With dword 18 placed before dwords 0 to 14, the swap reverses those sixteen values: 1014 moves
  // to dword 18 and 1003 to dword 14. Dword 19 followed by 15 to 17 is reversed in the same way,
  // which brings 1019 to dword 17. Dword 20 stays.
  const std::uint32_t expected[21] = {1013, 1012, 1011, 1010, 1009, 1008, 1007, 1006, 1005, 1004, 1003,
                                      1002, 1001, 1000, 1003, 1016, 1015, 1019, 1014, 1017, 1020};
  for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(swapped.Dword(i), expected[i]) << i;
  // The swap is its own inverse, so a second one restores the record, including the 1003 in dword
  // 18.
  boot.SwapPatchFields();
  for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(boot.GetPatchFields().Dword(i), i == 18 ? 1003u : 1000 + i) << i;
}

TEST(BootRecordTest, IncompleteRecordIsNotSwapped) {
  testkit::TempDir dir;
  std::vector<std::uint8_t> t = Template();
  const L::PatchRecordView p = Codec::ViewOver<L::PatchRecordView>(t.data() + 115);
  // Clears the template's letters too, which would otherwise count as values in dwords 18 to 20.
  std::fill(p.Bytes().begin(), p.Bytes().end(), 0);
  p.SetDword(18, 77);
  p.SetDword(19, 78);
  const auto image = dir / "boot.img";
  testkit::WriteFile(image, t.data(), t.size());
  BrambleBootsectorObject boot;
  boot.Init(std::make_shared<testkit::ImageDisk>(image), 0, 0);
  EXPECT_FALSE(boot.IsPatchRecordComplete());
  // On an incomplete record the swap does nothing. Had it run, dword 18 would now hold the 0 of
  // dword 14.
  boot.SwapPatchFields();
  EXPECT_EQ(boot.GetPatchFields().Dword(18), 77u);
  EXPECT_EQ(boot.GetPatchFields().Dword(19), 78u);
}

TEST(IdentificationTest, Table) {
  // Byte 3 is the low byte of the type, bytes 4 and 5 are the version in little-endian order, and
  // byte 6 is the low byte of their sum: 05 + 03 + 02 gives 0A, and three times FF gives 2FD, kept
  // as FD. The last byte written is number 6, so a block of 7 bytes is just enough and one of 6 is
  // refused untouched.
  const struct {
    std::uint32_t type, version;
    std::size_t blockBytes;
    std::vector<std::uint8_t> bytes3to6;
    Common::MessageId id;
  } rows[] = {
      {0x105, 0x0203, 512, {0x05, 0x03, 0x02, 0x0A}, 0},
      {0x105, 0x0203, 7, {0x05, 0x03, 0x02, 0x0A}, 0},
      {0, 0x0203, 512, {0x00, 0x00, 0x00, 0x00}, 0},
      {0xFF, 0xFFFF, 512, {0xFF, 0xFF, 0xFF, 0xFD}, 0},
      {0x105, 0x0203, 6, {0xAA, 0xAA, 0xAA, 0xAA}, Msg::Id::ActInvalidSectorSize},
  };
  for (const auto& row : rows) {
    std::vector<std::uint8_t> block(row.blockBytes, 0xAA);
    const Common::Error e = WriteBiosLoaderIdentification(block, static_cast<std::uint32_t>(block.size()),
                                                          {row.type, row.version});
    EXPECT_EQ(e.GetCode(), row.id);
    // For the 6-byte block only three bytes can be copied; the fourth keeps this 0xAA, which is
    // what the row expects.
    std::vector<std::uint8_t> got(4, 0xAA);
    std::copy_n(block.begin() + 3, std::min<std::size_t>(4, block.size() - 3), got.begin());
    EXPECT_EQ(got, row.bytes3to6) << row.type << " " << row.blockBytes;
    if (row.blockBytes >= 3) EXPECT_EQ(block[0], 0xAA);  // nothing before byte 3 changes
  }
}

TEST(LoaderNameTest, Table) {
  // The explicit length keeps the padding blanks, so each literal must have eleven characters.
  const auto name = [](const char* s) { return std::string(s, 11); };
  const struct {
    std::u16string in;
    std::optional<std::string> out;
  } rows[] = {
      {u"kqz.dat", name("KQZ     DAT")},
      {u"KqZ.DaT", name("KQZ     DAT")},
      {u"longname1.dat", name("LONGNAMEDAT")},
      {u"kqz.data", name("KQZ     DAT")},
      {u"kqz", name("KQZ        ")},
      {u"kqz dat", std::nullopt},
      {u"k\u00e9z.dat", std::nullopt},
      {u".dat", std::nullopt},
      {u"kqz.", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto got = LoaderShortName(row.in);
    // Stops the test on a mismatch, since row.out is dereferenced below whenever a name came back.
    ASSERT_EQ(got.has_value(), row.out.has_value());
    if (got) EXPECT_EQ(std::string(got->begin(), got->end()), *row.out);
  }
  const std::uint8_t stored[] = {'K', 'Q', 'Z', ' ', ' ', ' ', ' ', ' ', 'D', 'A', 'T'};
  EXPECT_EQ(LoaderListedName(std::span<const std::uint8_t, 11>(stored)), u"KQZ.DAT");
  // A blank first character yields an empty listed name, although the bytes behind it are filled.
  const std::uint8_t blank[] = {' ', 'Q', 'Z', ' ', ' ', ' ', ' ', ' ', 'D', 'A', 'T'};
  EXPECT_EQ(LoaderListedName(std::span<const std::uint8_t, 11>(blank)), u"");
}

}  // namespace
